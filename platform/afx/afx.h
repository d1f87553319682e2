// The dialog framework: application, modal dialogs, controls, GDI objects, worker threads,
// posted messages and timers, with the names and behaviour of the Windows framework the program
// is written against.
//
// Backends (one linked per program): `headless` (a real message loop without pixels; tests and
// quintara-cli), `qt` and `win32` (the operator's GUI). The window state (texts, items,
// selections, positions, visibility) lives in the objects declared here; a backend runs the
// message loop and shows that state.
//
// Threads: one UI thread per process runs the application and every handler. A worker thread
// may call any public member of a window or control: the call is carried to the UI thread and
// answered there, as a Win32 SendMessage would be, and it waits until the UI thread serves it.
// The UI thread never waits for a worker while it could be asked something, so this cannot
// deadlock. A call on a destroyed window, or after the UI thread has stopped serving, does
// nothing and returns the type's empty value (0, FALSE, an empty string).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/afx/cstring.h"
#include "platform/afx/types.h"
#include "platform/wait/wait.h"

namespace platform::afx {

class CWnd;
class CDialog;
class CDataExchange;
class CDC;
class CFont;
class CMenu;

// ---- GDI objects ----------------------------------------------------------------------------

using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
           (static_cast<COLORREF>(b) << 16);
}

struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HDC__;
using HDC = HDC__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;

// What a GDI handle stands for, for the backends that draw it and the tests that check it.
struct GdiObject {
    enum class Kind { Brush, Bitmap, Font } kind = Kind::Brush;
    COLORREF color = 0;       // Brush
    UINT resourceId = 0;      // Bitmap: the bitmap resource it was loaded from
    int width = 0;            // Bitmap: pixels
    int height = 0;           // Bitmap: pixels; Font: character height in pixels
    int weight = 0;           // Font
    bool italic = false, underline = false, strikeOut = false;  // Font
    BYTE charSet = 0, outPrecision = 0, clipPrecision = 0, quality = 0, pitchAndFamily = 0;
    std::wstring faceName;    // Font
};

HBRUSH CreateSolidBrush(COLORREF color);
// Loads bitmap resource `id` of the application (HINSTANCE is ignored: there is one module).
HBITMAP LoadBitmap(HINSTANCE instance, UINT id);
// Releases a brush, bitmap or font. FALSE for a handle that is not a live object (already
// released, or never made); such a call is counted (InvalidGdiDeleteCount) so tests see it.
BOOL DeleteObject(HGDIOBJ object);
inline BOOL DeleteObject(HBRUSH object) { return DeleteObject(reinterpret_cast<HGDIOBJ>(object)); }
inline BOOL DeleteObject(HBITMAP object) { return DeleteObject(reinterpret_cast<HGDIOBJ>(object)); }

// The description of a live GDI object; false when `object` is not one.
bool LookupGdiObject(const void* object, GdiObject* out);
int LiveGdiObjectCount();
int InvalidGdiDeleteCount();

// An icon resource. Icons are shared resources of the module and are never released.
UINT IconResourceId(HICON icon);

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// A drawing context. Headless it records what is asked of it; a drawing backend renders it.
class CDC {
public:
    virtual ~CDC() = default;
    int SetBkMode(int mode) { int old = m_bkMode; m_bkMode = mode; return old; }
    COLORREF SetTextColor(COLORREF color) { COLORREF old = m_textColor; m_textColor = color; return old; }
    BOOL DrawIcon(int x, int y, HICON icon);
    HDC GetSafeHdc() const { return reinterpret_cast<HDC>(const_cast<CDC*>(this)); }
    int BkMode() const { return m_bkMode; }
    COLORREF TextColor() const { return m_textColor; }

    struct IconDraw { int x, y; HICON icon; };
    const std::vector<IconDraw>& IconDraws() const { return m_icons; }

private:
    int m_bkMode = OPAQUE;
    COLORREF m_textColor = 0;
    std::vector<IconDraw> m_icons;
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC() override;

private:
    CWnd* m_window;
};

class CFont {
public:
    CFont() = default;
    ~CFont() { DeleteObject(); }
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;

    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight,
                    BYTE italic, BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision,
                    BYTE clipPrecision, BYTE quality, BYTE pitchAndFamily, const wchar_t* face);
    BOOL DeleteObject();
    HFONT GetSafeHandle() const { return m_font; }

private:
    HFONT m_font = nullptr;
};

