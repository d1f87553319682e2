// The device layer over udev: the port list from the "tty" subsystem's members in sysfs, the
// ports' details from libudev, and the notices from a udev monitor watched on a thread of its own.
#include "platform/devices/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/posix/ttyadapter.h"
#include "platform/posix/ttydevices.h"
#include "platform/posix/ttynames.h"

namespace platform::devices {
namespace {

constexpr std::string_view kByIdDirectory = "/dev/serial/by-id/";
constexpr std::string_view kByPathDirectory = "/dev/serial/by-path/";

struct UdevUnref {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
    void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

std::string Text(const char* value) { return value != nullptr ? value : ""; }

// An ID as sysfs and lsusb write it, four lower-case hex digits; empty when sysfs had none.
std::string Hex4(const std::optional<std::uint16_t>& id) {
    if (!id) return {};
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(*id));
    return text;
}

// udev's "tty" subsystem: a class, whose members the kernel lists here as links to their
// devices. libudev's enumeration reads the same directory, then resolves every device through
// some hundred system calls; the list is read again at every port notice, so it is read here
// directly, and libudev is asked only about the ports that count.
constexpr const char* kTtyClass = "/sys/class/tty/";

// The ttys the COM rule numbers, as (number, name), in number order; whether a device backs
// each is for the caller to ask.
std::vector<std::pair<unsigned, std::string>> NumberedTtys() {
    std::vector<std::pair<unsigned, std::string>> found;
    DIR* directory = opendir(kTtyClass);
    if (directory == nullptr) return found;
    while (const dirent* entry = readdir(directory)) {
        // Most ttys of a system are virtual consoles and ptys: the name rules them out before
        // their sysfs entries are read.
        if (const std::optional<unsigned> number = platform::posix::ComNumberOfTty(entry->d_name))
            found.emplace_back(*number, entry->d_name);
    }
    closedir(directory);
    std::sort(found.begin(), found.end());
    return found;
}

// The device's link in `directory` (/dev/serial/by-id/). udev keeps the links in its database;
// where it has none for the device, its DEVLINKS property (the same links, blank-separated) is read.
std::string LinkIn(udev_device* tty, std::string_view directory) {
    udev_list_entry* link = nullptr;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(tty)) {
        const std::string_view path = udev_list_entry_get_name(link);
        if (path.starts_with(directory)) return std::string(path);
    }
    const char* property = udev_device_get_property_value(tty, "DEVLINKS");
    std::string_view links = property != nullptr ? property : "";
    while (!links.empty()) {
        const std::size_t blank = links.find(' ');
        const std::string_view path = links.substr(0, blank);
        if (path.starts_with(directory)) return std::string(path);
        links = blank == std::string_view::npos ? std::string_view() : links.substr(blank + 1);
    }
    return {};
}

}  // namespace

std::vector<TtyPort> ListTtyPorts() {
    std::vector<TtyPort> ports;
    UdevPtr<udev> context(udev_new());
    for (auto& [number, name] : NumberedTtys()) {
        if (!platform::posix::IsBackedByDevice(name)) continue;
        TtyPort port;
        port.comNumber = number;
        port.comName = "COM" + std::to_string(number);
        port.ttyName = name;
        port.devicePath = "/dev/" + name;  // devtmpfs names the node after the tty
        UdevPtr<udev_device> tty(context ? udev_device_new_from_subsystem_sysname(context.get(), "tty", name.c_str())
                                         : nullptr);
        if (tty) {
            if (const char* node = udev_device_get_devnode(tty.get())) port.devicePath = node;
            port.byIdPath = LinkIn(tty.get(), kByIdDirectory);
            port.byPathPath = LinkIn(tty.get(), kByPathDirectory);
            port.udevSerial = Text(udev_device_get_property_value(tty.get(), "ID_SERIAL"));
            port.usbInterface = Text(udev_device_get_property_value(tty.get(), "ID_USB_INTERFACE_NUM"));
            port.usbDriver = Text(udev_device_get_property_value(tty.get(), "ID_USB_DRIVER"));
        }
        // The USB device's identity is sysfs's, as the port layer gives it to the journal; where
        // udev's usb_id left no ID_USB_DRIVER, sysfs names the interface's bound driver too.
        if (const std::optional<comm::AdapterFacts> facts = platform::posix::ReadAdapterFacts(name)) {
            if (facts->usbVendorId || facts->usbProductId) {
                port.usbVendorProduct = Hex4(facts->usbVendorId) + ":" + Hex4(facts->usbProductId);
            }
            port.manufacturer = facts->manufacturer;
            port.product = facts->product;
            port.serial = facts->serial;
            if (port.usbDriver.empty()) port.usbDriver = facts->usbDriver;
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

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
        if (!device) {
            if (errno == ENOBUFS) {
                // Events were lost (the socket's buffer ran over): read every tty afresh.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_backed.clear();
            }
            continue;  // otherwise nothing that passed the filter
        }
        const std::string ttyName = Text(udev_device_get_sysname(device.get()));
        const std::optional<unsigned> number = platform::posix::ComNumberOfTty(ttyName);
        if (!number) continue;
        const std::string action = Text(udev_device_get_action(device.get()));
        const bool arrived = action == "add";
        if (action == "remove") {
            // udev may still show the device in sysfs for a moment: it is gone all the same.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_backed[ttyName] = false;
        } else {
            // Any other event may change what the tty is: it is read again when next asked.
            const bool backed = arrived && platform::posix::IsBackedByDevice(ttyName);
            std::lock_guard<std::mutex> guard(m_mutex);
            if (arrived) m_backed[ttyName] = backed;
            else m_backed.erase(ttyName);
            if (!backed) continue;
        }
        Notify(ttyName, *number, arrived);
    }
}

// Runs on the watching thread with no lock held: the dialog's handler reads the port list back
// through QueryDosDevice. With no UI thread serving, or a window that is gone, the sends return at
// once without running anything.
void PosixDevices::Notify(const std::string& ttyName, unsigned comNumber, bool arrived) {
    std::wstring interfaceName = L"\\\\?\\TTY#";
    interfaceName.append(ttyName.begin(), ttyName.end());
    interfaceName += L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    m_notices.Send(L"COM" + std::to_wstring(comNumber), interfaceName, arrived);
}

std::uint32_t PosixDevices::QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) {
    std::vector<std::pair<unsigned, std::string>> ttys = NumberedTtys();
    std::vector<std::wstring> names;
    names.reserve(ttys.size());
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only the ttys now in sysfs stay known: what was known of the others is no longer needed.
        std::map<std::string, bool> known;
        for (const auto& [number, name] : ttys) {
            bool backed = false;
            if (!Watching()) {
                backed = platform::posix::IsBackedByDevice(name);
            } else if (auto was = m_backed.find(name); was != m_backed.end()) {
                backed = was->second;
            } else {
                backed = platform::posix::IsBackedByDevice(name);
            }
            if (Watching()) known.emplace(name, backed);
            if (backed) names.push_back(L"COM" + std::to_wstring(number));
        }
        m_backed.swap(known);
    }
    return AnswerDosDeviceNames(names, buffer, size, error);
}

HDEVNOTIFY PosixDevices::RegisterDeviceNotification(afx::HWND window, const DevBroadcastDeviceInterface& filter,
                                                    std::uint32_t flags) {
    return m_notices.Register(window, filter, flags);
}

bool PosixDevices::UnregisterDeviceNotification(HDEVNOTIFY handle) { return m_notices.Unregister(handle); }

}  // namespace platform::devices
