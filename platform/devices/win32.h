// The Win32 device layer: the system's own DOS device names and platform check, and the notices
// of COM ports arriving and leaving, taken from the system's WM_DEVICECHANGE by a window of the
// layer's own and passed on to the dialog's windows as the other backends pass theirs.
#pragma once

#include <memory>
#include <thread>

#include "platform/devices/devices.h"
#include "platform/devices/notices.h"

namespace platform::devices {

// The device layer over the system. The constructor starts a thread with a hidden top-level
// window that the system tells of COM-port interfaces (GUID_DEVINTERFACE_COMPORT) arriving and
// leaving and of its port broadcasts (DBT_DEVTYP_PORT); the destructor closes the window and
// joins the thread. The window is top-level, not message-only: message-only windows get no
// broadcasts. Destroy the layer on a thread that is not the UI thread of a running dialog (the
// watching thread may be waiting for that thread to take a notice), and after it is no longer
// installed.
//
// What the system tells is a hint, not the news: at each notice (and once more a second later,
// for a DOS name the driver makes or drops after its notice), the layer reads the COM names of
// the DOS device list again and announces each name that came or went since it last looked,
// once, whether the system sent one notice for it, two or none. So every notice the dialog gets
// matches what its next QueryDosDevice shows. A device-interface notice is named by the port's
// interface path as the system gives it (looked up through SetupAPI at arrival, kept until the
// port leaves); a port without a COM-port interface (a virtual one, say) is named
// "\\?\DOSDEVICES#COM<n>#{86e0d1e0-8089-11d0-9ce4-08003e301f73}".
class Win32Devices final : public Devices {
public:
    Win32Devices();
    ~Win32Devices() override;
    Win32Devices(const Win32Devices&) = delete;
    Win32Devices& operator=(const Win32Devices&) = delete;

    // False when the window could not be made: the names are still read, but no notice comes.
    bool Watching() const { return m_thread.joinable(); }

    // VerifyVersionInfoW for VER_PLATFORM_WIN32_NT.
    bool IsNtPlatform() override;

    // QueryDosDeviceW(NULL, buffer, size), with the system's last error in *error on failure.
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override;

    HDEVNOTIFY RegisterDeviceNotification(afx::HWND window, const DevBroadcastDeviceInterface& filter,
                                          std::uint32_t flags) override;
    bool UnregisterDeviceNotification(HDEVNOTIFY registration) override;

private:
    struct Watcher;

    PortNotices m_notices;
    std::unique_ptr<Watcher> m_watcher;
    std::thread m_thread;
};

}  // namespace platform::devices
