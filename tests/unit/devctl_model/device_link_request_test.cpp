// The device link against the fake engine: which devices Open keeps, Select, CloseAll,
// and the exact blocks of the request operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devctl/debug_trace.h"
#include "devctl/device_link.h"
#include "shared/device_interface.h"
#include "tests/unit/devctl_model/fake_engine_transport.h"

namespace kalix::devctl::test {
namespace {

namespace slot = control_request;

TEST(DeviceLinkOpenTest, KeepsOnlyDevicesThatAnswerVersionOneZero) {
    FakeEngineScope scope(4);
    FakeEngineTransport& engine = scope.Engine();
    engine.devices[1].interfaceMinor = 1;
    engine.devices[2].answers = false;
    DeviceLink link;
    EXPECT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), 2);
    EXPECT_EQ(link.count, 2);
    // After this Open, current holds 2, one past the last filled slot. Select below sets it before
    // any request.
    EXPECT_EQ(link.current, 2);
    EXPECT_EQ(engine.openHandles, 2) << "the refused devices were closed";
    // Each request Open sent is an interface version query with 255 in both version slots. The
    // answering device overwrites those slots with its own version.
    for (const LoggedRequest& request : engine.log) {
        EXPECT_EQ(request.Group(), 1u);
        EXPECT_EQ(request.Command(), 1u);
        EXPECT_EQ(request.sent.Get(slot::kVersionMajor), 255u);
        EXPECT_EQ(request.sent.Get(slot::kVersionMinor), 255u);
    }
    // Kept devices fill slots 0 and 1 only; refused ones leave no handle behind.
    EXPECT_EQ(link.handles[2], nullptr);

    link.Select(0);
    engine.log.clear();
    EXPECT_TRUE(link.QueryInterfaceVersion(1, 0));
    // With count 2, Select(0) picks slot 1, which holds device 3, the last device enumerated.
    EXPECT_EQ(engine.log.at(0).device, 3) << "Select(0) is the device opened last";
    link.Select(1);
    EXPECT_TRUE(link.QueryInterfaceVersion(1, 0));
    // Select(1) picks slot 0, device 0. This is log entry 1 because entry 0 is the previous query.
    EXPECT_EQ(engine.log.at(1).device, 0);
    // Device 0 answers 1.0, so a query asking for 1.1 reports a mismatch.
    EXPECT_FALSE(link.QueryInterfaceVersion(1, 1));

    link.CloseAll();
    EXPECT_EQ(engine.openHandles, 0);
    EXPECT_EQ(link.count, 0);
    EXPECT_EQ(link.current, 0);
    for (const HANDLE handle : link.handles) {
        EXPECT_EQ(handle, nullptr);
    }
    // Only device 1 answers 1.1, so a reopen for that version keeps exactly one device.
    EXPECT_EQ(link.Open(kDeviceInterfaceClass, 1, 1), 1) << "a closed link opens again";
    link.CloseAll();
}

// With nine devices present, Open keeps eight. openHandles equals count, so the ninth device holds
// no handle.
TEST(DeviceLinkOpenTest, HoldsAtMostEightAndNoneWithoutDevices) {
    for (const int present : {0, 9}) {
        FakeEngineScope scope(present);
        DeviceLink link;
        EXPECT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), present == 0 ? 0 : 8);
        EXPECT_EQ(scope.Engine().openHandles, link.count);
        EXPECT_EQ(link.EnsureOpen(), present != 0);
        link.CloseAll();
        EXPECT_EQ(scope.Engine().openHandles, 0);
    }
}

TEST(DeviceLinkOpenTest, EnsureOpenOpensOnlyAnEmptyLink) {
    FakeEngineScope scope(2);
    DeviceLink link;
    EXPECT_TRUE(link.EnsureOpen());
    EXPECT_EQ(link.count, 2);
    // Once devices are held, a second EnsureOpen sends nothing; the request log size proves no
    // reopen happened.
    const size_t requests = scope.Engine().log.size();
    EXPECT_TRUE(link.EnsureOpen());
    EXPECT_EQ(scope.Engine().log.size(), requests);
    link.CloseAll();
}

