// The port layer's handles, settings, time-outs, queues and modem lines on the model.
#include "sim/model.h"

#include <algorithm>

#include "sim/model_state.h"

namespace sim {

using platform::comm::CommTimeouts;
using platform::comm::Dcb;
using platform::comm::InvalidPortHandle;
using platform::comm::PortHandle;

namespace {

// The same test serves the DTR and the RTS field, so it relies on both sets of control constants
// sharing their numbers. Any other control value leaves the line low.
bool LineRaised(std::uint8_t control) {
    // ENABLE holds the line up; HANDSHAKE raises it while the port has room, which it always has.
    return control == platform::comm::DTR_CONTROL_ENABLE ||
           control == platform::comm::DTR_CONTROL_HANDSHAKE;
}

}  // namespace

// Call with the lock held, and keep the pointer no longer than the lock. A number absent from the
// table gives the invalid-handle error; one still listed whose port has gone from under it gives
// bad-command. Unplugging leaves the table entry in place until Close, which is what keeps the two
// cases apart.
Model::Port* Model::PortOfHandle(PortHandle handle, std::uint32_t* error) {
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    Port& port = *m_ports[it->second.port];
    // Being plugged in is not enough. A handle opened at instance 0 stays dead after an unplug and
    // a replug, because the unplug made the instance 1 and plugging in does not set it back.
    if (!port.plugged || port.instance != it->second.instance || port.owner != handle) {
        *error = kErrorBadCommand;
        return nullptr;
    }
    return &port;
}

// The view points at the driving ports' own wires rather than copying them, so use it under the
// same lock.
LineView Model::RxLine(std::size_t port) const {
    LineView line;
    for (std::size_t from : m_ports[port]->rxFrom) line.Add(&m_ports[from]->tx);
    return line;
}

// Brings every open port's receiver up to now, then trims wire history nobody needs. Callers run
// it before changing an owner or the line settings, so that bytes already landed are judged by the
// state they arrived under.
void Model::Advance(Nanos now) {
    Nanos keepFrom = now;
    std::vector<ReceivedByte> arrived;
    for (auto& port : m_ports) {
        // A closed port neither decodes nor holds history back; opening it restarts its receiver
        // at that moment.
        if (!port->IsOpen()) continue;
        arrived.clear();
        port->rx.DecodeUntil(RxLine(port->index), now, &arrived);
        const bool counts = port->config->errorCounts == ErrorCounts::Kept;
        for (ReceivedByte byte : arrived) {
            // A driver that flags no error hands every byte on as good, and counts nothing.
            if (!counts) byte.frameError = byte.parityError = byte.lineBreak = false;
            // Counted ahead of the queue test, so a byte with a framing error that also finds the
            // queue full adds to both counters.
            CountLineError(byte, &port->errors);
            // A full driver queue loses the byte, as an overrun does.
            if (port->queue.size() < port->inQueue) port->queue.push_back(byte);
            else if (counts) ++port->errors.bufferOverrun;
        }
        // The slowest receiver decides: with now at 1000 and receivers standing at 1000 and 900,
        // the wires are kept from 900.
        keepFrom = std::min(keepFrom, port->rx.Position());
    }
    // A separate pass, since one wire may feed a port later in the list that would not have read
    // it yet.
    for (auto& port : m_ports) port->tx.ForgetBefore(keepFrom);
}

bool Model::InputOn(std::size_t index, Input input) const {
    const Port& port = *m_ports[index];
    // A stuck input overrides the wiring in both directions: one stuck low reads low even while
    // its driver is raised.
    const auto& stuck = port.config->stuck[static_cast<int>(input)];
    if (stuck) return *stuck;
    // A port that is closed or unplugged has had its outputs dropped (ReleasePort), so drives nothing.
    for (const auto& [from, output] : port.inputFrom[static_cast<int>(input)]) {
        // One raised driver is enough; an input with nothing wired to it reads low.
        const Port& driver = *m_ports[from];
        if (output == Output::Rts ? driver.rts : driver.dtr) return true;
    }
    return false;
}

// Run Advance first: once the owner is cleared it skips this port. The DCB, time-outs and queue
// sizes are left alone, so the next open finds them.
void Model::ReleasePort(Port& port, Nanos now) {
    port.owner = InvalidPortHandle;
    port.rts = port.dtr = false;
    port.tx.TakeBackFrom(now);
    port.queue.clear();
}

LineSettings Model::SettingsInForce(const Port& port, const Dcb& dcb) {
    const FixedSettings& fixed = port.config->fixed;
    const BaudClamp& clamp = port.config->clampsBaud;
    LineSettings line;
    // A fixed baud wins over the clamp. With a maximum of 115200 a request for 921600 runs at
    // 115200, but with a fixed 9600 it runs at 9600. The minimum must not exceed the maximum, as
    // std::clamp requires.
    line.baud = fixed.baud.value_or(
        std::clamp(dcb.BaudRate, clamp.min.value_or(0), clamp.max.value_or(platform::comm::MAXDWORD)));
    line.dataBits = fixed.dataBits.value_or(dcb.ByteSize);
    line.parity = fixed.parity.value_or(dcb.Parity);
    line.stopBits = fixed.stopBits.value_or(dcb.StopBits);
    return line;
}

void Model::ApplySettings(Port& port, const Dcb& dcb, Nanos now) {
    // The request is kept as asked, apart from the line in force, so that GetState can report
    // either.
    port.dcb = dcb;
    const LineSettings line = SettingsInForce(port, dcb);
    // Reprogramming a UART with what it already has does not disturb a character on the way in.
    if (!(line == port.line)) {
        port.line = line;
        port.rx.Reset(line, now);
    }
    // Both outputs follow the DCB each time, even when the line is unchanged, and so undo an
    // earlier EscapeFunction.
    port.dtr = LineRaised(dcb.fDtrControl);
    port.rts = LineRaised(dcb.fRtsControl);
}

// Looks at the values asked for, before any fixing or clamping; one match in any list is enough.
bool Model::Refuses(const Port& port, const Dcb& dcb) const {
    const RefusedSettings& refused = port.config->refused;
    return Contains(refused.bauds, dcb.BaudRate) || Contains(refused.dataBits, dcb.ByteSize) ||
           Contains(refused.parities, dcb.Parity) || Contains(refused.stopBits, dcb.StopBits);
}

PortHandle Model::Open(std::wstring_view name, std::uint32_t* error) {
    Observe(Call::Open, name);
    Pending pending;
    const PortHandle handle = OpenLocked(name, &pending, error);
    // Runs on failure too: notices claimed under the lock hold up CatchUp until they are
    // delivered.
    DeliverNotices(pending);
    return handle;
}

PortHandle Model::OpenLocked(std::wstring_view name, Pending* pending, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    const Nanos now = Now();
    // Done before the lookup, so a port whose return is due can be opened by this very call.
    CatchUp(now, pending);
    ClaimNotices(pending);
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
    // Keeps the stored DCB in step with the lowered outputs; its other fields carry over from
    // earlier use.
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
    // Erased before the owner test, so a dead handle leaves the table as well. Closing it a second
    // time then does nothing.
    m_handles.erase(it);
    if (port.owner != handle) return;  // a handle of an unplugged port: nothing left to shut
    const Nanos now = Now();
    // Bytes that landed before the close still reach the error counters, though the queue is
    // emptied next.
    Advance(now);
    ReleasePort(port, now);
    Changed();
}

bool Model::SetState(PortHandle handle, const Dcb& dcb, std::uint32_t* error) {
    Observe(Call::SetState, handle);
    auto lock = m_signal.Lock();
    const Nanos now = Now();
    Advance(now);  // what is already on the way in is decoded with the old settings
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    // Judges the request itself: 4,000,000 baud passes and 4,000,001 fails, even on a port whose
    // baud is fixed.
    const bool valid = dcb.BaudRate >= 1 && dcb.BaudRate <= 4'000'000 && dcb.ByteSize >= 5 &&
                       dcb.ByteSize <= 8 && dcb.Parity <= platform::comm::SPACEPARITY &&
                       dcb.StopBits <= platform::comm::TWOSTOPBITS;
    const bool accepted = valid && !Refuses(*port, dcb);
    // Refused requests are logged too; those on a dead handle are not.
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
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    *dcb = port->dcb;
    // A driver that keeps the request reports it, whatever its chip was given.
    if (port->config->readBack == ReadBack::AsAsked) return true;
    // Only these four fields show the line in force; the rest stay as stored.
    dcb->BaudRate = port->line.baud;
    dcb->ByteSize = port->line.dataBits;
    dcb->Parity = port->line.parity;
    dcb->StopBits = port->line.stopBits;
    return true;
}

bool Model::GetTimeouts(PortHandle handle, CommTimeouts* timeouts, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    *timeouts = port->timeouts;
    return true;
}

bool Model::SetTimeouts(PortHandle handle, const CommTimeouts& timeouts, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    port->timeouts = timeouts;
    return true;
}

bool Model::SetupQueues(PortHandle handle, std::uint32_t inQueue, std::uint32_t outQueue,
                        std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    if (inQueue == 0 || outQueue == 0 || inQueue > kMaxQueueSize || outQueue > kMaxQueueSize) {
        *error = kErrorInvalidParameter;
        return false;
    }
    // Shrinking discards nothing: with ten bytes queued and a new size of four, all ten stay, and
    // arrivals are lost until fewer than four remain.
    port->inQueue = inQueue;
    port->outQueue = outQueue;
    return true;
}

bool Model::SetEventMask(PortHandle handle, std::uint32_t mask, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    port->eventMask = mask;
    Changed();
    return true;
}

bool Model::EscapeFunction(PortHandle handle, std::uint32_t code, std::uint32_t* error) {
    Observe(Call::EscapeFunction, handle);
    auto lock = m_signal.Lock();
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    // Changes the output but not the stored DCB, so GetState does not show it.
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
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    // Worked out afresh from the drivers' present outputs on each call; nothing is latched.
    std::uint32_t word = 0;
    if (InputOn(port->index, Input::Cts)) word |= platform::comm::MS_CTS_ON;
    if (InputOn(port->index, Input::Dsr)) word |= platform::comm::MS_DSR_ON;
    if (InputOn(port->index, Input::Ri)) word |= platform::comm::MS_RING_ON;
    if (InputOn(port->index, Input::Dcd)) word |= platform::comm::MS_RLSD_ON;
    *status = word;
    return true;
}

bool Model::GetErrorCounters(PortHandle handle, platform::comm::ErrorCounters* counters, std::uint32_t* error) {
    auto lock = m_signal.Lock();
    Advance(Now());  // every byte that has landed by now is counted
    Port* port = PortOfHandle(handle, error);
    if (port == nullptr) return false;
    // Tested before the null check, so a port without counters answers not-supported even for a
    // null pointer. Reading does not clear the counts.
    if (port->config->errorCounts == ErrorCounts::None) {
        *error = kErrorNotSupported;
        return false;
    }
    if (counters == nullptr) {
        *error = kErrorInvalidParameter;
        return false;
    }
    *counters = port->errors;
    return true;
}

}  // namespace sim
