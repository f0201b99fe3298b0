// kalix16d's direct reach into a program's memory, against a real second process: a
// child of the test connected to it over a Unix socket (so that the connection's
// credentials are the child's), whose memory starts as a copy of ours.
#include "host/daemon/direct_memory.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kalix::host::daemon {
namespace {

constexpr size_t kPage = 4096;

// Each test gets two fresh pages and a child forked after they were set up, so the child holds its
// own copy of both pages at the very same addresses. memory_ is opened on the accepted connection
// with the child's pid, so every Read and Write here reaches the child's copy, never ours.
class DirectMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two pages: the first writable, the second read-only (as the child sees them).
        pages_ = static_cast<char*>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(pages_, MAP_FAILED);
        for (size_t i = 0; i < 2 * kPage; ++i) {
            // The pattern cycles every 251 bytes, so offsets carry recognisable values. For
            // example, byte 300 holds 49 and byte 10 holds 10.
            pages_[i] = static_cast<char>(i % 251);
        }
        // This is done before the fork so that the child inherits the second page read-only; the
        // Fault cases below depend on it.
        ASSERT_EQ(mprotect(pages_ + kPage, kPage, PROT_READ), 0);

        // The listener exists before the fork, so the child only has to connect. With SOCK_CLOEXEC
        // it does not leak into anything the test may exec.
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Putting the pid in the name keeps test processes that run side by side from binding the
        // same address.
        const std::string name = "kalix16-direct-memory-" + std::to_string(getpid());
        // The first byte of sun_path stays zero from address{}, which puts the name in the
        // abstract namespace: no file is created and none is left behind.
        std::memcpy(address.sun_path + 1, name.data(), name.size()); // abstract
        // The length covers the leading zero byte and the name exactly, with no terminator.
        // Abstract names are matched by length, so the child's connect reuses this same value.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        // The child connects and then blocks. It ends when its read returns, once the test closes
        // its end, or when TearDown kills it. _exit keeps the child from running the test
        // framework's exit handlers.
        if (child_ == 0) {
            const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(connection, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                _exit(1);
            }
            char byte;
            (void)read(connection, &byte, 1); // until the test closes its end
            _exit(0);
        }
        // The accepted connection's peer is the child, so the credentials DirectMemory sees on it
        // are the child's.
        connection_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        ASSERT_GE(connection_, 0);
        // Available is expected only when the pid given matches the connection's peer;
        // AConnectionOfAnotherProcessGivesNoReach shows the opposite case.
        memory_.Open(connection_, child_);
        ASSERT_TRUE(memory_.Available());
    }

    // The connection is closed first, which lets the child's read return. The child is then killed
    // and reaped so that no zombie outlives the test. A child_ of -1 means a test already reaped
    // it.
    void TearDown() override {
        if (connection_ >= 0) {
            close(connection_);
        }
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        munmap(pages_, 2 * kPage);
    }

    // Because the fork kept the layout, an address taken in our space names the same byte in the
    // child.
    uint64_t At(size_t offset) const { return reinterpret_cast<uint64_t>(pages_ + offset); }

    char* pages_ = nullptr;
    pid_t child_ = -1;
    int connection_ = -1;
    DirectMemory memory_;
};

TEST_F(DirectMemoryTest, ReadsAndWritesTheProgramsOwnBytesExactly) {
    char read[300];
    // This reads 300 bytes starting 150 before the boundary: 150 from the writable page and 150
    // from the read-only one.
    ASSERT_EQ(memory_.Read(At(kPage - 150), read, sizeof read), DirectMemory::Result::Done);
    EXPECT_EQ(std::memcmp(read, pages_ + kPage - 150, sizeof read), 0) << "across the page boundary";

    char written[100];
    std::memset(written, 0x5A, sizeof written);
    // The write covers offsets 10 to 109.
    ASSERT_EQ(memory_.Write(At(10), written, sizeof written), DirectMemory::Result::Done);
    char back[102];
    // The read runs one byte wider on each side, offsets 9 to 110. back[0] and back[101] therefore
    // show that the neighbours of the write were left alone.
    ASSERT_EQ(memory_.Read(At(9), back, sizeof back), DirectMemory::Result::Done);
    EXPECT_EQ(back[0], pages_[9]);
    EXPECT_EQ(std::memcmp(back + 1, written, sizeof written), 0);
    EXPECT_EQ(back[101], pages_[110]);
    // pages_[10] is still 10 in our copy, while the child's now holds 0x5A.
    EXPECT_NE(pages_[10], 0x5A) << "the child's memory was written, not ours";
    EXPECT_EQ(memory_.ProbeRead(At(0), 2 * kPage), DirectMemory::Result::Done);
}

TEST_F(DirectMemoryTest, BadAddressesFaultAndAWriteRefusedPartWayChangesNothing) {
    char bytes[64] = {};
    // Address 16 lies in the lowest page, which the test expects to be unmapped in the child.
    EXPECT_EQ(memory_.Read(16, bytes, sizeof bytes), DirectMemory::Result::Fault);
    EXPECT_EQ(memory_.Write(16, bytes, sizeof bytes), DirectMemory::Result::Fault);
    EXPECT_EQ(memory_.ProbeRead(16, 1), DirectMemory::Result::Fault);
    EXPECT_EQ(memory_.Write(At(kPage + 8), bytes, sizeof bytes), DirectMemory::Result::Fault) << "read-only";

    std::memset(bytes, 0x77, sizeof bytes);
    // The 64 bytes straddle the boundary: 32 land in the writable page and 32 in the read-only
    // one. The whole write must fail, and the writable half must not keep the new bytes.
    EXPECT_EQ(memory_.Write(At(kPage - 32), bytes, sizeof bytes), DirectMemory::Result::Fault);
    char back[32];
    ASSERT_EQ(memory_.Read(At(kPage - 32), back, sizeof back), DirectMemory::Result::Done);
    // Our own pages were never written, so they still hold what the child's first page should
    // hold.
    EXPECT_EQ(std::memcmp(back, pages_ + kPage - 32, sizeof back), 0) << "the first page's part was undone";
}

TEST_F(DirectMemoryTest, NothingIsReadOrWrittenOnceTheProgramEnded) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0); // reaped: its pid may now be anybody's
    char bytes[8] = {};
    EXPECT_EQ(memory_.Read(At(0), bytes, sizeof bytes), DirectMemory::Result::Gone);
    EXPECT_EQ(memory_.Write(At(0), bytes, sizeof bytes), DirectMemory::Result::Gone);
    // This stops TearDown from killing a pid that may have been reused by another process.
    child_ = -1;
}

TEST_F(DirectMemoryTest, AConnectionOfAnotherProcessGivesNoReach) {
    DirectMemory other;
    other.Open(connection_, getpid()); // the pid is not the connection's peer
    EXPECT_FALSE(other.Available());
    char bytes[8];
    // A DirectMemory that was never made available answers Unavailable, not Fault.
    EXPECT_EQ(other.Read(At(0), bytes, sizeof bytes), DirectMemory::Result::Unavailable);
}

} // namespace
} // namespace kalix::host::daemon
