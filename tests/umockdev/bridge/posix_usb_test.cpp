// The libusb USB layer on an emulated bus: what it lists and how it names it, and the bridge
// driver's requests carried out as control transfers to a scripted bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait/wait.h"
#include "platform/usb/transfer_block.h"
#include "tests/umockdev/bridge/bus_fixture.h"

namespace bridgetest {
namespace {

namespace usb = platform::usb;
namespace driver = platform::usb::driver;
using namespace std::chrono_literals;

// Hex digits are upper case and padded to four, so 0x1A2B and 0x3C4D give "USB\VID_1A2B&PID_3C4D".
// That is 21 characters for any pair of 16-bit IDs, which fits the 32-byte buffer with its NUL.
std::string Ids(std::uint16_t vendorId, std::uint16_t productId) {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", vendorId, productId);
    return text;
}
// The stem of both kinds of expected ID: a device adds "\" and its port, an interface adds "&MI_"
// and its two-digit number before that port.
const std::string kBridgeIds = Ids(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);

struct Member {
    std::string path, instanceId, location;
};

// Takes a new list on each call and copies the texts out, so the result outlives the list. The
// loop ends at the first index that does not answer with success. A member that has left therefore
// ends it just as the end of the list does, and callers take the list after the bus has settled.
std::vector<Member> Interfaces(usb::Usb& layer) {
    std::vector<Member> members;
    usb::InterfaceList* list = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    EXPECT_NE(list, nullptr);
    char text[300];
    for (std::uint32_t i = 0; layer.EnumInterface(list, i) == usb::ERROR_SUCCESS; ++i) {
        Member member;
        EXPECT_EQ(layer.GetInterfacePath(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        member.path = text;
        EXPECT_EQ(layer.GetInterfaceInstanceId(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        member.instanceId = text;
        EXPECT_EQ(layer.GetInterfaceLocation(list, i, text, sizeof(text), nullptr), usb::ERROR_SUCCESS);
        member.location = text;
        members.push_back(member);
    }
    layer.DestroyInterfaceList(list);
    return members;
}

// There is no separate enumeration call for devices: the ID query itself tells where the list
// ends. The size passed is 260 characters, not bytes, and the IDs are plain ASCII, so narrowing
// them one character at a time loses nothing.
std::vector<std::string> UsbDevices(usb::Usb& layer) {
    std::vector<std::string> ids;
    usb::DeviceList* list = layer.GetPresentUsbDevices();
    EXPECT_NE(list, nullptr);
    wchar_t text[260];
    for (std::uint32_t i = 0; layer.GetUsbDeviceId(list, i, text, 260, nullptr) == usb::ERROR_SUCCESS; ++i) {
        const std::wstring wide(text);
        ids.emplace_back(wide.begin(), wide.end());
    }
    layer.DestroyDeviceList(list);
    return ids;
}

// A control request block: the header, then wLength bytes.
std::vector<std::uint8_t> Block(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint16_t length, std::uint32_t timeoutSeconds = 5) {
    // Zero filling matters: it leaves the endpoint byte at 13 naming endpoint 0 and clears the
    // status words at 14 and 18. With the 38-byte header, a 512-byte read makes a block of 550
    // bytes.
    std::vector<std::uint8_t> block(DriverTransferHeader::Size + length, 0);
    block[0] = type;
    block[1] = request;
    // Bytes 0 to 7 are laid out as a USB setup packet, with 16-bit fields low byte first: a length
    // of 512 (0x0200) puts 0x00 in byte 6 and 0x02 in byte 7.
    block[2] = static_cast<std::uint8_t>(value);
    block[3] = static_cast<std::uint8_t>(value >> 8);
    block[4] = static_cast<std::uint8_t>(index);
    block[5] = static_cast<std::uint8_t>(index >> 8);
    block[6] = static_cast<std::uint8_t>(length);
    block[7] = static_cast<std::uint8_t>(length >> 8);
    StoreLe32(&block[8], timeoutSeconds);
    // Where the data starts and how long it is. The layer refuses a block whose data does not
    // start right behind the header, or whose length here differs from the setup packet's.
    StoreLe32(&block[30], DriverTransferHeader::Size);
    StoreLe32(&block[34], length);
    return block;
}

// Both status words lie at offsets that are not multiples of four, so they are put together from
// bytes rather than read through an integer pointer.
std::uint32_t DriverStatus(const std::vector<std::uint8_t>& block) {
    return LoadLe32(&block[14]);
}
std::uint32_t UsbStatus(const std::vector<std::uint8_t>& block) {
    return LoadLe32(&block[18]);
}
// This field has two meanings: going in it repeats the length asked for, coming back it holds the
// bytes that really moved. A 255-byte request answered with 4 bytes reads 4 here, and a stalled
// one reads 0.
std::uint32_t DataLength(const std::vector<std::uint8_t>& block) {
    return LoadLe32(&block[34]);
}

// The same memory serves as input and output, so the reply overwrites the request. After a failure
// the data length is 0 and no longer matches the setup packet, so a failed read must be built anew
// before it is sent again. An 18-byte request that was answered in full can be sent again as it
// is.
usb::IoResult Send(usb::Usb& layer, usb::DeviceFile file, std::vector<std::uint8_t>& block,
                   std::chrono::milliseconds wait = 10000ms) {
    const auto size = static_cast<std::uint32_t>(block.size());
    return layer.IoControl(file, BRIDGE_IOCTL_CONTROL_TRANSFER, block.data(), size, block.data(), size, wait);
}

// A vendor request to the device with no data stage: the guard word goes in the value field, the
// enable word in the index field, and the block is the bare header.
std::vector<std::uint8_t> EnableAccess() {
    return Block(0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessEnableWord, 0, 0);
}
// The bridge stalls this read until EnableAccess() has been sent. The header's time-out of 5000
// seconds is far longer than the 10 seconds Send() waits by default, so in these tests the
// caller's wait, a cancel or an unplug ends a held read first, unless the test shortens the field.
std::vector<std::uint8_t> ReadBlock() {
    return Block(0xC0, 0xB5, 0, 0, 512, 5000);
}

// Waits (briefly, polling) until `done` holds; false if it never does.
bool Eventually(const std::function<bool()>& done) {
    // 400 sleeps of 5 ms make about two seconds. The condition is asked once more after the loop,
    // so one that comes true during the last sleep still counts; it must also bear being asked
    // again after it has held.
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

TEST_F(BusTest, ListsDevicesAndBridgeInterfacesWithTheirNames) {
    // SetUp() has laid out bus 1; this adds bus 2 for the ports named 2-x.
    ASSERT_TRUE(bus.AddRootHub(2));
    ASSERT_TRUE(bus.AddHub("1-2", 3));
    ASSERT_TRUE(bus.AddDevice("1-1", 2, 0x1A2B, 0x3C4D));
    // Another product of the bridge's vendor is no bridge.
    ASSERT_TRUE(bus.AddDevice("2-2", 3, BRIDGE_VENDOR_ID, static_cast<std::uint16_t>(BRIDGE_PRODUCT_ID + 1)));
    // Ports 1-10 and 1-2.3 tell the two orders apart. The device list compares names as text,
    // where "1-10" comes before "1-2.3" because '1' sorts before '2'; the interface list compares
    // port numbers, where 2 comes before 10.
    ASSERT_NE(bus.AddBridge({.port = "1-10", .address = 7}), nullptr);
    // One device with two interfaces: it appears once among the six devices but twice among the
    // four interfaces.
    ASSERT_NE(bus.AddBridge({.port = "1-2.3", .address = 5, .interfaces = 2}), nullptr);
    ASSERT_NE(bus.AddBridge({.port = "2-1", .address = 2}), nullptr);
    usb::PosixUsb& layer = Start();

    // Hubs count, root hubs do not; ordered by the kernel's name.
    EXPECT_EQ(
        UsbDevices(layer),
        (std::vector<std::string>{Ids(0x1A2B, 0x3C4D) + "\\1-1", kBridgeIds + "\\1-10",
                                  Ids(0x05E3, 0x0610) + "\\1-2", kBridgeIds + "\\1-2.3", kBridgeIds + "\\2-1",
                                  Ids(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID + 1) + "\\2-2"}));

    // Bridge interfaces by bus, port path (as numbers) and interface number.
    const std::vector<Member> members = Interfaces(layer);
    // Fatal on purpose: the loop below indexes the four expected entries by the number of members
    // found.
    ASSERT_EQ(members.size(), 4u);
    const struct {
        std::string instanceId, location;
    } expected[] = {
        {kBridgeIds + "&MI_00\\1-2.3", "1-2.3:1.0"},
        {kBridgeIds + "&MI_01\\1-2.3", "1-2.3:1.1"},
        {kBridgeIds + "&MI_00\\1-10", "1-10:1.0"},
        {kBridgeIds + "&MI_00\\2-1", "2-1:1.0"},
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].instanceId, expected[i].instanceId) << i;
        EXPECT_EQ(members[i].location, expected[i].location) << i;
        // A listed path has to be usable as it stands, not just well formed. Each file is closed
        // again at once, which the count of zero after the loop relies on.
        const usb::DeviceFile file = layer.OpenDeviceFile(members[i].path);
        EXPECT_NE(file, usb::InvalidDeviceFile) << members[i].path;
        layer.CloseDeviceFile(file);
    }
    EXPECT_EQ(layer.OpenFileCount(), 0u);

    // A class the layer does not serve is empty, not a failure.
    usb::InterfaceList* other = layer.GetPresentInterfaces(platform::Guid{1, 2, 3, {}});
    // The list must exist even when it is empty, so that callers can tell "none present" from a
    // failed query; it is destroyed like any other.
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(layer.EnumInterface(other, 0), usb::ERROR_NO_MORE_ITEMS);
    layer.DestroyInterfaceList(other);
    // Paths that name nothing open nothing.
    for (const char* path : {"", "libusb:", "libusb:1-2.3:1.0", "libusb:1-2.3:1.0@6", "libusb:1-1:1.0@2",
                             "/dev/bus/usb/001/005", "libusb:1-2.3@5"}) {
        // Bridge 1-2.3 is at address 5, so "@6" names a device that is not there, and the last
        // path lacks the interface. The device at 1-1 is on the bus but is no bridge, and the
        // bridge's own usbfs node is not a path of this layer.
        EXPECT_EQ(layer.OpenDeviceFile(path), usb::InvalidDeviceFile) << path;
    }
}

TEST_F(BusTest, TextQueriesFollowTheSizeProtocol) {
    ASSERT_NE(bus.AddBridge({.port = "1-4", .address = 9}), nullptr);
    usb::PosixUsb& layer = Start();
    usb::InterfaceList* list = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    const std::string id = kBridgeIds + "&MI_00\\1-4";
    // The size includes the NUL: 21 characters of IDs, 10 of "&MI_00\1-4" and the terminator make
    // 32. The calls below try one byte too few and then exactly enough.
    const auto needed = static_cast<std::uint32_t>(id.size() + 1);
    std::uint32_t required = 0;
    char text[64];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 0, nullptr, 0, &required), usb::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, needed);
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 0, text, needed - 1, &required),
              usb::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(text[0], 'x');  // untouched on failure
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 0, text, needed, &required), usb::ERROR_SUCCESS);
    EXPECT_EQ(std::string(text), id);
    // A null buffer asks for the size only when the size given is 0; with any other size it is a
    // caller's mistake, reported differently from a buffer that is too small.
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 0, nullptr, 5, &required), usb::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 1, text, sizeof(text), &required), usb::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(layer.GetInterfaceInstanceId(nullptr, 0, text, sizeof(text), &required),
              usb::ERROR_INVALID_PARAMETER);
    layer.DestroyInterfaceList(list);

    usb::DeviceList* devices = layer.GetPresentUsbDevices();
    wchar_t wide[8];
    EXPECT_EQ(layer.GetUsbDeviceId(devices, 0, wide, 8, &required), usb::ERROR_INSUFFICIENT_BUFFER);
    // Counted in characters, not in bytes of wchar_t: 21 + 5 = 26, against the 8 on offer.
    EXPECT_EQ(required, kBridgeIds.size() + 5);  // "\1-4" and the NUL
    EXPECT_EQ(layer.GetUsbDeviceId(devices, 1, wide, 8, &required), usb::ERROR_NO_MORE_ITEMS);
    layer.DestroyDeviceList(devices);
}

