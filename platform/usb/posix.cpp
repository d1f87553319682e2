/*
 * Lists USB devices and interfaces from udev and carries control transfers to them over libusb. A
 * list is a sorted snapshot whose entries are tested for presence again when they are read. An
 * interface's path text leads to OpenDeviceFile, which checks it against udev and opens the
 * matching libusb device. Both IoControl calls end in State::Request, which submits an
 * asynchronous transfer and sleeps until the callback on the one event thread reports its end.
 * Open files sit in a table under a mutex, and failure codes are kept per thread.
 */
#include "platform/usb/posix.h"

#include <libudev.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait/wait.h"
#include "platform/usb/transfer_block.h"

namespace platform::usb {
namespace {

namespace driver = platform::usb::driver;

// Kept per thread, so a failure on one thread does not replace the code another is about to read.
// Success does not clear it: it means something only right after a call that failed.
thread_local std::uint32_t t_lastError = 0;

void Fail(int code) {
    // Both positive errno values and negative libusb codes come here. A negative one wraps:
    // LIBUSB_ERROR_NO_DEVICE (-4) is stored as 4294967292, and casting back to int gives -4 again.
    t_lastError = static_cast<std::uint32_t>(code);
}

// ---- libudev ----

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;

std::string Attr(udev_device* device, const char* name) {
    // The text belongs to the device object, so it is copied before the device can be released. A
    // missing attribute and an empty one both give an empty string, which ParseNumber then
    // refuses.
    const char* value = udev_device_get_sysattr_value(device, name);
    return value != nullptr ? value : "";
}

// The whole text must be the number: "12" in base 10 gives 12, while "12a", " 12", "+12" and a
// value too big for unsigned give nullopt. Base 16 takes no "0x" prefix, which suits the sysfs
// attributes read here.
std::optional<unsigned> ParseNumber(std::string_view text, int base) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel's name of a device at a port: "<bus>-<port>[.<port>...]", bus and ports from 1.
struct PortName {
    unsigned bus = 0;
    std::vector<unsigned> ports;
};

// "1-2.4" gives bus 1 and ports {2, 4}. A root hub's "usb1" fails for want of a dash, and an
// interface's "1-2:1.0" fails because "2:1" is not a number, so success also means the name is a
// device's.
std::optional<PortName> ParsePortName(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    PortName parsed;
    const auto bus = ParseNumber(name.substr(0, dash), 10);
    if (!bus || *bus == 0 || *bus > 255) return std::nullopt;
    parsed.bus = *bus;
    std::string_view rest = name.substr(dash + 1);
    for (;;) {
        const std::size_t dot = rest.find('.');
        // Without a dot `dot` is npos and the substr takes all that is left, so the last port goes
        // through the same checks. An empty part, as in "1-2..3" or "1-", fails in ParseNumber.
        const auto port = ParseNumber(rest.substr(0, dot), 10);
        if (!port || *port == 0 || *port > 255) return std::nullopt;
        parsed.ports.push_back(*port);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (parsed.ports.size() > 7) return std::nullopt;  // USB allows five tiers of hubs below the root
    return parsed;
}

// The USB device named `sysname`, if it is present as the arrival with device address `devnum`.
UdevDevicePtr PresentUsbDevice(udev* context, const std::string& sysname, const std::string& devnum) {
    // The sysname stands for the port, not for the device: whatever is plugged in there next gets
    // the same name. The device number tells one arrival from the next, so both have to match.
    UdevDevicePtr device(udev_device_new_from_subsystem_sysname(context, "usb", sysname.c_str()));
    if (device == nullptr) return nullptr;
    const char* type = udev_device_get_devtype(device.get());
    if (type == nullptr || std::strcmp(type, "usb_device") != 0 || Attr(device.get(), "devnum") != devnum) {
        return nullptr;
    }
    return device;
}

bool StillPresent(const std::string& sysname, const std::string& devnum) {
    // A context of its own for each test keeps udev objects from being shared between threads.
    // When the answer is false the last error is already set, so callers return without calling
    // Fail themselves.
    UdevPtr context(udev_new());
    if (context == nullptr) {
        Fail(errno != 0 ? errno : ENOMEM);
        return false;
    }
    if (PresentUsbDevice(context.get(), sysname, devnum) != nullptr) return true;
    Fail(ENODEV);
    return false;
}

// An attribute that can no longer be read gives nullopt, not 0, so a device that leaves in the
// middle of a read is not taken for one with ID 0000.
std::optional<std::uint16_t> HexId(udev_device* device, const char* name) {
    const auto value = ParseNumber(Attr(device, name), 16);
    if (!value || *value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string HardwareId(std::uint16_t vendorId, std::uint16_t productId) {
    // The longest result, four hex digits for each ID, is 21 characters and the terminator, so 32
    // bytes do not cut it.
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", vendorId, productId);
    return text;
}

// ---- the lists ----

struct DeviceEntry {
    std::string sysname, devnum;
    std::wstring instanceId;
};
// What a DeviceList pointer given to callers really points at. The cast functions below only undo
// that disguise and check nothing, so a pointer must go back to the calls of its own kind of list.
struct PosixDeviceList {
    std::vector<DeviceEntry> entries;
};

struct InterfaceEntry {
    // Compared number by number, so port 2 comes before port 10, where the text "1-10" would sort
    // before "1-2". Interface 0 of the device at 1-2.4 has {1, 2, 4, 0}.
    std::vector<unsigned> order;  // bus, ports..., interface number
    std::string sysname, devnum;  // of the device
    std::string path, instanceId, location;
};
struct PosixInterfaceList {
    std::vector<InterfaceEntry> entries;
};

PosixDeviceList* AsPosixDeviceList(DeviceList* list) {
    return reinterpret_cast<PosixDeviceList*>(list);
}
PosixInterfaceList* AsPosixInterfaceList(InterfaceList* list) {
    return reinterpret_cast<PosixInterfaceList*>(list);
}

// Every present USB device node of type `devtype`, each with a reference the caller owns.
std::vector<UdevDevicePtr> EnumerateUsb(udev* context, const char* devtype) {
    // A failure at any step gives an empty vector, which callers cannot tell from a bus with
    // nothing on it.
    std::vector<UdevDevicePtr> found;
    UdevEnumeratePtr enumerate(udev_enumerate_new(context));
    if (enumerate == nullptr || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return found;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevDevicePtr device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        if (device == nullptr) continue;  // left while the list was read
        // The "usb" subsystem holds devices and their interfaces side by side; the devtype
        // ("usb_device" or "usb_interface") picks one kind.
        const char* type = udev_device_get_devtype(device.get());
        if (type != nullptr && std::strcmp(type, devtype) == 0) found.push_back(std::move(device));
    }
    return found;
}

// ---- device files and transfers ----

struct OpenFile {
    // Closed by CloseDeviceFile or the layer's destructor, not by this struct: dropping the last
    // shared_ptr frees the record and leaves the handle open.
    libusb_device_handle* handle = nullptr;
    std::string sysname, devnum;  // the device's port name and address, for the presence test
    std::string nodeName;         // its usbfs node: the driver's name for it
};

// One control transfer in flight; lives on the issuing caller's stack until its callback has run.
struct Flight {
    // Guards `done`, which the event thread writes and the issuing caller reads.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
    // Runs on the event thread. It reads nothing of the transfer's result: the issuing caller does
    // that once it has seen `done`.
    auto* flight = static_cast<Flight*>(transfer->user_data);
    // Notified with the lock held: once the caller sees `done` it may free the flight.
    std::lock_guard<std::mutex> guard(flight->mutex);
    flight->done = true;
    flight->ended.notify_all();
}

struct TransferOutcome {
    std::uint32_t driverStatus, usbStatus;
    int error;  // the libusb error of a failure, 0 on success
};

TransferOutcome OutcomeOf(libusb_transfer_status status) {
    // The first two values go into the reply header the caller gets, the third to the last error.
    // Statuses without a case of their own, LIBUSB_TRANSFER_ERROR among them, count as a device
    // that did not respond.
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return {driver::kDriverStatusSuccess, driver::kUsbStatusSuccess, 0};
        case LIBUSB_TRANSFER_STALL:
            return {driver::kDriverStatusUnsuccessful, driver::kUsbStatusStall, LIBUSB_ERROR_PIPE};
        case LIBUSB_TRANSFER_TIMED_OUT:
            return {driver::kDriverStatusIoTimeout, driver::kUsbStatusTimeout, LIBUSB_ERROR_TIMEOUT};
        case LIBUSB_TRANSFER_NO_DEVICE:
            return {driver::kDriverStatusNoSuchDevice, driver::kUsbStatusDeviceGone, LIBUSB_ERROR_NO_DEVICE};
        case LIBUSB_TRANSFER_OVERFLOW:
            return {driver::kDriverStatusUnsuccessful, driver::kUsbStatusDataOverrun, LIBUSB_ERROR_OVERFLOW};
        case LIBUSB_TRANSFER_CANCELLED:
            return {driver::kDriverStatusCancelled, driver::kUsbStatusCancelled, LIBUSB_ERROR_INTERRUPTED};
        default:
            return {driver::kDriverStatusUnsuccessful, driver::kUsbStatusNotResponding, LIBUSB_ERROR_IO};
    }
}

// The header's time-out in seconds as libusb's milliseconds (0: none), cut to what libusb holds.
unsigned int TimeoutMs(std::uint32_t seconds) {
    // Multiplied in 64 bits so that it cannot wrap: 4294968 seconds make 4294968000 ms, above a
    // 32-bit UINT_MAX of 4294967295, and are cut to that, where a 32-bit product would come out as
    // 704 ms.
    const std::uint64_t ms = std::uint64_t{seconds} * 1000;
    return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(ms);
}

}  // namespace

struct PosixUsb::State {
    std::uint16_t vendorId;
    std::uint16_t productId;
    Guid interfaceClass;

    // Null when libusb could not start; no event thread runs then. Listing devices needs only udev
    // and still works, while listing the bridge interfaces and opening files fail.
    libusb_context* context = nullptr;
    std::thread events;
    std::atomic<bool> stopping{false};

    // Guards `files` and `nextFile`. It is held for table work only, not across a transfer or a
    // libusb open or close, so a slow device does not block calls on other files.
    mutable std::mutex filesMutex;
    std::map<DeviceFile, std::shared_ptr<OpenFile>> files;
    // Counts up with each open and is not turned back by a close, so a number kept after its file
    // was closed finds nothing instead of someone else's file.
    DeviceFile nextFile = 0x100;

    // Returns a shared owner, so the record outlives the lock even if the file is taken out of the
    // table meanwhile. Null for a number that is not open.
    std::shared_ptr<OpenFile> Find(DeviceFile file) const {
        std::lock_guard<std::mutex> guard(filesMutex);
        const auto it = files.find(file);
        return it != files.end() ? it->second : nullptr;
    }

    // The request on an open file; `deadline` empty waits until the transfer ends.
    IoResult Request(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::optional<wait::WaitClock::time_point> deadline);
};

PosixUsb::PosixUsb(std::uint16_t vendorId, std::uint16_t productId, const Guid& interfaceClass)
    : m_state(std::make_unique<State>()) {
    m_state->vendorId = vendorId;
    m_state->productId = productId;
    m_state->interfaceClass = interfaceClass;
    const int result = libusb_init(&m_state->context);
    if (result != LIBUSB_SUCCESS) {
        Fail(result);
        // The null context is the mark of a failed start that the other methods and the destructor
        // test.
        m_state->context = nullptr;
        return;
    }
    // One thread handles every event of the context: completions, libusb's own time-outs, and
    // devices that leave with transfers in flight. It ends when the layer goes away.
    State* state = m_state.get();
    // Takes the State's address, not `this`: the State stays where it is on the heap until the
    // destructor, which joins this thread first.
    state->events = std::thread([state] {
        while (!state->stopping.load(std::memory_order_acquire)) {
            // The one-second limit bounds how long a stop can go unnoticed if the interrupt does
            // not break the wait; normally the destructor's interrupt ends it at once.
            timeval interval{1, 0};
            libusb_handle_events_timeout_completed(state->context, &interval, nullptr);
        }
    });
}

PosixUsb::~PosixUsb() {
    if (m_state->context == nullptr) return;
    // The order matters. The flag is set before the interrupt, so that the woken thread sees it
    // and leaves its loop; the thread is joined before the context it uses goes; and the handles
    // are closed before libusb_exit, which expects none open. The table is read without its lock,
    // so no other call may still be running on this object.
    m_state->stopping.store(true, std::memory_order_release);
    libusb_interrupt_event_handler(m_state->context);
    m_state->events.join();
    for (auto& [file, open] : m_state->files) libusb_close(open->handle);
    m_state->files.clear();
    libusb_exit(m_state->context);
}

// ---- present USB devices ----

DeviceList* PosixUsb::GetPresentUsbDevices() {
    UdevPtr context(udev_new());
    if (context == nullptr) {
        Fail(errno != 0 ? errno : ENOMEM);
        return nullptr;
    }
    // Owned by the caller from the return on, until DestroyDeviceList. An empty list is a success;
    // only null means failure.
    auto* list = new PosixDeviceList;
    for (const UdevDevicePtr& device : EnumerateUsb(context.get(), "usb_device")) {
        const std::string sysname = udev_device_get_sysname(device.get());
        if (!ParsePortName(sysname)) continue;  // a root hub ("usbN")
        const auto vendor = HexId(device.get(), "idVendor");
        const auto product = HexId(device.get(), "idProduct");
        if (!vendor || !product) continue;  // left while it was read
        // For a device 1234:ABCD at port 1-2 this is USB\VID_1234&PID_ABCD\1-2. The text is plain
        // ASCII, so widening it character by character is enough.
        const std::string id = HardwareId(*vendor, *product) + "\\" + sysname;
        list->entries.push_back({sysname, Attr(device.get(), "devnum"), std::wstring(id.begin(), id.end())});
    }
    // udev promises no useful order, so sorting makes an index mean the same from one list to the
    // next while the devices stay the same. This order is by text: "1-10" comes before "1-2".
    std::sort(list->entries.begin(), list->entries.end(),
              [](const DeviceEntry& a, const DeviceEntry& b) { return a.sysname < b.sysname; });
    return reinterpret_cast<DeviceList*>(list);
}

std::uint32_t PosixUsb::GetUsbDeviceId(DeviceList* list, std::uint32_t index, wchar_t* buffer,
                                       std::uint32_t size, std::uint32_t* required) {
    // A null buffer passes only with size 0.
    if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
    const auto& entries = AsPosixDeviceList(list)->entries;
    if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
    const DeviceEntry& entry = entries[index];
    // The list may be old by now. A device that has left gives ERROR_GEN_FAILURE, not
    // ERROR_NO_MORE_ITEMS, so a caller walking the indexes can tell a gap from the end.
    if (!StillPresent(entry.sysname, entry.devnum)) return ERROR_GEN_FAILURE;
    return AnswerText(entry.instanceId, buffer, size, required);
}

void PosixUsb::DestroyDeviceList(DeviceList* list) {
    delete AsPosixDeviceList(list);
}

// ---- bridge interfaces ----

InterfaceList* PosixUsb::GetPresentInterfaces(const Guid& interfaceClass) {
    // A class this layer does not serve has no interfaces, which is an empty list and not an
    // error.
    if (!(interfaceClass == m_state->interfaceClass))
        return reinterpret_cast<InterfaceList*>(new PosixInterfaceList);
    // Without libusb no interface could be opened: the driver's list cannot be made.
    if (m_state->context == nullptr) return nullptr;
    auto* list = new PosixInterfaceList;
    UdevPtr context(udev_new());
    if (context == nullptr) {
        Fail(errno != 0 ? errno : ENOMEM);
        delete list;
        return nullptr;
    }
    for (const UdevDevicePtr& interface : EnumerateUsb(context.get(), "usb_interface")) {
        // The parent is borrowed from `interface` and lives as long as it does, so it is not
        // wrapped in a UdevDevicePtr: that would release a reference never taken.
        udev_device* device =
            udev_device_get_parent_with_subsystem_devtype(interface.get(), "usb", "usb_device");
        if (device == nullptr) continue;
        const auto vendor = HexId(device, "idVendor");
        const auto product = HexId(device, "idProduct");
        // An empty optional is unequal to any ID, so an unreadable attribute is skipped here too,
        // and both values exist further down.
        if (vendor != m_state->vendorId || product != m_state->productId) continue;
        const std::string sysname = udev_device_get_sysname(device);
        const std::optional<PortName> port = ParsePortName(sysname);
        const auto number = ParseNumber(Attr(interface.get(), "bInterfaceNumber"), 16);
        if (!port || !number || *number > 0xFF) continue;
        InterfaceEntry entry;
        entry.order.push_back(port->bus);
        entry.order.insert(entry.order.end(), port->ports.begin(), port->ports.end());
        entry.order.push_back(*number);
        entry.sysname = sysname;
        entry.devnum = Attr(device, "devnum");
        entry.location = udev_device_get_sysname(interface.get());
        // The text OpenDeviceFile takes apart again: interface 1-2:1.0 of the device with address
        // 5 gives "libusb:1-2:1.0@5". The address ties the path to this arrival, so it stops
        // working once the device is plugged in again.
        entry.path = "libusb:" + entry.location + "@" + entry.devnum;
        // "&MI_" and two hex digits with the terminator take 7 bytes; the 0xFF limit above keeps
        // the number to two digits.
        char mi[8];
        std::snprintf(mi, sizeof(mi), "&MI_%02X", *number);
        entry.instanceId = HardwareId(*vendor, *product) + mi + "\\" + sysname;
        list->entries.push_back(std::move(entry));
    }
    std::sort(list->entries.begin(), list->entries.end(),
              [](const InterfaceEntry& a, const InterfaceEntry& b) { return a.order < b.order; });
    return reinterpret_cast<InterfaceList*>(list);
}

std::uint32_t PosixUsb::EnumInterface(InterfaceList* list, std::uint32_t index) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    const auto& entries = AsPosixInterfaceList(list)->entries;
    if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
    return StillPresent(entries[index].sysname, entries[index].devnum) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

namespace {

// The shared body of the three text queries, which differ only in the member `field` points to.
// EnumInterface checks the index and the presence, so the entry can be indexed directly
// afterwards.
std::uint32_t InterfaceQuery(PosixUsb& usb, InterfaceList* list, std::uint32_t index,
                             std::string InterfaceEntry::*field, char* buffer, std::uint32_t size,
                             std::uint32_t* required) {
    if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
    const std::uint32_t taken = usb.EnumInterface(list, index);
    if (taken != ERROR_SUCCESS) return taken;
    return AnswerText(AsPosixInterfaceList(list)->entries[index].*field, buffer, size, required);
}

}  // namespace

std::uint32_t PosixUsb::GetInterfacePath(InterfaceList* list, std::uint32_t index, char* buffer,
                                         std::uint32_t size, std::uint32_t* required) {
    return InterfaceQuery(*this, list, index, &InterfaceEntry::path, buffer, size, required);
}

std::uint32_t PosixUsb::GetInterfaceInstanceId(InterfaceList* list, std::uint32_t index, char* buffer,
                                               std::uint32_t size, std::uint32_t* required) {
    return InterfaceQuery(*this, list, index, &InterfaceEntry::instanceId, buffer, size, required);
}

std::uint32_t PosixUsb::GetInterfaceLocation(InterfaceList* list, std::uint32_t index, char* buffer,
                                             std::uint32_t size, std::uint32_t* required) {
    return InterfaceQuery(*this, list, index, &InterfaceEntry::location, buffer, size, required);
}

void PosixUsb::DestroyInterfaceList(InterfaceList* list) {
    delete AsPosixInterfaceList(list);
}

// ---- device files ----

DeviceFile PosixUsb::OpenDeviceFile(std::string_view path) {
    constexpr std::string_view prefix = "libusb:";
    // Searched from the end. Once the prefix is known to match, the '@' cannot lie within it, so
    // the length computed for the interface name does not go below zero.
    const std::size_t at = path.rfind('@');
    if (m_state->context == nullptr || path.substr(0, prefix.size()) != prefix ||
        at == std::string_view::npos) {
        Fail(LIBUSB_ERROR_NOT_FOUND);
        return InvalidDeviceFile;
    }
    // "<port name>:<configuration>.<interface>@<address>"
    const std::string interfaceName(path.substr(prefix.size(), at - prefix.size()));
    const std::string devnum(path.substr(at + 1));
    const std::size_t colon = interfaceName.find(':');
    const std::string sysname = interfaceName.substr(0, colon);
    // The number is for comparing with libusb's address, the text for comparing with udev's
    // devnum. "05" therefore parses but finds no device, since sysfs writes "5".
    const auto address = ParseNumber(devnum, 10);
    if (colon == std::string::npos || !ParsePortName(sysname) || !address || *address > 255) {
        Fail(LIBUSB_ERROR_NOT_FOUND);
        return InvalidDeviceFile;
    }
    UdevPtr context(udev_new());
    UdevDevicePtr device = context ? PresentUsbDevice(context.get(), sysname, devnum) : nullptr;
    // The interface is looked up as well as its device, because a change of configuration can take
    // it away while the device stays at the same address.
    UdevDevicePtr interface(
        context ? udev_device_new_from_subsystem_sysname(context.get(), "usb", interfaceName.c_str())
                : nullptr);
    const auto bus = device ? ParseNumber(Attr(device.get(), "busnum"), 10) : std::nullopt;
    if (device == nullptr || interface == nullptr || !bus ||
        HexId(device.get(), "idVendor") != m_state->vendorId ||
        HexId(device.get(), "idProduct") != m_state->productId) {
        Fail(LIBUSB_ERROR_NO_DEVICE);
        return InvalidDeviceFile;
    }

    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(m_state->context, &devices);
    if (count < 0) {
        Fail(static_cast<int>(count));
        return InvalidDeviceFile;
    }
    libusb_device_handle* handle = nullptr;
    // Stands when no device in libusb's list matches, as when it left after udev was asked.
    int result = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < count; ++i) {
        // udev and libusb share no object for a device; bus number and address together are what
        // both know it by.
        if (libusb_get_bus_number(devices[i]) == *bus && libusb_get_device_address(devices[i]) == *address) {
            result = libusb_open(devices[i], &handle);
            break;
        }
    }
    // The 1 also drops the list's reference to each device. The opened handle holds one of its
    // own, so this is right after the open and would be too early before it.
    libusb_free_device_list(devices, 1);
    if (result != LIBUSB_SUCCESS) {
        Fail(result);
        return InvalidDeviceFile;
    }
    auto open = std::make_shared<OpenFile>();
    open->handle = handle;
    open->sysname = sysname;
    open->devnum = devnum;
    char node[32];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", *bus, *address);
    open->nodeName = node;
    std::lock_guard<std::mutex> guard(m_state->filesMutex);
    const DeviceFile file = m_state->nextFile++;
    m_state->files.emplace(file, std::move(open));
    return file;
}

void PosixUsb::CloseDeviceFile(DeviceFile file) {
    std::shared_ptr<OpenFile> open;
    {
        std::lock_guard<std::mutex> guard(m_state->filesMutex);
        const auto it = m_state->files.find(file);
        if (it == m_state->files.end()) return;
        // Taken out of the table under the lock and closed after it, so new requests no longer
        // find the file while libusb closes it. A number that is not open, such as one closed
        // before, is ignored.
        open = std::move(it->second);
        m_state->files.erase(it);
    }
    libusb_close(open->handle);
}

std::size_t PosixUsb::OpenFileCount() const {
    std::lock_guard<std::mutex> guard(m_state->filesMutex);
    return m_state->files.size();
}

// ---- driver requests ----

IoResult PosixUsb::State::Request(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                                  void* out, std::uint32_t outSize,
                                  std::optional<wait::WaitClock::time_point> deadline) {
    const std::shared_ptr<OpenFile> open = Find(file);
    if (open == nullptr) {
        Fail(LIBUSB_ERROR_INVALID_PARAM);
        return {Status::Refused, 0};
    }
    // Answered from what was stored at the open: nothing is sent to the device, and `deadline`
    // plays no part.
    if (code == BRIDGE_IOCTL_NAME) {
        // The name stays non-empty while the device is present; a device that has left has none.
        if (!StillPresent(open->sysname, open->devnum)) return {Status::Refused, 0};
        const std::uint32_t bytes =
            driver::WriteName(open->nodeName.data(), open->nodeName.size(), out, outSize);
        if (bytes == 0) {
            Fail(LIBUSB_ERROR_INVALID_PARAM);
            return {Status::Refused, 0};
        }
        return {Status::Ok, bytes};
    }
    if (code != BRIDGE_IOCTL_CONTROL_TRANSFER) {
        Fail(LIBUSB_ERROR_NOT_SUPPORTED);
        return {Status::Refused, 0};
    }
    const std::optional<driver::ControlBlock> block = driver::ParseControlBlock(in, inSize, out, outSize);
    if (!block) {
        Fail(LIBUSB_ERROR_INVALID_PARAM);
        return {Status::Refused, 0};
    }
    // Tested before anything is sent, so a cancelled worker causes no traffic on the bus.
    if (wait::WorkerWaitsCancelled()) {
        Fail(LIBUSB_ERROR_INTERRUPTED);
        return {Status::Cancelled, 0};  // nothing issued
    }

    // libusb wants the 8-byte setup packet and the data in one block: a wLength of 18 makes 26
    // bytes. This private copy also means libusb does not touch the caller's `in` and `out`.
    std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + block->wLength, 0);
    // Has to come before libusb_fill_control_transfer, which reads wLength back from this packet
    // to set the transfer's length.
    libusb_fill_control_setup(buffer.data(), block->bmRequestType, block->bRequest, block->wValue,
                              block->wIndex, block->wLength);
    if (!block->DeviceToHost() && block->wLength > 0) {
        std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE,
                    static_cast<const std::uint8_t*>(in) + DriverTransferHeader::Size, block->wLength);
    }
    std::unique_ptr<libusb_transfer, void (*)(libusb_transfer*)> transfer(libusb_alloc_transfer(0),
                                                                          libusb_free_transfer);
    if (transfer == nullptr) {
        Fail(LIBUSB_ERROR_NO_MEM);
        return {Status::Refused, 0};
    }
    Flight flight;
    libusb_fill_control_transfer(transfer.get(), open->handle, buffer.data(), TransferDone, &flight,
                                 TimeoutMs(block->timeout));
    const int submitted = libusb_submit_transfer(transfer.get());
    // A transfer that was not accepted gets no callback, so returning without waiting for the
    // flight is right here and only here.
    if (submitted != LIBUSB_SUCCESS) {
        Fail(submitted);
        return {Status::Refused, 0};
    }

