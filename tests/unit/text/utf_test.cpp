// UTF-16 <-> UTF-8: the encodings of each length, and what each direction does with
// ill-formed input (strict: refuse; lossy: U+FFFD and go on).
#include "platform/text/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the UTF-16 and UTF-8 converters against tables of cases and one exhaustive sweep. Each
// case runs through the strict converter and the lossy one. The strict converter's bool must match
// wellFormed, and its output is compared only when that is true. The lossy converter's output is
// compared every time. The last test builds every Unicode scalar value as UTF-16 by hand, converts
// it to UTF-8, checks the byte count and converts it back.
struct Utf16Case {
    const char* what;
    std::u16string utf16;
    bool wellFormed;
    std::string utf8; // strict result when well-formed, else the lossy one
};

TEST(UtfTest, Utf16ToUtf8StrictAndLossy) {
    // The ill-formed cases show the lossy rule for UTF-16: each unpaired surrogate becomes one
    // U+FFFD (EF BF BD in UTF-8) and the next unit is read afresh, so in "high high low" the
    // second high unit still pairs with the low one.
    const Utf16Case cases[] = {
        {"empty", u"", true, ""},
        {"ASCII", u"Kalix16", true, "Kalix16"},
        {"two bytes", u"\u00E9", true, "\xC3\xA9"},
        {"three bytes", u"\u20AC", true, "\xE2\x82\xAC"},
        {"last BMP", u"\uFFFF", true, "\xEF\xBF\xBF"},
        {"pair", u"\U0001F3B5", true, "\xF0\x9F\x8E\xB5"},
        {"highest", u"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
        {"zero inside", std::u16string(u"a\0b", 3), true, std::string("a\0b", 3)},
        {"high at the end", std::u16string{u'a', char16_t(0xD800)}, false, "a\xEF\xBF\xBD"},
        {"high before text", std::u16string{char16_t(0xDBFF), u'x'}, false, "\xEF\xBF\xBDx"},
        {"lone low", std::u16string{char16_t(0xDC00), u'x'}, false, "\xEF\xBF\xBDx"},
        {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, false,
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high high low", std::u16string{char16_t(0xD800), char16_t(0xD83C), char16_t(0xDFB5)}, false,
         "\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},
    };
    for (const Utf16Case& c : cases) {
        // Starting from "stale" means a passing well-formed case proves the strict call replaces
        // the output rather than appending to it.
        std::string strict = "stale";
        EXPECT_EQ(KxUtf16ToUtf8(c.utf16, strict), c.wellFormed) << c.what;
        if (c.wellFormed) {
            EXPECT_EQ(strict, c.utf8) << c.what;
        }
        EXPECT_EQ(KxUtf16ToUtf8Lossy(c.utf16), c.utf8) << c.what;
    }
}

struct Utf8Case {
    const char* what;
    std::string utf8;
    bool wellFormed;
    std::u16string utf16; // strict result when well-formed, else the lossy one
};

TEST(UtfTest, Utf8ToUtf16StrictAndLossy) {
    // In these cases the lossy decoder emits one U+FFFD per rejected byte, even for a sequence cut
    // short, and rereads the byte that broke a sequence, as 0x41 in "bad continuation" and C3 A9
    // in "good after bad".
    const Utf8Case cases[] = {
        {"empty", "", true, u""},
        {"ASCII", "Kalix16", true, u"Kalix16"},
        {"two bytes", "\xC3\xA9", true, u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
        {"four bytes", "\xF0\x9F\x8E\xB5", true, u"\U0001F3B5"},
        {"highest", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"stray continuation", "a\x80z", false, u"a\uFFFDz"},
        {"cut short", "a\xC3", false, u"a\uFFFD"},
        {"cut short of four", "\xF0\x9F\x8E", false, u"\uFFFD\uFFFD\uFFFD"},
        {"bad continuation", "\xC3\x41", false, u"\uFFFDA"},
        {"overlong two", "\xC0\x80", false, u"\uFFFD\uFFFD"},
        {"overlong three", "\xE0\x80\xAF", false, u"\uFFFD\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"no such lead", "\xF8\x88\x80\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"good after bad", "\xFF\xC3\xA9", false, u"\uFFFD\u00E9"},
    };
    for (const Utf8Case& c : cases) {
        std::u16string strict = u"stale";
        EXPECT_EQ(KxUtf8ToUtf16(c.utf8, strict), c.wellFormed) << c.what;
        if (c.wellFormed) {
            EXPECT_EQ(strict, c.utf16) << c.what;
        }
        EXPECT_EQ(KxUtf8ToUtf16Lossy(c.utf8), c.utf16) << c.what;
    }
}

TEST(UtfTest, EveryScalarValueSurvivesTheRoundTrip) {
    // Runs from 0 through 0x10FFFF inclusive and skips the surrogate range, which holds no scalar
    // values.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        std::u16string utf16;
        if (c >= 0x10000) {
            // For 0x1F3B5: 0x1F3B5 - 0x10000 = 0xF3B5, whose top ten bits 0x3C give 0xD83C and low
            // ten bits 0x3B5 give 0xDFB5.
            utf16 = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                     static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
        } else {
            utf16 = {static_cast<char16_t>(c)};
        }
        std::string utf8;
        std::u16string back;
        // ASSERT rather than EXPECT stops the sweep at the first bad value instead of reporting up
        // to about a million failures.
        ASSERT_TRUE(KxUtf16ToUtf8(utf16, utf8)) << std::hex << static_cast<uint32_t>(c);
        ASSERT_EQ(utf8.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
        ASSERT_TRUE(KxUtf8ToUtf16(utf8, back)) << std::hex << static_cast<uint32_t>(c);
        ASSERT_EQ(back, utf16) << std::hex << static_cast<uint32_t>(c);
    }
}

} // namespace
