// What a bench is made of, as read from a bench file (benches/README.md describes the format).
//
// Plain values: the file reader fills them and the model (sim/model.h) is built from them. Cables
// are stored already taken apart into legs, each one wire from an output of one port to an input
// of a port, so that the model knows only legs, whatever cable or plug they came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The port names the front ends select by default; empty when the bench names none.
struct Roles {
    std::wstring dut, partner, yCable, loopback;
};

enum class Output { Tx, Rts, Dtr };
enum class Input { Rx, Cts, Dsr, Ri, Dcd };
inline constexpr int kInputCount = 5;

struct Leg {
    std::size_t from = 0;  // index into BenchConfig::ports
    Output output = Output::Tx;
    std::size_t to = 0;
    Input input = Input::Rx;
};

// Settings a port keeps whatever SetState asks for (a partner left at another rate or framing).
struct FixedSettings {
    std::optional<std::uint32_t> baud;
    std::optional<std::uint8_t> dataBits;
    std::optional<std::uint8_t> parity;    // DCB code
    std::optional<std::uint8_t> stopBits;  // DCB code
};

// The rates a port's UART can make: a rate asked for outside them goes out at the nearest bound.
struct BaudClamp {
    std::optional<std::uint32_t> min;
    std::optional<std::uint32_t> max;
};

// What GetState reports: the settings in force (a driver that writes back what the chip took), or
// those last asked for (a driver that keeps the request whatever reached the chip).
enum class ReadBack { InForce, AsAsked };

// What the port's driver tells of line errors: it counts them; it flags none, so its counts stay
// zero; or it keeps no counts at all (GetErrorCounters fails).
enum class ErrorCounts { Kept, Zero, None };

// Settings for which SetState fails.
struct RefusedSettings {
    std::vector<std::uint32_t> bauds;
    std::vector<std::uint8_t> dataBits;
    std::vector<std::uint8_t> parities;  // DCB codes
    std::vector<std::uint8_t> stopBits;  // DCB codes
};

// A fault applied by a port to every write it sends; indexes count the bytes of that write.
struct WriteFault {
    enum class Kind {
        Drop,    // byte `index` never reaches the wire
        Double,  // byte `index` goes out twice
        Stray,   // `value` goes out before byte `index`
        Gap,     // the line stays idle `gapMs` after the first `index` bytes
    };
    Kind kind = Kind::Drop;
    std::uint32_t index = 0;
    std::uint8_t value = 0;
    std::uint32_t gapMs = 0;
};

// The port's device pulled out during a run and put back, as a USB bridge is: the port leaves at
// its `atWrite`-th write (counted from 1 since the bench was made), that write failing; its removal
// notice follows `noticeLagMs` later, as udev's event follows the driver's hangup; it comes back
// `forMs` after it left. Once only.
struct UnplugFault {
    std::uint32_t atWrite = 1;
    std::uint32_t forMs = 0;
    std::uint32_t noticeLagMs = 0;
};

struct PortConfig {
    std::wstring name;  // "COM<n>"
    FixedSettings fixed;
    BaudClamp clampsBaud;
    ReadBack readBack = ReadBack::InForce;
    ErrorCounts errorCounts = ErrorCounts::Kept;
    RefusedSettings refused;
    bool cannotOpen = false;
    bool writeNeverCompletes = false;
    std::vector<WriteFault> writeFaults;
    std::optional<bool> stuck[kInputCount];  // per Input: held on or off whatever is wired to it
    std::optional<UnplugFault> unplug;
};

// A USB-to-UART bridge whose UART is one of the bench's ports (sim/bridge.h answers for it).
struct BridgeConfig {
    std::size_t port = 0;  // index into BenchConfig::ports
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string location;  // the USB port path, "1-2"; unique on the bench
    std::string manufacturer, product, serialNumber;  // UTF-8; empty: no string descriptor
    std::vector<std::uint16_t> languages;             // string descriptor 0
    std::uint8_t interfaceClass = 0xFF;
    // The interface subclass, or for class 0x0F the answer to the interface-type query.
    std::uint8_t interfaceType = 1;
    bool malformedConfiguration = false;  // a class descriptor stands where an endpoint is due
    // A composite CDC-ACM bridge: behind its vendor interface, an interface association and the
    // two CDC-ACM interfaces with their class-specific descriptors (which the library's parse
    // refuses, so it cannot be described).
    bool compositeCdcAcm = false;
    std::array<std::uint8_t, 512> configBlock{};  // as read back, stored checksum included
    bool cannotOpen = false;                      // every open of its device file fails
    std::uint32_t returnsAfterMs = 3000;          // off the bus after a restart or port command
    bool neverReturns = false;
};

struct BenchConfig {
    std::string name;
    std::string description;
    Roles roles;
    std::vector<PortConfig> ports;
    std::vector<Leg> legs;
    bool notNtPlatform = false;
    std::vector<std::wstring> dosDevices;  // extra DOS device names, after the ports
    std::vector<BridgeConfig> bridges;
};

// Reads a bench file. Nothing is returned unless the whole file is right; *error then says
// "<fileName>:<line>: <what is wrong>" for the first fault found.
std::optional<BenchConfig> ParseBenchConfig(std::string_view json, const std::string& fileName,
                                            std::string* error);

// The index of the port named `name` (compared without regard to case), or -1.
int FindPort(const BenchConfig& config, std::wstring_view name);

}  // namespace sim
