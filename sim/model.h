// The running bench: virtual ports, the cables between them, their faults and the bridges on the
// USB bus, in real time. It carries out the calls of the port, device and USB layers
// (platform/comm, devices, usb); the sim backends only adapt them. Failures return a Win32 error
// code through `error` (never null).
//
// Threads: every member may be called from any thread. All state is guarded by the mutex of one
// platform::wait::WaitSignal, and every blocking call waits on that signal with a deadline, so
// CancelWorkerWaits() cuts it short (Status::Cancelled). The model has no threads of its own:
// bytes are decoded when someone looks, and a waiter wakes by its deadline at the moment the
// next byte is due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wait/wait.h"
#include "platform/comm/comm.h"
#include "sim/bench_config.h"
#include "sim/line.h"

namespace sim {

// The error codes the model reports, with their Win32 values.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorBadCommand = 22;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

// The largest driver queue a virtual port accepts (SetupQueues).
inline constexpr std::uint32_t kMaxQueueSize = 65536;

// One SetState call as a port saw it.
struct AppliedState {
    platform::comm::Dcb dcb;
    bool accepted = false;
};

// How many of a port's SetState calls it keeps for the tests to look at.
inline constexpr std::size_t kStateLogLength = 1024;

class Model {
public:
    using Dcb = platform::comm::Dcb;
    using CommTimeouts = platform::comm::CommTimeouts;
    using IoResult = platform::comm::IoResult;
    using PortHandle = platform::comm::PortHandle;
    using Status = platform::comm::Status;

    // Told on the calling thread of Plug / Unplug, with no lock of the model held.
    using HotplugListener = std::function<void(std::wstring_view port, bool arrived)>;

