// The port layer a program installs: a local port layer and the remote one side by side, chosen
// by each port's name. "rfc2217://..." names go to the remote layer, every other name to the
// local one; a handle goes back to the layer that opened it. Neither layer learns of the other.
#pragma once

#include <map>
#include <mutex>

#include "platform/comm/comm.h"

namespace platform::comm {

class PortsByName final : public Ports {
public:
    // Both layers outlive this one.
    PortsByName(Ports& local, Ports& remote);
    PortsByName(const PortsByName&) = delete;
    PortsByName& operator=(const PortsByName&) = delete;

    PortHandle Open(std::wstring_view name) override;
    void Close(PortHandle port) override;
    bool SetState(PortHandle port, const Dcb& dcb) override;
    bool GetState(PortHandle port, Dcb* dcb) override;
    bool GetTimeouts(PortHandle port, CommTimeouts* timeouts) override;
    bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override;
    bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool SetEventMask(PortHandle port, std::uint32_t mask) override;
    Status WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait) override;
    IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                   std::chrono::milliseconds wait) override;
    IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                  std::chrono::milliseconds wait) override;
    bool EscapeFunction(PortHandle port, std::uint32_t code) override;
    bool GetModemStatus(PortHandle port, std::uint32_t* status) override;
    bool DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override;
    bool GetErrorCounters(PortHandle port, ErrorCounters* counters) override;
    std::string Describe(PortHandle port) override;
    bool GetAdapterFacts(PortHandle port, AdapterFacts* facts) override;
    std::uint32_t LastOsError() const override;

private:
    struct Route {
        Ports* layer = nullptr;
        PortHandle inner = InvalidPortHandle;
    };
    // The layer and its handle for one of ours; for any other value the local layer with a
    // handle it never issued, so that it fails the call with its own invalid-handle code.
    Route Find(PortHandle port);

    Ports& m_local;
    Ports& m_remote;
    std::mutex m_mutex;  // guards the two members below
    std::map<PortHandle, Route> m_routes;
    PortHandle m_nextHandle = 1;
};

}  // namespace platform::comm
