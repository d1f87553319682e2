// The port layer on the Win32 serial interface: the COM port driver through kernel32.
//
// Names: "COM3" opens "\\.\COM3" (the device namespace, without which COM10 and above do not
// open), with share mode 0, so the driver refuses a second opener while the port is open, and
// FILE_FLAG_OVERLAPPED, so that every wait can be given up. Closing the handle makes the driver
// drop DTR and RTS.
//
// Settings: SetState builds a DCB from zero out of the Dcb's fields, passes it to SetCommState and
// reads the driver's settings back with GetCommState; a driver that took the call but not the
// rate (within 2%), width, parity or stop bits fails SetState with ERROR_INVALID_PARAMETER. Wine,
// for one, takes 14400 and 56000 baud and keeps 38400: those rates are refused there. Time-outs,
// queue sizes, the event mask, the line outputs (EscapeCommFunction), the modem status word and
// driver commands (DeviceIoControl) go to the driver as they stand.
//
// Waits (WaitEvent, Write, Read, DriverCommand) are overlapped calls whose completion event is
// waited for together with an event that CancelWorkerWaits() sets; an operation that is still
// running when the wait gives up is cancelled (CancelIoEx) and reaped (GetOverlappedResult with
// waiting) before the call returns. A received-character wait first asks the driver whether a
// character is queued (ClearCommError), because WaitCommEvent only reports characters that
// arrive after the mask was set. The port's own time-outs end a Read or Write as a completion,
// even where the system reports them as ERROR_TIMEOUT (wine does for a read that got nothing). A
// driver command has no wait of the caller's: one the driver has not completed within 5 s is
// cancelled and fails with ERROR_TIMEOUT.
//
// Line-error counts: ClearCommError reports which kinds of error happened since it was last
// called, not how many, so GetErrorCounters always fails with ERROR_NOT_SUPPORTED.
//
// Adapter facts are SetupAPI's: the present device of the Ports setup class whose "PortName" is
// the name the port was opened by gives its driver service (SPDRP_SERVICE) and hardware IDs
// (SPDRP_HARDWAREID); with no such device (wine's ports, for one) GetAdapterFacts fails with
// ERROR_NOT_FOUND.
//
// Errors set the calling thread's LastOsError() to the GetLastError() of the failing call
// (ERROR_INVALID_HANDLE for a handle this layer did not give out or has closed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/comm/comm.h"

namespace platform::comm {

class Win32Ports final : public Ports {
public:
    Win32Ports();
    ~Win32Ports() override;
    Win32Ports(const Win32Ports&) = delete;
    Win32Ports& operator=(const Win32Ports&) = delete;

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

    struct Port;  // one open port: its file handle and the event mask set on it

private:
    // The open port of a handle; nullptr (and LastOsError ERROR_INVALID_HANDLE) for any other value.
    std::shared_ptr<Port> Find(PortHandle port);

    std::mutex m_mutex;  // guards the two members below
    std::map<PortHandle, std::shared_ptr<Port>> m_ports;
    PortHandle m_nextHandle = 1;
};

}  // namespace platform::comm