    explicit Model(BenchConfig config);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // --- the port layer (comm.h) ---
    // The same meanings as comm.h; where it leaves a choice, this is what the bench does:
    // - A port keeps its line settings and time-outs across opens (time-outs start all zero);
    //   after every open its outputs RTS and DTR are off and its receive queue is empty.
    // - SetState with fDtrControl / fRtsControl ENABLE or HANDSHAKE raises the line, anything
    //   else drops it. A port with fixed settings accepts every DCB but keeps its own rate or
    //   framing; one that clamps its rate puts a rate outside its bounds on the wire at the
    //   nearest bound. The UART's transmitter and receiver always share what is in force.
    // - GetState reports the settings in force, or with readBack AsAsked those of the last
    //   accepted DCB, whatever the UART was given.
    // - Write puts the bytes on the wire at line speed and completes when the last stop bit has
    //   left (with a gap fault: when the piece before the gap has left; the rest follows). A
    //   write that ends early (write time-out, the caller's wait, a cancel) takes back the
    //   characters that have not started; closing or unplugging the port does the same.
    // - Read and WaitEvent see a byte once the receiver has sampled its stop bit. A cancelled
    //   read takes nothing from the queue. The interval time-out runs from the read's start or
    //   the arrival of the newest byte, whichever is later.
    // - DriverCommand: the serial-port driver command (0x1B2000 with the 4-byte port command
    //   word) on a bridge's port succeeds and sends the bridge off the USB bus; a wrong word fails
    //   with ERROR_INVALID_PARAMETER; every other command, and any on a port without a bridge,
    //   fails with ERROR_INVALID_FUNCTION.
    // - GetErrorCounters gives what the port's receiver has counted while open since the bench
    //   was made, never reset (not by an open, nor by unplugging): frame, parity and break counts
    //   as sim/line.h's CountLineError gives them, whatever fParity says, as a Linux driver
    //   counts; and bufferOverrun, the bytes lost to a full input queue. overrun stays 0: the
    //   queue takes every byte the moment it lands. A port whose errorCounts is Zero flags no
    //   byte and its counts stay zero; with None, GetErrorCounters fails (ERROR_NOT_SUPPORTED).
    // - A handle of an unplugged port fails every call (ERROR_BAD_COMMAND) until it is closed;
    //   plugging the port in again gives a fresh port that needs a new open.
    // - A port with an unplug fault is pulled out by its fault's write, which fails so; its bridge,
    //   if it has one, leaves the bus with it. Its removal notice and its return come due later
    //   and go out at the first look after (see Settle).
    PortHandle Open(std::wstring_view name, std::uint32_t* error);
    void Close(PortHandle port);
    bool SetState(PortHandle port, const Dcb& dcb, std::uint32_t* error);
    bool GetState(PortHandle port, Dcb* dcb, std::uint32_t* error);
    bool GetTimeouts(PortHandle port, CommTimeouts* timeouts, std::uint32_t* error);
    bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts, std::uint32_t* error);
    bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue,
                     std::uint32_t* error);
    bool SetEventMask(PortHandle port, std::uint32_t mask, std::uint32_t* error);
    Status WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait,
                     std::uint32_t* error);
    IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                   std::chrono::milliseconds wait, std::uint32_t* error);
    IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                  std::chrono::milliseconds wait, std::uint32_t* error);
    bool EscapeFunction(PortHandle port, std::uint32_t code, std::uint32_t* error);
    bool GetModemStatus(PortHandle port, std::uint32_t* status, std::uint32_t* error);
    bool DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize,
                       std::uint32_t* error);
    bool GetErrorCounters(PortHandle port, platform::comm::ErrorCounters* counters, std::uint32_t* error);

    // --- the device layer (devices.h) ---
    bool IsNtPlatform() const;
    // The DOS device names in list order: the plugged-in ports, then the bench's extra names.
    std::vector<std::wstring> DosDeviceNames();

    // --- the USB layer (usb.h), for the bridges ---
    // Bridges (sim/bridge.h) are USB devices whose UART is one of the ports; the driver requests
    // all complete at once. The port command takes the bridge off the bus at once, a restart
    // request a quarter second after it is answered: its files and paths die, its port is
    // unplugged (with the removal notice), and it comes back after its time (a new arrival: its
    // port plugged in, with the arrival notice), or never. With no threads of its own, the model
    // brings a bridge back at the first look after that time (and drops a restarted one
    // likewise): a port open, the DOS device list, a USB list or open, or Settle().
    struct BridgeInterface {
        std::string path, instanceId, location;
    };
    using BridgeFile = std::intptr_t;  // -1: none
    // Instance IDs of the present USB devices: the host's root hub, then the bridges on the bus.
    std::vector<std::wstring> PresentUsbDevices();
    // The bridge interfaces on the bus, in bench-file order.
    std::vector<BridgeInterface> PresentBridgeInterfaces();
    BridgeFile OpenBridgeFile(std::string_view path, std::uint32_t* error);
    void CloseBridgeFile(BridgeFile file);
    // A driver request on a bridge file, carried out at once. true when it completed with
    // success, *bytes the reply's size; false when the block, the code or the file is refused or
    // the device refused the request.
    bool BridgeRequest(BridgeFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* bytes, std::uint32_t* error);
    // Carries out what has come due: bridges whose time off the bus is over come back, and an
    // unplug fault's late removal notice and its port's return (sim/bench_config.h) go out.
    void Settle();

    // --- hotplug ---
    // Notices go out from the call that looked, with no lock held; a look made while another
    // thread is still delivering notices of this bench leaves the return to the next look, so no
    // handler is re-entered.
    //
    // The port leaves (or joins) the device list; false for an unknown port or no change. The
    // listener hears of the change after the model has made it.
    bool Unplug(std::wstring_view port);
    bool Plug(std::wstring_view port);
    void SetHotplugListener(HotplugListener listener);
    // The bridge serving the port leaves the bus for good, as at a restart of a bridge that never
    // returns: its files fail every request and its port is unplugged, with the removal notice.
    // false for a port with no bridge or one already off the bus.
    bool RemoveBridge(std::wstring_view port);

    // --- acting at a chosen moment, for tests ---
    // The port layer's calls and the bridges' driver requests, as an observer is told of them.
    enum class Call {
        Open, Close, SetState, Write, Read, WaitEvent, EscapeFunction, GetModemStatus, DriverCommand, BridgeRequest
    };
    // Told on the calling thread as the call begins, before it is carried out, with no lock of the
    // model held; `port` names the call's port (a bridge request's: the bridge's port), empty for
    // an unknown handle or file. The observer may call the model itself (Unplug, RemoveBridge...).
    // Without an observer a call pays one atomic load.
    using CallObserver = std::function<void(Call call, std::wstring_view port)>;
    void SetCallObserver(CallObserver observer);

    // --- observation, for tests ---
    std::vector<AppliedState> StateLog(std::wstring_view port) const;
    bool IsOpen(std::wstring_view port) const;
    int OpenHandleCount() const;
    int OpenBridgeFileCount() const;

