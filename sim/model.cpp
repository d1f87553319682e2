#include "sim/model.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <deque>

#include "platform/usb/transfer_block.h"
#include "sim/bridge.h"

namespace sim {

using platform::wait::WaitClock;
using platform::wait::WaitOutcome;
using platform::comm::CommTimeouts;
using platform::comm::Dcb;
using platform::comm::InvalidPortHandle;
using platform::comm::IoResult;
using platform::comm::PortHandle;
using platform::comm::Status;

namespace {

// No wait is longer than this; keeps every deadline inside the clock's range.
constexpr Nanos kLongestWait = 1'000'000LL * 1'000'000'000LL;
constexpr std::uint32_t kDefaultQueueSize = 4096;

// Milliseconds as Nanos, held below the longest wait so that sums cannot overflow.
constexpr Nanos Ms(std::uint64_t ms) {
    return ms >= static_cast<std::uint64_t>(kLongestWait / 1'000'000) ? kLongestWait
                                                                       : static_cast<Nanos>(ms) * 1'000'000;
}

// What a port holds when it is first plugged in: 9600 baud, 8 data bits, no parity, one stop bit.
Dcb DefaultDcb() {
    Dcb dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    return dcb;
}

bool Contains(const auto& list, auto value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool LineRaised(std::uint8_t control) {
    // ENABLE holds the line up; HANDSHAKE raises it while the port has room, which it always has.
    return control == platform::comm::DTR_CONTROL_ENABLE ||
           control == platform::comm::DTR_CONTROL_HANDSHAKE;
}

}  // namespace

struct Model::Port {
    std::size_t index = 0;
    const PortConfig* config = nullptr;
    bool plugged = true;
    std::uint32_t instance = 0;  // bumped by each unplug: older handles are dead
    PortHandle owner = InvalidPortHandle;  // the handle holding the exclusive open
    Dcb dcb = DefaultDcb();  // as last accepted
    LineSettings line;       // in force: the DCB with the port's fixed settings over it
    CommTimeouts timeouts;
    std::uint32_t inQueue = kDefaultQueueSize;
    std::uint32_t outQueue = kDefaultQueueSize;
    std::uint32_t eventMask = 0;
    bool rts = false;
    bool dtr = false;
    Wire tx;
    Receiver rx;
    std::deque<ReceivedByte> queue;
    platform::comm::ErrorCounters errors;  // since the bench was made
    std::deque<AppliedState> log;  // the last kStateLogLength
    // Wiring, from the cables' legs: who drives this port's RX and each control input.
    std::vector<std::size_t> rxFrom;
    std::vector<std::pair<std::size_t, Output>> inputFrom[kInputCount];

    bool IsOpen() const { return owner != InvalidPortHandle; }
};

struct Model::Bridge {
    explicit Bridge(const BridgeConfig& config) : device(config) {}
    BridgeDevice device;
    bool present = true;
    std::uint32_t arrival = 0;  // bumped when it leaves the bus: older files and paths are dead
    Nanos returnAt = kNever;
    Nanos leaveAt = kNever;  // a restart has been asked for: it drops off the bus then
};

namespace {

// The host controller's root hub: every machine lists one, and it never matches a bridge.
constexpr const wchar_t* kRootHubInstanceId = L"USB\\ROOT_HUB30\\4&2A5B0C7E&0&0";
// A restarted bridge answers the request and drops off the bus a moment later, so that a caller
// going on to the next interface by its index still finds it where the list said.
constexpr std::uint64_t kRestartLeavesAfterMs = 250;
constexpr const char* kPathPrefix = "\\\\?\\simusb#";

std::string PathOf(const BridgeConfig& config, std::uint32_t arrival) {
    return kPathPrefix + config.location + "#" + std::to_string(arrival);
}

}  // namespace

Model::Model(BenchConfig config) : m_config(std::move(config)), m_epoch(WaitClock::now()) {
    for (const BridgeConfig& bridge : m_config.bridges) m_bridges.push_back(std::make_unique<Bridge>(bridge));
    for (std::size_t i = 0; i < m_config.ports.size(); ++i) {
        auto port = std::make_unique<Port>();
        port->index = i;
        port->config = &m_config.ports[i];
        port->line = InForce(*port, port->dcb);
        port->rx.Reset(port->line, 0);
        m_ports.push_back(std::move(port));
    }
    for (const Leg& leg : m_config.legs) {
        Port& to = *m_ports[leg.to];
        if (leg.output == Output::Tx) {
            if (!Contains(to.rxFrom, leg.from)) to.rxFrom.push_back(leg.from);
        } else {
            to.inputFrom[static_cast<int>(leg.input)].emplace_back(leg.from, leg.output);
        }
    }
}

Model::~Model() = default;

Nanos Model::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now() - m_epoch).count();
}

