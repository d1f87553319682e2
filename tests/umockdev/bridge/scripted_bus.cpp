/*
 * Builds sysfs and usbfs records for emulated USB devices and answers the usbfs ioctls that a host
 * sends to a scripted bridge. The helpers at the top make descriptor bytes and umockdev record
 * text; ScriptedBus joins them into records and loads them into its testbed, and AddBridge then
 * attaches a ScriptedBridge to the new node. From there a host's ioctl passes through OnIoctl to
 * Ioctl, which queues URBs per client and asks Control for the answer. The test's thread and the
 * ioctl callbacks share the request log, client queues, counters and flags under m_mutex. A bridge
 * needs its node loaded before Attach, and bridges must be destroyed before the testbed they point
 * to.
 */
#include "tests/umockdev/bridge/scripted_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>

#include "bridge/protocol.h"
#include "sim/bridge.h"

namespace bridgetest {
namespace {

// The strings behind string indexes 1 and 2 of the device descriptor. AddBridge writes the same
// two to sysfs, so both views of the bridge agree; index 3 is the setup's serial.
const char* const kStrings[] = {"Quintara Labs", "Quintara Bridge"};

// Appends the low byte first, the order USB descriptors use: 0x0200 becomes 00 02.
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// Without `strings` the three string indexes are 0, which in USB means the device has no such
// string. The pieces must add up to the 18 announced in the first byte.
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendorId, std::uint16_t productId,
                                           std::uint8_t deviceClass, bool strings) {
    std::vector<std::uint8_t> d{18, 1};
    Put16(&d, 0x0200);
    d.insert(d.end(), {deviceClass, 0, 0, 64});
    Put16(&d, vendorId);
    Put16(&d, productId);
    Put16(&d, 0x0100);
    d.insert(d.end(), {std::uint8_t(strings ? 1 : 0), std::uint8_t(strings ? 2 : 0),
                       std::uint8_t(strings ? 3 : 0), 1});
    return d;
}

// One configuration with `interfaces` interfaces of class `interfaceClass`, each with an
// interrupt IN, a bulk IN and a bulk OUT endpoint.
std::vector<std::uint8_t> Configuration(unsigned interfaces, std::uint8_t interfaceClass,
                                        std::uint8_t subClass) {
    // Bytes 2 and 3 are the total length, left at 0 until all the descriptors are in.
    std::vector<std::uint8_t> c{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces), 1, 0, 0x80, 50};
    for (unsigned i = 0; i < interfaces; ++i) {
        const auto n = static_cast<std::uint8_t>(i);
        c.insert(c.end(), {9, 4, n, 0, 3, interfaceClass, subClass, 0, 0});
        // Endpoint numbers go up in pairs so that interfaces never share one: interface 0 gets
        // 0x81, 0x82 and 0x02, interface 1 gets 0x83, 0x84 and 0x04.
        c.insert(c.end(), {7, 5, std::uint8_t(0x81 + 2 * n), 3, 16, 0, 1});
        c.insert(c.end(), {7, 5, std::uint8_t(0x82 + 2 * n), 2, 64, 0, 0});
        c.insert(c.end(), {7, 5, std::uint8_t(0x02 + 2 * n), 2, 64, 0, 0});
    }
    // An interface adds 9 + 3 * 7 = 30 bytes, so one interface gives 39 (27 00) and nine give 279
    // (17 01). A host reads this header first to learn how much to ask for.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

// The composite CDC-ACM configuration of BridgeSetup::compositeCdcAcm.
std::vector<std::uint8_t> CompositeAcmConfiguration() {
    // The interface count of 3 must match the interface descriptors below and the list in
    // InterfaceClasses. The vendor interface keeps endpoints 0x81, 0x82 and 0x02, so the ACM
    // function takes 0x83, 0x84 and 0x04.
    std::vector<std::uint8_t> c{9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    c.insert(c.end(), {8, 0x0B, 0, 2, 0x02, 0x02, 0x01, 0});    // interface association: 0 and 1
    c.insert(c.end(), {9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0});    // communication interface
    c.insert(c.end(), {5, 0x24, 0x00, 0x10, 0x01});             // header
    c.insert(c.end(), {5, 0x24, 0x01, 0x00, 0x01});             // call management
    c.insert(c.end(), {4, 0x24, 0x02, 0x02});                   // ACM
    c.insert(c.end(), {5, 0x24, 0x06, 0x00, 0x01});             // union
    c.insert(c.end(), {7, 5, 0x83, 3, 10, 0, 9});
    c.insert(c.end(), {9, 4, 1, 0, 2, 0x0A, 0, 0, 0});          // data interface
    c.insert(c.end(), {7, 5, 0x84, 2, 64, 0, 0});
    c.insert(c.end(), {7, 5, 0x04, 2, 64, 0, 0});
    c.insert(c.end(), {9, 4, 2, 0, 3, 0xFF, BRIDGE_INTERFACE_UART, 0, 0});  // the vendor interface
    c.insert(c.end(), {7, 5, 0x81, 3, 16, 0, 1});
    c.insert(c.end(), {7, 5, 0x82, 2, 64, 0, 0});
    c.insert(c.end(), {7, 5, 0x02, 2, 64, 0, 0});
    // Patched last, as in Configuration; the pieces above add up to 105 bytes, 69 00.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

// The interface classes of a bridge's interfaces, in order.
std::vector<std::uint8_t> InterfaceClasses(const BridgeSetup& setup) {
    // The size of this list also decides how many interface paths the constructor makes and how
    // many interface records AddBridge writes.
    if (setup.compositeCdcAcm) return {0x02, 0x0A, 0xFF};
    return std::vector<std::uint8_t>(setup.interfaces, 0xFF);
}

// Each character becomes one 16-bit unit, so "QB0001" gives 2 + 2 * 6 = 14 bytes. The length has
// to fit in one byte, which limits the text to 126 characters.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    // The cast to an unsigned byte keeps a char above 0x7F from being sign-extended into the high
    // byte.
    for (char c : text) Put16(&d, static_cast<std::uint8_t>(c));
    return d;
}

// Upper-case hex: umockdev refuses lower-case digits in "N:" contents.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof(pair), "%02X", b);
        text += pair;
    }
    return text;
}

