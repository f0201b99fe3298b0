// The daemon itself (one per state folder, its socket, its stop) and the test process
// as a client of it: events waited on in the program, the admin channel.
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemon_fixture.h"
#include "platform/win32/daemon_client_memory.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_events.h"
#include "platform/wire/daemon_socket.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace kalix::daemon_testing {
namespace {

using DaemonLifecycleTest = DaemonTest;

// The daemon creates its socket in the state folder; mode 0600 lets only the owning user connect.
TEST_F(DaemonLifecycleTest, SocketIsForItsOwnerOnly) {
    struct stat info {};
    ASSERT_EQ(stat((folder_ + "/kalix16d.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DaemonLifecycleTest, SecondDaemonOnTheFolderIsRefused) {
    // Same command line as StartDaemon, on the same folder, while the first daemon still runs.
    auto second = ChildProcess::Start({KX_DAEMON, "--foreground", "--pacing", "fast", "--state", folder_},
                                      folder_, folder_ + "/second.err");
    ASSERT_NE(second, nullptr);
    // A refused instance exits with code 1 and says why on stderr.
    EXPECT_EQ(second->Wait(), 1);
    std::ifstream err(folder_ + "/second.err");
    std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("another kalix16d runs on " + folder_), std::string::npos) << message;
    // The first one still serves.
    EXPECT_EQ(OpenClient()->Ask("version"), "ok 1 0");
}

TEST_F(DaemonLifecycleTest, AdminShutdownStopsCleanlyAndRemovesItsFiles) {
    // Admin's answer is "<status> <text>", here with status 0.
    EXPECT_EQ(Admin({"shutdown"}), "0 kalix16d: shutting down");
    EXPECT_EQ(daemon_->Wait(), 0) << KernelLog();
    // daemon_ is already reaped, so resetting it keeps TearDown from stopping it again.
    daemon_.reset();
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/kalix16d.sock"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/kalix16d.pid"));
    // The shutdown writes a pool leak report into kernel.log, and this one must report nothing
    // outstanding.
    EXPECT_NE(KernelLog().find("Pool leak report at shutdown: no pool allocations outstanding"),
              std::string::npos);
}

TEST_F(DaemonLifecycleTest, DetachedDaemonExitsOnceItServes) {
    // The fixture's foreground daemon goes first, which leaves daemon_ null so TearDown stops
    // nothing.
    ASSERT_EQ(StopDaemon(), 0);
    auto starter = ChildProcess::Start({KX_DAEMON, "--pacing", "fast", "--state", folder_}, folder_,
                                       folder_ + "/starter.err");
    ASSERT_NE(starter, nullptr);
    // Without --foreground the started process returns 0 once the daemon it leaves behind serves,
    // so the client below can open at once.
    ASSERT_EQ(starter->Wait(), 0);
    EXPECT_EQ(OpenClient()->Ask("version"), "ok 1 0");
    // The detached daemon is no child of the test, so only this admin shutdown stops it.
    EXPECT_EQ(Admin({"shutdown"}), "0 kalix16d: shutting down");
}

TEST_F(DaemonLifecycleTest, DevicesAreFoundThroughTheDaemon) {
    // Runs through the test process's own Win32 layer, which reaches the daemon.
    HDEVINFO set =
        SetupDiGetClassDevsW(&kDeviceInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    // Exactly one present interface: index 0 is found, index 1 is not.
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kDeviceInterfaceClass, 0, &member));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kDeviceInterfaceClass, 1, &member));
    SetupDiDestroyDeviceInfoList(set);
}

