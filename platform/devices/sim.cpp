// The device layer backed by the virtual bench: the bench's ports as DOS device names, and its
// plug and unplug events as WM_DEVICECHANGE notices.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/afx/types.h"
#include "platform/devices/devices.h"
#include "sim/backends.h"
#include "sim/model.h"

namespace platform::devices {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;

struct Registration {
    afx::HWND window = nullptr;
    std::uint32_t flags = 0;
    Guid classGuid{};
};

// A DevBroadcastDeviceInterface with its name, laid out as Win32 lays out the variable-length
// record: the name starts at dbcc_name and runs on past the declared end of the struct.
class InterfaceNotice {
public:
    explicit InterfaceNotice(std::wstring_view port) {
        std::wstring name = L"\\\\?\\SIM#";
        name += port;
        name += L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
        const std::size_t nameOffset = offsetof(DevBroadcastDeviceInterface, dbcc_name);
        const std::size_t size = nameOffset + (name.size() + 1) * sizeof(wchar_t);
        m_storage.assign((std::max(size, sizeof(DevBroadcastDeviceInterface)) + 7) / 8, 0);
        DevBroadcastDeviceInterface head;
        head.dbcc_size = static_cast<std::uint32_t>(size);
        head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        head.dbcc_classguid = GUID_DEVINTERFACE_COMPORT;
        auto* bytes = reinterpret_cast<unsigned char*>(m_storage.data());
        std::memcpy(bytes, &head, nameOffset);
        std::memcpy(bytes + nameOffset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    }

    afx::LPARAM Param() { return reinterpret_cast<afx::LPARAM>(m_storage.data()); }

private:
    std::vector<std::uint64_t> m_storage;  // 8-byte aligned, like the system's records
};

class SimDevices final : public Devices {
public:
    explicit SimDevices(sim::Model& model) : m_model(model) {
        m_model.SetHotplugListener(
            [this](std::wstring_view port, bool arrived) { Notify(port, arrived); });
    }

    ~SimDevices() override { m_model.SetHotplugListener(nullptr); }

    bool IsNtPlatform() override { return m_model.IsNtPlatform(); }

    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* error) override {
        const std::vector<std::wstring> names = m_model.DosDeviceNames();
        std::size_t needed = 1;  // the empty name that ends the list
        for (const std::wstring& name : names) needed += name.size() + 1;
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

    HDEVNOTIFY RegisterDeviceNotification(afx::HWND window,
                                          const DevBroadcastDeviceInterface& filter,
                                          std::uint32_t flags) override {
        if (window == nullptr || filter.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
            return nullptr;
        }
        auto registration = std::make_unique<Registration>(
            Registration{window, flags, filter.dbcc_classguid});
        std::lock_guard<std::mutex> guard(m_mutex);
        m_registrations.push_back(std::move(registration));
        return reinterpret_cast<HDEVNOTIFY>(m_registrations.back().get());
    }

    bool UnregisterDeviceNotification(HDEVNOTIFY handle) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const auto& r) {
            return reinterpret_cast<HDEVNOTIFY>(r.get()) == handle;
        });
        if (it == m_registrations.end()) return false;
        m_registrations.erase(it);
        return true;
    }

private:
    // Runs on the thread that plugged or unplugged the port, with no lock held: the handlers it
    // reaches may call back into the bench.
    void Notify(std::wstring_view port, bool arrived) {
        const afx::WPARAM event = arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        std::vector<afx::HWND> listeners;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const auto& r : m_registrations) {
                if ((r->flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 ||
                    r->classGuid == GUID_DEVINTERFACE_COMPORT) {
                    listeners.push_back(r->window);
                }
            }
        }
        for (afx::HWND window : listeners) {
            InterfaceNotice notice(port);
            afx::SendMessage(window, afx::WM_DEVICECHANGE, event, notice.Param());
        }
        DevBroadcastPort record;
        const std::size_t length = std::min(port.size(), std::size(record.dbcp_name) - 1);
        std::copy_n(port.begin(), length, record.dbcp_name);
        afx::SendToTopLevelWindows(afx::WM_DEVICECHANGE, event,
                                   reinterpret_cast<afx::LPARAM>(&record));
    }

    sim::Model& m_model;
    std::mutex m_mutex;  // guards m_registrations
    std::vector<std::unique_ptr<Registration>> m_registrations;
};

}  // namespace

std::unique_ptr<Devices> MakeSimDevices(sim::Model& model) {
    return std::make_unique<SimDevices>(model);
}

}  // namespace platform::devices
