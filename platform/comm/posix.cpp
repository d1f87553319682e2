#include "platform/comm/posix.h"

// <asm/termbits.h> gives struct termios2, BOTHER and CMSPAR; it clashes with glibc's
// <termios.h>, which is therefore not used (glibc's tc* calls would also bypass the ioctl
// handlers of an emulated tty).
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/wait/wait.h"
#include "platform/posix/holders.h"
#include "platform/posix/ttyadapter.h"
#include "platform/posix/ttydevices.h"
#include "platform/posix/ttynames.h"

namespace platform::comm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local std::uint32_t t_lastError = 0;

// Keeps `error` as the calling thread's last failure; returns false for the caller's return.
bool Fail(int error) {
    t_lastError = static_cast<std::uint32_t>(error);
    return false;
}

// ioctl() with an argument passed as it stands, retried when a signal interrupts it.
template <typename Arg>
int Ioctl(int fd, unsigned long request, Arg arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// `start` + `span`, held at the clock's end instead of overflowing.
Clock::time_point After(Clock::time_point start, Clock::duration span) {
    if (span <= Clock::duration::zero()) return start;
    if (span >= Clock::time_point::max() - start) return Clock::time_point::max();
    return start + span;
}

Clock::time_point After(Clock::time_point start, std::uint64_t ms) {
    constexpr std::uint64_t kLongest = 1ull << 40;  // about 35 years: no deadline at all
    if (ms >= kLongest) return Clock::time_point::max();
    return After(start, milliseconds(static_cast<std::int64_t>(ms)));
}

// A port without modem lines (a pseudo-terminal) refuses the line ioctls with one of these.
bool MeansNoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

// The kernel's received-data limit of a tty: the flip buffers hold up to 64 KiB that the line
// discipline has not yet taken before the tty drops input (no flow control is used to stop the
// sender). Sent data is never dropped: a full output queue makes write() wait for room.
constexpr std::uint32_t kTtyInputQueueBytes = 64 * 1024;

// A rate the driver rounds to what its clock can make is taken if it stays within this many
// parts per thousand of the rate asked for: a UART receiver samples each bit at its middle and
// tolerates a few percent of rate difference over one character.
constexpr std::uint64_t kRateToleranceParts = 20;

}  // namespace

struct PosixPorts::Port {
    int fd = -1;
    int wake = -1;  // eventfd written by CancelWorkerWaits() to end the port's waits
    CommTimeouts timeouts{};
    std::uint32_t eventMask = 0;
    std::uint32_t baud = 9600;  // the rate in force, for the drain wait of a write
    // The DTR and RTS settings last applied, reported by GetState when the port has no lines.
    std::uint8_t dtrControl = DTR_CONTROL_DISABLE;
    std::uint8_t rtsControl = RTS_CONTROL_DISABLE;

    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() {
        if (wake >= 0) ::close(wake);
        // Closing the descriptor also releases the flock. No retry on EINTR: the descriptor is
        // gone either way.
        if (fd >= 0) ::close(fd);
    }
};

namespace {

using Port = PosixPorts::Port;

enum class Wake { Ready, Deadline, Cancelled, Failed };

// Waits until the port shows one of `events` (0: none, a pure wait), `deadline` passes, or the
// waits are cancelled. The caller holds a CancelHook that writes port.wake. A hang-up or an error
// of the port fails the wait with EIO.
Wake PollPort(const Port& port, short events, Clock::time_point deadline) {
    for (;;) {
        if (wait::WorkerWaitsCancelled()) return Wake::Cancelled;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Wake::Deadline;
        pollfd fds[2] = {{port.fd, events, 0}, {port.wake, POLLIN, 0}};
        timespec limit{};
        timespec* limitPtr = nullptr;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
            limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
            limitPtr = &limit;
        }
        const int r = ::ppoll(fds, 2, limitPtr, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return Wake::Failed;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Drained here; whether the waits are cancelled is the flag's to say (a wake-up left
            // over from a cancel before ResumeWorkerWaits() changes nothing).
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(port.wake, &count, sizeof(count));
            continue;
        }
        if ((fds[0].revents & events) != 0) return Wake::Ready;
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            Fail(EIO);
            return Wake::Failed;
        }
    }
}

// Registers the port's wake-up descriptor with the cancel of the worker waits for one call.
wait::CancelHook WakeOnCancel(const Port& port) {
    return wait::CancelHook([wake = port.wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof(one));
    });
}

