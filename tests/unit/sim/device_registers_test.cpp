/*
 * Tests DeviceRegisters on its own: flash blocks read back as written, an unwritten block reads as
 * erased, a write to block 0 starts a firmware update and a write to the last block ends it and
 * counts it, and out-of-range block numbers, rates, mode values and gains are refused without
 * changing anything.
 */
#include <gtest/gtest.h>

#include "sim/device_registers.h"

namespace {

using kalix::sim::DeviceRegisters;

// Byte i of a block is block * 7 + i * 13, truncated to 8 bits, so a block stored in the wrong
// place reads back different.
DeviceRegisters::FlashBlock BlockPattern(unsigned block) {
    DeviceRegisters::FlashBlock data;
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(block * 7 + i * 13);
    }
    return data;
}

TEST(DeviceRegisters, FlashReadsBackEveryWrittenBlock) {
    DeviceRegisters registers;
    DeviceRegisters::FlashBlock erased;
    // Block 40 is never written here; erased flash reads as all 0xFF.
    ASSERT_TRUE(registers.ReadFlashBlock(40, erased));
    DeviceRegisters::FlashBlock erasedBytes;
    erasedBytes.fill(0xFF);
    EXPECT_EQ(erased, erasedBytes);

    for (unsigned block = 0; block < DeviceRegisters::kFlashBlocks; ++block) {
        ASSERT_TRUE(registers.WriteFlashBlock(block, BlockPattern(block)));
    }
    for (unsigned block = 0; block < DeviceRegisters::kFlashBlocks; ++block) {
        DeviceRegisters::FlashBlock read;
        ASSERT_TRUE(registers.ReadFlashBlock(block, read));
        EXPECT_EQ(read, BlockPattern(block)) << "block " << block;
    }
}

TEST(DeviceRegisters, BlockNumbersBeyondTheFlashAreRefused) {
    DeviceRegisters registers;
    DeviceRegisters::FlashBlock data = BlockPattern(1);
    // The flash holds blocks 0 to 95, so 96 is the first refused block.
    for (unsigned block : {96u, 255u, 0xFFFFu}) {
        EXPECT_FALSE(registers.WriteFlashBlock(block, data)) << block;
        EXPECT_FALSE(registers.ReadFlashBlock(block, data)) << block;
    }
    // The refused reads must not have touched the buffer, and the refused writes must not have
    // started an update.
    EXPECT_EQ(data, BlockPattern(1));
    EXPECT_FALSE(registers.FirmwareUpdateRunning());
}

TEST(DeviceRegisters, BlockNinetyFiveEndsAFirmwareUpdate) {
    DeviceRegisters registers;
    ASSERT_TRUE(registers.WriteFlashBlock(0, BlockPattern(0)));
    EXPECT_TRUE(registers.FirmwareUpdateRunning());
    ASSERT_TRUE(registers.WriteFlashBlock(94, BlockPattern(94)));
    EXPECT_TRUE(registers.FirmwareUpdateRunning());
    EXPECT_EQ(registers.FirmwareUpdatesCompleted(), 0u);

    // kLastFlashBlock is block 95; writing it clears the running flag and raises the completed
    // count to 1.
    ASSERT_TRUE(registers.WriteFlashBlock(DeviceRegisters::kLastFlashBlock, BlockPattern(95)));
    EXPECT_FALSE(registers.FirmwareUpdateRunning());
    EXPECT_EQ(registers.FirmwareUpdatesCompleted(), 1u);

    DeviceRegisters::FlashBlock read;
    ASSERT_TRUE(registers.ReadFlashBlock(95, read));
    EXPECT_EQ(read, BlockPattern(95));
}

TEST(DeviceRegisters, RefusedValuesLeaveTheRegisterAsItWas) {
    DeviceRegisters registers;
    EXPECT_EQ(registers.SamplingFrequency(), 44100u);
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u}) {
        EXPECT_TRUE(registers.SetSamplingFrequency(rate));
        EXPECT_EQ(registers.SamplingFrequency(), rate);
    }
    for (uint32_t rate : {0u, 32000u, 50000u, 192000u}) {
        EXPECT_FALSE(registers.SetSamplingFrequency(rate)) << rate;
        // Each refused rate leaves 96000, the last rate accepted.
        EXPECT_EQ(registers.SamplingFrequency(), 96000u);
    }

    EXPECT_TRUE(registers.SetModeSelector(7));
    EXPECT_FALSE(registers.SetModeSelector(8));
    EXPECT_EQ(registers.ModeSelector(), 7);

    // Every output starts at gain 127; 0 to 127 are accepted, and output 8 does not exist.
    EXPECT_EQ(registers.OutputGain(7), 127);
    EXPECT_TRUE(registers.SetOutputGain(7, 0));
    EXPECT_FALSE(registers.SetOutputGain(7, 128));
    EXPECT_FALSE(registers.SetOutputGain(8, 10));
    EXPECT_EQ(registers.OutputGain(7), 0);
}

} // namespace