// What a connection says first decides what it gets; nonsense never harms the daemon.
TEST_F(DaemonLifecycleTest, RefusesMalformedOrUnknownGreetings) {
    // One greeting: its protocol version, role and session, and the status the reply must carry.
    struct Case {
        const char* what;
        uint16_t version;
        uint16_t role;
        uint64_t session;
        NTSTATUS status; // STATUS_PENDING: the daemon closes without a reply
    };
    // Version 99 is not the daemon's; role 9 is unknown; role 2 names session 12345, which the
    // daemon never issued.
    const Case cases[] = {
        {"another protocol version", 99, 1, 0, STATUS_REVISION_MISMATCH},
        {"unknown role", wire::kDaemonProtocolVersion, 9, 0, STATUS_INVALID_PARAMETER},
        {"thread of no session", wire::kDaemonProtocolVersion, 2, 12345, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens its own connection, since the daemon closes it after answering.
        int error = 0;
        wire::UniqueFd socket(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
        ASSERT_TRUE(socket.Valid());
        wire::DaemonHello hello{c.version, c.role, 0, c.session};
        ASSERT_TRUE(wire::SendDaemonMessage(socket.Get(), wire::DaemonMessage::Hello, hello));
        wire::DaemonReceived received;
        wire::DaemonReply reply{};
        ASSERT_TRUE(wire::ReceiveDaemonMessage(socket.Get(), &received));
        ASSERT_TRUE(received.Fixed(&reply));
        EXPECT_EQ(reply.status, c.status);
        // After a refusing reply the daemon closes the connection, so a second receive fails.
        EXPECT_FALSE(wire::ReceiveDaemonMessage(socket.Get(), &received)) << "the connection stayed open";
    }
    int error = 0;
    wire::UniqueFd garbage(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
    ASSERT_TRUE(garbage.Valid());
    // 32 bytes, the text padded with zeros, which make no valid Hello; the daemon closes without a
    // reply.
    const char noise[32] = "not a greeting at all";
    ASSERT_EQ(write(garbage.Get(), noise, sizeof noise), static_cast<ssize_t>(sizeof noise));
    wire::DaemonReceived received;
    EXPECT_FALSE(wire::ReceiveDaemonMessage(garbage.Get(), &received));
    // The daemon still serves a new client after all of these.
    EXPECT_EQ(OpenClient()->Ask("version"), "ok 1 0");
}

// A program stopped in the middle of a call (here: one that never answers the daemon's
// request to map the status block into it) holds nobody else: another program's
// QueryInterfaceVersion and SubmitOutputHalf requests all complete while the stalled
// call is still open, and the stalled call fails once its limit passed, leaving the
// device as it was.
TEST_F(DaemonLifecycleTest, ProgramStalledInACallDoesNotHoldTheOthers) {
    std::vector<std::u16string> links;
    // Device links come through the test process's own transport; the first one is opened below.
    ASSERT_EQ(KxCurrentKernelTransport()->EnumerateInterfaces(kDeviceInterfaceClass, &links), STATUS_SUCCESS);
    ASSERT_FALSE(links.empty());
    auto other = OpenClient();
    ASSERT_NE(other, nullptr);

    int error = 0;
    // Two connections of one pretend program: main greets with role 1 and gets a session, and
    // thread greets with role 2 and that session.
    wire::UniqueFd main(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
    wire::UniqueFd thread(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
    ASSERT_TRUE(main.Valid() && thread.Valid());
    wire::DaemonReceived received;
    wire::DaemonReply reply{};
    // ask reads one message and is true only for a reply with STATUS_SUCCESS; reply keeps that
    // reply's value for the next step.
    const auto ask = [&](int socket) {
        return wire::ReceiveDaemonMessage(socket, &received) && received.Fixed(&reply) &&
               reply.status == STATUS_SUCCESS;
    };
    const wire::DaemonHello mainHello{wire::kDaemonProtocolVersion, 1, 0, 0};
    ASSERT_TRUE(wire::SendDaemonMessage(main.Get(), wire::DaemonMessage::Hello, mainHello));
    ASSERT_TRUE(ask(main.Get()));
    // reply.value from the main greeting is the session the thread connection joins.
    const wire::DaemonHello threadHello{wire::kDaemonProtocolVersion, 2, 0, reply.value};
    ASSERT_TRUE(wire::SendDaemonMessage(thread.Get(), wire::DaemonMessage::Hello, threadHello));
    ASSERT_TRUE(ask(thread.Get()));
    const std::u16string& link = links.front();
    const wire::DaemonOpenDevice open{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      static_cast<uint32_t>(link.size()), 0};
    ASSERT_TRUE(wire::SendDaemonMessage(thread.Get(), wire::DaemonMessage::OpenDevice, open, link.data(),
                                        link.size() * sizeof(char16_t)));
    // The reply to OpenDevice carries the handle that the control request below passes as
    // reply.value.
    ASSERT_TRUE(ask(thread.Get()));

    // A map of slot B: the daemon asks this "program" to map the pages, and never gets
    // an answer.
    ControlRequestBlock block = NewControlRequest(SettingsCommand::MapStatusBlockB);
    block.Set(control_request::kMapSwitch, 1);
    // Input and output are the same block in this process's memory, sizeof block bytes each way.
    const wire::DaemonDeviceControl control{reply.value,
                                            kControlRequestCode,
                                            sizeof block,
                                            reinterpret_cast<uint64_t>(&block),
                                            reinterpret_cast<uint64_t>(&block),
                                            sizeof block,
                                            wire::kDaemonInputAttached | wire::kDaemonOutputWritable};
    ASSERT_TRUE(wire::SendDaemonMessage(thread.Get(), wire::DaemonMessage::DeviceControl, control, &block,
                                        sizeof block));
    ASSERT_TRUE(wire::ReceiveDaemonMessage(thread.Get(), &received));
    // The daemon now waits on this connection for the mapping's answer, which is never sent, so
    // the call stays open.
    ASSERT_EQ(received.type, wire::DaemonMessage::MapPages) << "the request did not ask to map";

    constexpr int kBurst = 400;
    // The other client gets through 400 requests while the call stays open.
    EXPECT_EQ(other->Ask("burst " + std::to_string(kBurst)), "ok " + std::to_string(kBurst));
    EXPECT_EQ(other->Ask("settings"), "ok") << "a request that writes its caller's memory";
    // A zero timeout: nothing may yet be waiting on the stalled connection.
    pollfd stalled{thread.Get(), POLLIN, 0};
    EXPECT_EQ(poll(&stalled, 1, 0), 0) << "the stalled call ended before the others went on";

    // The stalled call fails once its limit passed (if its answer still gets through),
    // then its connection ends; the device serves as before.
    if (wire::ReceiveDaemonMessage(thread.Get(), &received)) {
        ASSERT_EQ(received.type, wire::DaemonMessage::Reply);
        ASSERT_TRUE(received.Fixed(&reply));
        EXPECT_FALSE(NT_SUCCESS(reply.status));
        EXPECT_FALSE(wire::ReceiveDaemonMessage(thread.Get(), &received))
            << "the stalled call's connection stayed";
    }
    // Mapping again and further requests show the device left as it was.
    EXPECT_EQ(other->Ask("map").rfind("ok ", 0), 0u);
    EXPECT_EQ(other->Ask("burst 10"), "ok 10");
}

// Arrivals and removals are pushed to the program on its main connection.
TEST_F(DaemonLifecycleTest, InterfaceChangesReachASubscriber) {
    // The subscription uses the test process's transport; the callback may run on another thread,
    // hence the lock around arrivals.
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    ASSERT_NE(transport, nullptr);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> arrivals;
    std::unique_ptr<KxInterfaceSubscription> subscription;
    ASSERT_EQ(transport->SubscribeInterfaceChanges(
                  kDeviceInterfaceClass,
                  [&](const GUID& interfaceClass, const std::u16string& link, bool arrival) {
                      EXPECT_EQ(interfaceClass, kDeviceInterfaceClass);
                      EXPECT_FALSE(link.empty());
                      std::lock_guard guard(lock);
                      arrivals.push_back(arrival);
                      changed.notify_all();
                  },
                  &subscription),
              STATUS_SUCCESS);
    // Waits up to 60 s until at least count changes were reported.
    const auto seen = [&](size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return arrivals.size() >= count; });
    };
    // Unplugging device 0 reports a removal (false); plugging then reports an arrival (true).
    ASSERT_EQ(Admin({"unplug", "0"}).rfind("0 ", 0), 0u);
    ASSERT_TRUE(seen(1));
    ASSERT_EQ(Admin({"plug"}).rfind("0 ", 0), 0u);
    ASSERT_TRUE(seen(2));
    // The subscription ends before the recorded order, removal then arrival, is checked under the
    // lock.
    subscription.reset();
    std::lock_guard guard(lock);
    EXPECT_EQ(arrivals, (std::vector<bool>{false, true}));
}

// Events live in the daemon's kernel; the program waits on their descriptors itself.
TEST_F(DaemonLifecycleTest, EventsSignalResetAndWaitAsOnWindows) {
    // secondWait is the result of a second zero-time wait: an auto-reset event spent its signal on
    // the first wait, while a manual-reset one stays signalled.
    struct Case {
        BOOL manualReset;
        DWORD secondWait; // after one SetEvent and one satisfied wait
    };
    for (const Case& c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
        SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
        HANDLE event = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr) << GetLastError();
        // A new event starts unsignalled, as CreateEventW got FALSE for its initial state.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(SetEvent(event)); // two sets before a wait are one signal
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        // ResetEvent clears the manual event's signal; on the auto-reset one it is already clear.
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        // Once closed, the handle is invalid: a wait fails with ERROR_INVALID_HANDLE and SetEvent
        // fails.
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(event));
    }
}

TEST_F(DaemonLifecycleTest, WaitsForSeveralEvents) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // automatic starts signalled, manual does not.
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    const HANDLE both[] = {manual, automatic};
    // A wait for any (FALSE) returns the index of the signalled handle, 1, and takes its signal,
    // so the next wait times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT); // the manual one is not set
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0) << "a failed wait for all took a signal";
    ASSERT_TRUE(SetEvent(automatic));
    ASSERT_TRUE(SetEvent(manual));
    // With both set, the wait for all succeeds, takes the auto-reset signal and leaves the manual
    // one set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    const HANDLE twice[] = {manual, manual};
    // The same handle twice in a wait for all is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST_F(DaemonLifecycleTest, SetEventFromAnotherThreadWakesAWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The set may come before or after the wait starts; the auto-reset event keeps its signal
    // until a wait takes it, so both orders end in WAIT_OBJECT_0.
    std::thread setter([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

// The program's side of the kernel's memory requests, against its own pages.
TEST(DaemonClientMemoryTest, AccessFollowsThePagesProtection) {
    // Three 4096-byte pages: read-write, then read-only, then no access.
    char* pages = static_cast<char*>(
        mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_READ), 0);
    ASSERT_EQ(mprotect(pages + 8192, 4096, PROT_NONE), 0);
    // Addresses go in as plain 64-bit numbers, the form in which the kernel's memory requests
    // carry them.
    const auto at = [&](size_t offset) { return reinterpret_cast<uint64_t>(pages + offset); };
    using Memory = win32::DaemonClientMemory;
    struct Case {
        const char* what;
        size_t offset;
        size_t bytes;
        NTSTATUS read;
        NTSTATUS write;
    };
    // The last case spans 96 bytes of the read-write page and 104 of the read-only one: reading
    // all 200 works, and writing them is refused.
    const Case cases[] = {
        {"read-write page", 0, 4096, STATUS_SUCCESS, STATUS_SUCCESS},
        {"read-only page", 4096, 16, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"no-access page", 8192, 16, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"write running into the read-only page", 4000, 200, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buffer(c.bytes, 'x');
        // Probe and Read must agree in each case, as must the write Probe and Write.
        EXPECT_EQ(Memory::Probe(at(c.offset), c.bytes, false), c.read);
        EXPECT_EQ(Memory::Read(at(c.offset), buffer.data(), c.bytes), c.read);
        EXPECT_EQ(Memory::Probe(at(c.offset), c.bytes, true), c.write);
        // The first page is zeroed before each write, so a refused write can be checked for bytes
        // it left.
        std::memset(pages, 0, 4096);
        EXPECT_EQ(Memory::Write(at(c.offset), buffer.data(), c.bytes), c.write);
        // Only the first page can hold such bytes, since the others are not writable.
        if (c.write != STATUS_SUCCESS && c.offset < 4096) {
            EXPECT_EQ(pages[c.offset], 0) << "a refused write left bytes behind";
        }
    }
    // Address 0 is refused as well.
    EXPECT_EQ(Memory::Read(0, pages, 1), STATUS_ACCESS_VIOLATION);
    munmap(pages, 3 * 4096);
}

} // namespace
} // namespace kalix::daemon_testing
