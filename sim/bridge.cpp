#include "sim/bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/usb/transfer_block.h"

namespace sim {
namespace {

namespace driver = platform::usb::driver;

constexpr std::uint8_t kInterfaceNumber = 0;

// Low byte first, the order USB descriptors use: 0x0200 is appended as 00 02.
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// UTF-8 text as the UTF-16 code units of a string descriptor.
std::vector<std::uint16_t> Utf16(const std::string& utf8) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i++]);
        std::uint32_t code = c;
        int extra = 0;
        // Tested from the highest lead byte down, because 0xF0 would also pass the two lower
        // tests.
        if (c >= 0xF0) { code = c & 0x07u; extra = 3; }
        else if (c >= 0xE0) { code = c & 0x0Fu; extra = 2; }
        else if (c >= 0xC0) { code = c & 0x1Fu; extra = 1; }
        // The size test ends a sequence that the text cuts short, so no byte past the end is read.
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
        }
        // Codes above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
        // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
    }
    return units;
}

std::vector<std::uint8_t> StringDescriptor(const std::vector<std::uint16_t>& units) {
    // The length byte counts itself and the type byte 3, then two bytes a unit: "AB" gives 6, 3,
    // 'A', 0, 'B', 0.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
    for (std::uint16_t unit : units) Put16(&d, unit);
    return d;
}

std::string Hex4(std::uint16_t value) {
    // Four digits and the terminating NUL; a 16-bit value cannot need more, and 0x1A is padded to
    // "001A".
    char text[5];
    std::snprintf(text, sizeof(text), "%04X", value);
    return text;
}

}  // namespace

std::uint16_t BridgeVendorIdOfBuild() { return BRIDGE_VENDOR_ID; }
std::uint16_t BridgeProductIdOfBuild() { return BRIDGE_PRODUCT_ID; }
const platform::Guid& BridgeInterfaceClassOfBuild() { return BridgeInterfaceClassGuid; }

ConfigurationBlock MakeConfigBlock(std::optional<std::uint8_t> fill, const std::vector<std::uint32_t>& words,
                                   bool badChecksum) {
    // Zeroed first, so the space behind a short word list reads as zero.
    ConfigurationBlock block{};
    std::memcpy(block.data(), "QCFGv001", 8);  // the first eight bytes are not summed
    // A given fill wins over words, and a fill of 0 still counts as given because the optional
    // holds a value.
    if (fill) {
        std::fill(block.begin() + ConfigSummedOffset, block.end(), *fill);
    } else if (!words.empty()) {
        // 125 words of 4 bytes fill the 500 bytes from offset 12 to 511; further words are
        // ignored, as they would run past the block.
        for (std::size_t i = 0; i < words.size() && i < 125; ++i) {
            StoreLe32(block.data() + ConfigSummedOffset + 4 * i, words[i]);
        }
    } else {
        // Words that carry into every bit and wrap the sum, so a checker that adds bytes, or adds
        // without wrapping, gets another answer.
        std::uint32_t word = 0x9E3779B9;
        for (std::size_t at = ConfigSummedOffset; at < block.size(); at += 4) {
            StoreLe32(block.data() + at, word);
            // Unsigned arithmetic wraps modulo 2^32, so the pattern is the same on each call.
            word = word * 1664525u + 1013904223u;
        }
    }
    // Comes last because the sum depends on the words stored above.
    StoreLe32(block.data() + ConfigChecksumOffset, ConfigBlockChecksum(block) + (badChecksum ? 1u : 0u));
    return block;
}

std::string BridgeDeviceInstanceId(const BridgeConfig& config) {
    return "USB\\VID_" + Hex4(config.vendorId) + "&PID_" + Hex4(config.productId) + "\\" + config.location;
}

// The MI_00 part is fixed text that matches kInterfaceNumber, so the two have to change together.
std::string BridgeInterfaceInstanceId(const BridgeConfig& config) {
    return "USB\\VID_" + Hex4(config.vendorId) + "&PID_" + Hex4(config.productId) + "&MI_00\\" +
           config.location;
}