// Font constants used by the dialog.
inline constexpr int FW_NORMAL = 400;
inline constexpr BYTE ANSI_CHARSET = 0;
inline constexpr BYTE OUT_DEFAULT_PRECIS = 0;
inline constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
inline constexpr BYTE DEFAULT_QUALITY = 0;
inline constexpr BYTE DEFAULT_PITCH = 0;
inline constexpr BYTE FF_SWISS = 0x20;

// ---- Messages and message maps ----------------------------------------------------------------

// A message as the loop dispatches it. `senderThread` is the framework's serial number of the
// thread that posted it (AfxGetThreadSerial()), so a window can tell whose post it is handling.
struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::uint64_t senderThread = 0;
};

struct MessageMapEntry {
    UINT message = 0;  // WM_COMMAND entries also match `code` and `id`
    UINT code = 0;
    UINT id = 0;
    std::function<LRESULT(CWnd*, WPARAM, LPARAM)> handler;
};

struct MessageMap {
    const MessageMap* base = nullptr;
    std::vector<MessageMapEntry> entries;
};

// Builders for message-map entries, one per handler shape (ON_MESSAGE, ON_WM_..., ON_BN_CLICKED).
namespace msgmap {
template <class T>
MessageMapEntry OnMessage(UINT message, LRESULT (T::*handler)(WPARAM, LPARAM)) {
    return {message, 0, 0, [handler](CWnd* w, WPARAM a, LPARAM b) {
                return (static_cast<T*>(w)->*handler)(a, b);
            }};
}
template <class T>
MessageMapEntry OnBnClicked(UINT id, void (T::*handler)()) {
    return {WM_COMMAND, BN_CLICKED, id, [handler](CWnd* w, WPARAM, LPARAM) {
                (static_cast<T*>(w)->*handler)();
                return LRESULT{0};
            }};
}
template <class T>
MessageMapEntry OnSysCommand(void (T::*handler)(UINT, LPARAM)) {
    return {WM_SYSCOMMAND, 0, 0, [handler](CWnd* w, WPARAM a, LPARAM b) {
                (static_cast<T*>(w)->*handler)(static_cast<UINT>(a), b);
                return LRESULT{0};
            }};
}
template <class T>
MessageMapEntry OnPaint(void (T::*handler)()) {
    return {WM_PAINT, 0, 0, [handler](CWnd* w, WPARAM, LPARAM) {
                (static_cast<T*>(w)->*handler)();
                return LRESULT{0};
            }};
}
template <class T>
MessageMapEntry OnQueryDragIcon(HCURSOR (T::*handler)()) {
    return {WM_QUERYDRAGICON, 0, 0, [handler](CWnd* w, WPARAM, LPARAM) {
                return reinterpret_cast<LRESULT>((static_cast<T*>(w)->*handler)());
            }};
}
// WM_CTLCOLOR carries a CtlColorRequest* in lParam and answers with the brush.
struct CtlColorRequest {
    CDC* dc;
    CWnd* window;
    UINT ctlColor;
};
template <class T>
MessageMapEntry OnCtlColor(HBRUSH (T::*handler)(CDC*, CWnd*, UINT)) {
    return {WM_CTLCOLOR, 0, 0, [handler](CWnd* w, WPARAM, LPARAM b) {
                auto* request = reinterpret_cast<CtlColorRequest*>(b);
                return reinterpret_cast<LRESULT>(
                    (static_cast<T*>(w)->*handler)(request->dc, request->window, request->ctlColor));
            }};
}
template <class T>
MessageMapEntry OnTimer(void (T::*handler)(std::uintptr_t)) {
    return {WM_TIMER, 0, 0, [handler](CWnd* w, WPARAM a, LPARAM) {
                (static_cast<T*>(w)->*handler)(static_cast<std::uintptr_t>(a));
                return LRESULT{0};
            }};
}
}  // namespace msgmap

// Kinds of window for OnCtlColor.
inline constexpr UINT CTLCOLOR_MSGBOX = 0;
inline constexpr UINT CTLCOLOR_EDIT = 1;
inline constexpr UINT CTLCOLOR_LISTBOX = 2;
inline constexpr UINT CTLCOLOR_BTN = 3;
inline constexpr UINT CTLCOLOR_DLG = 4;
inline constexpr UINT CTLCOLOR_SCROLLBAR = 5;
inline constexpr UINT CTLCOLOR_STATIC = 6;