// For n below count, Select sets current to count-1-n: count 8, n 3 gives 4. An n at or above
// count acts like n 0 (count 2, n 5 gives 1), and an empty link always gets 0. current starts at 5
// to show every case overwrites it.
TEST(DeviceLinkSelectTest, CountsBackFromTheLastDeviceOpened) {
    const struct {
        int count;
        uint32_t n;
        int current;
    } cases[] = {{2, 0, 1}, {2, 1, 0}, {2, 5, 1}, {8, 7, 0}, {8, 3, 4}, {1, 0, 0}, {0, 0, 0}, {0, 3, 0}};
    for (const auto& c : cases) {
        DeviceLink link;
        link.count = c.count;
        link.current = 5;
        link.Select(c.n);
        EXPECT_EQ(link.current, c.current) << "count " << c.count << " n " << c.n;
    }
}

// Two AddRef calls and one Release leave 1. The second Release reaches zero and deletes the link,
// so no delete follows.
TEST(DeviceLinkRefCountTest, ReleaseDeletesAtZero) {
    auto* link = new DeviceLink;
    link->AddRef();
    link->AddRef();
    link->Release();
    EXPECT_EQ(link->refCount, 1);
    link->Release(); // deleted: the sanitizer run reports a leak otherwise
}

// One device, opened and selected, with the log cleared so each test sees only its own requests.
class DeviceLinkRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(link_.Open(kDeviceInterfaceClass, 1, 0), 1);
        link_.Select(0);
        Engine().log.clear();
    }
    void TearDown() override { link_.CloseAll(); }

    FakeEngineTransport& Engine() { return scope_.Engine(); }

    FakeEngineScope scope_{1};
    DeviceLink link_;
};

// One expected input slot: its byte offset in the block, its width in bytes, and the value that
// should be there.
struct SlotValue {
    size_t offset;
    int width; // 4 or 8
    uint64_t value;
};

// Copies width bytes into a zeroed 64-bit value, so a 4-byte slot compares as a plain 32-bit
// number.
uint64_t Read(const ControlRequestBlock& block, const SlotValue& s) {
    uint64_t value = 0;
    std::memcpy(&value, block.bytes + s.offset, static_cast<size_t>(s.width));
    return value;
}

