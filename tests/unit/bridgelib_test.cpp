// The bridge access library against a scripted driver: the bytes of every request, the
// descriptor, language and string rules, the configuration parse and the open-handle rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bridge/bridgeconstants.h"
#include "bridge/bridgelib.h"
#include "bridge/configmemory.h"
#include "journal/report.h"
#include "tests/support/null_usb.h"

// Memory that runs out on demand: while a test has armed it, the n-th allocation made outside
// the scripted driver fails as an exhausted heap would.
namespace allocation {
// These four are thread-local, so arming a failure on the test's thread neither counts nor fails
// what other threads allocate.
thread_local int t_failAt = 0;  // 0: none fails
thread_local int t_made = 0;
thread_local bool t_failed = false;
// A depth rather than a flag: the end of an inner InDriver scope must not turn the counting back
// on while an outer one still runs.
thread_local int t_inDriver = 0;

// The conditions are tested in this order so that t_made moves only while a failure is armed and
// no driver code runs. Just the n-th allocation fails: with n = 2 the first makes t_made 1 and
// passes, the second makes it 2 and throws, and the third makes it 3 and passes again. Code that
// recovers from the failure can therefore allocate afterwards.
void* Allocate(std::size_t size) {
    if (t_failAt > 0 && t_inDriver == 0 && ++t_made == t_failAt) {
        t_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like an exhausted heap, while operator new must
    // return a usable pointer even for size 0. So one byte is asked for instead.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

// Arms the failure of allocation `n` (from 1) until it goes out of scope.
struct FailAt {
    explicit FailAt(int n) {
        // The counters start afresh for each armed scope, so allocation 1 is the first one made
        // after this constructor.
        t_failAt = n;
        t_made = 0;
        t_failed = false;
    }
    // Only the arming is undone here. t_failed keeps its value until the next FailAt resets it.
    ~FailAt() { t_failAt = 0; }
    bool Failed() const { return t_failed; }
};

// The scripted driver's own allocations are the test's, not the library's.
struct InDriver {
    InDriver() { ++t_inDriver; }
    ~InDriver() { --t_inDriver; }
};
}  // namespace allocation

// Replacing the global operators affects the whole test program, including the standard containers
// inside the library. The ordinary, array and nothrow forms go through Allocate, so the count
// misses none of them; the forms for over-aligned types are not replaced here.
void* operator new(std::size_t size) { return allocation::Allocate(size); }
void* operator new[](std::size_t size) { return allocation::Allocate(size); }
// The nothrow form must report failure as null. An exception leaving this noexcept function would
// end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocation::Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Blocks come from malloc, so each replaced form of delete has to hand them to free. Leaving one
// form to the standard library could pair malloc with another deallocator.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

namespace usb = platform::usb;

// USB descriptors of a test bridge.
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendor, std::uint16_t product) {
    // Multi-byte fields are little-endian, so vendor 0x1234 is stored as 0x34, 0x12. The 1, 2, 3
    // near the end are the string indexes of manufacturer, product and serial number and match the
    // keys of FakeInterface::strings; the last byte says there is one configuration.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
            static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

// A configuration with one UART interface (subclass 1), an interrupt IN, a bulk IN and a bulk OUT.
std::vector<std::uint8_t> UartConfiguration(std::uint8_t interfaceNumber = 0) {
    // Tests patch this by offset: the configuration header takes bytes 0 to 8, the interface
    // descriptor 9 to 17, and the endpoints start at 18, 25 and 32, which makes 39 bytes in all.
    // Adding or moving a descriptor shifts the offsets those tests rely on.
    std::vector<std::uint8_t> c{9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                9, 4, interfaceNumber, 0, 3, 0xFF, 1, 0, 0,
                                7, 5, 0x81, 3, 16, 0, 10,
                                7, 5, 0x82, 2, 64, 0, 0,
                                7, 5, 0x02, 2, 64, 0, 0};
    // The low byte of the total length, here 39. The high byte stays 0, so this holds only while
    // the configuration is shorter than 256 bytes.
    c[2] = static_cast<std::uint8_t>(c.size());
    return c;
}

// A composite CDC-ACM configuration: the ACM function's two interfaces under an interface
// association, the first with its class-specific descriptors, then a vendor UART interface.
std::vector<std::uint8_t> CompositeAcmConfiguration() {
    std::vector<std::uint8_t> c{9, 2, 0, 0, 3, 1, 0, 0x80, 50,
                                8, 0x0B, 0, 2, 0x02, 0x02, 0x01, 0,
                                9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,
                                5, 0x24, 0x00, 0x10, 0x01,
                                5, 0x24, 0x01, 0x00, 0x01,
                                4, 0x24, 0x02, 0x02,
                                5, 0x24, 0x06, 0x00, 0x01,
                                7, 5, 0x83, 3, 10, 0, 9,
                                9, 4, 1, 0, 2, 0x0A, 0, 0, 0,
                                7, 5, 0x84, 2, 64, 0, 0,
                                7, 5, 0x04, 2, 64, 0, 0,
                                9, 4, 2, 0, 3, 0xFF, 1, 0, 0,
                                7, 5, 0x81, 3, 16, 0, 10,
                                7, 5, 0x82, 2, 64, 0, 0,
                                7, 5, 0x02, 2, 64, 0, 0};
    c[2] = static_cast<std::uint8_t>(c.size());
    return c;
}

std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
    // The length counts the two header bytes and two bytes for each character, so SN0001 gives 2 +
    // 12 = 14. It must fit one byte, which limits the text to 126 characters.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    // Each character becomes a UTF-16 unit by adding a zero high byte, which is right for ASCII
    // text only.
    for (char ch : text) d.insert(d.end(), {static_cast<std::uint8_t>(ch), 0});
    return d;
}

// One bridge interface as the scripted bus shows it. The defaults describe a healthy UART bridge;
// a test changes single fields to bring about one fault, and the driver reads them anew at each
// call, so a change also affects files that are already open.
struct FakeInterface {
    std::string path, instanceId, location;
    std::vector<std::uint8_t> device = DeviceDescriptor(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);
    std::vector<std::uint8_t> configuration = UartConfiguration();
    std::vector<std::uint16_t> languages{0x0409};
    std::vector<std::uint8_t> languageTable;  // sent as it is instead, when not empty
    std::map<int, std::string> strings{{1, "Halvern"}, {2, "Bridge"}, {3, "SN0001"}};
    std::uint8_t typeQueryAnswer = 1;
    bool opens = true;
    int opensLeft = -1;  // how many more opens succeed; -1: every one
    bool answersName = true;
    bool present = true;
    bool leavesAtRestart = false;  // off the bus the moment its restart is answered
    std::vector<std::uint8_t> configBlock = ValidBlock();