std::string Hex4(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof(text), "%04x", value);  // sysfs writes IDs in lower case
    return text;
}

// Takes the number before the dash: "1-2.3" gives 1. The port must begin with digits, since
// std::stoul throws otherwise.
unsigned BusOf(const std::string& port) {
    return static_cast<unsigned>(std::stoul(port.substr(0, port.find('-'))));
}

// A usb_device record at `path` with its descriptors; a usbfs node when `node`.
std::string DeviceRecord(const std::string& path, unsigned bus, unsigned address, std::uint16_t vendorId,
                         std::uint16_t productId, const std::vector<std::uint8_t>& descriptors, bool node,
                         const std::string& extra = "") {
    // The same format as the constructor's m_devNode; the two must stay alike, or Attach would
    // name a node that these records did not create.
    char devName[32];
    std::snprintf(devName, sizeof(devName), "bus/usb/%03u/%03u", bus, address);
    const std::string hex = Hex(descriptors);
    std::string record = "P: " + path + "\n";
    // Without an "N:" line the device is in sysfs only, which is how the hubs are made.
    if (node) record += "N: " + std::string(devName) + "=" + hex + "\n";
    // `extra` goes just before the blank line that ends the record, so it must consist of whole
    // lines, each with its own newline. The device number counts 128 minors per bus: bus 1 address
    // 5 gives 189:4, bus 2 address 3 gives 189:130. Bus and address therefore start at 1.
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" + std::string(devName) +
              "\nE: BUSNUM=" + std::to_string(bus) + "\nE: DEVNUM=" + std::to_string(address) +
              "\nA: idVendor=" + Hex4(vendorId) + "\nA: idProduct=" + Hex4(productId) +
              "\nA: busnum=" + std::to_string(bus) + "\nA: devnum=" + std::to_string(address) +
              "\nA: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: dev=189:" +
              std::to_string((bus - 1) * 128 + address - 1) + "\nH: descriptors=" + hex + "\n" + extra + "\n";
    return record;
}

std::string InterfaceRecord(const std::string& path, unsigned number, std::uint8_t interfaceClass) {
    char text[64];
    std::snprintf(text, sizeof(text), "A: bInterfaceNumber=%02x\nA: bInterfaceClass=%02x\n", number,
                  interfaceClass);
    return "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" + text + "\n";
}

