/*
 * Turns JSON text into a tree of Value objects in one forward pass, by recursive descent. Document
 * reads one value and allows only white space after it, and ParseValue picks the method for a
 * value by its first character. The methods share the position m_pos and the line count m_line,
 * and on success each leaves m_pos just behind what it has read. A failure is passed straight up
 * to Parse, so the first message is the one that stays and the half-built tree is dropped.
 */
#include "sim/json.h"

#include <cstdint>
#include <cstdlib>

namespace sim::json {

// Searches in file order. The pointer leads into members, so it is no longer valid once that
// vector grows.
const Member* Value::Find(std::string_view key) const {
    for (const Member& member : members) {
        if (member.key == key) return &member;
    }
    return nullptr;
}

const char* TypeName(Value::Type type) {
    switch (type) {
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return "a boolean";
        case Value::Type::Number: return "a number";
        case Value::Type::String: return "a string";
        case Value::Type::Array: return "an array";
        case Value::Type::Object: return "an object";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "a value";
}

namespace {

// Deep enough for any bench; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;

// Serves for one document, since the position is never reset. It holds a view of the text and a
// reference to the file name, so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const std::string& fileName, std::string* error)
        : m_text(text), m_fileName(fileName), m_error(error) {}

    std::optional<Value> Document() {
        SkipSpace();
        Value value;
        if (!ParseValue(&value, 0)) return std::nullopt;
        SkipSpace();
        if (m_pos < m_text.size()) return Fail("unexpected text after the end of the document");
        return value;
    }

private:
    // Returns nullopt so that Document can fail in one statement. The message carries the line
    // reached so far, and a null error pointer just drops it.
    std::nullopt_t Fail(const std::string& what) {
        if (m_error != nullptr) *m_error = m_fileName + ":" + std::to_string(m_line) + ": " + what;
        return std::nullopt;
    }

    // The same for the methods that return bool.
    bool FailB(const std::string& what) {
        Fail(what);
        return false;
    }

    void SkipSpace() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            // Strings refuse raw newlines, so counting them here is enough to keep m_line right. A
            // carriage return is not counted, which makes "\r\n" one line.
            if (c == '\n') {
                ++m_line;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++m_pos;
        }
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }
    // Has no bounds check: callers must have ruled out AtEnd first.
    char Peek() const { return m_text[m_pos]; }

    bool ParseValue(Value* out, int depth) {
        // The outermost value has depth 0 and depth 64 still passes, so 65 nested empty arrays
        // parse and a 66th is refused.
        if (depth > kMaxDepth) return FailB("values nested too deeply");
        if (AtEnd()) return FailB("unexpected end of file, expected a value");
        // Taken before the value is read, because an array or object moves m_line on to its last
        // line.
        out->line = m_line;
        char c = Peek();
        switch (c) {
            case '{': return ParseObject(out, depth);
            case '[': return ParseArray(out, depth);
            case '"':
                out->type = Value::Type::String;
                return ParseString(&out->text);
            case 't': return ParseWord("true", out, Value::Type::Bool, true);
            case 'f': return ParseWord("false", out, Value::Type::Bool, false);
            case 'n': return ParseWord("null", out, Value::Type::Null, false);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
                return FailB(std::string("unexpected character '") + c + "', expected a value");
        }
    }

    bool ParseWord(std::string_view word, Value* out, Value::Type type, bool boolean) {
        // Near the end substr returns a shorter piece, which then compares unequal. For "truex"
        // the word is accepted here and the caller fails on the 'x'.
        if (m_text.substr(m_pos, word.size()) != word) return FailB("unknown word, expected a value");
        m_pos += word.size();
        out->type = type;
        out->boolean = boolean;
        return true;
    }

    bool ParseNumber(Value* out) {
        const std::size_t begin = m_pos;
        // Returns how many digits it passed, so that the callers below can refuse an empty run.
        auto digits = [&] {
            std::size_t start = m_pos;
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++m_pos;
            return m_pos - start;
        };
        bool integral = true;
        if (Peek() == '-') ++m_pos;
        if (AtEnd() || Peek() < '0' || Peek() > '9') return FailB("a number needs digits");
        // A zero must stand alone before the fraction or exponent: "0.5" passes, "012" does not.
        if (Peek() == '0') {
            ++m_pos;
            if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                return FailB("a number must not start with a zero");
            }
        } else {
            digits();
        }
        if (!AtEnd() && Peek() == '.') {
            ++m_pos;
            integral = false;
            if (digits() == 0) return FailB("a number needs digits after '.'");
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            ++m_pos;
            // Follows the spelling, not the value: 1e3 is a whole number but is not marked
            // integral.
            integral = false;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++m_pos;
            if (digits() == 0) return FailB("a number needs digits in its exponent");
        }
        // Copied because strtod needs a terminating NUL, which a view into the text does not have.
        std::string literal(m_text.substr(begin, m_pos - begin));
        out->type = Value::Type::Number;
        out->number = std::strtod(literal.c_str(), nullptr);
        out->integral = integral;
        return true;
    }