BridgeDevice::BridgeDevice(const BridgeConfig& config) : m_config(&config) {
    // Strings get indexes 1, 2, 3 in this order; an empty one has none (index 0 in the device
    // descriptor).
    std::vector<std::uint8_t> languages{0, 3};
    for (std::uint16_t language : config.languages) Put16(&languages, language);
    languages[0] = static_cast<std::uint8_t>(languages.size());
    m_strings.push_back(std::move(languages));
    std::uint8_t index[3] = {};
    const std::string* texts[3] = {&config.manufacturer, &config.product, &config.serialNumber};
    for (int i = 0; i < 3; ++i) {
        if (texts[i]->empty()) continue;
        index[i] = static_cast<std::uint8_t>(m_strings.size());
        m_strings.push_back(StringDescriptor(Utf16(*texts[i])));
    }

    std::vector<std::uint8_t>& d = m_deviceDescriptor;
    d = {18, 1};
    Put16(&d, 0x0200);              // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol per interface; 64-byte EP0
    Put16(&d, config.vendorId);
    Put16(&d, config.productId);
    Put16(&d, 0x0100);  // bcdDevice
    d.insert(d.end(), {index[0], index[1], index[2], 1});

    const bool typeByQuery = config.interfaceClass == BRIDGE_TYPE_QUERY_CLASS;
    std::vector<std::uint8_t>& c = m_configuration;
    c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};  // wTotalLength below; one interface, bus-powered, 100 mA
    c.insert(c.end(), {9, 4, kInterfaceNumber, 0, 3, config.interfaceClass,
                       static_cast<std::uint8_t>(typeByQuery ? 0 : config.interfaceType), 0, 0});
    // A CDC header functional descriptor, where the parse expects an endpoint.
    if (config.malformedConfiguration) c.insert(c.end(), {5, 0x24, 0x00, 0x10, 0x01});
    c.insert(c.end(), {7, 5, 0x81, 3, 16, 0, 1});   // interrupt IN: line-status notices
    c.insert(c.end(), {7, 5, 0x82, 2, 64, 0, 0});   // bulk IN
    c.insert(c.end(), {7, 5, 0x02, 2, 64, 0, 0});   // bulk OUT
    if (config.compositeCdcAcm) {
        c[4] = 3;  // bNumInterfaces: the vendor interface and the two of the ACM function
        // The ACM function as a composite device shows it: an interface association of interfaces
        // 1 and 2 (CDC, ACM, AT commands), the communication interface with its header, call
        // management, ACM and union functional descriptors and its notification endpoint, then the
        // data interface with its two bulk endpoints.
        c.insert(c.end(), {8, 0x0B, 1, 2, 0x02, 0x02, 0x01, 0});
        c.insert(c.end(), {9, 4, 1, 0, 1, 0x02, 0x02, 0x01, 0});
        c.insert(c.end(), {5, 0x24, 0x00, 0x10, 0x01});  // header, CDC 1.10
        c.insert(c.end(), {5, 0x24, 0x01, 0x00, 0x02});  // call management: data interface 2
        c.insert(c.end(), {4, 0x24, 0x02, 0x02});        // ACM: line coding and serial state
        c.insert(c.end(), {5, 0x24, 0x06, 0x01, 0x02});  // union: master 1, slave 2
        c.insert(c.end(), {7, 5, 0x83, 3, 10, 0, 9});    // interrupt IN: serial state
        c.insert(c.end(), {9, 4, 2, 0, 2, 0x0A, 0x00, 0x00, 0});
        c.insert(c.end(), {7, 5, 0x84, 2, 64, 0, 0});    // bulk IN
        c.insert(c.end(), {7, 5, 0x04, 2, 64, 0, 0});    // bulk OUT
    }
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
}

