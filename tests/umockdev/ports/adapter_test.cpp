// What sysfs and /dev/serial say of the device behind an emulated tty: the adapter facts the
// journal records, read from the kernel's own layout of a usb-serial converter, a CDC-ACM modem
// and UARTs that are not on USB.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/ttyadapter.h"
#include "tests/support/tempdir.h"
#include "testbed.h"

namespace {

using platform::comm::AdapterFacts;
using platform::posix::ReadAdapterFacts;

// The emulation keeps /dev to the nodes it makes: the links udev would make go into a folder of
// the test's own, which stands for /dev.
class AdapterFactsOnTtys : public umocktest::TestbedTest {
protected:
    // A link as udev makes them, relative, to the tty's node: `path` is under the folder.
    void Link(const std::string& path, const std::string& target) {
        const std::filesystem::path link = std::filesystem::path(dev.Path()) / path;
        std::filesystem::create_directories(link.parent_path());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }
    std::string Dev(const std::string& path) const { return dev.Path() + "/" + path; }

    testsupport::TempDir dev{"quintara-adapter-dev"};
};

TEST_F(AdapterFactsOnTtys, EachKindOfPortGivesWhatItsDeviceHolds) {
    umocktest::UsbIdentity ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A10K1234"};
    ftdi.bcdDevice = "0600";
    ftdi.latencyTimer = "16";
    umocktest::UsbIdentity ch340{"1a86", "7523", "", "USB Serial", "X1"};
    ch340.driver = "ch341";
    ch340.portDriver = "ch341-uart";
    ch340.bcdDevice = "0264";
    umocktest::UsbIdentity old{"0403", "6001", "FTDI", "USB UART", "B2"};
    old.bcdDevice = "0200";  // an FT232A, or an FT232B without a serial string: the latency timer tells
    ASSERT_FALSE(testbed.AddUsbSerial(0, ftdi, false).name.empty());
    ASSERT_FALSE(testbed.AddUsbSerial(1, ch340, false).name.empty());
    ASSERT_FALSE(testbed.AddUsbSerial(2, old, false).name.empty());
    ASSERT_FALSE(testbed.AddAcm(0, {"2e8a", "000a", "Board Works", "Pico", "E66"}, false).name.empty());
    ASSERT_FALSE(testbed.AddPnpUart(0, 4, false).name.empty());
    ASSERT_FALSE(testbed.AddPlaceholder8250(1, false).name.empty());
    ASSERT_FALSE(testbed.AddVirtualTty("ttyprintk", false).name.empty());
    // A UART as Linux 6.5 and later lay it out: the tty under a serial-base port and controller.
    const std::string uart = "/devices/pnp0/00:07", port = uart + "/00:07:0/00:07:0.0";
    ASSERT_TRUE(testbed.AddFromString(
        "P: " + uart + "\nE: SUBSYSTEM=pnp\nL: driver=../../../bus/pnp/drivers/serial\n\n"
        "P: " + uart + "/00:07:0\nE: SUBSYSTEM=serial-base\nL: driver=../../../../bus/serial-base/drivers/ctrl\n\n"
        "P: " + port + "\nE: SUBSYSTEM=serial-base\nL: driver=../../../../../bus/serial-base/drivers/port\n\n"
        "P: " + port + "/tty/ttyS3\nL: device=../../../00:07:0.0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS3\n"
        "A: dev=4:67\nA: type=4\n\n"));
    Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "../../ttyUSB0");
    Link("serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "../../ttyUSB0");
    Link("serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0-port0", "../../ttyUSB0");
    Link("serial/by-id/usb-Board_Works_Pico_E66-if00", "../../ttyACM0");
    Link("serial/by-id/usb-other", "../../ttyUSB9");  // another tty's

    struct Case {
        const char* tty;
        std::optional<AdapterFacts> facts;  // nullopt: no device backs it
    };
    AdapterFacts ft232r;
    ft232r.driver = ft232r.usbDriver = "ftdi_sio";
    ft232r.usbVendorId = 0x0403;
    ft232r.usbProductId = 0x6001;
    ft232r.bcdDevice = 0x0600;
    ft232r.chip = "FT232R";
    ft232r.serial = "A10K1234";
    ft232r.manufacturer = "FTDI";
    ft232r.product = "FT232R USB UART";
    ft232r.byId = {Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0")};
    ft232r.byPath = {Dev("serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"),
                     Dev("serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0-port0")};
    ft232r.latencyTimerMs = 16;
    // The CH340's version needs a request of the chip's own: no chip is named.
    AdapterFacts ch341;
    ch341.driver = "ch341-uart";
    ch341.usbDriver = "ch341";
    ch341.usbVendorId = 0x1a86;
    ch341.usbProductId = 0x7523;
    ch341.bcdDevice = 0x0264;
    ch341.serial = "X1";
    ch341.product = "USB Serial";
    AdapterFacts ft232a = ft232r;  // without latency_timer, which the driver hides on an FT232A
    ft232a.bcdDevice = 0x0200;
    ft232a.chip = "FT232A";
    ft232a.serial = "B2";
    ft232a.product = "USB UART";
    ft232a.byId.clear();
    ft232a.byPath.clear();
    ft232a.latencyTimerMs.reset();
    AdapterFacts acm;
    acm.driver = acm.usbDriver = "cdc_acm";
    acm.usbVendorId = 0x2e8a;
    acm.usbProductId = 0x000a;
    acm.serial = "E66";
    acm.manufacturer = "Board Works";
    acm.product = "Pico";
    acm.byId = {Dev("serial/by-id/usb-Board_Works_Pico_E66-if00")};
    AdapterFacts pnp;  // 8250 on a PNP device: a driver, nothing of USB
    pnp.driver = "serial";
    AdapterFacts platform8250;
    platform8250.driver = "serial8250";
    const std::vector<Case> cases{
        {"ttyUSB0", ft232r}, {"ttyUSB1", ch341}, {"ttyUSB2", ft232a}, {"ttyACM0", acm},
        {"ttyS0", pnp},      {"ttyS1", platform8250}, {"ttyS3", pnp}, {"ttyprintk", std::nullopt}, {"ttyUSB7", std::nullopt},
        {"..", std::nullopt}, {"../tty/ttyUSB0", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<AdapterFacts> got = ReadAdapterFacts(c.tty, dev.Path());
        ASSERT_EQ(got.has_value(), c.facts.has_value()) << c.tty;
        if (!got) continue;
        EXPECT_EQ(got->driver, c.facts->driver) << c.tty;
        EXPECT_EQ(got->usbDriver, c.facts->usbDriver) << c.tty;
        EXPECT_EQ(got->usbVendorId, c.facts->usbVendorId) << c.tty;
        EXPECT_EQ(got->usbProductId, c.facts->usbProductId) << c.tty;
        EXPECT_EQ(got->bcdDevice, c.facts->bcdDevice) << c.tty;
        EXPECT_EQ(got->chip, c.facts->chip) << c.tty;
        EXPECT_EQ(got->serial, c.facts->serial) << c.tty;
        EXPECT_EQ(got->manufacturer, c.facts->manufacturer) << c.tty;
        EXPECT_EQ(got->product, c.facts->product) << c.tty;
        EXPECT_EQ(got->byId, c.facts->byId) << c.tty;
        EXPECT_EQ(got->byPath, c.facts->byPath) << c.tty;
        EXPECT_EQ(got->latencyTimerMs, c.facts->latencyTimerMs) << c.tty;
        EXPECT_TRUE(got->hardwareIds.empty()) << c.tty;
    }
}

}  // namespace