// System commands.
inline constexpr UINT SC_CLOSE = 0xF060;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

// Window styles the dialog changes or reads.
inline constexpr DWORD SS_TYPEMASK = 0x1F;
inline constexpr DWORD SS_BITMAP = 0x0E;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;

// RedrawWindow flags.
inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_UPDATENOW = 0x0100;

// Button messages and states.
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;

// Control styles with a behaviour of their own (the rest are kept as given).
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
inline constexpr DWORD BS_LEFTTEXT = 0x0020;
inline constexpr DWORD CBS_DROPDOWN = 0x0002;
inline constexpr DWORD CBS_SORT = 0x0100;
inline constexpr DWORD PBS_SMOOTH = 0x0001;
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_RIGHT = 0x0002;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD BS_CENTER = 0x0300;

// Combo box results.
inline constexpr int CB_ERR = -1;

// Menu flags.
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_SEPARATOR = 0x0800;

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
int GetSystemMetrics(int index);

struct RECT {
    long left = 0, top = 0, right = 0, bottom = 0;
    long Width() const { return right - left; }
    long Height() const { return bottom - top; }
};

// ---- Windows ----------------------------------------------------------------------------------

// What kind of control a window is (the backends draw by it).
enum class WindowKind { Window, Dialog, Static, GroupBox, Button, CheckBox, MfcButton, ComboBox, ProgressBar };

class CMenu {
public:
    struct Item {
        UINT flags = 0;
        std::uintptr_t id = 0;
        CString text;
    };
    BOOL AppendMenu(UINT flags, std::uintptr_t id = 0, const wchar_t* text = nullptr);
    int GetMenuItemCount() const;
    std::vector<Item> Items() const;

private:
    friend class CWnd;
    friend class CDialog;
    CWnd* m_owner = nullptr;  // calls are served on the owner's UI thread
    std::vector<Item> m_items;
};

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hwnd; }
    static CWnd* FromHandle(HWND window);  // nullptr when it names no live window
    int GetDlgCtrlID() const { return m_id; }
    WindowKind Kind() const { return m_kind; }
    CWnd* GetParent() const { return m_parent; }
    CWnd* GetDlgItem(int id) const;

    void SetWindowText(const wchar_t* text);
    void GetWindowText(CString& text) const;
    CString GetWindowText() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsIconic() const;
    DWORD GetStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    void SetFont(CFont* font, BOOL redraw = TRUE);
    HFONT GetFontHandle() const;
    void SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const;
    void GetClientRect(RECT* rect) const;
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();
    BOOL RedrawWindow(const RECT* update = nullptr, void* region = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_ERASE);
    // How often the window was repainted at once (UpdateWindow / RDW_UPDATENOW), for the tests.
    int ImmediateRepaintCount() const;
    // The child windows in creation (tab) order, for a backend that shows them. UI thread only.
    const std::vector<CWnd*>& ChildWindows() const { return m_children; }

    CMenu* GetSystemMenu(BOOL revert);

    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    std::uintptr_t SetTimer(std::uintptr_t id, UINT elapseMs);
    BOOL KillTimer(std::uintptr_t id);

    // The message being handled (valid inside a handler on the UI thread), as in MFC.
    static const MSG* GetCurrentMessage();

    // The framework's dispatch: the message map, then DefWindowProc. Override to see every
    // message ahead of the map, and call the base for it.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual const MessageMap* GetMessageMap() const;
    // The handling of messages no map entry takes.
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Runs `call` on the UI thread (at once when already there) and returns its result; the
    // empty value when the window is gone or nothing serves the UI thread.
    template <typename F>
    auto OnUiThread(F&& call) const -> decltype(call());

protected:
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT ctlColor);
    // Tells the backend that the state shown for this window changed.
    void Changed();

private:
    friend class CDialog;
    friend class CDataExchange;
    friend struct WindowAccess;
    friend void DDX_Control(CDataExchange*, int, CWnd&);
    static bool RunOnUiThread(HWND window, const std::function<void()>& call);

protected:
    // The window's state; touched only on the UI thread.
    HWND m_hwnd = nullptr;
    int m_id = -1;
    WindowKind m_kind = WindowKind::Window;
    CWnd* m_parent = nullptr;
    CString m_text;
    DWORD m_style = WS_VISIBLE;
    bool m_iconic = false;
    HFONT m_font = nullptr;
    HICON m_bigIcon = nullptr;
    HICON m_smallIcon = nullptr;
    int m_repaints = 0;
    long m_width = 0, m_height = 0;
    std::unique_ptr<CMenu> m_systemMenu;
    std::vector<CWnd*> m_children;  // in creation (tab) order
    std::vector<std::unique_ptr<CWnd>> m_ownedChildren;  // template items no member took over
};

