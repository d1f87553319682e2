/*
 * Turns a list of port names into the double-zero-terminated block that QueryDosDevice callers
 * expect, and delivers port arrival and removal notices to windows. Registrations sit in one
 * mutex-guarded list that registering, unregistering and sending share. A send picks its listeners
 * from that list, gives each its own variable-length interface record, and finishes with one plain
 * port record broadcast to the top-level windows.
 */
#include "platform/devices/notices.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platform::devices {
namespace {

// A DevBroadcastDeviceInterface with its name, laid out as Win32 lays out the variable-length
// record: the name starts at dbcc_name and runs on past the declared end of the struct.
class InterfaceNotice {
public:
    explicit InterfaceNotice(std::wstring_view name) {
        const std::size_t nameOffset = offsetof(DevBroadcastDeviceInterface, dbcc_name);
        // With a 2-byte wchar_t an empty name gives 28 + 2 = 30 bytes, less than the 32 of the
        // padded struct, so the storage takes the larger of the two while dbcc_size keeps 30.
        const std::size_t size = nameOffset + (name.size() + 1) * sizeof(wchar_t);
        m_storage.assign((std::max(size, sizeof(DevBroadcastDeviceInterface)) + 7) / 8, 0);
        DevBroadcastDeviceInterface head;
        head.dbcc_size = static_cast<std::uint32_t>(size);
        head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        head.dbcc_classguid = GUID_DEVINTERFACE_COMPORT;
        auto* bytes = reinterpret_cast<unsigned char*>(m_storage.data());
        std::memcpy(bytes, &head, nameOffset);
        std::memcpy(bytes + nameOffset, name.data(), name.size() * sizeof(wchar_t));  // the zero is there
    }

    afx::LPARAM Param() { return reinterpret_cast<afx::LPARAM>(m_storage.data()); }

private:
    std::vector<std::uint64_t> m_storage;  // 8-byte aligned and zero-filled, like the system's records
};

constexpr std::uint32_t kErrorInvalidParameter = 87;

}  // namespace

std::uint32_t AnswerDosDeviceNames(const std::vector<std::wstring>& names, wchar_t* buffer, std::uint32_t size,
                                   std::uint32_t* error) {
    std::size_t needed = 1;  // the empty name that ends the list
    for (const std::wstring& name : names) needed += name.size() + 1;
    // The names "COM3" and "COM10" need 1 + 5 + 6 = 12 characters; a size of 11 fails here with
    // nothing written. Testing the size first means a null buffer of size 0 reports a short
    // buffer, not a bad parameter.
    if (size < needed) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    if (buffer == nullptr) {
        *error = kErrorInvalidParameter;
        return 0;
    }
    wchar_t* out = buffer;
    for (const std::wstring& name : names) {
        out = std::copy(name.begin(), name.end(), out);
        *out++ = L'\0';
    }
    *out = L'\0';
    return static_cast<std::uint32_t>(needed);
}

struct PortNotices::Registration {
    afx::HWND window = nullptr;
    std::uint32_t flags = 0;
    Guid classGuid{};
};

PortNotices::PortNotices() = default;
// Defined here because destroying the unique_ptrs needs the complete Registration.
PortNotices::~PortNotices() = default;

HDEVNOTIFY PortNotices::Register(afx::HWND window, const DevBroadcastDeviceInterface& filter, std::uint32_t flags) {
    if (window == nullptr || filter.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return nullptr;
    auto registration = std::make_unique<Registration>(Registration{window, flags, filter.dbcc_classguid});
    std::lock_guard<std::mutex> guard(m_mutex);
    m_registrations.push_back(std::move(registration));
    // The handle is the address of the heap record, which stays put when the vector grows or other
    // entries are erased.
    return reinterpret_cast<HDEVNOTIFY>(m_registrations.back().get());
}

bool PortNotices::Unregister(HDEVNOTIFY handle) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [&](const auto& r) { return reinterpret_cast<HDEVNOTIFY>(r.get()) == handle; });
    if (it == m_registrations.end()) return false;
    m_registrations.erase(it);
    return true;
}

void PortNotices::Send(std::wstring_view port, std::wstring_view interfaceName, bool arrived) {
    const afx::WPARAM event = arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    // Windows are copied out so that the lock is free during the sends: a handler that registers
    // or unregisters takes the same non-recursive mutex. A window unregistered after the copy is
    // still sent this notice.
    std::vector<afx::HWND> listeners;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& r : m_registrations) {
            if ((r->flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 || r->classGuid == GUID_DEVINTERFACE_COMPORT)
                listeners.push_back(r->window);
        }
    }
    for (afx::HWND window : listeners) {
        InterfaceNotice notice(interfaceName);  // fresh for each window: a handler may write to it
        afx::SendMessage(window, afx::WM_DEVICECHANGE, event, notice.Param());
    }
    DevBroadcastPort record;
    // Cuts the name to 63 characters, leaving the zero-filled array's last element as terminator.
    const std::size_t length = std::min(port.size(), std::size(record.dbcp_name) - 1);
    std::copy_n(port.begin(), length, record.dbcp_name);
    afx::SendToTopLevelWindows(afx::WM_DEVICECHANGE, event, reinterpret_cast<afx::LPARAM>(&record));
}

}  // namespace platform::devices