std::string InterfacePath(const std::string& devicePath, const std::string& port, unsigned number) {
    // The "1" after the colon is the configuration number, in step with bConfigurationValue=1 in
    // DeviceRecord: interface 0 of port 1-2.3 is "1-2.3:1.0".
    return devicePath + "/" + port + ":1." + std::to_string(number);
}

}  // namespace

// ---- the bridge ----

struct ScriptedBridge::Urb {
    // An entry owns one reference to this data, taken at submit. It moves with the entry from held
    // to done and is released when the URB is reaped, the client vanishes or the bridge is
    // destroyed.
    UMockdevIoctlData* data;  // the host's usbdevfs_urb, with its buffer resolved below it
    // Set only by a discard, so that the reap can tell such a URB from one that was answered or
    // ended by Unplug.
    bool discarded;
};

// The state of one open usbfs file. A kept URB is in exactly one of the two lists, and the host
// reaps from the front of `done`, in order of completion.
struct ScriptedBridge::Client {
    std::deque<Urb> done;   // completed, waiting for the host to reap them
    std::vector<Urb> held;  // submitted, unanswered
};

ScriptedBridge::ScriptedBridge(UMockdevTestbed* testbed, const BridgeSetup& setup, const std::string& sysPath)
    : m_testbed(testbed), m_setup(setup), m_sysPath(sysPath) {
    char node[32];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", BusOf(setup.port), setup.address);
    m_devNode = node;
    m_device = DeviceDescriptor(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID, 0, true);
    m_configuration = setup.compositeCdcAcm ? CompositeAcmConfiguration()
                                            : Configuration(setup.interfaces, 0xFF, BRIDGE_INTERFACE_UART);
    for (unsigned i = 0; i < InterfaceClasses(setup).size(); ++i)
        m_interfacePaths.push_back(InterfacePath(sysPath, setup.port, i));
    m_handler = umockdev_ioctl_base_new();
    // The callbacks get `this` as a raw pointer, so the bridge must stay at one address while it
    // is attached; ScriptedBus keeps it in a unique_ptr for that.
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&ScriptedBridge::OnIoctl), this);
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(&ScriptedBridge::OnVanished), this);
}

ScriptedBridge::~ScriptedBridge() {
    // Detached first: the testbed's thread must not call into a bridge that is going away.
    if (m_attached) umockdev_testbed_detach_ioctl(m_testbed, m_devNode.c_str(), nullptr);
    g_object_unref(m_handler);
    // URBs that a client never reaped still hold their submit reference, so both lists have to be
    // emptied here.
    for (auto& [client, state] : m_clients) {
        for (Urb& urb : state->done) g_object_unref(urb.data);
        for (Urb& urb : state->held) g_object_unref(urb.data);
    }
}

std::vector<std::uint8_t> ScriptedBridge::SysfsDescriptors() const {
    std::vector<std::uint8_t> descriptors = m_device;
    descriptors.insert(descriptors.end(), m_configuration.begin(), m_configuration.end());
    return descriptors;
}

// Must follow the loading of the device's records, which create the node. The result is kept in
// m_attached, so the destructor detaches only what was attached.
bool ScriptedBridge::Attach() {
    GError* error = nullptr;
    const bool ok = umockdev_testbed_attach_ioctl(m_testbed, m_devNode.c_str(), m_handler, &error);
    if (!ok)
        ADD_FAILURE() << "umockdev cannot script " << m_devNode << ": " << (error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    m_attached = ok;
    return ok;
}

// Matches on bRequest alone, whatever the type, direction or value: stalling
// USB_REQUEST_GET_DESCRIPTOR refuses all descriptors and strings. It stays in force for the
// bridge's lifetime and affects requests submitted from now on.
void ScriptedBridge::Stall(std::uint8_t bRequest) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stall.insert(bRequest);
}

// Checked before the stall, so a bRequest in both sets is held. The request is still logged, but
// Control never sees it and the bridge's state does not change.
void ScriptedBridge::Hold(std::uint8_t bRequest) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hold.insert(bRequest);
}

// Read by Control when the host asks for the block, so a change shows from the next such request
// on.
void ScriptedBridge::SetBlock(const ConfigurationBlock& block) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_setup.block = block;
}

// Returns a copy made under the lock, because the log may grow while the test looks at it.
std::vector<UsbSetup> ScriptedBridge::Requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