WaitClock::time_point Model::ToTime(Nanos t) const {
    return m_epoch + std::chrono::duration_cast<WaitClock::duration>(std::chrono::nanoseconds(t));
}

Nanos Model::DeadlineAfter(Nanos now, std::chrono::milliseconds wait) const {
    return wait.count() <= 0 ? now : now + Ms(static_cast<std::uint64_t>(wait.count()));
}

void Model::Changed() {
    ++m_generation;
    m_signal.Notify();
}

WaitOutcome Model::WaitForChange(Lock& lock, Nanos wake) {
    const std::uint64_t seen = m_generation;
    return m_signal.WaitUntil(lock, ToTime(wake), [&] { return m_generation != seen; });
}

int Model::FindPortIndex(std::wstring_view name) const { return FindPort(m_config, name); }

Model::Port* Model::Live(PortHandle handle, std::uint32_t* error) {
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    Port& port = *m_ports[it->second.port];
    if (!port.plugged || port.instance != it->second.instance || port.owner != handle) {
        *error = kErrorBadCommand;
        return nullptr;
    }
    return &port;
}

LineView Model::RxLine(std::size_t port) const {
    LineView line;
    for (std::size_t from : m_ports[port]->rxFrom) line.Add(&m_ports[from]->tx);
    return line;
}

void Model::Advance(Nanos now) {
    Nanos keepFrom = now;
    std::vector<ReceivedByte> arrived;
    for (auto& port : m_ports) {
        if (!port->IsOpen()) continue;
        arrived.clear();
        port->rx.DecodeUntil(RxLine(port->index), now, &arrived);
        for (const ReceivedByte& byte : arrived) {
            CountLineError(byte, &port->errors);
            // A full driver queue loses the byte, as an overrun does.
            if (port->queue.size() < port->inQueue) port->queue.push_back(byte);
            else ++port->errors.bufferOverrun;
        }
        keepFrom = std::min(keepFrom, port->rx.Position());
    }
    for (auto& port : m_ports) port->tx.ForgetBefore(keepFrom);
}

bool Model::InputOn(std::size_t index, Input input) const {
    const Port& port = *m_ports[index];
    const auto& stuck = port.config->stuck[static_cast<int>(input)];
    if (stuck) return *stuck;
    // A port that is closed or unplugged has had its outputs dropped (Shut), so drives nothing.
    for (const auto& [from, output] : port.inputFrom[static_cast<int>(input)]) {
        const Port& driver = *m_ports[from];
        if (output == Output::Rts ? driver.rts : driver.dtr) return true;
    }
    return false;
}

void Model::Shut(Port& port, Nanos now) {
    port.owner = InvalidPortHandle;
    port.rts = port.dtr = false;
    port.tx.TakeBackFrom(now);
    port.queue.clear();
}

LineSettings Model::InForce(const Port& port, const Dcb& dcb) {
    const FixedSettings& fixed = port.config->fixed;
    LineSettings line;
    line.baud = fixed.baud.value_or(dcb.BaudRate);
    line.dataBits = fixed.dataBits.value_or(dcb.ByteSize);
    line.parity = fixed.parity.value_or(dcb.Parity);
    line.stopBits = fixed.stopBits.value_or(dcb.StopBits);
    return line;
}

void Model::ApplySettings(Port& port, const Dcb& dcb, Nanos now) {
    port.dcb = dcb;
    const LineSettings line = InForce(port, dcb);
    // Reprogramming a UART with what it already has does not disturb a character on the way in.
    if (!(line == port.line)) {
        port.line = line;
        port.rx.Reset(line, now);
    }
    port.dtr = LineRaised(dcb.fDtrControl);
    port.rts = LineRaised(dcb.fRtsControl);
}

