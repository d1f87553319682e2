// The model's making, its clock and the one signal every wait is on.
#include "sim/model.h"

#include "sim/model_state.h"

namespace sim {

using platform::wait::WaitClock;
using platform::wait::WaitOutcome;

Model::Model(BenchConfig config) : m_config(std::move(config)), m_epoch(WaitClock::now()) {
    for (const BridgeConfig& bridge : m_config.bridges) m_bridges.push_back(std::make_unique<Bridge>(bridge));
    for (std::size_t i = 0; i < m_config.ports.size(); ++i) {
        auto port = std::make_unique<Port>();
        port->index = i;
        // Points into m_config.ports, so that vector must not be resized while the model lives.
        port->config = &m_config.ports[i];
        port->line = SettingsInForce(*port, port->dcb);
        // Time 0 is m_epoch, the zero point of Now().
        port->rx.Reset(port->line, 0);
        m_ports.push_back(std::move(port));
    }
    for (const Leg& leg : m_config.legs) {
        // Legs name ports by index, so all ports must exist before this loop.
        Port& to = *m_ports[leg.to];
        if (leg.output == Output::Tx) {
            if (!Contains(to.rxFrom, leg.from)) to.rxFrom.push_back(leg.from);
        } else {
            to.inputFrom[static_cast<int>(leg.input)].emplace_back(leg.from, leg.output);
        }
    }
}

// Defined here because unique_ptr needs the complete Port and Bridge types to delete them.
Model::~Model() = default;

Nanos Model::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now() - m_epoch).count();
}

WaitClock::time_point Model::ToTime(Nanos t) const {
    return m_epoch + std::chrono::duration_cast<WaitClock::duration>(std::chrono::nanoseconds(t));
}

Nanos Model::DeadlineAfter(Nanos now, std::chrono::milliseconds wait) const {
    // A zero or negative wait is due at once; testing it first also keeps a negative count out of
    // the unsigned cast.
    return wait.count() <= 0 ? now : now + Ms(static_cast<std::uint64_t>(wait.count()));
}

void Model::Changed() {
    // Raised before the notify, so a woken waiter finds the new value; call with the lock held.
    ++m_generation;
    m_signal.Notify();
}

WaitOutcome Model::WaitForChange(Lock& lock, Nanos wake) {
    // Read under the caller's lock, so no change slips by before the wait. Any change ends it, so
    // callers must test their own condition again.
    const std::uint64_t seen = m_generation;
    return m_signal.WaitUntil(lock, ToTime(wake), [&] { return m_generation != seen; });
}

int Model::FindPortIndex(std::wstring_view name) const { return FindPort(m_config, name); }

}  // namespace sim
