// The Win32 backend of the dialog framework: the operator's window on Windows.
//
// The UI thread's loop is a Win32 message loop. A dialog is the real dialog the system's dialog
// manager makes from the program's template (res/quintara.rc, compiled into the executable by
// windres, with the manifest that asks for common controls 6), and each framework control is
// bound to the real control of its template item, as DDX_Control binds a member: the framework
// keeps the state, the real control shows it. What the operator does with a real control
// becomes the message the framework expects (a click is BN_CLICKED, Escape the cancel command,
// the close box SC_CLOSE), and the control's state is read back into the framework's first.
//
// Posted messages are real posts to the dialog's window; a worker's control calls are real
// messages sent to a message-only window of the UI thread; timers are the system's timers.
#pragma once

#include "platform/afx/afx.h"

// The system's window handle (windows.h declares HWND as a pointer to it).
struct HWND__;

namespace platform::afx::win32 {

// The system's window that shows `window` (a dialog or one of its controls); nullptr when none
// does (not created yet, or destroyed). Safe from any thread.
::HWND__* NativeWindowOf(HWND window);

// The framework's window that the system's window `native` shows; nullptr when it shows none.
// Safe from any thread.
HWND FrameworkWindowOf(::HWND__* native);

}  // namespace platform::afx::win32
