// The bridges on the USB bus: their lists, files and driver requests, the port command, and
// their leaving and return.
#include "sim/model.h"

#include "bridge/protocol.h"
#include "sim/model_state.h"

namespace sim {

using platform::comm::PortHandle;

namespace {

// The host controller's root hub: every machine lists one, and it never matches a bridge.
constexpr const wchar_t* kRootHubInstanceId = L"USB\\ROOT_HUB30\\4&2A5B0C7E&0&0";
// A restarted bridge answers the request and drops off the bus a moment later, so that a caller
// going on to the next interface by its index still finds it where the list said.
constexpr std::uint64_t kRestartLeavesAfterMs = 250;
constexpr const char* kPathPrefix = "\\\\?\\simusb#";

// The arrival number makes a path good for one stay on the bus: at location 1-2 the path ends in
// 1-2#0 at first and in 1-2#1 after one leaving, so an old path no longer matches.
std::string PathOf(const BridgeConfig& config, std::uint32_t arrival) {
    return kPathPrefix + config.location + "#" + std::to_string(arrival);
}

}  // namespace

// Restarts the bridge through its port's handle. The bridge leaves within the call, so on success
// the caller's own handle is already dead and can only be closed.
bool Model::DriverCommand(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                          std::uint32_t* error) {
    Observe(Call::DriverCommand, handle);
    Pending pending;
    {
        auto lock = m_signal.Lock();
        Port* port = PortOfHandle(handle, error);
        if (port == nullptr) return false;
        const int bridge = BridgeOfPort(port->index);
        if (code != IOCTL_PORT_COMMAND || bridge < 0 || !m_bridges[bridge]->present) {
            *error = kErrorInvalidFunction;
            return false;
        }
        if (in == nullptr || inSize != PortCommandBytes) {
            *error = kErrorInvalidParameter;
            return false;
        }
        if (LoadLe32(static_cast<const std::uint8_t*>(in)) != PortCommandWord) {
            *error = kErrorInvalidParameter;
            return false;
        }
        LeaveBus(*m_bridges[bridge], Now(), &pending);
        // The failed returns above claim nothing, as no notice is pending until LeaveBus has run.
        ClaimNotices(&pending);
    }
    DeliverNotices(pending);
    return true;
}

// Gives -1 for a port with no bridge, which callers must test before using it as an index into
// m_bridges.
int Model::BridgeOfPort(std::size_t port) const {
    for (std::size_t i = 0; i < m_config.bridges.size(); ++i) {
        if (m_config.bridges[i].port == port) return static_cast<int>(i);
    }
    return -1;
}

// The bridge's half only: the port and the return time are left to the caller. A restart still
// pending is dropped, or the bridge would leave again soon after coming back.
void Model::TakeOffBus(Bridge& bridge) {
    bridge.present = false;
    bridge.leaveAt = kNever;
    ++bridge.arrival;
    bridge.device.LeftBus();
    Changed();
}

void Model::LeaveBus(Bridge& bridge, Nanos now, Pending* pending) {
    TakeOffBus(bridge);
    const BridgeConfig& config = bridge.device.Config();
    // Counted from the moment the leaving is carried out. If it was due at 250 ms but first
    // noticed at 400, with 1000 ms to stay away, the bridge is back at 1400.
    bridge.returnAt = config.neverReturns ? kNever : now + Ms(config.returnsAfterMs);
    // Adds no second removal notice when the port is already out.
    UnplugLocked(*m_ports[config.port], now, pending);
}

// Leavings go first, so a bridge that returns after 0 ms goes and comes back in one call, with the
// removal told before the arrival.
void Model::ReturnDueBridges(Nanos now, Pending* pending) {
    for (auto& bridge : m_bridges) {
        if (bridge->present && now >= bridge->leaveAt) LeaveBus(*bridge, now, pending);
    }
    for (auto& bridge : m_bridges) {
        // A bridge pulled out along with its port has no return time of its own and is passed over
        // here; PlugLocked puts it back when the port returns.
        if (bridge->present || now < bridge->returnAt) continue;
        bridge->present = true;
        bridge->returnAt = kNever;
        PlugLocked(*m_ports[bridge->device.Config().port], pending);
        Changed();
    }
}

// Carries out the leavings, returns and late notices that are due, without waiting for later ones.
// It does nothing while another thread is still telling notices.
void Model::Settle() {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        CatchUp(Now(), &pending);
        ClaimNotices(&pending);
    }
    DeliverNotices(pending);
}

