// A connection that takes turns reads a message's header and payload in one go: the
// bytes must come out exact whatever the message's length or how it was split, a
// descriptor must still ride with it, and a peer that sends past its message is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/wire/daemon_socket.h"

namespace kalix::wire {
namespace {

// Each end is owned by a UniqueFd, so it closes when the Pair goes out of scope.
struct Pair {
    UniqueFd receiver;
    UniqueFd sender;
};

// EXPECT is used here rather than ASSERT because ASSERT cannot return a value. On failure both
// ends stay -1 and the test's own checks fail later.
Pair Connected() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return Pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Each byte is i * 7 + 3 cut to 8 bits, so a byte that is dropped or shifted shows. For example, i
// = 40 gives 283, which is stored as 27.
std::vector<uint8_t> Pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

TEST(ReceiveTurnTest, EveryLengthArrivesExact) {
    // Tails shorter than, as long as, and longer than what the first receive takes.
    for (const size_t tail :
         {size_t{0}, size_t{1}, size_t{1000}, size_t{1024}, size_t{5000}, size_t{70000}}) {
        SCOPED_TRACE(tail);
        Pair pair = Connected();
        const DaemonMemoryReply fixed{0, 0, 0xABCD};
        const std::vector<uint8_t> data = Pattern(tail);
        // The send runs on its own thread, so a large payload cannot stall the test while the
        // receiver is not yet reading.
        std::thread sending([&] {
            SendDaemonMessage(pair.sender.Get(), DaemonMessage::MemoryReply, fixed, data.data(), data.size());
        });
        DaemonReceived received;
        ASSERT_TRUE(ReceiveDaemonTurn(pair.receiver.Get(), &received));
        // The join comes only after the receive, when the sender has been able to finish.
        sending.join();
        DaemonMemoryReply got{};
        ASSERT_TRUE(received.Fixed(&got));
        EXPECT_EQ(got.address, 0xABCDu);
        size_t bytes = 0;
        // Tail gives the bytes that follow the fixed DaemonMemoryReply part, and their count.
        const uint8_t* at = received.Tail<DaemonMemoryReply>(&bytes);
        ASSERT_EQ(bytes, tail);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), at));
        // Nothing was passed along, so no descriptor may appear.
        EXPECT_FALSE(received.descriptor.Valid());
    }
}

TEST(ReceiveTurnTest, AHeaderSplitInTwoAndADescriptorComeThrough) {
    Pair pair = Connected();
    const DaemonMemoryReply fixed{0, 0, 42};
    DaemonHeader header{kDaemonMagic, static_cast<uint16_t>(DaemonMessage::MemoryReply), 0, sizeof fixed, 0};
    unsigned char bytes[sizeof header + sizeof fixed];
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + sizeof header, &fixed, sizeof fixed);
    // Only the first 5 bytes are sent at once, which cuts the header in two.
    ASSERT_EQ(send(pair.sender.Get(), bytes, 5, MSG_NOSIGNAL), 5);
    // The rest arrives from another thread while ReceiveDaemonTurn is already waiting for it.
    std::thread rest([&] { send(pair.sender.Get(), bytes + 5, sizeof bytes - 5, MSG_NOSIGNAL); });
    DaemonReceived received;
    ASSERT_TRUE(ReceiveDaemonTurn(pair.receiver.Get(), &received));
    rest.join();
    DaemonMemoryReply got{};
    ASSERT_TRUE(received.Fixed(&got));
    EXPECT_EQ(got.address, 42u);

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);
    // The write end of the pipe travels with a message that has no tail.
    ASSERT_TRUE(
        SendDaemonMessage(pair.sender.Get(), DaemonMessage::MemoryReply, fixed, nullptr, 0, writeEnd.Get()));
    ASSERT_TRUE(ReceiveDaemonTurn(pair.receiver.Get(), &received));
    ASSERT_TRUE(received.descriptor.Valid());
    // The descriptor received refers to the same pipe, so a byte written to it comes out of
    // readEnd.
    ASSERT_EQ(write(received.descriptor.Get(), "k", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(readEnd.Get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'k');
}

TEST(ReceiveTurnTest, APeerThatSpeaksOutOfTurnIsRefused) {
    Pair pair = Connected();
    const DaemonMemoryReply fixed{};
    ASSERT_TRUE(SendDaemonMessage(pair.sender.Get(), DaemonMessage::MemoryReply, fixed));
    // A second message is already queued behind the first. When the turn is read, these extra
    // bytes make it fail instead of being left for later.
    ASSERT_TRUE(SendDaemonMessage(pair.sender.Get(), DaemonMessage::MemoryReply, fixed));
    DaemonReceived received;
    EXPECT_FALSE(ReceiveDaemonTurn(pair.receiver.Get(), &received));
}

} // namespace
} // namespace kalix::wire