bool Model::Refuses(const Port& port, const Dcb& dcb) const {
    const RefusedSettings& refused = port.config->refused;
    return Contains(refused.bauds, dcb.BaudRate) || Contains(refused.dataBits, dcb.ByteSize) ||
           Contains(refused.parities, dcb.Parity) || Contains(refused.stopBits, dcb.StopBits);
}

PortHandle Model::Open(std::wstring_view name, std::uint32_t* error) {
    Observe(Call::Open, name);
    Pending pending;
    const PortHandle handle = OpenLocked(name, &pending, error);
    Tell(pending);
    return handle;
}

PortHandle Model::OpenLocked(std::wstring_view name, Pending* pending, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    const Nanos now = Now();
    ReturnDueBridges(now, pending);
    Ready(pending);
    Advance(now);
    const int index = FindPortIndex(name);
    if (index < 0 || !m_ports[index]->plugged) {
        *error = kErrorFileNotFound;
        return InvalidPortHandle;
    }
    Port& port = *m_ports[index];
    if (port.config->cannotOpen) {
        *error = kErrorGenFailure;
        return InvalidPortHandle;
    }
    if (port.IsOpen()) {
        *error = kErrorAccessDenied;
        return InvalidPortHandle;
    }
    const PortHandle handle = m_nextHandle++;
    m_handles[handle] = Handle{port.index, port.instance};
    port.owner = handle;
    port.rts = port.dtr = false;
    port.dcb.fDtrControl = platform::comm::DTR_CONTROL_DISABLE;
    port.dcb.fRtsControl = platform::comm::RTS_CONTROL_DISABLE;
    port.eventMask = 0;
    port.queue.clear();
    port.rx.Reset(port.line, now);
    Changed();
    return handle;
}

void Model::Close(PortHandle handle) {
    Observe(Call::Close, handle);
    auto lock = m_signal.Lock();
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) return;
    Port& port = *m_ports[it->second.port];
    m_handles.erase(it);
    if (port.owner != handle) return;  // a handle of an unplugged port: nothing left to shut
    const Nanos now = Now();
    Advance(now);
    Shut(port, now);
    Changed();
}

bool Model::SetState(PortHandle handle, const Dcb& dcb, std::uint32_t* error) {
    Observe(Call::SetState, handle);
    auto lock = m_signal.Lock();
    const Nanos now = Now();
    Advance(now);  // what is already on the way in is decoded with the old settings
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    const bool valid = dcb.BaudRate >= 1 && dcb.BaudRate <= 4'000'000 && dcb.ByteSize >= 5 &&
                       dcb.ByteSize <= 8 && dcb.Parity <= platform::comm::SPACEPARITY &&
                       dcb.StopBits <= platform::comm::TWOSTOPBITS;
    const bool accepted = valid && !Refuses(*port, dcb);
    port->log.push_back(AppliedState{dcb, accepted});
    if (port->log.size() > kStateLogLength) port->log.pop_front();
    if (!accepted) {
        *error = kErrorInvalidParameter;
        return false;
    }
    ApplySettings(*port, dcb, now);
    Changed();
    return true;
}

bool Model::GetState(PortHandle handle, Dcb* dcb, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    *dcb = port->dcb;
    dcb->BaudRate = port->line.baud;
    dcb->ByteSize = port->line.dataBits;
    dcb->Parity = port->line.parity;
    dcb->StopBits = port->line.stopBits;
    return true;
}

bool Model::GetTimeouts(PortHandle handle, CommTimeouts* timeouts, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    *timeouts = port->timeouts;
    return true;
}

bool Model::SetTimeouts(PortHandle handle, const CommTimeouts& timeouts, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    port->timeouts = timeouts;
    return true;
}

bool Model::SetupQueues(PortHandle handle, std::uint32_t inQueue, std::uint32_t outQueue,
                        std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    if (inQueue == 0 || outQueue == 0 || inQueue > kMaxQueueSize || outQueue > kMaxQueueSize) {
        *error = kErrorInvalidParameter;
        return false;
    }
    port->inQueue = inQueue;
    port->outQueue = outQueue;
    return true;
}