// Held and stalled requests count too, since they are logged before their fate is decided.
std::size_t ScriptedBridge::CountRequests(std::uint8_t bRequest) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [&](const UsbSetup& s) { return s.bRequest == bRequest; }));
}

// Sums over the clients still open; when one closes, its held URBs leave the count. Discarded and
// ReapedDiscarded are running totals that survive a close.
std::size_t ScriptedBridge::Held() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::size_t n = 0;
    for (const auto& [client, state] : m_clients) n += state->held.size();
    return n;
}

std::size_t ScriptedBridge::Discarded() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_discarded;
}

std::size_t ScriptedBridge::ReapedDiscarded() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reapedDiscarded;
}

std::size_t ScriptedBridge::Unreaped() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::size_t n = 0;
    for (const auto& [client, state] : m_clients) n += state->done.size();
    return n;
}

// A client gets its entry with its first ioctl, so an open file that has sent none is not counted
// yet.
std::size_t ScriptedBridge::Connections() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_clients.size();
}

std::size_t ScriptedBridge::Restarts() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_restarts;
}

bool ScriptedBridge::ConfigAccess() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_configAccess;
}

std::vector<unsigned long> ScriptedBridge::ForbiddenIoctls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_forbidden;
}

// Held URBs are ended first, then the uevents go out while the sysfs entries still exist, and only
// then are the entries removed. Nothing resets m_gone, so an unplugged bridge cannot come back.
void ScriptedBridge::Unplug() {
    {
        // The flag and the emptying of `held` share one locked section. Otherwise a request could
        // be submitted and held after its list was emptied, and would never complete.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_gone = true;
        // What the kernel does to the URBs of a device that goes: they end with -ESHUTDOWN.
        for (auto& [client, state] : m_clients) {
            for (Urb& urb : state->held) {
                auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
                u->status = -ESHUTDOWN;
                u->actual_length = 0;
                // The reference moves along with the entry, and `discarded` stays false, so
                // reaping it does not add to ReapedDiscarded.
                state->done.push_back(urb);
            }
            state->held.clear();
        }
    }
    // Children go before their parent: the interfaces in reverse order, then the device itself.
    for (auto it = m_interfacePaths.rbegin(); it != m_interfacePaths.rend(); ++it) {
        umockdev_testbed_uevent(m_testbed, ("/sys" + *it).c_str(), "remove");
    }
    umockdev_testbed_uevent(m_testbed, ("/sys" + m_sysPath).c_str(), "remove");
    for (const std::string& path : m_interfacePaths)
        umockdev_testbed_remove_device(m_testbed, ("/sys" + path).c_str());
    umockdev_testbed_remove_device(m_testbed, ("/sys" + m_sysPath).c_str());
}

// TRUE tells umockdev that the ioctl was handled here. Ioctl returns true on all its paths,
// failures included, because it reports those through errno.
int ScriptedBridge::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<ScriptedBridge*>(self)->Ioctl(client) ? TRUE : FALSE;
}

// Runs when a host closes its usbfs file, and releases the URBs it left behind, reaped or not
// answered.
void ScriptedBridge::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* bridge = static_cast<ScriptedBridge*>(self);
    std::lock_guard<std::mutex> guard(bridge->m_mutex);
    const auto it = bridge->m_clients.find(client);
    if (it == bridge->m_clients.end()) return;
    for (Urb& urb : it->second->done) g_object_unref(urb.data);
    for (Urb& urb : it->second->held) g_object_unref(urb.data);
    bridge->m_clients.erase(it);
}

