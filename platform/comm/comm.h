// Serial ports: open, configure, read, write, modem lines, driver command.
//
// The contract is written in the terms of the Win32 serial interface (a DCB, COMMTIMEOUTS, event
// masks, escape codes, the modem status word), because the test code is built on those values;
// each backend maps them onto its system: `posix` (termios), `win32`, and `sim` (the virtual
// bench). One backend is installed at start and serves the whole process.
//
// Threads: every function may be called from any thread; a handle is used by one thread at a
// time (the run that opened it), except that one thread may read it while another writes it, as
// the wire check does on a looped-back port: the line is full duplex, and every backend keeps a
// read and a write apart (posix: one descriptor; win32: an OVERLAPPED record per call; sim: the
// model's lock; rfc2217: its reader thread and its send lock). Blocking calls wait through
// platform::wait, so CancelWorkerWaits() cuts them short with Status::Cancelled.
//
// Errors: a failing call returns false / a non-Ok status; it never throws and never leaves an
// operation running behind the caller's back. The system's own error code of the last failure on
// the calling thread is kept for diagnostics (LastOsError()).
//
// The Win32 names below live in this namespace. A win32 backend includes <windows.h> after this
// header, so that the system's macros of the same names (same values) do not clash with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/comm/adapter_facts.h"

namespace platform::comm {

// An open port. Values are backend-defined; InvalidPortHandle (all bits set) is no port.
using PortHandle = std::intptr_t;
inline constexpr PortHandle InvalidPortHandle = -1;

// Parity codes of the DCB.
inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ODDPARITY = 1;
inline constexpr std::uint8_t EVENPARITY = 2;
inline constexpr std::uint8_t MARKPARITY = 3;
inline constexpr std::uint8_t SPACEPARITY = 4;

// Stop-bit codes of the DCB.
inline constexpr std::uint8_t ONESTOPBIT = 0;
inline constexpr std::uint8_t ONE5STOPBITS = 1;
inline constexpr std::uint8_t TWOSTOPBITS = 2;

// fDtrControl and fRtsControl values.
inline constexpr std::uint8_t DTR_CONTROL_DISABLE = 0;
inline constexpr std::uint8_t DTR_CONTROL_ENABLE = 1;
inline constexpr std::uint8_t DTR_CONTROL_HANDSHAKE = 2;
inline constexpr std::uint8_t RTS_CONTROL_DISABLE = 0;
inline constexpr std::uint8_t RTS_CONTROL_ENABLE = 1;
inline constexpr std::uint8_t RTS_CONTROL_HANDSHAKE = 2;
inline constexpr std::uint8_t RTS_CONTROL_TOGGLE = 3;

// Event mask bit: a character was received and placed in the input queue.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;

// EscapeFunction codes.
inline constexpr std::uint32_t SETRTS = 3;
inline constexpr std::uint32_t CLRRTS = 4;
inline constexpr std::uint32_t SETDTR = 5;
inline constexpr std::uint32_t CLRDTR = 6;

// Modem status bits (GetModemStatus).
inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

// The device-control block: every field of the Win32 DCB, as plain values (bit fields widened).
// Build it from zero and pass it whole; a backend applies every field it can express and fails
// SetState for a value it cannot (a rate, width, parity or stop-bit count the port refuses).
struct Dcb {
    std::uint32_t DCBlength = 0;  // 28 on Win32; not checked by the backends
    std::uint32_t BaudRate = 0;   // bits per second, any value (no table of standard rates)
    std::uint8_t fBinary = 0;
    std::uint8_t fParity = 0;  // 1: check parity on input (the test runs leave it 0)
    std::uint8_t fOutxCtsFlow = 0;
    std::uint8_t fOutxDsrFlow = 0;
    std::uint8_t fDtrControl = DTR_CONTROL_DISABLE;
    std::uint8_t fDsrSensitivity = 0;
    std::uint8_t fTXContinueOnXoff = 0;
    std::uint8_t fOutX = 0;
    std::uint8_t fInX = 0;
    std::uint8_t fErrorChar = 0;
    std::uint8_t fNull = 0;
    std::uint8_t fRtsControl = RTS_CONTROL_DISABLE;
    std::uint8_t fAbortOnError = 0;
    std::uint16_t wReserved = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 8;  // data bits: 5 to 8
    std::uint8_t Parity = NOPARITY;
    std::uint8_t StopBits = ONESTOPBIT;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    std::uint16_t wReserved1 = 0;