bool Model::SetEventMask(PortHandle handle, std::uint32_t mask, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    port->eventMask = mask;
    Changed();
    return true;
}

Status Model::WaitEvent(PortHandle handle, std::uint32_t* events, std::chrono::milliseconds wait,
                        std::uint32_t* error) {
    Observe(Call::WaitEvent, handle);
    auto lock = m_signal.Lock();
    const Nanos deadline = DeadlineAfter(Now(), wait);
    for (;;) {
        const Nanos now = Now();
        Advance(now);
        Port* port = Live(handle, error);
        if (port == nullptr) return Status::Failed;
        const bool wantsChar = (port->eventMask & platform::comm::EV_RXCHAR) != 0;
        if (wantsChar && !port->queue.empty()) {
            if (events != nullptr) *events = platform::comm::EV_RXCHAR;
            return Status::Ok;
        }
        if (now >= deadline) {
            *error = kErrorSemTimeout;
            return Status::TimedOut;
        }
        Nanos wake = deadline;
        if (wantsChar) wake = std::min(wake, port->rx.NextLanding(RxLine(port->index)));
        if (WaitForChange(lock, wake) == WaitOutcome::Cancelled) {
            *error = kErrorOperationAborted;
            return Status::Cancelled;
        }
    }
}

IoResult Model::Write(PortHandle handle, const std::uint8_t* data, std::uint32_t count,
                      std::chrono::milliseconds wait, std::uint32_t* error) {
    Observe(Call::Write, handle);
    auto lock = m_signal.Lock();
    const Nanos begin = Now();
    Advance(begin);
    Port* port = Live(handle, error);
    if (port == nullptr) return {Status::Failed, 0};
    if (count == 0) return {Status::Ok, 0};
    if (data == nullptr) {
        *error = kErrorInvalidParameter;
        return {Status::Failed, 0};
    }
    const Nanos deadline = DeadlineAfter(begin, wait);
    const CommTimeouts& timeouts = port->timeouts;
    const Nanos writeEnd =
        timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0
            ? begin + Ms(static_cast<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * count +
                         timeouts.WriteTotalTimeoutConstant)
            : kNever;

    // Put the characters on the wire now, faults applied; sentAt[i] is when byte i has left.
    std::vector<Nanos> sentAt(count, kNever);
    Nanos complete = kNever;
    if (!port->config->writeNeverCompletes) {
        Nanos earliest = begin;
        Nanos lastEnd = std::max(begin, port->tx.End());
        auto send = [&](std::uint8_t byte) { lastEnd = port->tx.Send(byte, port->line, earliest).end; };
        const auto& faults = port->config->writeFaults;
        for (std::uint32_t i = 0; i < count; ++i) {
            bool drop = false;
            bool twice = false;
            for (const WriteFault& fault : faults) {
                if (fault.index != i) continue;
                if (fault.kind == WriteFault::Kind::Stray) send(fault.value);
                drop = drop || fault.kind == WriteFault::Kind::Drop;
                twice = twice || fault.kind == WriteFault::Kind::Double;
            }
            if (!drop) {
                send(data[i]);
                if (twice) send(data[i]);
            }
            sentAt[i] = lastEnd;
            for (const WriteFault& fault : faults) {
                if (fault.kind == WriteFault::Kind::Gap && fault.index == i + 1 && i + 1 < count) {
                    // The port reports the write done once the first piece has left, and sends
                    // the rest later, as a bridge that holds part of a message back does.
                    if (complete == kNever) complete = lastEnd;
                    earliest = lastEnd + Ms(fault.gapMs);
                }
            }
        }
        complete = std::min(complete, lastEnd);
    }
    Changed();

    auto takeBack = [&](Nanos now) {
        if (port->tx.TakeBackFrom(now)) Changed();
    };
    for (;;) {
        const Nanos now = Now();
        port = Live(handle, error);
        if (port == nullptr) return {Status::Failed, 0};  // unplugged: its wire is already quiet
        if (now >= complete) return {Status::Ok, count};
        if (now >= writeEnd) {
            takeBack(now);
            auto sent = std::count_if(sentAt.begin(), sentAt.end(), [&](Nanos t) { return t <= now; });
            return {Status::Ok, static_cast<std::uint32_t>(sent)};
        }
        if (now >= deadline) {
            takeBack(now);
            *error = kErrorSemTimeout;
            return {Status::TimedOut, 0};
        }
        if (WaitForChange(lock, std::min({complete, writeEnd, deadline})) == WaitOutcome::Cancelled) {
            takeBack(Now());
            *error = kErrorOperationAborted;
            return {Status::Cancelled, 0};
        }
    }
}

