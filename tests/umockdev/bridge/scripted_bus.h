// A USB bus inside a umockdev testbed, with scripted bridges on it.
//
// The bus is what the kernel shows: root hubs ("usbN"), hubs, plain devices and bridges, each a
// "usb_device" in sysfs with its descriptors, and its interfaces as "usb_interface" children. A
// bridge also gets its usbfs node /dev/bus/usb/BBB/DDD, answered by test code: the usbfs ioctls
// libusb sends for control transfers (submit, reap, discard) reach a small model of the bridge,
// which answers the bridge library's requests with the build's IDs and guard words:
// descriptors, strings, the interface-type query, the line-state request, configuration access,
// the 512-byte configuration block and restart. Requests can be made to stall or to go
// unanswered (held until they are discarded), and the bridge can be unplugged with requests in
// flight.
//
// The process must run under umockdev-wrapper; make the bus (and its testbed) before asking
// Active().
#pragma once

#include <umockdev.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/protocol.h"

namespace bridgetest {

// What a bridge is, as the bus shows it.
struct BridgeSetup {
    std::string port;         // the kernel's port name, "1-2.3"
    unsigned address = 0;     // device address on its bus
    unsigned interfaces = 1;  // interfaces 0..n-1, each a UART channel
    std::string serial = "QB0001";
    ConfigurationBlock block{};  // the configuration block
    // A composite CDC-ACM bridge instead (`interfaces` is not read): an interface association of
    // the ACM function's interfaces 0 (with its class-specific descriptors) and 1, then the vendor
    // interface 2, as the Linux ACM gadget with a vendor function shows it.
    bool compositeCdcAcm = false;
};

// One scripted bridge. Every member may be used from the test's thread while the backend runs;
// the usbfs side runs on the testbed's thread.
class ScriptedBridge {
public:
    ScriptedBridge(UMockdevTestbed* testbed, const BridgeSetup& setup, const std::string& sysPath);
    ~ScriptedBridge();
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    const std::string& DevNode() const { return m_devNode; }
    // The device and configuration descriptors, as sysfs shows them.
    std::vector<std::uint8_t> SysfsDescriptors() const;
    // Puts the model behind the usbfs node, once the node exists.
    bool Attach();

    // Requests with this bRequest stall / are never answered (until discarded or unplugged).
    void Stall(std::uint8_t bRequest);
    void Hold(std::uint8_t bRequest);
    void SetBlock(const ConfigurationBlock& block);

    // Every control request submitted, in order.
    std::vector<UsbSetup> Requests() const;
    std::size_t CountRequests(std::uint8_t bRequest) const;
    std::size_t Held() const;             // submitted, not yet completed
    std::size_t Discarded() const;        // held requests the host discarded
    std::size_t ReapedDiscarded() const;  // discarded requests the host then reaped
    std::size_t Unreaped() const;         // completed requests not yet reaped by the host
    std::size_t Connections() const;      // usbfs opens not yet closed
    std::size_t Restarts() const;
    bool ConfigAccess() const;
    // usbfs ioctls a driver stand-in must not send here: interface claims, driver detaches.
    std::vector<unsigned long> ForbiddenIoctls() const;

    // The bridge leaves the bus: held requests end with the device gone, new ones are refused,
    // the remove uevents go out and its devices leave sysfs.
    void Unplug();

private:
    struct Urb;
    struct Client;
    static int OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    bool Ioctl(UMockdevIoctlClient* client);
    // The model's answer: the data of an IN request (at most wLength bytes are sent), empty for
    // OUT; `stall` when the device refuses it.
    std::vector<std::uint8_t> Control(const UsbSetup& setup, const std::uint8_t* outData, bool* stall);

    UMockdevTestbed* m_testbed;
    BridgeSetup m_setup;
    std::string m_sysPath, m_devNode;
    std::vector<std::string> m_interfacePaths;
    std::vector<std::uint8_t> m_device, m_configuration;
    UMockdevIoctlBase* m_handler = nullptr;
    bool m_attached = false;

    mutable std::mutex m_mutex;
    std::set<std::uint8_t> m_stall, m_hold;
    std::vector<UsbSetup> m_requests;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> m_clients;
    std::size_t m_discarded = 0, m_reapedDiscarded = 0, m_restarts = 0;
    bool m_configAccess = false;
    bool m_gone = false;
    std::vector<unsigned long> m_forbidden;
};

// A testbed with USB buses on it.
class ScriptedBus {
public:
    ScriptedBus();
    ~ScriptedBus();
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    // True when /sys and /dev are the testbed's.
    static bool Active();

    // The root hub of bus `bus` ("usbN"); the other devices of that bus go below it.
    bool AddRootHub(unsigned bus);
    // A hub at `port`.
    bool AddHub(const std::string& port, unsigned address);
    // A plain device at `port` with one vendor-specific interface and no usbfs behaviour.
    bool AddDevice(const std::string& port, unsigned address, std::uint16_t vendorId,
                   std::uint16_t productId);
    // A bridge with the build's IDs; nullptr (and a test failure) when the testbed refuses it.
    ScriptedBridge* AddBridge(const BridgeSetup& setup);

    UMockdevTestbed* Testbed() { return m_testbed; }

private:
    std::string SysPathOf(const std::string& port) const;
    bool Add(const std::string& records);

    UMockdevTestbed* m_testbed;
    std::vector<std::unique_ptr<ScriptedBridge>> m_bridges;
};

// A configuration block whose checksum is right, or off by one.
ConfigurationBlock GoodBlock();
ConfigurationBlock BadChecksumBlock();

}  // namespace bridgetest