    friend bool operator==(const Dcb&, const Dcb&) = default;
};

// Read and write time-outs in milliseconds, with the Win32 meanings:
// - a read completes when the requested count has arrived; or, once a first byte has arrived,
//   when ReadIntervalTimeout passes without another byte (0: no interval time-out); or when
//   ReadTotalTimeoutMultiplier * count + ReadTotalTimeoutConstant have passed since the read
//   began (both 0: no total time-out). ReadIntervalTimeout = MAXDWORD with both totals 0 returns
//   at once with what is queued.
// - a write completes when all bytes have been sent, or after WriteTotalTimeoutMultiplier *
//   count + WriteTotalTimeoutConstant (both 0: no write time-out).
struct CommTimeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;

    friend bool operator==(const CommTimeouts&, const CommTimeouts&) = default;
};

inline constexpr std::uint32_t MAXDWORD = 0xFFFFFFFFu;

enum class Status {
    Ok,         // completed; for Read and Write, `bytes` tells how many
    TimedOut,   // the caller's wait ran out; the operation was cancelled and has ended
    Cancelled,  // the waits were cancelled (the program is closing); the operation has ended
    Failed,     // the system refused the call; LastOsError() tells why
};

// Line errors the port's driver has counted (Linux TIOCGICOUNT). The counts run from when the
// driver began counting, not from the open: compare two readings to see what happened between.
struct ErrorCounters {
    std::uint32_t frame = 0;    // characters whose stop bit was not there
    std::uint32_t overrun = 0;  // characters lost because the receiver was not emptied in time
    std::uint32_t parity = 0;   // characters whose parity bit was wrong
    std::uint32_t brk = 0;      // breaks (the line held low for longer than a character)
    std::uint32_t bufferOverrun = 0;  // characters lost because the input queue was full

    friend bool operator==(const ErrorCounters&, const ErrorCounters&) = default;
};

struct IoResult {
    Status status = Status::Failed;
    std::uint32_t bytes = 0;  // bytes transferred; 0 unless status is Ok
};

// The port layer. Blocking: Open, Close, the setters and EscapeFunction return promptly (they may
// touch the device but never wait on the line); WaitEvent, Write and Read block for at most their
// `wait` argument (and a short, bounded time to cancel and reap the operation).
class Ports {
public:
    virtual ~Ports() = default;

    // Opens the port with the given name (as the port list shows it, e.g. "COM3"; the win32
    // backend opens it in the device namespace, "\\.\COM3") for reading and writing,
    // exclusively: while it is open, a second Open of the same port fails, in this process or
    // another, whoever the caller is. InvalidPortHandle on failure.
    virtual PortHandle Open(std::wstring_view name) = 0;

    // Closes the port; the handle is invalid afterwards. Closing InvalidPortHandle does nothing.
    // The port's outputs (DTR, RTS) are dropped.
    virtual void Close(PortHandle port) = 0;

    // Applies every field of the DCB. false when the port refuses any of them; the port then
    // keeps settings the caller must not rely on.
    virtual bool SetState(PortHandle port, const Dcb& dcb) = 0;

    // The settings in force, as far as the port can report them.
    virtual bool GetState(PortHandle port, Dcb* dcb) = 0;

