#include "journal/escape.h"

#include <cstdint>
#include <string_view>

#include "journal/text.h"

namespace journal {
namespace {

// Calls `emit` with each code point of `text` and its bytes, and with U+FFFD for every byte that
// is not valid UTF-8: the strings come from devices and must not break the document.
template <typename Emit>
void ForEachCodePoint(const std::string& text, Emit emit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            else code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) valid = false;
        if (!valid) {
            emit(0xFFFD, std::string_view("\xEF\xBF\xBD"));
            i += 1;
            continue;
        }
        emit(code, std::string_view(text.data() + i, length));
        i += length;
    }
}

}  // namespace

void AppendJsonString(std::string* out, const std::string& text) {
    *out += '"';
    ForEachCodePoint(text, [&](std::uint32_t code, std::string_view bytes) {
        switch (code) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (code < 0x20 || code == 0x7F) *out += Format("\\u%04X", code);
                else *out += bytes;
        }
    });
    *out += '"';
}

std::string XmlText(const std::string& text) {
    std::string out;
    ForEachCodePoint(text, [&](std::uint32_t code, std::string_view bytes) {
        switch (code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no way to write the other control characters, not even escaped.
                if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') out += "\xEF\xBF\xBD";
                else out += bytes;
        }
    });
    return out;
}

}  // namespace journal
