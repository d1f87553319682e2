// The language and string rules on arbitrary string-descriptor replies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridge/bridgelib.h"
#include "platform/usb/usb.h"
#include "tests/support/null_usb.h"

namespace {

namespace usb = platform::usb;

// A device that answers every descriptor request with the fuzz input, cut to what was asked.
class Replies final : public testsupport::NullUsb {
public:
    std::vector<std::uint8_t> reply;

    usb::IoResult IoControlSync(usb::DeviceFile, std::uint32_t, const void* in, std::uint32_t inSize, void* out,
                                std::uint32_t outSize) override {
        if (inSize < DriverTransferHeader::Size || outSize < inSize) return {usb::Status::Failed, 0};
        const DriverTransferHeader header = DriverTransferHeader::Decode(static_cast<const std::uint8_t*>(in));
        const std::size_t n = std::min<std::size_t>(reply.size(), header.wLength);
        auto* block = static_cast<std::uint8_t*>(out);
        if (n > 0) std::memcpy(block + DriverTransferHeader::Size, reply.data(), n);
        return {usb::Status::Ok, static_cast<std::uint32_t>(DriverTransferHeader::Size + n)};
    }
    usb::IoResult IoControl(usb::DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::chrono::milliseconds) override {
        return IoControlSync(file, code, in, inSize, out, outSize);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Replies replies;
    usb::Install(&replies);
    replies.reply.assign(data, data + size);
    BridgeHandle handle;
    handle.deviceFile = 1;
    const std::uint16_t language = BridgeLanguageId(&handle);
    char text[256];
    std::memset(text, 'x', sizeof(text));
    BridgeReadString(&handle, size > 0 ? data[0] : 1, language, text);
    // The text is either left alone or a NUL-terminated text of the 256 bytes.
    if (std::memchr(text, 0, sizeof(text)) == nullptr && text[0] != 'x') __builtin_trap();
    usb::Install(nullptr);
    return 0;
}
