// The device layer backed by the virtual bench: the bench's ports as DOS device names, and its
// plug and unplug events as WM_DEVICECHANGE notices.
#include <memory>
#include <string>

#include "platform/devices/devices.h"
#include "platform/devices/notices.h"
#include "sim/backends.h"
#include "sim/model.h"

namespace platform::devices {
namespace {

class SimDevices final : public Devices {
public:
    explicit SimDevices(sim::Model& model) : m_model(model) {
        m_model.SetHotplugListener(
            [this](std::wstring_view port, bool arrived) { Notify(port, arrived); });
    }

    ~SimDevices() override { m_model.SetHotplugListener(nullptr); }

    bool IsNtPlatform() override { return m_model.IsNtPlatform(); }

    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* error) override {
        return AnswerDosDeviceNames(m_model.DosDeviceNames(), buffer, size, error);
    }

    HDEVNOTIFY RegisterDeviceNotification(afx::HWND window,
                                          const DevBroadcastDeviceInterface& filter,
                                          std::uint32_t flags) override {
        return m_notices.Register(window, filter, flags);
    }

    bool UnregisterDeviceNotification(HDEVNOTIFY handle) override {
        return m_notices.Unregister(handle);
    }

private:
    // Runs on the thread that plugged or unplugged the port, with no lock held: the handlers it
    // reaches may call back into the bench.
    void Notify(std::wstring_view port, bool arrived) {
        std::wstring name = L"\\\\?\\SIM#";
        name += port;
        name += L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
        m_notices.Send(port, name, arrived);
    }

    sim::Model& m_model;
    PortNotices m_notices;
};

}  // namespace

std::unique_ptr<Devices> MakeSimDevices(sim::Model& model) {
    return std::make_unique<SimDevices>(model);
}

}  // namespace platform::devices
