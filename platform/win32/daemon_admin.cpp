/*
 * Runs one admin command against the daemon over its socket. The words are packed first, then a
 * connection is opened; a Hello with the admin role must get a Reply of status 0 before the
 * AdminCommand, with the packed words as its tail, is sent and its Reply read. The Reply's status
 * and tail text are handed back; any failure before that returns false with a message from `fail`
 * or the connection's own refusal text.
 */
#include "platform/win32/daemon_admin.h"

#include <cstring>

#include "platform/win32/kernel_transport.h"
#include "platform/wire/daemon_socket.h"

using kalix::wire::DaemonAdminCommand;
using kalix::wire::DaemonHello;
using kalix::wire::DaemonMessage;
using kalix::wire::DaemonReceived;
using kalix::wire::DaemonReply;
using kalix::wire::DaemonRole;
using kalix::wire::UniqueFd;

bool KxDaemonAdminCommand(const std::vector<std::string>& args, int* status, std::string* text,
                          std::string* error) {
    const std::string path = KxDaemonSocketPath();
    // Every message from this lambda carries the socket path prefix, the argument checks included.
    auto fail = [&](const std::string& reason) {
        *error = "cannot reach kalix16d at " + path + ": " + reason;
        return false;
    };
    if (args.empty() || args.size() > kalix::wire::kMaxAdminArguments) {
        return fail("an admin command has 1 to " + std::to_string(kalix::wire::kMaxAdminArguments) +
                    " words");
    }
    // Each word is packed as its length in a 4-byte host-order integer followed by its bytes, with
    // no terminator; {"ls"} becomes 02 00 00 00 'l' 's' on a little-endian host.
    std::string words;
    for (const std::string& arg : args) {
        if (arg.size() > kalix::wire::kMaxAdminArgumentBytes) {
            return fail("a word of the command is longer than " +
                        std::to_string(kalix::wire::kMaxAdminArgumentBytes) + " bytes");
        }
        const auto bytes = static_cast<uint32_t>(arg.size());
        words.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
        words.append(arg);
    }
    int errorNumber = 0;
    std::string refusal;
    UniqueFd socket(kalix::wire::ConnectDaemonSocket(path, &errorNumber, &refusal));
    if (!socket.Valid()) {
        // A refusal text from the connect call is passed on as it is, without the prefix.
        if (!refusal.empty()) {
            *error = refusal;
            return false;
        }
        return fail(std::strerror(errorNumber));
    }
    DaemonHello hello{};
    hello.version = kalix::wire::kDaemonProtocolVersion;
    hello.role = static_cast<uint16_t>(DaemonRole::Admin);
    DaemonAdminCommand command{};
    command.argumentCount = static_cast<uint32_t>(args.size());
    DaemonReceived received;
    DaemonReply reply{};
    // Handshake: anything but a Reply with status 0 ends the call.
    if (!SendDaemonMessage(socket.Get(), DaemonMessage::Hello, hello) ||
        !ReceiveDaemonMessage(socket.Get(), &received) || received.type != DaemonMessage::Reply ||
        !received.Fixed(&reply) || reply.status != 0) {
        return fail("the daemon refused the connection");
    }
    // The command's fixed part carries only the word count; the words travel as tail bytes.
    if (!SendDaemonMessage(socket.Get(), DaemonMessage::AdminCommand, command, words.data(), words.size()) ||
        !ReceiveDaemonMessage(socket.Get(), &received) || received.type != DaemonMessage::Reply ||
        !received.Fixed(&reply)) {
        return fail("the connection broke before the reply");
    }
    size_t bytes = 0;
    const uint8_t* tail = received.Tail<DaemonReply>(&bytes);
    *status = reply.status;
    text->assign(reinterpret_cast<const char*>(tail), bytes);
    return true;
}
