// Linux: termios ports (and remote ones over RFC 2217), udev port lists and notices, and libusb
// in place of the bridge's driver.
#include "bridge/bridgeconstants.h"
#include "platform/comm/byname.h"
#include "platform/comm/comm.h"
#include "platform/comm/posix.h"
#include "platform/comm/rfc2217.h"
#include "platform/devices/devices.h"
#include "platform/devices/posix.h"
#include "platform/install.h"
#include "platform/usb/posix.h"
#include "platform/usb/usb.h"

namespace platform {

struct Install::Layers {
    platform::comm::PosixPorts local;
    platform::comm::Rfc2217Ports remote;
    platform::comm::PortsByName ports{local, remote};  // rfc2217:// names to the remote layer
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
