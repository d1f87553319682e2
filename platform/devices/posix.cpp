// The device layer over libudev: the port list from an enumeration of the "tty" subsystem, and
// the notices from a udev monitor watched on a thread of its own.
#include "platform/devices/posix.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/posix/ttynames.h"

namespace platform::devices::posix {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::string_view kByIdDirectory = "/dev/serial/by-id/";

struct UdevUnref {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
    void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

std::string Text(const char* value) { return value != nullptr ? value : ""; }

std::string_view SysnameOf(std::string_view syspath) {
    const std::size_t slash = syspath.rfind('/');
    return slash == std::string_view::npos ? syspath : syspath.substr(slash + 1);
}

// Whether a real device backs the tty. A tty without a parent device is virtual (consoles, pty
// masters, the tty of the controlling terminal). The serial core registers a tty for every port
// its driver declares, found or not: the 8250 driver alone declares a fixed number of ttyS
// ports, and a port where no UART answered has UART type 0 (PORT_UNKNOWN) in its "type"
// attribute; opening it fails. Only serial-core ports have that attribute, and no real UART has
// type 0, so the rule holds for every serial-core driver and leaves USB ttys alone.
bool IsBackedByDevice(udev_device* tty) {
    if (udev_device_get_parent(tty) == nullptr) return false;
    const char* type = udev_device_get_sysattr_value(tty, "type");
    return type == nullptr || std::string_view(type) != "0";
}

// The device's /dev/serial/by-id/ link. udev keeps the links in its database; where it has none
// for the device, its DEVLINKS property (the same links, blank-separated) is read.
std::string ByIdLink(udev_device* tty) {
    udev_list_entry* link = nullptr;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(tty)) {
        const std::string_view path = udev_list_entry_get_name(link);
        if (path.starts_with(kByIdDirectory)) return std::string(path);
    }
    const char* property = udev_device_get_property_value(tty, "DEVLINKS");
    std::string_view links = property != nullptr ? property : "";
    while (!links.empty()) {
        const std::size_t blank = links.find(' ');
        const std::string_view path = links.substr(0, blank);
        if (path.starts_with(kByIdDirectory)) return std::string(path);
        links = blank == std::string_view::npos ? std::string_view() : links.substr(blank + 1);
    }
    return {};
}

// One tty the COM rule numbers and a device backs.
struct Found {
    std::string syspath;
    TtyPort port;
};

// Reads the tty subsystem. `details` adds the device node's links and the USB device's
// strings, which the COM names alone do not need. Sorted by COM number.
std::vector<Found> FindPorts(bool details) {
    std::vector<Found> found;
    UdevPtr<udev> context(udev_new());
    if (!context) return found;
    UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
        return found;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        // Most ttys of a system are virtual consoles and ptys: the name rules them out before
        // their sysfs entries are read.
        const std::optional<unsigned> number = platform::posix::ComNumberOfTty(SysnameOf(syspath));
        if (!number) continue;
        UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), syspath));
        if (!tty || !IsBackedByDevice(tty.get())) continue;
        Found item;
        item.syspath = syspath;
        TtyPort& port = item.port;
        port.comNumber = *number;
        port.comName = "COM" + std::to_string(*number);
        port.ttyName = std::string(SysnameOf(syspath));
        // The kernel names the node after the tty in devtmpfs even when udev has no record.
        const char* node = udev_device_get_devnode(tty.get());
        port.devicePath = node != nullptr ? node : "/dev/" + port.ttyName;
        if (details) {
            port.byIdPath = ByIdLink(tty.get());
            // The parent is owned by the tty's device record.
            if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device")) {
                const std::string vendor = Text(udev_device_get_sysattr_value(usb, "idVendor"));
                const std::string product = Text(udev_device_get_sysattr_value(usb, "idProduct"));
                if (!vendor.empty() || !product.empty()) port.usbVendorProduct = vendor + ":" + product;
                port.manufacturer = Text(udev_device_get_sysattr_value(usb, "manufacturer"));
                port.product = Text(udev_device_get_sysattr_value(usb, "product"));
                port.serial = Text(udev_device_get_sysattr_value(usb, "serial"));
            }
        }
        found.push_back(std::move(item));
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.port.comNumber < b.port.comNumber; });
    return found;
}

