/*
 * Holds the simulated device's register state behind setters that check their input: a refused
 * value returns false and leaves the state as it was. PowerCycle rebuilds everything from the
 * constructor's defaults, but keeps the flash, the version bytes and the count of completed
 * updates.
 */
#include "sim/device_registers.h"

#include <algorithm>

namespace kalix::sim {

DeviceRegisters::DeviceRegisters() {
    for (FlashBlock& block : flash_) {
        // flash_ has no member initialiser, so erasing here is what makes every byte start at
        // 0xFF.
        block.fill(0xFF);
    }
    // outputGains_ also has no member initialiser; every port starts at the maximum gain.
    outputGains_.fill(kMaxOutputGain);
}

void DeviceRegisters::PowerCycle() {
    // These copies are taken before the assignment below replaces every member with fresh
    // defaults. That assignment also clears updateRunning_.
    const std::array<FlashBlock, kFlashBlocks> flash = flash_;
    const Version version = version_;
    const uint32_t updatesCompleted = updatesCompleted_;
    *this = DeviceRegisters();
    flash_ = flash;
    version_ = version;
    updatesCompleted_ = updatesCompleted;
}

bool DeviceRegisters::SetModeSelector(unsigned selector) {
    if (selector >= kModeSelectorCount) {
        return false;
    }
    modeSelector_ = static_cast<uint8_t>(selector);
    return true;
}

bool DeviceRegisters::ReadFlashBlock(unsigned block, FlashBlock& out) const {
    if (block >= kFlashBlocks) {
        return false;
    }
    out = flash_[block];
    return true;
}

bool DeviceRegisters::WriteFlashBlock(unsigned block, std::span<const uint8_t, kFlashBlockBytes> data) {
    if (block >= kFlashBlocks) {
        return false;
    }
    std::copy(data.begin(), data.end(), flash_[block].begin());
    // Block 95 ends and counts an update even if no earlier block was written: a lone write to
    // block 95 raises the count from 0 to 1.
    if (block == kLastFlashBlock) {
        updateRunning_ = false;
        ++updatesCompleted_;
    } else {
        updateRunning_ = true;
    }
    return true;
}

bool DeviceRegisters::SetSamplingFrequency(uint32_t rate) {
    if (std::find(kSamplingFrequencies.begin(), kSamplingFrequencies.end(), rate) ==
        kSamplingFrequencies.end()) {
        return false;
    }
    samplingFrequency_ = rate;
    return true;
}

uint8_t DeviceRegisters::OutputGain(unsigned port) const {
    return port < kOutputGainCount ? outputGains_[port] : 0;
}

bool DeviceRegisters::SetOutputGain(unsigned port, uint8_t gain) {
    if (port >= kOutputGainCount || gain > kMaxOutputGain) {
        return false;
    }
    outputGains_[port] = gain;
    return true;
}

} // namespace kalix::sim
