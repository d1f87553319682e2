// Windows: the Win32 serial calls (and remote ports over RFC 2217), the DOS device list with its
// device-change notices, and SetupAPI with the bridge driver's requests.
#include "platform/comm/byname.h"
#include "platform/comm/comm.h"
#include "platform/comm/win32.h"
#include "platform/comm/rfc2217.h"
#include "platform/devices/devices.h"
#include "platform/devices/win32.h"
#include "platform/install.h"
#include "platform/usb/usb.h"
#include "platform/usb/win32.h"

namespace platform {

struct Install::Layers {
    platform::comm::Win32Ports local;
    platform::comm::Rfc2217Ports remote;
    platform::comm::PortsByName ports{local, remote};  // rfc2217:// names to the remote layer
    platform::devices::Win32Devices devices;
    platform::usb::Win32Usb usb;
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
