// ftdi_sio's chip rule from bcdDevice (drivers/usb/serial/ftdi_sio.c, ftdi_determine_type()):
// the values the driver names, the FT232A/FT232B split at 0x200 that its latency_timer attribute
// shows, and the values it refuses to bind, which name no chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/ttyadapter.h"

namespace {

TEST(FtdiChip, FollowsTheDriversRule) {
    const struct {
        std::uint16_t bcdDevice;
        bool latencyTimer;
        std::optional<std::string> chip;
    } cases[] = {
        {0x0000, false, "SIO"},      {0x01FF, false, "SIO"},
        {0x0200, false, "FT232A"},   {0x0200, true, "FT232B"},  // an FT232B without a serial string
        {0x0400, true, "FT232B"},    {0x0500, true, "FT2232C/D"}, {0x0600, true, "FT232R"},
        {0x0700, true, "FT2232H"},   {0x0800, true, "FT4232H"},   {0x0900, true, "FT232H"},
        {0x1000, true, "FT-X"},      {0x2800, true, "FT2233HP"},  {0x2900, true, "FT4233HP"},
        {0x3000, true, "FT2232HP"},  {0x3100, true, "FT4232HP"},  {0x3200, true, "FT233HP"},
        {0x3300, true, "FT232HP"},   {0x3600, true, "FT4232HA"},
        // Between and beyond the driver's values: "unknown device type", no port and no chip.
        {0x0300, true, std::nullopt}, {0x0601, true, std::nullopt}, {0x0A00, true, std::nullopt},
        {0x3400, true, std::nullopt}, {0xFFFF, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::posix::FtdiChip(c.bcdDevice, c.latencyTimer), c.chip)
            << std::hex << c.bcdDevice << (c.latencyTimer ? " with" : " without") << " latency_timer";
    }
}

}  // namespace
