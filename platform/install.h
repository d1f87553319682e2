// The operating system's port, device and USB layers, installed for the life of the object: the
// counterpart of sim::Installation for real hardware. Linux: termios ports, udev port lists and
// notices, libusb standing in for the bridge's driver (with the build's bridge IDs). Windows: the
// Win32 serial calls, the DOS device list and its notices, SetupAPI and the bridge's driver.
//
// Create it before any run starts and destroy it after the last one has ended. One at a time.
#pragma once

#include <memory>

namespace platform {

class Install {
public:
    Install();
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

private:
    struct Layers;
    std::unique_ptr<Layers> m_layers;
};

}  // namespace platform
