// The port list read from udev: which ttys count, their COM numbers and what is known of them,
// and the device-name buffer the dialog reads.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/devices/posix.h"
#include "testbed.h"

namespace {

namespace devices = platform::devices;
using devices::TtyPort;

auto Fields(const TtyPort& p) {
    return std::tie(p.comNumber, p.comName, p.ttyName, p.devicePath, p.byIdPath, p.usbVendorProduct,
                    p.manufacturer, p.product, p.serial);
}

}  // namespace

namespace platform::devices {
bool operator==(const TtyPort& a, const TtyPort& b) { return Fields(a) == Fields(b); }
void PrintTo(const TtyPort& p, std::ostream* os) {
    *os << "{" << p.comNumber << " " << p.comName << " " << p.ttyName << " " << p.devicePath << " by-id '"
        << p.byIdPath << "' usb '" << p.usbVendorProduct << "' '" << p.manufacturer << "' '" << p.product
        << "' '" << p.serial << "'}";
}
}  // namespace platform::devices

namespace {

using PortList = umocktest::TestbedTest;

TEST_F(PortList, EveryFamilyByComNumberWithWhatUdevKnowsOfIt) {
    const umocktest::UsbIdentity converter{"0403", "6001", "Halvern", "Dual UART", "HV42"};
    const umocktest::UsbIdentity modem{"2e8a", "000a", "Board Works", "Pico", "E66"};
    // Made out of order: the list is in the order of the COM numbers.
    testbed.AddAcm(0, modem);
    testbed.AddUsbSerial(1, converter);
    testbed.AddPlatformUart("ttyAMA0", "fe201000.serial", 83);
    testbed.AddPnpUart(2);
    // Not serial ports of the rule: an 8250 port with no UART, ttys no device backs, and names
    // the rule does not number.
    testbed.AddPlaceholder8250(3);
    testbed.AddVirtualTty("tty3");
    testbed.AddVirtualTty("ttyS5");
    testbed.AddUsbSerial(64, {"1a2b", "3c4d", "Other", "Beyond", "X1"});

    const std::vector<TtyPort> expected{
        {3, "COM3", "ttyS2", "/dev/ttyS2", "", "", "", "", ""},
        {34, "COM34", "ttyUSB1", "/dev/ttyUSB1", "/dev/serial/by-id/usb-Halvern_Dual_UART_HV42-if00-port0",
         "0403:6001", "Halvern", "Dual UART", "HV42"},
        {97, "COM97", "ttyACM0", "/dev/ttyACM0", "/dev/serial/by-id/usb-Board_Works_Pico_E66-if00", "2e8a:000a",
         "Board Works", "Pico", "E66"},
        {161, "COM161", "ttyAMA0", "/dev/ttyAMA0", "", "", "", "", ""},
    };
    EXPECT_EQ(devices::ListTtyPorts(), expected);
}

// What the doctor reads of a port besides: the by-path link, udev's serial and interface, the driver.
TEST_F(PortList, EachPortsByPathLinkSerialInterfaceAndDriver) {
    testbed.AddUsbSerial(0, {"0403", "6001", "Halvern", "Dual UART", "HV42"});
    testbed.AddAcm(0, {"2e8a", "000a", "Board Works", "Pico", "E66"});
    testbed.AddUsbSerial(1, {"1a86", "7523", "QinHeng", "CH340", "", "ch341"});
    testbed.AddPnpUart(0);
    struct Expected {
        std::string tty, byPath, udevSerial, interface, driver;
    };
    const std::vector<Expected> expected{
        {"ttyS0", "", "", "", ""},
        {"ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "Halvern_Dual_UART_HV42", "00",
         "ftdi_sio"},
        {"ttyUSB1", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0", "QinHeng_CH340_QT0003", "00", "ch341"},
        {"ttyACM0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", "Board_Works_Pico_E66", "00", "cdc_acm"},
    };
    const std::vector<TtyPort> ports = devices::ListTtyPorts();
    ASSERT_EQ(ports.size(), expected.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(ports[i].ttyName, e.tty);
        EXPECT_EQ(ports[i].byPathPath, e.byPath) << e.tty;
        EXPECT_EQ(ports[i].udevSerial, e.udevSerial) << e.tty;
        EXPECT_EQ(ports[i].usbInterface, e.interface) << e.tty;
        EXPECT_EQ(ports[i].usbDriver, e.driver) << e.tty;
    }
}

TEST_F(PortList, NoSerialPortsListsNothing) {
    testbed.AddVirtualTty("tty1");
    testbed.AddPlaceholder8250(0);
    EXPECT_TRUE(devices::ListTtyPorts().empty());
    devices::PosixDevices layer;
    wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
    std::uint32_t error = 0;
    EXPECT_EQ(layer.QueryDosDevice(buffer, 4, &error), 1u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(layer.QueryDosDevice(buffer, 0, &error), 0u);
    EXPECT_EQ(error, devices::ERROR_INSUFFICIENT_BUFFER);
}

// COM1, COM34 and COM97 take 5 + 6 + 6 characters and the empty name that ends the list: 18.
struct BufferCase {
    std::uint32_t size;
    bool nullBuffer;
    std::uint32_t stored;  // 0: refused with `error`
    std::uint32_t error;
};

class DeviceNameBuffer : public umocktest::TestbedTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(DeviceNameBuffer, HoldsTheComNamesOnlyWhenTheyFit) {
    const BufferCase& c = GetParam();
    testbed.AddPnpUart(0);
    testbed.AddUsbSerial(1);
    testbed.AddAcm(0);
    devices::PosixDevices layer;
    EXPECT_TRUE(layer.IsNtPlatform());
    std::vector<wchar_t> buffer(64, L'#');
    std::uint32_t error = 0;
    EXPECT_EQ(layer.QueryDosDevice(c.nullBuffer ? nullptr : buffer.data(), c.size, &error), c.stored);
    if (c.stored == 0) {
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(buffer[0], L'#');  // nothing written
        return;
    }
    const wchar_t names[] = L"COM1\0COM34\0COM97\0";  // the array's own zero ends the list
    EXPECT_EQ(std::wstring(buffer.data(), c.stored), std::wstring(names, sizeof names / sizeof names[0]));
    EXPECT_EQ(buffer[c.stored], L'#');  // and nothing past it
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeviceNameBuffer,
                         ::testing::Values(BufferCase{18, false, 18, 0}, BufferCase{40, false, 18, 0},
                                           BufferCase{17, false, 0, devices::ERROR_INSUFFICIENT_BUFFER},
                                           BufferCase{1, false, 0, devices::ERROR_INSUFFICIENT_BUFFER},
                                           BufferCase{18, true, 0, 87}),
                         [](const ::testing::TestParamInfo<BufferCase>& info) {
                             return (info.param.nullBuffer ? "NoBuffer" : "Size") + std::to_string(info.param.size);
                         });

}  // namespace