TEST_F(BusTest, AMemberThatLeftFailsItsQueriesWhileTheOthersAnswer) {
    ScriptedBridge* leaving = bus.AddBridge({.port = "1-3", .address = 4});
    ASSERT_NE(leaving, nullptr);
    ASSERT_NE(bus.AddBridge({.port = "1-5", .address = 6}), nullptr);
    usb::PosixUsb& layer = Start();
    const std::vector<Member> before = Interfaces(layer);
    ASSERT_EQ(before.size(), 2u);
    // These lists are taken before the unplugging and kept across it; the ones behind `before` are
    // already destroyed.
    usb::InterfaceList* interfaces = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    usb::DeviceList* devices = layer.GetPresentUsbDevices();

    leaving->Unplug();

    char text[300];
    wchar_t wide[260];
    // The member that left keeps its index, so 1-5 stays at index 1. Its error differs from
    // ERROR_NO_MORE_ITEMS, which lets a caller skip it and go on instead of taking it for the end
    // of the list.
    EXPECT_EQ(layer.EnumInterface(interfaces, 0), usb::ERROR_GEN_FAILURE);
    EXPECT_EQ(layer.GetInterfacePath(interfaces, 0, text, sizeof(text), nullptr), usb::ERROR_GEN_FAILURE);
    EXPECT_EQ(layer.GetInterfaceInstanceId(interfaces, 0, text, sizeof(text), nullptr),
              usb::ERROR_GEN_FAILURE);
    EXPECT_EQ(layer.GetInterfaceLocation(interfaces, 0, text, sizeof(text), nullptr), usb::ERROR_GEN_FAILURE);
    EXPECT_EQ(layer.EnumInterface(interfaces, 1), usb::ERROR_SUCCESS);
    EXPECT_EQ(layer.GetUsbDeviceId(devices, 0, wide, 260, nullptr), usb::ERROR_GEN_FAILURE);
    EXPECT_EQ(layer.GetUsbDeviceId(devices, 1, wide, 260, nullptr), usb::ERROR_SUCCESS);
    EXPECT_EQ(layer.OpenDeviceFile(before[0].path), usb::InvalidDeviceFile);
    layer.DestroyInterfaceList(interfaces);
    layer.DestroyDeviceList(devices);

    // A list taken now leaves the departed bridge out altogether, so what was index 1 becomes
    // index 0.
    const std::vector<Member> after = Interfaces(layer);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].location, "1-5:1.0");
}

