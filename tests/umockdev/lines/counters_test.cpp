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

namespace {

namespace comm = platform::comm;

// The driver side of one tty: the counts it reports.
class CountingDriver {
public:
    explicit CountingDriver(UMockdevTestbed* testbed) : m_testbed(testbed), m_handler(umockdev_ioctl_base_new()) {
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&CountingDriver::HandleIoctl), this);
    }
    ~CountingDriver() {
        if (!m_devNode.empty()) umockdev_testbed_detach_ioctl(m_testbed, m_devNode.c_str(), nullptr);
        g_object_unref(m_handler);
    }
    CountingDriver(const CountingDriver&) = delete;
    CountingDriver& operator=(const CountingDriver&) = delete;

    // Before the program opens the node.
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

    void Set(const serial_icounter_struct& counts) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts = counts;
    }

private:
    // Runs on umockdev's thread.
    static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        auto& driver = *static_cast<CountingDriver*>(data);
        GError* failure = nullptr;
        if (umockdev_ioctl_client_get_request(client) != TIOCGICOUNT) {
            int error = 0;
            const int result = umockdev_ioctl_client_execute(client, &error, &failure);
            g_clear_error(&failure);
            umockdev_ioctl_client_complete(client, result, error);
            return TRUE;
        }
        UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                             sizeof(serial_icounter_struct), &failure);
        if (arg == nullptr) {
            g_clear_error(&failure);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        std::lock_guard<std::mutex> lock(driver.m_mutex);
        // Written back into the caller's struct when the request completes.
        std::memcpy(arg->data, &driver.m_counts, sizeof(driver.m_counts));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    UMockdevTestbed* m_testbed;
    UMockdevIoctlBase* m_handler;
    std::string m_devNode;
    std::mutex m_mutex;  // guards the member below
    serial_icounter_struct m_counts{};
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