    virtual bool GetTimeouts(PortHandle port, CommTimeouts* timeouts) = 0;
    virtual bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts) = 0;

    // Recommended sizes in bytes of the driver's input and output queues. A backend whose
    // queues have a fixed size accepts any size it can hold and refuses one it cannot.
    virtual bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) = 0;

    // The events WaitEvent waits for; only EV_RXCHAR is used. Replaces the previous mask.
    virtual bool SetEventMask(PortHandle port, std::uint32_t mask) = 0;

    // Waits at most `wait` for an event of the mask. For EV_RXCHAR a character already in the
    // input queue counts: the call returns Ok at once then. On Ok, *events (if given) holds the
    // events that ended the wait. TimedOut, Cancelled or Failed otherwise.
    virtual Status WaitEvent(PortHandle port, std::uint32_t* events,
                             std::chrono::milliseconds wait) = 0;

    // Writes `count` bytes. Ok once all of them have been sent (bytes = count) or the port's
    // write time-out ended the write (bytes = what was sent). If the write has not ended within
    // `wait`, it is cancelled and the call returns TimedOut once it has ended: the caller's
    // buffer is not touched after the return.
    virtual IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                           std::chrono::milliseconds wait) = 0;

    // Reads at most `count` bytes under the port's CommTimeouts. Ok with what arrived (possibly
    // fewer than asked, or 0 when the total time-out ended a read that got nothing). If the read
    // has not ended within `wait`, it is cancelled and the call returns TimedOut with bytes 0 once
    // it has ended; bytes the cancelled read had taken may be lost. Nothing is written into
    // `buffer` after the return.
    virtual IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                          std::chrono::milliseconds wait) = 0;

    // SETRTS, CLRRTS, SETDTR or CLRDTR on the port's outputs. false when the port has no such
    // line or refuses.
    virtual bool EscapeFunction(PortHandle port, std::uint32_t code) = 0;

    // The modem status word: MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON for the inputs that
    // are on. false (and *status untouched) when the port cannot report its lines.
    virtual bool GetModemStatus(PortHandle port, std::uint32_t* status) = 0;

    // Sends a driver control code on the open port (DeviceIoControl). false when the driver
    // refuses or does not know the code. *returned (if given) is the count of output bytes.
    virtual bool DriverCommand(PortHandle port, std::uint32_t code, const void* in,
                               std::uint32_t inSize, void* out, std::uint32_t outSize,
                               std::uint32_t* returned) = 0;

    // The port's line-error counts, for diagnostics. false (and *counters untouched) when the
    // system keeps no counts for this port (a pty, a driver without them, Windows).
    virtual bool GetErrorCounters(PortHandle port, ErrorCounters* counters) {
        (void)port;
        (void)counters;
        return false;
    }

    // Where the port is, beyond its name, for the journal: a remote port's address and server.
    // Empty for a local port.
    virtual std::string Describe(PortHandle port) {
        (void)port;
        return {};
    }

    // What the system says of the adapter behind the open port, for the journal (AdapterFacts).
    // false (and *facts untouched) when the system describes no device behind it: a
    // pseudo-terminal, a remote port, a port of the virtual bench. Reads the system's device
    // records only, never the line; the posix backend reads sysfs and /dev/serial, the win32
    // backend SetupAPI.
    virtual bool GetAdapterFacts(PortHandle port, AdapterFacts* facts) {
        (void)port;
        (void)facts;
        return false;
    }

    // The system's error code (errno, GetLastError, or a sim code) of the last failure of a call
    // on this thread; 0 when none. For diagnostics only.
    virtual std::uint32_t LastOsError() const = 0;
};

// The installed port layer. Before anything is installed this is a layer with no ports: every
// Open fails.
Ports& Current();

// Makes `ports` the process's port layer (nullptr: back to the layer with no ports). The caller
// keeps ownership and keeps it alive while it is installed; install before any run starts.
void Install(Ports* ports);

}  // namespace platform::comm