// Decides the answer to one request and applies its effect on the bridge's state. Ioctl calls it
// with m_mutex held, so it must not lock again or call the public getters, which do.
std::vector<std::uint8_t> ScriptedBridge::Control(const UsbSetup& setup, const std::uint8_t* outData,
                                                  bool* stall) {
    (void)outData;  // no request of the bridge takes data from the host
    *stall = false;
    const bool in = setup.DeviceToHost();
    const std::uint8_t type = UsbRequestKind(setup.bmRequestType);
    // Comes before the request is interpreted, so a stalled request has no effect: a stalled
    // configuration-access request leaves m_configAccess as it was.
    if (m_stall.count(setup.bRequest) != 0) {
        *stall = true;
        return {};
    }
    if (in && type == 0x00 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2, the product name. Kinds and indexes not listed fall through to the stall
        // at the end.
        const std::uint8_t kind = static_cast<std::uint8_t>(setup.wValue >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(setup.wValue);
        if (kind == 1 && index == 0) return m_device;
        if (kind == 2 && index == 0) return m_configuration;
        // String 0 is not text but the list of languages; its one entry is 0x0409, US English.
        if (kind == 3 && index == 0) return {4, 3, 0x09, 0x04};
        if (kind == 3 && index == 1) return StringDescriptor(kStrings[0]);
        if (kind == 3 && index == 2) return StringDescriptor(kStrings[1]);
        if (kind == 3 && index == 3) return StringDescriptor(m_setup.serial);
    } else if (in && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_INTERFACE_TYPE) {
        return {BRIDGE_INTERFACE_UART};
    } else if (in && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_READ_CONFIG_BLOCK) {
        // With configuration access off, nothing is returned here and the request ends in the
        // stall below. A host has to enable access first.
        if (m_configAccess) return std::vector<std::uint8_t>(m_setup.block.begin(), m_setup.block.end());
    } else if (!in && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_CONFIG_ACCESS &&
               setup.wValue == ConfigAccessGuardWord &&
               (setup.wIndex == ConfigAccessEnableWord || setup.wIndex == ConfigAccessDisableWord)) {
        // The guard word and one of the two index words were checked above, so whatever is not the
        // enable word is the disable word.
        m_configAccess = setup.wIndex == ConfigAccessEnableWord;
        return {};
    } else if (!in && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_RESTART &&
               setup.wValue == ConfigAccessGuardWord && setup.wIndex == RestartWord) {
        ++m_restarts;
        // A restart drops configuration access, so the host must enable it again before it can
        // read the block.
        m_configAccess = false;
        return {};
    } else if (!in && (type == USB_TYPE_CLASS || type == (USB_TYPE_CLASS | USB_RECIPIENT_INTERFACE)) &&
               setup.bRequest == USB_REQUEST_SET_CONTROL_LINE_STATE) {
        return {};
    }
    *stall = true;
    return {};
}

// Handles one ioctl from start to finish under the lock. The cases only set `result` and `errnum`
// and break, so that all paths reach the single completion call at the end; a return from inside a
// case would leave the host waiting.
bool ScriptedBridge::Ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    std::lock_guard<std::mutex> guard(m_mutex);
    // operator[] adds an empty pointer for a client not seen before, which the next line fills.
    std::unique_ptr<Client>& state = m_clients[client];
    if (state == nullptr) state = std::make_unique<Client>();
    int result = 0, errnum = 0;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
            if (caps == nullptr) {
                result = -1;
                errnum = EFAULT;
                break;
            }
            const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(caps->data, &value, sizeof(value));
            break;
        }
        case USBDEVFS_SUBMITURB: {
            // A request refused here is not logged, so Requests shows only what reached the
            // bridge.
            if (m_gone) {
                result = -1;
                errnum = ENODEV;
                break;
            }
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
            if (urbData == nullptr) {
                result = -1;
                errnum = EFAULT;
                break;
            }
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            // A control URB's buffer starts with the 8-byte setup packet. This check keeps the
            // reads of s[0] to s[7] inside the buffer and the later buffer_length - 8 from going
            // negative.
            if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
                result = -1;
                errnum = EINVAL;
                break;
            }
            // Follows the buffer pointer inside the host's URB. The data hangs below urbData, so
            // keeping urbData keeps the buffer too.
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                    urb->buffer_length, &error);
            if (buffer == nullptr) {
                result = -1;
                errnum = EFAULT;
                break;
            }
            const std::uint8_t* s = buffer->data;
            const UsbSetup setup{s[0], s[1], LoadLe16(s + 2), LoadLe16(s + 4), LoadLe16(s + 6)};
            m_requests.push_back(setup);
            // The URB outlives this ioctl, until it is reaped. The reference is taken after the
            // last failure exit, so the breaks above have nothing to release.
            g_object_ref(urbData);
            if (m_hold.count(setup.bRequest) != 0) {
                // The submit itself succeeds; the host simply finds no completion until it
                // discards the URB or the bridge is unplugged.
                state->held.push_back({urbData, false});
                break;
            }
            bool stall = false;
            const std::vector<std::uint8_t> reply = Control(setup, buffer->data + 8, &stall);
            const bool in = setup.DeviceToHost();
            // The answer is limited by both wLength and the space after the setup packet. For a
            // 39-byte configuration asked for with wLength 9 and a 17-byte buffer, room is 9 and 9
            // bytes are moved; with wLength 255 and a 263-byte buffer, all 39 are. An OUT request
            // reports its whole room as taken.
            const std::size_t room =
                std::min<std::size_t>(setup.wLength, static_cast<std::size_t>(urb->buffer_length - 8));
            const std::size_t moved = stall ? 0 : in ? std::min(reply.size(), room) : room;
            if (in && moved > 0) std::memcpy(buffer->data + 8, reply.data(), moved);
            // A stall is the URB's status, not a failure of the ioctl: the submit returns 0 and
            // the host sees -EPIPE when it reaps.
            urb->status = stall ? -EPIPE : 0;
            urb->actual_length = static_cast<int>(moved);
            state->done.push_back({urbData, false});
            break;
        }
        // Both forms behave alike: with nothing completed, even the blocking one returns at once
        // with an error.
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (state->done.empty()) {
                result = -1;
                // URBs already completed can still be reaped after an unplug; ENODEV comes only
                // when the queue is empty.
                errnum = m_gone ? ENODEV : EAGAIN;
                break;
            }
            // Resolved before the URB leaves the queue, so a bad pointer costs the host no
            // completion.
            UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            if (pointer == nullptr) {
                result = -1;
                errnum = EFAULT;
                break;
            }
            const Urb urb = state->done.front();
            state->done.pop_front();
            // The host's pointer now names its URB; completing the ioctl writes the URB back.
            umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
            // Gives up the reference taken at submit, once the call above has used the data.
            g_object_unref(urb.data);
            if (urb.discarded) ++m_reapedDiscarded;
            break;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the address of the host's URB itself.
            const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
            // Looks only among this client's own held URBs, by their address in the host's memory,
            // so one client cannot discard another's.
            const auto it = std::find_if(state->held.begin(), state->held.end(),
                                         [&](const Urb& urb) { return urb.data->client_addr == address; });
            if (it == state->held.end()) {  // already completed
                result = -1;
                errnum = EINVAL;
                break;
            }
            auto* urb = reinterpret_cast<usbdevfs_urb*>(it->data->data);
            // The status Linux gives a URB that was cancelled. The host still has to reap it,
            // which is what ReapedDiscarded counts.
            urb->status = -ENOENT;
            urb->actual_length = 0;
            // The entry passes its reference on, and the copy is made before erase, which
            // invalidates `it`.
            state->done.push_back({it->data, true});
            state->held.erase(it);
            ++m_discarded;
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_IOCTL:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
            // Logged and refused, so a test can check through ForbiddenIoctls that none was sent.
            m_forbidden.push_back(request);
            result = -1;
            errnum = EBUSY;
            break;
        case USBDEVFS_GETDRIVER:
            result = -1;
            // The kernel's answer for an interface that has no driver bound.
            errnum = ENODATA;
            break;
        default:
            result = -1;
            errnum = ENOTTY;
    }
    if (error != nullptr) g_error_free(error);
    // Completing returns the result and errno to the host and writes back the changed data, so it
    // has to come after all edits to the URB.
    umockdev_ioctl_client_complete(client, result, errnum);
    return true;
}

