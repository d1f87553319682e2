/*
 * Reaches a USB bridge's interfaces through the platform's device layer, to list them, open them,
 * read their descriptors and send them control requests. A control transfer travels as one block,
 * a DriverTransferHeader followed by the data bytes, which serves for both input and output. An
 * open runs from OpenDeviceFileOf through the device and configuration descriptors to
 * BridgeParseConfiguration, and only a handle that passes all of these joins g_openHandles. That
 * list owns the handles: closing, restarting and the configuration requests refuse a handle that
 * is not in it. A listing opens, describes and closes one interface after another and keeps the
 * reason for each failed open until the next listing.
 */
#include "bridge/bridgelib.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "bridge/bridgeconstants.h"

namespace {

namespace usb = platform::usb;
using std::chrono::milliseconds;

constexpr std::uint32_t kRequestWaitMs = BridgeRequestWaitMs;
// The header's time-out of a standard descriptor request, in seconds: as long as a request with a wait.
constexpr std::uint32_t kDescriptorHeaderTimeout = 5;
// A request sent with "no limit" (the configuration-access request carries 0 in its header)
// still ends here: a driver that never completes it fails the check instead of holding the
// worker for good. Unlocking the configuration memory is quick on a working bridge; a minute
// leaves a slow one all the room it needs.
constexpr milliseconds kUnlimitedRequestBound{BridgeUnlimitedRequestBoundMs};

// Device descriptor fields.
constexpr std::size_t kIdVendor = 8, kIdProduct = 10, kIManufacturer = 14, kIProduct = 15, kISerialNumber = 16;

// The id is compared as a whole 256-byte array, so the bytes after the terminator count too.
// OpenDeviceFileOf zeroes the array before filling it for that reason.
struct OpenNode {
    std::array<char, 256> instanceId;
    BridgeHandle* handle;
};

// The process-wide state: callers use the library from one thread at a time.
std::vector<OpenNode> g_openHandles;
// The line bits last asked for, kept once for the process and not per handle. Each request sends
// the whole byte, so changing one line repeats the state of the other.
std::uint8_t g_lineState = 0;
// Written by OpenDeviceFileOf and read by DescribeInterface straight after its open. Another open
// in between would replace the text.
char g_lastLocation[512] = {};
// Per interface index, the status of the open that kept the last listing from describing it.
BridgeStatus g_listingFailure[256] = {};

// Compares addresses only and never reads through the pointer, so it can be asked about a handle
// that has already been released.
bool InOpenList(const BridgeHandle* handle) {
    return handle != nullptr && std::any_of(g_openHandles.begin(), g_openHandles.end(),
                                            [&](const OpenNode& node) { return node.handle == handle; });
}

// Leaves g_openHandles alone and sends no line-state request. A caller that releases a listed
// handle must remove its node as well, or the list keeps a dangling pointer.
void ReleaseHandle(BridgeHandle* handle) {
    usb::Current().CloseDeviceFile(handle->deviceFile);
    delete handle;
}

// An overlapped driver request with a wait (0: no limit). `outSize` is the room in, the bytes
// returned out.
BridgeStatus DriverRequest(usb::DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                           std::uint32_t* outSize, std::uint32_t waitMs) {
    if (file == usb::InvalidDeviceFile) return BRIDGE_INVALID_ARGUMENT;
    // Only the wait given to the platform is replaced here; a 0 in the transfer header has already
    // been encoded into the block and goes out as it is.
    const milliseconds wait = waitMs == 0 ? kUnlimitedRequestBound : milliseconds(waitMs);
    const usb::IoResult result = usb::Current().IoControl(file, code, in, inSize, out, *outSize, wait);
    // Refused leaves *outSize at the room passed in, while the other failures set it to 0.
    // BridgeControlRequest folds all of them into BRIDGE_REQUEST_FAILED, so its callers do not see
    // the difference.
    switch (result.status) {
        case usb::Status::Ok: *outSize = result.bytes; return BRIDGE_SUCCESS;
        case usb::Status::Refused: return BRIDGE_TIMEOUT;
        case usb::Status::Failed: *outSize = 0; return BRIDGE_REQUEST_FAILED;
        default: *outSize = 0; return BRIDGE_TIMEOUT;  // not completed in time (or the program closes)
    }
}

// A synchronous request with one block for input and output: success only when the driver
// returned exactly the block's size.
BridgeStatus DriverRequestSync(usb::DeviceFile file, std::uint32_t code, std::uint8_t* block, std::uint32_t size) {
    if (file == usb::InvalidDeviceFile) return BRIDGE_INVALID_ARGUMENT;
    const usb::IoResult result = usb::Current().IoControlSync(file, code, block, size, block, size);
    // The size includes the header: for an 18-byte descriptor the driver must report
    // DriverTransferHeader::Size + 18 bytes, and a shorter reply is a failure. Callers therefore
    // have to ask for the exact length of a descriptor.
    return result.status == usb::Status::Ok && result.bytes == size ? BRIDGE_SUCCESS : BRIDGE_REQUEST_FAILED;
}

// The header of a control request with `length` data bytes.
DriverTransferHeader ControlHeader(UsbSetup setup, std::uint16_t length, std::uint32_t timeout) {
    // The setup is a copy, so callers can leave wLength out and the data length is stated in one
    // place.
    setup.wLength = length;
    return DriverTransferHeader::For(setup, timeout);
}

// GET_DESCRIPTOR through the driver; on success the `length` data bytes are in `data`.
BridgeStatus DescriptorRequest(BridgeHandle* handle, std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t length,
                               std::uint8_t* data) {
    const std::uint32_t size = DriverTransferHeader::Size + length;
    // Zero-filled, since the data part goes to the driver too, although a read has nothing to
    // send.
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[size]());
    if (block == nullptr) return BRIDGE_NO_MEMORY;
    ControlHeader({USB_DIR_IN, USB_REQUEST_GET_DESCRIPTOR, wValue, wIndex}, length, kDescriptorHeaderTimeout)
        .Encode(block.get());
    const BridgeStatus status = DriverRequestSync(handle->deviceFile, BRIDGE_IOCTL_CONTROL_TRANSFER, block.get(), size);
    // On failure the caller's buffer is untouched, so one that was zeroed beforehand still reads
    // as empty.
    if (status == BRIDGE_SUCCESS && length > 0) std::memcpy(data, block.get() + DriverTransferHeader::Size, length);
    return status;
}