// A DevBroadcastDeviceInterface with its name, laid out as Win32 lays out the variable-length
// record: the name starts at dbcc_name and runs on past the declared end of the struct.
class InterfaceNotice {
public:
    explicit InterfaceNotice(const std::string& ttyName) {
        std::wstring name = L"\\\\?\\TTY#";
        name.append(ttyName.begin(), ttyName.end());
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

}  // namespace

std::vector<TtyPort> ListTtyPorts() {
    std::vector<TtyPort> ports;
    for (Found& item : FindPorts(true)) ports.push_back(std::move(item.port));
    return ports;
}

struct PosixDevices::Registration {
    afx::HWND window = nullptr;
    std::uint32_t flags = 0;
    Guid classGuid{};
};

struct PosixDevices::Monitor {
    UdevPtr<udev> context;
    UdevPtr<udev_monitor> monitor;
};

PosixDevices::PosixDevices() {
    // The monitor receives from the moment it is enabled: a port plugged in once the
    // constructor has returned is noticed.
    auto monitor = std::make_unique<Monitor>();
    monitor->context.reset(udev_new());
    if (monitor->context) monitor->monitor.reset(udev_monitor_new_from_netlink(monitor->context.get(), "udev"));
    if (!monitor->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor->monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor->monitor.get()) < 0) {
        return;
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) return;
    m_monitor = std::move(monitor);
    m_thread = std::thread([this] { Watch(); });
}

PosixDevices::~PosixDevices() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        while (write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    if (m_stopFd >= 0) close(m_stopFd);
}

void PosixDevices::Watch() {
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor->monitor.get()), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLHUP | POLLNVAL)) != 0) return;  // the monitor is gone for good
        if ((fds[0].revents & POLLIN) == 0) continue;
        UdevPtr<udev_device> device(udev_monitor_receive_device(m_monitor->monitor.get()));
        if (!device) continue;
        const std::string action = Text(udev_device_get_action(device.get()));
        const bool arrived = action == "add";
        if (!arrived && action != "remove") continue;
        const std::string syspath = Text(udev_device_get_syspath(device.get()));
        const std::string ttyName(SysnameOf(syspath));
        const std::optional<unsigned> number = platform::posix::ComNumberOfTty(ttyName);
        if (!number) continue;
        // A removed device is gone from sysfs, so only an arrival can be tested for a device.
        if (arrived && !IsBackedByDevice(device.get())) continue;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (arrived) m_removed.erase(syspath);
            else m_removed.insert(syspath);
        }
        Notify(ttyName, *number, arrived);
    }
}

// Runs on the watching thread with no lock held: the dialog's handler reads the port list back
// through QueryDosDevice. Each send waits for the UI thread; with no UI thread serving, or a
// window that is gone, it returns at once without running anything.
void PosixDevices::Notify(const std::string& ttyName, unsigned comNumber, bool arrived) {
    const afx::WPARAM event = arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    std::vector<afx::HWND> listeners;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& r : m_registrations) {
            if ((r->flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 || r->classGuid == GUID_DEVINTERFACE_COMPORT)
                listeners.push_back(r->window);
        }
    }
    for (afx::HWND window : listeners) {
        InterfaceNotice notice(ttyName);
        afx::SendMessage(window, afx::WM_DEVICECHANGE, event, notice.Param());
    }
    DevBroadcastPort record;
    const std::wstring name = L"COM" + std::to_wstring(comNumber);
    std::copy(name.begin(), name.end(), record.dbcp_name);
    afx::SendToTopLevelWindows(afx::WM_DEVICECHANGE, event, reinterpret_cast<afx::LPARAM>(&record));
}

std::uint32_t PosixDevices::QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) {
    std::vector<Found> found = FindPorts(false);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_removed.empty()) {
            // Entries whose sysfs directory has gone are no longer needed.
            std::erase_if(m_removed, [&](const std::string& path) {
                return std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.syspath == path; });
            });
            std::erase_if(found, [&](const Found& f) { return m_removed.count(f.syspath) != 0; });
        }
    }
    std::vector<std::wstring> names;
    names.reserve(found.size());
    std::size_t needed = 1;  // the empty name that ends the list
    for (const Found& f : found) {
        names.push_back(L"COM" + std::to_wstring(f.port.comNumber));
        needed += names.back().size() + 1;
    }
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

HDEVNOTIFY PosixDevices::RegisterDeviceNotification(afx::HWND window, const DevBroadcastDeviceInterface& filter,
                                                    std::uint32_t flags) {
    if (window == nullptr || filter.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return nullptr;
    auto registration = std::make_unique<Registration>(Registration{window, flags, filter.dbcc_classguid});
    std::lock_guard<std::mutex> guard(m_mutex);
    m_registrations.push_back(std::move(registration));
    return reinterpret_cast<HDEVNOTIFY>(m_registrations.back().get());
}

bool PosixDevices::UnregisterDeviceNotification(HDEVNOTIFY handle) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [&](const auto& r) { return reinterpret_cast<HDEVNOTIFY>(r.get()) == handle; });
    if (it == m_registrations.end()) return false;
    m_registrations.erase(it);
    return true;
}

}  // namespace platform::devices::posix
