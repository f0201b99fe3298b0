// The settings record in the engine: load-time validation, derived hardware sources,
// application with its streaming calls, port ring resets, output map and meters, and its
// persistence in the device's driver key.
#include <cstring>

#include "engine/core/settings_application.h"
#include "engine/core/settings_persistence.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

using Calls = std::vector<std::string>;
// Key path each persistence test's TestPdo is built with; both such tests use the same one.
constexpr const char* kDriverKey = "HKLM\\System\\CurrentControlSet\\Control\\Class\\{K}\\0003";

// Supplies engine_, ops_ (which records streaming calls and sets their results) and status_ from
// EngineTest; CreateEngine rebuilds engine_ from the defaults.
class SettingsTest : public EngineTest {};

// Each out-of-range field gets a fixed replacement: rate 22050 becomes 44100, latency 31 becomes
// 1024 and irpBuffers 6 becomes 4.
TEST(SettingsValidationTest, OutOfRangeFieldsAreReplacedAndOthersKept) {
    SettingsRecord record = DefaultSettingsRecord();
    record.sampleRate = 22050;
    record.latency = 31;
    record.irpBuffers = 6;
    // An output source of 9 or -1 is reset to the output's own index (3 stays 3, 4 stays 4); 7 is
    // in range and is kept.
    record.outputSource[3] = 9;
    record.outputSource[4] = -1;
    record.outputSource[5] = 7;
    // Kind 4 with port 16 is out of range, so both fields are reset: kind to 0 and port to the
    // entry's own channel, which is 1 for entry 17; kind 3 with port 15 passes unchanged.
    record.linkWeave[17].targetKind = 4;
    record.linkWeave[17].targetPort = 16;
    record.linkWeave[18].targetKind = 3;
    record.linkWeave[18].targetPort = 15;
    ValidateSettingsRecord(&record);
    EXPECT_EQ(record.sampleRate, 44100u);
    EXPECT_EQ(record.latency, 1024u);
    EXPECT_EQ(record.irpBuffers, 4u);
    EXPECT_EQ(record.outputSource[3], 3);
    EXPECT_EQ(record.outputSource[4], 4);
    EXPECT_EQ(record.outputSource[5], 7);
    EXPECT_EQ(record.linkWeave[17].targetKind, 0);
    EXPECT_EQ(record.linkWeave[17].targetPort, 1) << "the entry's own channel";
    EXPECT_EQ(record.linkWeave[18].targetKind, 3);
    EXPECT_EQ(record.linkWeave[18].targetPort, 15);

    // Latencies 32, 100 and 1024, buffer counts 2, 3 and 5 and rates 48000, 88200 and 96000 are
    // all in range and must come through untouched.
    const struct {
        uint32_t latency, irpBuffers, rate;
    } kept[] = {{32, 2, 48000}, {1024, 5, 96000}, {100, 3, 88200}};
    for (const auto& k : kept) {
        SettingsRecord valid = DefaultSettingsRecord();
        valid.latency = k.latency;
        valid.irpBuffers = k.irpBuffers;
        valid.sampleRate = k.rate;
        ValidateSettingsRecord(&valid);
        EXPECT_EQ(valid.latency, k.latency);
        EXPECT_EQ(valid.irpBuffers, k.irpBuffers);
        EXPECT_EQ(valid.sampleRate, k.rate);
    }
}

// A target's hardware source is the highest-numbered input whose entry is enabled and routed to
// it: inputs 3 and 5 both go to MME port 0, so that target gets 5.
TEST(SettingsValidationTest, HighestRoutedHardwareInputBecomesTheSource) {
    SettingsRecord record = DefaultSettingsRecord();
    for (ULONG input : {3u, 5u}) {
        LinkWeaveEntry& entry = record.linkWeave[LinkWeaveEntryIndex(ClientKind::INPUT, input)];
        entry.sendEnable = 1;
        entry.targetKind = static_cast<int32_t>(KIND_MME);
        entry.targetPort = 0;
    }
    // This input is routed to the same target but sendEnable stays 0, so input 9 must not win even
    // though it is higher than 5.
    LinkWeaveEntry& disabled = record.linkWeave[LinkWeaveEntryIndex(ClientKind::INPUT, 9)];
    disabled.targetKind = static_cast<int32_t>(KIND_MME);
    disabled.targetPort = 0;
    // No input routes to ASIO/1, so its earlier value must be replaced by kNoHardwareSource rather
    // than kept.
    record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 1)].hwSourcePort = 12; // stale
    DeriveHardwareSources(&record);
    EXPECT_EQ(record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 0)].hwSourcePort, 5);
    EXPECT_EQ(record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 1)].hwSourcePort, kNoHardwareSource);
}