template <typename F>
auto CWnd::OnUiThread(F&& call) const -> decltype(call()) {
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        RunOnUiThread(m_hwnd, [&] { call(); });
    } else {
        Result result{};
        RunOnUiThread(m_hwnd, [&] { result = call(); });
        return result;
    }
}

// ---- Controls ---------------------------------------------------------------------------------

class CStatic : public CWnd {
public:
    HBITMAP SetBitmap(HBITMAP bitmap);  // returns the previous one
    HBITMAP GetBitmap() const;

private:
    friend struct WindowAccess;
    HBITMAP m_bitmap = nullptr;
};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
    HICON SetIcon(HICON icon);
    HICON GetIcon() const;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    friend struct WindowAccess;
    int m_check = BST_UNCHECKED;
    HICON m_icon = nullptr;
};

// The framework's owner-drawn button with an image beside its text.
class CMFCButton : public CButton {
public:
    void SetTooltip(const wchar_t* text);
    CString GetTooltip() const;
    // The button's look as its initial data sets it (image left of the text, not auto-sized...).
    struct Look {
        bool imageOnLeft = true;
        bool autoSize = false;
        bool tooltipShowsFullText = false;
        int style = 0;       // the framework's button style value
        int cursorType = 0;  // the framework's cursor type value
    };
    Look GetLook() const;
    void SetLook(const Look& look);

private:
    friend struct WindowAccess;
    CString m_tooltip;
    Look m_look;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange(short lower, short upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int position);  // clamped to the range; returns the previous position
    int GetPos() const;

private:
    friend struct WindowAccess;
    int m_lower = 0, m_upper = 100, m_pos = 0;
};

// A drop-down combo box with an edit field; with the sorted style, items are kept in the
// case-insensitive order of their texts.
class CComboBox : public CWnd {
public:
    void ResetContent();
    int AddString(const wchar_t* text);  // the index it landed at
    int GetCount() const;
    int GetCurSel() const;               // CB_ERR when nothing is selected
    int SetCurSel(int index);            // -1 clears; CB_ERR (and no selection) when out of range
    void GetLBText(int index, CString& text) const;  // empty for an index out of range
    int GetLBTextLen(int index) const;   // CB_ERR for an index out of range
    int SelectString(int startAfter, const wchar_t* prefix);  // CB_ERR when no item matches
    std::vector<CString> Items() const;
    bool IsSorted() const;

private:
    friend class CDialog;
    friend struct WindowAccess;
    bool m_sorted = false;
    std::vector<CString> m_items;
    int m_sel = CB_ERR;
};

// ---- Dialogs ----------------------------------------------------------------------------------

class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_dialog(dialog), m_save(saveAndValidate) {}
    CDialog* Dialog() const { return m_dialog; }
    BOOL SaveAndValidate() const { return m_save; }

private:
    CDialog* m_dialog;
    BOOL m_save;
};

// Binds `control` to the template item `id`: from then on the member is that control.
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template, runs it until EndDialog, destroys its window and
    // returns the ending code; -1 when the dialog could not be created. When the outermost
    // modal dialog of the UI thread ends while worker threads run, every worker wait is cut
    // short and DoModal returns only once the workers have ended (their control calls and posts
    // are served meanwhile).
    virtual std::intptr_t DoModal();
    void EndDialog(int result);
    UINT TemplateId() const { return m_templateId; }

    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* exchange);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    const MessageMap* GetMessageMap() const override;
    static const MessageMap* GetThisMessageMap();
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The window's brush for a child about to be drawn: WM_CTLCOLOR through the message map.
    HBRUSH CtlColorFor(CWnd* child, CDC* dc);

    bool ModalEnded() const { return m_ended; }

protected:
    virtual void OnOK();
    virtual void OnCancel();

private:
    friend class CDataExchange;
    friend void DDX_Control(CDataExchange*, int, CWnd&);
    friend struct WindowAccess;
    bool CreateFromTemplate();
    void DestroyWindowTree();

    UINT m_templateId;
    bool m_ended = false;
    int m_result = 0;
};

class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;
};

// ---- Application ------------------------------------------------------------------------------