// ---- the bus ----

ScriptedBus::ScriptedBus() : m_testbed(umockdev_testbed_new()) {}

ScriptedBus::~ScriptedBus() {
    // The bridges' destructors detach from the testbed, so they must run while it still exists.
    m_bridges.clear();
    g_object_unref(m_testbed);
}

bool ScriptedBus::Active() {
    return umockdev_in_mock_environment();
}

// A refusal is recorded as a non-fatal test failure with the records printed, and the test goes
// on; callers have to look at the result.
bool ScriptedBus::Add(const std::string& records) {
    GError* error = nullptr;
    const bool ok = umockdev_testbed_add_from_string(m_testbed, records.c_str(), &error);
    if (!ok)
        ADD_FAILURE() << "umockdev refused the devices: " << (error ? error->message : "?") << "\n"
                      << records;
    if (error != nullptr) g_error_free(error);
    return ok;
}

// Port "1-2.3.4" gives ".../usb1/1-2/1-2.3/1-2.3.4": the loop adds the prefix before each dot, and
// the return adds the port itself. The "usb" part must match the path in AddRootHub.
std::string ScriptedBus::SysPathOf(const std::string& port) const {
    const unsigned bus = BusOf(port);
    std::string path = "/devices/pci0000:00/0000:00:1" + std::to_string(bus) + ".0/usb" + std::to_string(bus);
    // Every hub on the way down: "1-2.3" lies below "1-2".
    const std::size_t dash = port.find('-');
    for (std::size_t at = port.find('.', dash); at != std::string::npos; at = port.find('.', at + 1)) {
        path += "/" + port.substr(0, at);
    }
    return path + "/" + port;
}

