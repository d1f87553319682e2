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

// Carries every ioctl on to the pseudo-terminal behind a testbed tty, as the tty's driver would
// answer it; without a handler the testbed answers none.
class PassThrough {
public:
    explicit PassThrough(UMockdevTestbed* testbed) : m_testbed(testbed), m_handler(umockdev_ioctl_base_new()) {
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&PassThrough::HandleIoctl), nullptr);
    }
    ~PassThrough() {
        if (!m_devNode.empty()) umockdev_testbed_detach_ioctl(m_testbed, m_devNode.c_str(), nullptr);
        g_object_unref(m_handler);
    }
    PassThrough(const PassThrough&) = delete;
    PassThrough& operator=(const PassThrough&) = delete;

    // Before anyone opens the node.
    bool Attach(const std::string& devNode) {
        GError* failure = nullptr;
        if (!umockdev_testbed_attach_ioctl(m_testbed, devNode.c_str(), m_handler, &failure)) {
            ADD_FAILURE() << (failure != nullptr ? failure->message : "attach_ioctl failed");
            g_clear_error(&failure);
            return false;
        }
        m_devNode = devNode;
        return true;
    }

private:
    // Runs on umockdev's thread.
    static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        GError* failure = nullptr;
        int error = 0;
        const int result = umockdev_ioctl_client_execute(client, &error, &failure);
        g_clear_error(&failure);
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    UMockdevTestbed* m_testbed;
    UMockdevIoctlBase* m_handler;
    std::string m_devNode;
};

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
    PassThrough driver(testbed.Get());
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
