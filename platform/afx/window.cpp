// Windows, message dispatch, dialogs and the application object: the framework code every
// backend shares.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/afx/afx.h"
#include "platform/afx/backend.h"

namespace platform::afx {

// Private access for the dialog creation code to the window fields.
struct WindowAccess {
    static void Adopt(CWnd& member, CWnd& item);
};

namespace {

// Live windows by handle. Handles are numbers that are never reused, so a stale handle can never
// name a newer window.
struct Registry {
    // Guards the fields below. It is held only for lookups and updates, never while a window
    // handles a message.
    std::mutex mutex;
    std::map<HWND, CWnd*> windows;
    std::vector<HWND> topLevel;
    // Register adds 0x10 before it uses the value, so the first handle is 0x1010, the next 0x1020,
    // and none is null.
    std::uintptr_t next = 0x1000;
};

Registry& Windows() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static Registry* const registry = new Registry;
    return *registry;
}

HWND Register(CWnd* window, bool topLevel) {
    auto& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.next += 0x10;
    auto hwnd = reinterpret_cast<HWND>(registry.next);
    registry.windows[hwnd] = window;
    if (topLevel) registry.topLevel.push_back(hwnd);
    return hwnd;
}

// Points an existing handle at another object. The handle value and its place in the top-level
// list stay as they were, so whoever already holds the handle notices nothing.
void Rebind(HWND hwnd, CWnd* window) {
    auto& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.windows[hwnd] = window;
}

// An unknown handle is harmless here: both erasures then remove nothing.
void Unregister(HWND hwnd) {
    auto& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.windows.erase(hwnd);
    auto& top = registry.topLevel;
    top.erase(std::remove(top.begin(), top.end(), hwnd), top.end());
}

// Points at the message Dispatch is handling on this thread, and is null outside a dispatch. The
// message belongs to the caller of Dispatch, so the pointer must not be kept after the handler
// returns.
thread_local const MSG* t_currentMessage = nullptr;

// Horizontal and vertical dialog-unit bases of the 8-point dialog font.
constexpr long kBaseX = 6, kBaseY = 13;

// The concrete class matters: CreateFromTemplate and Adopt use dynamic_cast to decide which extra
// state an item has. A kind without a case of its own becomes a plain CWnd.
std::unique_ptr<CWnd> MakeItemWindow(WindowKind kind) {
    switch (kind) {
        case WindowKind::Static: return std::make_unique<CStatic>();
        case WindowKind::Button:
        case WindowKind::CheckBox: return std::make_unique<CButton>();
        case WindowKind::MfcButton: return std::make_unique<CMFCButton>();
        case WindowKind::ComboBox: return std::make_unique<CComboBox>();
        case WindowKind::ProgressBar: return std::make_unique<CProgressCtrl>();
        default: return std::make_unique<CWnd>();
    }
}

}  // namespace

// ---- CWnd ---------------------------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
    // The handle is null once Adopt has passed it to a member or DestroyWindowTree has cleared it,
    // so an object removes only a registration it still holds.
    if (m_hwnd != nullptr) Unregister(m_hwnd);
}

CWnd* CWnd::FromHandle(HWND window) {
    auto& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto found = registry.windows.find(window);
    return found == registry.windows.end() ? nullptr : found->second;
}

// Runs the call on the UI thread and looks the handle up there, just before the call, because the
// window may have gone while a worker's request was waiting. On the UI thread the result is true
// even when the call was skipped. The lambda refers to this stack frame, so Send must be finished
// with it before it returns.
bool CWnd::RunOnUiThread(HWND window, const std::function<void()>& call) {
    auto runIfAlive = [&] {
        if (window != nullptr && FromHandle(window) != nullptr) call();
    };
    if (backend::IsUiThread()) {
        runIfAlive();
        return true;
    }
    return backend::Send(runIfAlive);
}

void CWnd::Changed() { backend::WindowChanged(*this); }

// Searches direct children only and returns the first match. Once DDX_Control has bound an item,
// the result is the dialog's member object, not the item created from the template.
CWnd* CWnd::GetDlgItem(int id) const {
    return OnUiThread([&]() -> CWnd* {
        for (CWnd* child : m_children)
            if (child->m_id == id) return child;
        return nullptr;
    });
}

