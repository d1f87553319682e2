#include "platform/devices/devices.h"

#include <atomic>

namespace platform::devices {
namespace {

// The layer in force before a backend is installed: a system with no device names at all.
class NoDevices final : public Devices {
public:
    bool IsNtPlatform() override { return true; }

    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* error) override {
        if (size < 1) {
            *error = ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        buffer[0] = L'\0';
        return 1;
    }

    HDEVNOTIFY RegisterDeviceNotification(afx::HWND, const DevBroadcastDeviceInterface&,
                                          std::uint32_t) override {
        // A registration that never notifies still has to be a distinct, non-null handle.
        return reinterpret_cast<HDEVNOTIFY>(&m_token);
    }

    bool UnregisterDeviceNotification(HDEVNOTIFY registration) override {
        return registration == reinterpret_cast<HDEVNOTIFY>(&m_token);
    }

private:
    char m_token = 0;
};

NoDevices g_noDevices;
std::atomic<Devices*> g_current{&g_noDevices};

}  // namespace

Devices& Current() { return *g_current.load(std::memory_order_acquire); }

void Install(Devices* devices) {
    g_current.store(devices != nullptr ? devices : &g_noDevices, std::memory_order_release);
}

}  // namespace platform::devices
