// A memory request's answer has one deadline as a whole: a peer that trickles it in a
// byte at a time cannot stretch the wait beyond it.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/wire/daemon_socket.h"

namespace kalix::wire {
namespace {

TEST(ReceiveDeadlineTest, AWholeMessageArrivesAndATrickledOneMissesTheDeadline) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd receiver(ends[0]);
    UniqueFd sender(ends[1]);
    const DaemonMemoryReply reply{0, 0, 0x1234};
    const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

    ASSERT_TRUE(SendDaemonMessage(sender.Get(), DaemonMessage::MemoryReply, reply));
    DaemonReceived received;
    ASSERT_TRUE(ReceiveDaemonMessage(receiver.Get(), &received, later()));
    DaemonMemoryReply fixed{};
    ASSERT_TRUE(received.Fixed(&fixed));
    EXPECT_EQ(fixed.address, 0x1234u);

    // The same message a byte at a time, every step well inside what one receive would
    // wait, but all of them together long past the deadline.
    std::thread trickle([&] {
        DaemonHeader header{kDaemonMagic, static_cast<uint16_t>(DaemonMessage::MemoryReply), 0, sizeof reply,
                            0};
        unsigned char bytes[sizeof header + sizeof reply];
        std::memcpy(bytes, &header, sizeof header);
        std::memcpy(bytes + sizeof header, &reply, sizeof reply);
        for (unsigned char byte : bytes) {
            if (send(sender.Get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_FALSE(ReceiveDaemonMessage(receiver.Get(), &received, deadline));
    receiver.Reset(); // the trickle ends on the broken connection
    trickle.join();
}

} // namespace
} // namespace kalix::wire
