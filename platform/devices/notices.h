// What every device layer that keeps its own port list shares, whatever the ports come from: the
// answer to QueryDosDevice, the notice registrations, and the sending of the port notices.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/afx/types.h"
#include "platform/devices/devices.h"

namespace platform::devices {

// Devices::QueryDosDevice for these names, by its protocol: each name zero-terminated, the list
// ended by an empty name; ERROR_INSUFFICIENT_BUFFER when they do not fit in `size`.
std::uint32_t AnswerDosDeviceNames(const std::vector<std::wstring>& names, wchar_t* buffer, std::uint32_t size,
                                   std::uint32_t* error);

class PortNotices {
public:
    PortNotices();
    ~PortNotices();
    PortNotices(const PortNotices&) = delete;
    PortNotices& operator=(const PortNotices&) = delete;

    // As Devices::RegisterDeviceNotification: nullptr for no window or a filter that is not a
    // device-interface record. Safe from any thread.
    HDEVNOTIFY Register(afx::HWND window, const DevBroadcastDeviceInterface& filter, std::uint32_t flags);
    // As Devices::UnregisterDeviceNotification. Safe from any thread.
    bool Unregister(HDEVNOTIFY registration);

    // The notices of the port `port` ("COM3") arriving or leaving: first a device-interface
    // notice named `interfaceName` ("\\?\...#{86e0d1e0-8089-11d0-9ce4-08003e301f73}") to each
    // window registered for COM-port interfaces or for all classes, then the port notice to every
    // top-level window. Waits for each window's handler (a window that is gone, or a UI thread
    // that no longer serves, takes nothing and costs no wait); call it with no lock held that a
    // handler may need. The records live until the sends return.
    void Send(std::wstring_view port, std::wstring_view interfaceName, bool arrived);

private:
    struct Registration;

    std::mutex m_mutex;  // guards m_registrations
    std::vector<std::unique_ptr<Registration>> m_registrations;
};

}  // namespace platform::devices
