// An operator at the headless dialog: watches what the window shows and works its controls the
// way a person would, from a thread other than the UI thread. quintara-cli drives the sequence
// with it; the bench tests check what the operator saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/quintaradlg.h"
#include "platform/afx/headless.h"

namespace cli {

// What the dialog shows.
struct Screen {
    std::wstring status;        // the status line
    unsigned picture = 0;       // resource id of the status bitmap (IDB_...), 0 for none
    std::wstring button;        // the Run/Pause button's text
    unsigned buttonIcon = 0;    // its icon's resource id
    int bars[7] = {};           // positions, by stage
};

// One change of what is shown.
struct ScreenChange {
    enum class What { Status, Picture, Button, Bar } what = What::Status;
    int stage = -1;             // for Bar
    int position = 0;           // for Bar
    std::wstring text;          // for Status and Button
    unsigned picture = 0;       // for Picture
};

class Operator : public platform::afx::headless::Observer {
public:
    using Clock = std::chrono::steady_clock;

    // Becomes the headless backend's observer for its lifetime.
    Operator();
    ~Operator() override;
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    // Called on the UI thread after every change, with the screen as it then is.
    void OnChange(std::function<void(const Screen&, const ScreenChange&)> listener);

    // The main dialog once it is ready; nullptr if it is not within `timeout`.
    CQuintaraDlg* WaitForDialog(std::chrono::milliseconds timeout);

    // Waits until `done(screen)` holds; false at the time-out, or at once after Stop().
    bool WaitFor(const std::function<bool(const Screen&)>& done, std::chrono::milliseconds timeout);

    // Waits for the end of the sequence: the passed or the failed picture with "Run Test" on
    // the button, once a sequence has started (the running picture was shown). False at the
    // time-out, and after Stop() while the sequence still runs.
    bool WaitForSequenceEnd(std::chrono::milliseconds timeout);

    // Asks whoever drives the dialog to stop: every wait above returns (false, unless what it
    // waits for holds), and Stopped() is true from now on. Safe from any thread, and prompt.
    void Stop();
    bool Stopped() const;

    Screen Now() const;
    std::vector<ScreenChange> Changes() const;
    // The positions a bar took in the latest sequence, in order, from its reset to 0 on.
    std::vector<int> BarPositions(int stage) const;
    // The status texts shown since the changes were last cleared, in order.
    std::vector<std::wstring> StatusTexts() const;
    // Forgets the changes so far (and that a sequence had started).
    void ClearChanges();

    // Operator actions; call them from a thread other than the UI thread.
    // Selects the item whose text is `name` (case ignored); false when the list has none.
    bool SelectPort(CComboBox& combo, const std::wstring& name);
    // Clicks the check box until it is in the state asked for.
    void SetCheck(CButton& box, bool checked);
    void Click(CWnd& control);
    void PressEscape();
    // Presses "Pause Test" when the button shows it; decided on the UI thread, so that a sequence
    // that ends at this moment is never started again by the press. True when it was pressed.
    bool PauseIfRunning();

    void DialogReady(platform::afx::CDialog& dialog) override;
    void WindowChanged(platform::afx::CWnd& window) override;
    void DialogDestroying(platform::afx::CDialog& dialog) override;

private:
    void Record(const ScreenChange& change);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    CQuintaraDlg* m_dialog = nullptr;
    bool m_sequenceStarted = false;
    bool m_stopped = false;
    Screen m_screen;
    Screen m_baseline;  // the screen when the changes were last cleared
    std::vector<ScreenChange> m_changes;
    std::function<void(const Screen&, const ScreenChange&)> m_listener;
};

}  // namespace cli
