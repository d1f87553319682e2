// Linux: termios ports, udev port lists and notices, and libusb in place of the bridge's driver.
#include "bridge/bridgeconstants.h"
#include "cli/osplatform.h"
#include "platform/comm/comm.h"
#include "platform/comm/posix.h"
#include "platform/devices/devices.h"
#include "platform/devices/posix.h"
#include "platform/usb/posix.h"
#include "platform/usb/usb.h"

namespace cli {

struct OsPlatform::Layers {
    platform::comm::PosixPorts ports;
    platform::devices::PosixDevices devices;
    platform::usb::PosixUsb usb{BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID, BridgeInterfaceClassGuid};
};

OsPlatform::OsPlatform() : m_layers(std::make_unique<Layers>()) {
    platform::comm::Install(&m_layers->ports);
    platform::devices::Install(&m_layers->devices);
    platform::usb::Install(&m_layers->usb);
}

OsPlatform::~OsPlatform() {
    platform::usb::Install(nullptr);
    platform::devices::Install(nullptr);
    platform::comm::Install(nullptr);
}

}  // namespace cli