// The root hub takes address 1 on its bus, so other devices there need different addresses from 2
// up. Its interface is named "1-0:1.0" on bus 1, unlike those of devices at a port.
bool ScriptedBus::AddRootHub(unsigned bus) {
    const std::string path =
        "/devices/pci0000:00/0000:00:1" + std::to_string(bus) + ".0/usb" + std::to_string(bus);
    std::vector<std::uint8_t> descriptors = DeviceDescriptor(0x1D6B, 0x0002, 9, false);
    const std::vector<std::uint8_t> configuration = Configuration(1, 9, 0);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    return Add(DeviceRecord(path, bus, 1, 0x1D6B, 0x0002, descriptors, false) +
               InterfaceRecord(path + "/" + std::to_string(bus) + "-0:1.0", 0, 9));
}

bool ScriptedBus::AddHub(const std::string& port, unsigned address) {
    const std::string path = SysPathOf(port);
    std::vector<std::uint8_t> descriptors = DeviceDescriptor(0x05E3, 0x0610, 9, false);
    const std::vector<std::uint8_t> configuration = Configuration(1, 9, 0);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    return Add(DeviceRecord(path, BusOf(port), address, 0x05E3, 0x0610, descriptors, false) +
               InterfaceRecord(InterfacePath(path, port, 0), 0, 9));
}

bool ScriptedBus::AddDevice(const std::string& port, unsigned address, std::uint16_t vendorId,
                            std::uint16_t productId) {
    const std::string path = SysPathOf(port);
    std::vector<std::uint8_t> descriptors = DeviceDescriptor(vendorId, productId, 0, false);
    const std::vector<std::uint8_t> configuration = Configuration(1, 0xFF, 0);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    // The node exists and holds the descriptors, but no ioctl handler is attached to it.
    return Add(DeviceRecord(path, BusOf(port), address, vendorId, productId, descriptors, true) +
               InterfaceRecord(InterfacePath(path, port, 0), 0, 0xFF));
}

// The bridge is built first because its descriptors go into the records. The bus owns it: the
// returned pointer stays valid until the bus is destroyed, even as more bridges are added, because
// the vector holds pointers.
ScriptedBridge* ScriptedBus::AddBridge(const BridgeSetup& setup) {
    const std::string path = SysPathOf(setup.port);
    auto bridge = std::make_unique<ScriptedBridge>(m_testbed, setup, path);
    std::string records =
        DeviceRecord(path, BusOf(setup.port), setup.address, BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID,
                     bridge->SysfsDescriptors(), true,
                     "A: manufacturer=" + std::string(kStrings[0]) + "\nA: product=" + kStrings[1] +
                         "\nA: serial=" + setup.serial + "\n");
    const std::vector<std::uint8_t> classes = InterfaceClasses(setup);
    for (unsigned i = 0; i < classes.size(); ++i)
        records += InterfaceRecord(InterfacePath(path, setup.port, i), i, classes[i]);
    // The order matters: Add creates the node that Attach needs, and Attach is skipped if Add
    // fails. On either failure the bridge is destroyed on return.
    if (!Add(records) || !bridge->Attach()) return nullptr;
    m_bridges.push_back(std::move(bridge));
    return m_bridges.back().get();
}

ConfigurationBlock GoodBlock() {
    return sim::MakeConfigBlock(std::nullopt, {}, false);
}
// Differs from GoodBlock only in the last argument, so a test that swaps one for the other changes
// nothing but the checksum.
ConfigurationBlock BadChecksumBlock() {
    return sim::MakeConfigBlock(std::nullopt, {}, true);
}

}  // namespace bridgetest