void CWnd::SetWindowText(const wchar_t* text) {
    OnUiThread([&] {
        m_text = CString(text);
        Changed();
    });
}

void CWnd::GetWindowText(CString& text) const { text = GetWindowText(); }

CString CWnd::GetWindowText() const {
    return OnUiThread([&] { return m_text; });
}

BOOL CWnd::ShowWindow(int command) {
    return OnUiThread([&]() -> BOOL {
        const BOOL wasVisible = (m_style & WS_VISIBLE) != 0 ? TRUE : FALSE;
        if (command == SW_HIDE) {
            m_style &= ~WS_VISIBLE;
        } else {
            m_style |= WS_VISIBLE;
            // Hiding leaves this flag alone, so a minimised window that is hidden still counts as
            // iconic. Showing it with a command other than SW_MINIMIZE clears the flag.
            m_iconic = command == SW_MINIMIZE;
        }
        Changed();
        return wasVisible;
    });
}

BOOL CWnd::IsWindowVisible() const {
    return OnUiThread([&]() -> BOOL { return (m_style & WS_VISIBLE) != 0 ? TRUE : FALSE; });
}

// The result tells whether the window was disabled before the call, not whether the call
// succeeded.
BOOL CWnd::EnableWindow(BOOL enable) {
    return OnUiThread([&]() -> BOOL {
        const BOOL wasDisabled = (m_style & WS_DISABLED) != 0 ? TRUE : FALSE;
        if (enable) m_style &= ~WS_DISABLED;
        else m_style |= WS_DISABLED;
        Changed();
        return wasDisabled;
    });
}

BOOL CWnd::IsWindowEnabled() const {
    return OnUiThread([&]() -> BOOL { return (m_style & WS_DISABLED) == 0 ? TRUE : FALSE; });
}

BOOL CWnd::IsIconic() const {
    return OnUiThread([&]() -> BOOL { return m_iconic ? TRUE : FALSE; });
}

DWORD CWnd::GetStyle() const {
    return OnUiThread([&] { return m_style; });
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    return OnUiThread([&]() -> BOOL {
        const DWORD before = m_style;
        // Removal comes first, so a bit named in both arguments ends up set. Style 0x5 with remove
        // 0x4 and add 0x2 becomes 0x3. When nothing changes, the backend is not told and the
        // result is FALSE.
        m_style = (m_style & ~remove) | add;
        if (m_style != before) Changed();
        return m_style != before ? TRUE : FALSE;
    });
}

void CWnd::SetFont(CFont* font, BOOL) {
    OnUiThread([&] {
        // Only the handle is stored, not the CFont object; a null font clears it.
        m_font = font != nullptr ? font->GetSafeHandle() : nullptr;
        Changed();
    });
}

HFONT CWnd::GetFontHandle() const {
    return OnUiThread([&] { return m_font; });
}

void CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    OnUiThread([&] {
        (bigIcon ? m_bigIcon : m_smallIcon) = icon;
        Changed();
    });
}

HICON CWnd::GetIcon(BOOL bigIcon) const {
    return OnUiThread([&] { return bigIcon ? m_bigIcon : m_smallIcon; });
}

void CWnd::GetClientRect(RECT* rect) const {
    OnUiThread([&] {
        rect->left = rect->top = 0;
        rect->right = m_width;
        rect->bottom = m_height;
    });
}

void CWnd::Invalidate(BOOL) {
    OnUiThread([&] { Changed(); });
}

void CWnd::UpdateWindow() {
    OnUiThread([&] {
        ++m_repaints;
        Changed();
    });
}

BOOL CWnd::RedrawWindow(const RECT*, void*, UINT flags) {
    return OnUiThread([&]() -> BOOL {
        if ((flags & RDW_UPDATENOW) != 0) ++m_repaints;
        Changed();
        return TRUE;
    });
}