// Each case starts from a new engine with the defaults (4 buffers, 44100); the second case makes
// both streaming calls fail.
TEST_F(SettingsTest, RateAndDepthChangesGoThroughTheStreamingEngineAndFailuresKeepTheCurrentValue) {
    const struct {
        NTSTATUS irpStatus, rateStatus;
        uint32_t irpBuffers, sampleRate;
    } cases[] = {
        {STATUS_SUCCESS, STATUS_SUCCESS, 2, 96000},
        {STATUS_UNSUCCESSFUL, STATUS_INVALID_PARAMETER, 4, 44100},
    };
    for (const auto& c : cases) {
        CreateEngine();
        ops_.calls.clear();
        ops_.setIrpBuffersStatus = c.irpStatus;
        ops_.setRateStatus = c.rateStatus;
        SettingsRecord record = DefaultSettingsRecord();
        record.irpBuffers = 2;
        record.sampleRate = 96000;
        // Apply returns success even when the streaming calls fail; a failure shows only as the
        // old value being kept.
        ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
        // The buffer count is set before the rate, and each is set once.
        EXPECT_EQ(ops_.calls, (Calls{"SetIrpBuffers 2", "SetSampleRate 96000"}));
        // On failure the engine keeps its current value (4 and 44100) rather than taking the
        // record's.
        EXPECT_EQ(engine_->settings.irpBuffers, c.irpBuffers);
        EXPECT_EQ(engine_->settings.sampleRate, c.sampleRate);
        EXPECT_EQ(record.irpBuffers, 2u) << "the caller's record is not changed";
    }
    // After the loop engine_ holds the failed case's settings; applying an identical record must
    // make no streaming call.
    ops_.calls.clear();
    SettingsRecord same = engine_->settings;
    ASSERT_EQ(ApplySettingsRecord(engine_, &same), STATUS_SUCCESS);
    EXPECT_TRUE(ops_.calls.empty());
}

// Only entry MME/1 changes, and it now routes to ASIO port 6.
TEST_F(SettingsTest, ChangedRoutingFlushesTheTargetPortRingAndEveryOwnCounterIsReset) {
    // Writes 50 samples, so a flush shows as zero readable samples.
    auto fill = [](RingBuffer* ring) {
        const std::vector<SampleWord> samples(50, 1);
        RingWrite(ring, samples.data(), 50);
    };
    RingBuffer* target = engine_->linkPortRings[KIND_ASIO][6];
    RingBuffer* untouched = engine_->linkPortRings[KIND_MME][6];
    fill(target);
    fill(untouched);
    engine_->linkPeriodCounters[KIND_ASIO][6] = 4;
    engine_->linkPeriodCounters[KIND_MME][6] = 4;
    // The target's counter, MME/6's counter and the changed entry's own counter are all set, so
    // each reset can be seen.
    engine_->linkPeriodCounters[KIND_MME][1] = 4;

    SettingsRecord record = engine_->settings;
    LinkWeaveEntry& entry = record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 1)];
    entry.sendEnable = 1;
    entry.targetKind = static_cast<int32_t>(KIND_ASIO);
    entry.targetPort = 6;
    ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    // The new target's ring loses its contents and its counter goes to zero.
    EXPECT_EQ(RingReadAvailable(target), 0);
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_ASIO][6], 0u);
    // MME/6 is not the target of the change, so its ring keeps its 50 samples even though its
    // counter is zeroed.
    EXPECT_EQ(RingReadAvailable(untouched), 50);
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_MME][6], 0u) << "own index of entry MME/6";
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_MME][1], 0u);
}