// The longest sleep between two looks at the output queue while a write drains.
constexpr std::uint64_t kDrainStepMs = 10;

// Bytes waiting in the output queue; 0 when the driver cannot tell.
std::uint32_t OutputQueued(const Port& port) {
    int queued = 0;
    if (Ioctl(port.fd, TIOCOUTQ, &queued) < 0 || queued < 0) return 0;
    return static_cast<std::uint32_t>(queued);
}

// termios2 parity bits of a DCB parity code; false for a code outside the five.
bool ParityBits(std::uint8_t parity, tcflag_t* bits) {
    switch (parity) {
        case NOPARITY: *bits = 0; return true;
        case ODDPARITY: *bits = PARENB | PARODD; return true;
        case EVENPARITY: *bits = PARENB; return true;
        case MARKPARITY: *bits = PARENB | CMSPAR | PARODD; return true;
        case SPACEPARITY: *bits = PARENB | CMSPAR; return true;
        default: return false;
    }
}

std::uint8_t ParityOfBits(tcflag_t cflag) {
    if ((cflag & PARENB) == 0) return NOPARITY;
    const bool odd = (cflag & PARODD) != 0;
    if ((cflag & CMSPAR) != 0) return odd ? MARKPARITY : SPACEPARITY;
    return odd ? ODDPARITY : EVENPARITY;
}

tcflag_t SizeBits(std::uint8_t byteSize) {
    switch (byteSize) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

std::uint8_t ByteSizeOfBits(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

bool RateTaken(std::uint32_t asked, std::uint32_t got) {
    const std::uint64_t difference = asked > got ? asked - got : got - asked;
    return difference * 1000 <= static_cast<std::uint64_t>(asked) * kRateToleranceParts;
}

// Raises (true) or drops one output line. A port without modem lines counts as done when
// `skipWithoutLines` is set.
bool SetLine(const Port& port, int line, bool on, bool skipWithoutLines) {
    if (Ioctl(port.fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
    const int error = errno;
    if (skipWithoutLines && MeansNoModemLines(error)) return true;
    return Fail(error);
}

// Whether another process has the tty open that `fd` holds, for a tty a device backs. A pty is
// never asked about: the program that makes the pair usually keeps its slave open itself. Whether
// a device backs the tty is asked of the name opened; the holders are matched against the
// descriptor held, which is what their own descriptors show.
bool HeldByAnotherProcess(const std::string& path, int fd) {
    struct stat named {}, held {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return false;
    const unsigned major = ::major(named.st_rdev);
    if (major >= 136 && major <= 143) return false;  // Unix98 pty slaves
    const std::optional<std::string> tty = posix::TtyNameOfDevice(named.st_rdev);
    if (!tty || !posix::IsBackedByDevice(*tty)) return false;
    if (::fstat(fd, &held) != 0) return false;
    return !posix::FindHolders(held.st_rdev).holders.empty();
}

// What closing a port does before its descriptor goes: the outputs dropped, the exclusive mode
// ended.
void Release(const Port& port) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    Ioctl(port.fd, TIOCMBIC, &lines);  // a port without lines has nothing to drop
    // A completed write has left the port already; what is still queued belongs to a write that
    // was cut short, and the kernel's close would wait up to its closing time for it to drain.
    Ioctl(port.fd, TCFLSH, TCOFLUSH);
    Ioctl(port.fd, TIOCNXCL, nullptr);
}

}  // namespace

PosixPorts::PosixPorts(std::string devRoot) : m_devRoot(std::move(devRoot)) {}

PosixPorts::~PosixPorts() {
    std::map<PortHandle, std::shared_ptr<Port>> ports;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ports.swap(m_ports);
    }
    for (auto& [handle, port] : ports) Release(*port);
}

std::shared_ptr<PosixPorts::Port> PosixPorts::Find(PortHandle port) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_ports.find(port);
    if (found == m_ports.end()) {
        Fail(EBADF);
        return nullptr;
    }
    return found->second;
}

PortHandle PosixPorts::Open(std::wstring_view name) {
    const std::optional<std::string> path = posix::DevicePathOfPortName(name, m_devRoot);
    if (!path) {
        Fail(ENOENT);
        return InvalidPortHandle;
    }
    auto port = std::make_shared<Port>();
    port->fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) {
        Fail(errno);
        return InvalidPortHandle;
    }
    // The lock binds every opener that takes it, root included; TIOCEXCL keeps out the others
    // (but not root). A descriptor that is not a tty fails TIOCEXCL with ENOTTY.
    if (::flock(port->fd, LOCK_EX | LOCK_NB) < 0 || Ioctl(port->fd, TIOCEXCL, nullptr) < 0) {
        Fail(errno);
        return InvalidPortHandle;
    }
    // Neither keeps out a program that opened the tty before us without the lock (a terminal
    // program left running on the DUT): it would read half of what the run receives. The port's
    // destructor closes the descriptor, and with it the lock.
    if (HeldByAnotherProcess(*path, port->fd)) {
        Fail(EWOULDBLOCK);
        Ioctl(port->fd, TIOCNXCL, nullptr);
        return InvalidPortHandle;
    }
    port->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wake < 0) {
        Fail(errno);
        Ioctl(port->fd, TIOCNXCL, nullptr);
        return InvalidPortHandle;
    }

    // Raw mode at the rate and framing the port already has, no flow control, the receiver on,
    // the modem-status lines not acted on.
    termios2 t{};
    if (Ioctl(port->fd, TCGETS2, &t) < 0) {
        Fail(errno);
        Ioctl(port->fd, TIOCNXCL, nullptr);
        return InvalidPortHandle;
    }
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (Ioctl(port->fd, TCSETS2, &t) < 0) {
        Fail(errno);
        Ioctl(port->fd, TIOCNXCL, nullptr);
        return InvalidPortHandle;
    }
    if (t.c_ospeed != 0) port->baud = t.c_ospeed;
    // A port starts with empty queues, as one opened on Win32 does: nothing left over from an
    // earlier user is read as this run's data.
    Ioctl(port->fd, TCFLSH, TCIOFLUSH);
    int lines = 0;
    if (Ioctl(port->fd, TIOCMGET, &lines) == 0) {
        port->dtrControl = (lines & TIOCM_DTR) != 0 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        port->rtsControl = (lines & TIOCM_RTS) != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }

    std::lock_guard<std::mutex> guard(m_mutex);
    const PortHandle handle = m_nextHandle++;
    m_ports.emplace(handle, std::move(port));
    return handle;
}

