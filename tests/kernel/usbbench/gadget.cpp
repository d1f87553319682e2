/*
 * Builds the descriptor and string blocks that a FunctionFS function writes to ep0, and supplies
 * the clock, log and small-file helpers around them. Each block is appended field by field in
 * little-endian order, and its length is patched in once the size is known. One InterfaceShape
 * drives both speeds, so they differ only in bulk packet size and interrupt interval. FunctionFS
 * expects the descriptors first and the strings after them.
 */
#include "tests/kernel/usbbench/gadget.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace usbbench {
namespace {

// Held while a line is stamped and printed, so that lines from several threads come out in time
// order.
std::mutex g_logMutex;

void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One speed's interface and endpoints.
std::uint32_t Endpoints(const InterfaceShape& shape) {
    // An interrupt endpoint without the bulk pair is ignored; PutSpeed returns early on the same
    // condition, and the two must agree or the announced descriptor count is wrong.
    if (!shape.bulkEndpoints) return 0;
    return shape.interruptEndpoint ? 3 : 2;
}

// One speed's interface and endpoints; `interval` is the interrupt endpoint's bInterval (1 ms
// either way: 1 frame at full speed, 2^(4-1) microframes at high speed).
void PutSpeed(std::vector<std::uint8_t>* out, const InterfaceShape& shape, std::uint16_t maxPacket,
              std::uint8_t interval) {
    // The closing 1 is the interface's string index, which refers to the single string in
    // FunctionStrings.
    out->insert(out->end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0,
                             static_cast<std::uint8_t>(Endpoints(shape)), shape.interfaceClass,
                             shape.interfaceSubClass, shape.interfaceProtocol, 1});
    if (!shape.bulkEndpoints) return;
    for (const std::uint8_t address : {std::uint8_t{1 | USB_DIR_IN}, std::uint8_t{2 | USB_DIR_OUT}}) {
        out->insert(out->end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
        Put16(out, maxPacket);
        out->push_back(0);
    }
    if (!shape.interruptEndpoint) return;
    out->insert(out->end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT});
    Put16(out, 8);
    out->push_back(interval);
}

}  // namespace

// Monotonic time is unaffected by changes to the wall clock; only differences between two values
// mean anything.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_logMutex);
    std::fprintf(stderr, "usbbench %.3f %s\n", Now(), text);
}

// Returns 0 or an errno. The file must already exist, since the open does not create it.
int WriteFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    // Taken before close, which may change errno.
    const int error = n < 0 ? errno : 0;
    close(fd);
    return error;
}

// Makes one read of at most 512 bytes; a failure and an empty file both give an empty string.
std::string ReadFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<std::uint8_t> FunctionDescriptors(const InterfaceShape& shape) {
    std::vector<std::uint8_t> out;
    Put32(&out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    Put32(&out, 0);  // length, below
    // ALL_CTRL_RECIP also brings in control requests addressed to the device, not just to the
    // interface or an endpoint.
    Put32(&out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    // The interface descriptor counts too: 1 + 3 = 4 per speed with all endpoints.
    const std::uint32_t count = 1 + Endpoints(shape);
    Put32(&out, count);
    Put32(&out, count);
    PutSpeed(&out, shape, 64, 1);
    PutSpeed(&out, shape, 512, 4);
    const auto length = static_cast<std::uint32_t>(out.size());
    // The length sits after the 4-byte magic and covers the whole block: with all endpoints, 20 +
    // 2 * (9 + 3 * 7) = 80.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::vector<std::uint8_t> FunctionStrings(const std::string& interfaceName) {
    std::vector<std::uint8_t> out;
    Put32(&out, FUNCTIONFS_STRINGS_MAGIC);
    Put32(&out, 0);  // length, below
    Put32(&out, 1);  // strings per language
    Put32(&out, 1);  // languages
    Put16(&out, 0x0409);
    out.insert(out.end(), interfaceName.begin(), interfaceName.end());
    // FunctionFS finds the end of each string by its NUL, so the length includes it.
    out.push_back(0);
    const auto length = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

}  // namespace usbbench
