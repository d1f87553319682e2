/*
 * Mirrors the headless dialog's visible state and lets another thread wait on it and press its
 * controls. Window notifications arrive on the UI thread, are turned into a change and pass
 * through Record, which drops repeats, updates the shared screen, logs the change, wakes waiters
 * and then calls the listener. One mutex guards the dialog pointer, flags, screen and log, and it
 * isn't recursive, so code that holds it must not call another method that locks it. For the same
 * reason it is released before anything that runs on, or waits for, the UI thread.
 */
#include "cli/operator.h"

#include <algorithm>
#include <cwctype>

namespace cli {
namespace {

// A null handle and a failed lookup both give 0, the same value Screen uses for no picture.
unsigned BitmapId(HBITMAP bitmap) {
    GdiObject object;
    return bitmap != nullptr && LookupGdiObject(bitmap, &object) ? object.resourceId : 0;
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
    // Equal lengths let the loop index both strings with one counter. "com3" matches "COM3", while
    // "COM1" and "COM10" already differ here.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

}  // namespace

Operator::Operator() { platform::afx::headless::SetObserver(this); }

Operator::~Operator() { platform::afx::headless::SetObserver(nullptr); }

void Operator::OnChange(std::function<void(const Screen&, const ScreenChange&)> listener) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_listener = std::move(listener);
}

void Operator::DialogReady(platform::afx::CDialog& dialog) {
    auto* main = dynamic_cast<CQuintaraDlg*>(&dialog);
    if (main == nullptr) return;  // the About box
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dialog = main;
    // The first screen is written straight into m_screen, not through Record, so it adds no entry
    // to the change log and doesn't reach the listener. A running picture read here doesn't mark a
    // sequence as started either.
    m_screen.status = main->m_txtStatus.GetWindowText().Str();
    m_screen.picture = BitmapId(main->m_picStatus.GetBitmap());
    m_screen.button = main->m_btnRun.GetWindowText().Str();
    m_screen.buttonIcon = IconResourceId(main->m_btnRun.GetIcon());
    for (int stage = 0; stage < 7; ++stage) m_screen.bars[stage] = main->StageBar(stage)->GetPos();
    m_changed.notify_all();
}

void Operator::DialogDestroying(platform::afx::CDialog& dialog) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the main dialog clears the pointer; closing another dialog leaves it in place. m_screen
    // keeps the last values shown.
    if (&dialog == m_dialog) m_dialog = nullptr;
    m_changed.notify_all();
}

void Operator::WindowChanged(platform::afx::CWnd& window) {
    CQuintaraDlg* dialog = nullptr;
    {
        // The lock covers just the pointer read, because Record locks the same mutex again below.
        std::lock_guard<std::mutex> guard(m_mutex);
        dialog = m_dialog;
    }
    if (dialog == nullptr) return;  // still being set up: DialogReady reads the first screen
    // Runs on the UI thread, so the controls answer at once.
    ScreenChange change;
    if (&window == &dialog->m_txtStatus) {
        change.what = ScreenChange::What::Status;
        change.text = dialog->m_txtStatus.GetWindowText().Str();
    } else if (&window == &dialog->m_picStatus) {
        change.what = ScreenChange::What::Picture;
        change.picture = BitmapId(dialog->m_picStatus.GetBitmap());
    } else if (&window == &dialog->m_btnRun) {
        change.what = ScreenChange::What::Button;
        change.text = dialog->m_btnRun.GetWindowText().Str();
        change.picture = IconResourceId(dialog->m_btnRun.GetIcon());
    } else {
        for (int stage = 0; stage < 7; ++stage) {
            if (&window == dialog->StageBar(stage)) {
                change.what = ScreenChange::What::Bar;
                change.stage = stage;
                change.position = dialog->StageBar(stage)->GetPos();
            }
        }
        // The stage is still -1 when no bar matched, so windows that aren't tracked end here and
        // never index bars in Record.
        if (change.stage < 0) return;
    }
    Record(change);
}

void Operator::Record(const ScreenChange& change) {
    std::function<void(const Screen&, const ScreenChange&)> listener;
    Screen screen;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only what is seen to change counts: a repaint or a range set shows nothing new.
        switch (change.what) {
            case ScreenChange::What::Status:
                if (m_screen.status == change.text) return;
                m_screen.status = change.text;
                break;
            case ScreenChange::What::Picture:
                if (m_screen.picture == change.picture) return;
                m_screen.picture = change.picture;
                // Set only on a change to the running picture; WaitForSequenceEnd needs it to tell
                // a new result from one left by an earlier sequence.
                if (change.picture == IDB_RUNNING) m_sequenceStarted = true;
                break;
            case ScreenChange::What::Button:
                if (m_screen.button == change.text && m_screen.buttonIcon == change.picture) return;
                m_screen.button = change.text;
                m_screen.buttonIcon = change.picture;
                break;
            case ScreenChange::What::Bar:
                if (m_screen.bars[change.stage] == change.position) return;
                m_screen.bars[change.stage] = change.position;
                break;
        }
        m_changes.push_back(change);
        // Copied under the same lock as the update, so the listener gets the screen exactly as
        // this change left it, even if another thread calls in meanwhile.
        screen = m_screen;
        listener = m_listener;
        m_changed.notify_all();
    }
    // Called with the mutex free, so a listener may use Now() or Stop() without deadlock. It runs
    // on the notifying thread, and waiters may already have woken before it.
    if (listener) listener(screen, change);
}