void PosixPorts::Close(PortHandle handle) {
    if (handle == InvalidPortHandle) return;
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_ports.find(handle);
        if (found == m_ports.end()) {
            Fail(EBADF);
            return;
        }
        port = std::move(found->second);
        m_ports.erase(found);
    }
    Release(*port);
    // The descriptors close with the last holder: here, unless a call on another thread still
    // uses the port.
}

bool PosixPorts::SetState(PortHandle handle, const Dcb& dcb) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;

    // What termios can express: any rate, 5 to 8 bits, the five parities, one or two stop bits
    // (one and a half with 5 bits), DTR and RTS held on or off. Every kind of flow control and
    // the input filters of the DCB are refused.
    tcflag_t parity = 0;
    const bool fiveBits = dcb.ByteSize == 5;
    const bool stopBitsValid = dcb.StopBits == ONESTOPBIT || (dcb.StopBits == ONE5STOPBITS && fiveBits) ||
                               (dcb.StopBits == TWOSTOPBITS && !fiveBits);
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || !ParityBits(dcb.Parity, &parity) ||
        !stopBitsValid || dcb.fOutxCtsFlow != 0 || dcb.fOutxDsrFlow != 0 || dcb.fDsrSensitivity != 0 ||
        dcb.fOutX != 0 || dcb.fInX != 0 || dcb.fErrorChar != 0 || dcb.fNull != 0 || dcb.fAbortOnError != 0 ||
        (dcb.fDtrControl != DTR_CONTROL_ENABLE && dcb.fDtrControl != DTR_CONTROL_DISABLE) ||
        (dcb.fRtsControl != RTS_CONTROL_ENABLE && dcb.fRtsControl != RTS_CONTROL_DISABLE))
        return Fail(EINVAL);

    termios2 t{};
    if (Ioctl(port->fd, TCGETS2, &t) < 0) return Fail(errno);  // for the control characters
    const tcflag_t stop = dcb.StopBits != ONESTOPBIT ? CSTOPB : 0;
    t.c_cflag = BOTHER | SizeBits(dcb.ByteSize) | parity | stop | CREAD | CLOCAL;
    t.c_ispeed = dcb.BaudRate;
    t.c_ospeed = dcb.BaudRate;
    t.c_iflag = dcb.fParity != 0 ? INPCK : 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (Ioctl(port->fd, TCSETS2, &t) < 0) return Fail(errno);

    // The kernel keeps what the driver could do and drops the rest without an error: compare.
    termios2 held{};
    if (Ioctl(port->fd, TCGETS2, &held) < 0) return Fail(errno);
    const tcflag_t framing = CSIZE | PARENB | CSTOPB | CRTSCTS;
    const tcflag_t parityKind = (parity & PARENB) != 0 ? PARODD | CMSPAR : 0;
    if ((held.c_cflag & (framing | parityKind)) != (t.c_cflag & (framing | parityKind)) ||
        !RateTaken(dcb.BaudRate, held.c_ospeed) || (held.c_ispeed != 0 && !RateTaken(dcb.BaudRate, held.c_ispeed)))
        return Fail(EINVAL);
    port->baud = held.c_ospeed;

    if (!SetLine(*port, TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE, true)) return false;
    if (!SetLine(*port, TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE, true)) return false;
    port->dtrControl = dcb.fDtrControl;
    port->rtsControl = dcb.fRtsControl;
    return true;
}