void LineStateRequest(BridgeHandle* handle, std::uint8_t line, bool on) {
    g_lineState = on ? static_cast<std::uint8_t>(g_lineState | line) : static_cast<std::uint8_t>(g_lineState & ~line);
    std::uint16_t wValue = g_lineState;
    // The interface bit is added only when DTR is raised, and only to the value sent. It never
    // enters g_lineState, so later requests do not carry it.
    if (line == USB_LINE_DTR && on)
        wValue = static_cast<std::uint16_t>(wValue | BridgeInterfaceBit(handle->interfaceNumber));
    const UsbSetup lineState{USB_TYPE_CLASS, USB_REQUEST_SET_CONTROL_LINE_STATE, wValue, handle->interfaceNumber};
    // The result is dropped on purpose of flow: a device that rejects the line state fails neither
    // the open nor the close.
    BridgeControlRequest(handle, lineState, nullptr, 0, kRequestWaitMs);
}

// The first half of an open: the device file of interface `index` and what the platform says of it.
BridgeStatus OpenDeviceFileOf(std::uint8_t index, BridgeHandle* handle) {
    std::uint8_t count = 0;
    BridgeCountInterfaces(&count);
    // With 3 interfaces present, indexes 0 to 2 pass and 3 is not found.
    if (count == 0 || index > count - 1) return BRIDGE_NOT_FOUND;
    usb::Usb& layer = usb::Current();
    usb::InterfaceList* interfaces = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    if (interfaces == nullptr) return BRIDGE_INVALID_ARGUMENT;
    // Frees the list on each return below, including the early ones.
    std::unique_ptr<usb::InterfaceList, void (*)(usb::InterfaceList*)> release(
        interfaces, [](usb::InterfaceList* list) { usb::Current().DestroyInterfaceList(list); });
    // The list is taken anew after the count, so an interface that has left in between is caught
    // here.
    if (layer.EnumInterface(interfaces, index) != usb::ERROR_SUCCESS) return BRIDGE_INVALID_ARGUMENT;
    std::uint32_t required = 0;
    // The first call offers no buffer and only asks for the size. Its result is not needed,
    // because a size still at 0 means there is no path.
    layer.GetInterfacePath(interfaces, index, nullptr, 0, &required);
    if (required == 0) return BRIDGE_INVALID_ARGUMENT;
    std::unique_ptr<char[]> path(new (std::nothrow) char[required]);
    if (path == nullptr) return BRIDGE_NO_MEMORY;
    if (layer.GetInterfacePath(interfaces, index, path.get(), required, &required) != usb::ERROR_SUCCESS)
        return BRIDGE_INVALID_ARGUMENT;
    const usb::DeviceFile file = layer.OpenDeviceFile(std::string_view(path.get()));
    // Both buffers are offered whole: the platform's text includes its terminator.
    handle->instanceId.fill(0);
    layer.GetInterfaceInstanceId(interfaces, index, handle->instanceId.data(),
                                 static_cast<std::uint32_t>(handle->instanceId.size()), &required);
    std::memset(g_lastLocation, 0, sizeof(g_lastLocation));
    layer.GetInterfaceLocation(interfaces, index, g_lastLocation, sizeof(g_lastLocation), &required);
    // The failed open is reported only after the id and location have been read, so both are
    // filled even then. deviceFile is set on success alone, which is why BridgeOpen just deletes
    // the handle when this function fails.
    if (file == usb::InvalidDeviceFile) return BRIDGE_OPEN_FAILED;
    handle->deviceFile = file;
    return BRIDGE_SUCCESS;
}

