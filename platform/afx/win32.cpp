// The Win32 backend: the UI thread's loop is the system's message loop, each dialog is the real
// dialog the dialog manager makes from the template compiled into the executable, and the
// framework's controls are shown by the real controls of that dialog.
#include "platform/afx/win32.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/afx/backend.h"
#include "platform/afx/uithread.h"

// The system's headers come after the framework's: their macros would rewrite its names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>
#undef SendMessage
#undef PostMessage
#undef GetWindowText
#undef SetWindowText

// The parent of message-only windows; spelt here, where HWND is still the system's.
static const ::HWND kMessageOnlyParent = HWND_MESSAGE;

namespace platform::afx {
namespace {

using Native = ::HWND;

// The answer of a call the UI thread has run.
constexpr LRESULT kCallServed = 1;

// The backend's own messages, registered with the system so that no window's own can clash.
UINT CallMessage() {
    static const UINT message = ::RegisterWindowMessageW(L"Quintara.Afx.Call");
    return message;
}
UINT PostedMessage() {
    static const UINT message = ::RegisterWindowMessageW(L"Quintara.Afx.Posted");
    return message;
}
UINT WakeMessage() {
    static const UINT message = ::RegisterWindowMessageW(L"Quintara.Afx.Wake");
    return message;
}

constexpr const wchar_t* kMessageWindowClass = L"Quintara.Afx.Messages";
// The window class of the framework's owner-drawn button in the templates.
constexpr const wchar_t* kMfcButtonClass = L"MfcButton";

::HINSTANCE Module() { return ::GetModuleHandleW(nullptr); }

// A template item and the real control the dialog manager made for it.
struct Bound {
    HWND framework = nullptr;
    Native native = nullptr;
    // What the backend last handed the control, so that a picture is handed over once.
    ::HBITMAP bitmap = nullptr;
    ::HICON icon = nullptr;
    ::HFONT font = nullptr;
    Native tooltip = nullptr;
    std::wstring tooltipText;
};

// A dialog on the screen.
struct Shown {
    HWND framework = nullptr;
    Native native = nullptr;
    Native owner = nullptr;  // the dialog below it, disabled while this one runs
    std::vector<Bound> controls;
    bool ready = false;  // shown to the operator (after OnInitDialog)
    ::HICON bigIcon = nullptr, smallIcon = nullptr;
};

struct Posted {
    MSG msg;
    Native target = nullptr;
};

struct State {
    std::mutex& mutex = backend::TheUiThread().mutex;
    Native messageWindow = nullptr;
    int sendsInFlight = 0;  // workers inside SendMessageW to the message window
    std::uint64_t nextPost = 1;
    std::map<std::uint64_t, Posted> posted;  // by the number the real post carries
    std::map<HWND, Native> natives;          // the real window of each framework window
    std::map<HWND, Native> postTargets;      // the real dialog a post to each window goes to
    // UI thread only.
    std::vector<Shown*> shown;  // outermost first
    std::map<std::pair<HWND, std::uintptr_t>, UINT_PTR> timers;
    std::map<UINT_PTR, std::pair<HWND, std::uintptr_t>> timerTargets;
    UINT_PTR nextTimer = 1;
    bool syncing = false;  // the backend writes real controls: their notices are not the operator's
    bool quitPending = false;
    int quitCode = 0;
};

State& TheState() {
    // Never destroyed: a detached worker may still post while the process exits.
    static State* const state = new State;
    return *state;
}

class Syncing {
public:
    Syncing() : m_outer(TheState().syncing) { TheState().syncing = true; }
    ~Syncing() { TheState().syncing = m_outer; }
    Syncing(const Syncing&) = delete;
    Syncing& operator=(const Syncing&) = delete;

private:
    bool m_outer;
};

// ---- Pictures, brushes and fonts ----------------------------------------------------------------
// The framework's GDI handles describe objects; the real ones are made once per description and
// kept for the life of the process (a handful: the dialog's brushes, the status font, the
// pictures of the resource script).

::HBITMAP RealBitmap(UINT id) {
    static std::map<UINT, ::HBITMAP> bitmaps;
    ::HBITMAP& bitmap = bitmaps[id];
    if (bitmap == nullptr)
        bitmap = static_cast<::HBITMAP>(
            ::LoadImageW(Module(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    return bitmap;
}

::HICON RealIcon(UINT id, int size) {
    static std::map<std::pair<UINT, int>, ::HICON> icons;
    ::HICON& icon = icons[{id, size}];
    if (icon == nullptr)
        icon = static_cast<::HICON>(
            ::LoadImageW(Module(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    return icon;
}

::HICON RealIcon(HICON icon, int size) {
    const UINT id = icon != nullptr ? IconResourceId(icon) : 0;
    return id != 0 ? RealIcon(id, size) : nullptr;
}

// The real brush of a framework brush. A brush the dialog has already released keeps what was
// shown with it, as a released brush still paints on Windows until it is reused.
::HBRUSH RealBrush(HBRUSH brush) {
    static std::map<COLORREF, ::HBRUSH> byColour;
    static std::map<const void*, ::HBRUSH> lastShown;
    GdiObject object;
    if (brush != nullptr && LookupGdiObject(brush, &object) && object.kind == GdiObject::Kind::Brush) {
        ::HBRUSH& real = byColour[object.color];
        if (real == nullptr) real = ::CreateSolidBrush(object.color);
        lastShown[brush] = real;
        return real;
    }
    auto found = lastShown.find(brush);
    return found != lastShown.end() ? found->second : nullptr;
}

::HFONT RealFont(HFONT font) {
    static std::vector<std::pair<GdiObject, ::HFONT>> fonts;
    GdiObject object;
    if (font == nullptr || !LookupGdiObject(font, &object) || object.kind != GdiObject::Kind::Font) return nullptr;
    for (const auto& [made, real] : fonts) {
        if (made.height == object.height && made.weight == object.weight && made.italic == object.italic &&
            made.underline == object.underline && made.strikeOut == object.strikeOut &&
            made.charSet == object.charSet && made.outPrecision == object.outPrecision &&
            made.clipPrecision == object.clipPrecision && made.quality == object.quality &&
            made.pitchAndFamily == object.pitchAndFamily && made.faceName == object.faceName)
            return real;
    }
    ::HFONT real = ::CreateFontW(object.height, 0, 0, 0, object.weight, object.italic ? TRUE : FALSE,
                                 object.underline ? TRUE : FALSE, object.strikeOut ? TRUE : FALSE, object.charSet,
                                 object.outPrecision, object.clipPrecision, object.quality, object.pitchAndFamily,
                                 object.faceName.c_str());
    if (real != nullptr) fonts.emplace_back(object, real);
    return real;
}

// The brush a window without colours of its own is drawn with: the framework's answer when the
// dialog's colour handler adds nothing, for which the system's own colours stand.
HBRUSH FrameworkFaceBrush() {
    struct Plain : CWnd {
        HBRUSH Face() { return OnCtlColor(nullptr, nullptr, CTLCOLOR_DLG); }
    };
    static Plain* const plain = new Plain;
    return plain->Face();
}

// ---- Finding windows ------------------------------------------------------------------------------

Shown* ShownOf(Native native) {
    for (Shown* shown : TheState().shown)
        if (shown->native == native) return shown;
    return nullptr;
}

Bound* BoundOf(Shown& shown, Native native) {
    for (Bound& control : shown.controls)
        if (control.native == native) return &control;
    return nullptr;
}

// The control behind a real window a control made for itself (a combo box's edit field).
Bound* ControlOf(Shown& shown, Native native) {
    for (Native at = native; at != nullptr && at != shown.native; at = ::GetParent(at))
        if (Bound* control = BoundOf(shown, at)) return control;
    return nullptr;
}

std::wstring NativeText(Native native) {
    const int length = ::GetWindowTextLengthW(native);
    std::wstring text(static_cast<std::size_t>(std::max(0, length)) + 1, L'\0');
    const int copied = ::GetWindowTextW(native, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(0, copied)));
    return text;
}

void SetNativeText(Native native, const std::wstring& text) {
    if (NativeText(native) != text) ::SetWindowTextW(native, text.c_str());
}

// ---- The framework's state on the real controls ---------------------------------------------------

void SyncCommon(CWnd& window, Native native) {
    const DWORD style = window.GetStyle();
    const bool enabled = (style & WS_DISABLED) == 0;
    if ((::IsWindowEnabled(native) != FALSE) != enabled) ::EnableWindow(native, enabled ? TRUE : FALSE);
    const bool visible = (style & WS_VISIBLE) != 0;
    const bool shownNow = (::GetWindowLongPtrW(native, GWL_STYLE) & WS_VISIBLE) != 0;
    if (shownNow != visible) ::ShowWindow(native, visible ? SW_SHOWNA : SW_HIDE);
}

void SyncFont(Bound& control, CWnd& window) {
    ::HFONT font = RealFont(window.GetFontHandle());
    // Without a font of its own a control keeps the dialog's.
    if (font == nullptr || font == control.font) return;
    control.font = font;
    ::SendMessageW(control.native, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void SyncStatic(Bound& control, CStatic& picture) {
    const Native native = control.native;
    const DWORD type = picture.GetStyle() & SS_TYPEMASK;
    if (type == SS_BITMAP) {
        // A static becomes a bitmap picture by its style, before it is handed the bitmap.
        const LONG_PTR style = ::GetWindowLongPtrW(native, GWL_STYLE);
        if (static_cast<DWORD>(style & SS_TYPEMASK) != SS_BITMAP)
            ::SetWindowLongPtrW(native, GWL_STYLE, (style & ~static_cast<LONG_PTR>(SS_TYPEMASK)) | SS_BITMAP);
        GdiObject object;
        HBITMAP bitmap = picture.GetBitmap();
        // A bitmap the dialog has already released keeps what was shown.
        if (bitmap == nullptr || !LookupGdiObject(bitmap, &object) || object.kind != GdiObject::Kind::Bitmap) return;
        ::HBITMAP real = RealBitmap(object.resourceId);
        if (real == nullptr || real == control.bitmap) return;
        control.bitmap = real;
        ::SendMessageW(native, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(real));
        return;
    }
    // An icon picture shows what its template names; the text of the others is theirs.
    if (type == SS_ICON) return;
    SetNativeText(native, picture.GetWindowText().Str());
}

void SyncButton(Bound& control, CButton& button) {
    const Native native = control.native;
    SetNativeText(native, button.GetWindowText().Str());
    if (button.Kind() == WindowKind::CheckBox) {
        const int check = button.GetCheck();
        if (static_cast<int>(::SendMessageW(native, BM_GETCHECK, 0, 0)) != check)
            ::SendMessageW(native, BM_SETCHECK, static_cast<WPARAM>(check), 0);
    }
    auto* mfc = dynamic_cast<CMFCButton*>(&button);
    if (mfc == nullptr) return;
    // The image left of the text, as common controls 6 draw a push button handed an icon.
    ::HICON icon = RealIcon(mfc->GetIcon(), 32);
    if (icon != control.icon) {
        control.icon = icon;
        ::SendMessageW(native, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
    }
    const std::wstring tip = mfc->GetTooltip().Str();
    if (tip == control.tooltipText) return;
    control.tooltipText = tip;
    if (control.tooltip == nullptr) {
        control.tooltip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                            ::GetParent(native), nullptr, Module(), nullptr);
        if (control.tooltip == nullptr) return;
        TOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = ::GetParent(native);
        tool.uId = reinterpret_cast<UINT_PTR>(native);
        tool.lpszText = control.tooltipText.data();
        ::SendMessageW(control.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        return;
    }
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = ::GetParent(native);
    tool.uId = reinterpret_cast<UINT_PTR>(native);
    tool.lpszText = control.tooltipText.data();
    ::SendMessageW(control.tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

std::wstring ComboItemText(Native native, int index) {
    const LRESULT length = ::SendMessageW(native, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendMessageW(native, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void SyncComboBox(Bound& control, CComboBox& list) {
    const Native native = control.native;
    const std::vector<CString> items = list.Items();
    bool same = static_cast<std::size_t>(::SendMessageW(native, CB_GETCOUNT, 0, 0)) == items.size();
    for (std::size_t i = 0; same && i < items.size(); ++i)
        same = ComboItemText(native, static_cast<int>(i)) == items[i].Str();
    if (!same) {
        ::SendMessageW(native, CB_RESETCONTENT, 0, 0);
        // Inserted where the framework keeps them (it sorts a sorted list itself).
        for (std::size_t i = 0; i < items.size(); ++i)
            ::SendMessageW(native, CB_INSERTSTRING, i, reinterpret_cast<LPARAM>(items[i].Str().c_str()));
    }
    const int selection = list.GetCurSel();
    if (static_cast<int>(::SendMessageW(native, CB_GETCURSEL, 0, 0)) != selection)
        ::SendMessageW(native, CB_SETCURSEL, static_cast<WPARAM>(selection), 0);
    SetNativeText(native, list.GetWindowText().Str());
}

void SyncProgress(Bound& control, CProgressCtrl& bar) {
    const Native native = control.native;
    int lower = 0, upper = 100;
    bar.GetRange(lower, upper);
    PBRANGE range{};
    ::SendMessageW(native, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    if (range.iLow != lower || range.iHigh != upper) ::SendMessageW(native, PBM_SETRANGE32, lower, upper);
    const int position = bar.GetPos();
    if (static_cast<int>(::SendMessageW(native, PBM_GETPOS, 0, 0)) != position)
        ::SendMessageW(native, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void SyncControl(Bound& control) {
    CWnd* window = CWnd::FromHandle(control.framework);
    if (window == nullptr || control.native == nullptr) return;
    Syncing syncing;
    if (auto* list = dynamic_cast<CComboBox*>(window)) SyncComboBox(control, *list);
    else if (auto* bar = dynamic_cast<CProgressCtrl*>(window)) SyncProgress(control, *bar);
    else if (auto* button = dynamic_cast<CButton*>(window)) SyncButton(control, *button);
    else if (auto* picture = dynamic_cast<CStatic*>(window)) SyncStatic(control, *picture);
    else if (window->Kind() != WindowKind::Static) SetNativeText(control.native, window->GetWindowText().Str());
    SyncFont(control, *window);
    SyncCommon(*window, control.native);
}

void SyncDialog(Shown& shown) {
    auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandle(shown.framework));
    if (dialog == nullptr) return;
    Syncing syncing;
    SetNativeText(shown.native, dialog->GetWindowText().Str());
    ::HICON big = RealIcon(dialog->GetIcon(TRUE), ::GetSystemMetrics(SM_CXICON));
    if (big != shown.bigIcon) {
        shown.bigIcon = big;
        ::SendMessageW(shown.native, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    }
    ::HICON small = RealIcon(dialog->GetIcon(FALSE), ::GetSystemMetrics(SM_CXSMICON));
    if (small != shown.smallIcon) {
        shown.smallIcon = small;
        ::SendMessageW(shown.native, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
    // The window goes as soon as the dialog has ended; its workers may still finish.
    if (dialog->ModalEnded() && ::IsWindowVisible(shown.native)) {
        if (shown.owner != nullptr) ::EnableWindow(shown.owner, TRUE);
        ::ShowWindow(shown.native, SW_HIDE);
    }
}

void SyncAll(Shown& shown) {
    SyncDialog(shown);
    for (Bound& control : shown.controls) SyncControl(control);
}

// The items the dialog put in its system menu, added to the real one.
void MirrorSystemMenu(Shown& shown, CDialog& dialog) {
    CMenu* menu = dialog.GetSystemMenu(FALSE);
    ::HMENU real = ::GetSystemMenu(shown.native, FALSE);
    if (menu == nullptr || real == nullptr) return;
    for (const CMenu::Item& item : menu->Items()) {
        if ((item.flags & MF_SEPARATOR) != 0) ::AppendMenuW(real, MF_SEPARATOR, 0, nullptr);
        else ::AppendMenuW(real, MF_STRING, item.id, item.text.Str().c_str());
    }
}

bool IsSystemMenuItem(CDialog& dialog, WPARAM command) {
    CMenu* menu = dialog.GetSystemMenu(FALSE);
    if (menu == nullptr) return false;
    for (const CMenu::Item& item : menu->Items())
        if ((item.flags & MF_SEPARATOR) == 0 && item.id == (command & 0xFFF0u)) return true;
    return false;
}

// ---- What the operator does, into the framework ---------------------------------------------------

LRESULT DispatchTo(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return backend::Dispatch(MSG{window, message, wParam, lParam, AfxGetThreadSerial()});
}

// WM_COMMAND from a real control, or from the dialog manager (Escape, Enter).
void Command(Shown& shown, WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    Bound* control = lParam != 0 ? ControlOf(shown, reinterpret_cast<Native>(lParam)) : nullptr;
    if (control == nullptr) {
        DispatchTo(shown.framework, WM_COMMAND, MAKEWPARAM(id, code), 0);
        return;
    }
    CWnd* window = CWnd::FromHandle(control->framework);
    if (window == nullptr) return;
    const auto from = reinterpret_cast<LPARAM>(control->framework);
    if (auto* list = dynamic_cast<CComboBox*>(window)) {
        // The list's state is the framework's: read back what the operator chose or typed first.
        if (code == CBN_SELCHANGE) {
            list->SetCurSel(static_cast<int>(::SendMessageW(control->native, CB_GETCURSEL, 0, 0)));
        } else if (code == CBN_EDITCHANGE) {
            list->SetWindowText(NativeText(control->native).c_str());
        } else {
            return;
        }
        DispatchTo(shown.framework, WM_COMMAND, MAKEWPARAM(id, code), from);
        return;
    }
    auto* button = dynamic_cast<CButton*>(window);
    if (button == nullptr || code != BN_CLICKED) return;
    const DWORD style = button->GetStyle();
    if ((style & WS_VISIBLE) == 0 || (style & WS_DISABLED) != 0) {
        SyncControl(*control);  // not a click the framework's button takes
        return;
    }
    if (button->Kind() == WindowKind::CheckBox)
        button->SetCheck(static_cast<int>(::SendMessageW(control->native, BM_GETCHECK, 0, 0)));
    DispatchTo(shown.framework, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), from);
}

// WM_CTLCOLOR*: the dialog's colour handler, its brush and text settings put on the real DC.
INT_PTR CtlColor(Shown& shown, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandle(shown.framework));
    if (dialog == nullptr) return FALSE;
    CWnd* window = dialog;
    if (message != WM_CTLCOLORDLG) {
        Bound* control = ControlOf(shown, reinterpret_cast<Native>(lParam));
        window = control != nullptr ? CWnd::FromHandle(control->framework) : nullptr;
        if (window == nullptr) return FALSE;
    }
    CDC dc;
    HBRUSH brush = dialog->CtlColorFor(window, &dc);
    if (brush == FrameworkFaceBrush() && dc.BkMode() == OPAQUE && dc.TextColor() == 0) return FALSE;
    ::HBRUSH real = RealBrush(brush);
    if (real == nullptr) return FALSE;
    auto* hdc = reinterpret_cast<::HDC>(wParam);
    ::SetBkMode(hdc, dc.BkMode());
    ::SetTextColor(hdc, dc.TextColor());
    return reinterpret_cast<INT_PTR>(real);
}

void DeliverPost(std::uint64_t number) {
    State& state = TheState();
    MSG msg;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.posted.find(number);
        if (found == state.posted.end()) return;  // dropped: the service ended or its dialog went
        msg = found->second.msg;
        state.posted.erase(found);
    }
    backend::Dispatch(msg);
}

void DeliverTimer(UINT_PTR native) {
    State& state = TheState();
    auto found = state.timerTargets.find(native);
    if (found == state.timerTargets.end()) return;
    const auto [window, id] = found->second;
    backend::Dispatch(MSG{window, WM_TIMER, id, 0, 0});
}

INT_PTR CALLBACK DialogProc(Native native, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return TRUE;  // the dialog manager gives the first control the focus
    Shown* shown = ShownOf(native);
    if (shown == nullptr) return FALSE;
    if (message == PostedMessage()) {
        DeliverPost(static_cast<std::uint64_t>(wParam));
        return TRUE;
    }
    switch (message) {
        case WM_COMMAND:
            if (!TheState().syncing) Command(*shown, wParam, lParam);
            return TRUE;
        case WM_SYSCOMMAND: {
            auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandle(shown->framework));
            // Close and the dialog's own items are the dialog's; the rest (move, minimise) the system's.
            if (dialog == nullptr) return FALSE;
            if ((wParam & 0xFFF0u) != SC_CLOSE && !IsSystemMenuItem(*dialog, wParam)) return FALSE;
            DispatchTo(shown->framework, WM_SYSCOMMAND, wParam, lParam);
            ::SetWindowLongPtrW(native, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        case WM_CLOSE:
            DispatchTo(shown->framework, WM_CLOSE, 0, 0);
            return TRUE;
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
            return CtlColor(*shown, message, wParam, lParam);
        case WM_QUERYDRAGICON: {
            const auto icon = reinterpret_cast<HICON>(DispatchTo(shown->framework, WM_QUERYDRAGICON, 0, 0));
            return reinterpret_cast<INT_PTR>(RealIcon(icon, ::GetSystemMetrics(SM_CXICON)));
        }
        default:
            return FALSE;
    }
}

LRESULT CALLBACK MessageWindowProc(Native window, UINT message, WPARAM wParam, LPARAM lParam) {
    State& state = TheState();
    if (message == CallMessage()) {
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            if (!backend::TheUiThread().Serving()) return 0;  // the service has ended: the caller gets the empty value
        }
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return kCallServed;
    }
    if (message == PostedMessage()) {
        DeliverPost(static_cast<std::uint64_t>(wParam));
        return 0;
    }
    if (message == WM_TIMER) {
        DeliverTimer(static_cast<UINT_PTR>(wParam));
        return 0;
    }
    if (message == WakeMessage()) return 0;  // the loop tests its conditions once it returns
    return ::DefWindowProcW(window, message, wParam, lParam);
}

WNDPROC g_buttonProc = nullptr;

LRESULT CALLBACK MfcButtonProc(Native window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::CallWindowProcW(g_buttonProc, window, message, wParam, lParam);
}

// Once per process: the common controls (those the application asked for, and the ones the
// templates use), the framework's button class, and the class of the message-only window.
void PrepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof(controls);
        controls.dwICC = RegisteredCommonControlClasses() | ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES;
        ::InitCommonControlsEx(&controls);
        // The framework's button is the system's push button under the name the template gives.
        WNDCLASSEXW button{};
        button.cbSize = sizeof(button);
        if (::GetClassInfoExW(nullptr, WC_BUTTONW, &button) != FALSE) {
            g_buttonProc = button.lpfnWndProc;
            button.lpfnWndProc = MfcButtonProc;
            button.hInstance = Module();
            button.lpszClassName = kMfcButtonClass;
            button.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
            ::RegisterClassExW(&button);
        }
        WNDCLASSEXW messages{};
        messages.cbSize = sizeof(messages);
        messages.lpfnWndProc = MessageWindowProc;
        messages.hInstance = Module();
        messages.lpszClassName = kMessageWindowClass;
        ::RegisterClassExW(&messages);
    });
}

// Runs the UI thread's loop until `stop()` holds, tested after every message.
void RunLoop(const std::function<bool()>& stop, CDialog* modal) {
    State& state = TheState();
    while (!stop()) {
        ::MSG message;
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) return;
        if (got == 0) {
            // A quit ends the modal dialog as cancelled and is posted again once the outermost
            // dialog has been left, as the framework's own loop treats it.
            state.quitPending = true;
            state.quitCode = static_cast<int>(message.wParam);
            if (modal != nullptr) modal->EndDialog(IDCANCEL);
            continue;
        }
        const Native active = state.shown.empty() ? nullptr : state.shown.back()->native;
        if (active != nullptr && ::IsDialogMessageW(active, &message) != FALSE) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

// Binds the template's items to the real controls: the dialog manager makes them in template
// order, which is the order of the dialog's child windows.
void BindControls(Shown& shown, CDialog& dialog) {
    std::vector<Native> natives;
    for (Native child = ::GetWindow(shown.native, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT))
        natives.push_back(child);
    const std::vector<CWnd*>& children = dialog.ChildWindows();
    auto sameIds = [&](auto first) {
        if (natives.size() != children.size()) return false;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (LOWORD(::GetDlgCtrlID(*(first + static_cast<long>(i)))) != LOWORD(children[i]->GetDlgCtrlID()))
                return false;
        return true;
    };
    if (!sameIds(natives.begin()) && sameIds(natives.rbegin())) std::reverse(natives.begin(), natives.end());
    const bool inOrder = sameIds(natives.begin());
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (std::size_t i = 0; i < children.size(); ++i) {
        Native native = nullptr;
        if (inOrder) native = natives[i];
        else if (children[i]->GetDlgCtrlID() != -1) native = ::GetDlgItem(shown.native, children[i]->GetDlgCtrlID());
        Bound control;
        control.framework = children[i]->GetSafeHwnd();
        control.native = native;
        shown.controls.push_back(control);
        if (native != nullptr) state.natives[control.framework] = native;
        state.postTargets[control.framework] = shown.native;
    }
    state.natives[shown.framework] = shown.native;
    state.postTargets[shown.framework] = shown.native;
}

void Unbind(Shown& shown) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::erase_if(state.posted, [&](const auto& entry) { return entry.second.target == shown.native; });
    state.natives.erase(shown.framework);
    state.postTargets.erase(shown.framework);
    for (const Bound& control : shown.controls) {
        state.natives.erase(control.framework);
        state.postTargets.erase(control.framework);
    }
}

void KillTimersOf(const Shown& shown) {
    State& state = TheState();
    auto belongs = [&](HWND window) {
        if (window == shown.framework) return true;
        return std::any_of(shown.controls.begin(), shown.controls.end(),
                           [&](const Bound& control) { return control.framework == window; });
    };
    for (auto it = state.timers.begin(); it != state.timers.end();) {
        if (!belongs(it->first.first)) {
            ++it;
            continue;
        }
        ::KillTimer(state.messageWindow, it->second);
        state.timerTargets.erase(it->second);
        it = state.timers.erase(it);
    }
}

}  // namespace

// ---- The program's side --------------------------------------------------------------------------

namespace win32 {

::HWND__* NativeWindowOf(HWND window) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.natives.find(window);
    return found != state.natives.end() ? found->second : nullptr;
}

HWND FrameworkWindowOf(::HWND__* native) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (const auto& [window, shownBy] : state.natives)
        if (shownBy == native) return window;
    return nullptr;
}

}  // namespace win32

// ---- The backend --------------------------------------------------------------------------------

namespace backend {

bool EnterModal() {
    State& state = TheState();
    Native window = nullptr;
    return TheUiThread().Enter(
        [&] {
            PrepareProcess();
            window = ::CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, kMessageOnlyParent, nullptr,
                                       Module(), nullptr);
        },
        [&] {
            state.messageWindow = window;
            state.posted.clear();
        });
}

void LeaveModal(bool outermost) {
    if (!outermost) return;
    State& state = TheState();
    Native window = nullptr;
    TheUiThread().Leave([&] {
        state.posted.clear();
        window = state.messageWindow;
    });
    // Calls already on their way are answered, without being run, before the window goes: a
    // caller is never left waiting on a window nobody serves.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            if (state.sendsInFlight == 0) break;
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
        ::MSG message;
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    for (const auto& [key, native] : state.timers) ::KillTimer(window, native);
    state.timers.clear();
    state.timerTargets.clear();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.messageWindow = nullptr;
    }
    if (window != nullptr) ::DestroyWindow(window);
    if (state.quitPending) {
        state.quitPending = false;
        ::PostQuitMessage(state.quitCode);
    }
}

bool Send(const std::function<void()>& call) {
    State& state = TheState();
    return TheUiThread().Send(call, [&](std::unique_lock<std::mutex>& lock) {
        const Native window = state.messageWindow;
        ++state.sendsInFlight;
        lock.unlock();
        // The system's SendMessage: the UI thread runs the call when it next looks at its queue
        // (its loop, or any modal loop of the system's), and this thread waits for it.
        const LRESULT answer = ::SendMessageW(window, CallMessage(), 0, reinterpret_cast<LPARAM>(&call));
        lock.lock();
        --state.sendsInFlight;
        return answer == kCallServed;
    });
}

bool Post(const MSG& msg) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!TheUiThread().Serving()) return false;
    auto target = state.postTargets.find(msg.hwnd);
    const Native window = target != state.postTargets.end() ? target->second : state.messageWindow;
    const std::uint64_t number = state.nextPost++;
    state.posted[number] = {msg, window};
    // One thread's queue: posts to the dialog and to the message window keep their order.
    if (::PostMessageW(window, PostedMessage(), static_cast<WPARAM>(number), 0) == FALSE) {
        state.posted.erase(number);
        return false;
    }
    return true;
}

void RunModalLoop(CDialog& dialog) {
    RunLoop([&] { return dialog.ModalEnded(); }, &dialog);
}

void RunLoopUntil(const std::function<bool()>& done) {
    State& state = TheState();
    RunLoop(
        [&] {
            {
                std::lock_guard<std::mutex> guard(state.mutex);
                if (!state.posted.empty()) return false;
            }
            return done();
        },
        nullptr);
}

void Wake() {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.messageWindow != nullptr) ::PostMessageW(state.messageWindow, WakeMessage(), 0, 0);
}

bool SetTimer(HWND window, std::uintptr_t id, unsigned int elapseMs) {
    State& state = TheState();
    if (state.messageWindow == nullptr) return false;
    UINT_PTR& native = state.timers[{window, id}];
    if (native == 0) native = state.nextTimer++;
    state.timerTargets[native] = {window, id};
    return ::SetTimer(state.messageWindow, native, std::max(1u, elapseMs), nullptr) != 0;
}

bool KillTimer(HWND window, std::uintptr_t id) {
    State& state = TheState();
    auto found = state.timers.find({window, id});
    if (found == state.timers.end()) return false;
    ::KillTimer(state.messageWindow, found->second);
    state.timerTargets.erase(found->second);
    state.timers.erase(found);
    return true;
}

void WindowChanged(CWnd& window) {
    if (!IsUiThread()) return;
    const HWND handle = window.GetSafeHwnd();
    for (Shown* shown : TheState().shown) {
        if (shown->framework == handle) {
            SyncDialog(*shown);
            return;
        }
        for (Bound& control : shown->controls) {
            if (control.framework == handle) {
                SyncControl(control);
                return;
            }
        }
    }
}

void DialogCreated(CDialog& dialog) {
    State& state = TheState();
    auto* shown = new Shown;
    shown->framework = dialog.GetSafeHwnd();
    shown->owner = state.shown.empty() ? nullptr : state.shown.back()->native;
    shown->native = ::CreateDialogParamW(Module(), MAKEINTRESOURCEW(dialog.TemplateId()), shown->owner, DialogProc, 0);
    if (shown->native == nullptr) {
        // Without its window the dialog ends at once, as a dialog that cannot be created does.
        OutputDebugStringW(L"Warning: the dialog manager could not create the dialog.\n");
        delete shown;
        dialog.EndDialog(-1);
        return;
    }
    state.shown.push_back(shown);
    BindControls(*shown, dialog);
    SyncAll(*shown);
}

void DialogReady(CDialog& dialog) {
    State& state = TheState();
    Shown* shown = nullptr;
    for (Shown* candidate : state.shown)
        if (candidate->framework == dialog.GetSafeHwnd()) shown = candidate;
    if (shown == nullptr || dialog.ModalEnded()) return;
    MirrorSystemMenu(*shown, dialog);
    SyncAll(*shown);
    if (shown->owner != nullptr) {
        // A nested dialog is centred on its owner, which takes no input while it runs.
        ::RECT around{}, own{};
        ::GetWindowRect(shown->owner, &around);
        ::GetWindowRect(shown->native, &own);
        ::SetWindowPos(shown->native, nullptr, (around.left + around.right - (own.right - own.left)) / 2,
                       (around.top + around.bottom - (own.bottom - own.top)) / 2, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::EnableWindow(shown->owner, FALSE);
    }
    shown->ready = true;
    ::ShowWindow(shown->native, SW_SHOW);
    ::SetForegroundWindow(shown->native);
}

void DialogDestroying(CDialog& dialog) {
    State& state = TheState();
    auto found = std::find_if(state.shown.begin(), state.shown.end(),
                              [&](const Shown* shown) { return shown->framework == dialog.GetSafeHwnd(); });
    if (found == state.shown.end()) return;
    Shown* shown = *found;
    state.shown.erase(found);
    KillTimersOf(*shown);
    Unbind(*shown);
    // The owner takes input again before this window goes, so that it is the one activated.
    if (shown->owner != nullptr) ::EnableWindow(shown->owner, TRUE);
    for (const Bound& control : shown->controls)
        if (control.tooltip != nullptr) ::DestroyWindow(control.tooltip);
    ::DestroyWindow(shown->native);
    delete shown;
}

}  // namespace backend
}  // namespace platform::afx
