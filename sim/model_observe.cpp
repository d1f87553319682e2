// What tests see of the model: the call observer, and the ports' state logs and open counts.
#include "sim/model.h"

#include "sim/model_state.h"

namespace sim {

using platform::comm::PortHandle;

// Held by shared pointer so that a call in progress keeps its observer alive when another is set.
// An empty function switches observing off.
void Model::SetCallObserver(CallObserver observer) {
    auto lock = m_signal.Lock();
    m_observer = observer ? std::make_shared<const CallObserver>(std::move(observer)) : nullptr;
    m_observed.store(m_observer != nullptr, std::memory_order_release);
}

// portName runs under the lock because it may look into the handle tables, so it must not take the
// lock itself. The observer may have been cleared since the caller tested the flag, hence the null
// test.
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

// The flag lets unobserved calls pass without the lock. Callers must not hold the lock here, since
// TellObserver takes it.
void Model::Observe(Call call, std::wstring_view port) {
    if (!m_observed.load(std::memory_order_acquire)) return;
    TellObserver(call, [&] { return std::wstring(port); });
}

// An unplugged port's handle still gives its name until it is closed; an unknown one gives an
// empty name.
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

// Oldest first. An unknown name gives an empty list, just like a port never set.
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

// Handles killed by an unplug count until Close is called on them, so this can exceed the number
// of open ports.
int Model::OpenHandleCount() const {
    auto lock = m_signal.Lock();
    return static_cast<int>(m_handles.size());
}

int Model::OpenBridgeFileCount() const {
    auto lock = m_signal.Lock();
    return static_cast<int>(m_bridgeFiles.size());
}

}  // namespace sim
