/*
 * Keeps the process-wide pointer to the port layer: Install swaps it, Current dereferences it, and
 * a built-in layer that refuses every operation fills it whenever no other is set, so it is never
 * null.
 */
#include "platform/comm/comm.h"

#include <atomic>

namespace platform::comm {
namespace {

// The layer in force before a backend is installed: a machine with no serial ports.
class NoPorts final : public Ports {
public:
    PortHandle Open(std::wstring_view) override { return InvalidPortHandle; }
    void Close(PortHandle) override {}
    bool SetState(PortHandle, const Dcb&) override { return false; }
    bool GetState(PortHandle, Dcb*) override { return false; }
    bool GetTimeouts(PortHandle, CommTimeouts*) override { return false; }
    bool SetTimeouts(PortHandle, const CommTimeouts&) override { return false; }
    bool SetupQueues(PortHandle, std::uint32_t, std::uint32_t) override { return false; }
    bool SetEventMask(PortHandle, std::uint32_t) override { return false; }
    Status WaitEvent(PortHandle, std::uint32_t*, std::chrono::milliseconds) override {
        return Status::Failed;
    }
    IoResult Write(PortHandle, const std::uint8_t*, std::uint32_t,
                   std::chrono::milliseconds) override {
        // A default IoResult carries Status::Failed with 0 bytes, so this reports a failure, not
        // an empty transfer.
        return {};
    }
    IoResult Read(PortHandle, std::uint8_t*, std::uint32_t, std::chrono::milliseconds) override {
        return {};
    }
    bool EscapeFunction(PortHandle, std::uint32_t) override { return false; }
    bool GetModemStatus(PortHandle, std::uint32_t*) override { return false; }
    bool DriverCommand(PortHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override {
        return false;
    }
    std::uint32_t LastOsError() const override { return 0; }
};

NoPorts g_noPorts;
// Initialized with a constant address, so it is valid even for static initializers in other
// sources that run early.
std::atomic<Ports*> g_current{&g_noPorts};

}  // namespace

// The acquire pairs with the release in Install: a thread that sees a new layer also sees its
// construction finished.
Ports& Current() { return *g_current.load(std::memory_order_acquire); }

void Install(Ports* ports) {
    // The previous layer is neither destroyed nor waited for; references already obtained from
    // Current still point to it.
    g_current.store(ports != nullptr ? ports : &g_noPorts, std::memory_order_release);
}

}  // namespace platform::comm
