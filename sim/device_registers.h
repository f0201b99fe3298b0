// The simulated Kalix16's registers: the state its control requests and its codec lines
// read and write, kept apart from the request handlers that decode USB requests into
// these calls.
//
// Power-on state: mode register 0xB2, mode selector 0, version 'A' 1.20, flash erased
// (every byte 0xFF), no firmware update running, 44100 Hz, every output gain 127 (0 dB).
//
// Not synchronised: the device model serialises every access (one device lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalix::sim {

class DeviceRegisters {
public:
    static constexpr size_t kFlashBlocks = 96;
    static constexpr size_t kFlashBlockBytes = 64;
    static constexpr unsigned kLastFlashBlock = 95; // writing it ends a firmware update
    static constexpr size_t kVersionBytes = 8;      // revision letter, major, minor, then zero
    static constexpr unsigned kModeSelectorCount = 8;
    static constexpr uint8_t kMaxOutputGain = 127; // 0 dB; each step below is 0.5 dB less
    static constexpr size_t kOutputGainCount = 8;
    static constexpr std::array<uint32_t, 4> kSamplingFrequencies = {44100, 48000, 88200, 96000};

    using Version = std::array<uint8_t, kVersionBytes>;
    using FlashBlock = std::array<uint8_t, kFlashBlockBytes>;

    DeviceRegisters();
    // Back to the power-on state, keeping the flash, the version bytes and the count of
    // completed updates (they live in non-volatile memory). An update cut off by the
    // power loss is no longer running.
    void PowerCycle();

    uint8_t ModeRegister() const { return modeRegister_; }
    void SetModeRegister(uint8_t value) { modeRegister_ = value; }

    uint8_t ModeSelector() const { return modeSelector_; }
    // Accepts 0..7; anything else is refused and changes nothing.
    bool SetModeSelector(unsigned selector);

    const Version& VersionBytes() const { return version_; }
    void SetVersionBytes(const Version& version) { version_ = version; }

    // Block numbers 0..95; any other number is refused (false) and touches nothing.
    bool ReadFlashBlock(unsigned block, FlashBlock& out) const;
    // Stores the block. Any block but 95 starts (or continues) a firmware update; block 95
    // ends it.
    bool WriteFlashBlock(unsigned block, std::span<const uint8_t, kFlashBlockBytes> data);
    bool FirmwareUpdateRunning() const { return updateRunning_; }
    uint32_t FirmwareUpdatesCompleted() const { return updatesCompleted_; }

    uint32_t SamplingFrequency() const { return samplingFrequency_; }
    // Accepts 44100, 48000, 88200 and 96000; any other rate is refused and changes nothing.
    bool SetSamplingFrequency(uint32_t rate);

    // Ports 0..7, gains 0..127. A port above 7 reads as 0; setting a bad port or a gain
    // above 127 is refused and changes nothing.
    uint8_t OutputGain(unsigned port) const;
    bool SetOutputGain(unsigned port, uint8_t gain);

private:
    uint8_t modeRegister_ = 0xB2;
    uint8_t modeSelector_ = 0;
    Version version_ = {'A', 1, 20, 0, 0, 0, 0, 0};
    std::array<FlashBlock, kFlashBlocks> flash_;
    bool updateRunning_ = false;
    uint32_t updatesCompleted_ = 0;
    uint32_t samplingFrequency_ = 44100;
    std::array<uint8_t, kOutputGainCount> outputGains_;
};

} // namespace kalix::sim