TEST_F(SettingsTest, OutputMapChangesZeroTheMetersAndIndicesAreBroughtIntoRange) {
    // The peaks start at 9, so zeroing caused by a map change can be told apart from no change.
    std::fill(std::begin(status_.inputPeak), std::end(status_.inputPeak), UCHAR{9});
    SettingsRecord record = engine_->settings;
    // 9 is out of range and becomes 3 again, which the map already held, so the map is unchanged.
    record.outputSource[3] = 9;
    ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    EXPECT_EQ(engine_->outputMap[3], 3);
    EXPECT_EQ(status_.inputPeak[0], 9) << "map unchanged: meters kept";

    // Swaps outputs 0 and 1 so the map really changes; the other fields are out of range to show
    // that Apply validates before storing.
    record.outputSource[0] = 1;
    record.outputSource[1] = 0;
    record.latency = 0;
    record.linkWeave[5].targetKind = 77;
    record.linkWeave[5].targetPort = -3;
    record.linkWeave[5].sendEnable = 1;
    ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    EXPECT_EQ(engine_->outputMap[0], 1);
    EXPECT_EQ(engine_->outputMap[1], 0);
    EXPECT_EQ(status_.inputPeak[0], 0);
    // Latency 0 gets the same replacement as 31 does in validation, 1024.
    EXPECT_EQ(engine_->settings.latency, 1024u);
    EXPECT_EQ(engine_->settings.linkWeave[5].targetKind, 0);
    // Entry 5 gets port 5 as its own channel, just as entry 17 got 1.
    EXPECT_EQ(engine_->settings.linkWeave[5].targetPort, 5);
    // A null record is rejected with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(ApplySettingsRecord(engine_, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- persistence ----

NTSTATUS WriteRawValue(PDEVICE_OBJECT pdo, const std::vector<UCHAR>& bytes) {
    // Writes arbitrary bytes as REG_BINARY under the settings value name, bypassing
    // SaveSettingsRecord so that lengths other than the record's can be stored.
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, SETTINGS_KEY_TYPE, KEY_WRITE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"MixerKALIX16160");
    status = ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<UCHAR*>(bytes.data()),
                           static_cast<ULONG>(bytes.size()));
    ZwClose(key);
    return status;
}

TEST(SettingsValueNameTest, NameIsFifteenCharactersAndLongerResultsAreCut) {
    WCHAR name[SETTINGS_VALUE_NAME_CHARS];
    // Returns the number of characters written, 15 here, without the terminator.
    EXPECT_EQ(BuildSettingsValueName(name), 15u);
    EXPECT_EQ(std::u16string(name), u"MixerKALIX16160");

    const struct {
        LONG a, b, c;
        ULONG bytes;
        std::u16string expected;
    } cases[] = {
        {1234, 6, 0, 32, u"MixerKALIX16123"},
        {-1, 6, 0, 32, u"MixerKALIX16-16"},
        {1, 6, 0, 10, u"Mixe"},
        {1, 6, 0, 2, u""},
    };
    // bytes is the buffer size in bytes and holds bytes/2 WCHARs, terminator included. With 1234,
    // 6 and 0 the full text MixerKALIX16 1234 6 0 is 18 characters, and 32 bytes hold 16 WCHARs,
    // so 15 characters plus the terminator remain. With 10 bytes 4 characters fit, and with 2
    // bytes only the terminator.
    for (const auto& c : cases) {
        WCHAR buffer[16];
        // The '#' fill shows the terminator is written; without it, the u16string would run on
        // into the fill.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(FormatSettingsValueName(u"MixerKALIX16", c.a, c.b, c.c, buffer, c.bytes),
                  c.expected.size());
        EXPECT_EQ(std::u16string(buffer), c.expected);
    }
    // A zero-byte buffer yields a length of 0.
    EXPECT_EQ(FormatSettingsValueName(u"x", 1, 2, 3, name, 0), 0u);
}