private:
    struct Port;
    struct Bridge;
    struct FileOf {
        std::size_t bridge = 0;
        std::uint32_t arrival = 0;
    };
    // Port notices decided under the lock and told after it is released.
    struct Pending {
        std::vector<std::pair<std::wstring, bool>> notices;
        std::shared_ptr<const HotplugListener> listener;
    };
    struct Handle {
        std::size_t port = 0;
        std::uint32_t instance = 0;
    };
    using Lock = std::unique_lock<std::mutex>;

    Nanos Now() const;
    platform::wait::WaitClock::time_point ToTime(Nanos t) const;
    Nanos DeadlineAfter(Nanos now, std::chrono::milliseconds wait) const;
    // Every state change a waiter may care about goes through here.
    void Changed();
    // Waits until something changes or `wake` comes; Cancelled when the waits are cut short.
    platform::wait::WaitOutcome WaitForChange(Lock& lock, Nanos wake);

    // The port of a live handle, or nullptr with *error set.
    Port* PortOfHandle(PortHandle handle, std::uint32_t* error);
    int FindPortIndex(std::wstring_view name) const;

    // Brings every open receiver up to `now` and forgets frames nobody will sample again.
    void Advance(Nanos now);
    LineView RxLine(std::size_t port) const;
    bool InputOn(std::size_t port, Input input) const;
    // Drops what an open port holds: its outputs, its unsent characters, its queue.
    void ReleasePort(Port& port, Nanos now);
    // The DCB's rate and framing with the port's fixed settings over them.
    static LineSettings SettingsInForce(const Port& port, const Dcb& dcb);
    void ApplySettings(Port& port, const Dcb& dcb, Nanos now);
    bool Refuses(const Port& port, const Dcb& dcb) const;
    PortHandle OpenLocked(std::wstring_view name, Pending* pending, std::uint32_t* error);
    // The locked halves of Unplug and Plug; false when the port is already so.
    bool UnplugLocked(Port& port, Nanos now, Pending* pending);
    bool PlugLocked(Port& port, Pending* pending);
    // The unplug fault at its write: the port leaves now, its notice and its return are due later.
    void PullOut(Port& port, Nanos now, Pending* pending);
    // What a look at the bench does first: whatever has come due by `now` (see Settle).
    void CatchUp(Nanos now, Pending* pending);
    void TakeOffBus(Bridge& bridge);
    void LeaveBus(Bridge& bridge, Nanos now, Pending* pending);
    void ReturnDueBridges(Nanos now, Pending* pending);
    // Under the lock: takes the listener for what is pending and marks the notices in flight.
    void ClaimNotices(Pending* pending);
    // After the lock is released: tells the listener, then clears the in-flight mark.
    void DeliverNotices(const Pending& pending);
    int BridgeOfPort(std::size_t port) const;
    // Tells the observer, if there is one, of a call on the named port, the handle's or the file's.
    void Observe(Call call, std::wstring_view port);
    void Observe(Call call, PortHandle handle);
    void ObserveFile(Call call, BridgeFile file);
    // Tells the observer of the call, with the port that `portName` gives under the lock.
    void TellObserver(Call call, const std::function<std::wstring()>& portName);

    BenchConfig m_config;
    std::vector<std::unique_ptr<Port>> m_ports;
    std::map<PortHandle, Handle> m_handles;
    PortHandle m_nextHandle = 0x100;
    std::uint64_t m_generation = 0;
    platform::wait::WaitClock::time_point m_epoch;
    std::shared_ptr<const HotplugListener> m_listener;
    std::vector<std::unique_ptr<Bridge>> m_bridges;
    std::map<BridgeFile, FileOf> m_bridgeFiles;
    BridgeFile m_nextBridgeFile = 0x5000;
    int m_noticesInFlight = 0;  // notices being told on some thread
    std::shared_ptr<const CallObserver> m_observer;
    std::atomic<bool> m_observed{false};  // m_observer is set; read without the lock
    mutable platform::wait::WaitSignal m_signal;  // its mutex guards everything above
};

}  // namespace sim