    // A block whose words 12..511 are 0x5A bytes and whose bytes 8..11 hold their sum.
    static std::vector<std::uint8_t> ValidBlock() {
        std::vector<std::uint8_t> block(512, 0x5A);
        // Bytes 12 to 511 are 500 bytes, or 125 words of four. The sum wraps at 32 bits to
        // 0x1E1E1DF2, so bytes 8 to 11 become F2 1D 1E 1E, low byte first. Bytes 0 to 7 are not
        // part of the sum.
        const std::uint32_t sum = 125u * 0x5A5A5A5Au;
        for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
        return block;
    }
};

// One request that reached an open file, in order of arrival. For a name query the header and data
// stay empty, since that request carries no transfer header.
struct Sent {
    usb::DeviceFile file;
    std::uint32_t code;
    DriverTransferHeader header;
    std::vector<std::uint8_t> data;  // what followed the header
    bool sync;
};

// Stands in for the platform's USB layer below the library. It lists and opens the interfaces a
// test has set up, answers their control transfers from the fields of FakeInterface and records
// the requests, so a test can check both what the library returned and what it sent.
class FakeDriver final : public testsupport::NullUsb {
public:
    std::vector<FakeInterface> interfaces;
    std::vector<Sent> sent;
    // An entry exists from a successful open until its close, so an empty map at the end of a test
    // shows that no file was left open.
    std::map<usb::DeviceFile, std::size_t> openFiles;  // file -> interface
    // Counts up and is never set back, so no two opens share a number. Requests in the record can
    // be told apart by file even after the files were closed.
    usb::DeviceFile nextFile = 100;
    // Affects the block read (0xB5), the configuration access (0xE2) and the restart (0xE3).
    // Descriptors and line state still answer, so an open succeeds with it set.
    bool timeOutVendorRequests = false;

    // Returns positions in the interfaces vector, not the interfaces themselves. The library's
    // index counts present ones only: once interface 0 has left, index 0 stands for interface 1.
    std::vector<std::size_t> Present() const {
        std::vector<std::size_t> present;
        for (std::size_t i = 0; i < interfaces.size(); ++i)
            if (interfaces[i].present) present.push_back(i);
        return present;
    }
    // The opaque list is a heap vector holding a snapshot of the present positions, so an
    // interface that leaves later does not shift an existing list. A foreign class GUID gets an
    // empty list rather than null. DestroyInterfaceList must be called on either one to free it.
    usb::InterfaceList* GetPresentInterfaces(const platform::Guid& guid) override {
        allocation::InDriver driver;
        if (!(guid == BridgeInterfaceClassGuid)) return reinterpret_cast<usb::InterfaceList*>(new std::vector<std::size_t>());
        return reinterpret_cast<usb::InterfaceList*>(new std::vector<std::size_t>(Present()));
    }
    static std::vector<std::size_t>& List(usb::InterfaceList* list) { return *reinterpret_cast<std::vector<std::size_t>*>(list); }
    std::uint32_t EnumInterface(usb::InterfaceList* list, std::uint32_t index) override {
        return index < List(list).size() ? usb::ERROR_SUCCESS : usb::ERROR_NO_MORE_ITEMS;
    }
    // Follows the platform's two-step manner: the needed size, terminator included, is reported
    // even when the buffer is too small, and the buffer is then left untouched. The path
    // /dev/bridge0 has 12 characters and needs 13 bytes.
    std::uint32_t Text(const std::string& text, char* buffer, std::uint32_t size, std::uint32_t* required) {
        *required = static_cast<std::uint32_t>(text.size() + 1);
        if (size < text.size() + 1) return usb::ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return usb::ERROR_SUCCESS;
    }
    std::uint32_t GetInterfacePath(usb::InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                   std::uint32_t* required) override {
        // The list index is first turned into a position in the interfaces vector. at() throws
        // std::out_of_range for an index beyond the list instead of reading past it.
        return Text(interfaces[List(list).at(index)].path, buffer, size, required);
    }
    std::uint32_t GetInterfaceInstanceId(usb::InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                         std::uint32_t* required) override {
        return Text(interfaces[List(list).at(index)].instanceId, buffer, size, required);
    }
    std::uint32_t GetInterfaceLocation(usb::InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                       std::uint32_t* required) override {
        return Text(interfaces[List(list).at(index)].location, buffer, size, required);
    }
    void DestroyInterfaceList(usb::InterfaceList* list) override { delete &List(list); }
    usb::DeviceFile OpenDeviceFile(std::string_view path) override {
        allocation::InDriver driver;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            // An open needs the path of a present interface that is allowed to open. An opensLeft
            // of 0 refuses, a positive one is used up by one with each open, and the default of -1
            // is never counted down and so never runs out.
            if (interfaces[i].path == path && interfaces[i].present && interfaces[i].opens &&
                interfaces[i].opensLeft != 0) {
                if (interfaces[i].opensLeft > 0) --interfaces[i].opensLeft;
                openFiles[nextFile] = i;
                return nextFile++;
            }
        }
        return usb::InvalidDeviceFile;
    }
    void CloseDeviceFile(usb::DeviceFile file) override { openFiles.erase(file); }