// Each operation must send exactly one block. Only its group, command and listed inputs may be
// non-zero, so any stray byte fails the memcmp. Effects on outputs are checked after the loop.
TEST_F(DeviceLinkRequestTest, EachOperationSendsItsCommandWithItsInputsAtTheirOffsetsAndNothingElse) {
    SettingsRecord record{};
    uint64_t address = 0x1234;
    uint64_t mapping = 0x99;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint8_t modeRegister = 0;
    // This handle value is never opened. The test only checks that it travels unchanged at offset
    // 72.
    const HANDLE event = reinterpret_cast<HANDLE>(0x4C);
    // The settings operations carry the record's address, as 8 bytes at offset 16, instead of the
    // record itself.
    const auto recordAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&record));
    const struct {
        const char* name;
        std::function<BOOL()> call;
        uint32_t group, command;
        std::vector<SlotValue> inputs;
    } cases[] = {
        {"QueryInterfaceVersion",
         [&] { return link_.QueryInterfaceVersion(1, 0); },
         1,
         1,
         {{12, 4, 255}, {16, 4, 255}}},
        {"QueryDriverVersion",
         [&] { return link_.QueryDriverVersion(major, minor); },
         1,
         7,
         {{12, 4, 255}, {16, 4, 255}}},
        {"ReadModeRegister", [&] { return link_.ReadModeRegister(&modeRegister); }, 1, 11, {}},
        {"GetSettings", [&] { return link_.GetSettings(&record); }, 3, 1, {{16, 8, recordAddress}}},
        {"ApplySettings", [&] { return link_.ApplySettings(&record); }, 3, 2, {{16, 8, recordAddress}}},
        {"MapStatusBlockB",
         [&] { return link_.MapStatusBlockB(1, address, mapping); },
         3,
         3,
         {{12, 4, 1}, {24, 8, 0x1234}, {32, 8, 0x99}}},
        {"SetLatency", [&] { return link_.SetLatency(128, 1); }, 3, 4, {{40, 4, 128}, {44, 4, 1}}},
        {"GetLatency", [&] { return static_cast<BOOL>(link_.GetLatency() == 128); }, 3, 5, {}},
        {"SetPanelEvent",
         [&] { return link_.RegisterEvent(SettingsCommand::SetPanelEvent, event); },
         3,
         7,
         {{72, 8, 0x4C}}},
        {"SetRemovalEvent",
         [&] { return link_.RegisterEvent(SettingsCommand::SetRemovalEvent, nullptr); },
         3,
         16,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine().log.clear();
        EXPECT_TRUE(c.call());
        ASSERT_EQ(Engine().log.size(), 1u);
        const ControlRequestBlock& sent = Engine().log[0].sent;
        // The expected block starts all zero and receives only group, command and the inputs
        // below, so the memcmp checks every other byte.
        ControlRequestBlock expected{};
        expected.Set(slot::kGroup, c.group);
        expected.Set(slot::kCommand, c.command);
        for (const SlotValue& input : c.inputs) {
            EXPECT_EQ(Read(sent, input), input.value) << "offset " << input.offset;
            std::memcpy(expected.bytes + input.offset, &input.value, static_cast<size_t>(input.width));
        }
        // sent is the block before the fake wrote its answers, so answer slots filled by the
        // device do not disturb this comparison.
        EXPECT_EQ(std::memcmp(sent.bytes, expected.bytes, sizeof sent.bytes), 0)
            << "every other byte is zero";
    }
    EXPECT_EQ(major, 1u);
    // These are the fake's driver version constants, written by the QueryDriverVersion case.
    EXPECT_EQ(minor, 6u);
    // 0x5A is FakeDevice's default mode register, copied back through the register byte slot.
    EXPECT_EQ(modeRegister, 0x5A);
    // The fake writes its fixed status block address and mapping handle only because the switch
    // slot was 1.
    EXPECT_EQ(address, 0x5000u) << "MapStatusBlockB returns the mapping";
    EXPECT_EQ(mapping, 0x77u);
    // SetLatency stores its value because force is 1; channelEnabled is false here in any case.
    EXPECT_EQ(Engine().devices[0].latency, 128u);
}

// With the device silent, every request fails. The outputs passed by reference must keep their
// prior values, and GetLatency reports 0.
TEST_F(DeviceLinkRequestTest, FailedRequestsLeaveOutputsAndReportFailure) {
    Engine().devices[0].answers = false;
    uint64_t address = 0x1234;
    uint64_t mapping = 0x99;
    uint32_t major = 3;
    uint32_t minor = 4;
    EXPECT_FALSE(link_.MapStatusBlockB(1, address, mapping));
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(mapping, 0x99u);
    EXPECT_FALSE(link_.QueryDriverVersion(major, minor));
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 4u);
    EXPECT_EQ(link_.GetLatency(), 0u);
    EXPECT_FALSE(link_.RegisterEvent(SettingsCommand::SetPanelEvent, nullptr));

    DeviceLink empty;
    // An empty link's null handle is unknown to the fake, so DeviceControl fails before logging
    // anything.
    EXPECT_FALSE(empty.GetLatency() != 0) << "an empty link sends to handle 0, which fails";
    SettingsRecord record{};
    EXPECT_FALSE(empty.GetSettings(&record));
}