// Whether an open handle still answers: its manufacturer string or the driver's name for it.
bool StillAnswers(BridgeHandle* existing) {
    // Both buffers start zeroed and stay so when a request fails, so a first byte other than 0
    // proves an answer. Either text is enough, as a working device may have no manufacturer
    // string.
    char manufacturer[256] = {};
    BridgeReadString(existing, existing->deviceDescriptor[kIManufacturer], BridgeLanguageId(existing), manufacturer);
    std::uint8_t name[BRIDGE_NAME_BLOCK_BYTES] = {};
    std::uint32_t size = sizeof(name);
    DriverRequest(existing->deviceFile, BRIDGE_IOCTL_NAME, name, sizeof(name), name, &size, kRequestWaitMs);
    name[sizeof(name) - 1] = 0;
    return manufacturer[0] != '\0' || name[0] != 0;
}

}  // namespace

BridgeStatus BridgeCountInterfaces(std::uint8_t* count) {
    if (count == nullptr) return BRIDGE_INVALID_ARGUMENT;
    usb::Usb& layer = usb::Current();
    std::uint32_t found = 0;
    // Without a list, found stays 0 and the caller gets a count of 0 with BRIDGE_NOT_FOUND.
    if (usb::InterfaceList* interfaces = layer.GetPresentInterfaces(BridgeInterfaceClassGuid)) {
        // A failure other than the end of the list is passed over; the list ends within 2^16.
        for (std::uint32_t index = 0; index < 0x10000; ++index) {
            const std::uint32_t result = layer.EnumInterface(interfaces, index);
            if (result == usb::ERROR_NO_MORE_ITEMS) break;
            if (result == usb::ERROR_SUCCESS) ++found;
        }
        layer.DestroyInterfaceList(interfaces);
    }
    *count = static_cast<std::uint8_t>(found);
    return *count == 0 ? BRIDGE_NOT_FOUND : BRIDGE_SUCCESS;
}

