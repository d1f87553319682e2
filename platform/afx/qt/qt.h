// The Qt 6 Widgets backend of the dialog framework: the operator's window on Linux.
//
// The UI thread's loop is Qt's event loop. A dialog shows as a QDialog with one widget per item
// of its template, placed in pixels from dialog units through the dialog font's metrics, as
// Windows places them. The framework's controls keep their state; their widgets show it. What
// the operator does with a widget becomes the message the framework expects (a click is
// BM_CLICK, Escape the cancel command, the close box SC_CLOSE).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/afx/afx.h"

class QDialog;
class QFont;
class QWidget;

namespace platform::afx::qt {

// Makes the process's QApplication unless one exists (a program may make its own first, with
// its command line). Called by the first DoModal; call it on the thread that runs the dialogs.
void EnsureApplication();

// The text of a port list's tool tip for the port named `portName` (a COM name as the list shows
// it); an empty text shows no tool tip. Installed by a program that runs on the operating
// system's ports; none by default (the virtual bench has no devices to describe).
using PortDescriber = std::function<std::wstring(const std::wstring& portName)>;
void SetPortDescriber(PortDescriber describer);

// ---- For the tests; UI thread only -------------------------------------------------------------

// The windows of the dialogs now shown, the outermost first.
std::vector<QDialog*> ShownDialogs();
// The widget that shows `window` (a control or a dialog); nullptr when none does.
QWidget* WidgetOf(HWND window);
// The font a template's dialog units are measured with: its face (Windows faces become their
// metric-compatible Liberation faces) at its size on a 96 dpi screen.
QFont DialogFont(const DialogTemplate& dialogTemplate);

}  // namespace platform::afx::qt