std::vector<std::wstring> Model::PresentUsbDevices() {
    Pending pending;
    // Listed ahead of the bridges, so the list is never empty.
    std::vector<std::wstring> ids{kRootHubInstanceId};
    {
        auto lock = m_signal.Lock();
        CatchUp(Now(), &pending);
        ClaimNotices(&pending);
        for (const auto& bridge : m_bridges) {
            if (!bridge->present) continue;
            const std::string id = BridgeDeviceInstanceId(bridge->device.Config());
            // Widens character by character, which holds for plain ASCII ids.
            ids.emplace_back(id.begin(), id.end());
        }
    }
    DeliverNotices(pending);
    return ids;
}

// Each path carries the bridge's current arrival number. The list is a snapshot: a bridge that
// leaves afterwards makes its path fail in OpenBridgeFile.
std::vector<Model::BridgeInterface> Model::PresentBridgeInterfaces() {
    Pending pending;
    std::vector<BridgeInterface> interfaces;
    {
        auto lock = m_signal.Lock();
        CatchUp(Now(), &pending);
        ClaimNotices(&pending);
        for (const auto& bridge : m_bridges) {
            if (!bridge->present) continue;
            const BridgeConfig& config = bridge->device.Config();
            interfaces.push_back({PathOf(config, bridge->arrival), BridgeInterfaceInstanceId(config),
                                  "Port_#" + config.location + ".Hub_#0001"});
        }
    }
    DeliverNotices(pending);
    return interfaces;
}

// Returns -1 on failure. The error is set before the search, so it means something only with that
// result. Opens are not exclusive: one bridge may have several files.
Model::BridgeFile Model::OpenBridgeFile(std::string_view path, std::uint32_t* error) {
    Pending pending;
    BridgeFile file = -1;
    {
        auto lock = m_signal.Lock();
        CatchUp(Now(), &pending);
        ClaimNotices(&pending);
        *error = kErrorFileNotFound;
        for (std::size_t i = 0; i < m_bridges.size(); ++i) {
            Bridge& bridge = *m_bridges[i];
            if (!bridge.present || PathOf(bridge.device.Config(), bridge.arrival) != path) continue;
            if (bridge.device.Config().cannotOpen) {
                *error = kErrorGenFailure;
                break;
            }
            file = m_nextBridgeFile++;
            // The arrival number is kept with the file, so BridgeRequest can tell a bridge that
            // left and came back from the one opened.
            m_bridgeFiles[file] = FileOf{i, bridge.arrival};
            break;
        }
    }
    DeliverNotices(pending);
    return file;
}

// Works for files whose bridge has gone, and an unknown file is ignored.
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
        // Being present is not enough: after a return the bridge has a new arrival number, and
        // files from before stay dead.
        if (!bridge.present || bridge.arrival != it->second.arrival) {
            *error = kErrorBadCommand;
            return false;
        }
        const auto* inBytes = static_cast<const std::uint8_t*>(in);
        auto* outBytes = static_cast<std::uint8_t*>(out);
        if (code == BRIDGE_IOCTL_NAME) {
            *bytes = bridge.device.Name(outBytes, outSize);
            // No bytes written is the sign of failure here.
            if (*bytes == 0) *error = kErrorInvalidParameter;
            return *bytes != 0;
        }
        if (code != BRIDGE_IOCTL_CONTROL_TRANSFER) {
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
        // Sets the same two outputs as EscapeFunction, so the ports wired to them see the change
        // in GetModemStatus.
        if (outcome.effect.kind == BridgeDevice::Effect::Kind::LineState && port.plugged) {
            port.rts = outcome.effect.rts;
            port.dtr = outcome.effect.dtr;
            Changed();
        } else if (outcome.effect.kind == BridgeDevice::Effect::Kind::LeaveBus && bridge.leaveAt == kNever) {
            // Only the time is noted; the bridge leaves in the first CatchUp after it and answers
            // requests until then. A second restart request does not put the time off.
            bridge.leaveAt = Now() + Ms(kRestartLeavesAfterMs);
        }
    }
    DeliverNotices(pending);
    return true;
}

bool Model::RemoveBridge(std::wstring_view name) {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        const int index = FindPortIndex(name);
        const int bridge = index < 0 ? -1 : BridgeOfPort(static_cast<std::size_t>(index));
        if (bridge < 0 || !m_bridges[bridge]->present) return false;
        LeaveBus(*m_bridges[bridge], Now(), &pending);
        // Overrides the return time LeaveBus has just set, so ReturnDueBridges does not bring the
        // bridge back.
        m_bridges[bridge]->returnAt = kNever;
        ClaimNotices(&pending);
    }
    DeliverNotices(pending);
    return true;
}

}  // namespace sim