    // Both control calls end here. The order matters: a closed file is refused before anything is
    // recorded, a name query is answered before any header is decoded, and a transfer is recorded
    // before the checks that can fail it, so failed transfers still show up in the record.
    usb::IoResult Serve(usb::DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                        std::uint32_t outSize, bool sync) {
        allocation::InDriver driver;
        auto found = openFiles.find(file);
        if (found == openFiles.end()) return {usb::Status::Refused, 0};
        FakeInterface& bridge = interfaces[found->second];
        const auto* input = static_cast<const std::uint8_t*>(in);
        auto* output = static_cast<std::uint8_t*>(out);
        // The name query is not a control transfer and has no header in its input, so it must be
        // handled before Decode. A bridge that does not answer still gives Ok, but with a buffer
        // of zeros: the empty name is the sign, not the status.
        if (code == BRIDGE_IOCTL_NAME) {
            sent.push_back({file, code, {}, {}, sync});
            std::memset(output, 0, outSize);
            if (bridge.answersName) std::memcpy(output, "bridge0", 8);
            return {usb::Status::Ok, outSize};
        }
        const DriverTransferHeader header = DriverTransferHeader::Decode(input);
        // The header takes the first 38 bytes of the input; what follows is the data stage, or the
        // room for it when the device is to answer.
        sent.push_back({file, code, header, std::vector<std::uint8_t>(input + 38, input + inSize), sync});
        // A file opened before its bridge left stays in openFiles, but each later transfer on it
        // fails here.
        if (!bridge.present) return {usb::Status::Failed, 0};
        std::vector<std::uint8_t> reply;
        const std::uint8_t type = header.bmRequestType, request = header.bRequest;
        if (type == 0x80 && request == 6) {
            // A standard descriptor request carries the kind in the high byte of wValue and the
            // index in the low one: 0x0302 asks for string 2, and 0x0300 for the language table.
            const int kind = header.wValue >> 8, index = header.wValue & 0xFF;
            if (kind == 1) reply = bridge.device;
            else if (kind == 2) reply = bridge.configuration;
            else if (kind == 3 && index == 0 && !bridge.languageTable.empty()) {
                reply = bridge.languageTable;
            } else if (kind == 3 && index == 0) {
                // An empty language list still gives a well-formed table of two bytes, {2, 3},
                // rather than a stall.
                reply = {static_cast<std::uint8_t>(2 + 2 * bridge.languages.size()), 3};
                for (std::uint16_t l : bridge.languages) reply.insert(reply.end(), {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8)});
            } else if (kind == 3 && bridge.strings.count(index) != 0) {
                reply = StringDescriptor(bridge.strings[index]);
            } else {
                return {usb::Status::Failed, 0};  // a stall
            }
        } else if (type == 0xC0 && request == 0xD4) {
            reply = {bridge.typeQueryAnswer};
        } else if (type == 0xC0 && request == 0xB5) {
            if (timeOutVendorRequests) return {usb::Status::TimedOut, 0};
            reply = bridge.configBlock;
        } else if (type == 0x40 && (request == 0xE2 || request == 0xE3)) {
            if (timeOutVendorRequests) return {usb::Status::TimedOut, 0};
            // The vendor writes take effect only with their guard words. A restart needs
            // RestartWord in wIndex, while configuration access takes either the enable or the
            // disable word. A wrong word is answered like a stall, so a library that mixed them up
            // would see its request fail.
            const bool guarded = header.wValue == ConfigAccessGuardWord &&
                                 (request == 0xE3 ? header.wIndex == RestartWord
                                                  : header.wIndex == ConfigAccessEnableWord || header.wIndex == ConfigAccessDisableWord);
            if (!guarded) return {usb::Status::Failed, 0};
            // The bridge goes only after the restart was accepted, so this request still returns
            // Ok and the next one on the same file fails.
            if (request == 0xE3 && bridge.leavesAtRestart) bridge.present = false;
        } else if (type == 0x20 && request == 0x22) {
            // line state: nothing to answer
        } else {
            return {usb::Status::Failed, 0};
        }
        // A device never sends more than wLength. Asked for 9 bytes of the 39 byte configuration,
        // it gives 9, and the result counts 38 + 9 = 47 bytes with the header.
        const std::size_t n = std::min<std::size_t>(reply.size(), header.wLength);
        // The reply has the layout of the request, header first and data at offset 38.
        std::memcpy(output, input, 38);
        if (n > 0) std::memcpy(output + 38, reply.data(), n);
        return {usb::Status::Ok, static_cast<std::uint32_t>(38 + n)};
    }
    // The timeout given here is ignored and nothing waits. A test brings about a timeout through
    // timeOutVendorRequests, which keeps the suite fast.
    usb::IoResult IoControl(usb::DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::chrono::milliseconds) override {
        return Serve(file, code, in, inSize, out, outSize, false);
    }
    usb::IoResult IoControlSync(usb::DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize,
                                void* out, std::uint32_t outSize) override {
        return Serve(file, code, in, inSize, out, outSize, true);
    }
};

// Gives each number its own path, instance ID and location, so the bridges are distinct. The
// location is padded for a single digit: Bridge(2) sits at Port_#0002.Hub_#0001.
FakeInterface Bridge(int n) {
    FakeInterface bridge;
    bridge.path = "/dev/bridge" + std::to_string(n);
    bridge.instanceId = "USB\\VID_F0A5&PID_5A17&MI_00\\1-" + std::to_string(n);
    bridge.location = "Port_#000" + std::to_string(n) + ".Hub_#0001";
    return bridge;
}

class BridgeLibrary : public ::testing::Test {
protected:
    // The driver is installed for the whole program, not for this fixture alone, which is why
    // TearDown has to take it out again.
    void SetUp() override { usb::Install(&driver); }
    void TearDown() override {
        // Leave no handle behind for the next test.
        while (BridgeOpenHandleCount() > 0) {
            BridgeHandle* any = nullptr;
            driver.interfaces.assign(1, Bridge(0));
            // Opening an interface that is already open returns its existing handle, so closing
            // that takes the leftover off the library's list. Without the break, an open that
            // fails would repeat forever.
            if (BridgeOpen(0, &any) != BRIDGE_SUCCESS) break;
            BridgeClose(any);
        }
        // The driver is removed last, because the closes above still send their requests through
        // it. It must be gone before the fixture destroys it.
        usb::Install(nullptr);
    }
    FakeDriver driver;
};

TEST_F(BridgeLibrary, NoInterfaceIsNotFoundAndDescribesNothing) {
    // 99 is a value the library would not return here, so the 0 expected below shows that the
    // count is written even when the call fails.
    std::uint8_t count = 99;
    EXPECT_EQ(BridgeCountInterfaces(&count), BRIDGE_NOT_FOUND);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(BridgeCountInterfaces(nullptr), BRIDGE_INVALID_ARGUMENT);
    std::uint8_t indexes[4];
    BridgeDeviceRecord records[4];
    std::uint8_t matches = 99;
    // The wanted IDs travel in one number, the vendor in the low 16 bits and the product in the
    // high 16.
    EXPECT_EQ(BridgeListMatching(BRIDGE_VENDOR_ID | (BRIDGE_PRODUCT_ID << 16), indexes, records, &matches, 4),
              BRIDGE_NOT_FOUND);
    EXPECT_EQ(matches, 0);
    EXPECT_TRUE(driver.sent.empty());
    EXPECT_EQ(BridgeListMatching(0, indexes, records, &matches, 0), BRIDGE_INVALID_ARGUMENT);
}