// `data` serves both directions: it is copied into the block before the request and overwritten
// from the block after a successful one. It may be null when there are no data bytes. The handle
// is not looked up in the open list, because BridgeOpen already uses this while parsing a handle
// that is not listed yet.
BridgeStatus BridgeControlRequest(BridgeHandle* handle, const UsbSetup& setup, std::uint8_t* data,
                                  std::uint16_t length, std::uint32_t waitMs) {
    if (handle == nullptr) return BRIDGE_INVALID_ARGUMENT;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[DriverTransferHeader::Size + length]());
    if (block == nullptr) return BRIDGE_NO_MEMORY;
    ControlHeader(setup, length, waitMs).Encode(block.get());
    if (data != nullptr && length > 0) std::memcpy(block.get() + DriverTransferHeader::Size, data, length);
    const std::uint32_t blockSize = DriverTransferHeader::Size + length;
    std::uint32_t returned = blockSize;
    // DriverRequest returns only once the request has ended, so the block outlives it.
    if (DriverRequest(handle->deviceFile, BRIDGE_IOCTL_CONTROL_TRANSFER, block.get(), blockSize, block.get(),
                      &returned, waitMs) != BRIDGE_SUCCESS)
        return BRIDGE_REQUEST_FAILED;
    // The full `length` is copied back, not just what was returned. The block was loaded from
    // `data`, so bytes the driver did not write come back as the caller passed them.
    if (returned > 0 && data != nullptr && length > 0)
        std::memcpy(data, block.get() + DriverTransferHeader::Size, length);
    return BRIDGE_SUCCESS;
}

// Reads the string descriptor 0 twice, first 2 bytes for its length and then exactly that length.
// US English (0x0409) wins wherever it stands in the table; otherwise the first language is taken,
// and 0 means none could be read.
std::uint16_t BridgeLanguageId(BridgeHandle* handle) {
    std::uint8_t head[2] = {};
    if (DescriptorRequest(handle, 0x0300, 0, 2, head) != BRIDGE_SUCCESS) return 0;
    const std::uint8_t bLength = head[0];
    if (bLength < 2) return 0;  // no room even for the header: no language at all
    std::uint8_t table[256] = {};
    if (DescriptorRequest(handle, 0x0300, 0, bLength, table) != BRIDGE_SUCCESS) return 0;
    // Two header bytes, then two per language: a bLength of 6 gives 2 languages, at offsets 2 and
    // 4. The 256-byte table holds any length that fits bLength.
    const int count = (bLength - 2) / 2;
    std::uint16_t first = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t language = LoadLe16(table + 2 + 2 * i);
        if (i == 0) first = language;
        if (language == 0x0409) return language;
    }
    return first;
}

// `destination` must have room for 256 bytes. A failed request, an empty string or a reply of
// another type returns before it is touched, so callers that test the text must clear it first.
void BridgeReadString(BridgeHandle* handle, std::uint8_t index, std::uint16_t language, char* destination) {
    std::uint8_t head[2] = {};
    if (DescriptorRequest(handle, static_cast<std::uint16_t>(0x0300 + index), language, 2, head) != BRIDGE_SUCCESS)
        return;
    const std::uint8_t bLength = head[0];
    if (bLength <= 2) return;
    std::uint8_t reply[256] = {};
    if (DescriptorRequest(handle, static_cast<std::uint16_t>(0x0300 + index), language, bLength, reply) != BRIDGE_SUCCESS ||
        reply[1] != 3)
        return;
    std::memset(destination, 0, 256);
    // Index 0 answers with the language table, not a text.
    if (LoadLe16(reply + 2) == language || bLength == 4) return;
    const int units = (bLength - 2) / 2;
    // Keeps the low byte of each UTF-16 unit: 0x0041 becomes 'A', and 0x20AC becomes 0xAC. The
    // longest reply, 255 bytes, gives 126 units, so the zeros set above still terminate the text.
    for (int i = 0; i < units; ++i) destination[i] = static_cast<char>(reply[2 + 2 * i]);
}