    bool cutShort = false;  // the caller's wait ran out, or the waits were cancelled
    {
        // From here a cancel of the waits cancels the transfer; the hook goes before the transfer.
        libusb_transfer* inFlight = transfer.get();
        // The callback needs the flight's mutex, but cancelling only asks for the end and does not
        // wait for it, so this may run on another thread while the caller sleeps below.
        wait::CancelHook hook([inFlight] { libusb_cancel_transfer(inFlight); });
        bool ended = false;
        // Tested again now that the hook is in place: a cancel that came after the first test but
        // before the hook would otherwise go unseen.
        if (!wait::WorkerWaitsCancelled()) {
            std::unique_lock<std::mutex> lock(flight.mutex);
            const auto isDone = [&] { return flight.done || wait::WorkerWaitsCancelled(); };
            if (deadline) {
                // A deadline already past still lets `isDone` be tested once, so a transfer that
                // has finished by then counts as ended.
                flight.ended.wait_until(lock, *deadline, isDone);
            } else {
                flight.ended.wait(lock, isDone);
            }
            ended = flight.done;
        }
        if (!ended) {
            cutShort = true;
            // The lock from the wait is gone by now, which lets the callback take it. If the
            // transfer has just ended the cancel has no effect.
            libusb_cancel_transfer(inFlight);
        }
        // Reaped: the transfer's end is awaited whatever cut the wait short, since it owns the
        // buffer until then. A cancelled transfer ends promptly; one whose device left ends as
        // the event thread sees the device go.
        std::unique_lock<std::mutex> lock(flight.mutex);
        // Has no time limit, so the call can return somewhat after `deadline`. It returns at once
        // when the transfer is already done.
        flight.ended.wait(lock, [&] { return flight.done; });
    }

