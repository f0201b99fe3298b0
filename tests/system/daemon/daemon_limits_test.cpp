// kalix16d against programs that speak its protocol badly on purpose (raw sockets here):
// frames that announce more than they send or stall, a memory answer trickled a byte at
// a time, more connections or events than anyone needs, a caller buffer of a gigabyte.
// Each must cost the daemon little and hold nobody but the program that does it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/nt/ntstatus.h"
#include "platform/nt/process.h"
#include "platform/win32/win_device_io.h"
#include "platform/wire/daemon_socket.h"
#include "platform/wire/state_folder.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "tests/system/daemon/daemon_fixture.h"

namespace kalix::daemon_testing {
namespace {

using Clock = std::chrono::steady_clock;
using wire::DaemonMessage;
using wire::DaemonReceived;
using wire::DaemonReply;
using wire::DaemonRole;
using wire::UniqueFd;

// Far beyond every limit the daemon keeps (hello 5 s, frame and memory answer 10 s):
// only a daemon without the limit reaches it.
constexpr auto kCutGuard = std::chrono::seconds(30);
// The pace of a program that trickles its memory answer.
constexpr auto kTrickle = std::chrono::milliseconds(2500);
// Nothing any single test here does legitimately costs the daemon this much.
constexpr long kMemorySlackKb = 64 * 1024;

UniqueFd Connect() {
    int error = 0;
    return UniqueFd(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
}

bool SendRaw(int fd, const void* data, size_t bytes) {
    return send(fd, data, bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
}

wire::DaemonHeader Header(DaemonMessage type, uint32_t bytes) {
    return wire::DaemonHeader{wire::kDaemonMagic, static_cast<uint16_t>(type), 0, bytes, 0};
}

// Whether the daemon has closed `fd` by `deadline` (anything it sent first is dropped).
bool ClosedBy(int fd, Clock::time_point deadline) {
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd polled{fd, POLLIN, 0};
        if (poll(&polled, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

// A hello of `role`; the daemon's answer, or a status of -1 when none came.
DaemonReply Hello(int fd, DaemonRole role, uint64_t session = 0) {
    wire::DaemonHello hello{wire::kDaemonProtocolVersion, static_cast<uint16_t>(role), 0, session};
    DaemonReceived received;
    DaemonReply reply{};
    reply.status = -1;
    // A connection the daemon refuses at once may be closed before the hello goes out (the
    // send then fails); its answer is still waiting to be read, so it is read either way.
    [[maybe_unused]] const bool sent = wire::SendDaemonMessage(fd, DaemonMessage::Hello, hello);
    if (!wire::ReceiveDaemonMessage(fd, &received, Clock::now() + kCutGuard) ||
        received.type != DaemonMessage::Reply || !received.Fixed(&reply)) {
        reply.status = -1;
    }
    return reply;
}

// A program written against the wire directly: its main and thread connections and the
// device opened on them.
struct RawProgram {
    UniqueFd main;
    UniqueFd thread;
    uint64_t file = 0;

    template <typename T>
    DaemonReply Call(DaemonMessage type, const T& fixed, const void* extra = nullptr, size_t bytes = 0,
                     DaemonReceived* received = nullptr) {
        DaemonReceived local;
        DaemonReceived* answer = received != nullptr ? received : &local;
        DaemonReply reply{};
        reply.status = -1;
        if (!wire::SendDaemonMessage(thread.Get(), type, fixed, extra, bytes) ||
            !wire::ReceiveDaemonMessage(thread.Get(), answer, Clock::now() + kCutGuard) ||
            answer->type != DaemonMessage::Reply || !answer->Fixed(&reply)) {
            reply.status = -1;
        }
        return reply;
    }

    ::testing::AssertionResult Open() {
        main = Connect();
        const DaemonReply session = Hello(main.Get(), DaemonRole::Main);
        thread = Connect();
        if (session.status != STATUS_SUCCESS ||
            Hello(thread.Get(), DaemonRole::Thread, session.value).status != STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << "no session";
        }
        DaemonReceived links;
        const DaemonReply found =
            Call(DaemonMessage::EnumerateInterfaces, wire::DaemonInterfaceClass{kDeviceInterfaceClass, 0},
                 nullptr, 0, &links);
        size_t bytes = 0;
        const uint8_t* tail = links.Tail<DaemonReply>(&bytes);
        uint32_t chars = 0;
        if (found.status != STATUS_SUCCESS || found.information == 0 || bytes < sizeof chars) {
            return ::testing::AssertionFailure() << "no device";
        }
        std::memcpy(&chars, tail, sizeof chars);
        const wire::DaemonOpenDevice open{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          chars, 0};
        const DaemonReply opened =
            Call(DaemonMessage::OpenDevice, open, tail + sizeof chars, chars * sizeof(char16_t));
        if (opened.status != STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << "open: " << std::hex << opened.status;
        }
        file = opened.value;
        return ::testing::AssertionSuccess();
    }

    // A control request whose block is attached; the output at an address of the program
    // that the daemon must ask about unless `writable` marks it.
    bool SendControl(uint32_t outputLength, bool writable) {
        const ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
        wire::DaemonDeviceControl control{};
        control.file = file;
        control.ioControlCode = kControlRequestCode;
        control.input = 0x10000;
        control.inputLength = sizeof block;
        control.output = 0x20000;
        control.outputLength = outputLength;
        control.flags = wire::kDaemonInputAttached | (writable ? wire::kDaemonOutputWritable : 0);
        return wire::SendDaemonMessage(thread.Get(), DaemonMessage::DeviceControl, control, &block,
                                       sizeof block);
    }
};

struct ProcessFigures {
    long rssKb = 0;
    long peakRssKb = 0;
};

ProcessFigures FiguresOf(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "VmRSS:") {
            words >> figures.rssKb;
        } else if (key == "VmHWM:") {
            words >> figures.peakRssKb;
        }
    }
    return figures;
}

// How long the daemon's main thread, the one that accepts connections, has been
// running or ready to run (waiting only for a processor), in ns: a thread that spins
// gains all of the time that passes however loaded the machine is; one that waits,
// none of it.
uint64_t MainThreadBusyNs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    uint64_t running = 0;
    uint64_t ready = 0;
    stat >> running >> ready;
    return running + ready;
}

// The test process needs a descriptor per connection it holds.
bool EnoughDescriptors(rlim_t needed) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < needed && files.rlim_max >= needed) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur >= needed;
}

using DaemonLimitsTest = DaemonTest;

TEST_F(DaemonLimitsTest, FramesThatStallOrAnnounceTooMuchAreCut) {
    struct Case {
        const char* what;
        bool hello;                // a main hello first
        wire::DaemonHeader header; // then this header
        size_t sent;               // and this much of header and payload
    };
    const Case cases[] = {
        {"silence instead of a hello", false, Header(DaemonMessage::Hello, 16), 0},
        {"half a hello", false, Header(DaemonMessage::Hello, 16), 8},
        {"a hello announcing 17 MB", false, Header(DaemonMessage::Hello, wire::kMaxDaemonPayload), 16},
        {"a request over its kind's size", true,
         Header(DaemonMessage::DeviceControl,
                sizeof(wire::DaemonDeviceControl) + wire::kMaxAttachedInput + 1),
         16},
        {"a frame started and left", true, Header(DaemonMessage::Unsubscribe, 24), 26},
        {"an unknown kind with a payload", true, Header(static_cast<DaemonMessage>(99), 8), 16},
    };
    std::vector<UniqueFd> sockets;
    for (const Case& c : cases) {
        UniqueFd socket = Connect();
        ASSERT_TRUE(socket.Valid());
        if (c.hello) {
            ASSERT_EQ(Hello(socket.Get(), DaemonRole::Main).status, STATUS_SUCCESS) << c.what;
        }
        std::vector<uint8_t> bytes(sizeof c.header + 64, 0);
        std::memcpy(bytes.data(), &c.header, sizeof c.header);
        ASSERT_TRUE(c.sent == 0 || SendRaw(socket.Get(), bytes.data(), c.sent)) << c.what;
        sockets.push_back(std::move(socket));
    }
    const auto deadline = Clock::now() + kCutGuard;
    for (size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_TRUE(ClosedBy(sockets[i].Get(), deadline)) << cases[i].what << " still holds the daemon";
    }
    EXPECT_EQ(Admin({"status"}).rfind("0 ", 0), 0u);
}

TEST_F(DaemonLimitsTest, MemoryIsTakenAsTheBytesArrive) {
    constexpr int kConnections = 20;
    const ProcessFigures before = FiguresOf(daemon_->Pid());
    // Each announces the largest memory answer there is and sends one byte of it.
    std::vector<UniqueFd> sockets;
    const wire::DaemonHeader header =
        Header(DaemonMessage::MemoryReply, DaemonPayloadLimit(DaemonMessage::MemoryReply));
    uint8_t frame[sizeof header + 1] = {};
    std::memcpy(frame, &header, sizeof header);
    for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(Connect());
        ASSERT_TRUE(SendRaw(sockets.back().Get(), frame, sizeof frame));
    }
    // Every connection has been taken once an admin command behind them is answered.
    EXPECT_EQ(Admin({"status"}).rfind("0 ", 0), 0u);
    long highest = 0;
    for (int i = 0; i < 20; ++i) {
        highest = std::max(highest, FiguresOf(daemon_->Pid()).rssKb);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_LT(highest, before.rssKb + kMemorySlackKb) << "kalix16d set memory aside for announced bytes";
    const auto deadline = Clock::now() + kCutGuard;
    for (const UniqueFd& socket : sockets) {
        EXPECT_TRUE(ClosedBy(socket.Get(), deadline));
    }
}

TEST_F(DaemonLimitsTest, AUserHasABoundedNumberOfConnections) {
    constexpr int kBound = 512;
    ASSERT_TRUE(EnoughDescriptors(kBound + 64)) << "the test needs " << kBound + 64 << " descriptors";
    std::vector<UniqueFd> held;
    for (int i = 0; i < kBound; ++i) {
        held.push_back(Connect());
        ASSERT_EQ(Hello(held.back().Get(), DaemonRole::Main).status, STATUS_SUCCESS) << "connection " << i;
    }
    UniqueFd refused = Connect();
    ASSERT_TRUE(refused.Valid());
    EXPECT_EQ(Hello(refused.Get(), DaemonRole::Main).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(ClosedBy(refused.Get(), Clock::now() + kCutGuard));
    EXPECT_NE(KernelLog().find("the most one user may have"), std::string::npos);

    // A connection that ends makes room again (its end is handled by the daemon's thread).
    held.pop_back();
    DaemonReply reply{};
    reply.status = -1;
    for (int i = 0; i < 500 && reply.status != STATUS_SUCCESS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        UniqueFd again = Connect();
        reply = Hello(again.Get(), DaemonRole::Main);
        if (reply.status == STATUS_SUCCESS) {
            held.push_back(std::move(again));
        }
    }
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
}

TEST_F(DaemonLimitsTest, AProgramHasABoundedNumberOfThreadConnections) {
    constexpr int kBound = 256;
    ASSERT_TRUE(EnoughDescriptors(kBound + 64)) << "the test needs " << kBound + 64 << " descriptors";
    UniqueFd main = Connect();
    const DaemonReply session = Hello(main.Get(), DaemonRole::Main);
    ASSERT_EQ(session.status, STATUS_SUCCESS);
    std::vector<UniqueFd> threads;
    for (int i = 0; i < kBound; ++i) {
        threads.push_back(Connect());
        ASSERT_EQ(Hello(threads.back().Get(), DaemonRole::Thread, session.value).status, STATUS_SUCCESS)
            << "thread " << i;
    }
    UniqueFd refused = Connect();
    EXPECT_EQ(Hello(refused.Get(), DaemonRole::Thread, session.value).status, STATUS_INSUFFICIENT_RESOURCES);
    auto other = OpenClient();
    EXPECT_EQ(other->Ask("version"), "ok 1 0");
}

TEST_F(DaemonLimitsTest, AMemoryAnswerHasOneDeadlineHoweverItTrickles) {
    RawProgram program;
    ASSERT_TRUE(program.Open());
    ASSERT_TRUE(program.SendControl(sizeof(ControlRequestBlock), false));
    DaemonReceived request;
    ASSERT_TRUE(wire::ReceiveDaemonMessage(program.thread.Get(), &request, Clock::now() + kCutGuard));
    ASSERT_EQ(request.type, DaemonMessage::MemoryProbe);

    // The answer, one byte every 2.5 s (80 s for all of it), until the daemon gives up.
    const wire::DaemonHeader header = Header(DaemonMessage::MemoryReply, sizeof(wire::DaemonMemoryReply));
    uint8_t answer[sizeof header + sizeof(wire::DaemonMemoryReply)] = {};
    std::memcpy(answer, &header, sizeof header);
    const auto start = Clock::now();
    size_t sent = 0;
    for (; sent < sizeof answer; ++sent) {
        pollfd polled{program.thread.Get(), POLLIN, 0};
        if (poll(&polled, 1, static_cast<int>(kTrickle.count())) != 0 ||
            !SendRaw(program.thread.Get(), answer + sent, 1)) {
            break;
        }
    }
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    EXPECT_LT(sent, sizeof answer) << "kalix16d waited for the whole trickled answer";
    EXPECT_LT(held, kCutGuard);
    DaemonReceived reply;
    DaemonReply fixed{};
    ASSERT_TRUE(wire::ReceiveDaemonMessage(program.thread.Get(), &reply, Clock::now() + kCutGuard));
    ASSERT_TRUE(reply.type == DaemonMessage::Reply && reply.Fixed(&fixed));
    EXPECT_EQ(fixed.status, STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(ClosedBy(program.thread.Get(), Clock::now() + kCutGuard));

    auto other = OpenClient();
    EXPECT_EQ(other->Ask("version"), "ok 1 0");
}

TEST_F(DaemonLimitsTest, AGigabyteOutputIsRefusedWithoutBeingAllocated) {
    RawProgram program;
    ASSERT_TRUE(program.Open());
    const ProcessFigures before = FiguresOf(daemon_->Pid());
    ASSERT_TRUE(program.SendControl(1008u * 1024 * 1024, true));
    DaemonReceived reply;
    DaemonReply fixed{};
    ASSERT_TRUE(wire::ReceiveDaemonMessage(program.thread.Get(), &reply, Clock::now() + kCutGuard));
    ASSERT_TRUE(reply.type == DaemonMessage::Reply && reply.Fixed(&fixed));
    EXPECT_EQ(fixed.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_LT(FiguresOf(daemon_->Pid()).peakRssKb, before.peakRssKb + kMemorySlackKb);

    // The connection goes on: a request of the right size is answered.
    ASSERT_TRUE(program.SendControl(sizeof(ControlRequestBlock), true));
    ASSERT_TRUE(wire::ReceiveDaemonMessage(program.thread.Get(), &reply, Clock::now() + kCutGuard));
    ASSERT_EQ(reply.type, DaemonMessage::Reply);
}

TEST_F(DaemonLimitsTest, AProgramThatMakesEventsWithoutEndFailsAlone) {
    auto greedy = StartClient();
    const std::string answer = greedy->Ask("events " + std::to_string(4 * kKxProcessHandleQuota));
    // ERROR_NO_SYSTEM_RESOURCES, once the program holds its quota of handles.
    EXPECT_EQ(answer, "error 1450 " + std::to_string(kKxProcessHandleQuota));
    auto other = OpenClient();
    EXPECT_EQ(other->Ask("version"), "ok 1 0");
    EXPECT_EQ(greedy->Ask("events 1").rfind("error 1450", 0), 0u);
}

TEST_F(DaemonLimitsTest, OutOfDescriptorsTheDaemonWaitsInsteadOfSpinning) {
    const pid_t daemon = daemon_->Pid();
    rlimit original{};
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &original), 0);
    // The limit bounds descriptor numbers: it is set where four numbers are left free.
    std::set<long> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
        open.insert(std::stol(entry.path().filename().string()));
    }
    long limit = 0;
    while (limit - static_cast<long>(std::distance(open.begin(), open.lower_bound(limit))) < 4) {
        ++limit;
    }
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &tight, nullptr), 0);
    // Silent connections take the last descriptors; the next ones wait in the backlog.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(Connect());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto window = std::chrono::seconds(2);
    const uint64_t start = MainThreadBusyNs(daemon);
    std::this_thread::sleep_for(window);
    const uint64_t busy = MainThreadBusyNs(daemon) - start;
    EXPECT_LT(busy, static_cast<uint64_t>(std::chrono::nanoseconds(window).count() / 4))
        << "kalix16d kept retrying accept";
    EXPECT_NE(KernelLog().find("cannot accept a connection"), std::string::npos);

    // The silent ones are cut at their hello's limit; the daemon then serves again.
    silent.clear();
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_EQ(Admin({"status"}).rfind("0 ", 0), 0u);
}

} // namespace
} // namespace kalix::daemon_testing
