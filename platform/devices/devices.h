// The list of serial port names and the notices of ports arriving and leaving.
//
// Shaped after the Win32 calls the port lists are built on: QueryDosDeviceW(NULL, ...) for the
// DOS device names, VerifyVersionInfoW for the platform family, RegisterDeviceNotificationW and
// WM_DEVICECHANGE for the notices. Backends: `posix` (sysfs and a udev monitor), `win32`, `sim`.
//
// Notices: when a serial port arrives or is removed, the backend sends WM_DEVICECHANGE with
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a DevBroadcastPort to every top-level window
// (platform::afx::SendToTopLevelWindows), whether or not anything is registered; windows that
// registered with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES also get a DevBroadcastDeviceInterface
// notice (type DBT_DEVTYP_DEVICEINTERFACE). The broadcast record lives for the length of the
// sent message only.
#pragma once

#include <cstdint>

#include "platform/afx/types.h"
#include "platform/guid.h"

namespace platform::devices {

inline constexpr std::uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;

// WM_DEVICECHANGE events and broadcast device types.
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_PORT = 3;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// RegisterDeviceNotification flags.
inline constexpr std::uint32_t DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr std::uint32_t DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

// The published interface class of COM ports, {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
inline constexpr Guid GUID_DEVINTERFACE_COMPORT{
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The header every broadcast record starts with.
struct DevBroadcastHdr {
    std::uint32_t dbch_size = 0;
    std::uint32_t dbch_devicetype = 0;
    std::uint32_t dbch_reserved = 0;
};

// A serial port notice: the header and the port's name (e.g. "COM3"), zero-terminated.
struct DevBroadcastPort {
    DevBroadcastHdr hdr{sizeof(DevBroadcastPort), DBT_DEVTYP_PORT, 0};
    wchar_t dbcp_name[64] = {};
};

// A device-interface notice, and the filter record of a registration (size 32 on Win32).
struct DevBroadcastDeviceInterface {
    std::uint32_t dbcc_size = 0;
    std::uint32_t dbcc_devicetype = 0;
    std::uint32_t dbcc_reserved = 0;
    Guid dbcc_classguid{};
    wchar_t dbcc_name[1] = {};
};

// A registration; nullptr is none.
struct DeviceNotifyRegistration;
using HDEVNOTIFY = DeviceNotifyRegistration*;

class Devices {
public:
    virtual ~Devices() = default;

    // VerifyVersionInfoW's answer to "is this the Windows NT platform family". Every backend of
    // this program runs on a system that offers the NT-style device name list, so each returns
    // true unless it is made to say otherwise (the sim, for the test of that branch).
    virtual bool IsNtPlatform() = 0;

    // QueryDosDeviceW(NULL, buffer, size): fills `buffer` with every DOS device name the backend
    // knows (serial ports as "COM<n>", and others), each zero-terminated, the list ended by an
    // empty name. Returns the number of wide characters stored, the final zero included. When
    // `size` (in wide characters) is too small, returns 0 and sets *error to
    // ERROR_INSUFFICIENT_BUFFER; on any other failure returns 0 with another code. Non-blocking.
    virtual std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size,
                                         std::uint32_t* error) = 0;

    // RegisterDeviceNotificationW(window, filter, flags): nullptr when the registration fails.
    // From then on the window also gets the device-interface notices described above.
    virtual HDEVNOTIFY RegisterDeviceNotification(afx::HWND window,
                                                  const DevBroadcastDeviceInterface& filter,
                                                  std::uint32_t flags) = 0;

    // Ends a registration; false for a handle that is not registered.
    virtual bool UnregisterDeviceNotification(HDEVNOTIFY registration) = 0;
};

// The installed device layer. Before anything is installed: NT platform, no devices, and
// registrations that succeed but never notify.
Devices& Current();

// Makes `devices` the process's device layer (nullptr: back to the empty one). The caller keeps
// ownership and keeps it alive while it is installed.
void Install(Devices* devices);

}  // namespace platform::devices