bool PosixPorts::GetState(PortHandle handle, Dcb* dcb) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (dcb == nullptr) return Fail(EINVAL);
    termios2 t{};
    if (Ioctl(port->fd, TCGETS2, &t) < 0) return Fail(errno);

    Dcb state{};
    state.DCBlength = 28;
    state.BaudRate = t.c_ospeed;
    state.fBinary = 1;  // a raw tty passes every byte
    state.fParity = (t.c_iflag & INPCK) != 0 ? 1 : 0;
    state.fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0 ? 1 : 0;
    state.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
    state.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
    state.ByteSize = ByteSizeOfBits(t.c_cflag);
    state.Parity = ParityOfBits(t.c_cflag);
    if ((t.c_cflag & CSTOPB) == 0) state.StopBits = ONESTOPBIT;
    else state.StopBits = state.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;

    int lines = 0;
    if (Ioctl(port->fd, TIOCMGET, &lines) == 0) {
        state.fDtrControl = (lines & TIOCM_DTR) != 0 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        state.fRtsControl = (lines & TIOCM_RTS) != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    } else {
        state.fDtrControl = port->dtrControl;
        state.fRtsControl = port->rtsControl;
    }
    if (state.fOutxCtsFlow != 0) state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    *dcb = state;
    return true;
}

bool PosixPorts::GetTimeouts(PortHandle handle, CommTimeouts* timeouts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (timeouts == nullptr) return Fail(EINVAL);
    *timeouts = port->timeouts;
    return true;
}

bool PosixPorts::SetTimeouts(PortHandle handle, const CommTimeouts& timeouts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    port->timeouts = timeouts;
    return true;
}

bool PosixPorts::SetupQueues(PortHandle handle, std::uint32_t inQueue, std::uint32_t) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // The tty's queues have a fixed size: the input side holds kTtyInputQueueBytes, the output
    // side any amount (writes wait for room).
    if (inQueue > kTtyInputQueueBytes) return Fail(EINVAL);
    return true;
}

bool PosixPorts::SetEventMask(PortHandle handle, std::uint32_t mask) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if ((mask & ~EV_RXCHAR) != 0) return Fail(EINVAL);  // the only event a tty can wait for here
    port->eventMask = mask;
    return true;
}

Status PosixPorts::WaitEvent(PortHandle handle, std::uint32_t* events, milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return Status::Failed;
    if ((port->eventMask & EV_RXCHAR) == 0) {
        Fail(EINVAL);  // nothing to wait for
        return Status::Failed;
    }
    const Clock::time_point deadline = After(Clock::now(), wait);
    const wait::CancelHook hook = WakeOnCancel(*port);
    for (;;) {
        // A byte already queued ends the wait at once, cancelled or not.
        int queued = 0;
        if (Ioctl(port->fd, FIONREAD, &queued) < 0) {
            Fail(errno);
            return Status::Failed;
        }
        if (queued > 0) {
            if (events != nullptr) *events = EV_RXCHAR;
            return Status::Ok;
        }
        switch (PollPort(*port, POLLIN, deadline)) {
            case Wake::Ready: continue;
            case Wake::Deadline: return Status::TimedOut;
            case Wake::Cancelled: return Status::Cancelled;
            case Wake::Failed: return Status::Failed;
        }
    }
}

