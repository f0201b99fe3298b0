#include "platform/wire/admin_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kalix::wire {

namespace {

// Counts containers: the top-level value sits at depth 0, so 64 nested arrays parse and a 65th '['
// is refused.
constexpr int kMaxDepth = 64;

// Encodes one code point, e.g. U+00E9 as C3 A9 and U+1F600 as F0 9F 98 80; callers pass no
// surrogates and nothing above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
    // i must be inside text; continuation bytes are read only after the whole length is known to
    // fit.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 is the surrogate U+D800, F4 90 80 80 is
    // U+110000; each gives 0.
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (overlong || surrogate || codePoint > 0x10FFFF) {
        return 0;
    }
    return length;
}

// Valid UTF-8 is copied raw, 0x7F included; only quote, backslash and controls are escaped.
void WriteString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else if (c >= 0x80) {
                const size_t length = Utf8SequenceLength(text, i);
                if (length == 0) {
                    out += "\\ufffd";
                    ++i;
                } else {
                    out.append(text.substr(i, length));
                    i += length;
                }
                // i has already moved past the sequence, so the shared ++i below is skipped.
                continue;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void WriteNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null"; // JSON has no infinities or NaN
        return;
    }
    char buffer[32];
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // e.g. 0.1 as "0.1"; 32 bytes hold any such form.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Recurses once per nesting level; members keep their stored order and empty containers come out
// as [] and {}.
void Write(std::string& out, const JsonValue& value) {
    switch (value.GetKind()) {
    case JsonValue::Kind::Null:
        out += "null";
        break;
    case JsonValue::Kind::Bool:
        out += value.AsBool() ? "true" : "false";
        break;
    case JsonValue::Kind::Number:
        WriteNumber(out, value.AsNumber());
        break;
    case JsonValue::Kind::String:
        WriteString(out, value.AsString());
        break;
    case JsonValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue& item : value.Items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            Write(out, item);
        }
        out += ']';
        break;
    }
    case JsonValue::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.Members()) {
            if (!first) {
                out += ',';
            }
            first = false;
            WriteString(out, key);
            out += ':';
            Write(out, member);
        }
        out += '}';
        break;
    }
    }
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Succeeds only when one value fills the text apart from surrounding whitespace; empty text
    // gives "unexpected end of text at byte 0". error may be null.
    std::optional<JsonValue> ParseDocument(std::string* error) {
        std::optional<JsonValue> value = ParseValue(0);
        if (value) {
            SkipSpace();
            if (position_ != text_.size()) {
                Fail("unexpected text after the value");
                value.reset();
            }
        }
        if (!value && error != nullptr) {
            *error = error_ + " at byte " + std::to_string(errorPosition_);
        }
        return value;
    }