TEST_F(BridgeLibrary, ListsEveryMatchingInterfaceEvenBeyondTheCountAndSkipsOthers) {
    driver.interfaces = {Bridge(0), Bridge(1), Bridge(2)};
    // A foreign vendor makes this one no match, yet it keeps its place in the numbering. The
    // matches are therefore reported as indexes 0 and 2, not 0 and 1, and those are the values
    // BridgeOpen takes.
    driver.interfaces[1].device = DeviceDescriptor(0x1234, BRIDGE_PRODUCT_ID);
    driver.interfaces[2].instanceId = "USB\\VID_F0A5&PID_5A17&MI_01\\1-0";  // a second interface of device 0
    driver.interfaces[2].configuration = UartConfiguration(1);
    std::uint8_t indexes[8] = {};
    BridgeDeviceRecord records[8];
    std::uint8_t matches = 0;
    ASSERT_EQ(BridgeListMatching(BRIDGE_VENDOR_ID | (BRIDGE_PRODUCT_ID << 16), indexes, records, &matches, 8),
              BRIDGE_SUCCESS);
    ASSERT_EQ(matches, 2);
    EXPECT_EQ(indexes[0], 0);
    EXPECT_EQ(indexes[1], 2);
    EXPECT_STREQ(records[0].manufacturer, "Halvern");
    EXPECT_STREQ(records[0].product, "Bridge");
    EXPECT_STREQ(records[0].serialNumber, "SN0001");
    EXPECT_STREQ(records[0].location, "Port_#0000.Hub_#0001");
    EXPECT_EQ(records[0].interfaceCount, 1);
    EXPECT_EQ(records[0].interfaceTypes[0], 1u);
    EXPECT_EQ(records[0].interfaceClasses[0], 0xFFu);
    EXPECT_EQ(records[0].channelNumber, 0u);
    EXPECT_EQ(records[1].channelNumber, 1u);
    EXPECT_EQ(BridgeOpenHandleCount(), 0u);  // describing opens and closes
    EXPECT_EQ(BridgeLineState(), 0);        // a UART's lines are raised on open and dropped on close
}

TEST_F(BridgeLibrary, SendsTheRequestsOfTheTableByteForByte) {
    driver.interfaces = {Bridge(0)};
    BridgeHandle* handle = nullptr;
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    std::uint8_t block[512] = {};
    ASSERT_EQ(BridgeSetConfigAccess(handle, true), BRIDGE_SUCCESS);
    ASSERT_EQ(BridgeReadConfigBlock(handle, block), BRIDGE_SUCCESS);
    // The last byte shows that the whole block of 512 bytes arrived, not just its start.
    EXPECT_EQ(block[511], 0x5A);
    ASSERT_EQ(BridgeRestart(handle), BRIDGE_SUCCESS);
    ASSERT_EQ(BridgeClose(handle), BRIDGE_SUCCESS);

    // The line-state rows hold the whole state each time, with DTR as bit 0 and RTS as bit 1.
    // Opening goes from 2 to 3, closing from 1 to 0, so RTS moves first both times. The
    // configuration is asked for twice because its total length, 39, is known only from its first
    // 9 bytes.
    struct Expected {
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        std::uint32_t timeout;
        bool sync;
    } expected[] = {
        {0x80, 6, 0x0100, 0, 18, 5, true},                                        // device descriptor
        {0x80, 6, 0x0200, 0, 9, 5, true},                                         // configuration, its head
        {0x80, 6, 0x0200, 0, 39, 5, true},                                        // ... and all of it
        {0x20, 0x22, 0x0002, 0, 0, 5000, false},                                  // set RTS
        {0x20, 0x22, 0x0003, 0, 0, 5000, false},                                  // set DTR (interface 0)
        {0x40, 0xE2, ConfigAccessGuardWord, ConfigAccessEnableWord, 0, 0, false},  // configuration access
        {0xC0, 0xB5, 0, 0, 512, 5000, false},                                     // read the block
        {0x40, 0xE3, ConfigAccessGuardWord, RestartWord, 0, 5000, false},         // restart
        {0x20, 0x22, 0x0001, 0, 0, 5000, false},                                  // clear RTS
        {0x20, 0x22, 0x0000, 0, 0, 5000, false},                                  // clear DTR
    };
    // This must stop the test on a mismatch, since the loop below indexes the record by the length
    // of the table.
    ASSERT_EQ(driver.sent.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Sent& s = driver.sent[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(s.code, BRIDGE_IOCTL_CONTROL_TRANSFER);
        EXPECT_EQ(s.header.bmRequestType, e.type);
        EXPECT_EQ(s.header.bRequest, e.request);
        EXPECT_EQ(s.header.wValue, e.value);
        EXPECT_EQ(s.header.wIndex, e.index);
        EXPECT_EQ(s.header.wLength, e.length);
        EXPECT_EQ(s.header.timeout, e.timeout);
        EXPECT_EQ(s.header.endpoint, 0);
        EXPECT_EQ(s.header.dataOffset, 38u);
        EXPECT_EQ(s.header.dataLength, e.length);
        // This holds for reads too: the request already carries room for the answer behind the
        // header, so reading the block sends 38 + 512 bytes.
        EXPECT_EQ(s.data.size(), e.length);
        EXPECT_EQ(s.sync, e.sync);
    }
}

TEST_F(BridgeLibrary, TheTypeQueryAndTheDtrWordCarryTheInterfaceNumber) {
    driver.interfaces = {Bridge(0)};
    driver.interfaces[0].configuration = UartConfiguration(1);
    // The interface descriptor starts at offset 9 and its class is the sixth byte, so this changes
    // byte 14 from 0xFF to 0x0F.
    driver.interfaces[0].configuration[9 + 5] = 0x0F;  // class 0x0F: the type comes from the device
    driver.interfaces[0].typeQueryAnswer = 1;
    BridgeHandle* handle = nullptr;
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    // One more than a plain open sends: device descriptor, configuration head, full configuration,
    // then the type query at index 3, set RTS at 4 and set DTR at 5.
    ASSERT_EQ(driver.sent.size(), 6u);
    EXPECT_EQ(driver.sent[3].header.bRequest, 0xD4);
    // Interface 1 shifted left by 15 gives 0x8000. For interface 0 the same word would be 0.
    EXPECT_EQ(driver.sent[3].header.wValue, 0x8000);
    EXPECT_EQ(driver.sent[3].header.wLength, 1);
    EXPECT_EQ(driver.sent[5].header.wValue, 0x8003);  // set DTR: the byte | interface << 15
    EXPECT_EQ(driver.sent[5].header.wIndex, 1);
    EXPECT_EQ(handle->interfaceType, 1);
    EXPECT_EQ(handle->bulkInEndpoint, 0x82);
    EXPECT_EQ(handle->otherInEndpoint, 0x81);
    EXPECT_EQ(handle->outEndpoint, 0x02);
    EXPECT_EQ(handle->endpointCount, 3);
    BridgeClose(handle);
}

TEST_F(BridgeLibrary, MalformedConfigurationsFailTheOpen) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> configuration;
    };
    std::vector<std::uint8_t> endpointReplaced = UartConfiguration();
    // The first endpoint starts at byte 18, so byte 19 is its descriptor type, where 5 would be
    // right.
    endpointReplaced[19] = 0x24;  // a class-specific descriptor where an endpoint is due
    std::vector<std::uint8_t> zeroLength = UartConfiguration();
    // A parser that moves on by each descriptor's length would never get past this one, so it has
    // to refuse a length of 0.
    zeroLength[18] = 0;  // an endpoint of length 0
    std::vector<std::uint8_t> pastTheEnd = UartConfiguration();
    // Only 30 bytes follow from offset 9 on, so a length of 200 would lead the parser out of the
    // buffer.
    pastTheEnd[9] = 200;  // an interface descriptor running past the data
    const Case cases[] = {
        {"nine bytes", {9, 2, 9, 0, 1, 1, 0, 0x80, 50}},
        {"shorter than its header", {5, 2, 5, 0, 1}},
        {"empty", {9, 2, 0, 0, 1, 1, 0, 0x80, 50}},
        {"0x24 where an endpoint is due", endpointReplaced},
        {"a descriptor of length 0", zeroLength},
        {"a descriptor past the data", pastTheEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.interfaces = {Bridge(0)};
        driver.interfaces[0].configuration = c.configuration;
        // A value that is not null, and never followed, so the check below shows that a failed
        // open clears the caller's pointer.
        BridgeHandle* handle = reinterpret_cast<BridgeHandle*>(1);
        const BridgeStatus status = BridgeOpen(0, &handle);
        // Either status will do, because the fault may show up while the configuration is being
        // fetched or only when it is parsed. What matters is that no file and no handle stays
        // open.
        EXPECT_TRUE(status == BRIDGE_BAD_DESCRIPTOR || status == BRIDGE_REQUEST_FAILED) << status;
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(driver.openFiles.empty());
        EXPECT_EQ(BridgeOpenHandleCount(), 0u);
    }
}