CQuintaraDlg* Operator::WaitForDialog(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Stop() also ends this wait, but the result is still the current pointer, so a dialog that is
    // ready is returned even after a stop.
    m_changed.wait_for(lock, timeout, [&] { return m_dialog != nullptr || m_stopped; });
    return m_dialog;
}

bool Operator::WaitFor(const std::function<bool(const Screen&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs with the mutex held, so `done` must look only at the screen it is given
    // and not call back into this object. It is tested once more after the wait, so a condition
    // that holds wins over a stop or time-out.
    m_changed.wait_for(lock, timeout, [&] { return m_stopped || done(m_screen); });
    return done(m_screen);
}

bool Operator::WaitForSequenceEnd(std::chrono::milliseconds timeout) {
    CQuintaraDlg* dialog = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Picture and button arrive as separate changes, so both must match; either alone can be
        // seen halfway through the switch to the end state.
        auto ended = [&] {
            return m_sequenceStarted && (m_screen.picture == IDB_PASSED || m_screen.picture == IDB_FAILED) &&
                   m_screen.button == L"Run Test";
        };
        m_changed.wait_for(lock, timeout, [&] { return m_stopped || ended(); });
        if (!ended()) return false;
        dialog = m_dialog;
    }
    // The handler that showed the end may still be writing the status line: a call the UI thread
    // serves after it lets it finish.
    if (dialog != nullptr) dialog->OnUiThread([] {});
    return true;
}

void Operator::Stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}

bool Operator::Stopped() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stopped;
}

Screen Operator::Now() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_screen;
}

std::vector<ScreenChange> Operator::Changes() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_changes;
}

std::vector<int> Operator::BarPositions(int stage) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Starting from the baseline gives the bar's position before the first logged change, which no
    // log entry holds.
    std::vector<int> positions{m_baseline.bars[stage]};
    for (const ScreenChange& change : m_changes)
        if (change.what == ScreenChange::What::Bar && change.stage == stage) positions.push_back(change.position);
    // From the bar's last reset on: what the latest sequence showed on it.
    const auto reset = std::find(positions.rbegin(), positions.rend(), 0);
    // A reverse iterator's base() is one past its element, so the 1 is subtracted to keep the zero
    // itself. With 40, 0, 50, 100 the search stops at index 1 and the result is 0, 50, 100.
    // Without any zero, the whole list stays.
    if (reset != positions.rend()) positions.erase(positions.begin(), reset.base() - 1);
    return positions;
}

std::vector<std::wstring> Operator::StatusTexts() const {
    std::vector<std::wstring> texts;
    // Changes() locks and returns a copy, so this method must not take the mutex itself.
    for (const ScreenChange& change : Changes())
        if (change.what == ScreenChange::What::Status) texts.push_back(change.text);
    return texts;
}

// Call this before starting a sequence, not during one: the started flag is set again only when
// the picture changes to running, and a running picture already on screen doesn't count as a
// change.
void Operator::ClearChanges() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_changes.clear();
    m_baseline = m_screen;
    m_sequenceStarted = false;
}

bool Operator::SelectPort(CComboBox& combo, const std::wstring& name) {
    const std::vector<CString> items = combo.Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (SameNoCase(items[i].Str(), name)) {
            combo.SetCurSel(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

void Operator::SetCheck(CButton& box, bool checked) {
    // Clicks at most once, and not at all if the box already matches. Any state other than
    // BST_CHECKED counts as unchecked.
    if ((box.GetCheck() == BST_CHECKED) != checked) Click(box);
}

// SendMessage returns only after the click has been handled, so its effects on the UI thread have
// taken place by then.
void Operator::Click(CWnd& control) { SendMessage(control.GetSafeHwnd(), BM_CLICK, 0, 0); }

bool Operator::PauseIfRunning() {
    CQuintaraDlg* dialog = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        dialog = m_dialog;
    }
    if (dialog == nullptr) return false;
    // Reading the text and clicking happen in one UI-thread call, so no other handler can change
    // the button in between.
    return dialog->OnUiThread([dialog] {
        if (dialog->m_btnRun.GetWindowText().Str() != L"Pause Test") return false;
        SendMessage(dialog->m_btnRun.GetSafeHwnd(), BM_CLICK, 0, 0);
        return true;
    });
}

void Operator::PressEscape() {
    CQuintaraDlg* dialog = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        dialog = m_dialog;
    }
    // Posted rather than sent, so the caller doesn't wait for the cancel handler to finish.
    if (dialog != nullptr) dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

}  // namespace cli
