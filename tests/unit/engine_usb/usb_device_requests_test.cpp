/*
 * Drives the USB device request functions against a scripted device. Each Expect call queues the
 * control transfers the next operation must issue, in order, with their request codes, values,
 * indexes, payloads and answers. ExpectScriptDone then checks that every queued step was consumed.
 * The helpers build class SET_CUR and GET_CUR steps for the three-byte sample rate, and vendor
 * steps for the mode register, the version and firmware blocks. The fixture exposes settings_,
 * status_ and streams_; streams_.calls collects the names of the stream callbacks in the order
 * they ran.
 */
#include "tests/unit/engine_usb/scripted_usb_device.h"

namespace engine_usb_test {
namespace {

using DeviceRequestTest = UsbScriptTest;

// Builds the SET_CUR step sent to one endpoint. bytes holds the rate as three little-endian bytes:
// 96000 = 0x017700 gives {0x00, 0x77, 0x01}.
UrbStep SetCur(USHORT endpoint, std::vector<uint8_t> bytes, Answer answer = Answer::Data) {
    UrbStep step{"SET_CUR", URB_FUNCTION_CLASS_ENDPOINT, 0x01, 0x0100, endpoint};
    step.length = 3;
    step.outData = std::move(bytes);
    step.answer = answer;
    return step;
}

// Builds the device-to-host GET_CUR read-back sent to the interface. reply is what the scripted
// device returns; an empty reply goes with a failing answer.
UrbStep GetCur(std::vector<uint8_t> reply, Answer answer = Answer::Data) {
    UrbStep step{"GET_CUR", URB_FUNCTION_CLASS_INTERFACE, 0x81, 0x0100, 0};
    step.length = 3;
    step.reply = std::move(reply);
    step.deviceToHost = true;
    step.answer = answer;
    return step;
}

// The vendor read of the mode register; value is the byte the device reports back after a select
// or write.
UrbStep ModeRead(UCHAR value) {
    return VendorIn("mode register read", 0x49, 0, 0, {value});
}

TEST_F(DeviceRequestTest, SendsTheTabledBytes) {
    // Mode 9 is expected to go out with the same selection value as mode 0 (0x0348, as in the
    // ApplyDeviceMode cases), while mode 7 has its own. The register write carries its value in
    // the low byte of 0xFF32 and is followed by a read-back.
    Expect({VendorOut("select mode 9 becomes 0", 0x41, 0x0348, 0x0101),
            VendorOut("select mode 7", 0x41, 0x034F, 0x0101),
            VendorOut("mode register 0x32", 0x49, 0xFF32, 0), ModeRead(0x32)});
    EXPECT_EQ(SelectDeviceMode(&device_, 9), STATUS_SUCCESS);
    EXPECT_EQ(SelectDeviceMode(&device_, 7), STATUS_SUCCESS);
    EXPECT_EQ(WriteModeRegister(&device_, 0x32), STATUS_SUCCESS);
    ExpectScriptDone();
}

TEST_F(DeviceRequestTest, SendSampleRateSetsBothEndpointsAndKeepsWhatTheDeviceReports) {
    // The rate goes to the OUT endpoint 0x05, then to the IN endpoint 0x86, then is read back. A
    // read-back naming a supported rate is stored, here 96000 in both settings_ and status_.
    Expect({SetCur(0x05, {0x00, 0x77, 0x01}), SetCur(0x86, {0x00, 0x77, 0x01}), GetCur({0x00, 0x77, 0x01})});
    EXPECT_EQ(SendSampleRate(&device_, 96000), STATUS_SUCCESS);
    EXPECT_EQ(settings_.sampleRate, 96000u);
    EXPECT_EQ(status_.sampleRate, 96000u);

    // The OUT endpoint's stall does not decide; a read-back outside the table changes nothing.
    Expect({SetCur(0x05, {0x44, 0xAC, 0x00}, Answer::Stall), SetCur(0x86, {0x44, 0xAC, 0x00}),
            GetCur({0x01, 0x02, 0x03})});
    // 44100 (0x00AC44) is sent, but the read-back 0x030201 is no supported rate. The call still
    // succeeds while settings_ keeps the earlier 96000.
    EXPECT_EQ(SendSampleRate(&device_, 44100), STATUS_SUCCESS);
    EXPECT_EQ(settings_.sampleRate, 96000u);

    // The IN endpoint's failure falls back to the status block's rate, or 44100.
    status_.sampleRate = 88200;
    Expect({SetCur(0x05, {0x80, 0xBB, 0x00}), SetCur(0x86, {0x80, 0xBB, 0x00}, Answer::Stall),
            GetCur({}, Answer::Stall)});
    // An IN failure returns STATUS_DEVICE_DATA_ERROR even though the read-back is still attempted,
    // and the stored rate becomes the status block's 88200.
    EXPECT_EQ(SendSampleRate(&device_, 48000), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(settings_.sampleRate, 88200u);
    status_.sampleRate = 12345;
    Expect({SetCur(0x05, {0x80, 0xBB, 0x00}), SetCur(0x86, {0x80, 0xBB, 0x00}, Answer::Gone),
            GetCur({}, Answer::Gone)});
    EXPECT_EQ(SendSampleRate(&device_, 48000), STATUS_DEVICE_DATA_ERROR);
    // 12345 is no supported rate, so the fallback is 44100, written to both settings_ and status_.
    EXPECT_EQ(settings_.sampleRate, 44100u);
    EXPECT_EQ(status_.sampleRate, 44100u);

    // 32000 is refused before any transfer. Only the four earlier calls each added one "reset
    // state".
    EXPECT_EQ(SendSampleRate(&device_, 32000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(streams_.calls, std::vector<std::string>(4, "reset state"));
    ExpectScriptDone();
}

TEST_F(DeviceRequestTest, ApplyDeviceModeFollowsTheFlags) {
    struct Case {
        uint32_t flagA, flagB;
        std::vector<UrbStep> selectAndWrite;
        bool stops;
        UCHAR result;
    };
    // Each case gives the two flags, the select and write steps they should produce after the
    // initial mode read, and whether streams_ sees a "stop". It also gives the value
    // ApplyDeviceMode returns, which is the last mode byte read. A flag A of 2 sends nothing and
    // returns the initial 0x17.
    const Case cases[] = {
        {0,
         1,
         {VendorOut("select 1", 0x41, 0x0349, 0x0101), VendorOut("write B2", 0x49, 0xFFB2, 0),
          ModeRead(0xB2)},
         false,
         0xB2},
        {1,
         0,
         {VendorOut("select 0", 0x41, 0x0348, 0x0101), VendorOut("write 32", 0x49, 0xFF32, 0),
          ModeRead(0x32)},
         false,
         0x32},
        {1,
         1,
         {VendorOut("select 0", 0x41, 0x0348, 0x0101), VendorOut("write B2", 0x49, 0xFFB2, 0),
          ModeRead(0xB2)},
         true,
         0xB2},
        {2, 0, {}, false, 0x17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flagA << "/" << c.flagB);
        settings_.modeFlagA = c.flagA;
        settings_.modeFlagB = c.flagB;
        streams_.calls.clear();
        // Every case starts with a mode register read answered with 0x17, queued before the case's
        // own steps.
        Expect({ModeRead(0x17)});
        Expect(c.selectAndWrite);
        EXPECT_EQ(ApplyDeviceMode(&device_), c.result);
        EXPECT_EQ(streams_.calls, c.stops ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
        ExpectScriptDone();
    }
}

TEST_F(DeviceRequestTest, ReadDeviceVersionFallsBackToThePreviousReply) {
    // The first three bytes of the eight-byte reply become the revision, major and minor numbers.
    Expect({VendorIn("version", 0x56, 0, 0, {'C', 2, 7, 1, 2, 3, 4, 5})});
    UCHAR version[8] = {};
    EXPECT_EQ(ReadDeviceVersion(&device_, version, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(settings_.firmwareRevision, 'C');
    EXPECT_EQ(settings_.firmwareMajor, 2);
    EXPECT_EQ(settings_.firmwareMinor, 7);

    // Both scripted replies fail: a stall, then a two-byte reply to an eight-byte read. With the
    // fallback flag TRUE, the caller's buffer receives the previous good reply while the call
    // still reports STATUS_DEVICE_DATA_ERROR.
    Expect({WithAnswer(VendorIn("version", 0x56, 0, 0, {}, 8), Answer::Stall),
            VendorIn("short version", 0x56, 0, 0, {'X', 9}, 8)});
    UCHAR fallback[8] = {};
    EXPECT_EQ(ReadDeviceVersion(&device_, fallback, TRUE), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(std::vector<UCHAR>(fallback, fallback + 8), std::vector<UCHAR>(version, version + 8));
    UCHAR untouched[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Without the fallback flag, a failed read leaves the buffer as it was and keeps the stored
    // revision.
    EXPECT_EQ(ReadDeviceVersion(&device_, untouched, FALSE), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(settings_.firmwareRevision, 'C');
    ExpectScriptDone();
}

TEST_F(DeviceRequestTest, SetModeFlagsSendsRateAndModeOnlyWhenAFlagChanges) {
    // With flag A at 1 and flag B at 0, an argument of 0x80 leaves both flags as they are. Nothing
    // is sent to the device even though streaming runs.
    settings_.modeFlagA = 1;
    settings_.modeFlagB = 0;
    device_.StreamingRunning = TRUE;
    // Unchanged flags while streaming: only the settings are saved.
    EXPECT_EQ(SetModeFlagsOp(&device_, 0x80), STATUS_SUCCESS);
    EXPECT_EQ(streams_.calls, std::vector<std::string>{"save settings"});
    ExpectScriptDone();

    // Flag B set: stop, rate from the device (mode bit 2 set), mode, then restart.
    streams_.calls.clear();
    device_.StreamingRunning = FALSE;
    // StreamingRunning is false during Configure and set again afterwards, so SetModeFlagsOp finds
    // a running stream to stop and restart.
    Configure(ConfigurationBytes({{0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {1, 1, 1}}, 2));
    device_.StreamingRunning = TRUE;
    // Mode byte 0x04 has bit 2 set, so the rate is read from the device (48000 = 0x00BB80) and
    // sent back through both endpoints before the mode is selected and written. The two
    // SelectInterfaceStep steps come last, as streaming restarts.
    Expect({ModeRead(0x04), GetCur({0x80, 0xBB, 0x00}), SetCur(0x05, {0x80, 0xBB, 0x00}),
            SetCur(0x86, {0x80, 0xBB, 0x00}), GetCur({0x80, 0xBB, 0x00}), ModeRead(0x04),
            VendorOut("select 0", 0x41, 0x0348, 0x0101), VendorOut("write B2", 0x49, 0xFFB2, 0),
            ModeRead(0xB2), SelectInterfaceStep(0, 1), SelectInterfaceStep(1, 1)});
    EXPECT_EQ(SetModeFlagsOp(&device_, 0x81), STATUS_SUCCESS);
    ExpectScriptDone();
    EXPECT_EQ(settings_.modeFlagA, 1u);
    EXPECT_EQ(settings_.modeFlagB, 1u);
    EXPECT_EQ(settings_.sampleRate, 48000u);
    EXPECT_EQ(streams_.calls, (std::vector<std::string>{"stop", "reset state", "stop", "reset state", "start",
                                                        "save settings"}));
    EXPECT_TRUE(device_.StreamingRunning);
}

// Builds a 64-byte firmware block whose byte i is number * 7 + i, cut to 8 bits, so neighbouring
// blocks differ. Block(95) starts at 665 mod 256 = 153 and Block(1000) at 7000 mod 256 = 88.
std::vector<uint8_t> Block(ULONG number) {
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(number * 7 + i);
    }
    return data;
}

// The 64-byte vendor read of one block, with the block number as the index.
UrbStep FirmwareRead(ULONG number, std::vector<uint8_t> reply) {
    return VendorIn("firmware read " + std::to_string(number), 0x55, 0, static_cast<USHORT>(number),
                    std::move(reply), 64);
}

TEST_F(DeviceRequestTest, FirmwareUpdateOfNinetySixBlocksWithReadBack) {
    device_.StreamingRunning = TRUE;
    // Blocks 0 to 95 make 96 blocks. Block 0 is preceded by one read, answered with Block(1000),
    // which differs from what is then written. Each block is written and read back, and after
    // block 95 the version is read again.
    for (ULONG b = 0; b <= 95; ++b) {
        SCOPED_TRACE(b);
        if (b == 0) {
            Expect({FirmwareRead(0, Block(1000))});
        }
        Expect({VendorOut("firmware write " + std::to_string(b), 0x55, 0, static_cast<USHORT>(b), Block(b)),
                FirmwareRead(b, Block(b))});
        if (b == 95) {
            Expect({VendorIn("version after the update", 0x56, 0, 0, {'D', 3, 0, 0, 0, 0, 0, 0})});
        }
        const std::vector<uint8_t> data = Block(b);
        ASSERT_EQ(WriteFirmwareBlockOp(&device_, 64, data.data(), b), STATUS_SUCCESS);
        ExpectScriptDone();
        // The update counts as running from block 0 until block 95 finishes.
        EXPECT_EQ(device_.FirmwareUpdateRunning, b != 95);
        if (b == 0) {
            // Starting the update resets the buffers and stops streaming.
            EXPECT_EQ(streams_.calls, (std::vector<std::string>{"reset buffers", "stop"}));
            // While the update runs, a rate change fails without reaching the device and
            // streaming cannot start.
            EXPECT_EQ(SendSampleRate(&device_, 96000), STATUS_DEVICE_DATA_ERROR);
            EXPECT_EQ(streams_.device->Streams->StartStreaming(streams_.device->StreamContext),
                      STATUS_UNSUCCESSFUL);
            ExpectScriptDone();
        }
    }
    EXPECT_EQ(settings_.firmwareRevision, 'D');
}

TEST_F(DeviceRequestTest, FirmwareBlockFailures) {
    const std::vector<uint8_t> data = Block(5);
    // A 63-byte block is refused and ends the update.
    device_.FirmwareUpdateRunning = TRUE;
    // No transfer is queued: a block that is not 64 bytes is refused before reaching the device
    // and clears FirmwareUpdateRunning.
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 63, data.data(), 5), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(device_.FirmwareUpdateRunning);

    std::vector<uint8_t> different = data;
    different[63] ^= 0x01;
    Expect({VendorOut("write", 0x55, 0, 5, data), FirmwareRead(5, different)});
    // A read-back that differs only in the last bit of byte 63 gives STATUS_UNSUCCESSFUL, unlike a
    // transfer failure.
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 64, data.data(), 5), STATUS_UNSUCCESSFUL);

    Expect({VendorOut("write", 0x55, 0, 5, data), FirmwareRead(5, {1, 2, 3})});
    // A three-byte read-back counts as a transfer failure, not as a mismatch.
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 64, data.data(), 5), STATUS_DEVICE_DATA_ERROR);

    // A stalled write returns at once; no read-back is queued after it.
    Expect({WithAnswer(VendorOut("write", 0x55, 0, 6, Block(6)), Answer::Stall)});
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 64, Block(6).data(), 6), STATUS_DEVICE_DATA_ERROR);

    // For block 0 the read before the write fails, so nothing is written.
    Expect({WithAnswer(FirmwareRead(0, {}), Answer::Gone)});
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 64, Block(0).data(), 0), STATUS_DEVICE_DATA_ERROR);

    // 0x10000 does not fit the 16-bit index, so it is refused with no transfer.
    EXPECT_EQ(WriteFirmwareBlockOp(&device_, 64, data.data(), 0x10000), STATUS_INVALID_PARAMETER);
    ExpectScriptDone();
}

} // namespace
} // namespace engine_usb_test
