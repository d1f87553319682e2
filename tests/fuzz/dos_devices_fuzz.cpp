// The dialog's walk of the DOS device-name list on arbitrary lists: the input's bytes, two to a
// wide character (UTF-16 little-endian, as the system's list), are what the device layer stores,
// with or without the final empty name. The first byte says how much more room than the list
// the layer asks for, so the buffer doubling runs too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/quintaradlg.h"
#include "platform/devices/devices.h"

namespace {

namespace devices = platform::devices;

class FuzzedList final : public devices::Devices {
public:
    std::vector<wchar_t> list;
    std::uint32_t room = 0;  // the buffer size the layer insists on

    bool IsNtPlatform() override { return true; }
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override {
        if (size < room) {
            *error = devices::ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::copy(list.begin(), list.end(), buffer);
        return static_cast<std::uint32_t>(list.size());
    }
    devices::HDEVNOTIFY RegisterDeviceNotification(platform::afx::HWND, const devices::DevBroadcastDeviceInterface&,
                                                   std::uint32_t) override {
        return nullptr;
    }
    bool UnregisterDeviceNotification(devices::HDEVNOTIFY) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FuzzedList layer;
    for (std::size_t i = 1; i + 1 < size; i += 2)
        layer.list.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    layer.room = static_cast<std::uint32_t>(layer.list.size()) + (data[0] & 0x0F) * 4096u;
    devices::Install(&layer);
    static CQuintaraDlg dialog;
    std::vector<std::uint32_t> ports;
    const bool found = dialog.EnumeratePorts(ports);
    devices::Install(nullptr);
    // An empty list is a failed call; every port is a name of at least four characters and its end.
    const auto nulls = static_cast<std::size_t>(std::count(layer.list.begin(), layer.list.end(), L'\0'));
    if (found == layer.list.empty() || ports.size() > nulls || ports.size() * 5 > layer.list.size()) __builtin_trap();
    return 0;
}
