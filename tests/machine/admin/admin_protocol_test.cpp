// The admin channel's words and JSON: what the tool sends reads back as the same
// command, and what the machine writes is JSON any reader accepts.
#include <gtest/gtest.h>

#include "platform/wire/admin_json.h"
#include "platform/wire/admin_request.h"

namespace kalix::admin_test {
namespace {

using wire::JsonValue;

// Each line is parsed, turned back into words by AdminRequestWords, and parsed again. The check
// compares those regenerated words with the words from the second parse, not with the input line,
// so the input's order of options need not survive; what must be stable is the word form and the
// parsed verb and device.
TEST(AdminWords, CommandLinesReadBackAsTheSameRequest) {
    // The lines cover every verb, each device form (positional, or --device placed before or after
    // the port), a path containing a space, and the optional level and seconds arguments.
    const std::vector<std::vector<std::string>> lines = {
        {"status"},
        {"plug"},
        {"plug", "1"},
        {"unplug"},
        {"unplug", "2"},
        {"sleep"},
        {"wake"},
        {"sim", "input", "3", "tone", "440"},
        {"sim", "input", "--device", "1", "15", "tone", "1000.5", "-20"},
        {"sim", "input", "0", "file", "/a b/c.wav", "--loop", "--channel", "1"},
        {"sim", "input", "2", "loopback", "7", "--device", "0"},
        {"sim", "input", "4", "silence"},
        {"sim", "capture", "/tmp/x.wav"},
        {"sim", "capture", "--device", "2", "/tmp/x.wav", "2.5"},
        {"sim", "capture", "stop"},
    };
    for (const auto& line : lines) {
        std::string error;
        const std::optional<wire::AdminRequest> request = wire::ParseAdminRequest(line, &error);
        // line[0] is streamed together with the parse error, so a failing line names its verb even
        // though the loop has no trace of its own.
        ASSERT_TRUE(request) << line[0] << ": " << error;
        const std::vector<std::string> words = wire::AdminRequestWords(*request);
        const std::optional<wire::AdminRequest> again = wire::ParseAdminRequest(words, &error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(wire::AdminRequestWords(*again), words);
        // Verb and device are compared as well as the words, so a device index that was given only
        // through --device is read the same way both times.
        EXPECT_EQ(again->verb, request->verb);
        EXPECT_EQ(again->device, request->device);
    }
    std::string error;
    // The file source is checked field by field, because the round trip above only proves that the
    // words are stable, not that the path keeps its space or that --loop and --channel end up in
    // source.
    const auto file = wire::ParseAdminRequest(
        {"sim", "input", "0", "file", "/a b/c.wav", "--loop", "--channel", "1"}, &error);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->source.path, "/a b/c.wav");
    EXPECT_EQ(file->source.channel, 1u);
    EXPECT_TRUE(file->source.loop);
    // A tone given only its frequency must get the default level constant in levelDbfs.
    const auto tone = wire::ParseAdminRequest({"sim", "input", "3", "tone", "440"}, &error);
    ASSERT_TRUE(tone);
    EXPECT_EQ(tone->source.levelDbfs, wire::kAdminDefaultToneLevelDbfs);
}

// Each case must be refused with exactly this text, which fixes the wording the tool shows. For
// example, "-1" fails as a device index rather than being read as a negative number, and a level
// of 0.5 fails the at-most-0 dBFS rule.
TEST(AdminWords, MalformedCommandsAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // Boundary cases: frequencies 0 and nan both fail the above-0-Hz rule, loopback 8 is one past
    // ports 0..7, and --loop with silence fails because that option belongs to a file source.
    const Case cases[] = {
        {{"unplug", "x"}, "unplug: \"x\" is not a device index"},
        {{"unplug", "-1"}, "unplug: \"-1\" is not a device index"},
        {{"unplug", "1", "2"}, "unplug: expected at most one DEVICE"},
        {{"sim"}, "sim: expected input or capture"},
        {{"sim", "output"}, "sim: unknown command \"output\" (input or capture)"},
        {{"sim", "input", "3"}, "sim input: expected N tone|file|loopback|silence ..."},
        {{"sim", "input", "3", "noise"},
         "sim input: unknown source \"noise\" (tone, file, loopback or silence)"},
        {{"sim", "input", "3", "tone", "0"},
         "sim input: the tone's frequency must be a number above 0 Hz, not \"0\""},
        {{"sim", "input", "3", "tone", "nan"},
         "sim input: the tone's frequency must be a number above 0 Hz, not \"nan\""},
        {{"sim", "input", "3", "tone", "440", "0.5"},
         "sim input: the tone's level must be a number of dBFS at most 0, not \"0.5\""},
        {{"sim", "input", "3", "loopback", "8"}, "sim input: 8 is not an output port (0..7)"},
        {{"sim", "input", "3", "silence", "--loop"},
         "sim input: --channel and --loop belong to a file source"},
        {{"sim", "input", "3", "silence", "--device"}, "sim input: --device needs a value"},
        {{"sim", "input", "--device", "1", "--device", "2", "3", "silence"},
         "sim input: --device is given twice"},
        {{"sim", "input", "--speed", "3", "silence"}, "sim input: unknown option --speed"},
        {{"sim", "capture"}, "sim capture: expected PATH [SECONDS] or stop"},
        {{"sim", "capture", "/tmp/x.wav", "-1"},
         "sim capture: SECONDS must be a number above 0 and at most 86400, not \"-1\""},
        {{"sim", "capture", "stop", "now"}, "sim capture: stop takes nothing more"},
    };
    for (const Case& c : cases) {
        std::string error;
        // The expected reason is streamed, so a case that is wrongly accepted still names itself.
        EXPECT_FALSE(wire::ParseAdminRequest(c.words, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// Each text is written and then read back unchanged. The written JSON must contain no byte below
// 0x20, so control characters, including a nul in the middle, must leave the writer escaped.
TEST(AdminJson, StringsSurviveWritingAndReading) {
    // The nul is appended with + so that the string literal is not cut off at it. The last text is
    // full of backslashes, '#', '&' and braces.
    const std::string texts[] = {
        "plain",
        "quote \" backslash \\ slash /",
        std::string("controls \n\r\t\b\f \x01 \x1f and nul ") + '\0' + " inside",
        "UTF-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
        "\\??\\USB#VID_4B58&PID_0016#1#{54804928-68b8-44e6-9b30-7739963afc09}",
    };
    for (const std::string& text : texts) {
        const std::string json = wire::WriteJson(JsonValue(text));
        // The cast to unsigned char keeps multibyte UTF-8 bytes (0x80 and above) from comparing as
        // negative and failing the check.
        for (char c : json) {
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in " << json;
        }
        std::string error;
        const std::optional<JsonValue> back = wire::ParseJson(json, &error);
        ASSERT_TRUE(back) << error << ": " << json;
        EXPECT_EQ(back->AsString(), text);
    }
    // Bytes that are not UTF-8 become U+FFFD, so the output stays valid JSON.
    EXPECT_EQ(wire::WriteJson(JsonValue(std::string("a\xff"
                                                    "b\xc0\xaf"
                                                    "c\xed\xa0\x80"))),
              "\"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\\ufffd\"");
    std::string error;
    const std::optional<JsonValue> escaped = wire::ParseJson(R"("\u00e9\ud83c\udfb5\/")", &error);
    ASSERT_TRUE(escaped) << error;
    EXPECT_EQ(escaped->AsString(), "\xc3\xa9\xf0\x9f\x8e\xb5/");
}

// Members keep their insertion order instead of being sorted, and setting an existing key replaces
// its value in its first position. The text produced from the parsed document must equal the
// original text.
TEST(AdminJson, DocumentsKeepOrderNumbersAndNesting) {
    JsonValue object = JsonValue::Object();
    object.Set("zeta", 1);
    object.Set("alpha", JsonValue());
    // 9007199254740992 is 2^53, stored as uint64_t, and it must be written digit for digit.
    object.Set("count", uint64_t{9007199254740992});
    object.Set("rate", 0.25);
    // Set hands back the stored member, which is why Append places true inside the new list (the
    // output shows "list":[true]).
    object.Set("list", JsonValue::Array()).Append(true);
    object.Set("zeta", -3); // replaced in place
    const std::string json = wire::WriteJson(object);
    EXPECT_EQ(json, R"({"zeta":-3,"alpha":null,"count":9007199254740992,"rate":0.25,"list":[true]})");
    std::string error;
    // Whitespace before the value (" \n") and after it ("\t ") is skipped by the parser.
    const std::optional<JsonValue> back = wire::ParseJson(" \n" + json + "\t ", &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(wire::WriteJson(*back), json);
}

// Errors give the byte offset, counted from 0, where parsing stopped. In {"a":1,} byte 7 is the
// '}' where a member name was expected. "01" stops at byte 1 because a leading 0 ends the number.
// "1e999" is reported at byte 0, the start of the number.
TEST(AdminJson, MalformedTextIsRefusedWithItsPlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "unexpected end of text at byte 0"},
        {"{\"a\":1,}", "expected a member name in quotes at byte 7"},
        {"[1 2]", "expected ',' or ']' in an array at byte 3"},
        {"{\"a\" 1}", "expected ':' after a member name at byte 5"},
        {"01", "unexpected text after the value at byte 1"},
        {"-", "expected a value at byte 0"},
        {"1.", "expected digits after '.' at byte 2"},
        {"1e999", "number out of range at byte 0"},
        {"\"abc", "unterminated string at byte 4"},
        {"\"a\nb\"", "control character in a string at byte 2"},
        {"\"\\x\"", "unknown escape in a string at byte 2"},
        {"\"\\udc00\"", "lone low surrogate in a string at byte 7"},
        {"\"\\ud800x\"", "high surrogate without its low half at byte 7"},
        {"\"\xff\"", "invalid UTF-8 in a string at byte 1"},
        {"{} {}", "unexpected text after the value at byte 3"},
        {std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64 levels at byte 64"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(wire::ParseJson(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    std::string error;
    // The limit is exactly 64: sixty-four brackets around a value parse, while 65 fail at byte 64,
    // the opening bracket of the 65th level.
    EXPECT_TRUE(wire::ParseJson(std::string(64, '[') + "1" + std::string(64, ']'), &error)) << error;
}

} // namespace
} // namespace kalix::admin_test