IoResult PosixPorts::Write(PortHandle handle, const std::uint8_t* data, std::uint32_t count,
                           milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return {};
    if (count == 0) return {Status::Ok, 0};
    if (data == nullptr) {
        Fail(EINVAL);
        return {};
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point callerDeadline = After(start, wait);
    const CommTimeouts& t = port->timeouts;
    const bool hasWriteTimeout = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const Clock::time_point writeDeadline =
        hasWriteTimeout ? After(start, std::uint64_t{t.WriteTotalTimeoutMultiplier} * count + t.WriteTotalTimeoutConstant)
                        : Clock::time_point::max();
    const Clock::time_point deadline = std::min(writeDeadline, callerDeadline);
    const wait::CancelHook hook = WakeOnCancel(*port);

    // What the caller sees of a write that cannot go on: nothing more of it leaves the port.
    auto end = [&](Status status) {
        Ioctl(port->fd, TCFLSH, TCOFLUSH);
        return IoResult{status, 0};
    };

    std::uint32_t accepted = 0;  // bytes the kernel has taken into its output queue
    while (accepted < count) {
        const ssize_t n = ::write(port->fd, data + accepted, count - accepted);
        if (n > 0) {
            accepted += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            end(Status::Failed);
            Fail(error);
            return {};
        }
        const Wake woke = PollPort(*port, POLLOUT, deadline);
        if (woke == Wake::Ready) continue;
        if (woke == Wake::Deadline) break;
        return end(woke == Wake::Cancelled ? Status::Cancelled : Status::Failed);
    }

    // The bytes are sent once they have left the output queue. The wait is cut in steps of the
    // time the queued bytes need on the line (10 bits each at least), so the end is seen soon, and
    // of at most kDrainStepMs: what a driver counts as queued is not always bytes on their way
    // (cdc_acm counts the whole buffer of every busy transfer, 10240 for a 12-byte write, and
    // empties in 3 ms).
    if (accepted == count) {
        for (;;) {
            const std::uint32_t queued = OutputQueued(*port);
            if (queued == 0) return {Status::Ok, count};
            const std::uint64_t lineMs = std::uint64_t{queued} * 10 * 1000 / std::max<std::uint32_t>(port->baud, 1);
            const std::uint64_t stepMs = std::clamp<std::uint64_t>(lineMs, 1, kDrainStepMs);
            const Clock::time_point step = std::min(deadline, After(Clock::now(), stepMs));
            const Wake woke = PollPort(*port, 0, step);
            if (woke == Wake::Cancelled || woke == Wake::Failed)
                return end(woke == Wake::Cancelled ? Status::Cancelled : Status::Failed);
            if (Clock::now() >= deadline) break;
        }
    }

    // A deadline ended the write. The port's own time-out is a completion with what was sent;
    // the caller's wait running out first is not.
    const std::uint32_t unsent = std::min(OutputQueued(*port), accepted);
    Ioctl(port->fd, TCFLSH, TCOFLUSH);
    if (hasWriteTimeout && writeDeadline <= callerDeadline) return {Status::Ok, accepted - unsent};
    return {Status::TimedOut, 0};
}

IoResult PosixPorts::Read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count,
                          milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return {};
    if (count == 0) return {Status::Ok, 0};
    if (buffer == nullptr) {
        Fail(EINVAL);
        return {};
    }
    const CommTimeouts& t = port->timeouts;
    const Clock::time_point start = Clock::now();
    const Clock::time_point callerDeadline = After(start, wait);
    // The Win32 meanings: MAXDWORD interval with both totals 0 returns what is queued at once;
    // MAXDWORD interval and multiplier with a constant returns on the first byte, waiting at most
    // the constant for it; otherwise count, interval and total time-outs, each 0 meaning none.
    const bool immediate =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    Clock::time_point totalDeadline = Clock::time_point::max();
    if (firstByte) totalDeadline = After(start, std::uint64_t{t.ReadTotalTimeoutConstant});
    else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        totalDeadline = After(start, std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant);
    const bool hasInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    const milliseconds interval(hasInterval ? t.ReadIntervalTimeout : 0);

    const wait::CancelHook hook = WakeOnCancel(*port);
    std::uint32_t got = 0;
    Clock::time_point lastByte{};
    for (;;) {
        const ssize_t n = ::read(port->fd, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            lastByte = Clock::now();
            if (got == count || firstByte) return {Status::Ok, got};
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {
            Fail(n == 0 ? EIO : errno);  // 0: the other end has hung up
            return {};
        }
        if (immediate) return {Status::Ok, got};

        const Clock::time_point intervalDeadline =
            got > 0 && hasInterval ? After(lastByte, interval) : Clock::time_point::max();
        const Clock::time_point readDeadline = std::min(totalDeadline, intervalDeadline);
        switch (PollPort(*port, POLLIN, std::min(readDeadline, callerDeadline))) {
            case Wake::Ready: continue;
            case Wake::Cancelled: return {Status::Cancelled, 0};
            case Wake::Failed: return {};
            case Wake::Deadline:
                // The port's time-outs end the read with what came; the caller's wait does not.
                if (readDeadline <= callerDeadline) return {Status::Ok, got};
                return {Status::TimedOut, 0};
        }
    }
}

bool PosixPorts::EscapeFunction(PortHandle handle, std::uint32_t code) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    switch (code) {
        case SETRTS: return SetLine(*port, TIOCM_RTS, true, false);
        case CLRRTS: return SetLine(*port, TIOCM_RTS, false, false);
        case SETDTR: return SetLine(*port, TIOCM_DTR, true, false);
        case CLRDTR: return SetLine(*port, TIOCM_DTR, false, false);
        default: return Fail(EINVAL);
    }
}