    const libusb_transfer_status status = transfer->status;
    // A transfer that completed just before the cancel reached it keeps its result, since the
    // device has carried it out. Any other end after a cut wait is reported as the cut. libusb's
    // own time-out without a cut goes on below and becomes Failed with a reply header.
    if (status == LIBUSB_TRANSFER_CANCELLED || (cutShort && status != LIBUSB_TRANSFER_COMPLETED)) {
        Fail(LIBUSB_ERROR_INTERRUPTED);
        // The cancelled waits are asked about last, so they win over a deadline that ran out at
        // the same time. The caller's `out` has not been written.
        return {wait::WorkerWaitsCancelled() ? Status::Cancelled : Status::TimedOut, 0};
    }
    // Ended by itself: the reply is the header with the statuses, and the data moved.
    const auto moved = static_cast<std::uint32_t>(std::max(transfer->actual_length, 0));
    const TransferOutcome outcome = OutcomeOf(status);
    auto* reply = static_cast<std::uint8_t*>(out);
    driver::WriteReplyHeader(*block, reply, outcome.driverStatus, outcome.usbStatus, moved);
    // libusb's actual_length leaves out the setup packet, so the data is read from behind it and
    // written behind the reply header.
    if (moved > 0)
        std::memcpy(reply + DriverTransferHeader::Size, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, moved);
    if (outcome.error != 0) {
        Fail(outcome.error);
        // The byte count is 0 although the reply header in `out` has been written; the statuses in
        // it say what went wrong.
        return {Status::Failed, 0};
    }
    return {Status::Ok, DriverTransferHeader::Size + moved};
}

