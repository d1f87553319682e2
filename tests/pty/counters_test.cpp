// The termios port layer's line-error counts on pseudo-terminals, whose driver keeps none: the
// reading fails as the other calls do, and leaves the caller's counts as they were.
#include <cerrno>

#include "platform/comm/posix.h"
#include "tests/pty/pty.h"

namespace {

using namespace ptytest;
namespace comm = platform::comm;

comm::ErrorCounters Untouched() {
    comm::ErrorCounters c;
    c.frame = 11;
    c.overrun = 22;
    c.parity = 33;
    c.brk = 44;
    c.bufferOverrun = 55;
    return c;
}

TEST(PtyErrorCounters, APtyKeepsNoCountsAndSaysSo) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    comm::PosixPorts ports;
    const comm::PortHandle port = ports.Open(pty.WidePath());
    ASSERT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    comm::ErrorCounters counts = Untouched();
    EXPECT_FALSE(ports.GetErrorCounters(port, &counts));
    // The tty layer refuses the request for a driver without counts: ENOTTY, or EINVAL on kernels
    // that answer so.
    const std::uint32_t error = ports.LastOsError();
    EXPECT_TRUE(error == EINVAL || error == ENOTTY) << error;
    EXPECT_EQ(counts, Untouched());
    EXPECT_FALSE(ports.GetErrorCounters(port, nullptr));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
    // The port works on: the failed reading changed nothing on it.
    const std::vector<std::uint8_t> message = {'H', 'V', 0x00};
    EXPECT_EQ(ports.Write(port, message.data(), 3, 500ms).status, comm::Status::Ok);
    EXPECT_EQ(pty.Receive(3), message);
    ports.Close(port);
}

TEST(PtyErrorCounters, HandlesThatAreNoOpenPortFailWithBadHandle) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    comm::PosixPorts ports;
    const comm::PortHandle closed = ports.Open(pty.WidePath());
    ASSERT_NE(closed, comm::InvalidPortHandle) << ports.LastOsError();
    ports.Close(closed);
    for (const comm::PortHandle bad : {comm::InvalidPortHandle, closed, comm::PortHandle{0}}) {
        SCOPED_TRACE(bad);
        comm::ErrorCounters counts = Untouched();
        EXPECT_FALSE(ports.GetErrorCounters(bad, &counts));
        EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EBADF));
        EXPECT_EQ(counts, Untouched());
    }
}

}  // namespace