IoResult Model::Read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count,
                     std::chrono::milliseconds wait, std::uint32_t* error) {
    Observe(Call::Read, handle);
    auto lock = m_signal.Lock();
    const Nanos begin = Now();
    Advance(begin);
    Port* port = Live(handle, error);
    if (port == nullptr) return {Status::Failed, 0};
    if (count == 0) return {Status::Ok, 0};
    if (buffer == nullptr) {
        *error = kErrorInvalidParameter;
        return {Status::Failed, 0};
    }
    const Nanos deadline = DeadlineAfter(begin, wait);
    const CommTimeouts timeouts = port->timeouts;
    const bool hasTotal =
        timeouts.ReadTotalTimeoutMultiplier != 0 || timeouts.ReadTotalTimeoutConstant != 0;
    const bool atOnce = timeouts.ReadIntervalTimeout == platform::comm::MAXDWORD && !hasTotal;
    const bool hasInterval = timeouts.ReadIntervalTimeout != 0 &&
                             timeouts.ReadIntervalTimeout != platform::comm::MAXDWORD;
    const Nanos totalEnd =
        hasTotal ? begin + Ms(static_cast<std::uint64_t>(timeouts.ReadTotalTimeoutMultiplier) * count +
                              timeouts.ReadTotalTimeoutConstant)
                 : kNever;
    for (;;) {
        const Nanos now = Now();
        Advance(now);
        port = Live(handle, error);
        if (port == nullptr) return {Status::Failed, 0};
        const std::size_t queued = port->queue.size();
        Nanos intervalEnd = kNever;
        if (hasInterval && queued > 0) {
            intervalEnd = std::max(begin, port->queue.back().landed) + Ms(timeouts.ReadIntervalTimeout);
        }
        if (atOnce || queued >= count || now >= totalEnd || now >= intervalEnd) {
            const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(queued, count));
            for (std::uint32_t i = 0; i < taken; ++i) {
                buffer[i] = port->queue.front().value;
                port->queue.pop_front();
            }
            return {Status::Ok, taken};
        }
        if (now >= deadline) {
            *error = kErrorSemTimeout;
            return {Status::TimedOut, 0};
        }
        const Nanos wake = std::min({deadline, totalEnd, intervalEnd,
                                     port->rx.NextLanding(RxLine(port->index))});
        if (WaitForChange(lock, wake) == WaitOutcome::Cancelled) {
            *error = kErrorOperationAborted;
            return {Status::Cancelled, 0};
        }
    }
}

bool Model::EscapeFunction(PortHandle handle, std::uint32_t code, std::uint32_t* error) {
    Observe(Call::EscapeFunction, handle);
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    switch (code) {
        case platform::comm::SETRTS: port->rts = true; break;
        case platform::comm::CLRRTS: port->rts = false; break;
        case platform::comm::SETDTR: port->dtr = true; break;
        case platform::comm::CLRDTR: port->dtr = false; break;
        default: *error = kErrorInvalidParameter; return false;
    }
    Changed();
    return true;
}

bool Model::GetModemStatus(PortHandle handle, std::uint32_t* status, std::uint32_t* error) {
    Observe(Call::GetModemStatus, handle);
    auto lock = m_signal.Lock();
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    std::uint32_t word = 0;
    if (InputOn(port->index, Input::Cts)) word |= platform::comm::MS_CTS_ON;
    if (InputOn(port->index, Input::Dsr)) word |= platform::comm::MS_DSR_ON;
    if (InputOn(port->index, Input::Ri)) word |= platform::comm::MS_RING_ON;
    if (InputOn(port->index, Input::Dcd)) word |= platform::comm::MS_RLSD_ON;
    *status = word;
    return true;
}

