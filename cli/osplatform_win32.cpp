// Windows: the Win32 serial calls, the DOS device list with its device-change notices, and
// SetupAPI with the bridge driver's requests. A layer whose backend this build has not got stays
// the interface's empty default.
#include "cli/osplatform.h"
#include "platform/comm/comm.h"
#include "platform/devices/devices.h"
#include "platform/usb/usb.h"
#if QUINTARA_WIN32_COMM
#include "platform/comm/win32.h"
#endif
#if QUINTARA_WIN32_DEVICES
#include "platform/devices/win32.h"
#endif
#if QUINTARA_WIN32_USB
#include "platform/usb/win32.h"
#endif

namespace cli {

struct OsPlatform::Layers {
#if QUINTARA_WIN32_COMM
    platform::comm::Win32Ports ports;
#endif
#if QUINTARA_WIN32_DEVICES
    platform::devices::Win32Devices devices;
#endif
#if QUINTARA_WIN32_USB
    platform::usb::Win32Usb usb;
#endif
};

OsPlatform::OsPlatform() : m_layers(std::make_unique<Layers>()) {
#if QUINTARA_WIN32_COMM
    platform::comm::Install(&m_layers->ports);
#endif
#if QUINTARA_WIN32_DEVICES
    platform::devices::Install(&m_layers->devices);
#endif
#if QUINTARA_WIN32_USB
    platform::usb::Install(&m_layers->usb);
#endif
}

OsPlatform::~OsPlatform() {
    platform::usb::Install(nullptr);
    platform::devices::Install(nullptr);
    platform::comm::Install(nullptr);
}

}  // namespace cli
