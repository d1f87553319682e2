// The bench's bridges through the installed USB layer, as the bridge's driver would serve them:
// lists, descriptors, guarded requests, the configuration block, the UART's lines, and leaving the
// bus and coming back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/protocol.h"
#include "platform/usb/usb.h"
#include "sim/backends.h"
#include "sim/bridge.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
namespace usb = platform::usb;

// Looks up the installed layer at each call and keeps no reference, so the helpers follow
// whichever bench a test has installed.
usb::Usb& Usb() { return usb::Current(); }

// Gives four upper-case digits with leading zeros, the form the IDs have in device and instance
// IDs: 17 becomes "0011". The buffer holds the digits and the closing NUL.
std::string Hex4(std::uint16_t v) {
    char t[5];
    std::snprintf(t, sizeof(t), "%04X", v);
    return t;
}

struct Interface {
    std::string path, instanceId, location;
};

// Takes a new snapshot at each call and frees it before returning, so the results stay usable
// after the bus has changed. The three queries share one buffer, which is why each text is copied
// into the item before the next query overwrites it.
std::vector<Interface> Interfaces() {
    std::vector<Interface> out;
    usb::InterfaceList* list = Usb().GetPresentInterfaces(BridgeInterfaceClassGuid);
    EXPECT_NE(list, nullptr);
    char text[512];
    for (std::uint32_t i = 0; Usb().EnumInterface(list, i) == usb::ERROR_SUCCESS; ++i) {
        Interface item;
        EXPECT_EQ(Usb().GetInterfacePath(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        item.path = text;
        EXPECT_EQ(Usb().GetInterfaceInstanceId(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        item.instanceId = text;
        EXPECT_EQ(Usb().GetInterfaceLocation(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        item.location = text;
        out.push_back(item);
    }
    Usb().DestroyInterfaceList(list);
    return out;
}

// There is no separate enumeration call here: the index runs until the query itself fails. The
// room is given as 260 characters, not as a size in bytes. The root hub is in the list too, so a
// bench with one bridge gives two entries.
std::vector<std::wstring> UsbDevices() {
    std::vector<std::wstring> out;
    usb::DeviceList* list = Usb().GetPresentUsbDevices();
    wchar_t text[260];
    for (std::uint32_t i = 0; Usb().GetUsbDeviceId(list, i, text, 260, nullptr) == usb::ERROR_SUCCESS; ++i) {
        out.push_back(text);
    }
    Usb().DestroyDeviceList(list);
    return out;
}

// An open device file of the n-th bridge interface.
class File {
public:
    // The index is used only here, to find the path, so a later change of the list does not move
    // an open file to another bridge. When the list is shorter than n, the member keeps its
    // invalid value.
    explicit File(std::size_t n = 0) {
        auto interfaces = Interfaces();
        if (n < interfaces.size()) m_file = Usb().OpenDeviceFile(interfaces[n].path);
    }
    ~File() { Usb().CloseDeviceFile(m_file); }
    usb::DeviceFile operator*() const { return m_file; }

private:
    usb::DeviceFile m_file = usb::InvalidDeviceFile;
};

// Starts out refused and empty, so a reply that was not filled in cannot pass for a good one.
struct Reply {
    usb::Status status = usb::Status::Refused;
    std::vector<std::uint8_t> data;
};

// One control request in the driver's block: the 38-byte header, then wLength bytes.
Reply Control(usb::DeviceFile file, std::uint8_t type, std::uint8_t request, std::uint16_t value,
              std::uint16_t index, std::uint16_t length) {
    // Header and data share one buffer, which is passed as both input and output. The first eight
    // bytes are the USB setup fields in their standard order: type, request, value, index and
    // length. Bytes that are not set below stay zero from this fill.
    std::vector<std::uint8_t> block(38 + length, 0);
    block[0] = type;
    block[1] = request;
    std::memcpy(&block[2], &value, 2);  // the test hosts are little-endian, as the block is
    std::memcpy(&block[4], &index, 2);
    std::memcpy(&block[6], &length, 2);
    block[30] = 38;
    std::memcpy(&block[34], &length, 2);
    const auto size = static_cast<std::uint32_t>(block.size());
    auto r = Usb().IoControl(file, BRIDGE_IOCTL_CONTROL_TRANSFER, block.data(), size, block.data(), size, 5000ms);
    Reply reply{r.status, {}};
    // The byte count includes the header: an 18-byte descriptor comes back as 56 bytes, and the
    // reply keeps the last 18. An Ok status therefore has to come with a count of at least 38. Any
    // other status leaves the data empty.
    if (r.status == usb::Status::Ok) reply.data.assign(block.begin() + 38, block.begin() + r.bytes);
    return reply;
}

// This is the standard GET_DESCRIPTOR request. The high byte of value is the descriptor type and
// the low byte its number, so 0x0301 is string 1, with the language ID in index. The default of
// 255 is the most that a descriptor's one-byte length can state.
Reply Descriptor(usb::DeviceFile file, std::uint16_t value, std::uint16_t index = 0, std::uint16_t length = 255) {
    return Control(file, 0x80, 6, value, index, length);
}

bool Ok(const Reply& r) { return r.status == usb::Status::Ok; }

// Copies the bytes in host order, which matches the block on a little-endian host. There is no
// range check, so callers make sure of the size first.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t w = 0;
    std::memcpy(&w, &bytes[at], 4);
    return w;
}

// Both arguments are the inside of a JSON array: objects separated by commas, without the
// brackets. Left out, cables becomes an empty array. COM1 and COM2 are the only ports that a
// bridge or cable may name here.
std::string Bench(const std::string& bridges, const std::string& cables = "") {
    return R"({"ports": [{"name": "COM1"}, {"name": "COM2"}], "cables": [)" + cables + R"(], "bridges": [)" +
           bridges + "]}";
}

TEST(SimBridge, ListsDescriptorsAndStringsAsConfigured) {
    Installed bench(Bench(R"({"port": "COM1", "location": "2-1.4", "vendorId": "0x1A2B", "productId": 17,
        "manufacturer": "Acme", "serialNumber": "", "languages": [1031, 1033],
        "configuration": {"interfaceClass": 15, "interfaceType": 1}},
        {"port": "COM2", "location": "2-2"})"));
    // The second bridge gives no IDs of its own, so the build's constants are expected for it,
    // while the first shows the configured ones.
    const std::string own = "VID_" + Hex4(BRIDGE_VENDOR_ID) + "&PID_" + Hex4(BRIDGE_PRODUCT_ID);
    const std::string second = "USB\\" + own + "\\2-2";
    EXPECT_EQ(UsbDevices(), (std::vector<std::wstring>{L"USB\\ROOT_HUB30\\4&2A5B0C7E&0&0",
                                                       L"USB\\VID_1A2B&PID_0011\\2-1.4",
                                                       std::wstring(second.begin(), second.end())}));
    auto interfaces = Interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].instanceId, "USB\\VID_1A2B&PID_0011&MI_00\\2-1.4");
    EXPECT_EQ(interfaces[1].instanceId, "USB\\" + own + "&MI_00\\2-2");
    EXPECT_NE(interfaces[0].location.find("2-1.4"), std::string::npos);
    // Another class is not the bridge driver's.
    usb::InterfaceList* other = Usb().GetPresentInterfaces(platform::Guid{1, 2, 3, {}});
    // A class that nobody has gives an empty list, which ends at index 0, and it is destroyed like
    // any other.
    EXPECT_EQ(Usb().EnumInterface(other, 0), usb::ERROR_NO_MORE_ITEMS);
    Usb().DestroyInterfaceList(other);

    File file;
    const Reply device = Descriptor(*file, 0x0100, 0, 18);
    ASSERT_TRUE(Ok(device));
    ASSERT_EQ(device.data.size(), 18u);
    // The IDs are stored low byte first, so the bytes 2B 1A read as 0x1A2B.
    EXPECT_EQ(device.data[8] | device.data[9] << 8, 0x1A2B);
    EXPECT_EQ(device.data[10] | device.data[11] << 8, 0x0011);
    EXPECT_EQ(device.data[14], 1);  // manufacturer
    EXPECT_EQ(device.data[15], 2);  // product (the default)
    EXPECT_EQ(device.data[16], 0);  // no serial number

    // A configuration is read in two steps, as its length is not known beforehand: the first nine
    // bytes carry the total in bytes 2 and 3, and the second request asks for that much.
    const Reply head = Descriptor(*file, 0x0200, 0, 9);
    ASSERT_TRUE(Ok(head));
    const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | head.data[3] << 8);
    const Reply config = Descriptor(*file, 0x0200, 0, total);
    ASSERT_TRUE(Ok(config));
    // The total of 39 is 9 for the configuration, 9 for the interface and 7 for each of the three
    // endpoints: interrupt in, bulk in and bulk out. The configured class 15 stands in the
    // interface descriptor.
    const std::vector<std::uint8_t> expected = {9, 2, 39, 0, 1, 1, 0, 0x80, 50,  9, 4, 0, 0, 3, 15, 0, 0, 0,
                                                7, 5, 0x81, 3, 16, 0, 1,       7, 5, 0x82, 2, 64, 0, 0,
                                                7, 5, 0x02, 2, 64, 0, 0};
    EXPECT_EQ(config.data, expected);
    // Class 15: the type comes from the vendor query, for interface 0.
    EXPECT_EQ(Control(*file, 0xC0, 0xD4, 0, 0, 1).data, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(Ok(Control(*file, 0xC0, 0xD4, 0x8000, 0, 1)));

    // String 0 lists the languages in the configured order, low byte first: 1031 is 0x0407 and
    // 1033 is 0x0409. Its length is 2 + 2 * 2 = 6.
    EXPECT_EQ(Descriptor(*file, 0x0300).data, (std::vector<std::uint8_t>{6, 3, 0x07, 0x04, 0x09, 0x04}));
    // Text is sent as UTF-16, so the four letters take eight bytes and the header brings the
    // length to 10.
    EXPECT_EQ(Descriptor(*file, 0x0301, 0x0409).data, (std::vector<std::uint8_t>{10, 3, 'A', 0, 'c', 0, 'm', 0, 'e', 0}));
    EXPECT_FALSE(Ok(Descriptor(*file, 0x0303, 0x0409)));
    // A short room gets the head of the descriptor, as the library's first string request does.
    EXPECT_EQ(Descriptor(*file, 0x0301, 0x0409, 2).data, (std::vector<std::uint8_t>{10, 3}));

    std::uint8_t name[256] = {};
    auto named = Usb().IoControl(*file, BRIDGE_IOCTL_NAME, name, 256, name, 256, 5000ms);
    EXPECT_EQ(named.status, usb::Status::Ok);
    EXPECT_NE(name[0], 0);
    EXPECT_EQ(Usb().IoControl(*file, 0x220000, nullptr, 0, nullptr, 0, 5000ms).status, usb::Status::Refused);
}

TEST(SimBridge, GuardedRequestsWantTheirWordsAndTheBlockWantsAccess) {
    Installed bench(Bench(R"({"port": "COM1"})"));
    File file;
    // Before access is on, the block stays locked.
    EXPECT_FALSE(Ok(Control(*file, 0xC0, 0xB5, 0, 0, 512)));
    // Each request gets its words wrong in another way: one bit off in the guard, one bit off in
    // the enable word, both zero, the restart word off, the restart words swapped, and a request
    // number that is not served. One check that is too loose is enough to fail a row.
    const struct {
        std::uint8_t request;
        std::uint16_t value, index;
    } refused[] = {
        {0xE2, static_cast<std::uint16_t>(ConfigAccessGuardWord ^ 1), ConfigAccessEnableWord},
        {0xE2, ConfigAccessGuardWord, static_cast<std::uint16_t>(ConfigAccessEnableWord ^ 0x100)},
        {0xE2, 0, 0},
        {0xE3, ConfigAccessGuardWord, static_cast<std::uint16_t>(RestartWord ^ 1)},
        {0xE3, RestartWord, ConfigAccessGuardWord},
        {0x99, 0, 0},
    };
    for (const auto& r : refused) {
        // The cast prints the request as a number; a uint8_t would come out as a character.
        SCOPED_TRACE(testing::Message() << std::hex << int(r.request) << " " << r.value << " " << r.index);
        EXPECT_FALSE(Ok(Control(*file, 0x40, r.request, r.value, r.index, 0)));
    }
    // Refusing a request is not enough: it must have had no effect either. The block is read again
    // to show that it is still locked, and the device count of two, root hub and bridge, shows
    // that nothing left the bus.
    EXPECT_FALSE(Ok(Control(*file, 0xC0, 0xB5, 0, 0, 512))) << "a refused word opened the memory";
    EXPECT_EQ(UsbDevices().size(), 2u) << "a refused restart restarted";

    ASSERT_TRUE(Ok(Control(*file, 0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessEnableWord, 0)));
    const Reply block = Control(*file, 0xC0, 0xB5, 0, 0, 512);
    ASSERT_TRUE(Ok(block));
    ASSERT_EQ(block.data.size(), 512u);
    // The copy is there because the checksum function takes the block as an array of fixed size.
    // The sum is stored in the block itself, at bytes 8 to 11.
    std::array<std::uint8_t, 512> bytes{};
    std::copy(block.data.begin(), block.data.end(), bytes.begin());
    EXPECT_EQ(Word(block.data, 8), ConfigBlockChecksum(bytes));
    ASSERT_TRUE(Ok(Control(*file, 0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessDisableWord, 0)));
    EXPECT_FALSE(Ok(Control(*file, 0xC0, 0xB5, 0, 0, 512)));
}

TEST(SimBridge, ConfigBlockAsConfigured) {
    // The stored value is the sum of the 32-bit words from byte 12 to the end, modulo 2^32. That
    // is (512 - 12) / 4 = 125 words. Filled with 255, each word counts as -1, so the sum is -125,
    // or 0xFFFFFF83. The words 1, 2 and 3 add up to 6 with the rest zero. The bad checksum stores
    // 1 where the sum is 0.
    const struct {
        const char* keys;
        std::uint32_t word12;   // the first summed word
        std::uint32_t stored;   // bytes 8..11
    } cases[] = {
        {R"("configBlock": {"fill": 0})", 0, 0},
        {R"("configBlock": {"fill": 255})", 0xFFFFFFFF, 0xFFFFFF83},
        {R"("configBlock": {"words": [1, 2, 3]})", 1, 6},
        {R"("configBlock": {"fill": 0}, "badChecksum": true)", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each row installs its own bench, so access has to be switched on again in each pass. The
        // file is declared after the bench and is therefore closed before the bench goes.
        Installed bench(Bench(std::string(R"({"port": "COM1", )") + c.keys + "}"));
        File file;
        ASSERT_TRUE(Ok(Control(*file, 0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessEnableWord, 0)));
        const Reply block = Control(*file, 0xC0, 0xB5, 0, 0, 512);
        // ASSERT, because Word reads at fixed offsets without a check.
        ASSERT_EQ(block.data.size(), 512u);
        EXPECT_EQ(Word(block.data, 12), c.word12);
        EXPECT_EQ(Word(block.data, 8), c.stored);
    }
}

TEST(SimBridge, LineStateDrivesTheUartOutputs) {
    Installed bench(Bench(R"({"port": "COM1"})", R"({"type": "null-modem", "ports": ["COM1", "COM2"]})"));
    Port partner(L"COM2");
    File file;
    // In the line state, bit 0 is DTR and bit 1 is RTS. The null modem carries RTS to the
    // partner's CTS and DTR to its DSR, so 0x0002 shows up as CTS alone. The last row drops both
    // lines, which the check after the loop builds on.
    const struct {
        std::uint16_t value;
        std::uint32_t partnerSees;
    } cases[] = {
        {0x0002, platform::comm::MS_CTS_ON},
        {0x8003, platform::comm::MS_CTS_ON | platform::comm::MS_DSR_ON},  // DTR with interface bit 15
        {0x0001, platform::comm::MS_DSR_ON},
        {0x0000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(Ok(Control(*file, 0x20, 0x22, c.value, 0, 0)));
        EXPECT_EQ(ModemStatus(*partner), c.partnerSees);
    }
    EXPECT_FALSE(Ok(Control(*file, 0x20, 0x22, 0x0003, 1, 0))) << "interface 1 does not exist";
    // The refused request asked for both lines. They were low after the last row, so a status of
    // zero shows that it changed nothing.
    EXPECT_EQ(ModemStatus(*partner), 0u);
}

// A bench with its ports and USB installed, and the port notices heard by the test itself.
class Departures : public ::testing::Test {
protected:
    void Load(const std::string& json) {
        std::string error;
        m_bench = sim::Bench::Parse(json, "t.json", &error);
        ASSERT_NE(m_bench, nullptr) << error;
        // Ports and USB are made from the same model, so a bridge that leaves through one is seen
        // to leave through the other.
        m_ports = platform::comm::MakeSimPorts(m_bench->GetModel());
        m_usb = usb::MakeSimUsb(m_bench->GetModel());
        platform::comm::Install(m_ports.get());
        usb::Install(m_usb.get());
        // The handler reads the list back, as the port lists do; a lock held across it would hang.
        m_bench->GetModel().SetHotplugListener([this](std::wstring_view port, bool arrived) {
            // Notices are kept in order of arrival as text, "COM1-" for a port that left and
            // "COM1+" for one that came. The second list records how many device names the model
            // gave at that moment.
            heard.push_back(std::wstring(port) + (arrived ? L"+" : L"-"));
            listedWhenHeard.push_back(m_bench->GetModel().DosDeviceNames().size());
        });
    }
    // Runs before the members are destroyed, so the installed pointers are taken back while their
    // objects still exist.
    void TearDown() override {
        usb::Install(nullptr);
        platform::comm::Install(nullptr);
    }
    // Looks until the bridges are back, for at most five seconds.
    bool Returned(std::size_t devices) {  // or left
        // Looks first and sleeps after, so a state already reached costs no wait; 100 rounds of 50
        // ms make the five seconds. The count includes the root hub: with one bridge, 1 means that
        // it is gone and 2 that it is back.
        for (int i = 0; i < 100; ++i) {
            if (UsbDevices().size() == devices) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Members are destroyed in reverse order, so the USB layer and the ports go before the bench
    // whose model they were made from.
    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<platform::comm::Ports> m_ports;
    std::unique_ptr<usb::Usb> m_usb;
    std::vector<std::wstring> heard;
    std::vector<std::size_t> listedWhenHeard;
};

TEST_F(Departures, RestartLeavesTheBusAndComesBackAsAFreshDevice) {
    Load(Bench(R"({"port": "COM1", "returnsAfterMs": 200})"));
    // Kept from before the restart, to show later that the path of one arrival does not open the
    // next.
    const std::string oldPath = Interfaces().at(0).path;
    File file;
    ASSERT_TRUE(Ok(Control(*file, 0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessEnableWord, 0)));
    ASSERT_TRUE(Ok(Control(*file, 0x40, 0xE3, ConfigAccessGuardWord, RestartWord, 0)));
    // It answers on until it drops off, so the next interface by index is still where it was.
    EXPECT_EQ(Interfaces().size(), 1u);

    ASSERT_TRUE(Returned(1u));  // the root hub alone
    EXPECT_EQ(heard, std::vector<std::wstring>{L"COM1-"});
    EXPECT_TRUE(Interfaces().empty());
    EXPECT_FALSE(Ok(Descriptor(*file, 0x0100, 0, 18)));
    EXPECT_EQ(Usb().IoControlSync(*file, BRIDGE_IOCTL_CONTROL_TRANSFER, nullptr, 0, nullptr, 0).status,
              usb::Status::Failed);

    // The bridge was seen to be gone before this wait, so a count of two can only mean that it
    // came back.
    ASSERT_TRUE(Returned(2u));
    EXPECT_EQ(heard, (std::vector<std::wstring>{L"COM1-", L"COM1+"}));
    EXPECT_EQ(listedWhenHeard, (std::vector<std::size_t>{1, 2})) << "the list changes before the notice";
    EXPECT_FALSE(Ok(Descriptor(*file, 0x0100, 0, 18))) << "a file of the old arrival answers";
    EXPECT_EQ(Usb().OpenDeviceFile(oldPath), usb::InvalidDeviceFile);
    File fresh;
    EXPECT_TRUE(Ok(Descriptor(*fresh, 0x0100, 0, 18)));
    // Access was switched on before the restart. The new arrival starts locked, so a caller has to
    // enable it again.
    EXPECT_FALSE(Ok(Control(*fresh, 0xC0, 0xB5, 0, 0, 512))) << "access survived the restart";
    Port port(L"COM1");
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(Departures, PortCommandSendsTheBridgeOffAndSomeNeverReturn) {
    // COM3 has no bridge and serves as the counterexample below. The other two differ in what
    // follows the command: COM1's bridge may return at once and COM2's does not return.
    Load(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}, {"name": "COM3"}], "bridges": [
        {"port": "COM1", "returnsAfterMs": 0}, {"port": "COM2", "neverReturns": true}]})");
    const std::uint32_t word = PortCommandWord;
    EXPECT_EQ(word >> 16, ConfigAccessGuardWord);
    // The guard word is the upper half, so flipping the lowest bit leaves it intact and spoils
    // only the lower half.
    const std::uint32_t wrong = word ^ 1;
    for (const wchar_t* name : {L"COM1", L"COM2"}) {
        Port port(name);
        ASSERT_TRUE(port.IsOpen());
        // The refused commands have to come before the good one, which sends the bridge away and
        // ends the use of this port handle. A wrong word and an unknown control code give
        // different errors, each read right after its own call.
        EXPECT_FALSE(Ports().DriverCommand(*port, IOCTL_PORT_COMMAND, &wrong, 4, nullptr, 0, nullptr));
        EXPECT_EQ(Ports().LastOsError(), sim::kErrorInvalidParameter);
        EXPECT_FALSE(Ports().DriverCommand(*port, 0x1B2004, &word, 4, nullptr, 0, nullptr));
        EXPECT_EQ(Ports().LastOsError(), sim::kErrorInvalidFunction);
        EXPECT_TRUE(Ports().DriverCommand(*port, IOCTL_PORT_COMMAND, &word, 4, nullptr, 0, nullptr));
        std::uint32_t status = 0;
        EXPECT_FALSE(Ports().GetModemStatus(*port, &status)) << "the port outlived its bridge";
    }
    {
        Port plain(L"COM3");
        // Even the right word fails on a port without a bridge, with the same error as an unknown
        // control code.
        EXPECT_FALSE(Ports().DriverCommand(*plain, IOCTL_PORT_COMMAND, &word, 4, nullptr, 0, nullptr));
        EXPECT_EQ(Ports().LastOsError(), sim::kErrorInvalidFunction);
    }
    // COM2's open was the first look after COM1's bridge left: it came back there, at once.
    EXPECT_EQ(heard, (std::vector<std::wstring>{L"COM1-", L"COM1+", L"COM2-"}));
    // Only COM1's bridge is left. It was configured without a location, and "1-1" is what it has
    // been given.
    const auto interfaces = Interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].instanceId, "USB\\VID_" + Hex4(BRIDGE_VENDOR_ID) + "&PID_" + Hex4(BRIDGE_PRODUCT_ID) +
                                            "&MI_00\\1-1");
    // The names are compared after the model has settled. COM2 stays away with its bridge, while
    // COM1 is back in its place.
    m_bench->GetModel().Settle();
    EXPECT_EQ(m_bench->GetModel().DosDeviceNames(), (std::vector<std::wstring>{L"COM1", L"COM3"}));
}

TEST(SimBridge, CannotOpenAndMalformedConfiguration) {
    Installed bench(Bench(R"({"port": "COM1", "cannotOpen": true}, {"port": "COM2", "malformedConfiguration": true})"));
    // A bridge that cannot be opened is still listed, so being in the list does not promise that
    // an open succeeds.
    EXPECT_EQ(Interfaces().size(), 2u);
    File refused(0);
    EXPECT_EQ(*refused, usb::InvalidDeviceFile);
    File malformed(1);
    const Reply config = Descriptor(*malformed, 0x0200, 0, 44);
    ASSERT_TRUE(Ok(config));
    ASSERT_EQ(config.data.size(), 44u);
    EXPECT_EQ(config.data[2], 44);
    // Offset 18 lies behind the configuration and interface descriptors of 9 bytes each, where the
    // plain configuration has its first endpoint. The length of 44 is five more than the plain 39.
    EXPECT_EQ(config.data[18 + 1], 0x24) << "no class descriptor where the first endpoint is due";
}

// A composite CDC-ACM bridge: its vendor interface, then an interface association of the ACM
// function's two interfaces, the first with the CDC functional descriptors. It is one interface of
// the driver's class, with the build's IDs in its instance ID, and it answers like any bridge.
TEST(SimBridge, CompositeCdcAcmConfiguration) {
    Installed bench(Bench(R"({"port": "COM1", "location": "1-3", "compositeCdcAcm": true})"));
    const auto interfaces = Interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].instanceId, "USB\\VID_" + Hex4(BRIDGE_VENDOR_ID) + "&PID_" + Hex4(BRIDGE_PRODUCT_ID) +
                                            "&MI_00\\1-3");
    File composite(0);
    const Reply head = Descriptor(*composite, 0x0200, 0, 9);
    ASSERT_TRUE(Ok(head));
    const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | (head.data[3] << 8));
    EXPECT_EQ(head.data[4], 3) << "three interfaces";
    const Reply config = Descriptor(*composite, 0x0200, 0, total);
    ASSERT_TRUE(Ok(config));
    ASSERT_EQ(config.data.size(), total);
    // Walk it: every descriptor's type, in order.
    std::vector<std::uint8_t> types;
    // Each descriptor begins with its own length, which leads to the next one. The test for zero
    // is needed because a length of zero would keep the walk in place for good.
    for (std::size_t at = 0; at < config.data.size() && config.data[at] != 0; at += config.data[at])
        types.push_back(config.data[at + 1]);
    // In order: the configuration, the vendor interface with three endpoints, the association, the
    // first ACM interface with four functional descriptors and one endpoint, and the second with
    // two endpoints.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{2, 4, 5, 5, 5, 0x0B, 4, 0x24, 0x24, 0x24, 0x24, 5, 4, 5, 5}));
    // The association follows the configuration, the vendor interface and its three endpoints: 9 +
    // 9 + 21 = 39.
    const std::size_t association = 9 + 9 + 3 * 7;
    EXPECT_EQ(config.data[association + 2], 1) << "the association begins at interface 1";
    EXPECT_EQ(config.data[association + 3], 2) << "and holds two";
    EXPECT_EQ(config.data[association + 4], 0x02) << "of class CDC";
}

}  // namespace
