// A small JSON value for the admin channel's replies: the machine writes its "status"
// as one JSON object; the kalix16 tool reads it, adds what it learned through device
// I/O, and prints it again. Objects keep their members in insertion order so that what
// people and scripts see is stable.
//
// Numbers are doubles: integers up to 2^53 are exact, which covers every counter the
// machine reports. Strings are UTF-8; the writer escapes what JSON requires and writes
// each invalid UTF-8 byte as U+FFFD, so its output is always valid JSON.
//
// Plain value type, no shared state: any thread.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalix::wire {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, JsonValue>;

    JsonValue() = default; // null
    JsonValue(bool value) : kind_(Kind::Bool), bool_(value) {}
    JsonValue(double value) : kind_(Kind::Number), number_(value) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonValue(T value) : JsonValue(static_cast<double>(value)) {}
    JsonValue(std::string value) : kind_(Kind::String), string_(std::move(value)) {}
    JsonValue(const char* value) : JsonValue(std::string(value)) {}

    static JsonValue Array() { return JsonValue(Kind::Array); }
    static JsonValue Object() { return JsonValue(Kind::Object); }

    Kind GetKind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    bool IsNumber() const { return kind_ == Kind::Number; }
    bool IsString() const { return kind_ == Kind::String; }
    bool IsArray() const { return kind_ == Kind::Array; }
    bool IsObject() const { return kind_ == Kind::Object; }

    // The value, or the fallback when the value is of another kind.
    bool AsBool(bool fallback = false) const { return kind_ == Kind::Bool ? bool_ : fallback; }
    double AsNumber(double fallback = 0.0) const { return kind_ == Kind::Number ? number_ : fallback; }
    const std::string& AsString() const { return string_; } // empty unless a string

    // Array items (empty unless an array). Append turns a null into an array first.
    const std::vector<JsonValue>& Items() const { return items_; }
    std::vector<JsonValue>& Items() { return items_; }
    JsonValue& Append(JsonValue item);

    // Object members (empty unless an object). Set turns a null into an object first
    // and replaces a member of the same key in place.
    const std::vector<Member>& Members() const { return members_; }
    const JsonValue* Find(std::string_view key) const;
    JsonValue* Find(std::string_view key);
    JsonValue& Set(std::string key, JsonValue value);

private:
    explicit JsonValue(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0.0;
    std::string string_;
    std::vector<JsonValue> items_;
    std::vector<Member> members_;
};

// Compact JSON text (no spaces, no newline).
std::string WriteJson(const JsonValue& value);

// Parses one JSON text (surrounding white space allowed). On a syntax error, a nesting
// deeper than 64 levels or trailing text returns nothing with *error saying what and
// at which byte offset.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error);

} // namespace kalix::wire
