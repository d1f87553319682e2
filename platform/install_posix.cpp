// Linux: termios ports, udev port lists and notices, and libusb in place of the bridge's driver.
#include "bridge/bridgeconstants.h"
#include "platform/comm/comm.h"
#include "platform/comm/posix.h"
#include "platform/devices/devices.h"
#include "platform/devices/posix.h"
#include "platform/install.h"
#include "platform/usb/posix.h"
#include "platform/usb/usb.h"

namespace platform {

struct Install::Layers {
    platform::comm::PosixPorts ports;
    platform::devices::PosixDevices devices;
    platform::usb::PosixUsb usb{BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID, BridgeInterfaceClassGuid};
};

Install::Install() : m_layers(std::make_unique<Layers>()) {
    comm::Install(&m_layers->ports);
    devices::Install(&m_layers->devices);
    usb::Install(&m_layers->usb);
}

Install::~Install() {
    usb::Install(nullptr);
    devices::Install(nullptr);
    comm::Install(nullptr);
}

}  // namespace platform