TEST_F(BridgeLibrary, LanguagesAndStringsFollowTheirRules) {
    // US English, 0x0409, is chosen even when it is not listed first. A table without it gives the
    // language it does have, and an empty table gives 0. In none of these cases does the open
    // fail.
    struct Case {
        std::vector<std::uint16_t> languages;
        std::uint16_t expected;
    } cases[] = {{{0x0407, 0x0409}, 0x0409}, {{0x0407}, 0x0407}, {{}, 0}};
    for (const Case& c : cases) {
        driver.interfaces = {Bridge(0)};
        driver.interfaces[0].languages = c.languages;
        BridgeHandle* handle = nullptr;
        ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
        EXPECT_EQ(BridgeLanguageId(handle), c.expected);
        BridgeClose(handle);
    }
    // A language table whose bLength is below its own two header bytes holds no language.
    driver.interfaces = {Bridge(0)};
    // The bytes of 0x0409 are really there, behind a stated length of 1. The answer of 0 expected
    // below shows that the length decides, not the bytes that happen to follow.
    driver.interfaces[0].languageTable = {1, 3, 0x09, 0x04};
    BridgeHandle* handle = nullptr;
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    EXPECT_EQ(BridgeLanguageId(handle), 0);
    BridgeClose(handle);

    driver.interfaces = {Bridge(0)};
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    char text[256];
    // The marker tells the two outcomes apart: a buffer that was cleared reads as empty, one that
    // was left alone still reads as kept.
    std::strcpy(text, "kept");
    BridgeReadString(handle, 0, 0x0409, text);  // index 0 is the language table: cleared, no text
    EXPECT_STREQ(text, "");
    std::strcpy(text, "kept");
    BridgeReadString(handle, 9, 0x0409, text);  // no such string: left as it was
    EXPECT_STREQ(text, "kept");
    BridgeReadString(handle, 2, 0x0409, text);
    EXPECT_STREQ(text, "Bridge");
    BridgeClose(handle);
}