// A bridge at 1-2 with one open file on it.
class RequestTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // A skip or a failed ASSERT in the base SetUp() returns from that function only, so it has
        // to be looked for here before the bus is used.
        if (IsSkipped() || HasFatalFailure()) return;
        bridge = bus.AddBridge({.port = "1-2", .address = 3, .block = GoodBlock()});
        ASSERT_NE(bridge, nullptr);
        Start();
        const std::vector<Member> members = Interfaces(*posix);
        ASSERT_EQ(members.size(), 1u);
        path = members[0].path;
        file = posix->OpenDeviceFile(path);
        ASSERT_NE(file, usb::InvalidDeviceFile);
    }

    // GoogleTest runs this even when SetUp() skipped or failed, so the layer may be missing and
    // the file may still be InvalidDeviceFile. The file is closed while the layer exists, since
    // the base class destroys it, and waits are resumed so that a cancel does not reach into the
    // next test.
    void TearDown() override {
        if (posix != nullptr) posix->CloseDeviceFile(file);
        platform::wait::ResumeWorkerWaits();
        BusTest::TearDown();
    }

    ScriptedBridge* bridge = nullptr;
    std::string path;
    usb::DeviceFile file = usb::InvalidDeviceFile;
};

TEST_F(RequestTest, ARequestThatPassesComesBackWithItsDataAndZeroStatuses) {
    // The standard request for the device descriptor: type 1 in the value's high byte, 18 bytes
    // long. The same 18 bytes open the descriptors that sysfs shows, which the comparison below
    // uses.
    std::vector<std::uint8_t> device = Block(0x80, 6, 0x0100, 0, 18);
    std::fill(device.begin() + 14, device.begin() + 22, 0xEE);  // the driver overwrites both statuses
    const usb::IoResult result = Send(*posix, file, device);
    ASSERT_EQ(result.status, usb::Status::Ok);
    // The byte count covers header and data together, here 56.
    EXPECT_EQ(result.bytes, 38u + 18u);
    EXPECT_EQ(DriverStatus(device), driver::kDriverStatusSuccess);
    EXPECT_EQ(UsbStatus(device), driver::kUsbStatusSuccess);
    EXPECT_EQ(DataLength(device), 18u);
    const std::vector<std::uint8_t> descriptors = bridge->SysfsDescriptors();
    EXPECT_TRUE(std::equal(device.begin() + 38, device.end(), descriptors.begin()));

    // Host to device, then the block behind it (separate input and output blocks), synchronously.
    std::vector<std::uint8_t> enable = EnableAccess();
    ASSERT_EQ(Send(*posix, file, enable).status, usb::Status::Ok);
    EXPECT_TRUE(bridge->ConfigAccess());
    const std::vector<std::uint8_t> request = ReadBlock();
    std::vector<std::uint8_t> reply(request.size(), 0);
    const usb::IoResult read = posix->IoControlSync(file, BRIDGE_IOCTL_CONTROL_TRANSFER, request.data(),
                                                    static_cast<std::uint32_t>(request.size()), reply.data(),
                                                    static_cast<std::uint32_t>(reply.size()));
    ASSERT_EQ(read.status, usb::Status::Ok);
    EXPECT_EQ(read.bytes, 38u + 512u);
    // The reply block started as zeros, so the request code found here shows that the header is
    // written to the output block too, not just the data.
    EXPECT_EQ(reply[1], 0xB5);
    const auto block = GoodBlock();
    EXPECT_TRUE(std::equal(reply.begin() + 38, reply.end(), block.begin()));

    // A reply shorter than asked: the bytes returned say so.
    std::vector<std::uint8_t> language = Block(0x80, 6, 0x0300, 0, 255);
    // String descriptor 0 is the table of languages: two bytes of length and type, then two for
    // each language, so one language makes 4. Of the 293 bytes offered, 42 come back.
    const usb::IoResult shortReply = Send(*posix, file, language);
    ASSERT_EQ(shortReply.status, usb::Status::Ok);
    EXPECT_EQ(shortReply.bytes, 38u + 4u);
    EXPECT_EQ(DataLength(language), 4u);

    // The name query: a NUL-terminated name in the 256-byte block.
    std::uint8_t name[BRIDGE_NAME_BLOCK_BYTES];
    std::memset(name, 0xAA, sizeof(name));
    const usb::IoResult named =
        posix->IoControl(file, BRIDGE_IOCTL_NAME, name, sizeof(name), name, sizeof(name), 1000ms);
    ASSERT_EQ(named.status, usb::Status::Ok);
    // Bus 1 and address 3 from SetUp(), each padded to three digits. The buffer was filled with
    // 0xAA, so the terminator has to come from the layer.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "/dev/bus/usb/001/003");
}

