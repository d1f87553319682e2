// What the model's files share: a port and a bridge as the model holds them, and the sums of
// its times. Only the model's own files include this.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "sim/bridge.h"
#include "sim/model.h"

namespace sim {

// No wait is longer than this; keeps every deadline inside the clock's range.
inline constexpr Nanos kLongestWait = 1'000'000LL * 1'000'000'000LL;
inline constexpr std::uint32_t kDefaultQueueSize = 4096;

// Milliseconds as Nanos, held below the longest wait so that sums cannot overflow.
inline constexpr Nanos Ms(std::uint64_t ms) {
    return ms >= static_cast<std::uint64_t>(kLongestWait / 1'000'000) ? kLongestWait
                                                                       : static_cast<Nanos>(ms) * 1'000'000;
}

// What a port holds when it is first plugged in: 9600 baud, 8 data bits, no parity, one stop bit.
inline platform::comm::Dcb DefaultDcb() {
    platform::comm::Dcb dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    return dcb;
}

inline bool Contains(const auto& list, auto value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

struct Model::Port {
    std::size_t index = 0;
    const PortConfig* config = nullptr;
    bool plugged = true;
    std::uint32_t instance = 0;  // bumped by each unplug: older handles are dead
    PortHandle owner = platform::comm::InvalidPortHandle;  // the handle holding the exclusive open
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
    // The unplug fault: the writes asked of the port since the bench was made, and what it has
    // still to do once it has pulled the port out.
    std::uint64_t writes = 0;
    Nanos noticeAt = kNever;  // the removal notice is told then
    Nanos returnAt = kNever;  // the port is plugged in again then
    bool bridgeAway = false;  // its bridge left the bus with it and comes back with it

    bool IsOpen() const { return owner != platform::comm::InvalidPortHandle; }
};

struct Model::Bridge {
    explicit Bridge(const BridgeConfig& config) : device(config) {}
    BridgeDevice device;
    bool present = true;
    std::uint32_t arrival = 0;  // bumped when it leaves the bus: older files and paths are dead
    Nanos returnAt = kNever;
    Nanos leaveAt = kNever;  // a restart has been asked for: it drops off the bus then
};

}  // namespace sim