bool Model::DriverCommand(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                          std::uint32_t* error) {
    Observe(Call::DriverCommand, handle);
    Pending pending;
    {
        auto lock = m_signal.Lock();
        Port* port = Live(handle, error);
        if (port == nullptr) return false;
        const int bridge = BridgeOfPort(port->index);
        if (code != kPortDriverCommand || bridge < 0 || !m_bridges[bridge]->present) {
            *error = kErrorInvalidFunction;
            return false;
        }
        std::uint8_t word[4] = {};
        if (in == nullptr || inSize != 4) {
            *error = kErrorInvalidParameter;
            return false;
        }
        std::memcpy(word, in, 4);
        const std::uint32_t value = static_cast<std::uint32_t>(word[0]) | (static_cast<std::uint32_t>(word[1]) << 8) |
                                    (static_cast<std::uint32_t>(word[2]) << 16) |
                                    (static_cast<std::uint32_t>(word[3]) << 24);
        if (value != BridgePortCommandWord()) {
            *error = kErrorInvalidParameter;
            return false;
        }
        LeaveBus(*m_bridges[bridge], Now(), &pending);
        Ready(&pending);
    }
    Tell(pending);
    return true;
}

bool Model::GetErrorCounters(PortHandle handle, platform::comm::ErrorCounters* counters, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Advance(Now());  // every byte that has landed by now is counted
    Port* port = Live(handle, error);
    if (port == nullptr) return false;
    if (counters == nullptr) {
        *error = kErrorInvalidParameter;
        return false;
    }
    *counters = port->errors;
    return true;
}

bool Model::IsNtPlatform() const { return !m_config.notNtPlatform; }

std::vector<std::wstring> Model::DosDeviceNames() {
    Pending pending;
    std::vector<std::wstring> names;
    {
        auto lock = m_signal.Lock();
        ReturnDueBridges(Now(), &pending);
        Ready(&pending);
        for (const auto& port : m_ports) {
            if (port->plugged) names.push_back(port->config->name);
        }
        names.insert(names.end(), m_config.dosDevices.begin(), m_config.dosDevices.end());
    }
    Tell(pending);
    return names;
}

bool Model::UnplugLocked(Port& port, Nanos now, Pending* pending) {
    if (!port.plugged) return false;
    Advance(now);
    Shut(port, now);
    port.plugged = false;
    ++port.instance;
    Changed();
    pending->notices.emplace_back(port.config->name, false);
    return true;
}

bool Model::PlugLocked(Port& port, Pending* pending) {
    if (port.plugged) return false;
    // A device that comes back is a fresh one: nothing of the old settings survives.
    port.plugged = true;
    ApplySettings(port, DefaultDcb(), Now());
    port.rts = port.dtr = false;
    port.timeouts = CommTimeouts{};
    port.inQueue = port.outQueue = kDefaultQueueSize;
    port.eventMask = 0;
    Changed();
    pending->notices.emplace_back(port.config->name, true);
    return true;
}

void Model::Ready(Pending* pending) {
    if (pending->notices.empty()) return;
    pending->listener = m_listener;
    ++m_noticesInFlight;
}

void Model::Tell(const Pending& pending) {
    if (pending.notices.empty()) return;
    if (pending.listener) {
        for (const auto& [port, arrived] : pending.notices) (*pending.listener)(port, arrived);
    }
    auto lock = m_signal.Lock();
    --m_noticesInFlight;
}

bool Model::Unplug(std::wstring_view name) {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        const int index = FindPortIndex(name);
        if (index < 0 || !UnplugLocked(*m_ports[index], Now(), &pending)) return false;
        Ready(&pending);
    }
    Tell(pending);
    return true;
}

bool Model::Plug(std::wstring_view name) {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        const int index = FindPortIndex(name);
        if (index < 0 || !PlugLocked(*m_ports[index], &pending)) return false;
        Ready(&pending);
    }
    Tell(pending);
    return true;
}

int Model::BridgeOfPort(std::size_t port) const {
    for (std::size_t i = 0; i < m_config.bridges.size(); ++i) {
        if (m_config.bridges[i].port == port) return static_cast<int>(i);
    }
    return -1;
}