TEST_F(RequestTest, AStalledRequestFailsWithTheStallInItsHeader) {
    // The block stays locked until access is enabled: the bridge stalls the read.
    std::vector<std::uint8_t> read = ReadBlock();
    // Failed does not mean untouched: no bytes are reported, yet the header has been filled in
    // with the reason.
    const usb::IoResult result = Send(*posix, file, read);
    EXPECT_EQ(result.status, usb::Status::Failed);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(DriverStatus(read), driver::kDriverStatusUnsuccessful);
    EXPECT_EQ(UsbStatus(read), driver::kUsbStatusStall);
    EXPECT_EQ(DataLength(read), 0u);
    EXPECT_EQ(posix->LastOsError(), static_cast<std::uint32_t>(-9));  // LIBUSB_ERROR_PIPE

    // Built anew because the stall left a data length of 0 in the block. Sent again as it was, it
    // would be refused for that, and the synchronous call reports a refusal as Failed too, so the
    // check would pass without the bridge being asked.
    read = ReadBlock();
    EXPECT_EQ(
        posix->IoControlSync(file, BRIDGE_IOCTL_CONTROL_TRANSFER, read.data(), 550, read.data(), 550).status,
        usb::Status::Failed);
}

TEST_F(RequestTest, BlocksTheDriverCannotTakeAreRefusedAndNothingIsSent) {
    const std::vector<std::uint8_t> good = Block(0x80, 6, 0x0100, 0, 18);
    const auto size = static_cast<std::uint32_t>(good.size());
    const struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        // The sizes the layer is told, which may be smaller than the real buffers. The good block
        // is 56 bytes, so `size - 1` cuts off one byte of data, and 37 is one short of a header.
        std::uint32_t inSize, outSize;
        std::uint32_t code = BRIDGE_IOCTL_CONTROL_TRANSFER;
        bool noOutput = false;
    } cases[] = {
        {"shorter than a header", nullptr, 37, 37},
        {"an endpoint other than 0", [](auto& b) { b[13] = 0x81; }, size, size},
        {"data not behind the header", [](auto& b) { b[30] = 40; }, size, size},
        {"data length other than wLength", [](auto& b) { b[34] = 17; }, size, size},
        {"input shorter than header and data", nullptr, size - 1, size},
        {"output without room for header and data", nullptr, size, size - 1},
        {"no output", nullptr, size, size, BRIDGE_IOCTL_CONTROL_TRANSFER, true},
        {"an unknown control code", nullptr, size, size, 0x220024},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block = good;
        if (c.change) c.change(block);
        // Compared after both calls below, so neither the waiting nor the synchronous form may
        // have reached the bridge.
        const std::size_t sent = bridge->Requests().size();
        std::vector<std::uint8_t> out(block.size(), 0x5A);
        const usb::IoResult result = posix->IoControl(file, c.code, block.data(), c.inSize,
                                                      c.noOutput ? nullptr : out.data(), c.outSize, 1000ms);
        EXPECT_EQ(result.status, usb::Status::Refused) << c.what;
        // The synchronous call has no separate answer for a refusal: what IoControl() calls
        // Refused is Failed here.
        EXPECT_EQ(posix
                      ->IoControlSync(file, c.code, block.data(), c.inSize, c.noOutput ? nullptr : out.data(),
                                      c.outSize)
                      .status,
                  usb::Status::Failed)
            << c.what;
        EXPECT_EQ(bridge->Requests().size(), sent) << c.what;
        EXPECT_EQ(out[0], 0x5A) << c.what;  // no reply written
    }
    std::vector<std::uint8_t> block = good;
    EXPECT_EQ(Send(*posix, usb::InvalidDeviceFile, block).status, usb::Status::Refused);
    EXPECT_EQ(Send(*posix, file + 1, block).status, usb::Status::Refused);
}

