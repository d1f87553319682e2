// The bridge library's configuration-memory check on the libusb layer, end to end: scripted
// bridges answer every request the library sends, through libusb and usbfs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgelib.h"
#include "bridge/configmemory.h"
#include "journal/report.h"
#include "platform/usb/usb.h"
#include "tests/umockdev/bridge/bus_fixture.h"

namespace bridgetest {
namespace {

class ConfigCheckTest : public BusTest {
protected:
    // Installs the layer for the library; every case ends with the library's handles closed.
    void Install() { platform::usb::Install(&Start()); }

    void TearDown() override {
        if (posix != nullptr) {
            EXPECT_EQ(BridgeOpenHandleCount(), 0u);
            EXPECT_EQ(posix->OpenFileCount(), 0u);
        }
        platform::usb::Install(nullptr);
        BusTest::TearDown();
    }
};

struct Case {
    const char* name;
    // What goes wrong on the second bridge (the first is always good).
    std::function<void(ScriptedBridge&)> fault;
    bool passes;
};

class ConfigCheckCase : public ConfigCheckTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConfigCheckCase, EveryMatchingBridgeIsCheckedAndRestarted) {
    ScriptedBridge* first =
        bus.AddBridge({.port = "1-1", .address = 2, .serial = "QB0001", .block = GoodBlock()});
    ScriptedBridge* second =
        bus.AddBridge({.port = "1-2", .address = 3, .serial = "QB0002", .block = GoodBlock()});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    if (GetParam().fault) GetParam().fault(*second);
    Install();

