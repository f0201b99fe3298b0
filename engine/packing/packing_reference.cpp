/*
 * Defines the plain bit-by-bit packing and unpacking that the faster variants are held to, moving
 * one sample bit at a time. Packing reads a frame's eight sample words and writes two 24-byte
 * halves, one byte per sample bit from bit 31 down to bit 8, each byte holding that bit from four
 * ports. Unpacking goes the other way, rebuilding each of the 16 ports' words from the 24 audio
 * bytes of its group.
 */
#include <cstring>

#include "engine/packing/packing_memory.h"
#include "engine/packing/packing_variants.h"

uint32_t PackOutputPacketReference(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Source == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    const uint8_t* source = static_cast<const uint8_t*>(Parameters->Source);
    uint8_t* packet = static_cast<uint8_t*>(Parameters->Destination);

    for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
        uint32_t words[OUT_PORTS];
        for (size_t port = 0; port < OUT_PORTS; ++port) {
            words[port] = PackingLoad32(source + (frame * OUT_PORTS + port) * sizeof(uint32_t));
        }
        uint8_t* frameBytes = packet + OutFrameOffset(frame);
        for (size_t half = 0; half < 2; ++half) {
            for (size_t k = 0; k < OUT_HALF_BYTES; ++k) {
                // k = 0 is sample bit 31 and k = 23 is bit 8, so sample bits 7..0 are never sent.
                const size_t bit = 31 - k;
                uint8_t byte = 0;
                for (size_t j = 0; j < 4; ++j) {
                    // Half 0 carries ports 0, 2, 4, 6 in byte bits 0..3 and half 1 carries ports
                    // 1, 3, 5, 7, so the upper nibble stays zero. For example, port 5 is j = 2 in
                    // half 1.
                    byte |= static_cast<uint8_t>(((words[2 * j + half] >> bit) & 1u) << j);
                }
                frameBytes[half * OUT_HALF_BYTES + k] = byte;
            }
        }
    }
    return OUT_SOURCE_BYTES;
}

uint32_t UnpackInputBlockReference(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    uint8_t* words = static_cast<uint8_t*>(Parameters->Destination);
    if (Parameters->Source == nullptr) {
        // With no source, the block is written as silence and still counts as 128 words produced.
        std::memset(words, 0, IN_BLOCK_BYTES);
        return IN_BLOCK_SAMPLE_WORDS;
    }
    const uint8_t* block = static_cast<const uint8_t*>(Parameters->Source);

    for (size_t frame = 0; frame < IN_FRAMES_PER_BLOCK; ++frame) {
        const uint8_t* frameBytes = block + frame * IN_FRAME_BYTES;
        for (size_t port = 0; port < IN_PORTS; ++port) {
            // Even ports read bytes 0..23 of the frame and odd ports read bytes 32..55, and the
            // lane picks the bit. For example, port 9 reads bit 4 of bytes 32..55.
            const uint8_t* group = frameBytes + (port % 2) * IN_ODD_GROUP_OFFSET;
            const size_t lane = port / 2;
            uint32_t accumulator = 0;
            for (size_t k = 0; k < IN_GROUP_AUDIO_BYTES; ++k) {
                // The earliest byte becomes the highest bit. After 24 steps byte 0's bit sits in
                // bit 23, and the shift by 8 below moves it to bit 31 and leaves bits 7..0 zero.
                accumulator = (accumulator << 1) | ((group[k] >> lane) & 1u);
            }
            PackingStore32(words + (frame * IN_PORTS + port) * sizeof(uint32_t), accumulator << 8);
        }
    }
    return IN_BLOCK_SAMPLE_WORDS;
}