TEST_F(BridgeLibrary, AnAnsweringOpenInterfaceIsReusedAndAStaleOneDropped) {
    driver.interfaces = {Bridge(0)};
    BridgeHandle* first = nullptr;
    ASSERT_EQ(BridgeOpen(0, &first), BRIDGE_SUCCESS);
    BridgeHandle* again = nullptr;
    ASSERT_EQ(BridgeOpen(0, &again), BRIDGE_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_EQ(BridgeOpenHandleCount(), 1u);
    EXPECT_EQ(driver.openFiles.size(), 1u);  // the second file was closed again

    // The device has been away: its old handle answers neither its strings nor the name query.
    driver.interfaces[0].strings.clear();
    driver.interfaces[0].answersName = false;
    BridgeHandle* fresh = nullptr;
    ASSERT_EQ(BridgeOpen(0, &fresh), BRIDGE_SUCCESS);
    EXPECT_EQ(BridgeOpenHandleCount(), 1u);
    EXPECT_EQ(BridgeReadConfigBlock(first, nullptr), BRIDGE_INVALID_ARGUMENT);
    std::uint8_t block[512];
    // The size of the record before and after shows that the dropped handle was refused without a
    // request going out.
    const std::size_t sentBefore = driver.sent.size();
    EXPECT_EQ(BridgeReadConfigBlock(first, block), BRIDGE_INVALID_ARGUMENT);  // dropped: nothing is sent
    EXPECT_EQ(driver.sent.size(), sentBefore);
    EXPECT_EQ(BridgeClose(fresh), BRIDGE_SUCCESS);
}

TEST_F(BridgeLibrary, ClosingTwiceOrNothingAndRequestsOnAClosedHandle) {
    EXPECT_EQ(BridgeClose(nullptr), BRIDGE_SUCCESS);
    // A handle object the library did not hand out. Closing it is an error, whereas closing null
    // is accepted as nothing to do.
    BridgeHandle never;
    EXPECT_EQ(BridgeClose(&never), BRIDGE_INVALID_ARGUMENT);  // the list is empty
    driver.interfaces = {Bridge(0)};
    BridgeHandle* handle = nullptr;
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    ASSERT_EQ(BridgeClose(handle), BRIDGE_SUCCESS);
    EXPECT_EQ(BridgeClose(handle), BRIDGE_INVALID_ARGUMENT);
    const std::size_t sentBefore = driver.sent.size();
    std::uint8_t block[512];
    EXPECT_EQ(BridgeReadConfigBlock(handle, block), BRIDGE_INVALID_ARGUMENT);
    EXPECT_EQ(BridgeSetConfigAccess(handle, true), BRIDGE_INVALID_ARGUMENT);
    EXPECT_EQ(BridgeRestart(handle), BRIDGE_INVALID_ARGUMENT);
    EXPECT_EQ(driver.sent.size(), sentBefore);
}

TEST_F(BridgeLibrary, OpenFailuresAndTimedOutRequests) {
    driver.interfaces = {Bridge(0)};
    BridgeHandle* handle = nullptr;
    EXPECT_EQ(BridgeOpen(1, &handle), BRIDGE_NOT_FOUND);  // beyond the last interface
    driver.interfaces[0].opens = false;
    EXPECT_EQ(BridgeOpen(0, &handle), BRIDGE_OPEN_FAILED);
    BridgeDeviceRecord record;
    // Describing an interface opens it for itself, so it reports the same failure as a plain open.
    EXPECT_EQ(BridgeDescribe(0, &record), BRIDGE_OPEN_FAILED);
    EXPECT_EQ(BridgeDescribe(0, nullptr), BRIDGE_INVALID_ARGUMENT);
    driver.interfaces[0].opens = true;
    ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
    // Set after the open, so the handle is good and only the vendor requests that follow run into
    // the timeout.
    driver.timeOutVendorRequests = true;
    std::uint8_t block[512];
    std::memset(block, 0x11, sizeof(block));
    EXPECT_EQ(BridgeReadConfigBlock(handle, block), BRIDGE_REQUEST_FAILED);
    EXPECT_EQ(block[0], 0x11);  // a failed request leaves the caller's buffer alone
    EXPECT_EQ(BridgeRestart(handle), BRIDGE_REQUEST_FAILED);
    BridgeClose(handle);
}

// The platform's texts are taken in buffers of 256 bytes (instance ID) and 512 bytes (location),
// terminator included: the longest of each is kept whole, the record's location cut to 255.
TEST_F(BridgeLibrary, TheLongestInstanceIdAndLocationAreKept) {
    // A text of `length` characters that starts as the platform's would.
    auto text = [](std::string start, std::size_t length) {
        // The filler digits follow the position in the text, so a text that was shifted or cut
        // somewhere in the middle would not compare equal.
        for (std::size_t i = start.size(); i < length; ++i) start += static_cast<char>('0' + i % 10);
        // Cuts when the start is already longer than asked for. The location's start has 21
        // characters, so a length of 20 drops its final dot.
        return start.substr(0, length);
    };
    const struct Case {
        const char* what;
        std::size_t idLength, locationLength;
    } cases[] = {
        {"an instance ID of 255 characters", 255, 20},
        {"a location of 511 characters", 40, 511},
        {"both at their longest", 255, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.interfaces = {Bridge(0)};
        driver.interfaces[0].instanceId = text("USB\\VID_F0A5&PID_5A17&MI_00\\", c.idLength);
        driver.interfaces[0].location = text("Port_#0001.Hub_#0001.", c.locationLength);
        BridgeHandle* handle = nullptr;
        ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
        EXPECT_EQ(std::string(BridgeInstanceId(handle)), driver.interfaces[0].instanceId);
        EXPECT_EQ(BridgeClose(handle), BRIDGE_SUCCESS);
        BridgeDeviceRecord record{};
        ASSERT_EQ(BridgeDescribe(0, &record), BRIDGE_SUCCESS);
        // The record's location keeps 255 characters: a location of 511 loses its last 256, and
        // one of 20 is compared whole.
        EXPECT_EQ(std::string(record.location), driver.interfaces[0].location.substr(0, 255));
    }
}

// Memory running out at each allocation of an operation in turn: no exception leaves the
// library, the operation gives its status for it and keeps nothing, or survives whole where the
// failure is one it passes over (a line-state request). Past its last allocation it succeeds.
TEST_F(BridgeLibrary, MemoryRunningOutAtAnyAllocationIsAStatusAndKeepsNothing) {
    // The cases below share these variables by reference. Each before() puts them in a known
    // state, so nothing carries over from the round with the previous allocation.
    BridgeHandle* handle = nullptr;
    std::uint8_t block[512];
    std::uint8_t indexes[2];
    BridgeDeviceRecord records[2];
    std::uint8_t matches = 0;
    const struct Case {
        const char* what;
        std::function<void()> before;  // not counted
        std::function<BridgeStatus()> run;
        // The results allowed when an allocation failed, the first being the one for memory.
        std::vector<BridgeStatus> whenFailed;
        std::function<void(BridgeStatus)> check;  // what is left, after either outcome
        std::function<void()> after;              // not counted
    } cases[] = {
        {"open", [&] { handle = reinterpret_cast<BridgeHandle*>(1); }, [&] { return BridgeOpen(0, &handle); },
         {BRIDGE_NO_MEMORY, BRIDGE_SUCCESS},
         [&](BridgeStatus status) {
             // Success with a failed allocation is allowed, but then the handle must be complete:
             // one open file and the full configuration, not a shortened copy.
             if (status == BRIDGE_SUCCESS) {
                 EXPECT_EQ(BridgeOpenHandleCount(), 1u);
                 ASSERT_NE(handle, nullptr);
                 EXPECT_EQ(handle->configDescriptor.size(), UartConfiguration().size());
                 EXPECT_EQ(driver.openFiles.size(), 1u);
             } else {
                 EXPECT_EQ(handle, nullptr);
                 EXPECT_EQ(BridgeOpenHandleCount(), 0u);
                 EXPECT_TRUE(driver.openFiles.empty());
             }
         },
         [&] {
             // The round may have ended without a handle, and then there is nothing to close.
             if (handle != nullptr) BridgeClose(handle);
         }},
        {"list matching",
         [&] { matches = 0; },
         [&] {
             return BridgeListMatching(BRIDGE_VENDOR_ID | (BRIDGE_PRODUCT_ID << 16), indexes, records, &matches, 2);
         },
         {BRIDGE_NOT_FOUND, BRIDGE_SUCCESS},  // the bridge that could not be described is no match
         [&](BridgeStatus status) {
             EXPECT_EQ(matches, status == BRIDGE_SUCCESS ? 1 : 0);
             EXPECT_EQ(BridgeOpenHandleCount(), 0u);
             EXPECT_TRUE(driver.openFiles.empty());
         },
         [] {}},
        {"read the block",
         [&] {
             // The open belongs to the preparation, so its allocations are not counted and only
             // those of the read itself can fail.
             ASSERT_EQ(BridgeOpen(0, &handle), BRIDGE_SUCCESS);
             std::memset(block, 0x11, sizeof(block));
         },
         [&] { return BridgeReadConfigBlock(handle, block); },
         {BRIDGE_NO_MEMORY},
         [&](BridgeStatus status) { EXPECT_EQ(block[511], status == BRIDGE_SUCCESS ? 0x5A : 0x11); },
         [&] { BridgeClose(handle); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool reachedTheEnd = false, survivedOne = false;
        int noMemory = 0;
        // Each round fails one allocation later than the last, until a round in which none failed
        // shows that the operation has no more. The limit of 64 only keeps the loop from running
        // on if that never happens; reachedTheEnd then stays false and fails the test below.
        for (int n = 1; n <= 64 && !reachedTheEnd; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            driver.interfaces = {Bridge(0)};
            c.before();
            BridgeStatus status = 0xFFFF;
            bool failed = false, threw = false;
            {
                // The inner block keeps the failure armed for run() alone. The test framework's
                // own checks allocate as well and must neither be counted nor fail, so the outcome
                // goes into plain variables first and is judged after the block.
                allocation::FailAt failAt(n);
                try {
                    status = c.run();
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                failed = failAt.Failed();
            }
            // No status came back, so check() would have nothing to judge. The files are
            // forgotten, or each later round would report the same loss again.
            if (threw) {
                ADD_FAILURE() << "std::bad_alloc left the library";
                c.after();
                driver.openFiles.clear();  // whatever it held is lost
                continue;
            }
            if (failed) {
                EXPECT_NE(std::find(c.whenFailed.begin(), c.whenFailed.end(), status), c.whenFailed.end()) << status;
                // The first allowed status is the one for memory. Once an operation has survived a
                // failure at allocation n, a failure at a later one must not bring that status
                // back, because the result was already kept by then.
                if (status == c.whenFailed.front()) {
                    EXPECT_FALSE(survivedOne);  // nothing fails an operation once it has kept its result
                    ++noMemory;
                } else {
                    survivedOne = true;
                }
            } else {
                EXPECT_EQ(status, BRIDGE_SUCCESS);
                reachedTheEnd = true;
            }
            c.check(status);
            c.after();
        }
        EXPECT_TRUE(reachedTheEnd);
        // At least one round must have ended in the status for memory; otherwise the injected
        // failures never reached the part that matters.
        EXPECT_GT(noMemory, 0);
    }
}

// The check of every matching bridge: all must pass, and every one that opened is restarted and
// closed; an open that fails ends the check.
TEST_F(BridgeLibrary, TheConfigurationCheckCoversEveryMatchingBridge) {
    auto restartCount = [&] {
        int restarts = 0;
        for (const Sent& s : driver.sent) restarts += s.header.bRequest == 0xE3 ? 1 : 0;
        return restarts;
    };

    driver.interfaces = {Bridge(0), Bridge(1)};
    EXPECT_TRUE(CheckBridgeConfigMemory());
    EXPECT_EQ(restartCount(), 2);
    EXPECT_TRUE(driver.openFiles.empty());

    driver.sent.clear();
    driver.interfaces[1].configBlock[100] ^= 1;  // the second bridge's checksum no longer holds
    EXPECT_FALSE(CheckBridgeConfigMemory());
    EXPECT_EQ(restartCount(), 2);  // both were restarted, the failing one included
    EXPECT_TRUE(driver.openFiles.empty());
    EXPECT_EQ(BridgeOpenHandleCount(), 0u);

    driver.sent.clear();
    driver.interfaces[1].configBlock = FakeInterface::ValidBlock();
    driver.interfaces[0].configBlock.assign(512, 0);  // 512 zero bytes pass: sum 0, stored 0
    EXPECT_TRUE(CheckBridgeConfigMemory());

    // A bridge that does not even describe is no match for the listing, but its instance ID
    // carries the build's IDs: a bridge the check could not read, so the check fails; the other
    // is still checked and restarted.
    driver.interfaces = {Bridge(0), Bridge(1)};
    driver.interfaces[0].opens = false;
    driver.sent.clear();
    EXPECT_FALSE(CheckBridgeConfigMemory());
    EXPECT_EQ(restartCount(), 1);

    // The first match described, then fails to open for the check: the second is not tried.
    driver.interfaces = {Bridge(0), Bridge(1)};
    driver.interfaces[0].opensLeft = 1;
    driver.sent.clear();
    EXPECT_FALSE(CheckBridgeConfigMemory());
    EXPECT_EQ(restartCount(), 0);
    EXPECT_TRUE(driver.openFiles.empty());

    driver.interfaces = {};
    EXPECT_FALSE(CheckBridgeConfigMemory());  // no bridge interface at all
}

// A restarted bridge that is off the bus before the check comes to the next one (a busy host):
// the bridges after it move up in the list of present interfaces, and the check still reads
// every block, since none is restarted before the last has been opened.
TEST_F(BridgeLibrary, ABridgeGoneAtItsRestartHidesNoOtherFromTheCheck) {
    driver.interfaces = {Bridge(0), Bridge(1), Bridge(2)};
    // Each bridge leaves as soon as its restart is answered. If the check restarted one before
    // opening the next, the present list would shrink in between and the next index would skip a
    // bridge.
    for (FakeInterface& bridge : driver.interfaces) bridge.leavesAtRestart = true;
    EXPECT_TRUE(CheckBridgeConfigMemory());
    // Counted by file number, which the driver does not reuse, so three keys stand for three
    // separate opens and a bridge handled twice through one file would show a count of 2.
    std::map<usb::DeviceFile, int> blocks, restarts;
    for (const Sent& s : driver.sent) {
        if (s.header.bRequest == 0xB5) ++blocks[s.file];
        if (s.header.bRequest == 0xE3) ++restarts[s.file];
    }
    EXPECT_EQ(blocks.size(), 3u);  // three files, each read once
    EXPECT_EQ(restarts.size(), 3u);
    for (const auto& [file, count] : blocks) EXPECT_EQ(count, 1);
    for (const auto& [file, count] : restarts) EXPECT_EQ(count, 1);
    EXPECT_TRUE(driver.Present().empty());  // all three restarted
    // The bridges are gone by now, so the requests that drop the lines on closing fail. The files
    // and handles must be released all the same.
    EXPECT_TRUE(driver.openFiles.empty());
    EXPECT_EQ(BridgeOpenHandleCount(), 0u);
}

// The listing keeps why it could not describe an interface, and the platform tells the
// interface's instance ID and location without opening it.
TEST_F(BridgeLibrary, TheListingKeepsWhyAnInterfaceCouldNotBeDescribed) {
    EXPECT_EQ(BridgeListingFailure(0), BRIDGE_SUCCESS);  // no listing yet
    driver.interfaces = {Bridge(0), Bridge(1), Bridge(2)};
    driver.interfaces[0].configuration = CompositeAcmConfiguration();
    driver.interfaces[2].opens = false;
    std::uint8_t indexes[4] = {};
    BridgeDeviceRecord records[4];
    std::uint8_t matches = 0;
    const std::uint32_t pair = BRIDGE_VENDOR_ID | (BRIDGE_PRODUCT_ID << 16);
    ASSERT_EQ(BridgeListMatching(pair, indexes, records, &matches, 4), BRIDGE_SUCCESS);
    ASSERT_EQ(matches, 1);  // the parse rule is unchanged: the composite bridge is no match
    EXPECT_EQ(indexes[0], 1);
    EXPECT_EQ(BridgeListingFailure(0), BRIDGE_BAD_DESCRIPTOR);
    EXPECT_EQ(BridgeListingFailure(1), BRIDGE_SUCCESS);
    EXPECT_EQ(BridgeListingFailure(2), BRIDGE_OPEN_FAILED);
    EXPECT_EQ(BridgeListingFailure(3), BRIDGE_NOT_FOUND);  // past the last interface (capacity 4)
    EXPECT_EQ(BridgeListingFailure(4), BRIDGE_SUCCESS);    // beyond the capacity: not reached

    driver.sent.clear();
    char instanceId[256], location[256];
    std::memset(instanceId, 'x', sizeof(instanceId));
    std::memset(location, 'x', sizeof(location));
    ASSERT_EQ(BridgeInterfaceIdentity(0, instanceId, location), BRIDGE_SUCCESS);
    EXPECT_STREQ(instanceId, "USB\\VID_F0A5&PID_5A17&MI_00\\1-0");
    EXPECT_STREQ(location, "Port_#0000.Hub_#0001");
    EXPECT_TRUE(driver.sent.empty());  // nothing was opened or asked
    EXPECT_TRUE(driver.openFiles.empty());
    EXPECT_EQ(BridgeInterfaceIdentity(3, instanceId, location), BRIDGE_NOT_FOUND);
    EXPECT_EQ(BridgeInterfaceIdentity(0, nullptr, location), BRIDGE_INVALID_ARGUMENT);
    EXPECT_EQ(BridgeInterfaceIdentity(0, instanceId, nullptr), BRIDGE_INVALID_ARGUMENT);
    driver.interfaces[0].location = "";  // no location: an empty text, the ID still given
    ASSERT_EQ(BridgeInterfaceIdentity(0, instanceId, location), BRIDGE_SUCCESS);
    EXPECT_STREQ(location, "");

    // A new listing starts afresh.
    driver.interfaces = {};
    EXPECT_EQ(BridgeListMatching(pair, indexes, records, &matches, 4), BRIDGE_NOT_FOUND);
    EXPECT_EQ(BridgeListingFailure(0), BRIDGE_SUCCESS);
    EXPECT_EQ(BridgeListingFailure(2), BRIDGE_SUCCESS);
}

// A bridge with the build's IDs whose configuration cannot be described fails the check, beside
// bridges that pass; the others are still read and restarted, and the journal names it and says
// why. One whose instance ID carries other IDs is no bridge of this build, as before.
TEST_F(BridgeLibrary, ABridgeThatCannotBeDescribedFailsTheCheck) {
    const struct Case {
        const char* what;
        std::function<void(std::vector<FakeInterface>&)> make;
        bool passes;
        std::uint32_t matching, undescribed, good;  // the journal's counts; bridges read and restarted
        const char* why;                            // in the undescribed bridge's failure
    } cases[] = {
        {"a composite CDC-ACM bridge after a good one",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0), Bridge(1)};
             b[1].configuration = CompositeAcmConfiguration();
         },
         false, 2, 1, 1, "an interface association or a class-specific descriptor"},
        {"a composite CDC-ACM bridge before two good ones",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0), Bridge(1), Bridge(2)};
             b[0].configuration = CompositeAcmConfiguration();
         },
         false, 3, 1, 2, "an interface association or a class-specific descriptor"},
        {"the composite CDC-ACM bridge alone",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0)};
             b[0].configuration = CompositeAcmConfiguration();
         },
         false, 1, 1, 0, "an interface association or a class-specific descriptor"},
        {"a bridge whose device file cannot be opened",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0), Bridge(1)};
             b[0].opens = false;
         },
         false, 2, 1, 1, "its device file could not be opened"},
        {"a composite device of another vendor",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0), Bridge(1)};
             b[1].configuration = CompositeAcmConfiguration();
             b[1].instanceId = "USB\\VID_1234&PID_5A17&MI_00\\1-1";
         },
         true, 1, 0, 1, nullptr},
        {"a composite device whose IDs are written in lower case (not the build's, by the rule)",
         [](std::vector<FakeInterface>& b) {
             b = {Bridge(0), Bridge(1)};
             b[1].configuration = CompositeAcmConfiguration();
             b[1].instanceId = "USB\\vid_F0A5&pid_5A17&MI_00\\1-1";
         },
         true, 1, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(driver.interfaces);
        driver.sent.clear();
        journal::Collector collector;
        journal::Install(&collector);
        bool passed = false;
        {
            journal::RunScope run(6, "Device Memory Configuration Test", 1, {});
            passed = CheckBridgeConfigMemory();
        }
        journal::Install(nullptr);
        EXPECT_EQ(passed, c.passes);

        std::uint32_t reads = 0, restarts = 0, accesses = 0;
        for (const Sent& sent : driver.sent) {
            reads += sent.header.bRequest == 0xB5 ? 1 : 0;
            restarts += sent.header.bRequest == 0xE3 ? 1 : 0;
            accesses += sent.header.bRequest == 0xE2 ? 1 : 0;
        }
        EXPECT_EQ(reads, c.good);
        EXPECT_EQ(accesses, c.good);
        EXPECT_EQ(restarts, c.good);  // the undescribed bridge was never opened, so not restarted
        EXPECT_TRUE(driver.openFiles.empty());
        EXPECT_EQ(BridgeOpenHandleCount(), 0u);

        std::vector<journal::BridgesFound> found;
        std::vector<journal::BridgeChecked> checked;
        for (const journal::Entry& entry : collector.Entries()) {
            if (const auto* f = std::get_if<journal::BridgesFound>(&entry.fact)) found.push_back(*f);
            if (const auto* b = std::get_if<journal::BridgeChecked>(&entry.fact)) checked.push_back(*b);
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].interfaces, driver.interfaces.size());
        EXPECT_EQ(found[0].matching, c.matching);
        EXPECT_EQ(found[0].undescribed, c.undescribed);
        ASSERT_EQ(checked.size(), c.good + c.undescribed);
        std::uint32_t notDescribed = 0;
        for (const journal::BridgeChecked& bridge : checked) {
            if (bridge.described) {
                EXPECT_TRUE(bridge.passed);
                EXPECT_TRUE(bridge.checksums);
                continue;
            }
            ++notDescribed;
            EXPECT_FALSE(bridge.passed);
            EXPECT_FALSE(bridge.checksums);
            EXPECT_EQ(bridge.vendorId, BRIDGE_VENDOR_ID);
            EXPECT_EQ(bridge.productId, BRIDGE_PRODUCT_ID);
            EXPECT_TRUE(bridge.manufacturer.empty());
            // Which bridge: the one the case made undescribable, by its instance ID and location.
            const auto undescribable = std::find_if(driver.interfaces.begin(), driver.interfaces.end(),
                                                    [](const FakeInterface& i) {
                                                        return !i.opens || i.configuration != UartConfiguration();
                                                    });
            ASSERT_NE(undescribable, driver.interfaces.end());
            EXPECT_EQ(bridge.instanceId, undescribable->instanceId);
            EXPECT_EQ(bridge.location, undescribable->location);
            EXPECT_NE(bridge.failure.find("its configuration could not be described"), std::string::npos)
                << bridge.failure;
            EXPECT_NE(bridge.failure.find(c.why), std::string::npos) << bridge.failure;
        }
        EXPECT_EQ(notDescribed, c.undescribed);
    }
}

}  // namespace
