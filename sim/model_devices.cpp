// The device list and the hotplug notices: ports unplugged and plugged in, told after the lock
// is released.
#include "sim/model.h"

#include "sim/model_state.h"

namespace sim {

using platform::comm::CommTimeouts;

bool Model::IsNtPlatform() const { return !m_config.notNtPlatform; }

std::vector<std::wstring> Model::DosDeviceNames() {
    Pending pending;
    std::vector<std::wstring> names;
    {
        auto lock = m_signal.Lock();
        CatchUp(Now(), &pending);
        ClaimNotices(&pending);
        for (const auto& port : m_ports) {
            if (port->plugged) names.push_back(port->config->name);
        }
        names.insert(names.end(), m_config.dosDevices.begin(), m_config.dosDevices.end());
    }
    DeliverNotices(pending);
    return names;
}

bool Model::UnplugLocked(Port& port, Nanos now, Pending* pending) {
    if (!port.plugged) return false;
    Advance(now);
    ReleasePort(port, now);
    port.plugged = false;
    ++port.instance;
    Changed();
    pending->notices.emplace_back(port.config->name, false);
    return true;
}

bool Model::PlugLocked(Port& port, Pending* pending) {
    if (port.plugged) return false;
    // However late an unplug fault's removal notice was to be, it is told before the arrival.
    if (port.noticeAt != kNever) {
        port.noticeAt = kNever;
        pending->notices.emplace_back(port.config->name, false);
    }
    port.returnAt = kNever;
    if (port.bridgeAway) {
        port.bridgeAway = false;
        m_bridges[BridgeOfPort(port.index)]->present = true;
    }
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

void Model::PullOut(Port& port, Nanos now, Pending* pending) {
    const UnplugFault& fault = *port.config->unplug;
    // The driver's side at once: the port leaves the list and its handles fail.
    Pending notice;
    UnplugLocked(port, now, &notice);
    const int bridge = BridgeOfPort(port.index);
    if (bridge >= 0 && m_bridges[bridge]->present) {
        // A bridge is the whole USB device: pulled out, it leaves the bus with its port.
        TakeOffBus(*m_bridges[bridge]);
        m_bridges[bridge]->returnAt = kNever;
        port.bridgeAway = true;
    }
    port.returnAt = now + Ms(fault.forMs);
    if (fault.noticeLagMs == 0) {
        pending->notices.insert(pending->notices.end(), notice.notices.begin(), notice.notices.end());
    } else {
        port.noticeAt = now + Ms(fault.noticeLagMs);
    }
}

void Model::CatchUp(Nanos now, Pending* pending) {
    // Another thread is still telling of a change: a handler of it may be the one looking.
    if (m_noticesInFlight > 0) return;
    ReturnDueBridges(now, pending);
    for (auto& port : m_ports) {
        if (now >= port->noticeAt) {
            port->noticeAt = kNever;
            pending->notices.emplace_back(port->config->name, false);
        }
        if (now >= port->returnAt) {
            port->returnAt = kNever;
            PlugLocked(*port, pending);
        }
    }
}

void Model::ClaimNotices(Pending* pending) {
    if (pending->notices.empty()) return;
    pending->listener = m_listener;
    ++m_noticesInFlight;
}

void Model::DeliverNotices(const Pending& pending) {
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
        ClaimNotices(&pending);
    }
    DeliverNotices(pending);
    return true;
}

bool Model::Plug(std::wstring_view name) {
    Pending pending;
    {
        auto lock = m_signal.Lock();
        const int index = FindPortIndex(name);
        if (index < 0 || !PlugLocked(*m_ports[index], &pending)) return false;
        ClaimNotices(&pending);
    }
    DeliverNotices(pending);
    return true;
}

void Model::SetHotplugListener(HotplugListener listener) {
    auto lock = m_signal.Lock();
    m_listener = listener ? std::make_shared<const HotplugListener>(std::move(listener)) : nullptr;
}

}  // namespace sim