TEST_F(RequestTest, EachOpenIsItsOwnFileAndNoInterfaceIsClaimed) {
    const usb::DeviceFile second = posix->OpenDeviceFile(path);
    ASSERT_NE(second, usb::InvalidDeviceFile);
    EXPECT_NE(second, file);
    EXPECT_EQ(posix->OpenFileCount(), 2u);
    std::vector<std::uint8_t> a = Block(0x80, 6, 0x0100, 0, 18), b = a;
    EXPECT_EQ(Send(*posix, file, a).status, usb::Status::Ok);
    EXPECT_EQ(Send(*posix, second, b).status, usb::Status::Ok);
    posix->CloseDeviceFile(second);
    // Closing one file ends that file alone: its number is refused from then on, while the first
    // file on the same bridge still works.
    EXPECT_EQ(Send(*posix, second, b).status, usb::Status::Refused);
    EXPECT_EQ(Send(*posix, file, b).status, usb::Status::Ok);
    EXPECT_TRUE(bridge->ForbiddenIoctls().empty());
}

TEST_F(RequestTest, ARequestThatOutlastsTheWaitIsCancelledAndReaped) {
    bridge->Hold(0xB5);
    std::vector<std::uint8_t> enable = EnableAccess();
    ASSERT_EQ(Send(*posix, file, enable).status, usb::Status::Ok);
    // A wait of 0 ms still sends the request and then cancels it; it means neither "do not send"
    // nor "no limit".
    for (const std::chrono::milliseconds wait : {100ms, 0ms}) {
        std::vector<std::uint8_t> read = ReadBlock();
        const std::size_t discarded = bridge->Discarded();
        const usb::IoResult result = Send(*posix, file, read, wait);
        EXPECT_EQ(result.status, usb::Status::TimedOut) << wait.count();
        EXPECT_EQ(result.bytes, 0u);
        // Cancelled and its end collected before the call returned.
        EXPECT_EQ(bridge->Discarded(), discarded + 1);
        EXPECT_EQ(bridge->ReapedDiscarded(), discarded + 1);
        EXPECT_EQ(bridge->Held(), 0u);
        EXPECT_EQ(bridge->Unreaped(), 0u);
    }
    // The file goes on serving requests.
    std::vector<std::uint8_t> device = Block(0x80, 6, 0x0100, 0, 18);
    EXPECT_EQ(Send(*posix, file, device).status, usb::Status::Ok);
}

