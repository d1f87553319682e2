// An umockdev testbed for tests: emulated serial ports in the kernel's own sysfs layout, with
// their /dev nodes, and the add/remove uevents a udev monitor sees when they come and go.
//
// The process must run under umockdev-wrapper (the test targets do). Create the Testbed first,
// then ask Active(): only then do /sys and /dev name the testbed; without it they are the
// machine's own and a test must skip.
//
// Every tty made with a node gets a /dev/<name> backed by a pseudo-terminal: MasterFd() is the
// far end of its wire, and an ioctl handler attached (umockdev_testbed_attach_ioctl) to its
// devNode before the program opens it sees the program's ioctls (modem lines, termios2).
// umockdev cannot make the same /dev node twice in one testbed, so a test that plugs a port in
// again either gives it a new name or makes it without a node (sysfs and udev's records only).
// Each USB device is a new one on bus 1 (1-1, 1-2, ...), with a serial number of its own unless
// one is given. A USB tty has udev's by-id and by-path links and its ID_SERIAL, ID_USB_INTERFACE_NUM
// and ID_USB_DRIVER.
#pragma once

#include <umockdev.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace umocktest {

// One emulated tty and the devices that were made with it.
struct Tty {
    std::string name;                // "ttyUSB0"
    std::string sysPath;             // /sys/devices/.../tty/ttyUSB0
    std::string devNode;             // "/dev/ttyUSB0"; empty when made without a node
    std::vector<std::string> owned;  // sysfs paths made for this tty, leaf (the tty) first
};

// What a USB device says about itself.
struct UsbIdentity {
    std::string vendorId = "1a2b";   // four lower-case hex digits, as sysfs writes them
    std::string productId = "3c4d";
    std::string manufacturer = "Quintara Labs";
    std::string product = "Test UART";
    std::string serial;  // empty: a serial number of the testbed's own, different for each device
    std::string driver{};  // of its serial interface; empty: the family's own (ftdi_sio, cdc_acm)
    std::string bcdDevice{};     // "0600"; empty: the device has no such attribute
    std::string portDriver{};    // of a converter's usb-serial port ("ch341-uart"); empty: the interface's
    std::string latencyTimer{};  // a converter port's latency_timer ("16"); empty: the port has none
};