// Walks interface descriptors, each followed by its endpoints. With several interfaces the fields
// of the last one stand, while endpointCount adds up over all. One interface with three 7-byte
// endpoints is 39 bytes long, and the cursor goes 9, 18, 25, 32, 39.
BridgeStatus BridgeParseConfiguration(BridgeHandle* handle) {
    handle->interfaceNumber = 0;
    handle->endpointCount = 0;
    handle->bulkInEndpoint = 0;
    handle->outEndpoint = 0;
    const std::uint32_t length = std::min<std::uint32_t>(handle->configDescriptorLength,
                                                          static_cast<std::uint32_t>(handle->configDescriptor.size()));
    const std::uint8_t* data = handle->configDescriptor.data();
    // A descriptor must hold the fields read from it, move the cursor on, and end within the
    // data; one that does not is malformed.
    auto fits = [&](std::uint32_t at, std::uint32_t need) {
        // The order matters: data[at] may be read only once the first test has shown that it lies
        // within the data. Requiring data[at] >= need also rules out a length of 0, which would
        // keep the loop in place for good.
        return at + need <= length && data[at] >= need && at + data[at] <= length;
    };
    if (length == 0) return BRIDGE_BAD_DESCRIPTOR;
    // Steps over the 9-byte configuration header. A configuration with nothing after it is
    // rejected.
    std::uint32_t cursor = 9;
    if (cursor >= length) return BRIDGE_BAD_DESCRIPTOR;
    while (cursor < length) {
        if (!fits(cursor, 9) || data[cursor + 1] != 4) return BRIDGE_BAD_DESCRIPTOR;
        handle->interfaceNumber = data[cursor + 2];
        const std::uint8_t endpoints = data[cursor + 4];
        handle->interfaceClass = data[cursor + 5];
        // This class does not tell the type in its descriptor, so the device itself is asked. An
        // unanswered query gives type 0 and does not fail the parse.
        if (handle->interfaceClass == BRIDGE_TYPE_QUERY_CLASS) {
            std::uint8_t type = 0;
            const UsbSetup query{USB_DIR_IN | USB_TYPE_VENDOR, BRIDGE_REQUEST_INTERFACE_TYPE,
                                 BridgeInterfaceBit(handle->interfaceNumber), 0};
            if (BridgeControlRequest(handle, query, &type, 1, kRequestWaitMs) != BRIDGE_SUCCESS) type = 0;
            handle->interfaceType = type;
        } else {
            handle->interfaceType = data[cursor + 6];
        }
        cursor += data[cursor];
        // Data that ends right after an interface descriptor is accepted, even if that descriptor
        // announced endpoints.
        if (cursor >= length) return BRIDGE_SUCCESS;
        bool classSpecific = false;
        for (std::uint8_t e = 0; e < endpoints; ++e) {
            // At most one class-specific descriptor is skipped before each endpoint; after it an
            // endpoint descriptor (type 5) must follow.
            if (fits(cursor, 2) && (data[cursor + 1] == 0x20 || data[cursor + 1] == 0x21)) {
                cursor += data[cursor];
                classSpecific = true;
            }
            if (!fits(cursor, 4) || data[cursor + 1] != 5) return BRIDGE_BAD_DESCRIPTOR;
            const std::uint8_t address = data[cursor + 2];
            // Bit 7 of the address marks an IN endpoint, and attribute value 2 a bulk one. Address
            // 0x81 with attributes 2 becomes bulkInEndpoint, 0x82 with 3 otherInEndpoint, and 0x01
            // outEndpoint.
            if ((address & 0x80) != 0) {
                if (data[cursor + 3] == 2) handle->bulkInEndpoint = address;
                else handle->otherInEndpoint = address;
            } else {
                handle->outEndpoint = address;
            }
            ++handle->endpointCount;
            cursor += data[cursor];
            if (cursor >= length) break;
        }
        // A class-specific descriptor may also trail the endpoints. It has to be stepped over
        // here, because the outer loop accepts nothing but an interface descriptor next.
        if (classSpecific && cursor < length && fits(cursor, 2) &&
            (data[cursor + 1] == 0x20 || data[cursor + 1] == 0x21))
            cursor += data[cursor];
    }
    return BRIDGE_SUCCESS;
}

