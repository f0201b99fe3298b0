// The device's ports as the engine sees them, and the engine's sample word.
#pragma once

#include <cstdint>

namespace kalix {

// Hardware outputs 0..7 and hardware inputs 0..15 on the wire.
inline constexpr uint32_t kOutputPortCount = 8;
inline constexpr uint32_t kInputPortCount = 16;

// Engine sample word: a signed 32-bit integer carrying a 24-bit sample in bits 31..8.
// Bits 7..0 are dropped on the way to the device and are zero on the way from it; full
// scale is the whole 32-bit range.
using SampleWord = int32_t;
inline constexpr int kSampleWordUnusedLowBits = 8;

} // namespace kalix
