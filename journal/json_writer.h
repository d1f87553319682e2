// A JSON writer that appends as it goes, with no spaces, in the order of the calls.
//
// Our own, not nlohmann::json's dump(): that writes a whole double as "3.0" and a large one as
// "1e+20", writes \b, \f and lower-case \u001b, leaves DEL as it is, and gives one U+FFFD for a
// cut UTF-8 sequence where ours gives one per byte; the reports would no longer be byte for byte
// what stations already read.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

namespace journal {

class JsonWriter {
public:
    JsonWriter& Begin(char bracket);
    JsonWriter& End(char bracket);
    JsonWriter& Key(const char* key);
    JsonWriter& String(const std::string& text);
    // Milliseconds and seconds to the microsecond, without trailing zeros.
    JsonWriter& Number(double value);
    JsonWriter& Integer(long long value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // key: value in one call.
    JsonWriter& Field(const char* key, const std::string& text) { return Key(key).String(text); }
    JsonWriter& Field(const char* key, const char* text) { return Key(key).String(text); }
    JsonWriter& Field(const char* key, bool value) { return Key(key).Bool(value); }
    JsonWriter& Field(const char* key, double value) { return Key(key).Number(value); }
    template <typename T>
        requires std::is_integral_v<T>
    JsonWriter& Field(const char* key, T value) {
        return Key(key).Integer(static_cast<long long>(value));
    }

    std::string Take() { return std::move(m_out); }

private:
    void Separate();

    std::string m_out;
    std::vector<bool> m_first;
    bool m_afterKey = false;
};

}  // namespace journal