bool PosixPorts::GetModemStatus(PortHandle handle, std::uint32_t* status) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (status == nullptr) return Fail(EINVAL);
    int lines = 0;
    if (Ioctl(port->fd, TIOCMGET, &lines) < 0) return Fail(errno);
    std::uint32_t word = 0;
    if ((lines & TIOCM_CTS) != 0) word |= MS_CTS_ON;
    if ((lines & TIOCM_DSR) != 0) word |= MS_DSR_ON;
    if ((lines & TIOCM_RNG) != 0) word |= MS_RING_ON;
    if ((lines & TIOCM_CAR) != 0) word |= MS_RLSD_ON;
    *status = word;
    return true;
}

bool PosixPorts::DriverCommand(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t,
                               void* out, std::uint32_t, std::uint32_t* returned) {
    if (returned != nullptr) *returned = 0;  // a tty ioctl reports no output count
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // The control code goes to the tty's driver as it stands, with the input block (or, without
    // one, the output block) as its argument; a driver that does not know it refuses it.
    void* argument = in != nullptr ? const_cast<void*>(in) : out;
    if (Ioctl(port->fd, static_cast<unsigned long>(code), argument) < 0) return Fail(errno);
    return true;
}

// The tty is the one the descriptor holds, found by its device number: a name given as a link
// (a /dev/serial/by-id name) or renamed since the open still finds it.
bool PosixPorts::GetAdapterFacts(PortHandle handle, AdapterFacts* facts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (facts == nullptr) return Fail(EINVAL);
    struct stat held {};
    if (::fstat(port->fd, &held) != 0) return Fail(errno);
    if (!S_ISCHR(held.st_mode)) return Fail(ENOTTY);
    const std::optional<std::string> tty = posix::TtyNameOfDevice(held.st_rdev);
    if (!tty) return Fail(ENODEV);  // a pty slave, which sysfs does not list
    std::optional<AdapterFacts> read = posix::ReadAdapterFacts(*tty);
    if (!read) return Fail(ENODEV);
    *facts = std::move(*read);
    return true;
}

bool PosixPorts::GetErrorCounters(PortHandle handle, ErrorCounters* counters) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (counters == nullptr) return Fail(EINVAL);
    serial_icounter_struct icount{};
    if (Ioctl(port->fd, TIOCGICOUNT, &icount) < 0) return Fail(errno);
    // The kernel keeps ints that wrap; read as unsigned, a difference of two readings stays right.
    ErrorCounters counts;
    counts.frame = static_cast<std::uint32_t>(icount.frame);
    counts.overrun = static_cast<std::uint32_t>(icount.overrun);
    counts.parity = static_cast<std::uint32_t>(icount.parity);
    counts.brk = static_cast<std::uint32_t>(icount.brk);
    counts.bufferOverrun = static_cast<std::uint32_t>(icount.buf_overrun);
    *counters = counts;
    return true;
}

std::uint32_t PosixPorts::LastOsError() const { return t_lastError; }

}  // namespace platform::comm
