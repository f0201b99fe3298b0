// Reading .bmp files: uncompressed 8-bit (with a palette), 24-bit and 32-bit images,
// bottom-up or top-down. Every size and offset is checked against the file's length
// before it is used.
#include "platform/gui/resources.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kalix::gui {
namespace {

// The minimum file length is the sum of the two headers, 54 bytes, which also covers every
// fixed-offset field read below, the last ending at byte 50.
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
// Bounds each side, which keeps the width * rows * 4 output buffer at most 16384 * 16384 * 4
// bytes.
constexpr int32_t kMaxSide = 16384;

uint32_t Read32(const std::vector<BYTE>& data, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}
uint16_t Read16(const std::vector<BYTE>& data, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Every format or bounds failure sets ERROR_INVALID_DATA and returns a null bitmap.
HBITMAP Invalid() {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
}

} // namespace

HBITMAP ReadBmpFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The whole file is read into memory, so every later read is an index into data.
    const std::vector<BYTE> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < kFileHeaderSize + kInfoHeaderSize || data[0] != 'B' || data[1] != 'M') {
        return Invalid();
    }
    const uint32_t pixelOffset = Read32(data, 10);
    const uint32_t headerSize = Read32(data, 14);
    const auto width = static_cast<int32_t>(Read32(data, 18));
    const auto height = static_cast<int32_t>(Read32(data, 22));
    const uint16_t planes = Read16(data, 26);
    const uint16_t bits = Read16(data, 28);
    const uint32_t compression = Read32(data, 30);
    uint32_t paletteCount = Read32(data, 46);
    // headerSize may be larger than 40 but must fit in the file, and the palette starts after it.
    // A negative height means top-down rows. Compression 3 is accepted only at 32 bits.
    if (headerSize < kInfoHeaderSize || headerSize > data.size() - kFileHeaderSize || planes != 1 ||
        width <= 0 || width > kMaxSide || height == 0 || height > kMaxSide || height < -kMaxSide ||
        (bits != 8 && bits != 24 && bits != 32) || (compression != 0 && !(compression == 3 && bits == 32))) {
        return Invalid();
    }
    const size_t rows = static_cast<size_t>(height < 0 ? -height : height);
    // Rows are padded to a multiple of four bytes; e.g. width 3 at 24 bits gives (72 + 31) / 32 *
    // 4 = 12 bytes.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    // pixelOffset is checked first, so the subtraction cannot wrap, and the product stays small
    // because both sides are capped.
    if (pixelOffset > data.size() || stride * rows > data.size() - pixelOffset) {
        return Invalid();
    }
    std::vector<BYTE> pixels(static_cast<size_t>(width) * rows * 4);
    const size_t paletteOffset = kFileHeaderSize + headerSize;
    if (bits == 8) {
        // A zero palette count means a full 256-entry palette.
        if (paletteCount == 0) {
            paletteCount = 256;
        }
        // The palette of 4-byte entries must end before the pixel data starts.
        if (paletteCount > 256 || paletteOffset + paletteCount * 4 > pixelOffset) {
            return Invalid();
        }
    }
    for (size_t row = 0; row < rows; ++row) {
        const BYTE* line = data.data() + pixelOffset + stride * row;
        BYTE* out = pixels.data() + static_cast<size_t>(width) * 4 * row;
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            const BYTE* source = nullptr;
            if (bits == 8) {
                const size_t index = line[x];
                // An index past the palette rejects the whole file, not just that pixel.
                if (index >= paletteCount) {
                    return Invalid();
                }
                source = data.data() + paletteOffset + index * 4;
            } else {
                source = line + x * (bits / 8);
            }
            // Only the first three bytes, in the file's blue, green, red order, are kept; the
            // fourth output byte is zeroed, so any 32-bit alpha is dropped.
            std::memcpy(out + x * 4, source, 3);
            out[x * 4 + 3] = 0;
        }
    }
    // Rows went out in file order: bottom-up files stay bottom-up.
    return CreateBitmap(width, height, 1, 32, pixels.data());
}

} // namespace kalix::gui