// Opening an interface that is already open hands out the same pointer again. No count of opens is
// kept, so a single BridgeClose ends the handle for everyone who holds it.
BridgeStatus BridgeOpen(std::uint8_t index, BridgeHandle** out) {
    if (out == nullptr) return BRIDGE_INVALID_ARGUMENT;
    *out = nullptr;
    auto* handle = new (std::nothrow) BridgeHandle;
    if (handle == nullptr) return BRIDGE_NO_MEMORY;
    const BridgeStatus opened = OpenDeviceFileOf(index, handle);
    if (opened != BRIDGE_SUCCESS) {
        delete handle;
        return opened;
    }
    // The same interface already open: that handle again if it still answers; otherwise every
    // open handle is stale (the device has been away) and is dropped.
    for (const OpenNode& node : g_openHandles) {
        if (node.instanceId != handle->instanceId) continue;
        if (StillAnswers(node.handle)) {
            // The new device file served only to learn the instance id; the caller gets the
            // existing handle.
            ReleaseHandle(handle);
            *out = node.handle;
            return BRIDGE_SUCCESS;
        }
        // Pointers handed out earlier, for any interface, are invalid after this.
        for (const OpenNode& stale : g_openHandles) ReleaseHandle(stale.handle);
        g_openHandles.clear();
        // The loop must end here: clearing the vector has invalidated its iterators and `node`.
        break;
    }

    std::uint8_t* device = handle->deviceDescriptor.data();
    BridgeStatus status = DescriptorRequest(handle, 0x0100, 0, 18, device);
    if (status == BRIDGE_SUCCESS) {
        std::uint8_t head[9] = {};
        // The 9-byte header comes first for the total length at offset 2: bytes 27 00 mean 39. The
        // second request then asks for exactly that many bytes, header included.
        status = DescriptorRequest(handle, 0x0200, 0, 9, head);
        if (status == BRIDGE_SUCCESS) {
            const std::uint16_t total = LoadLe16(head + 2);
            try {
                handle->configDescriptor.assign(total, 0);
            } catch (const std::bad_alloc&) {
                status = BRIDGE_NO_MEMORY;
            }
            if (status == BRIDGE_SUCCESS) {
                status = DescriptorRequest(handle, 0x0200, 0, total, handle->configDescriptor.data());
                handle->configDescriptorLength = total;
            }
        }
    }
    if (status == BRIDGE_SUCCESS) status = BridgeParseConfiguration(handle);
    if (status != BRIDGE_SUCCESS) {
        // From here on the device file is open, so the handle has to go through ReleaseHandle and
        // not a plain delete.
        ReleaseHandle(handle);
        return status;
    }
    try {
        g_openHandles.push_back({handle->instanceId, handle});
    } catch (const std::bad_alloc&) {
        ReleaseHandle(handle);
        return BRIDGE_NO_MEMORY;
    }
    *out = handle;
    if (handle->interfaceType == BRIDGE_INTERFACE_UART) {
        LineStateRequest(handle, USB_LINE_RTS, true);
        LineStateRequest(handle, USB_LINE_DTR, true);
    }
    return BRIDGE_SUCCESS;
}

// The pointer leads into the handle itself and is valid only as long as the handle is.
const char* BridgeInstanceId(const BridgeHandle* handle) {
    return handle != nullptr ? handle->instanceId.data() : "";
}

BridgeStatus BridgeClose(BridgeHandle* handle) {
    if (handle == nullptr) return BRIDGE_SUCCESS;
    // A second close of the same handle ends here with BRIDGE_INVALID_ARGUMENT, whereas closing
    // null counts as success.
    if (!InOpenList(handle)) return BRIDGE_INVALID_ARGUMENT;
    if (handle->interfaceType == BRIDGE_INTERFACE_UART) {
        // The lines are dropped while the device file is still open, since the requests go through
        // it.
        LineStateRequest(handle, USB_LINE_RTS, false);
        LineStateRequest(handle, USB_LINE_DTR, false);
    }
    std::erase_if(g_openHandles, [&](const OpenNode& node) { return node.handle == handle; });
    ReleaseHandle(handle);
    return BRIDGE_SUCCESS;
}

