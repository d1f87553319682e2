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
        ReturnDueBridges(Now(), &pending);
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
