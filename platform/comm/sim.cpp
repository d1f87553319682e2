// The port layer backed by the virtual bench: every call is carried out by sim::Model, which
// keeps the contract of comm.h; this file only keeps the last error per thread (the model sets
// it on failures only, so it is the error of the thread's last failed call).
#include <memory>

#include "platform/comm/comm.h"
#include "sim/backends.h"
#include "sim/model.h"

namespace platform::comm {
namespace {

// One slot per thread, shared by every SimPorts object used on that thread, so a failure through
// one object shows in LastOsError() of another. It starts at 0, and nothing in this class resets
// it.
thread_local std::uint32_t t_lastError = 0;

// Holds no port state of its own: handles come from the model and go back to it unchanged. Null
// pointers, zero counts and waits are passed on as given too; only Close filters its argument.
class SimPorts final : public Ports {
public:
    explicit SimPorts(sim::Model& model) : m_model(model) {}

    PortHandle Open(std::wstring_view name) override {
        // The thread_local's address is taken anew on each call, so the model writes to the
        // calling thread's slot. The pointer is valid only while that thread lives.
        return m_model.Open(name, &t_lastError);
    }
    void Close(PortHandle port) override {
        // An invalid handle is dropped here and never reaches the model. No error slot is passed,
        // so the model gets no pointer through which to report a failed close.
        if (port != InvalidPortHandle) m_model.Close(port);
    }
    bool SetState(PortHandle port, const Dcb& dcb) override {
        return m_model.SetState(port, dcb, &t_lastError);
    }
    bool GetState(PortHandle port, Dcb* dcb) override {
        return m_model.GetState(port, dcb, &t_lastError);
    }
    bool GetTimeouts(PortHandle port, CommTimeouts* timeouts) override {
        return m_model.GetTimeouts(port, timeouts, &t_lastError);
    }
    bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override {
        return m_model.SetTimeouts(port, timeouts, &t_lastError);
    }
    bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) override {
        return m_model.SetupQueues(port, inQueue, outQueue, &t_lastError);
    }
    bool SetEventMask(PortHandle port, std::uint32_t mask) override {
        return m_model.SetEventMask(port, mask, &t_lastError);
    }
    Status WaitEvent(PortHandle port, std::uint32_t* events,
                     std::chrono::milliseconds wait) override {
        return m_model.WaitEvent(port, events, wait, &t_lastError);
    }
    IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                   std::chrono::milliseconds wait) override {
        return m_model.Write(port, data, count, wait, &t_lastError);
    }
    IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                  std::chrono::milliseconds wait) override {
        return m_model.Read(port, buffer, count, wait, &t_lastError);
    }
    bool EscapeFunction(PortHandle port, std::uint32_t code) override {
        return m_model.EscapeFunction(port, code, &t_lastError);
    }
    bool GetModemStatus(PortHandle port, std::uint32_t* status) override {
        return m_model.GetModemStatus(port, status, &t_lastError);
    }
    bool DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize, void*,
                       std::uint32_t, std::uint32_t* returned) override {
        // The output buffer and its size are unnamed and not forwarded, so the count is 0 whatever
        // the result: a caller offering 16 bytes can get true with *returned == 0 and its buffer
        // untouched.
        if (returned != nullptr) *returned = 0;
        return m_model.DriverCommand(port, code, in, inSize, &t_lastError);
    }
    bool GetErrorCounters(PortHandle port, ErrorCounters* counters) override {
        return m_model.GetErrorCounters(port, counters, &t_lastError);
    }
    std::uint32_t LastOsError() const override { return t_lastError; }

private:
    // Borrowed, not owned: the model must outlive this object. Destroying the object closes no
    // ports in the model.
    sim::Model& m_model;
};

}  // namespace

std::unique_ptr<Ports> MakeSimPorts(sim::Model& model) { return std::make_unique<SimPorts>(model); }

}  // namespace platform::comm