namespace {

// BridgeDescribe, with the status of a failed open in *opened.
BridgeStatus DescribeInterface(std::uint8_t index, BridgeDeviceRecord* record, BridgeStatus* opened) {
    if (record == nullptr) return BRIDGE_INVALID_ARGUMENT;
    BridgeHandle* handle = nullptr;
    *opened = BridgeOpen(index, &handle);
    // Any failed open becomes BRIDGE_OPEN_FAILED; the precise reason is left in *opened, where
    // BridgeListMatching picks it up.
    if (*opened != BRIDGE_SUCCESS) return BRIDGE_OPEN_FAILED;
    const std::uint8_t* device = handle->deviceDescriptor.data();
    record->vendorId = LoadLe16(device + kIdVendor);
    record->productId = LoadLe16(device + kIdProduct);
    const std::uint16_t language = BridgeLanguageId(handle);
    BridgeReadString(handle, device[kIManufacturer], language, record->manufacturer);
    BridgeReadString(handle, device[kIProduct], language, record->product);
    BridgeReadString(handle, device[kISerialNumber], language, record->serialNumber);
    std::memset(record->location, 0, sizeof(record->location));
    // One byte less than the field is copied, so the zero set above always ends a location that
    // had to be cut.
    std::memcpy(record->location, g_lastLocation, sizeof(record->location) - 1);
    record->interfaceCount = 1;
    record->interfaceTypes[0] = handle->interfaceType;
    record->interfaceClasses[0] = handle->interfaceClass;
    // Interfaces 0 and 1 keep their number; 2 and above all give 2.
    record->channelNumber = std::min<std::uint32_t>(handle->interfaceNumber, 2);
    BridgeClose(handle);
    return BRIDGE_SUCCESS;
}

}  // namespace

BridgeStatus BridgeDescribe(std::uint8_t index, BridgeDeviceRecord* record) {
    BridgeStatus opened = BRIDGE_SUCCESS;
    return DescribeInterface(index, record, &opened);
}

BridgeStatus BridgeListMatching(std::uint32_t vendorProduct, std::uint8_t* indexes, BridgeDeviceRecord* records,
                                std::uint8_t* count, std::uint8_t capacity) {
    if (records == nullptr || indexes == nullptr || count == nullptr || capacity == 0) return BRIDGE_INVALID_ARGUMENT;
    *count = 0;
    // Failures of an earlier listing must not show through. Afterwards BRIDGE_SUCCESS also stands
    // for indexes this listing did not reach.
    std::fill(std::begin(g_listingFailure), std::end(g_listingFailure), BRIDGE_SUCCESS);
    std::uint8_t present = 0;
    if (BridgeCountInterfaces(&present) == BRIDGE_NOT_FOUND) return BRIDGE_NOT_FOUND;
    std::uint8_t matches = 0;
    // `capacity` limits the interface indexes tried as well as the matches: with 4, only
    // interfaces 0 to 3 are looked at. Indexes beyond the last interface fail to open and are
    // recorded as BRIDGE_NOT_FOUND.
    for (std::uint32_t j = 0; j < capacity; ++j) {
        BridgeDeviceRecord record{};
        BridgeStatus opened = BRIDGE_SUCCESS;
        if (DescribeInterface(static_cast<std::uint8_t>(j), &record, &opened) != BRIDGE_SUCCESS) {
            g_listingFailure[j] = opened;
            continue;
        }
        // The vendor is in the low half and the product in the high half: 0x00021234 asks for
        // vendor 0x1234, product 0x0002.
        if (record.vendorId != (vendorProduct & 0xFFFF) || record.productId != (vendorProduct >> 16)) continue;
        indexes[matches] = static_cast<std::uint8_t>(j);
        records[matches] = record;
        ++matches;
    }
    *count = matches;
    return matches == 0 ? BRIDGE_NOT_FOUND : BRIDGE_SUCCESS;
}