void Model::LeaveBus(Bridge& bridge, Nanos now, Pending* pending) {
    bridge.present = false;
    bridge.leaveAt = kNever;
    ++bridge.arrival;
    bridge.device.LeftBus();
    const BridgeConfig& config = bridge.device.Config();
    bridge.returnAt = config.neverReturns ? kNever : now + Ms(config.returnsAfterMs);
    UnplugLocked(*m_ports[config.port], now, pending);
    Changed();
}

void Model::ReturnDueBridges(Nanos now, Pending* pending) {
    // Another thread is still telling of a change: a handler of it may be the one looking.
    if (m_noticesInFlight > 0) return;
    for (auto& bridge : m_bridges) {
        if (bridge->present && now >= bridge->leaveAt) LeaveBus(*bridge, now, pending);
    }
    for (auto& bridge : m_bridges) {
        if (bridge->present || now < bridge->returnAt) continue;
        bridge->present = true;
        bridge->returnAt = kNever;
        PlugLocked(*m_ports[bridge->device.Config().port], pending);
        Changed();
    }
}

void Model::Settle() {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        ReturnDueBridges(Now(), &pending);
        Ready(&pending);
    }
    Tell(pending);
}

std::vector<std::wstring> Model::PresentUsbDevices() {
    Pending pending;
    std::vector<std::wstring> ids{kRootHubInstanceId};
    {
        auto lock = m_signal.Lock();
        ReturnDueBridges(Now(), &pending);
        Ready(&pending);
        for (const auto& bridge : m_bridges) {
            if (!bridge->present) continue;
            const std::string id = BridgeDeviceInstanceId(bridge->device.Config());
            ids.emplace_back(id.begin(), id.end());
        }
    }
    Tell(pending);
    return ids;
}

std::vector<Model::BridgeInterface> Model::PresentBridgeInterfaces() {
    Pending pending;
    std::vector<BridgeInterface> interfaces;
    {
        auto lock = m_signal.Lock();
        ReturnDueBridges(Now(), &pending);
        Ready(&pending);
        for (const auto& bridge : m_bridges) {
            if (!bridge->present) continue;
            const BridgeConfig& config = bridge->device.Config();
            interfaces.push_back({PathOf(config, bridge->arrival), BridgeInterfaceInstanceId(config),
                                  "Port_#" + config.location + ".Hub_#0001"});
        }
    }
    Tell(pending);
    return interfaces;
}

Model::BridgeFile Model::OpenBridgeFile(std::string_view path, std::uint32_t* error) {
    Pending pending;
    BridgeFile file = -1;
    {
        auto lock = m_signal.Lock();
        ReturnDueBridges(Now(), &pending);
        Ready(&pending);
        *error = kErrorFileNotFound;
        for (std::size_t i = 0; i < m_bridges.size(); ++i) {
            Bridge& bridge = *m_bridges[i];
            if (!bridge.present || PathOf(bridge.device.Config(), bridge.arrival) != path) continue;
            if (bridge.device.Config().cannotOpen) {
                *error = kErrorGenFailure;
                break;
            }
            file = m_nextBridgeFile++;
            m_bridgeFiles[file] = FileOf{i, bridge.arrival};
            break;
        }
    }
    Tell(pending);
    return file;
}

void Model::CloseBridgeFile(BridgeFile file) {
    auto lock = m_signal.Lock();
    m_bridgeFiles.erase(file);
}

