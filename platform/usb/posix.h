// The Linux USB layer: libudev lists the present USB devices and the bridge's interfaces, and
// libusb-1.0 stands in for the bridge's driver, carrying out its requests as control transfers.
//
// - Present USB devices: the kernel's "usb_device" nodes, hubs included. The root hubs ("usbN")
//   are left out: on Linux they are the host controllers' own side of each bus, with descriptors
//   the controller driver makes up, and they have no port path to name them by.
// - Bridge interfaces (only for the class given at construction): the "usb_interface" nodes of
//   the present devices with the given vendor and product IDs, ordered by bus, port path and
//   interface number. They are read from sysfs like the device list, so that both lists and the
//   kernel's names come from one place; libusb only opens the device named by a path.
//   Instance ID "USB\VID_xxxx&PID_xxxx&MI_nn\<bus>-<port path>", location the kernel's
//   interface name ("1-2.3:1.0"), device path "libusb:<interface name>@<address>", which names
//   one arrival of the device: after it leaves and comes back, a fresh list gives a fresh path.
// - A list member that has left since the list was made (no device at its port, or another
//   arrival there) answers its queries with ERROR_GEN_FAILURE.
// - Device files are libusb handles on the whole device, one per open. No interface is claimed
//   and no kernel driver detached: control requests to the device need neither, so the bridge's
//   serial port stays with its serial driver.
// - Driver requests: 0x220020 is decoded with bridge/protocol.h and platform/usb/transfer_block.h
//   and carried out as an asynchronous control transfer with the header's direction, length and
//   time-out (read in seconds); the statuses are written back into the reply's header.
//   0x220040 answers the device's usbfs node name while the device is present. Any other code
//   is Refused.
// - One event thread owned by the layer runs libusb's event handling; callers block on their
//   own transfer's completion, so a caller's wait, a cancel of the waits and a transfer's end are
//   all plain condition-variable wake-ups, and no caller ever handles another caller's events.
// - LastOsError(): a libusb error code (negative, as libusb returns it) or an errno (positive).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/guid.h"
#include "platform/usb/usb.h"

namespace platform::usb {

class PosixUsb final : public Usb {
public:
    // The bridge's vendor and product IDs and the device-interface class its driver serves.
    // Starts libusb and the event thread; when libusb cannot start, interface lists cannot be
    // made (nullptr) and every open fails, while the device list still works.
    PosixUsb(std::uint16_t vendorId, std::uint16_t productId, const Guid& interfaceClass);
    // Stops the event thread and closes any device file still open. No request may be running.
    ~PosixUsb() override;
    PosixUsb(const PosixUsb&) = delete;
    PosixUsb& operator=(const PosixUsb&) = delete;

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

    // The number of device files open now (each open handle of libusb).
    std::size_t OpenFileCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform::usb