TEST_F(SettingsTest, LoadOverlaysStoredBytesOnTheDefaults) {
    TestPdo pdo(kDriverKey);
    SettingsRecord loaded;
    // With no stored value the load fails with STATUS_OBJECT_NAME_NOT_FOUND but still leaves the
    // defaults in the record; loaded starts uninitialized, so the memcmp shows every byte was
    // written.
    EXPECT_EQ(LoadSettingsRecord(pdo.get(), &loaded, sizeof loaded), STATUS_OBJECT_NAME_NOT_FOUND);
    const SettingsRecord defaults = DefaultSettingsRecord();
    EXPECT_EQ(std::memcmp(&loaded, &defaults, sizeof loaded), 0);
    EXPECT_EQ(loaded.sampleRate, 44100u);
    EXPECT_EQ(loaded.latency, 256u);
    EXPECT_EQ(loaded.irpBuffers, 4u);

    // A stored value up to the record's size (1884 bytes, see DataLength below) overlays only its
    // own length onto the defaults. A longer value is refused and the defaults are kept: 1885 with
    // STATUS_BUFFER_TOO_SMALL, 4000 with STATUS_BUFFER_OVERFLOW. An empty value succeeds and gives
    // plain defaults.
    const struct {
        size_t length;
        NTSTATUS status;
        size_t changed; // leading bytes taken from the value
    } cases[] = {
        {100, STATUS_SUCCESS, 100},        {1884, STATUS_SUCCESS, 1884}, {1885, STATUS_BUFFER_TOO_SMALL, 0},
        {4000, STATUS_BUFFER_OVERFLOW, 0}, {0, STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Each case's value overwrites the last, and the 0xA5 fill marks which bytes came from it.
        ASSERT_EQ(WriteRawValue(pdo.get(), std::vector<UCHAR>(c.length, 0xA5)), STATUS_SUCCESS);
        EXPECT_EQ(LoadSettingsRecord(pdo.get(), &loaded, sizeof loaded), c.status);
        const auto* bytes = reinterpret_cast<const UCHAR*>(&loaded);
        const auto* defaultBytes = reinterpret_cast<const UCHAR*>(&defaults);
        for (size_t i = 0; i < sizeof loaded; ++i) {
            ASSERT_EQ(bytes[i], i < c.changed ? 0xA5 : defaultBytes[i]) << i;
        }
    }
    // A null device object is refused with STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(LoadSettingsRecord(nullptr, &loaded, sizeof loaded), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SettingsTest, AppliedRecordIsSavedAndLoadsBackAtTheNextStart) {
    TestPdo pdo(kDriverKey);
    // The engine is created with this pdo, so applying a record also saves it under the pdo's key.
    CreateEngine(nullptr, pdo.get());
    SettingsRecord record = engine_->settings;
    record.latency = 512;
    record.programBytes[11] = 0x42;
    ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);

    CreateEngine(nullptr, pdo.get());
    EXPECT_EQ(engine_->settings.latency, 256u) << "a new engine starts from the defaults";
    // Reads the saved record back from the key and applies it to the engine.
    ASSERT_EQ(EngineCoreLoadSettings(engine_), STATUS_SUCCESS);
    EXPECT_EQ(engine_->settings.latency, 512u);
    EXPECT_EQ(engine_->settings.programBytes[11], 0x42);

    // A stored value out of range is replaced when it is loaded.
    record.latency = 5000;
    record.outputSource[2] = 8;
    // Saved directly, with no validation, so the out-of-range values reach the key as they are.
    ASSERT_EQ(SaveSettingsRecord(pdo.get(), &record, sizeof record), STATUS_SUCCESS);
    ASSERT_EQ(EngineCoreLoadSettings(engine_), STATUS_SUCCESS);
    EXPECT_EQ(engine_->settings.latency, 1024u);
    // Output 2's source of 8 is out of range and falls back to the output's own index.
    EXPECT_EQ(engine_->outputMap[2], 2);

    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo.get(), SETTINGS_KEY_TYPE, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"MixerKALIX16160");
    UCHAR buffer[2048];
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof buffer, &needed),
              STATUS_SUCCESS);
    const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, REG_BINARY);
    // The stored value is the whole record, 1884 bytes.
    EXPECT_EQ(info->DataLength, 1884u);
    ZwClose(key);
}

} // namespace
} // namespace kalix::engine_test