    // Chooses one to four bytes by the size of the code. U+20AC takes three: E2 from its top four
    // bits, 82 from the middle six and AC from the last six.
    static void AppendUtf8(std::string* out, std::uint32_t code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool ParseHex4(std::uint32_t* code) {
        // Checked once for all four digits, so the loop can read without testing for the end.
        if (m_pos + 4 > m_text.size()) return FailB("a \\u escape needs four hex digits");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            // Makes room for the next digit, most significant first: "00e9" becomes 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return FailB("a \\u escape needs four hex digits");
            }
        }
        *code = value;
        return true;
    }

    // Appends to out without clearing it, so callers pass an empty string. It must be called with
    // m_pos on the opening quote.
    bool ParseString(std::string* out) {
        ++m_pos;  // the opening quote
        for (;;) {
            if (AtEnd()) return FailB("unterminated string");
            char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c == '\n') return FailB("unterminated string (a string cannot span lines)");
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return FailB("control character in a string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (AtEnd()) return FailB("unterminated string");
            char e = m_text[m_pos++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!ParseHex4(&code)) return false;
                    if (code >= 0xD800 && code < 0xDC00) {
                        std::uint32_t low = 0;
                        // The upper half of a pair means nothing alone, so a second escape has to
                        // follow at once.
                        if (m_text.substr(m_pos, 2) != "\\u") return FailB("unpaired surrogate");
                        m_pos += 2;
                        if (!ParseHex4(&low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return FailB("unpaired surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return FailB("unpaired surrogate");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default: return FailB(std::string("unknown escape '\\") + e + "' in a string");
            }
        }
    }

    bool ParseArray(Value* out, int depth) {
        out->type = Value::Type::Array;
        ++m_pos;
        SkipSpace();
        // The empty array is dealt with here, so that in the loop a ']' in place of a value can
        // only follow a comma.
        if (!AtEnd() && Peek() == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            Value item;
            if (!ParseValue(&item, depth + 1)) return false;
            out->items.push_back(std::move(item));
            SkipSpace();
            if (AtEnd()) return FailB("unexpected end of file, expected ',' or ']'");
            char c = m_text[m_pos++];
            if (c == ']') return true;
            if (c != ',') return FailB("expected ',' or ']' in an array");
            SkipSpace();
            // ParseValue would refuse the ']' as well, but with a less helpful message.
            if (!AtEnd() && Peek() == ']') return FailB("trailing ',' before ']'");
        }
    }

    bool ParseObject(Value* out, int depth) {
        out->type = Value::Type::Object;
        ++m_pos;
        SkipSpace();
        if (!AtEnd() && Peek() == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (AtEnd()) return FailB("unexpected end of file, expected a key");
            // The empty object has already returned, so a '}' at this point must come after a
            // comma.
            if (Peek() != '"') {
                return FailB(Peek() == '}' ? "trailing ',' before '}'" : "expected a key in quotes");
            }
            Member member;
            member.line = m_line;
            if (!ParseString(&member.key)) return false;
            if (out->Find(member.key) != nullptr) return FailB("duplicate key '" + member.key + "'");
            SkipSpace();
            if (AtEnd() || Peek() != ':') return FailB("expected ':' after key '" + member.key + "'");
            ++m_pos;
            SkipSpace();
            if (!ParseValue(&member.value, depth + 1)) return false;
            // Added only once its value is complete; the move avoids copying a whole subtree.
            out->members.push_back(std::move(member));
            SkipSpace();
            if (AtEnd()) return FailB("unexpected end of file, expected ',' or '}'");
            char c = m_text[m_pos++];
            if (c == '}') return true;
            if (c != ',') return FailB("expected ',' or '}' in an object");
        }
    }

    std::string_view m_text;
    const std::string& m_fileName;
    std::string* m_error;
    std::size_t m_pos = 0;
    int m_line = 1;
};

}  // namespace

// The result owns copies of its strings, so the text may be released after the call.
std::optional<Value> Parse(std::string_view text, const std::string& fileName, std::string* error) {
    // A UTF-8 byte order mark is not JSON, but editors write one; skip it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return Parser(text, fileName, error).Document();
}

}  // namespace sim::json