TEST_F(RequestTest, TheHeadersOwnTimeOutEndsTheRequestAsAFailure) {
    bridge->Hold(0xB5);
    std::vector<std::uint8_t> enable = EnableAccess();
    ASSERT_EQ(Send(*posix, file, enable).status, usb::Status::Ok);
    std::vector<std::uint8_t> read = ReadBlock();
    // Replaces the 5000 seconds that ReadBlock() put there. The synchronous call takes no wait of
    // its own, so this field is what ends the held request, and the result is Failed with the
    // reason in the header, where a caller's own wait running out gives TimedOut.
    StoreLe32(&read[8], 1);  // one second
    const usb::IoResult result = posix->IoControlSync(file, BRIDGE_IOCTL_CONTROL_TRANSFER, read.data(),
                                                      static_cast<std::uint32_t>(read.size()), read.data(),
                                                      static_cast<std::uint32_t>(read.size()));
    EXPECT_EQ(result.status, usb::Status::Failed);
    EXPECT_EQ(DriverStatus(read), driver::kDriverStatusIoTimeout);
    EXPECT_EQ(UsbStatus(read), driver::kUsbStatusTimeout);
    EXPECT_EQ(bridge->ReapedDiscarded(), 1u);
    EXPECT_EQ(bridge->Held(), 0u);
}