IoResult PosixUsb::IoControl(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                             void* out, std::uint32_t outSize, std::chrono::milliseconds wait) {
    // A wait too long for the clock to hold is as good as no limit.
    const wait::WaitClock::time_point now = wait::WaitClock::now();
    std::optional<wait::WaitClock::time_point> deadline;
    // Compared with the time left on the clock because now + wait would overflow for something
    // like milliseconds::max(); such a wait leaves `deadline` empty. A negative wait counts as 0:
    // the transfer is still issued, then cancelled unless it has already ended.
    if (wait <
        std::chrono::duration_cast<std::chrono::milliseconds>(wait::WaitClock::time_point::max() - now)) {
        deadline = now + std::max(wait, std::chrono::milliseconds(0));
    }
    return m_state->Request(file, code, in, inSize, out, outSize, deadline);
}

IoResult PosixUsb::IoControlSync(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize) {
    IoResult result = m_state->Request(file, code, in, inSize, out, outSize, std::nullopt);
    // Callers of this form do not get Refused: a request that was never issued looks like one that
    // failed, and the last error tells them apart. Cancelled passes through unchanged.
    if (result.status == Status::Refused) result.status = Status::Failed;
    return result;
}

std::uint32_t PosixUsb::LastOsError() const {
    // Has to be called on the thread whose call failed, before another failing call there replaces
    // the code.
    return t_lastError;
}

}  // namespace platform::usb