std::optional<std::vector<std::uint8_t>> BridgeDevice::Descriptor(const UsbSetup& setup) const {
    // The high byte of wValue is the descriptor type and the low byte its index, so 0x0302 asks
    // for string 2.
    const std::uint8_t type = static_cast<std::uint8_t>(setup.wValue >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(setup.wValue);
    if (type == 1 && index == 0) return m_deviceDescriptor;
    if (type == 2 && index == 0) return m_configuration;
    // Strings are answered in whatever language is asked, as many single-language devices do.
    if (type == 3 && index < m_strings.size()) return m_strings[index];
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> BridgeDevice::Control(const UsbSetup& setup, Effect* effect) {
    const BridgeConfig& config = *m_config;
    // The kind still holds the recipient, which is why the line-state request below is matched
    // both with and without the interface recipient.
    const std::uint8_t type = UsbRequestKind(setup.bmRequestType);
    const bool toHost = setup.DeviceToHost();
    if (toHost && type == 0x00 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR) return Descriptor(setup);
    if (toHost && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_INTERFACE_TYPE) {
        // The request names its interface as a bit in wValue; one for another interface stalls.
        if (setup.wValue != BridgeInterfaceBit(kInterfaceNumber)) return std::nullopt;
        return std::vector<std::uint8_t>{config.interfaceType};
    }
    if (toHost && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_READ_CONFIG_BLOCK) {
        // Access starts out off, and LeftBus turns it off again, so the host has to enable it anew
        // after a return to the bus.
        if (!m_configAccess) return std::nullopt;  // configuration memory stays locked
        return std::vector<std::uint8_t>(config.configBlock.begin(), config.configBlock.end());
    }
    if (!toHost && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_CONFIG_ACCESS &&
        setup.wValue == ConfigAccessGuardWord) {
        // With the right guard word but an unknown wIndex the request stalls and the flag keeps
        // its value. A wrong guard word matches no branch and stalls at the end.
        if (setup.wIndex == ConfigAccessEnableWord) m_configAccess = true;
        else if (setup.wIndex == ConfigAccessDisableWord) m_configAccess = false;
        else return std::nullopt;
        return std::vector<std::uint8_t>{};
    }
    if (!toHost && type == USB_TYPE_VENDOR && setup.bRequest == BRIDGE_REQUEST_RESTART &&
        setup.wValue == ConfigAccessGuardWord && setup.wIndex == RestartWord) {
        // The access flag is not touched here; it falls when LeftBus is called.
        effect->kind = Effect::Kind::LeaveBus;
        return std::vector<std::uint8_t>{};
    }
    if (!toHost && (type == USB_TYPE_CLASS || type == (USB_TYPE_CLASS | USB_RECIPIENT_INTERFACE)) &&
        setup.bRequest == USB_REQUEST_SET_CONTROL_LINE_STATE &&
        setup.wIndex == kInterfaceNumber) {
        // Bit 15 of wValue names the interface (the library sets it with DTR); bits 0 and 1 are
        // DTR and RTS.
        effect->kind = Effect::Kind::LineState;
        // Each request states both lines at once: a wValue of 0x0001 raises DTR and drops RTS.
        effect->dtr = (setup.wValue & USB_LINE_DTR) != 0;
        effect->rts = (setup.wValue & USB_LINE_RTS) != 0;
        return std::vector<std::uint8_t>{};
    }
    return std::nullopt;
}

BridgeDevice::Outcome BridgeDevice::Transfer(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                             std::uint32_t outSize) {
    // Starts as BadBlock, so a block that does not parse is reported as such with zero bytes and
    // no effect.
    Outcome outcome;
    const std::optional<driver::ControlBlock> block =
        driver::ParseControlBlock(in, inSize, out, outSize);
    if (!block) return outcome;
    // A host-to-device request with a nonzero wLength is not passed to Control, so it stalls
    // without changing the access flag.
    const UsbSetup& setup = *block;
    // No request of this bridge takes data from the host.
    std::optional<std::vector<std::uint8_t>> reply =
        block->DeviceToHost() || setup.wLength == 0 ? Control(setup, &outcome.effect) : std::nullopt;
    std::uint32_t moved = 0;
    // The host may ask for less than there is: with wLength 9 it gets the first 9 of the 39
    // configuration bytes, enough to read the total length and ask again.
    if (reply) moved = std::min<std::uint32_t>(static_cast<std::uint32_t>(reply->size()), setup.wLength);
    driver::WriteReplyHeader(*block, out,
                             reply ? driver::kDriverStatusSuccess : driver::kDriverStatusUnsuccessful,
                             reply ? driver::kUsbStatusSuccess : driver::kUsbStatusStall, moved);
    // On a stall moved is still 0, which keeps the empty reply from being dereferenced.
    if (moved > 0) std::memcpy(out + DriverTransferHeader::Size, reply->data(), moved);
    if (!reply) {
        outcome.kind = Outcome::Kind::Stalled;
        // A refused request must leave the caller nothing to carry out.
        outcome.effect = {};
        return outcome;
    }
    outcome.kind = Outcome::Kind::Done;
    outcome.bytes = DriverTransferHeader::Size + moved;
    return outcome;
}

std::uint32_t BridgeDevice::Name(std::uint8_t* out, std::uint32_t outSize) const {
    // The driver's own name for the device node, which stays non-empty while it is present.
    const std::string name = "SimBridge" + m_config->location;
    return driver::WriteName(name.data(), name.size(), out, outSize);
}

}  // namespace sim
