// The fixture of the libusb layer's tests: a scripted bus, and the layer made once the bus is
// laid out (libusb takes the devices present at its start).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "bridge/bridgeconstants.h"
#include "platform/usb/posix.h"
#include "tests/umockdev/bridge/scripted_bus.h"

namespace bridgetest {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ScriptedBus::Active()) GTEST_SKIP() << "not running under umockdev-wrapper: no emulated USB bus";
        ASSERT_TRUE(bus.AddRootHub(1));
    }

    void TearDown() override { posix.reset(); }

    // Starts the layer on the bus as laid out so far.
    platform::usb::PosixUsb& Start() {
        posix = std::make_unique<platform::usb::PosixUsb>(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID,
                                                          BridgeInterfaceClassGuid);
        return *posix;
    }

    ScriptedBus bus;  // made first: the testbed must exist before Active() is asked
    std::unique_ptr<platform::usb::PosixUsb> posix;
};

}  // namespace bridgetest