// Each case returns before any request is sent. SendCodecBytes with no bytes or a null pointer
// reports success. A firmware block must be 64 bytes long with data present. The settings calls
// need a record. RegisterEvent accepts only the two event commands.
TEST_F(DeviceLinkRequestTest, OperationsThatRefuseWithoutARequest) {
    const uint8_t bytes[64] = {1, 2, 3};
    const struct {
        const char* name;
        std::function<BOOL()> call;
        BOOL result;
    } cases[] = {
        {"SendCodecBytes n = 0", [&] { return link_.SendCodecBytes(bytes, 0); }, TRUE},
        {"SendCodecBytes null", [&] { return link_.SendCodecBytes(nullptr, 5); }, TRUE},
        {"WriteFirmwareBlock n = 63", [&] { return link_.WriteFirmwareBlock(63, bytes, 1); }, FALSE},
        {"WriteFirmwareBlock null", [&] { return link_.WriteFirmwareBlock(64, nullptr, 1); }, FALSE},
        {"GetSettings null", [&] { return link_.GetSettings(nullptr); }, FALSE},
        {"ApplySettings null", [&] { return link_.ApplySettings(nullptr); }, FALSE},
        {"RegisterEvent other command",
         [&] { return link_.RegisterEvent(SettingsCommand::GetLatency, nullptr); }, FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
    }
    EXPECT_TRUE(Engine().log.empty());

    // A slot whose open failed holds INVALID_HANDLE_VALUE: these operations do not send.
    DeviceLink failed;
    // current is 0 on a new link, so every call below uses this slot.
    failed.handles[0] = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(failed.SendCodecBytes(bytes, 3));
    // Here zero bytes fail, although a valid handle gave TRUE, so the handle check is decided
    // before the empty-count shortcut.
    EXPECT_FALSE(failed.SendCodecBytes(bytes, 0));
    EXPECT_FALSE(failed.WriteFirmwareBlock(64, bytes, 1));
    EXPECT_FALSE(failed.RegisterEvent(SettingsCommand::SetPanelEvent, nullptr));
    EXPECT_TRUE(Engine().log.empty());
}

// The fake records the address it read from. An address different from the caller's array shows
// the link sent a copy, while the bytes still match.
TEST_F(DeviceLinkRequestTest, CodecBytesAndFirmwareBlocksTravelAsPrivateCopies) {
    uint8_t codec[3] = {0xFF, 0x7F, 0x5F};
    ASSERT_TRUE(link_.SendCodecBytes(codec, 3));
    uint8_t firmware[64];
    for (int i = 0; i < 64; ++i) {
        // A different value at each position, so a shifted or truncated copy would not compare
        // equal.
        firmware[i] = static_cast<uint8_t>(i * 3);
    }
    ASSERT_TRUE(link_.WriteFirmwareBlock(64, firmware, 17));
    ASSERT_EQ(Engine().log.size(), 2u);

    const LoggedRequest& sent = Engine().log[0];
    EXPECT_EQ(sent.Group(), 1u);
    EXPECT_EQ(sent.Command(), 10u);
    EXPECT_EQ(sent.sent.Get(slot::kByteCount), 3u);
    EXPECT_EQ(sent.data, std::vector<uint8_t>(codec, codec + 3));
    EXPECT_NE(sent.dataAddress, reinterpret_cast<uintptr_t>(codec)) << "a copy, not the caller's bytes";

    const LoggedRequest& block = Engine().log[1];
    EXPECT_EQ(block.Command(), 14u);
    // The block length and number travel in their own slots, beside the copied 64 bytes.
    EXPECT_EQ(block.sent.Get(slot::kFirmwareBlockLength), 64u);
    EXPECT_EQ(block.sent.Get(slot::kFirmwareBlockNumber), 17u);
    EXPECT_EQ(block.data, std::vector<uint8_t>(firmware, firmware + 64));
    EXPECT_NE(block.dataAddress, reinterpret_cast<uintptr_t>(firmware));
}

TEST_F(DeviceLinkRequestTest, ApplySettingsTracesTheFirstFourOutputSources) {
    std::vector<std::string> traces;
    SetDebugTraceListener(
        [](void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &traces);
    SettingsRecord record = DefaultSettingsRecord();
    record.outputSource[0] = 4;
    // The other two traced slots keep the defaults, which appear as 2 and 3 in the trace.
    record.outputSource[1] = -1;
    EXPECT_TRUE(link_.ApplySettings(&record));
    // The listener is removed before any assertion can end the test, so it never outlives the
    // local vector it writes to.
    SetDebugTraceListener(nullptr, nullptr);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], "OUT: 4 -1 2 3\n");
    // The device stored the record byte for byte as applied, so tracing did not change what was
    // sent.
    EXPECT_EQ(std::memcmp(&Engine().devices[0].record, &record, sizeof record), 0);
}

} // namespace
} // namespace kalix::devctl::test
