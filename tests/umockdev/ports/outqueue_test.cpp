// The termios port layer's write on a tty whose driver counts more in its output queue than the
// write put there: cdc_acm reports the whole buffer of every busy transfer (10240 for a 12-byte
// write) until the transfer ends a few milliseconds later. The write must end when the queue
// does, not when the line time of that count would.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/comm/posix.h"
#include "testbed.h"
#include "tty_driver.h"

namespace {

namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;

// The driver side of one tty: TIOCOUTQ answers `inflated` from the first ask until `drainsAfter`
// has passed, then 0; every other request goes on to the pseudo-terminal.
class InflatedQueueDriver {
public:
    InflatedQueueDriver(UMockdevTestbed* testbed, int inflated, std::chrono::milliseconds drainsAfter)
        : m_inflated(inflated),
          m_drainsAfter(drainsAfter),
          m_driver(testbed, [this](UMockdevIoctlClient* client) { return Answer(client); }) {}

    bool Attach(const std::string& devNode) { return m_driver.Attach(devNode); }

private:
    // Runs on umockdev's thread.
    bool Answer(UMockdevIoctlClient* client) {
        if (umockdev_ioctl_client_get_request(client) != TIOCOUTQ) return false;
        GError* failure = nullptr;
        UMockdevIoctlData* arg =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &failure);
        if (arg == nullptr) {
            g_clear_error(&failure);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        int queued = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_firstAsk) m_firstAsk = Clock::now();
            if (Clock::now() - *m_firstAsk < m_drainsAfter) queued = m_inflated;
        }
        std::memcpy(arg->data, &queued, sizeof(queued));
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    const int m_inflated;
    const std::chrono::milliseconds m_drainsAfter;
    std::mutex m_mutex;  // guards the member below
    std::optional<Clock::time_point> m_firstAsk;
    umocktest::TtyDriver m_driver;  // last: detached before the rest goes
};

class InflatedOutputQueue : public umocktest::TestbedTest {};

TEST_F(InflatedOutputQueue, AWriteEndsWhenTheQueueEmptiesNotAfterTheLineTimeOfItsCount) {
    const umocktest::Tty tty = testbed.AddAcm(0);
    ASSERT_FALSE(tty.devNode.empty());
    // 10240 bytes at 9600 baud would be over ten seconds on the line; the queue is empty after 20 ms.
    auto driver = std::make_unique<InflatedQueueDriver>(testbed.Get(), 10240, std::chrono::milliseconds(20));
    ASSERT_TRUE(driver->Attach(tty.devNode));
    comm::PosixPorts ports;
    const comm::PortHandle port = ports.Open(std::wstring(tty.devNode.begin(), tty.devNode.end()));
    ASSERT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    comm::Dcb dcb{};
    ASSERT_TRUE(ports.GetState(port, &dcb));
    dcb.BaudRate = 9600;
    ASSERT_TRUE(ports.SetState(port, dcb)) << "errno " << ports.LastOsError();

    const std::uint8_t message[12] = {'Q', 'u', 'i', 'n', 't', 'a', 'r', 'a', ' ', 'o', 'k', 0};
    const comm::IoResult written = ports.Write(port, message, sizeof(message), std::chrono::milliseconds(500));
    EXPECT_EQ(written.status, comm::Status::Ok);
    EXPECT_EQ(written.bytes, sizeof(message));
    ports.Close(port);
    driver.reset();  // before the testbed goes
}

}  // namespace
