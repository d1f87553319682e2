// The termios port layer's open of a tty that another process already holds without the lock (a
// terminal program left running): on ttys a device backs, emulated by the testbed, and on one that
// no device backs.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/comm/posix.h"
#include "tests/support/holder.h"
#include "testbed.h"
#include "tty_driver.h"

namespace {

namespace comm = platform::comm;
using umocktest::Testbed;
using umocktest::Tty;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A virtual tty with a number outside the pty majors, as the kernel's consoles have.
Tty VirtualConsole(Testbed& testbed) {
    if (!testbed.AddFromString("P: /devices/virtual/tty/tty63\nN: tty63\nE: SUBSYSTEM=tty\n"
                               "E: DEVNAME=/dev/tty63\nA: dev=4:63\n\n"))
        return {};
    Tty tty;
    tty.name = "tty63";
    tty.sysPath = "/sys/devices/virtual/tty/tty63";
    tty.devNode = "/dev/tty63";
    return tty;
}

struct HeldCase {
    const char* what;
    std::function<Tty(Testbed&)> make;
    bool held;
    bool opens;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.what; }

class HeldPort : public umocktest::TestbedTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldPort, OpensUnlessAnotherProcessHoldsATtyADeviceBacks) {
    const HeldCase& c = GetParam();
    const Tty tty = c.make(testbed);
    ASSERT_FALSE(tty.devNode.empty());
    umocktest::TtyDriver driver(testbed.Get());  // every ioctl goes on to the pty
    ASSERT_TRUE(driver.Attach(tty.devNode));
    holdertest::Holder holder(tty.devNode);
    if (c.held) {
        ASSERT_TRUE(holder.Holding());
    } else {
        holder.End();
    }
    comm::PosixPorts ports;
    const comm::PortHandle port = ports.Open(Wide(tty.devNode));
    if (c.opens) {
        EXPECT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
        ports.Close(port);
        return;
    }
    EXPECT_EQ(port, comm::InvalidPortHandle);
    // As a port another opener has locked fails.
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EWOULDBLOCK));

    // The failed open leaves the tty neither locked nor exclusive.
    const int fd = ::open(tty.devNode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock was kept: " << errno;
    int exclusive = -1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0) << errno;
    EXPECT_EQ(exclusive, 0);
    ::close(fd);

    // Once the holder has gone, the port opens.
    holder.End();
    const comm::PortHandle again = ports.Open(Wide(tty.devNode));
    EXPECT_NE(again, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    ports.Close(again);
}

const HeldCase kHeldCases[] = {
    {"UsbConverterHeld", [](Testbed& t) { return t.AddUsbSerial(0); }, true, false},
    {"UsbConverterFree", [](Testbed& t) { return t.AddUsbSerial(0); }, false, true},
    {"UsbModemHeld", [](Testbed& t) { return t.AddAcm(0); }, true, false},
    {"OnBoardUartHeld", [](Testbed& t) { return t.AddPnpUart(1); }, true, false},
    {"OnBoardUartFree", [](Testbed& t) { return t.AddPnpUart(1); }, false, true},
    // No device backs them: ttys of the kernel's own, not a bridge's; the testbed's virtual tty
    // has a pty slave's number, the other a console's.
    {"VirtualPtyNumberedTtyHeld", [](Testbed& t) { return t.AddVirtualTty("ttyV0"); }, true, true},
    {"VirtualTtyHeld", [](Testbed& t) { return VirtualConsole(t); }, true, true},
};

INSTANTIATE_TEST_SUITE_P(PosixPorts, HeldPort, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