TEST_F(RequestTest, CancellingTheWaitsEndsARequestInFlight) {
    bridge->Hold(0xB5);
    std::vector<std::uint8_t> enable = EnableAccess();
    ASSERT_EQ(Send(*posix, file, enable).status, usb::Status::Ok);
    // Both ways of waiting without a limit of the caller's own; the header's 5000 seconds would
    // not end either within the test.
    const std::function<usb::IoResult(std::vector<std::uint8_t>&)> calls[] = {
        [&](auto& block) { return Send(*posix, file, block, usb::WaitWithoutLimit); },
        [&](auto& block) {
            return posix->IoControlSync(file, BRIDGE_IOCTL_CONTROL_TRANSFER, block.data(),
                                        static_cast<std::uint32_t>(block.size()), block.data(),
                                        static_cast<std::uint32_t>(block.size()));
        },
    };
    std::size_t round = 0;
    for (const auto& call : calls) {
        ++round;
        std::vector<std::uint8_t> read = ReadBlock();
        usb::IoResult result;
        std::thread caller([&] { result = call(read); });
        // The cancel must find the request already at the bridge; sent earlier, it would test the
        // case further down, where nothing is sent.
        ASSERT_TRUE(Eventually([&] { return bridge->Held() == 1; })) << round;
        platform::wait::CancelWorkerWaits();
        caller.join();
        // `result` is written by the other thread and may be read only after the join.
        EXPECT_EQ(result.status, usb::Status::Cancelled) << round;
        EXPECT_EQ(bridge->ReapedDiscarded(), round);
        EXPECT_EQ(bridge->Held(), 0u);

        // Cancelled before the call: nothing is sent.
        const std::size_t sent = bridge->Requests().size();
        read = ReadBlock();
        // A cancel stays in force until waits are resumed, so this call returns without a second
        // thread to interrupt it.
        EXPECT_EQ(call(read).status, usb::Status::Cancelled) << round;
        EXPECT_EQ(bridge->Requests().size(), sent);
        // Without this the next round's request would never reach the bridge, and the wait for a
        // held one would fail.
        platform::wait::ResumeWorkerWaits();
    }
    std::vector<std::uint8_t> device = Block(0x80, 6, 0x0100, 0, 18);
    EXPECT_EQ(Send(*posix, file, device).status, usb::Status::Ok);
}

