// The bridge access library: lists, describes, opens and closes the bridge interfaces that the
// bridge's USB driver serves, and sends them the USB requests the bridge understands.
//
// A flat interface: every operation returns a BridgeStatus and hands results back through
// out-parameters; handles point to records the library owns until BridgeClose. The library keeps
// process-wide state (the list of open handles, the line-state byte, the location text of the
// last open) and takes no lock: one thread at a time may use it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bridge/protocol.h"
#include "platform/usb/usb.h"

using BridgeStatus = std::uint32_t;

inline constexpr BridgeStatus BRIDGE_SUCCESS = 0;
inline constexpr BridgeStatus BRIDGE_BAD_DESCRIPTOR = 3;
inline constexpr BridgeStatus BRIDGE_OPEN_FAILED = 4;
inline constexpr BridgeStatus BRIDGE_INVALID_ARGUMENT = 5;
inline constexpr BridgeStatus BRIDGE_REQUEST_FAILED = 6;
inline constexpr BridgeStatus BRIDGE_NOT_FOUND = 10;
inline constexpr BridgeStatus BRIDGE_TIMEOUT = 11;
inline constexpr BridgeStatus BRIDGE_NO_MEMORY = 15;

// How long the library may block, for a caller that must outwait it. A request with a wait ends
// within BridgeRequestWaitMs, a descriptor request within its header's 5 s time-out, and the
// request that the header sends with no limit within BridgeUnlimitedRequestBoundMs.
inline constexpr std::uint32_t BridgeRequestWaitMs = 5000;
inline constexpr std::uint32_t BridgeUnlimitedRequestBoundMs = 60000;
// The requests of one operation on a bridge with one vendor interface, as the operations make them:
// an open checks a handle it may already hold (language, manufacturer, the driver's name: 5), reads
// three descriptors, asks the interface's type and raises two lines; a close drops the lines; a
// description opens, reads the language table and three strings (2 requests each), and closes.
inline constexpr unsigned BridgeOpenRequests = 5 + 3 + 1 + 2;
inline constexpr unsigned BridgeCloseRequests = 2;
inline constexpr unsigned BridgeDescribeRequests = BridgeOpenRequests + 2 + 3 * 2 + BridgeCloseRequests;

// One open bridge interface.
struct BridgeHandle {
    platform::usb::DeviceFile deviceFile = platform::usb::InvalidDeviceFile;
    std::array<std::uint8_t, 18> deviceDescriptor{};
    std::vector<std::uint8_t> configDescriptor;  // wTotalLength bytes, or none
    std::uint32_t configDescriptorLength = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t endpointCount = 0;
    std::uint8_t bulkInEndpoint = 0;
    std::uint8_t outEndpoint = 0;
    std::uint8_t otherInEndpoint = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceType = 0;
    std::array<char, 256> instanceId{};
};

// The description of one interface (the caller owns it).
struct BridgeDeviceRecord {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t interfaceCount = 0;
    char manufacturer[256] = {};
    char product[256] = {};
    char serialNumber[256] = {};
    char location[256] = {};
    std::uint32_t interfaceTypes[5] = {};
    std::uint32_t interfaceClasses[5] = {};
    std::uint32_t channelNumber = 0;
};

// The operations the program uses. An interface index is a 0-based position among the present
// interfaces of the bridge's class, valid until interfaces arrive or leave. A vendor/product pair
// is one value: the vendor ID in the low 16 bits, the product ID in the high 16 bits.
BridgeStatus BridgeCountInterfaces(std::uint8_t* count);
BridgeStatus BridgeListMatching(std::uint32_t vendorProduct, std::uint8_t* indexes, BridgeDeviceRecord* records,
                                std::uint8_t* count, std::uint8_t capacity);
BridgeStatus BridgeDescribe(std::uint8_t index, BridgeDeviceRecord* record);
BridgeStatus BridgeOpen(std::uint8_t index, BridgeHandle** handle);
BridgeStatus BridgeClose(BridgeHandle* handle);
BridgeStatus BridgeSetConfigAccess(BridgeHandle* handle, bool enable);
BridgeStatus BridgeReadConfigBlock(BridgeHandle* handle, std::uint8_t* block512);
BridgeStatus BridgeRestart(BridgeHandle* handle);

// What the operations are built on, open to tests.
// One control request through the driver, with `length` data bytes (setup.wLength is not read);
// `waitMs` 0 means no limit.
BridgeStatus BridgeControlRequest(BridgeHandle* handle, const UsbSetup& setup, std::uint8_t* data,
                                  std::uint16_t length, std::uint32_t waitMs);
// The language ID strings are asked for in: 0x0409 when the device offers it, else its first.
std::uint16_t BridgeLanguageId(BridgeHandle* handle);
// String descriptor `index` in `language` as 8-bit text into `destination` (256 bytes); left as
// it was when the string cannot be read or the reply is a language table.
void BridgeReadString(BridgeHandle* handle, std::uint8_t index, std::uint16_t language, char* destination);
// Reads the interface, type and endpoints of the last interface of the handle's configuration.
BridgeStatus BridgeParseConfiguration(BridgeHandle* handle);
// The instance ID of the interface the handle was opened on ("" for no handle); for diagnostics.
const char* BridgeInstanceId(const BridgeHandle* handle);

// What the configuration check needs to see the interfaces BridgeListMatching passed over, since
// an interface that cannot be described shows no IDs of its own (the listing passes it over as
// no match). Neither changes the listing or the parse.
//
// Why the last BridgeListMatching could not describe interface `index`: the status of the open
// that BridgeDescribe reports as 4 whatever it was (3 for a configuration the parse refuses, 4 for
// a device file that cannot be opened, 6 for a descriptor that cannot be read, ...). 0 when that
// listing described the interface or did not come to it, and before any listing.
BridgeStatus BridgeListingFailure(std::uint8_t index);
// The platform's instance ID and location text of interface `index` (each at most 255 characters
// and a NUL, into 256 bytes; the location empty when the platform has none), taken from the list
// of present interfaces without opening the interface. 5 for a null pointer or when the list
// cannot be made or the ID cannot be read; 10 when `index` is past the last interface.
BridgeStatus BridgeInterfaceIdentity(std::uint8_t index, char* instanceId, char* location);
// The number of handles in the list of open handles.
std::size_t BridgeOpenHandleCount();
// The line-state byte (bit 0 DTR, bit 1 RTS) shared by every handle.
std::uint8_t BridgeLineState();
