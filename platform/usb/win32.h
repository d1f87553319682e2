// The Win32 USB layer: SetupAPI and the configuration manager list the present USB devices and
// the bridge driver's interfaces, and the driver's requests go to it by overlapped
// DeviceIoControl on device files opened with CreateFileA.
//
// - Device lists are the system's device information sets (HDEVINFO); an interface list is one
//   with the interface class it was made for. Present USB devices are the members of the USB
//   setup class under the enumerator "USB": hubs (root hubs included) and composite devices, not
//   the host controllers, whose enumerator is the bus they sit on.
// - Device files are the system's file handles, so a handle opened elsewhere with
//   FILE_FLAG_OVERLAPPED may be passed as a DeviceFile too.
// - Requests: DeviceIoControl with an OVERLAPPED record and an event of its own (auto-reset, not
//   signalled), waited for with WaitForSingleObject. A CancelHook calls CancelIoEx on the request,
//   so that CancelWorkerWaits() ends the wait; a request the wait gives up on is cancelled the
//   same way, and GetOverlappedResult(TRUE) reaps it before the call returns.
// - LastOsError(): GetLastError of the failing call, or the CONFIGRET of a failing
//   CM_Get_Device_IDW.
#pragma once

#include <cstdint>

#include "platform/usb/usb.h"

namespace platform::usb {

class Win32Usb final : public Usb {
public:
    Win32Usb() = default;
    ~Win32Usb() override = default;
    Win32Usb(const Win32Usb&) = delete;
    Win32Usb& operator=(const Win32Usb&) = delete;

    DeviceList* GetPresentUsbDevices() override;
    std::uint32_t GetUsbDeviceId(DeviceList* list, std::uint32_t index, wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* required) override;
    void DestroyDeviceList(DeviceList* list) override;

    InterfaceList* GetPresentInterfaces(const Guid& interfaceClass) override;
    std::uint32_t EnumInterface(InterfaceList* list, std::uint32_t index) override;
    std::uint32_t GetInterfacePath(InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                   std::uint32_t* required) override;
    std::uint32_t GetInterfaceInstanceId(InterfaceList* list, std::uint32_t index, char* buffer,
                                         std::uint32_t size, std::uint32_t* required) override;
    std::uint32_t GetInterfaceLocation(InterfaceList* list, std::uint32_t index, char* buffer,
                                       std::uint32_t size, std::uint32_t* required) override;
    void DestroyInterfaceList(InterfaceList* list) override;

    DeviceFile OpenDeviceFile(std::string_view path) override;
    void CloseDeviceFile(DeviceFile file) override;

    IoResult IoControl(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::chrono::milliseconds wait) override;
    IoResult IoControlSync(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                           void* out, std::uint32_t outSize) override;

    std::uint32_t LastOsError() const override;
};

}  // namespace platform::usb
