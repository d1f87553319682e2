// The port layer on Linux ttys, through termios2 and the tty ioctls.
//
// Names: an absolute path opens that device file; "COM<n>" opens the tty the fixed COM naming
// rule gives it (platform/posix/ttynames.h) under the device root; any other name fails with
// ENOENT. A port is opened non-blocking and held exclusively twice over: an flock(LOCK_EX) that
// binds every opener, root included, and TIOCEXCL, which keeps out openers that do not take the
// lock (root can bypass it alone). A tty a device backs that another process already holds open,
// lock or not (a terminal program started before us), fails to open as a locked one does, with
// EWOULDBLOCK; the look goes through /proc (platform/posix/holders.h) and sees only the processes
// this user may look into. A pseudo-terminal is not looked at: the program that makes a pair
// usually keeps its slave side open itself.
//
// Settings go through ioctl(TCGETS2/TCSETS2) with BOTHER, so that every rate is set as a number,
// and are read back: SetState fails with EINVAL when the port did not take the rate, width,
// parity or stop bits asked for (a pseudo-terminal, for one, forces 8 bits without parity). No
// flow control of any kind is set up; a DCB asking for one is refused. DTR and RTS follow
// fDtrControl and fRtsControl (enable: on, disable: off) through TIOCMBIS/TIOCMBIC; on a port
// with no modem lines (a pseudo-terminal) that part is skipped, and EscapeFunction and
// GetModemStatus then fail instead.
//
// Waits (WaitEvent, Write, Read) are poll() on the port and on the handle's wake-up descriptor,
// against steady_clock deadlines; CancelWorkerWaits() writes the wake-up descriptor of every
// blocked call, which then returns Cancelled.
//
// Line-error counts are the driver's, through TIOCGICOUNT; a tty whose driver keeps none (a
// pseudo-terminal) fails GetErrorCounters with the driver's ENOTTY or EINVAL.
//
// Adapter facts are sysfs's and /dev/serial's of the tty the descriptor holds
// (platform/posix/ttyadapter.h); a tty sysfs does not list or that no device backs (a
// pseudo-terminal) fails GetAdapterFacts with ENODEV.
//
// Errors set the calling thread's LastOsError() to the errno of the failing call (EBADF for a
// handle this layer did not issue or has closed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/comm.h"

namespace platform::comm {

class PosixPorts final : public Ports {
public:
    // `devRoot` is the folder COM names are looked up in ("/dev"; tests give a folder of their
    // own with links to the ttys they made).
    explicit PosixPorts(std::string devRoot = "/dev");
    ~PosixPorts() override;
    PosixPorts(const PosixPorts&) = delete;
    PosixPorts& operator=(const PosixPorts&) = delete;

    PortHandle Open(std::wstring_view name) override;
    void Close(PortHandle port) override;
    bool SetState(PortHandle port, const Dcb& dcb) override;
    bool GetState(PortHandle port, Dcb* dcb) override;
    bool GetTimeouts(PortHandle port, CommTimeouts* timeouts) override;
    bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override;
    bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool SetEventMask(PortHandle port, std::uint32_t mask) override;
    Status WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait) override;
    IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                   std::chrono::milliseconds wait) override;
    IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                  std::chrono::milliseconds wait) override;
    bool EscapeFunction(PortHandle port, std::uint32_t code) override;
    bool GetModemStatus(PortHandle port, std::uint32_t* status) override;
    bool DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override;
    bool GetErrorCounters(PortHandle port, ErrorCounters* counters) override;
    bool GetAdapterFacts(PortHandle port, AdapterFacts* facts) override;
    std::uint32_t LastOsError() const override;

    struct Port;  // one open port: its descriptors and the settings kept for it

private:
    // The open port of a handle; nullptr (and LastOsError EBADF) for any other value.
    std::shared_ptr<Port> Find(PortHandle port);

    const std::string m_devRoot;
    std::mutex m_mutex;  // guards the two members below
    std::map<PortHandle, std::shared_ptr<Port>> m_ports;
    PortHandle m_nextHandle = 1;
};

}  // namespace platform::comm