    EXPECT_EQ(CheckBridgeConfigMemory(), GetParam().passes);
    // Whatever the second bridge did, both were read and sent the restart.
    for (ScriptedBridge* bridge : {first, second}) {
        EXPECT_EQ(bridge->CountRequests(BRIDGE_REQUEST_CONFIG_ACCESS), 1u);
        EXPECT_EQ(bridge->CountRequests(BRIDGE_REQUEST_RESTART), 1u);
        EXPECT_EQ(bridge->Held(), 0u);
        EXPECT_TRUE(bridge->ForbiddenIoctls().empty());
    }
    EXPECT_EQ(first->Restarts(), 1u);
    EXPECT_EQ(first->CountRequests(BRIDGE_REQUEST_READ_CONFIG_BLOCK), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, ConfigCheckCase,
    ::testing::Values(Case{"BothGood", nullptr, true},
                      Case{"BadChecksum", [](ScriptedBridge& b) { b.SetBlock(BadChecksumBlock()); }, false},
                      // The library skips the read after a failed access request.
                      Case{"AccessStalls", [](ScriptedBridge& b) { b.Stall(BRIDGE_REQUEST_CONFIG_ACCESS); }, false},
                      Case{"ReadStalls", [](ScriptedBridge& b) { b.Stall(BRIDGE_REQUEST_READ_CONFIG_BLOCK); }, false},
                      // The library's own 5000 ms wait runs out; the read is cancelled and reaped first.
                      Case{"ReadNeverAnswers",
                           [](ScriptedBridge& b) { b.Hold(BRIDGE_REQUEST_READ_CONFIG_BLOCK); }, false},
                      // The check does not look at the restart's result.
                      Case{"RestartStalls", [](ScriptedBridge& b) { b.Stall(BRIDGE_REQUEST_RESTART); }, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ConfigCheckTest, NoBridgeOnTheBusFailsTheCheck) {
    ASSERT_TRUE(bus.AddDevice("1-1", 2, 0x1A2B, 0x3C4D));
    Install();
    EXPECT_FALSE(CheckBridgeConfigMemory());
}

// A composite CDC-ACM bridge beside a good one, through libusb and usbfs: the parse refuses its
// configuration, so it cannot be described; the instance IDs the layer builds from udev still
// carry its IDs, so the check fails. The good bridge is read and restarted; the composite one is
// never opened for the check, and the journal names each of its three interfaces.
TEST_F(ConfigCheckTest, ACompositeCdcAcmBridgeFailsTheCheckBesideAGoodOne) {
    ScriptedBridge* good = bus.AddBridge({.port = "1-1", .address = 2, .serial = "QB0001", .block = GoodBlock()});
    ScriptedBridge* composite = bus.AddBridge(
        {.port = "1-2", .address = 3, .serial = "QB0002", .block = GoodBlock(), .compositeCdcAcm = true});
    ASSERT_NE(good, nullptr);
    ASSERT_NE(composite, nullptr);
    Install();

    journal::Collector collector;
    journal::Install(&collector);
    bool passed = true;
    {
        journal::RunScope run(6, "Device Memory Configuration Test", 1, {});
        passed = CheckBridgeConfigMemory();
    }
    journal::Install(nullptr);
    EXPECT_FALSE(passed);

    EXPECT_EQ(good->CountRequests(BRIDGE_REQUEST_READ_CONFIG_BLOCK), 1u);
    EXPECT_EQ(good->CountRequests(BRIDGE_REQUEST_RESTART), 1u);
    EXPECT_EQ(good->Restarts(), 1u);
    EXPECT_GT(composite->CountRequests(6), 0u);  // its descriptors were read, to describe it
    EXPECT_EQ(composite->CountRequests(BRIDGE_REQUEST_CONFIG_ACCESS), 0u);
    EXPECT_EQ(composite->CountRequests(BRIDGE_REQUEST_READ_CONFIG_BLOCK), 0u);
    EXPECT_EQ(composite->CountRequests(BRIDGE_REQUEST_RESTART), 0u);
    for (ScriptedBridge* bridge : {good, composite}) {
        EXPECT_EQ(bridge->Held(), 0u);
        EXPECT_TRUE(bridge->ForbiddenIoctls().empty());
    }

    std::vector<journal::BridgesFound> found;
    std::vector<journal::BridgeChecked> undescribed;
    for (const journal::Entry& entry : collector.Entries()) {
        if (const auto* f = std::get_if<journal::BridgesFound>(&entry.fact)) found.push_back(*f);
        if (const auto* b = std::get_if<journal::BridgeChecked>(&entry.fact); b != nullptr && !b->described)
            undescribed.push_back(*b);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].interfaces, 4u);  // one of the good bridge, three of the composite one
    EXPECT_EQ(found[0].matching, 4u);
    EXPECT_EQ(found[0].undescribed, 3u);
    ASSERT_EQ(undescribed.size(), 3u);
    char wanted[64];
    for (std::size_t i = 0; i < undescribed.size(); ++i) {
        std::snprintf(wanted, sizeof(wanted), "USB\\VID_%04X&PID_%04X&MI_%02zX\\1-2", BRIDGE_VENDOR_ID,
                      BRIDGE_PRODUCT_ID, i);
        EXPECT_EQ(undescribed[i].instanceId, wanted);
        EXPECT_EQ(undescribed[i].location, "1-2:1." + std::to_string(i));
        EXPECT_FALSE(undescribed[i].passed);
        EXPECT_NE(undescribed[i].failure.find("interface association"), std::string::npos) << undescribed[i].failure;
    }
}

TEST_F(ConfigCheckTest, TheLibraryDescribesABridgeFromItsDescriptorsAndStrings) {
    ASSERT_NE(bus.AddBridge({.port = "1-2.4", .address = 6, .serial = "QB0042", .block = GoodBlock()}),
              nullptr);
    Install();
    std::uint8_t indexes[4] = {};
    BridgeDeviceRecord records[4];
    std::uint8_t count = 0;
    const std::uint32_t pair = BRIDGE_VENDOR_ID | (std::uint32_t{BRIDGE_PRODUCT_ID} << 16);
    ASSERT_EQ(BridgeListMatching(pair, indexes, records, &count, 4), BRIDGE_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(records[0].manufacturer), "Quintara Labs");
    EXPECT_EQ(std::string(records[0].product), "Quintara Bridge");
    EXPECT_EQ(std::string(records[0].serialNumber), "QB0042");
    EXPECT_EQ(std::string(records[0].location), "1-2.4:1.0");
    EXPECT_EQ(records[0].interfaceTypes[0], BRIDGE_INTERFACE_UART);

    // An open handle of a bridge that is still there is found again by its instance ID.
    BridgeHandle* handle = nullptr;
    BridgeHandle* again = nullptr;
    ASSERT_EQ(BridgeOpen(indexes[0], &handle), BRIDGE_SUCCESS);
    ASSERT_EQ(BridgeOpen(indexes[0], &again), BRIDGE_SUCCESS);
    EXPECT_EQ(again, handle);
    EXPECT_EQ(BridgeOpenHandleCount(), 1u);
    EXPECT_EQ(BridgeClose(handle), BRIDGE_SUCCESS);
}

TEST_F(ConfigCheckTest, AHandleOfABridgeThatLeftAndCameBackIsStale) {
    ScriptedBridge* before = bus.AddBridge({.port = "1-3", .address = 4, .block = GoodBlock()});
    ASSERT_NE(before, nullptr);
    Install();
    BridgeHandle* old = nullptr;
    ASSERT_EQ(BridgeOpen(0, &old), BRIDGE_SUCCESS);

    // Back at the same port as a new arrival (a new address), with the same instance ID.
    before->Unplug();
    ScriptedBridge* after = bus.AddBridge({.port = "1-3", .address = 5, .block = GoodBlock()});
    ASSERT_NE(after, nullptr);
    // The old handle answers neither its string nor the name query: every handle is dropped and
    // the open goes on with the new arrival. Until libusb's own udev monitor has seen the arrival
    // the open fails before it looks at the old handle, so it is tried again for a while.
    BridgeHandle* fresh = nullptr;
    for (int i = 0; i < 200 && BridgeOpen(0, &fresh) != BRIDGE_SUCCESS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(BridgeOpenHandleCount(), 1u);
    EXPECT_EQ(BridgeClose(old), BRIDGE_INVALID_ARGUMENT);
    EXPECT_EQ(BridgeClose(fresh), BRIDGE_SUCCESS);
    EXPECT_GT(after->CountRequests(6), 0u);  // described afresh: its descriptors were read
}

}  // namespace
}  // namespace bridgetest
