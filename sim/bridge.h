// A virtual USB-to-UART bridge as its USB driver sees it: the device's descriptors and strings,
// the vendor and class requests of the bridge access library (guarded by the build's words), and
// the 512-byte configuration block. The driver's blocks (control code 0x220020 with its 38-byte
// transfer header, and the 256-byte name query 0x220040; bridge/protocol.h) are taken apart here.
//
// Plain state, no lock: the model (sim/model.h) owns the bridges and guards them. What a request
// does to the rest of the bench (the UART's RTS and DTR, leaving the bus) comes back as an Effect
// for the model to carry out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/protocol.h"
#include "platform/guid.h"
#include "sim/bench_config.h"

namespace sim {

// The build's constants, as the bench's bridges answer to them.
std::uint16_t BridgeVendorIdOfBuild();
std::uint16_t BridgeProductIdOfBuild();
const platform::Guid& BridgeInterfaceClassOfBuild();

// A configuration block: bytes 12..511 filled with `fill`, or the words given from byte 12 on
// (the rest zero), or neither: a varied pattern of the bench's own. The stored checksum at bytes
// 8..11 is right, or off by one when `badChecksum`.
ConfigurationBlock MakeConfigBlock(std::optional<std::uint8_t> fill,
                                   const std::vector<std::uint32_t>& words, bool badChecksum);

// "USB\VID_xxxx&PID_xxxx\<location>" and its interface "...&MI_00\<location>".
std::string BridgeDeviceInstanceId(const BridgeConfig& config);
std::string BridgeInterfaceInstanceId(const BridgeConfig& config);

class BridgeDevice {
public:
    struct Effect {
        enum class Kind { None, LineState, LeaveBus };
        Kind kind = Kind::None;
        bool rts = false;
        bool dtr = false;
    };
    struct Outcome {
        enum class Kind {
            BadBlock,  // the driver cannot take the block: refused at issue
            Stalled,   // the device refused the request
            Done,
        };
        Kind kind = Kind::BadBlock;
        std::uint32_t bytes = 0;  // bytes of the reply block, header included
        Effect effect;
    };

    explicit BridgeDevice(const BridgeConfig& config);

    const BridgeConfig& Config() const { return *m_config; }

    // One control request block (0x220020): the header and any host-to-device data from `in`; the
    // header with its status fields and any device-to-host data into `out`.
    Outcome Transfer(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                     std::uint32_t outSize);
    // The name query (0x220040): a NUL-terminated name into `out`; bytes written, 0 if no room.
    std::uint32_t Name(std::uint8_t* out, std::uint32_t outSize) const;

    // A bridge that leaves the bus forgets that configuration access was enabled.
    void LeftBus() { m_configAccess = false; }

private:
    // The reply data of a device-to-host request (at most wLength bytes are sent), or nothing
    // when the device stalls; host-to-device requests reply with no data.
    std::optional<std::vector<std::uint8_t>> Control(const UsbSetup& setup, Effect* effect);
    std::optional<std::vector<std::uint8_t>> Descriptor(const UsbSetup& setup) const;

    const BridgeConfig* m_config;
    std::vector<std::uint8_t> m_deviceDescriptor;
    std::vector<std::uint8_t> m_configuration;
    std::vector<std::vector<std::uint8_t>> m_strings;  // by index; [0] the language table
    bool m_configAccess = false;
};

}  // namespace sim
