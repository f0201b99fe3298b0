/*
 * Converts text between UTF-16 and UTF-8 in both directions, each with a strict form that returns
 * false at the first ill-formed input and a lossy form that puts U+FFFD in its place. Every public
 * function walks its input with a decoder (NextUtf16 or NextUtf8) that yields one code point, then
 * hands it to an encoder (AppendUtf8 or AppendUtf16). The strict forms clear `out` first, so after
 * a failure it holds only what was converted before the bad input.
 */
#include "platform/text/utf.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t c, std::string& out) {
    // The byte count follows the code point's range; for example, U+00E9 is below 0x800, so it
    // becomes 0xC3 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Decodes the code point at text[i], advancing i; false on an unpaired surrogate.
bool NextUtf16(std::u16string_view text, std::size_t& i, char32_t& c) {
    const char16_t unit = text[i++];
    if (IsHighSurrogate(unit)) {
        if (i < text.size() && IsLowSurrogate(text[i])) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i++] - 0xDC00);
            return true;
        }
        // Only the high unit has been consumed, so the lossy caller emits one U+FFFD and resumes
        // at the next unit.
        return false;
    }
    c = unit;
    return !IsLowSurrogate(unit);
}

// Decodes the well-formed UTF-8 sequence at text[i] into c with its length; 0 when none
// starts there (a stray or missing continuation byte, an overlong form, a surrogate, a
// value beyond U+10FFFF).
std::size_t NextUtf8(std::string_view text, std::size_t i, char32_t& c) {
    const auto lead = static_cast<uint8_t>(text[i]);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        length = 1, c = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is rejected here.
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // This rejects overlong forms: C0 80 decodes to 0, which is below the minimum 0x80.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendUtf16(char32_t c, std::u16string& out) {
    if (c >= 0x10000) {
        // For example, 0x1F600 minus 0x10000 is 0xF600, which splits into D83D and DE00.
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

} // namespace

bool KxUtf16ToUtf8(std::u16string_view text, std::string& out) {
    out.clear();
    // Each UTF-16 unit yields at least one byte, so this is a lower bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        if (!NextUtf16(text, i, c)) {
            return false;
        }
        AppendUtf8(c, out);
    }
    return true;
}

std::string KxUtf16ToUtf8Lossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        AppendUtf8(NextUtf16(text, i, c) ? c : kReplacement, out);
    }
    return out;
}

bool KxUtf8ToUtf16(std::string_view text, std::u16string& out) {
    out.clear();
    // Each UTF-8 byte yields at most one UTF-16 unit, so this is an upper bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t length = NextUtf8(text, i, c);
        if (length == 0) {
            return false;
        }
        AppendUtf16(c, out);
        i += length;
    }
    return true;
}

std::u16string KxUtf8ToUtf16Lossy(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t length = NextUtf8(text, i, c);
        AppendUtf16(length == 0 ? kReplacement : c, out);
        // Skipping a single byte turns each bad byte into its own U+FFFD; a truncated E2 82 at the
        // end gives two.
        i += length == 0 ? 1 : length;
    }
    return out;
}