private:
    std::optional<JsonValue> ParseValue(int depth) {
        SkipSpace();
        if (position_ >= text_.size()) {
            return Fail("unexpected end of text");
        }
        const char c = text_[position_];
        // Checked before the bracket is consumed, so the error offset points at it.
        if ((c == '{' || c == '[') && depth >= kMaxDepth) {
            return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        if (c == '{') {
            return ParseObject(depth);
        }
        if (c == '[') {
            return ParseArray(depth);
        }
        if (c == '"') {
            std::optional<std::string> text = ParseString();
            return text ? std::optional<JsonValue>(JsonValue(std::move(*text))) : std::nullopt;
        }
        if (Consume("true")) {
            return JsonValue(true);
        }
        if (Consume("false")) {
            return JsonValue(false);
        }
        if (Consume("null")) {
            return JsonValue();
        }
        // Anything unmatched falls to ParseNumber, which reports "expected a value" when no number
        // starts here either.
        return ParseNumber();
    }

    std::optional<JsonValue> ParseObject(int depth) {
        ++position_; // '{'
        JsonValue object = JsonValue::Object();
        SkipSpace();
        if (Peek('}')) {
            ++position_;
            return object;
        }
        for (;;) {
            SkipSpace();
            // A trailing comma fails here: after ',' another quoted name is required, so {"a":1,}
            // is refused.
            if (!Peek('"')) {
                return Fail("expected a member name in quotes");
            }
            std::optional<std::string> key = ParseString();
            if (!key) {
                return std::nullopt;
            }
            SkipSpace();
            if (!Peek(':')) {
                return Fail("expected ':' after a member name");
            }
            ++position_;
            std::optional<JsonValue> member = ParseValue(depth + 1);
            if (!member) {
                return std::nullopt;
            }
            // A repeated name replaces the earlier value through Set, keeping the first one's
            // place: {"a":1,"a":2} reads as {"a":2}.
            object.Set(std::move(*key), std::move(*member));
            SkipSpace();
            if (Peek(',')) {
                ++position_;
                continue;
            }
            if (Peek('}')) {
                ++position_;
                return object;
            }
            return Fail("expected ',' or '}' in an object");
        }
    }

    std::optional<JsonValue> ParseArray(int depth) {
        ++position_; // '['
        JsonValue array = JsonValue::Array();
        SkipSpace();
        if (Peek(']')) {
            ++position_;
            return array;
        }
        for (;;) {
            // After ',' a value is required, so [1,] fails in ParseNumber.
            std::optional<JsonValue> item = ParseValue(depth + 1);
            if (!item) {
                return std::nullopt;
            }
            array.Append(std::move(*item));
            SkipSpace();
            if (Peek(',')) {
                ++position_;
                continue;
            }
            if (Peek(']')) {
                ++position_;
                return array;
            }
            return Fail("expected ',' or ']' in an array");
        }
    }

    std::optional<JsonValue> ParseNumber() {
        // JSON's grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
        const size_t start = position_;
        const auto digits = [&] {
            const size_t first = position_;
            while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
                ++position_;
            }
            return position_ - first;
        };
        if (Peek('-')) {
            ++position_;
        }
        // A leading 0 ends the integer part: "01" parses as 0 and the caller then meets an
        // unexpected '1'.
        if (Peek('0')) {
            ++position_;
        } else if (digits() == 0) {
            // Rewound so the error offset is where the value should have begun, e.g. for "-" alone
            // or "x".
            position_ = start;
            return Fail("expected a value");
        }
        if (Peek('.')) {
            ++position_;
            if (digits() == 0) {
                return Fail("expected digits after '.'");
            }
        }
        if (Peek('e') || Peek('E')) {
            ++position_;
            if (Peek('+') || Peek('-')) {
                ++position_;
            }
            if (digits() == 0) {
                return Fail("expected digits in the exponent");
            }
        }
        double value = 0.0;
        // The span checked above is exactly one JSON number; a value beyond the range of double,
        // such as 1e400, is refused.
        const auto result = std::from_chars(text_.data() + start, text_.data() + position_, value);
        if (result.ec != std::errc()) {
            position_ = start;
            return Fail("number out of range");
        }
        return JsonValue(value);
    }

    std::optional<std::string> ParseString() {
        ++position_; // '"'
        std::string out;
        while (position_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[position_]);
            if (c == '"') {
                ++position_;
                return out;
            }
            // JSON requires controls to be escaped, so a literal tab or newline inside quotes is
            // an error.
            if (c < 0x20) {
                Fail("control character in a string");
                return std::nullopt;
            }
            if (c == '\\') {
                if (!ParseEscape(out)) {
                    return std::nullopt;
                }
                continue;
            }
            if (c >= 0x80) {
                // Non-ASCII bytes are copied only as whole valid sequences, so each parsed string
                // is valid UTF-8.
                const size_t length = Utf8SequenceLength(text_, position_);
                if (length == 0) {
                    Fail("invalid UTF-8 in a string");
                    return std::nullopt;
                }
                out.append(text_.substr(position_, length));
                position_ += length;
                continue;
            }
            out += static_cast<char>(c);
            ++position_;
        }
        Fail("unterminated string");
        return std::nullopt;
    }

    bool ParseEscape(std::string& out) {
        ++position_; // '\'
        if (position_ >= text_.size()) {
            Fail("unterminated string");
            return false;
        }
        // The escape letter is consumed here; an unknown one steps back so the error offset names
        // that letter.
        const char c = text_[position_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            --position_;
            Fail("unknown escape in a string");
            return false;
        }
        std::optional<uint32_t> unit = ParseHex4();
        if (!unit) {
            return false;
        }
        uint32_t codePoint = *unit;
        // A low half is valid only right after a high half.
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
            Fail("lone low surrogate in a string");
            return false;
        }
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // The low half must be the very next escape; anything else, such as a raw character,
            // fails.
            if (!Consume("\\u")) {
                Fail("high surrogate without its low half");
                return false;
            }
            std::optional<uint32_t> low = ParseHex4();
            if (!low) {
                return false;
            }
            if (*low < 0xDC00 || *low > 0xDFFF) {
                Fail("high surrogate without its low half");
                return false;
            }
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
        }
        AppendUtf8(out, codePoint);
        return true;
    }

    std::optional<uint32_t> ParseHex4() {
        // All four digits must be present before any is read; a bad digit is reported at its own
        // offset.
        if (position_ + 4 > text_.size()) {
            Fail("incomplete \\u escape");
            return std::nullopt;
        }
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[position_];
            uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                Fail("bad hex digit in a \\u escape");
                return std::nullopt;
            }
            value = value * 16 + digit;
            ++position_;
        }
        return value;
    }

    // Only JSON's four whitespace characters; form feed and vertical tab are not skipped.
    void SkipSpace() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r')) {
            ++position_;
        }
    }
    bool Peek(char c) const { return position_ < text_.size() && text_[position_] == c; }
    // substr stops at the end of the text, so a literal cut short, such as "tru", compares unequal
    // and nothing is consumed.
    bool Consume(std::string_view word) {
        if (text_.substr(position_, word.size()) != word) {
            return false;
        }
        position_ += word.size();
        return true;
    }
    // Only the first message and offset are kept. Returning nullopt_t lets return Fail(...) serve
    // any optional return type.
    std::nullopt_t Fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
            errorPosition_ = position_;
        }
        return std::nullopt;
    }

    // Not owned: the text must outlive the Parser, which ParseJson's single call ensures.
    std::string_view text_;
    size_t position_ = 0;
    std::string error_;
    size_t errorPosition_ = 0;
};

} // namespace

// A Null value becomes an array first; the returned reference is to the item just added.
JsonValue& JsonValue::Append(JsonValue item) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::Array;
    }
    items_.push_back(std::move(item));
    return items_.back();
}

// Linear search in member order; null when the key is absent.
const JsonValue* JsonValue::Find(std::string_view key) const {
    for (const Member& member : members_) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

JsonValue* JsonValue::Find(std::string_view key) {
    // Reuses the const search; this object is not const here, so dropping const from the result is
    // allowed.
    return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(key));
}

// A Null value becomes an object first. An existing key keeps its position and takes the new
// value; a new key goes to the end.
JsonValue& JsonValue::Set(std::string key, JsonValue value) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::Object;
    }
    if (JsonValue* existing = Find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
}

// No whitespace is written between tokens.
std::string WriteJson(const JsonValue& value) {
    std::string out;
    Write(out, value);
    return out;
}

// A fresh Parser per call, so no position or error carries over between documents.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error) {
    return Parser(text).ParseDocument(error);
}

} // namespace kalix::wire
