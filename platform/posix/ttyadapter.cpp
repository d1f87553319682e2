#include "platform/posix/ttyadapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform::posix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDevices = "/sys/devices/";

// Where the link at `path` points, with a relative target taken from the link's folder and
// folded lexically (sysfs links are relative and name no further links on the way); nullopt when
// `path` is no link.
std::optional<fs::path> LinkedPath(const fs::path& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return std::nullopt;
    const fs::path to(std::string(target, static_cast<std::size_t>(length)));
    return (to.is_absolute() ? to : path.parent_path() / to).lexically_normal();
}

// The last part of where the link at `path` points ("ftdi_sio" of a driver link); empty when it
// is no link.
std::string LinkName(const fs::path& path) {
    const std::optional<fs::path> target = LinkedPath(path);
    return target ? target->filename().string() : std::string();
}

// A sysfs attribute as the kernel writes it, less its closing line break; nullopt when it cannot
// be read.
std::optional<std::string> Attribute(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0 && text.size() < 4096;)
        text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string Text(const fs::path& path) { return Attribute(path).value_or(std::string()); }

// A hexadecimal attribute of at most 16 bits ("0403", as sysfs writes IDs and bcdDevice).
std::optional<std::uint16_t> Hex16(const fs::path& path) {
    const std::optional<std::string> text = Attribute(path);
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    if (*end != '\0' || text->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint32_t> Decimal(const fs::path& path) {
    const std::optional<std::string> text = Attribute(path);
    if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
}

bool Exists(const fs::path& path) { return access(path.c_str(), F_OK) == 0; }

// The links in `folder` that point at `node`, by their full names, in name order.
std::vector<std::string> LinksTo(const fs::path& folder, const fs::path& node) {
    std::vector<std::string> links;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return links;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const fs::path link = folder / entry->d_name;
        if (LinkedPath(link) == node) links.push_back(link.string());
    }
    closedir(directory);
    std::sort(links.begin(), links.end());
    return links;
}

}  // namespace

std::optional<std::string> FtdiChip(std::uint16_t bcdDevice, bool hasLatencyTimer) {
    switch (bcdDevice) {
        case 0x200: return hasLatencyTimer ? "FT232B" : "FT232A";
        case 0x400: return "FT232B";
        case 0x500: return "FT2232C/D";
        case 0x600: return "FT232R";
        case 0x700: return "FT2232H";
        case 0x800: return "FT4232H";
        case 0x900: return "FT232H";
        case 0x1000: return "FT-X";
        case 0x2800: return "FT2233HP";
        case 0x2900: return "FT4233HP";
        case 0x3000: return "FT2232HP";
        case 0x3100: return "FT4232HP";
        case 0x3200: return "FT233HP";
        case 0x3300: return "FT232HP";
        case 0x3600: return "FT4232HA";
        default: break;
    }
    if (bcdDevice < 0x200) return "SIO";
    return std::nullopt;  // "unknown device type": the driver does not bind
}

std::optional<comm::AdapterFacts> ReadAdapterFacts(std::string_view ttyName, std::string_view devRoot) {
    if (ttyName.empty() || ttyName == "." || ttyName == ".." || ttyName.find('/') != std::string_view::npos ||
        ttyName.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path entry = fs::path("/sys/class/tty") / std::string(ttyName);
    const std::optional<fs::path> tty = LinkedPath(entry);
    if (!tty) return std::nullopt;
    // Only a device sysfs keeps under /sys/devices, outside its virtual folder, backs a tty.
    const std::optional<fs::path> device = LinkedPath(*tty / "device");
    if (!device || !device->string().starts_with(kDevices) ||
        device->string().starts_with(std::string(kDevices) + "virtual/")) {
        return std::nullopt;
    }

    comm::AdapterFacts facts;
    // Since Linux 6.5 a serial-core tty's device is a port of the serial-base bus, under a
    // controller of that bus (drivers "port" and "ctrl"), under the UART's own device: the UART's
    // driver is the first above the serial-base devices.
    fs::path driven = *device;
    while (LinkName(driven / "subsystem") == "serial-base" && driven.parent_path().string().starts_with(kDevices))
        driven = driven.parent_path();
    facts.driver = LinkName(driven / "driver");
    facts.latencyTimerMs = Decimal(*device / "latency_timer");

    // The nearest USB interface and USB device above the tty's device (a cdc_acm tty's device is
    // its interface): an interface has bInterfaceNumber, a USB device idVendor.
    std::optional<fs::path> interface, usb;
    for (fs::path at = *device; at.string().starts_with(kDevices); at = at.parent_path()) {
        if (!interface && Exists(at / "bInterfaceNumber")) interface = at;
        if (Exists(at / "idVendor")) {
            usb = at;
            break;
        }
    }
    if (usb) {
        if (interface) facts.usbDriver = LinkName(*interface / "driver");
        facts.usbVendorId = Hex16(*usb / "idVendor");
        facts.usbProductId = Hex16(*usb / "idProduct");
        facts.bcdDevice = Hex16(*usb / "bcdDevice");
        facts.serial = Text(*usb / "serial");
        facts.manufacturer = Text(*usb / "manufacturer");
        facts.product = Text(*usb / "product");
    }
    if (facts.driver == "ftdi_sio" && facts.bcdDevice) {
        facts.chip = FtdiChip(*facts.bcdDevice, Exists(*device / "latency_timer")).value_or(std::string());
    }

    const fs::path dev(devRoot);
    const fs::path node = dev / std::string(ttyName);
    facts.byId = LinksTo(dev / "serial/by-id", node);
    facts.byPath = LinksTo(dev / "serial/by-path", node);
    return facts;
}

}  // namespace platform::posix
