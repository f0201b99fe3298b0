// The geometry of the device's bit-serial audio packets, the one place the engine takes
// it from: the packing routines, the output period's staging, the transfers and the
// rings' packet slots. OUT: 20 frames of 8 sample words, 48 bytes per frame, with two control byte pairs
// (MIDI, codec) between frames 8/9 and 18/19. IN: 16 frames of 16 sample words, 64 bytes
// per frame, unpacked as two blocks of 8 frames.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OUT_PACKET_BYTES = 964;
constexpr uint32_t OUT_FRAMES_PER_PACKET = 20;
constexpr uint32_t OUT_PORTS = 8;
constexpr uint32_t OUT_FRAME_BYTES = 48;
constexpr uint32_t OUT_HALF_BYTES = 24; // ports 0, 2, 4, 6 first, then ports 1, 3, 5, 7
constexpr uint32_t OUT_SOURCE_BYTES = OUT_FRAMES_PER_PACKET * OUT_PORTS * 4u; // 32-bit sample words

constexpr uint32_t OUT_MIDI_SLOT_FIRST = 432;
constexpr uint32_t OUT_CODEC_SLOT_FIRST = 433;
constexpr uint32_t OUT_MIDI_SLOT_SECOND = 914;
constexpr uint32_t OUT_CODEC_SLOT_SECOND = 915;

constexpr uint32_t IN_PACKET_BYTES = 1024;
constexpr uint32_t IN_BLOCK_BYTES = 512;
constexpr uint32_t IN_FRAMES_PER_BLOCK = 8;
constexpr uint32_t IN_FRAME_BYTES = 64;
constexpr uint32_t IN_PORTS = 16;
constexpr uint32_t IN_GROUP_AUDIO_BYTES = 24; // bytes 24..31 of each group carry no audio
constexpr uint32_t IN_ODD_GROUP_OFFSET = 32;
constexpr uint32_t IN_BLOCK_SAMPLE_WORDS = IN_FRAMES_PER_BLOCK * IN_PORTS;

// The engine's audio byte rings hold one packet per fixed slot: a staged OUT packet (its
// 20 frames of 8 sample words, before packing) or an unpacked IN packet.
constexpr uint32_t PACKET_SLOT_BYTES = 1024;

// FXSAVE image and the area that holds it 16-byte aligned wherever it starts.
constexpr uint32_t VECTOR_STATE_IMAGE_BYTES = 512;
constexpr uint32_t VECTOR_STATE_AREA_BYTES = VECTOR_STATE_IMAGE_BYTES + 16;

// Offset of OUT frame `frame` inside the packet: the control byte pairs sit before frames 9 and 19.
constexpr size_t OutFrameOffset(size_t frame) {
    return frame * OUT_FRAME_BYTES + (frame >= 9 ? 2 : 0) + (frame >= 19 ? 2 : 0);
}

static_assert(OUT_SOURCE_BYTES == 640);
static_assert(OutFrameOffset(9) == OUT_CODEC_SLOT_FIRST + 1);
static_assert(OutFrameOffset(19) == OUT_CODEC_SLOT_SECOND + 1);
static_assert(OutFrameOffset(OUT_FRAMES_PER_PACKET - 1) + OUT_FRAME_BYTES == OUT_PACKET_BYTES);
static_assert(2 * IN_BLOCK_BYTES == IN_PACKET_BYTES);
static_assert(IN_FRAMES_PER_BLOCK * IN_FRAME_BYTES == IN_BLOCK_BYTES);
static_assert(IN_BLOCK_SAMPLE_WORDS * 4u == IN_BLOCK_BYTES);
static_assert(OUT_SOURCE_BYTES <= PACKET_SLOT_BYTES);
static_assert(2 * IN_BLOCK_BYTES == PACKET_SLOT_BYTES, "an unpacked IN packet fills a slot");
static_assert(VECTOR_STATE_AREA_BYTES == 528);
