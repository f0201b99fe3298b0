// The byte form of the shared records: what a peer on the other side of the wire (a
// 32-bit caller, the other driver, a registry reader) sees. Sizes and offsets are
// compile-time checks in the headers; here the accessors and defaults are checked
// against the bytes they must produce.
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/direct_call_interface.h"
#include "shared/guid.h"
#include "shared/settings_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kalix {
namespace {

// Copies the record's raw bytes, padding included, so a test compares exactly the memory image
// rather than what the accessors report.
template <typename Record> std::vector<uint8_t> BytesOf(const Record& record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Returns bytes[at, at + count) with no bounds check, so at + count must not exceed bytes.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + count)};
}

// Counts non-zero bytes outside the window [at, at + count); on a zeroed record, 0 shows that a
// write touched nothing but its own slot.
size_t NonZeroBytesOutside(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((i < at || i >= at + count) && bytes[i] != 0) {
            ++n;
        }
    }
    return n;
}

TEST(ControlRequestBlock, SlotsWriteLittleEndianValuesAtTheirOffsetsOnly) {
    struct Case {
        const char* name;
        size_t at;
        size_t width;
        void (*write)(ControlRequestBlock&);
    };
    // Every value has all-distinct bytes, so a swapped or shifted byte is caught; the 8-byte slots
    // get 0x8877665511223344.
    const Case cases[] = {
        {"direction", 36, 4, [](ControlRequestBlock& b) { b.Set(control_request::kDirection, 0x11223344); }},
        {"byte count", 52, 4, [](ControlRequestBlock& b) { b.Set(control_request::kByteCount, 0x11223344); }},
        {"capture mask", 92, 4,
         [](ControlRequestBlock& b) { b.Set(control_request::kCaptureMask, 0x11223344); }},
        {"hand-over switch", 116, 4,
         [](ControlRequestBlock& b) { b.Set(control_request::kHandOverSwitch, 0x11223344); }},
        {"channel buffer address", 48, 8,
         [](ControlRequestBlock& b) { b.Set(control_request::kChannelBufferAddress, 0x8877665511223344); }},
        {"shared buffer key", 104, 8,
         [](ControlRequestBlock& b) { b.Set(control_request::kSharedBufferKey, 0x8877665511223344); }},
    };
    // Little-endian bytes of 0x8877665511223344; its first four are those of 0x11223344, so
    // Slice(expected, 0, width) serves both widths.
    const std::vector<uint8_t> expected = {0x44, 0x33, 0x22, 0x11, 0x55, 0x66, 0x77, 0x88};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlRequestBlock block{};
        c.write(block);
        std::vector<uint8_t> bytes = BytesOf(block);
        EXPECT_EQ(Slice(bytes, c.at, c.width), Slice(expected, 0, c.width));
        // Zero everywhere else means the setter wrote exactly width bytes and no neighbouring
        // slot.
        EXPECT_EQ(NonZeroBytesOutside(bytes, c.at, c.width), 0u);
    }
}