// Counts the requests to repaint at once: each UpdateWindow, and each RedrawWindow with
// RDW_UPDATENOW. Invalidate does not count.
int CWnd::ImmediateRepaintCount() const {
    return OnUiThread([&] { return m_repaints; });
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    return OnUiThread([&]() -> CMenu* {
        // Reverting destroys the menu, so pointers returned earlier become invalid and later calls
        // return nullptr until the dialog is created again. The window keeps ownership of the menu
        // it returns.
        if (revert) {
            m_systemMenu.reset();
            return nullptr;
        }
        return m_systemMenu.get();
    });
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return afx::PostMessage(m_hwnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return afx::SendMessage(m_hwnd, message, wParam, lParam);
}

std::uintptr_t CWnd::SetTimer(std::uintptr_t id, UINT elapseMs) {
    return OnUiThread([&]() -> std::uintptr_t {
        // Zero means failure, so callers need a nonzero id to tell the two outcomes apart.
        return backend::SetTimer(m_hwnd, id, elapseMs) ? id : 0;
    });
}

BOOL CWnd::KillTimer(std::uintptr_t id) {
    return OnUiThread([&]() -> BOOL { return backend::KillTimer(m_hwnd, id) ? TRUE : FALSE; });
}

const MSG* CWnd::GetCurrentMessage() { return t_currentMessage; }

// Walks the maps from the one GetMessageMap returns along the base pointers and stops at the first
// match, so a derived class's entry hides the same entry of its base. The return value says
// whether an entry was found; the answer goes to *result in both cases.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
        for (const MessageMapEntry& entry : map->entries) {
            if (entry.message != message) continue;
            // A command matches on both halves of wParam: the control id in the low word and the
            // notification code in the high word. IDCANCEL (2) with BN_CLICKED (0) arrives as
            // wParam 2.
            if (message == WM_COMMAND && (entry.code != HIWORD(wParam) || entry.id != LOWORD(wParam)))
                continue;
            const LRESULT answer = entry.handler(this, wParam, lParam);
            if (result != nullptr) *result = answer;
            return TRUE;
        }
    }
    const LRESULT answer = DefWindowProc(message, wParam, lParam);
    if (result != nullptr) *result = answer;
    return FALSE;
}

const MessageMap* CWnd::GetMessageMap() const { return nullptr; }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM) {
    // The system uses the low four bits of the command itself, so they are masked off: 0xF063
    // becomes 0xF060, which is SC_CLOSE. For a dialog the chain then runs from WM_CLOSE to the
    // IDCANCEL command and on to OnCancel.
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0u) == SC_CLOSE) return SendMessage(WM_CLOSE);
    return 0;
}

void CWnd::OnSysCommand(UINT id, LPARAM lParam) { DefWindowProc(WM_SYSCOMMAND, id, lParam); }

void CWnd::OnPaint() {}

// One brush is created on the first call and shared by all later ones, so callers must not delete
// it.
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) {
    // The system's face colour: what a window without its own colours is drawn on.
    static HBRUSH face = CreateSolidBrush(RGB(240, 240, 240));
    return face;
}

// ---- Messages -----------------------------------------------------------------------------------

LRESULT backend::Dispatch(const MSG& msg) {
    CWnd* window = CWnd::FromHandle(msg.hwnd);
    // The handle is resolved at delivery, so a message posted to a window that has since been
    // destroyed is dropped with the answer 0.
    if (window == nullptr) return 0;
    // Handlers may send further messages, as the default close handling does. Saving the outer
    // message lets GetCurrentMessage report it again once the nested dispatch ends.
    const MSG* outer = t_currentMessage;
    t_currentMessage = &msg;
    LRESULT result = 0;
    window->OnWndMsg(msg.message, msg.wParam, msg.lParam, &result);
    t_currentMessage = outer;
    return result;
}

// Delivers directly on the UI thread and through the backend from other threads. The answer stays
// 0 when the window no longer exists. The message records the serial of the sending thread, not of
// the thread that handles it.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG msg{window, message, wParam, lParam, AfxGetThreadSerial()};
    LRESULT result = 0;
    auto deliver = [&] { result = backend::Dispatch(msg); };
    if (backend::IsUiThread()) deliver();
    else backend::Send(deliver);
    return result;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // This check covers only the moment of posting. TRUE does not promise delivery, since the
    // window may be destroyed before the message is dispatched.
    if (CWnd::FromHandle(window) == nullptr) return FALSE;
    return backend::Post(MSG{window, message, wParam, lParam, AfxGetThreadSerial()}) ? TRUE : FALSE;
}

void SendToTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam) {
    std::vector<HWND> targets;
    {
        auto& registry = Windows();
        std::lock_guard<std::mutex> guard(registry.mutex);
        // The list is copied so that the lock is free before sending. Delivery calls FromHandle,
        // which takes the same non-recursive mutex, and handlers may create or destroy dialogs
        // meanwhile.
        targets = registry.topLevel;
    }
    for (HWND target : targets) SendMessage(target, message, wParam, lParam);
}