BridgeStatus BridgeSetConfigAccess(BridgeHandle* handle, bool enable) {
    if (!InOpenList(handle)) return BRIDGE_INVALID_ARGUMENT;
    const UsbSetup access{USB_TYPE_VENDOR, BRIDGE_REQUEST_CONFIG_ACCESS, ConfigAccessGuardWord,
                          enable ? ConfigAccessEnableWord : ConfigAccessDisableWord};
    // The last 0 asks for no limit, which DriverRequest turns into kUnlimitedRequestBound.
    return BridgeControlRequest(handle, access, nullptr, 0, 0);
}

BridgeStatus BridgeReadConfigBlock(BridgeHandle* handle, std::uint8_t* block512) {
    // `block512` needs room for ConfigBlockBytes bytes.
    if (!InOpenList(handle) || block512 == nullptr) return BRIDGE_INVALID_ARGUMENT;
    const UsbSetup read{USB_DIR_IN | USB_TYPE_VENDOR, BRIDGE_REQUEST_READ_CONFIG_BLOCK, 0, 0};
    return BridgeControlRequest(handle, read, block512, ConfigBlockBytes, kRequestWaitMs);
}

// Only sends the request. The handle stays in the open list and still has to be closed by the
// caller.
BridgeStatus BridgeRestart(BridgeHandle* handle) {
    if (!InOpenList(handle)) return BRIDGE_INVALID_ARGUMENT;
    const UsbSetup restart{USB_TYPE_VENDOR, BRIDGE_REQUEST_RESTART, ConfigAccessGuardWord, RestartWord};
    return BridgeControlRequest(handle, restart, nullptr, 0, kRequestWaitMs);
}

BridgeStatus BridgeListingFailure(std::uint8_t index) { return g_listingFailure[index]; }

// Reads the id and location without opening the device file, so it can name an interface whose
// open fails. Both buffers must hold 256 bytes.
BridgeStatus BridgeInterfaceIdentity(std::uint8_t index, char* instanceId, char* location) {
    if (instanceId == nullptr || location == nullptr) return BRIDGE_INVALID_ARGUMENT;
    usb::Usb& layer = usb::Current();
    usb::InterfaceList* interfaces = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    if (interfaces == nullptr) return BRIDGE_INVALID_ARGUMENT;
    std::unique_ptr<usb::InterfaceList, void (*)(usb::InterfaceList*)> release(
        interfaces, [](usb::InterfaceList* list) { usb::Current().DestroyInterfaceList(list); });
    const std::uint32_t taken = layer.EnumInterface(interfaces, index);
    if (taken == usb::ERROR_NO_MORE_ITEMS) return BRIDGE_NOT_FOUND;
    if (taken != usb::ERROR_SUCCESS) return BRIDGE_INVALID_ARGUMENT;
    char id[256] = {};
    std::uint32_t required = 0;
    if (layer.GetInterfaceInstanceId(interfaces, index, id, sizeof(id), &required) != usb::ERROR_SUCCESS)
        return BRIDGE_INVALID_ARGUMENT;
    std::memcpy(instanceId, id, sizeof(id));
    // As an open reads it: at most 512 bytes from the platform, cut to 255 characters.
    char where[512] = {};
    std::memset(location, 0, 256);
    // A missing location is no error: the caller gets an empty text and BRIDGE_SUCCESS.
    if (layer.GetInterfaceLocation(interfaces, index, where, sizeof(where), &required) == usb::ERROR_SUCCESS)
        std::memcpy(location, where, 255);
    return BRIDGE_SUCCESS;
}

std::size_t BridgeOpenHandleCount() { return g_openHandles.size(); }

// The state last requested, whether or not the device accepted it.
std::uint8_t BridgeLineState() { return g_lineState; }