TEST(ControlRequestBlock, NewRequestIsZeroExceptGroupAndCommand) {
    ControlRequestBlock block{};
    // Pre-filling with 0xEE means the assignment only passes if NewControlRequest clears every
    // byte itself, not relying on the value-initialised block.
    std::memset(block.bytes, 0xEE, sizeof block.bytes);
    block = NewControlRequest(SettingsCommand::StopStreaming);
    std::vector<uint8_t> bytes = BytesOf(block);
    // StopStreaming is expected as group 3 at offset 0 and command 21 at offset 8, both
    // little-endian u32.
    EXPECT_EQ(Slice(bytes, 0, 4), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(Slice(bytes, 8, 4), (std::vector<uint8_t>{21, 0, 0, 0}));
    EXPECT_EQ(NonZeroBytesOutside(bytes, 0, 12), 0u);

    // The group follows from the command's enum type: streaming commands give 2, device commands
    // give 1.
    EXPECT_EQ(NewControlRequest(StreamingCommand::MapStatusBlock).Get(control_request::kGroup), 2u);
    EXPECT_EQ(NewControlRequest(DeviceCommand::WriteFirmwareBlock).Get(control_request::kGroup), 1u);
}

// A 32-bit caller stores a pointer in the low half of an 8-byte slot; the same bytes
// read as the u32 that shares the offset and as a u64 with a zero high half.
TEST(ControlRequestBlock, OverlappingSlotsShareTheirBytes) {
    ControlRequestBlock block{};
    // Sample rate and mapping handle start at the same offset; with the block zeroed, the 32-bit
    // write reads back unchanged as the 64-bit handle.
    block.Set(control_request::kSampleRate, 96000);
    EXPECT_EQ(block.Get(control_request::kMappingHandle), 96000u);

    // High half 0xFFFFFFFF, low half 0x7FFE1000: the low half lands under kSampleRate and the high
    // half under kDirection, which sits at 36, so both overlapping slots start at 32.
    block.Set(control_request::kMappingHandle, 0xFFFFFFFF00000000 | 0x7FFE1000);
    EXPECT_EQ(block.Get(control_request::kSampleRate), 0x7FFE1000u);
    EXPECT_EQ(block.Get(control_request::kDirection), 0xFFFFFFFFu);
}

TEST(ControlRequestBlock, SlotsAreReadFromAnUnalignedBuffer) {
    // One extra leading byte puts the block at an odd address, so Get on kSharedBufferKey (offset
    // 104) must not depend on alignment.
    std::vector<uint8_t> buffer(1 + sizeof(ControlRequestBlock), 0);
    const uint8_t key[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::memcpy(buffer.data() + 1 + 104, key, sizeof key);
    const auto* block = reinterpret_cast<const ControlRequestBlock*>(buffer.data() + 1);
    // Bytes 01 through 08 in memory read as 0x0807060504030201 in little-endian order.
    EXPECT_EQ(block->Get(control_request::kSharedBufferKey), 0x0807060504030201u);
}

TEST(DirectCallParameters, ByteAndWideSlots) {
    DirectCallParameters parameters{};
    // MidiPort and MidiData are single bytes at offsets 0 and 1; kWord0 reads those two bytes as a
    // little-endian u16: 0x01 | 0x90 << 8 = 0x9001.
    parameters.Set(direct_call::kMidiPort, 1);
    parameters.Set(direct_call::kMidiData, 0x90);
    parameters.Set(direct_call::kCallbackContext, 0x0102030405060708);
    std::vector<uint8_t> bytes = BytesOf(parameters);
    EXPECT_EQ(Slice(bytes, 0, 2), (std::vector<uint8_t>{0x01, 0x90}));
    EXPECT_EQ(Slice(bytes, 24, 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(parameters.Get(direct_call::kWord0), 0x9001u);
}

TEST(DeviceInterface, ClassIdentifierHasTheWindowsByteForm) {
    const std::vector<uint8_t> expected = {0x28, 0x49, 0x80, 0x54, 0xB8, 0x68, 0xE6, 0x44,
                                           0x9B, 0x30, 0x77, 0x39, 0x96, 0x3A, 0xFC, 0x09};
    EXPECT_EQ(BytesOf(kDeviceInterfaceClass), expected);
    // Flipping the lowest bit of the final byte must make the two unequal, so operator== does not
    // stop before the last byte.
    GUID other = kDeviceInterfaceClass;
    other.Data4[7] ^= 1;
    EXPECT_FALSE(other == kDeviceInterfaceClass);
}

TEST(SettingsRecord, DefaultRecordBytes) {
    // Expected layout: eight 2-byte channel entries of 7F 00 at 0..15, a 16-byte block at 16, a
    // 12-byte block at 32, and from 60 one 4-byte entry per port holding its port number.
    std::vector<uint8_t> bytes = BytesOf(DefaultSettingsRecord());
    for (size_t channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(Slice(bytes, channel * 2, 2), (std::vector<uint8_t>{0x7F, 0x00})) << "channel " << channel;
    }
    EXPECT_EQ(Slice(bytes, 16, 16),
              (std::vector<uint8_t>{0x44, 0xAC, 0, 0, 0x00, 0x01, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Slice(bytes, 32, 12), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    for (size_t port = 0; port < 8; ++port) {
        EXPECT_EQ(Slice(bytes, 60 + port * 4, 4),
                  (std::vector<uint8_t>{static_cast<uint8_t>(port), 0, 0, 0}));
    }
    // Bytes 0..91 are excluded here; every byte from 92 on must be zero.
    EXPECT_EQ(NonZeroBytesOutside(bytes, 0, 92), 0u) << "the LinkWEAVE entries start cleared";
}

TEST(SettingsRecord, LinkWeaveEntryOfKindAndChannel) {
    SettingsRecord record{};
    record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 4)].receiveEnable = 1;
    std::vector<uint8_t> bytes = BytesOf(record);
    // The expected layout: entry index 2 * 16 + 4 = 36 for ASIO channel 4, 28-byte entries from
    // offset 92, and receiveEnable at byte 4 of an entry, giving 92 + 1008 + 4 = 1100.
    const size_t at = 92 + (2 * 16 + 4) * 28 + 4;
    EXPECT_EQ(bytes[at], 1);
    // Only that byte may be set; a wrong kind or channel mapping would put the 1 elsewhere.
    EXPECT_EQ(NonZeroBytesOutside(bytes, at, 1), 0u);
}

} // namespace
} // namespace kalix
