/*
 * Builds the text in one string, with commas placed by Separate, which runs before every key,
 * value and opening bracket. m_first holds one flag per open bracket, so each End needs its Begin.
 */
#include "journal/json_writer.h"

#include "journal/escape.h"
#include "journal/text.h"

namespace journal {

JsonWriter& JsonWriter::Begin(char bracket) {
    Separate();
    m_out += bracket;
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::End(char bracket) {
    m_out += bracket;
    m_first.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(const char* key) {
    Separate();
    AppendJsonString(&m_out, key);
    m_out += ':';
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& text) {
    Separate();
    AppendJsonString(&m_out, text);
    return *this;
}

// Trimming turns "2.500" into "2.5" and "3.000" into "3"; -0.0001 rounds to "-0.000", trims to
// "-0" and is written as "0".
JsonWriter& JsonWriter::Number(double value) {
    Separate();
    std::string text = Format("%.3f", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    m_out += text == "-0" ? "0" : text;
    return *this;
}

JsonWriter& JsonWriter::Integer(long long value) {
    Separate();
    m_out += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    Separate();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    Separate();
    m_out += "null";
    return *this;
}

// In {"a":1,"b":2} the 1 follows a key and gets no comma; "b" finds the flag cleared and gets one.
void JsonWriter::Separate() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_first.empty()) return;
    if (!m_first.back()) m_out += ',';
    m_first.back() = false;
}

}  // namespace journal