bool Model::BridgeRequest(BridgeFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* bytes, std::uint32_t* error) {
    ObserveFile(Call::BridgeRequest, file);
    *bytes = 0;
    Pending pending;
    {
        auto lock = m_signal.Lock();
        auto it = m_bridgeFiles.find(file);
        if (it == m_bridgeFiles.end()) {
            *error = kErrorInvalidHandle;
            return false;
        }
        Bridge& bridge = *m_bridges[it->second.bridge];
        if (!bridge.present || bridge.arrival != it->second.arrival) {
            *error = kErrorBadCommand;
            return false;
        }
        const auto* inBytes = static_cast<const std::uint8_t*>(in);
        auto* outBytes = static_cast<std::uint8_t*>(out);
        if (code == platform::usb::driver::kNameQueryCode) {
            *bytes = bridge.device.Name(outBytes, outSize);
            if (*bytes == 0) *error = kErrorInvalidParameter;
            return *bytes != 0;
        }
        if (code != platform::usb::driver::kControlTransferCode) {
            *error = kErrorInvalidFunction;
            return false;
        }
        const BridgeDevice::Outcome outcome = bridge.device.Transfer(inBytes, inSize, outBytes, outSize);
        if (outcome.kind != BridgeDevice::Outcome::Kind::Done) {
            *error = outcome.kind == BridgeDevice::Outcome::Kind::Stalled ? kErrorGenFailure : kErrorInvalidParameter;
            return false;
        }
        *bytes = outcome.bytes;
        Port& port = *m_ports[bridge.device.Config().port];
        if (outcome.effect.kind == BridgeDevice::Effect::Kind::LineState && port.plugged) {
            port.rts = outcome.effect.rts;
            port.dtr = outcome.effect.dtr;
            Changed();
        } else if (outcome.effect.kind == BridgeDevice::Effect::Kind::LeaveBus && bridge.leaveAt == kNever) {
            bridge.leaveAt = Now() + Ms(kRestartLeavesAfterMs);
        }
    }
    Tell(pending);
    return true;
}

void Model::SetHotplugListener(HotplugListener listener) {
    auto lock = m_signal.Lock();
    m_listener = listener ? std::make_shared<const HotplugListener>(std::move(listener)) : nullptr;
}

bool Model::RemoveBridge(std::wstring_view name) {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        const int index = FindPortIndex(name);
        const int bridge = index < 0 ? -1 : BridgeOfPort(static_cast<std::size_t>(index));
        if (bridge < 0 || !m_bridges[bridge]->present) return false;
        LeaveBus(*m_bridges[bridge], Now(), &pending);
        m_bridges[bridge]->returnAt = kNever;
        Ready(&pending);
    }
    Tell(pending);
    return true;
}

void Model::SetCallObserver(CallObserver observer) {
    auto lock = m_signal.Lock();
    m_observer = observer ? std::make_shared<const CallObserver>(std::move(observer)) : nullptr;
    m_observed.store(m_observer != nullptr, std::memory_order_release);
}

void Model::TellObserver(Call call, const std::function<std::wstring()>& portName) {
    std::shared_ptr<const CallObserver> observer;
    std::wstring port;
    {
        auto lock = m_signal.Lock();
        observer = m_observer;
        port = portName();
    }
    // Told without the lock: the observer may call back into the bench.
    if (observer) (*observer)(call, port);
}

void Model::Observe(Call call, std::wstring_view port) {
    if (!m_observed.load(std::memory_order_acquire)) return;
    TellObserver(call, [&] { return std::wstring(port); });
}

void Model::Observe(Call call, PortHandle handle) {
    if (!m_observed.load(std::memory_order_acquire)) return;
    TellObserver(call, [&] {
        auto it = m_handles.find(handle);
        return it != m_handles.end() ? m_ports[it->second.port]->config->name : std::wstring();
    });
}

void Model::ObserveFile(Call call, BridgeFile file) {
    if (!m_observed.load(std::memory_order_acquire)) return;
    TellObserver(call, [&] {
        auto it = m_bridgeFiles.find(file);
        return it != m_bridgeFiles.end() ? m_ports[m_bridges[it->second.bridge]->device.Config().port]->config->name
                                         : std::wstring();
    });
}

std::vector<AppliedState> Model::StateLog(std::wstring_view name) const {
    auto lock = m_signal.Lock();
    const int index = FindPortIndex(name);
    if (index < 0) return {};
    return {m_ports[index]->log.begin(), m_ports[index]->log.end()};
}

bool Model::IsOpen(std::wstring_view name) const {
    auto lock = m_signal.Lock();
    const int index = FindPortIndex(name);
    return index >= 0 && m_ports[index]->plugged && m_ports[index]->IsOpen();
}

int Model::OpenHandleCount() const {
    auto lock = m_signal.Lock();
    return static_cast<int>(m_handles.size());
}

int Model::OpenBridgeFileCount() const {
    auto lock = m_signal.Lock();
    return static_cast<int>(m_bridgeFiles.size());
}

}  // namespace sim
