#include "platform/win32/daemon_admin.h"

#include <cstring>

#include "platform/win32/daemon_socket.h"
#include "platform/win32/kernel_transport.h"

using kalix::win32::DaemonAdminCommand;
using kalix::win32::DaemonHello;
using kalix::win32::DaemonMessage;
using kalix::win32::DaemonReceived;
using kalix::win32::DaemonReply;
using kalix::win32::DaemonRole;
using kalix::win32::UniqueFd;

bool KxDaemonAdminCommand(const std::vector<std::string>& args, int* status, std::string* text,
                          std::string* error) {
    const std::string path = KxDaemonSocketPath();
    auto fail = [&](const std::string& reason) {
        *error = "cannot reach kalix16d at " + path + ": " + reason;
        return false;
    };
    if (args.empty() || args.size() > kalix::win32::kMaxAdminArguments) {
        return fail("an admin command has 1 to " + std::to_string(kalix::win32::kMaxAdminArguments) +
                    " words");
    }
    std::string words;
    for (const std::string& arg : args) {
        if (arg.size() > kalix::win32::kMaxAdminArgumentBytes) {
            return fail("a word of the command is longer than " +
                        std::to_string(kalix::win32::kMaxAdminArgumentBytes) + " bytes");
        }
        const auto bytes = static_cast<uint32_t>(arg.size());
        words.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
        words.append(arg);
    }
    int errorNumber = 0;
    UniqueFd socket(kalix::win32::ConnectDaemonSocket(path, &errorNumber));
    if (!socket.Valid()) {
        return fail(std::strerror(errorNumber));
    }
    DaemonHello hello{};
    hello.version = kalix::win32::kDaemonProtocolVersion;
    hello.role = static_cast<uint16_t>(DaemonRole::Admin);
    DaemonAdminCommand command{};
    command.argumentCount = static_cast<uint32_t>(args.size());
    DaemonReceived received;
    DaemonReply reply{};
    if (!SendDaemonMessage(socket.Get(), DaemonMessage::Hello, hello) ||
        !ReceiveDaemonMessage(socket.Get(), &received) || received.type != DaemonMessage::Reply ||
        !received.Fixed(&reply) || reply.status != 0) {
        return fail("the daemon refused the connection");
    }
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
