// The Linux device layer: the serial ports udev knows, named COM<n> by the fixed tty rule
// (platform/posix/ttynames.h), and their arrival and removal notices from a udev monitor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/devices.h"
#include "platform/devices/notices.h"

namespace platform::devices {

// A serial port as udev describes it.
struct TtyPort {
    unsigned comNumber = 0;   // 34
    std::string comName;      // "COM34"
    std::string ttyName;      // "ttyUSB1", the kernel's name
    std::string devicePath;   // "/dev/ttyUSB1", the device node udev names
    std::string byIdPath;     // its /dev/serial/by-id/ link; empty when udev made none
    // From the USB device the port belongs to; all empty for a port that is not on USB.
    std::string usbVendorProduct;  // "1a2b:3c4d"
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::string byPathPath{};    // its /dev/serial/by-path link, which follows the USB socket
    std::string udevSerial{};    // udev's ID_SERIAL ("Halvern_Bridge_QT0001"), which names the by-id link
    std::string usbInterface{};  // udev's ID_USB_INTERFACE_NUM ("00"): a device's ports differ by it
    std::string usbDriver{};     // the driver of the port's USB interface ("cdc_acm", "ftdi_sio")
};

// Every tty of udev's "tty" subsystem that the COM rule numbers and that a real device backs,
// in the order of their COM numbers. Empty when udev cannot be read. Blocking only on sysfs
// reads; safe from any thread.
std::vector<TtyPort> ListTtyPorts();

// The device layer over udev. The constructor starts a thread that watches udev's "tty" events;
// the destructor stops and joins it. Destroy it on a thread that is not the UI thread of a
// running dialog (the watching thread may be waiting for that thread to take a notice), and
// after it is no longer installed.
class PosixDevices final : public Devices {
public:
    PosixDevices();
    ~PosixDevices() override;
    PosixDevices(const PosixDevices&) = delete;
    PosixDevices& operator=(const PosixDevices&) = delete;

    // False when udev gave no monitor: the port list is still read, but no notice comes.
    bool Watching() const { return m_thread.joinable(); }

    bool IsNtPlatform() override { return true; }

    // The COM names of the ports ListTtyPorts finds, less ports whose last udev event was
    // "remove" (udev may show a removed device in sysfs for a moment after its event). While the
    // monitor runs, what sysfs says of a tty is kept until udev reports an event for it (or may
    // have lost one), so that a refresh reads the tty directory and no more.
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override;

    HDEVNOTIFY RegisterDeviceNotification(afx::HWND window, const DevBroadcastDeviceInterface& filter,
                                          std::uint32_t flags) override;
    bool UnregisterDeviceNotification(HDEVNOTIFY registration) override;

private:
    struct Monitor;

    void Watch();
    void Notify(const std::string& ttyName, unsigned comNumber, bool arrived);

    PortNotices m_notices;
    std::mutex m_mutex;  // guards m_backed
    // Whether a device backs each numbered tty, as read from sysfs or as its last event said.
    std::map<std::string, bool> m_backed;
    std::unique_ptr<Monitor> m_monitor;
    int m_stopFd = -1;  // an eventfd: written once to end the watching thread
    std::thread m_thread;
};

}  // namespace platform::devices