TEST_F(RequestTest, ARequestOnABridgeThatLeavesFailsWithTheDeviceGone) {
    bridge->Hold(0xB5);
    std::vector<std::uint8_t> enable = EnableAccess();
    ASSERT_EQ(Send(*posix, file, enable).status, usb::Status::Ok);
    std::vector<std::uint8_t> read = ReadBlock();
    usb::IoResult result;
    std::thread caller([&] { result = Send(*posix, file, read, 10000ms); });
    ASSERT_TRUE(Eventually([&] { return bridge->Held() == 1; }));
    // The request is known to be held at this point, so it is the unplugging that ends it, well
    // inside the 10-second wait.
    bridge->Unplug();
    caller.join();
    EXPECT_EQ(result.status, usb::Status::Failed);
    EXPECT_EQ(DriverStatus(read), driver::kDriverStatusNoSuchDevice);
    EXPECT_EQ(UsbStatus(read), driver::kUsbStatusDeviceGone);

    // Afterwards requests are refused at once, and the name query has no name to give.
    std::vector<std::uint8_t> device = Block(0x80, 6, 0x0100, 0, 18);
    const usb::IoResult late = Send(*posix, file, device);
    // Either answer is accepted: the test does not fix whether the layer turns the request down
    // itself or finds out by trying it.
    EXPECT_TRUE(late.status == usb::Status::Refused || late.status == usb::Status::Failed);
    std::uint8_t name[BRIDGE_NAME_BLOCK_BYTES] = {};
    EXPECT_NE(
        posix->IoControl(file, BRIDGE_IOCTL_NAME, name, sizeof(name), name, sizeof(name), 1000ms).status,
        usb::Status::Ok);
    // The buffer began as zeros, so a zero first byte shows that no part of a name was written.
    EXPECT_EQ(name[0], 0);
}

}  // namespace
}  // namespace bridgetest
