// A small JSON reader for bench files whose values remember the line they start on.
//
// Bench files are written by hand, so every complaint about one must point at a line. The reader
// takes standard JSON (RFC 8259: no comments, no trailing commas), rejects an object that names a
// key twice, and reports the first syntax error as "<file>:<line>: <what is wrong>".
//
// Our own, not nlohmann::json's SAX parser: its callbacks carry no position (only its error
// does), its syntax errors are one exception (parse_error.101) whose English text we would have
// to match to say ours, and it refuses string bytes that are not UTF-8, which this reader takes
// as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::json {

struct Member;

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type = Type::Null;
    int line = 0;  // 1-based line of the value's first character

    bool boolean = false;
    double number = 0.0;
    bool integral = false;  // a number written without fraction or exponent
    std::string text;       // a string's contents, UTF-8
    std::vector<Value> items;
    std::vector<Member> members;  // in file order

    // The member named `key`, or nullptr.
    const Member* Find(std::string_view key) const;

    bool IsNull() const { return type == Type::Null; }
    bool IsBool() const { return type == Type::Bool; }
    bool IsNumber() const { return type == Type::Number; }
    bool IsString() const { return type == Type::String; }
    bool IsArray() const { return type == Type::Array; }
    bool IsObject() const { return type == Type::Object; }
};

struct Member {
    std::string key;
    int line = 0;  // line of the key
    Value value;
};

// "null", "a boolean", "a number", ... for error messages.
const char* TypeName(Value::Type type);

// Parses a whole document. On failure returns nothing and sets *error to
// "<fileName>:<line>: <what is wrong>".
std::optional<Value> Parse(std::string_view text, const std::string& fileName, std::string* error);

}  // namespace sim::json
