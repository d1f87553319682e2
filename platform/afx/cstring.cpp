/*
 * Formats wide strings printf-style and converts text between wide characters and UTF-8. Format
 * first rewrites the caller's format for the C library, then prints into a growing buffer and
 * stores the result only once it fits. The two converters are independent of it and work one code
 * point at a time.
 */
#include "platform/afx/cstring.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace platform::afx {
namespace {

// The C library's wide printf reads %s and %c as narrow; the framework's convention is wide.
// Rewrites each unqualified %s/%c to %ls/%lc and each %hs/%hc to %s/%c.
std::wstring ToLibraryFormat(const wchar_t* format) {
    std::wstring out;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        out += *p;
        if (*p != L'%') continue;
        ++p;
        if (*p == L'%') {
            out += *p;
            continue;
        }
        // Flags, width, precision.
        while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) out += *p++;
        if (*p == L'h' && (p[1] == L's' || p[1] == L'c')) {
            ++p;  // narrow argument: the library's plain %s / %c
        } else if (*p == L's' || *p == L'c') {
            // "%-5s" becomes "%-5ls". An explicit "%ls" passes unchanged: its l is copied below,
            // and the s then counts as ordinary text.
            out += L'l';
        }
        // A format ending inside a specifier stops here; otherwise the loop's ++p would step past
        // the terminator.
        if (*p == L'\0') break;
        out += *p;
    }
    return out;
}

}  // namespace

void CString::Format(const wchar_t* format, ...) {
    const std::wstring libraryFormat = ToLibraryFormat(format != nullptr ? format : L"");
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list args;
        // Each attempt consumes the argument list, so it is started afresh for every buffer size.
        va_start(args, format);
        const int written = std::vswprintf(buffer.data(), buffer.size(), libraryFormat.c_str(), args);
        va_end(args);
        if (written >= 0) {
            m_text.assign(buffer.data(), static_cast<std::size_t>(written));
            return;
        }
        // vswprintf gives -1 both for "too small" and for a bad format; stop growing at 1 M.
        if (buffer.size() >= (1u << 20)) {
            m_text.clear();
            return;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    for (wchar_t wc : text) {
        // The value's size picks one to four bytes; U+20AC takes three, E2 82 AC.
        auto c = static_cast<std::uint32_t>(wc);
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
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        // The mask strips the length marker from the lead byte: E2 has two followers, 0x3F >> 2 is
        // 0x0F, leaving 2. Bytes 82 and AC then add six bits each, giving 0x20AC.
        std::uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        ++i;
        // The size check ends a sequence cut off by the end of the text.
        for (; extra > 0 && i < text.size(); --extra, ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

}  // namespace platform::afx
