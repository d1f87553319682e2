// The Win32 value types, message numbers and window handles of the dialog framework.
//
// Kept apart from afx.h so that the other platform interfaces (devices, usb) can name a window
// and a message without pulling in the controls.
#pragma once

#include <cstdint>

namespace platform::afx {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A window. Handles are only compared and passed back to the framework; a handle whose window
// has been destroyed makes every call on it fail quietly, as on Win32.
struct HWND__;
using HWND = HWND__*;

// Message numbers.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_CTLCOLOR = 0x0019;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

// Notification code of WM_COMMAND (high word of wParam) for a button click.
inline constexpr UINT BN_CLICKED = 0;

// Command ids of the standard buttons and dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Packs and unpacks the WM_COMMAND wParam.
constexpr WPARAM MAKEWPARAM(UINT low, UINT high) {
    return static_cast<WPARAM>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16));
}
constexpr UINT LOWORD(WPARAM value) { return static_cast<UINT>(value & 0xFFFFu); }
constexpr UINT HIWORD(WPARAM value) { return static_cast<UINT>((value >> 16) & 0xFFFFu); }

// The calling thread's last-error code, as Win32 keeps it.
DWORD GetLastError();
void SetLastError(DWORD error);

// Sends a message to a window and returns its result. From the window's own (UI) thread the
// handler runs at once; from any other thread the call waits until the UI thread has served it,
// as Win32's SendMessage does. A destroyed window or a UI thread that has stopped serving gives 0
// without running anything. Safe from any thread.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a message for the window and returns at once. Messages posted by one thread are handled
// in posting order. false when the window no longer exists. Safe from any thread.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Sends the message to every top-level window of the process (the system's broadcast of port
// notices). Safe from any thread; waits for each window's handler as SendMessage does.
void SendToTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace platform::afx
