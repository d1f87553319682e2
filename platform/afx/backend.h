// What the shared framework code asks of the backend that runs the UI thread (headless, qt,
// win32). Internal to platform/afx: the program never includes it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/afx/afx.h"

namespace platform::afx::backend {

// True on the UI thread: the thread that entered the outermost modal dialog, until it leaves it
// (shared code: the backends keep the UI thread's service in uithread.h).
bool IsUiThread();

// Called by DoModal before it creates its dialog. The first call on a process with no UI thread
// makes the caller the UI thread and returns true (the outermost dialog); a nested call returns
// false. LeaveModal(true) ends the UI thread's service: later Send calls return false at once,
// and messages still queued are discarded.
bool EnterModal();
void LeaveModal(bool outermost);

// Hands a message to its window's OnWndMsg on the UI thread (shared code, used by the loops).
LRESULT Dispatch(const MSG& msg);

// Runs `call` on the UI thread and waits for it. From the UI thread it runs at once. false
// (nothing run) when no UI thread serves calls.
bool Send(const std::function<void()>& call);

// Queues a message for the UI thread; it is dispatched to msg.hwnd if that window still exists.
bool Post(const MSG& msg);

// Runs the UI thread's loop until `dialog` has ended. The caller is the UI thread (the first
// call on a thread makes it the UI thread; a nested call runs a nested loop).
void RunModalLoop(CDialog& dialog);

// Runs the loop (serving calls and posts) until `done()` is true and no posted message is left;
// used when the outermost dialog has ended and the workers still finish. `done` is tested
// whenever the queue is empty, and again after every Wake().
void RunLoopUntil(const std::function<bool()>& done);

// Wakes the loop so that it tests its conditions again (a worker ended).
void Wake();

bool SetTimer(HWND window, std::uintptr_t id, unsigned int elapseMs);
bool KillTimer(HWND window, std::uintptr_t id);

// The shown state of a window changed / a dialog was created or is about to be destroyed.
void WindowChanged(CWnd& window);
void DialogCreated(CDialog& dialog);
void DialogReady(CDialog& dialog);  // after OnInitDialog, before the loop
void DialogDestroying(CDialog& dialog);

}  // namespace platform::afx::backend
