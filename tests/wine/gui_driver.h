// What the wine GUI tests do to and read from the real windows, as another program (or the
// operator) would: through window messages and the system's window calls only. Kept apart from
// the tests so that windows.h never meets the framework's names; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HWND__;

namespace guidriver {

using Native = ::HWND__*;

struct Rect {
    long left = 0, top = 0, right = 0, bottom = 0;
    long Width() const { return right - left; }
    long Height() const { return bottom - top; }
};

std::wstring ClassName(Native window);
std::wstring Text(Native window);
int ControlId(Native window);
Native Item(Native dialog, int id);
Native Owner(Native window);
bool Exists(Native window);
bool Visible(Native window);
bool Enabled(Native window);
// The top-level window of this process with `caption`; nullptr when there is none.
Native FindDialog(const std::wstring& caption);

// Where `control` sits in the client area of `dialog`, in pixels.
Rect PlaceInDialog(Native control, Native dialog);
// Where the dialog manager puts a template item at x, y of size cx, cy (dialog units) in
// `dialog`, in pixels: its corner and its size each mapped by MapDialogRect.
Rect ItemPlace(Native dialog, int x, int y, int cx, int cy);

int Check(Native button);
std::vector<std::wstring> ComboItems(Native combo);
int ComboSelection(Native combo);
// Chooses `text` in a port list as the operator does: the list's selection, then its notice to
// the dialog. false when the list has no such item.
bool ChooseComboItem(Native dialog, Native combo, const std::wstring& text);
std::pair<int, int> ProgressRange(Native bar);
int ProgressPosition(Native bar);
// The bitmap a static shows, the icon a static or a button shows: the system's handles.
void* StaticBitmap(Native picture);
void* StaticIcon(Native picture);
void* ButtonIcon(Native button);
// The size of a bitmap the system's handle names, in pixels.
std::pair<long, long> BitmapSize(void* bitmap);

struct Font {
    std::wstring face;
    long height = 0;
};
// The font a control draws with (WM_GETFONT); an empty face when it has none of its own.
Font FontOf(Native window);

// What the dialog answers the colour request a control makes before it paints.
enum class ColourRequest { Dialog, Static, Button, Edit };
struct Colours {
    bool systemBrush = false;     // one of the system's colour brushes: the default answer
    unsigned brushColour = 0;     // 0x00BBGGRR
    bool transparent = false;     // the text is drawn without a background
    unsigned textColour = 0;
};
Colours AskColours(Native dialog, ColourRequest request, Native control);

struct MenuItem {
    unsigned id = 0;
    std::wstring text;
    bool separator = false;
};
std::vector<MenuItem> SystemMenu(Native dialog);

// BM_CLICK, sent: returns once the dialog has handled the click.
void Click(Native button);
// The Escape key pressed and released on the dialog, through its queue.
void PressEscape(Native dialog);
// A system-menu command (WM_SYSCOMMAND), posted as the menu posts it.
void PostSystemCommand(Native dialog, unsigned command);

// The thread that owns the window (the system's id), and this thread's.
unsigned long WindowThread(Native window);
unsigned long ThisThread();

}  // namespace guidriver
