/*
 * Gives callers one handle space over two port layers, by keeping a table from its own handles to
 * a layer and that layer's handle. Open adds an entry, the calls on a port look it up through Find
 * and pass their arguments and result through unchanged, and Close removes it. The mutex guards
 * only the table and is not held while a layer works. A thread-local pointer remembers which layer
 * the thread last turned to, so that LastOsError can ask the same one.
 */
#include "platform/comm/byname.h"

#include "platform/comm/rfc2217.h"

namespace platform::comm {
namespace {

// The layer whose call failed last on this thread, for LastOsError().
thread_local Ports* t_lastLayer = nullptr;

}  // namespace

PortsByName::PortsByName(Ports& local, Ports& remote) : m_local(local), m_remote(remote) {}

PortsByName::Route PortsByName::Find(PortHandle port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_routes.find(port);
    // Recorded before the layer is called, whatever the outcome, so a failure code read next on
    // this thread comes from the layer that produced it. An unknown handle records the local
    // layer, which gets the call.
    t_lastLayer = it != m_routes.end() ? it->second.layer : &m_local;
    // Returns a copy, so the lock ends here and the entry may be erased meanwhile. Holding the
    // mutex through a blocking Read would stall a Write on another thread.
    return it != m_routes.end() ? it->second : Route{&m_local, InvalidPortHandle};
}

PortHandle PortsByName::Open(std::wstring_view name) {
    Ports& layer = IsRemotePortName(name) ? m_remote : m_local;
    t_lastLayer = &layer;
    const PortHandle inner = layer.Open(name);
    // A failed open leaves no entry and uses up no handle number.
    if (inner == InvalidPortHandle) return InvalidPortHandle;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Inner handles of the two layers may coincide: if both issue 5, callers still get distinct
    // values such as 1 and 2. Numbers are not reused after Close, so a stale handle cannot reach a
    // port opened later.
    const PortHandle handle = m_nextHandle++;
    m_routes[handle] = Route{&layer, inner};
    return handle;
}

void PortsByName::Close(PortHandle port) {
    Route route;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_routes.find(port);
        // An unknown, invalid or already closed handle ends here without reaching a layer.
        if (it == m_routes.end()) return;
        route = it->second;
        m_routes.erase(it);
    }
    // Runs after the entry is gone and the lock released, so of two racing Close calls only one
    // gets this far.
    route.layer->Close(route.inner);
}

bool PortsByName::SetState(PortHandle port, const Dcb& dcb) {
    const Route r = Find(port);
    return r.layer->SetState(r.inner, dcb);
}
bool PortsByName::GetState(PortHandle port, Dcb* dcb) {
    const Route r = Find(port);
    return r.layer->GetState(r.inner, dcb);
}
bool PortsByName::GetTimeouts(PortHandle port, CommTimeouts* timeouts) {
    const Route r = Find(port);
    return r.layer->GetTimeouts(r.inner, timeouts);
}
bool PortsByName::SetTimeouts(PortHandle port, const CommTimeouts& timeouts) {
    const Route r = Find(port);
    return r.layer->SetTimeouts(r.inner, timeouts);
}
bool PortsByName::SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) {
    const Route r = Find(port);
    return r.layer->SetupQueues(r.inner, inQueue, outQueue);
}
bool PortsByName::SetEventMask(PortHandle port, std::uint32_t mask) {
    const Route r = Find(port);
    return r.layer->SetEventMask(r.inner, mask);
}
Status PortsByName::WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait) {
    const Route r = Find(port);
    return r.layer->WaitEvent(r.inner, events, wait);
}
IoResult PortsByName::Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                            std::chrono::milliseconds wait) {
    const Route r = Find(port);
    return r.layer->Write(r.inner, data, count, wait);
}
IoResult PortsByName::Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                           std::chrono::milliseconds wait) {
    const Route r = Find(port);
    return r.layer->Read(r.inner, buffer, count, wait);
}
bool PortsByName::EscapeFunction(PortHandle port, std::uint32_t code) {
    const Route r = Find(port);
    return r.layer->EscapeFunction(r.inner, code);
}
bool PortsByName::GetModemStatus(PortHandle port, std::uint32_t* status) {
    const Route r = Find(port);
    return r.layer->GetModemStatus(r.inner, status);
}
bool PortsByName::DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize,
                                void* out, std::uint32_t outSize, std::uint32_t* returned) {
    const Route r = Find(port);
    return r.layer->DriverCommand(r.inner, code, in, inSize, out, outSize, returned);
}
bool PortsByName::GetErrorCounters(PortHandle port, ErrorCounters* counters) {
    const Route r = Find(port);
    return r.layer->GetErrorCounters(r.inner, counters);
}
std::string PortsByName::Describe(PortHandle port) {
    const Route r = Find(port);
    return r.layer->Describe(r.inner);
}
bool PortsByName::GetAdapterFacts(PortHandle port, AdapterFacts* facts) {
    const Route r = Find(port);
    return r.layer->GetAdapterFacts(r.inner, facts);
}

std::uint32_t PortsByName::LastOsError() const {
    // The pointer is null on a thread that has made no Open or routed call yet; Close does not set
    // it.
    return t_lastLayer != nullptr ? t_lastLayer->LastOsError() : m_local.LastOsError();
}

}  // namespace platform::comm