class Testbed {
public:
    Testbed() : m_testbed(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(m_testbed); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // True when /sys and /dev are the testbed's (the preload library is active).
    static bool Active() { return umockdev_in_mock_environment(); }
    UMockdevTestbed* Get() { return m_testbed; }

    // Adds devices written in umockdev-record text ("P:", "N:", "S:", "E:", "A:", "L:" lines);
    // each device added sends its "add" uevent. A failure is a test failure.
    bool AddFromString(const std::string& records) {
        GError* error = nullptr;
        const bool ok = umockdev_testbed_add_from_string(m_testbed, records.c_str(), &error);
        if (!ok) {
            ADD_FAILURE() << "umockdev refused the devices: " << (error ? error->message : "?") << "\n"
                          << records;
        }
        if (error != nullptr) g_error_free(error);
        return ok;
    }

    // ttyUSB<index> of a USB serial converter: USB device, interface, usb-serial port, tty, with
    // its /dev/serial/by-id link. Each call makes a new USB device on bus 1.
    Tty AddUsbSerial(unsigned index, UsbIdentity usb = {}, bool node = true) {
        const std::string name = "ttyUSB" + std::to_string(index);
        const std::string device = NewUsbDevice(usb);
        const std::string interface = device + "/" + Basename(device) + ":1.0";
        const std::string port = interface + "/" + name;
        const std::string tty = port + "/tty/" + name;
        const std::string driver = usb.driver.empty() ? "ftdi_sio" : usb.driver;
        std::string records = UsbDeviceRecord(device, usb) +
            "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
            "A: bInterfaceNumber=00\nA: bInterfaceClass=ff\n" + DriverLink(interface, "usb", driver) + "\n"
            "P: " + port + "\nE: SUBSYSTEM=usb-serial\nA: port_number=0\n" +
            (usb.latencyTimer.empty() ? "" : "A: latency_timer=" + usb.latencyTimer + "\n") +
            DriverLink(port, "usb-serial", usb.portDriver.empty() ? driver : usb.portDriver) + "\n" +
            TtyRecord(tty, name, "188:" + std::to_string(index), node,
                      ById(usb) + "-if00-port0", TtyUsbProperties(usb, "ftdi_sio"), ByPath(device) + "-port0");
        return Made(records, name, node, {tty, port, interface, device});
    }

    // ttyACM<index> of a USB modem (CDC ACM): USB device, interface, tty, with its by-id link.
    Tty AddAcm(unsigned index, UsbIdentity usb = {}, bool node = true) {
        const std::string name = "ttyACM" + std::to_string(index);
        const std::string device = NewUsbDevice(usb);
        const std::string interface = device + "/" + Basename(device) + ":1.0";
        const std::string tty = interface + "/tty/" + name;
        std::string records = UsbDeviceRecord(device, usb) +
            "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
            "A: bInterfaceNumber=00\nA: bInterfaceClass=02\n" +
            DriverLink(interface, "usb", usb.driver.empty() ? "cdc_acm" : usb.driver) + "\n" +
            TtyRecord(tty, name, "166:" + std::to_string(index), node, ById(usb) + "-if00",
                      TtyUsbProperties(usb, "cdc_acm"), ByPath(device));
        return Made(records, name, node, {tty, interface, device});
    }

    // ttyS<index> of an on-board UART the firmware describes (a PNP device, bound to 8250_pnp's
    // driver "serial"), of UART type `uartType` (4 is a 16550A).
    Tty AddPnpUart(unsigned index, int uartType = 4, bool node = true) {
        const std::string name = "ttyS" + std::to_string(index);
        const std::string device = "/devices/pnp0/00:" + Hex2(0x20 + m_nextPnp++);
        const std::string tty = device + "/tty/" + name;
        std::string records = "P: " + device + "\nE: SUBSYSTEM=pnp\nA: id=PNP0501\n" +
            DriverLink(device, "pnp", "serial") + "\n" +
            TtyRecord(tty, name, "4:" + std::to_string(64 + index), node, "",
                      "A: type=" + std::to_string(uartType) + "\n");
        return Made(records, name, node, {tty, device});
    }

    // ttyS<index> as the 8250 driver registers it for a UART that is not there: under its
    // platform device, with UART type 0 (unknown). The shared platform device stays.
    Tty AddPlaceholder8250(unsigned index, bool node = true) {
        const std::string name = "ttyS" + std::to_string(index);
        const std::string parent = "/devices/platform/serial8250";
        const std::string tty = parent + "/tty/" + name;
        std::string records;
        if (!m_have8250) {
            records = "P: " + parent + "\nE: SUBSYSTEM=platform\nE: DRIVER=serial8250\n" +
                      DriverLink(parent, "platform", "serial8250") + "\n";
        }
        records += TtyRecord(tty, name, "4:" + std::to_string(64 + index), node, "", "A: type=0\n");
        Tty made = Made(records, name, node, {tty});
        if (!made.sysPath.empty()) m_have8250 = true;
        return made;
    }

    // A tty of another serial driver (`name` such as "ttyAMA0") under its own platform device
    // `platformDevice` ("fe201000.serial"), of UART type `uartType`.
    Tty AddPlatformUart(const std::string& name, const std::string& platformDevice, int uartType,
                        bool node = true) {
        const std::string device = "/devices/platform/" + platformDevice;
        const std::string tty = device + "/tty/" + name;
        std::string records = "P: " + device + "\nE: SUBSYSTEM=platform\n\n" +
            TtyRecord(tty, name, "204:" + std::to_string(m_nextMinor++), node, "",
                      "A: type=" + std::to_string(uartType) + "\n");
        return Made(records, name, node, {tty, device});
    }

    // A tty that no device backs (a console, a pty master): /devices/virtual/tty/<name>.
    Tty AddVirtualTty(const std::string& name, bool node = true) {
        const std::string tty = "/devices/virtual/tty/" + name;
        std::string records = TtyRecord(tty, name, "136:" + std::to_string(m_nextMinor++), node, "", "");
        return Made(records, name, node, {tty});
    }

    // Sends a uevent ("add", "remove", "change") for the tty.
    void Uevent(const Tty& tty, const char* action) {
        umockdev_testbed_uevent(m_testbed, tty.sysPath.c_str(), action);
    }

    // What unplugging does: the "remove" uevents, leaf first, then the devices go from sysfs and
    // /dev. The tty is empty afterwards.
    void Unplug(Tty& tty) {
        for (const std::string& path : tty.owned) umockdev_testbed_uevent(m_testbed, Sys(path).c_str(), "remove");
        for (const std::string& path : tty.owned) umockdev_testbed_remove_device(m_testbed, Sys(path).c_str());
        tty = Tty{};
    }

    // The far end of the tty's emulated wire: what the program writes can be read here and what
    // is written here the program reads. -1 for a tty without a node.
    int MasterFd(const Tty& tty) {
        return tty.devNode.empty() ? -1 : umockdev_testbed_get_dev_fd(m_testbed, tty.devNode.c_str());
    }

private:
    static std::string Sys(const std::string& devicePath) { return "/sys" + devicePath; }

    static std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    static std::string Hex2(unsigned value) {
        const char* digits = "0123456789abcdef";
        return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
    }

    // The device's `driver` link, as sysfs makes it, to /sys/bus/<bus>/drivers/<driver>.
    static std::string DriverLink(const std::string& devicePath, const std::string& bus, const std::string& driver) {
        std::string up;
        for (char c : devicePath)
            if (c == '/') up += "../";
        return "L: driver=" + up + "bus/" + bus + "/drivers/" + driver + "\n";
    }

    // udev's by-id name: usb-<manufacturer>_<product>_<serial>, blanks as underscores.
    static std::string ById(const UsbIdentity& usb) { return "serial/by-id/usb-" + IdSerial(usb); }

    // udev's ID_SERIAL: <manufacturer>_<product>_<serial>, blanks as underscores.
    static std::string IdSerial(const UsbIdentity& usb) {
        std::string text = usb.manufacturer + "_" + usb.product + "_" + usb.serial;
        for (char& c : text)
            if (c == ' ') c = '_';
        return text;
    }

    // udev's by-path name of the USB device's first interface.
    static std::string ByPath(const std::string& device) {
        return "serial/by-path/pci-0000:00:14.0-usb-0:" + device.substr(device.rfind('-') + 1) + ":1.0";
    }

    static std::string UsbProperties(const UsbIdentity& usb) {
        return "E: ID_BUS=usb\nE: ID_VENDOR_ID=" + usb.vendorId + "\nE: ID_MODEL_ID=" + usb.productId +
               "\nE: ID_SERIAL_SHORT=" + usb.serial + "\nE: ID_SERIAL=" + IdSerial(usb) + "\n";
    }

    // What udev's usb_id adds on a USB tty: the device's properties, its interface and driver.
    static std::string TtyUsbProperties(const UsbIdentity& usb, const std::string& familyDriver) {
        return UsbProperties(usb) + "E: ID_USB_INTERFACE_NUM=00\nE: ID_USB_DRIVER=" +
               (usb.driver.empty() ? familyDriver : usb.driver) + "\n";
    }

    // A new USB device path on bus 1 ("/devices/pci0000:00/0000:00:14.0/usb1/1-<n>"); gives
    // the device a serial number of its own when it has none.
    std::string NewUsbDevice(UsbIdentity& usb) {
        const std::string number = std::to_string(m_nextUsb++);
        if (usb.serial.empty()) usb.serial = "QT" + std::string(4 - std::min<std::size_t>(4, number.size()), '0') + number;
        return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + number;
    }

    static std::string UsbDeviceRecord(const std::string& device, const UsbIdentity& usb) {
        const std::string port = device.substr(device.rfind('-') + 1);
        const std::string devnum = std::to_string(std::stoi(port) + 1);
        return "P: " + device + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + UsbProperties(usb) +
               "A: idVendor=" + usb.vendorId + "\nA: idProduct=" + usb.productId +
               "\nA: manufacturer=" + usb.manufacturer + "\nA: product=" + usb.product +
               "\nA: serial=" + usb.serial + "\nA: busnum=1\nA: devnum=" + devnum + "\n" +
               (usb.bcdDevice.empty() ? "" : "A: bcdDevice=" + usb.bcdDevice + "\n") + "\n";
    }

    // The tty's record; `link` ("serial/by-id/...") and `pathLink` ("serial/by-path/...") become
    // /dev links when given, `extra` holds further "E:"/"A:" lines.
    static std::string TtyRecord(const std::string& tty, const std::string& name, const std::string& dev,
                                 bool node, const std::string& link, const std::string& extra,
                                 const std::string& pathLink = "") {
        std::string record = "P: " + tty + "\n";
        if (node) record += "N: " + name + "\n";
        // udev's database holds the links, which the testbed does not emulate: DEVLINKS says them.
        if (!link.empty()) {
            record += "S: " + link + "\n";
            if (!pathLink.empty()) record += "S: " + pathLink + "\n";
            record += "E: DEVLINKS=/dev/" + link + (pathLink.empty() ? "" : " /dev/" + pathLink) + "\n";
        }
        // The kernel links a tty with a parent to it: <parent>/tty/<name>/device.
        if (tty.rfind("/devices/virtual/", 0) != 0) {
            const std::string parent = tty.substr(0, tty.rfind("/tty/"));
            record += "L: device=../../../" + Basename(parent) + "\n";
        }
        record += "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name + "\nA: dev=" + dev + "\n" + extra + "\n";
        return record;
    }

    Tty Made(const std::string& records, const std::string& name, bool node, std::vector<std::string> owned) {
        if (!AddFromString(records)) return {};
        Tty tty;
        tty.name = name;
        tty.sysPath = Sys(owned.front());
        if (node) tty.devNode = "/dev/" + name;
        tty.owned = std::move(owned);
        return tty;
    }

    UMockdevTestbed* m_testbed;
    unsigned m_nextUsb = 1;
    unsigned m_nextPnp = 0;
    unsigned m_nextMinor = 0;
    bool m_have8250 = false;
};

// A test on a fresh testbed; skips when the preload library is not active.
class TestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::Active()) GTEST_SKIP() << "not running under umockdev-wrapper: no emulated /sys and /dev";
    }

    Testbed testbed;  // made before SetUp asks whether the emulation is active
};

}  // namespace umocktest
