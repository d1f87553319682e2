// The system's side of the wine GUI tests: window messages and window calls on real windows.
#include "tests/wine/gui_driver.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

namespace guidriver {

std::wstring ClassName(Native window) {
    wchar_t name[256] = {};
    const int length = ::GetClassNameW(window, name, 256);
    // The returned count leaves out the terminator and is 0 on failure, so a window that cannot be
    // read gives an empty string.
    return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring Text(Native window) {
    // WM_GETTEXT, sent: a window of another thread answers it from its own thread.
    const auto length = static_cast<std::size_t>(::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
    // One character more than the reported length, because WM_GETTEXT counts the terminator in the
    // buffer size: "Run Test" is 8 characters and needs 9.
    std::wstring text(length + 1, L'\0');
    const auto copied = static_cast<std::size_t>(
        ::SendMessageW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data())));
    // Cut to what was really copied, which drops the terminator and allows for a text that became
    // shorter between the two messages.
    text.resize(copied);
    return text;
}

int ControlId(Native window) { return ::GetDlgCtrlID(window); }
Native Item(Native dialog, int id) { return ::GetDlgItem(dialog, id); }
Native Owner(Native window) { return ::GetWindow(window, GW_OWNER); }
bool Exists(Native window) { return ::IsWindow(window) != FALSE; }
// Reads the window's own style bit. IsWindowVisible would also demand that every parent be
// visible, so a shown control in a hidden dialog would count as hidden.
bool Visible(Native window) { return (::GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE) != 0; }
bool Enabled(Native window) { return ::IsWindowEnabled(window) != FALSE; }

Native FindDialog(const std::wstring& caption) {
    struct Search {
        const std::wstring* caption;
        Native found;
    } search{&caption, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            // The callback must convert to a plain function pointer and so cannot capture; the
            // wanted caption and the result travel through the LPARAM.
            auto* wanted = reinterpret_cast<Search*>(context);
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            // A window of another process with the same caption is passed over.
            if (process != ::GetCurrentProcessId()) return TRUE;
            wchar_t text[256] = {};
            ::GetWindowTextW(window, text, 256);
            if (*wanted->caption != text) return TRUE;
            wanted->found = window;
            // FALSE stops the enumeration at the first match. EnumWindows then returns FALSE too,
            // so the outcome is read from `found` instead.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

Rect PlaceInDialog(Native control, Native dialog) {
    ::RECT rect{};
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return {rect.left, rect.top, rect.right, rect.bottom};
}

Rect ItemPlace(Native dialog, int x, int y, int cx, int cy) {
    ::RECT corner{x, y, 0, 0};
    ::RECT size{cx, cy, 0, 0};
    ::MapDialogRect(dialog, &corner);
    ::MapDialogRect(dialog, &size);
    // Corner and size are rounded separately. With a horizontal base unit of 7, x = 3 and cx = 3
    // each map from 5.25 to 5, so the right edge is 10; mapping 6 units at once would give 11.
    return {corner.left, corner.top, corner.left + size.left, corner.top + size.top};
}

int Check(Native button) { return static_cast<int>(::SendMessageW(button, BM_GETCHECK, 0, 0)); }

std::vector<std::wstring> ComboItems(Native combo) {
    std::vector<std::wstring> items;
    // CB_ERR is -1, so a failed count skips the loop and gives an empty list.
    const auto count = static_cast<int>(::SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        const auto length = static_cast<std::size_t>(::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        std::wstring text(length + 1, L'\0');
        ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        // Without this the terminator would stay in the string and comparisons with plain strings
        // would fail.
        text.resize(length);
        items.push_back(text);
    }
    return items;
}

int ComboSelection(Native combo) { return static_cast<int>(::SendMessageW(combo, CB_GETCURSEL, 0, 0)); }

bool ChooseComboItem(Native dialog, Native combo, const std::wstring& text) {
    // Starting at -1 searches the whole list. The match takes the full text but ignores case.
    const LRESULT index = ::SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(text.c_str()));
    // Returns before the selection or the dialog is touched. CB_SETCURSEL sends no CBN_SELCHANGE
    // by itself, so the notice has to follow by hand or the dialog would not learn of the choice.
    if (index == CB_ERR) return false;
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(combo), CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(combo));
    return true;
}

std::pair<int, int> ProgressRange(Native bar) {
    PBRANGE range{};
    ::SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    return {range.iLow, range.iHigh};
}

int ProgressPosition(Native bar) { return static_cast<int>(::SendMessageW(bar, PBM_GETPOS, 0, 0)); }

void* StaticBitmap(Native picture) {
    return reinterpret_cast<void*>(::SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
}

void* StaticIcon(Native picture) { return reinterpret_cast<void*>(::SendMessageW(picture, STM_GETICON, 0, 0)); }

void* ButtonIcon(Native button) {
    return reinterpret_cast<void*>(::SendMessageW(button, BM_GETIMAGE, IMAGE_ICON, 0));
}

std::pair<long, long> BitmapSize(void* bitmap) {
    BITMAP info{};
    if (bitmap == nullptr || ::GetObjectW(static_cast<HBITMAP>(bitmap), sizeof(info), &info) == 0) return {0, 0};
    return {info.bmWidth, info.bmHeight};
}

Font FontOf(Native window) {
    auto* font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    // A null WM_GETFONT answer means the control uses the system font.
    if (font == nullptr || ::GetObjectW(font, sizeof(description), &description) == 0) return {};
    return {description.lfFaceName, description.lfHeight};
}

Colours AskColours(Native dialog, ColourRequest request, Native control) {
    UINT message = WM_CTLCOLORSTATIC;
    switch (request) {
        case ColourRequest::Dialog: message = WM_CTLCOLORDLG; break;
        case ColourRequest::Static: message = WM_CTLCOLORSTATIC; break;
        case ColourRequest::Button: message = WM_CTLCOLORBTN; break;
        case ColourRequest::Edit: message = WM_CTLCOLOREDIT; break;
    }
    // A memory DC stands in for the control's own, so nothing is painted. It starts opaque with
    // text colour 0x00030201, so a handler that sets neither leaves recognisable values.
    HDC dc = ::CreateCompatibleDC(nullptr);
    ::SetBkMode(dc, OPAQUE);
    ::SetTextColor(dc, RGB(1, 2, 3));
    Colours colours;
    auto* brush = reinterpret_cast<HBRUSH>(
        ::SendMessageW(dialog, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    LOGBRUSH description{};
    if (brush != nullptr && ::GetObjectW(brush, sizeof(description), &description) != 0)
        colours.brushColour = description.lbColor;
    // Compares handles, not colours: a white brush the dialog created itself does not count as a
    // system brush, even where a system colour is white.
    for (int index = 0; index <= COLOR_MENUBAR; ++index)
        colours.systemBrush = colours.systemBrush || brush == ::GetSysColorBrush(index);
    colours.transparent = ::GetBkMode(dc) == TRANSPARENT;
    colours.textColour = ::GetTextColor(dc);
    ::DeleteDC(dc);
    return colours;
}

std::vector<MenuItem> SystemMenu(Native dialog) {
    std::vector<MenuItem> items;
    // FALSE asks for the window's own menu with its added items; TRUE would reset it to the
    // default.
    HMENU menu = ::GetSystemMenu(dialog, FALSE);
    const int count = menu != nullptr ? ::GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
        wchar_t text[256] = {};
        info.dwTypeData = text;
        // Set afresh for each item because the call overwrites cch with the length it found.
        info.cch = 255;
        if (::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info) == FALSE) continue;
        items.push_back({info.wID, text, (info.fType & MFT_SEPARATOR) != 0});
    }
    return items;
}

void Click(Native button) { ::SendMessageW(button, BM_CLICK, 0, 0); }

// Posted so that the keys pass through the dialog's message loop, where Escape becomes IDCANCEL; a
// sent message would bypass it. The release differs from the press by the two top bits, previously
// down and now going up.
void PressEscape(Native dialog) {
    ::PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    ::PostMessageW(dialog, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001u));
}

// Posting returns at once. A sent command that opens a modal box would block the caller until that
// box closed.
void PostSystemCommand(Native dialog, unsigned command) { ::PostMessageW(dialog, WM_SYSCOMMAND, command, 0); }

unsigned long WindowThread(Native window) { return ::GetWindowThreadProcessId(window, nullptr); }
unsigned long ThisThread() { return ::GetCurrentThreadId(); }

}  // namespace guidriver
