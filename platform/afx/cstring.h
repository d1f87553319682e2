// CString: the framework's wide-character string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::afx {

class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : m_text(text != nullptr ? text : L"") {}  // NOLINT: as in MFC
    CString(std::wstring text) : m_text(std::move(text)) {}                 // NOLINT
    CString(std::wstring_view text) : m_text(text) {}                       // NOLINT

    // printf-style formatting with the framework's wide conventions: %s and %c take wide
    // strings and characters (as in a Unicode MFC build); %hs and %hc narrow ones. Replaces the
    // contents. A format the C library rejects leaves the string empty.
    void Format(const wchar_t* format, ...);

    // Loads the string resource `id` of the application; false (and the string empty) when the
    // application has no such string.
    bool LoadString(unsigned int id);

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const wchar_t* GetString() const { return m_text.c_str(); }
    operator const wchar_t*() const { return m_text.c_str(); }  // NOLINT: as in MFC
    const std::wstring& Str() const { return m_text; }

    wchar_t operator[](int index) const { return m_text[static_cast<std::size_t>(index)]; }
    CString& operator+=(const CString& more) {
        m_text += more.m_text;
        return *this;
    }
    friend CString operator+(CString left, const CString& right) { return left += right; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const wchar_t* b) { return a.m_text == (b ? b : L""); }

private:
    std::wstring m_text;
};

// The UTF-8 form of a wide text, for terminals and files.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

}  // namespace platform::afx