namespace {
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

// ---- CMenu --------------------------------------------------------------------------------------

BOOL CMenu::AppendMenu(UINT flags, std::uintptr_t id, const wchar_t* text) {
    auto append = [&] { m_items.push_back({flags, id, CString(text)}); };
    // A menu that belongs to a window is changed on the UI thread; one without an owner is changed
    // on the calling thread.
    if (m_owner != nullptr) m_owner->OnUiThread(append);
    else append();
    return TRUE;
}

int CMenu::GetMenuItemCount() const {
    return m_owner != nullptr ? m_owner->OnUiThread([&] { return static_cast<int>(m_items.size()); })
                              : static_cast<int>(m_items.size());
}

// Returns a copy, so the caller can walk the items while the UI thread goes on changing the menu.
std::vector<CMenu::Item> CMenu::Items() const {
    return m_owner != nullptr ? m_owner->OnUiThread([&] { return m_items; }) : m_items;
}

// ---- Dialogs ------------------------------------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd*) : m_templateId(templateId) { m_kind = WindowKind::Dialog; }

CDialog::~CDialog() = default;

bool CDialog::CreateFromTemplate() {
    const DialogTemplate* dialogTemplate = FindDialogTemplate(m_templateId);
    if (dialogTemplate == nullptr) return false;
    // Resetting the end flag and the result lets the same object run DoModal again. An unknown
    // template has already returned by now, leaving the object untouched.
    m_ended = false;
    m_result = 0;
    m_hwnd = Register(this, true);
    m_text = CString(dialogTemplate->caption);
    m_style = WS_VISIBLE;
    // Four horizontal units make one base width and eight vertical units one base height. A
    // template of 200 by 100 units becomes 300 by 162 pixels; multiplying before dividing loses
    // only the final fraction.
    m_width = dialogTemplate->cx * kBaseX / 4;
    m_height = dialogTemplate->cy * kBaseY / 8;
    m_systemMenu = std::make_unique<CMenu>();
    m_systemMenu->m_owner = this;
    m_children.clear();
    m_ownedChildren.clear();
    for (const DialogItem& item : dialogTemplate->items) {
        std::unique_ptr<CWnd> child = MakeItemWindow(item.kind);
        child->m_kind = item.kind;
        child->m_id = item.id;
        child->m_parent = this;
        child->m_text = CString(item.text);
        child->m_style = WS_VISIBLE | item.style;
        child->m_width = item.cx * kBaseX / 4;
        child->m_height = item.cy * kBaseY / 8;
        // The handle has to exist before the setup calls below, because RunOnUiThread skips a call
        // whose window is not registered.
        child->m_hwnd = Register(child.get(), false);
        if (auto* combo = dynamic_cast<CComboBox*>(child.get())) {
            // Set before the first AddString, so the flag is in place for each string added.
            combo->m_sorted = (item.style & CBS_SORT) != 0;
            for (const auto& [id, text] : dialogTemplate->comboItems)
                if (id == item.id) combo->AddString(text.c_str());
        }
        if (auto* button = dynamic_cast<CMFCButton*>(child.get())) {
            for (const auto& [id, look] : dialogTemplate->buttonLooks)
                if (id == item.id) button->SetLook(look);
            for (const auto& [id, text] : dialogTemplate->buttonTooltips)
                if (id == item.id) button->SetTooltip(text.c_str());
            for (const auto& [id, icon] : dialogTemplate->buttonIcons)
                if (id == item.id) button->SetIcon(AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(icon) : nullptr);
        }
        // m_children lists the controls in template order without owning them; m_ownedChildren
        // owns the created objects until DDX_Control replaces them.
        m_children.push_back(child.get());
        m_ownedChildren.push_back(std::move(child));
    }
    return true;
}

// Moves a template item's identity into a dialog member: the common fields first, then the state
// of each control class that both objects share. Where the member lacks the item's class, that
// extra state is not carried over.
void WindowAccess::Adopt(CWnd& member, CWnd& item) {
    member.m_hwnd = item.m_hwnd;
    member.m_id = item.m_id;
    member.m_kind = item.m_kind;
    member.m_parent = item.m_parent;
    member.m_text = item.m_text;
    member.m_style = item.m_style;
    member.m_width = item.m_width;
    member.m_height = item.m_height;
    if (auto* to = dynamic_cast<CComboBox*>(&member)) {
        if (auto* from = dynamic_cast<CComboBox*>(&item)) {
            to->m_sorted = from->m_sorted;
            to->m_items = from->m_items;
            to->m_sel = from->m_sel;
        }
    }
    if (auto* to = dynamic_cast<CButton*>(&member)) {
        if (auto* from = dynamic_cast<CButton*>(&item)) {
            to->m_check = from->m_check;
            to->m_icon = from->m_icon;
        }
    }
    if (auto* to = dynamic_cast<CMFCButton*>(&member)) {
        if (auto* from = dynamic_cast<CMFCButton*>(&item)) {
            to->m_look = from->m_look;
            to->m_tooltip = from->m_tooltip;
        }
    }
    if (auto* to = dynamic_cast<CProgressCtrl*>(&member)) {
        if (auto* from = dynamic_cast<CProgressCtrl*>(&item)) {
            to->m_lower = from->m_lower;
            to->m_upper = from->m_upper;
            to->m_pos = from->m_pos;
        }
    }
    if (auto* to = dynamic_cast<CStatic*>(&member)) {
        if (auto* from = dynamic_cast<CStatic*>(&item)) to->m_bitmap = from->m_bitmap;
    }
    // The item is about to be deleted, and its destructor would otherwise unregister the handle
    // that the member now holds.
    item.m_hwnd = nullptr;
    Rebind(member.m_hwnd, &member);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    CDialog* dialog = exchange->Dialog();
    if (control.m_hwnd != nullptr) return;  // already bound: DDX_Control binds once
    for (std::size_t i = 0; i < dialog->m_ownedChildren.size(); ++i) {
        CWnd* item = dialog->m_ownedChildren[i].get();
        // If no item has the id, the loop ends quietly and the control stays unbound.
        if (item->m_id != id) continue;
        WindowAccess::Adopt(control, *item);
        // The pointer is swapped in place, which keeps the control order. It must happen before
        // the erase below, which deletes the item.
        std::replace(dialog->m_children.begin(), dialog->m_children.end(), item, &control);
        dialog->m_ownedChildren.erase(dialog->m_ownedChildren.begin() + static_cast<long>(i));
        return;
    }
}

void CDialog::DestroyWindowTree() {
    for (CWnd* child : m_children) {
        if (child->m_hwnd != nullptr) Unregister(child->m_hwnd);
        // Bound members outlive the window. Unless their handle is cleared, DDX_Control would take
        // them for already bound and skip them at the next DoModal.
        child->m_hwnd = nullptr;
    }
    m_children.clear();
    m_ownedChildren.clear();
    m_systemMenu.reset();
    if (m_hwnd != nullptr) Unregister(m_hwnd);
    m_hwnd = nullptr;
}

namespace {
std::function<void(CDialog&)>& DialogReadyHook() {
    static std::function<void(CDialog&)> hook;
    return hook;
}
}  // namespace

void AfxSetDialogReadyHook(std::function<void(CDialog&)> hook) { DialogReadyHook() = std::move(hook); }

// Runs the dialog from creation to teardown and returns the result given to EndDialog, or -1 when
// the template is unknown. Each EnterModal is matched by a LeaveModal, on the failure path too.
// The ready hook runs after OnInitDialog, so it sees the initialised controls.
std::intptr_t CDialog::DoModal() {
    const bool outermost = backend::EnterModal();
    if (!CreateFromTemplate()) {
        backend::LeaveModal(outermost);
        return -1;
    }
    backend::DialogCreated(*this);
    OnInitDialog();  // its result places the focus, which a backend without a screen has not
    if (const auto& hook = DialogReadyHook()) hook(*this);
    backend::DialogReady(*this);
    backend::RunModalLoop(*this);
    // A nested dialog does not wait for the workers. The outermost one does so before teardown,
    // while its windows are still registered and can answer the workers' calls.
    if (outermost) {
        // The window is gone for the operator; what is left is to let the workers end. Their
        // waits are cut short, and their control calls and posts are served until they have.
        if (AfxLiveWorkerCount() > 0) wait::CancelWorkerWaits();
        backend::RunLoopUntil([] { return AfxLiveWorkerCount() == 0; });
        wait::ResumeWorkerWaits();
    }
    backend::DialogDestroying(*this);
    DestroyWindowTree();
    backend::LeaveModal(outermost);
    return m_result;
}

// Only records the answer. The controls stay until DoModal's loop has returned, so a handler may
// still use them after this call.
void CDialog::EndDialog(int result) {
    OnUiThread([&] {
        m_result = result;
        m_ended = true;
        Changed();
    });
    // Comes after the flag is set, so a loop that wakes finds the dialog already ended.
    backend::Wake();
}

BOOL CDialog::OnInitDialog() {
    // This first exchange is where DDX_Control calls in DoDataExchange bind the members. An
    // override of OnInitDialog must therefore call this one before it touches them.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

// May be called repeatedly, since DDX_Control skips controls that are already bound. The result is
// TRUE in every case.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The end of the chain for dialogs: its base is null, so OnWndMsg goes on to DefWindowProc when
// nothing here matches.
const MessageMap* CDialog::GetThisMessageMap() {
    static const MessageMap map{nullptr,
                                {msgmap::OnBnClicked(IDOK, &CDialog::OnOK),
                                 msgmap::OnBnClicked(IDCANCEL, &CDialog::OnCancel)}};
    return &map;
}

const MessageMap* CDialog::GetMessageMap() const { return GetThisMessageMap(); }

// Closing sends a command instead of calling OnCancel, so an IDCANCEL entry in a derived map gets
// its turn first.
LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Closing a dialog is its cancel command.
    if (message == WM_CLOSE) return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    if (message == WM_CTLCOLOR) {
        // lParam must point to a live CtlColorRequest. CtlColorFor keeps it on its stack, so this
        // message has to be sent, not posted.
        auto* request = reinterpret_cast<msgmap::CtlColorRequest*>(lParam);
        return reinterpret_cast<LRESULT>(CWnd::OnCtlColor(request->dc, request->window, request->ctlColor));
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// Asks the dialog's message map for the brush of a child, or of the dialog itself. A combo box
// asks as an edit field; kinds not named here, such as check boxes and progress bars, ask as
// static text.
HBRUSH CDialog::CtlColorFor(CWnd* child, CDC* dc) {
    UINT kind = CTLCOLOR_STATIC;
    if (child == this) kind = CTLCOLOR_DLG;
    else if (child->Kind() == WindowKind::Button || child->Kind() == WindowKind::MfcButton) kind = CTLCOLOR_BTN;
    else if (child->Kind() == WindowKind::ComboBox) kind = CTLCOLOR_EDIT;
    msgmap::CtlColorRequest request{dc, child, kind};
    return reinterpret_cast<HBRUSH>(SendMessage(WM_CTLCOLOR, 0, reinterpret_cast<LPARAM>(&request)));
}

// ---- Application ----------------------------------------------------------------------------

namespace {
CWinApp* g_app = nullptr;
std::atomic<DWORD> g_commonControls{0};
const char* g_visualManager = "";
}  // namespace

CWinApp::CWinApp(const wchar_t*) { g_app = this; }

CWinApp::~CWinApp() {
    // Checked so that destroying an older application object does not clear a newer one.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

void CWinApp::SetRegistryKey(const wchar_t* key) { m_registryKey = CString(key); }

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

// The application object must already be constructed. Without one the exit code is 1; otherwise it
// is 0, whatever InitInstance returns.
int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return 1;
    // An application that returns FALSE from InitInstance ends without a message loop of its
    // own; its dialog has already run.
    app->InitInstance();
    return 0;
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    // Classes add up over several calls: 0x4 followed by 0x20 leaves 0x24.
    g_commonControls.fetch_or(init->dwICC);
    return TRUE;
}

DWORD RegisteredCommonControlClasses() { return g_commonControls.load(); }

void AfxEnableControlContainer() {}

// Only the pointer is kept, so the string must stay alive as long as the name may be read; a
// literal does.
void CMFCVisualManager::SetDefaultManagerName(const char* name) { g_visualManager = name; }

const char* CMFCVisualManager::DefaultManagerName() { return g_visualManager; }

void OutputDebugStringW(const wchar_t* text) {
    std::fputs(ToUtf8(text != nullptr ? text : L"").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace platform::afx
