// configfs and FunctionFS, as the bench daemon uses them: files written whole, the gadget's
// directories, and the FunctionFS descriptor and string blobs of one vendor interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbbench {

// Monotonic seconds, for the log.
double Now();
// One line to stderr: "usbbench <seconds> <text>".
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` to a sysfs/configfs file in one write; 0 or an errno.
int WriteFile(const std::string& path, const std::string& text);
// The file's text without its trailing newline; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The interface a function describes.
struct InterfaceShape {
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t interfaceSubClass = 0xFF;
    std::uint8_t interfaceProtocol = 0xFF;
    bool bulkEndpoints = true;  // a bulk-IN (ep1) and a bulk-OUT (ep2) endpoint, or none
    bool interruptEndpoint = false;  // and an interrupt-IN one (ep3), for a chip's status packets
};

// FunctionFS descriptors (version 2): full- and high-speed, and every control request with the
// device as recipient handed to ep0 too (the FT232 and bridge requests are all such).
std::vector<std::uint8_t> FunctionDescriptors(const InterfaceShape& shape);
// One US-English string: the interface's name.
std::vector<std::uint8_t> FunctionStrings(const std::string& interfaceName);

}  // namespace usbbench
