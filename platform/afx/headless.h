// The headless backend of the dialog framework: a real message loop without pixels.
//
// quintara-cli and the tests run the real dialog through it. What a screen would show is given to
// an observer instead: it hears, on the UI thread, when a dialog is ready (after OnInitDialog,
// before its loop runs), when the shown state of any window changes, and when a dialog is about
// to be destroyed. An observer drives the dialog the way an operator would, from another thread:
// SendMessage(button, BM_CLICK), a combo box's SelectString, PostMessage(WM_COMMAND, IDCANCEL).
#pragma once

#include "platform/afx/afx.h"

namespace platform::afx::headless {

class Observer {
public:
    virtual ~Observer() = default;
    virtual void DialogReady(CDialog& /*dialog*/) {}
    virtual void WindowChanged(CWnd& /*window*/) {}
    virtual void DialogDestroying(CDialog& /*dialog*/) {}
};

// Installs the observer (nullptr: none). Install it before the dialog runs and remove it after;
// the observer must outlive the dialogs it observes.
void SetObserver(Observer* observer);

}  // namespace platform::afx::headless
