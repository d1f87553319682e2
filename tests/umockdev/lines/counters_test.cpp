// The termios port layer's line-error counts from a tty driver that keeps them: a testbed tty whose
// ioctl handler answers TIOCGICOUNT with counts the test sets, as a serial driver's get_icount
// does; every other request goes on to the pseudo-terminal behind the tty.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/posix.h"
#include "testbed.h"
#include "tty_driver.h"

namespace {

namespace comm = platform::comm;

// The driver side of one tty: the counts it reports.
class CountingDriver {
public:
    explicit CountingDriver(UMockdevTestbed* testbed)
        : m_driver(testbed, [this](UMockdevIoctlClient* client) { return Answer(client); }) {}

    // Before the program opens the node.
    bool Attach(const std::string& devNode) { return m_driver.Attach(devNode); }

    void Set(const serial_icounter_struct& counts) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts = counts;
    }

private:
    // Runs on umockdev's thread: TIOCGICOUNT is answered here, the rest by the pty.
    bool Answer(UMockdevIoctlClient* client) {
        if (umockdev_ioctl_client_get_request(client) != TIOCGICOUNT) return false;
        GError* failure = nullptr;
        UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                             sizeof(serial_icounter_struct), &failure);
        if (arg == nullptr) {
            g_clear_error(&failure);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Written back into the caller's struct when the request completes.
        std::memcpy(arg->data, &m_counts, sizeof(m_counts));
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    std::mutex m_mutex;  // guards the member below
    serial_icounter_struct m_counts{};
    umocktest::TtyDriver m_driver;  // last: detached before the counts go
};

std::string Counts(const comm::ErrorCounters& c) {
    return "frame " + std::to_string(c.frame) + ", overrun " + std::to_string(c.overrun) + ", parity " +
           std::to_string(c.parity) + ", brk " + std::to_string(c.brk) + ", buffer " +
           std::to_string(c.bufferOverrun);
}

class DriverCounts : public umocktest::TestbedTest {
protected:
    void SetUp() override {
        umocktest::TestbedTest::SetUp();
        if (IsSkipped()) return;
        const umocktest::Tty tty = testbed.AddUsbSerial(0);
        ASSERT_FALSE(tty.devNode.empty());
        driver = std::make_unique<CountingDriver>(testbed.Get());
        ASSERT_TRUE(driver->Attach(tty.devNode));
        port = ports.Open(std::wstring(tty.devNode.begin(), tty.devNode.end()));
        ASSERT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    }
    void TearDown() override {
        ports.Close(port);
        driver.reset();  // before the testbed goes
    }

    std::unique_ptr<CountingDriver> driver;
    comm::PosixPorts ports;
    comm::PortHandle port = comm::InvalidPortHandle;
};

TEST_F(DriverCounts, EachCountIsTheDriversOwnField) {
    // A different value in every field, the ones not read included, so a field read from the
    // wrong place shows.
    serial_icounter_struct counts{};
    counts.cts = 1;
    counts.dsr = 2;
    counts.rng = 3;
    counts.dcd = 4;
    counts.rx = 5000;
    counts.tx = 6000;
    counts.frame = 7;
    counts.overrun = 8;
    counts.parity = 9;
    counts.brk = 10;
    counts.buf_overrun = 11;
    driver->Set(counts);
    comm::ErrorCounters got;
    ASSERT_TRUE(ports.GetErrorCounters(port, &got)) << "errno " << ports.LastOsError();
    comm::ErrorCounters expected;
    expected.frame = 7;
    expected.overrun = 8;
    expected.parity = 9;
    expected.brk = 10;
    expected.bufferOverrun = 11;
    EXPECT_EQ(Counts(got), Counts(expected));

    // Every reading asks the driver: after three more framing errors and a break, it says so.
    counts.frame = 10;
    counts.brk = 11;
    driver->Set(counts);
    ASSERT_TRUE(ports.GetErrorCounters(port, &got));
    expected.frame = 10;
    expected.brk = 11;
    EXPECT_EQ(Counts(got), Counts(expected));
}

TEST_F(DriverCounts, ACountThatWrappedStillGivesTheRightDifference) {
    // The kernel's counts are ints that wrap; one more framing error past INT_MAX is INT_MIN.
    serial_icounter_struct counts{};
    counts.frame = INT_MAX;
    driver->Set(counts);
    comm::ErrorCounters before, after;
    ASSERT_TRUE(ports.GetErrorCounters(port, &before)) << "errno " << ports.LastOsError();
    counts.frame = INT_MIN;
    driver->Set(counts);
    ASSERT_TRUE(ports.GetErrorCounters(port, &after));
    EXPECT_EQ(after.frame - before.frame, 1u);
}

}  // namespace