class CWinApp {
public:
    explicit CWinApp(const wchar_t* appName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance();
    void SetRegistryKey(const wchar_t* key);
    const CString& RegistryKey() const { return m_registryKey; }
    HICON LoadIcon(UINT id) const;
    void OnHelp();

    CWnd* m_pMainWnd = nullptr;
    DWORD m_dwRestartManagerSupportFlags = 0;

private:
    CString m_registryKey;
};

inline constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;
inline constexpr UINT ID_HELP = 0xE146;

CWinApp* AfxGetApp();
// Runs the application object: InitInstance, then the process's exit code.
int AfxWinMain();

// A program's start-up may add to what a dialog shows before the operator sees it: the hook runs
// on the UI thread after each modal dialog's OnInitDialog. nullptr: no hook. Set it before
// AfxWinMain.
void AfxSetDialogReadyHook(std::function<void(CDialog&)> hook);

// Framework set-up calls of the original start-up; the stand-in records them.
struct INITCOMMONCONTROLSEX {
    DWORD dwSize = 0;
    DWORD dwICC = 0;
};
inline constexpr DWORD ICC_WIN95_CLASSES = 0xFF;
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
DWORD RegisteredCommonControlClasses();
void AfxEnableControlContainer();

class CShellManager {};

class CMFCVisualManager {
public:
    virtual ~CMFCVisualManager() = default;
    template <class Manager>
    static void SetDefaultManager() { SetDefaultManagerName(Manager::Name()); }
    static void SetDefaultManagerName(const char* name);
    static const char* DefaultManagerName();
};
class CMFCVisualManagerWindows : public CMFCVisualManager {
public:
    static const char* Name() { return "CMFCVisualManagerWindows"; }
};

// The debugger's output; without a debugger it goes to standard error.
void OutputDebugStringW(const wchar_t* text);

// ---- Worker threads ---------------------------------------------------------------------------

using AFX_THREADPROC = UINT (*)(void* parameter);
inline constexpr int THREAD_PRIORITY_NORMAL = 0;

class CWinThread {
public:
    std::uint64_t m_nThreadID = 0;  // the framework's serial number of the thread (never reused)
    bool m_bAutoDelete = true;
};

// Starts `proc(parameter)` on a new thread the framework knows about. The thread object deletes
// itself when the thread ends; the caller must not keep it past that.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD createFlags = 0, void* security = nullptr);

// The serial number of the calling thread: the number AfxBeginThread gave it, 0 for any thread
// the framework did not start.
std::uint64_t AfxGetThreadSerial();
// The serial number the next AfxBeginThread will give.
std::uint64_t AfxNextThreadSerial();
// Worker threads started with AfxBeginThread that have not ended.
int AfxLiveWorkerCount();
// Posts `message` to `window` once no worker thread is left (at once when none is).
void AfxPostWhenNoWorkers(HWND window, UINT message);

// ---- Resources --------------------------------------------------------------------------------

// The application's resources: what the original keeps in its resource script.
struct DialogItem {
    WindowKind kind = WindowKind::Static;
    int id = -1;
    std::wstring text;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    DWORD style = 0;                   // control-specific style bits (see resources)
};
struct DialogTemplate {
    UINT id = 0;
    std::wstring caption;
    std::wstring fontFace;
    int fontPoints = 8;
    int cx = 0, cy = 0;  // dialog units
    std::vector<DialogItem> items;
    std::vector<std::pair<int, std::wstring>> comboItems;  // initial data: items per combo box
    std::vector<std::pair<int, CMFCButton::Look>> buttonLooks;  // initial data: MFC buttons
    std::vector<std::pair<int, std::wstring>> buttonTooltips;
    std::vector<std::pair<int, UINT>> buttonIcons;
};
struct BitmapResource {
    UINT id = 0;
    int width = 0, height = 0, bitsPerPixel = 24;
    std::wstring picture;  // what it shows
};
struct IconResource {
    UINT id = 0;
    int width = 0, height = 0;
    std::wstring picture;
};
struct ResourceTable {
    std::vector<std::pair<UINT, std::wstring>> strings;
    std::vector<IconResource> icons;
    std::vector<BitmapResource> bitmaps;
    std::vector<DialogTemplate> dialogs;
};

// Defined by the application (its resource library), as an executable links its resources.
const ResourceTable& AfxApplicationResources();

const DialogTemplate* FindDialogTemplate(UINT id);

}  // namespace platform::afx
