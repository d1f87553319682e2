// A USB layer with nothing on it, for fakes to build on: each overrides only what it serves.
#pragma once

#include "platform/usb/usb.h"

namespace testsupport {

// Answers each call of the USB interface with a fixed failure or empty result and keeps no state,
// so calls may come in any order. The list getters return null and an open yields the invalid
// handle, so a fake that overrides one of these must also override the calls that read and release
// what it hands out.
class NullUsb : public platform::usb::Usb {
public:
    platform::usb::DeviceList* GetPresentUsbDevices() override { return nullptr; }
    std::uint32_t GetUsbDeviceId(platform::usb::DeviceList*, std::uint32_t, wchar_t*, std::uint32_t,
                                 std::uint32_t*) override {
        // Neither output pointer is written, so the caller must check the code before reading its
        // buffer.
        return platform::usb::ERROR_INVALID_PARAMETER;
    }
    void DestroyDeviceList(platform::usb::DeviceList*) override {}
    platform::usb::InterfaceList* GetPresentInterfaces(const platform::Guid&) override { return nullptr; }
    std::uint32_t EnumInterface(platform::usb::InterfaceList*, std::uint32_t) override {
        // The answer ignores the number passed: a loop counting up from 0 until it sees this code
        // stops at its first call.
        return platform::usb::ERROR_NO_MORE_ITEMS;
    }
    std::uint32_t GetInterfacePath(platform::usb::InterfaceList*, std::uint32_t, char*, std::uint32_t,
                                   std::uint32_t*) override {
        return platform::usb::ERROR_NO_MORE_ITEMS;
    }
    std::uint32_t GetInterfaceInstanceId(platform::usb::InterfaceList*, std::uint32_t, char*, std::uint32_t,
                                         std::uint32_t*) override {
        return platform::usb::ERROR_NO_MORE_ITEMS;
    }
    std::uint32_t GetInterfaceLocation(platform::usb::InterfaceList*, std::uint32_t, char*, std::uint32_t,
                                       std::uint32_t*) override {
        return platform::usb::ERROR_NO_MORE_ITEMS;
    }
    void DestroyInterfaceList(platform::usb::InterfaceList*) override {}
    platform::usb::DeviceFile OpenDeviceFile(std::string_view) override { return platform::usb::InvalidDeviceFile; }
    void CloseDeviceFile(platform::usb::DeviceFile) override {}
    platform::usb::IoResult IoControl(platform::usb::DeviceFile, std::uint32_t, const void*, std::uint32_t, void*,
                                      std::uint32_t, std::chrono::milliseconds) override {
        // Refused here but Failed in the synchronous call below: a test that depends on the status
        // must override the one its code uses.
        return {platform::usb::Status::Refused, 0};
    }
    platform::usb::IoResult IoControlSync(platform::usb::DeviceFile, std::uint32_t, const void*, std::uint32_t, void*,
                                          std::uint32_t) override {
        return {platform::usb::Status::Failed, 0};
    }
    // Stays 0 even after a failed open or control call.
    std::uint32_t LastOsError() const override { return 0; }
};

}  // namespace testsupport
