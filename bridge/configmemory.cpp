#include "bridge/configmemory.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/quintaradlg.h"
#include "bridge/bridgeconstants.h"
#include "bridge/bridgelib.h"
#include "bridge/discovery.h"
#include "bridge/protocol.h"
#include "serial/serialchannel.h"

namespace {

constexpr const wchar_t* kAboutToTest = L"About to Perform Configuration Memory Test...";

// An interface that BridgeListMatching could not describe although its instance ID carries the
// build's IDs: a bridge whose configuration memory the check cannot read.
struct UndescribedBridge {
    BridgeStatus opened = BRIDGE_SUCCESS;  // why its open failed
    char instanceId[256] = {};
    char location[256] = {};
};

// Why such a bridge failed, in plain words, from the status of its failed open.
std::string UndescribedFailure(BridgeStatus opened) {
    const char* why = "the platform could not give its device path";
    switch (opened) {
        case BRIDGE_BAD_DESCRIPTOR:
            why = "its configuration descriptor is empty, too short, or holds a descriptor the library's parse does "
                  "not take, such as an interface association or a class-specific descriptor";
            break;
        case BRIDGE_OPEN_FAILED: why = "its device file could not be opened"; break;
        case BRIDGE_REQUEST_FAILED: why = "its device or configuration descriptor could not be read"; break;
        case BRIDGE_NO_MEMORY: why = "there was no memory to describe it"; break;
        case BRIDGE_NOT_FOUND: why = "it was no longer in the list of interfaces"; break;
        default: break;
    }
    return std::string("its configuration could not be described: ") + why + " (status " + std::to_string(opened) +
           "), so its configuration memory was not read";
}

}  // namespace

std::chrono::milliseconds LongestConfigMemoryRun(unsigned bridgeInterfaces) {
    using std::chrono::milliseconds;
    const milliseconds request(BridgeRequestWaitMs);
    // The check of a match: an open, the configuration access (no limit), the block, the restart
    // and the close.
    const milliseconds check = static_cast<long>(BridgeOpenRequests + 2 + BridgeCloseRequests) * request +
                               milliseconds(BridgeUnlimitedRequestBoundMs);
    const milliseconds perInterface = static_cast<long>(BridgeDescribeRequests) * request + check;
    return LongestBridgeWait(BridgeWaitBudgetMs) + static_cast<long>(bridgeInterfaces) * perInterface;
}

bool SendPortDriverCommand(platform::comm::PortHandle port) {
    const std::array<std::uint8_t, PortCommandBytes> word = PortCommandInput();
    std::uint32_t returned = 0;
    return platform::comm::Current().DriverCommand(port, IOCTL_PORT_COMMAND, word.data(), PortCommandBytes, nullptr, 0,
                                                   &returned);
}

bool CheckBridgeConfigMemory() {
    std::uint8_t interfaces = 0;
    BridgeCountInterfaces(&interfaces);
    if (interfaces == 0) {
        journal::Record(journal::BridgesFound{0, 0});
        return false;
    }
    std::unique_ptr<BridgeDeviceRecord[]> records(new (std::nothrow) BridgeDeviceRecord[interfaces]);
    std::unique_ptr<std::uint8_t[]> indexes(new (std::nothrow) std::uint8_t[interfaces]);
    if (records == nullptr || indexes == nullptr) return false;
    std::uint8_t matches = 0;
    const std::uint32_t pair = BRIDGE_VENDOR_ID | (static_cast<std::uint32_t>(BRIDGE_PRODUCT_ID) << 16);
    const BridgeStatus listed = BridgeListMatching(pair, indexes.get(), records.get(), &matches, interfaces);
    const std::uint8_t described = listed == BRIDGE_SUCCESS ? matches : 0;

    // The listing passes over an interface it cannot describe as no match, so a bridge
    // with the build's IDs whose configuration the parse refuses (a composite CDC-ACM bridge) was
    // left out, and the check would pass on the others without having read it. Its instance ID
    // still tells its IDs: such a bridge fails the check.
    std::unique_ptr<UndescribedBridge[]> undescribed(new (std::nothrow) UndescribedBridge[interfaces]);
    if (undescribed == nullptr) return false;
    std::uint8_t undescribedCount = 0;
    for (std::uint8_t j = 0; j < interfaces; ++j) {
        const BridgeStatus opened = BridgeListingFailure(j);
        if (opened == BRIDGE_SUCCESS) continue;
        UndescribedBridge& bridge = undescribed[undescribedCount];
        // An interface whose instance ID cannot be read either tells nothing of itself: passed over.
        if (BridgeInterfaceIdentity(j, bridge.instanceId, bridge.location) != BRIDGE_SUCCESS) continue;
        if (!InstanceIdIsBridge(bridge.instanceId)) continue;
        bridge.opened = opened;
        ++undescribedCount;
    }
    journal::Record(journal::BridgesFound{interfaces, static_cast<std::uint32_t>(described + undescribedCount),
                                          undescribedCount});
    for (std::uint8_t k = 0; k < undescribedCount && journal::InRun(); ++k) {
        journal::BridgeChecked checked;
        checked.vendorId = BRIDGE_VENDOR_ID;  // as its instance ID carries them
        checked.productId = BRIDGE_PRODUCT_ID;
        checked.location = undescribed[k].location;
        checked.instanceId = undescribed[k].instanceId;
        checked.described = false;
        checked.passed = false;
        checked.failure = UndescribedFailure(undescribed[k].opened);
        journal::Record(std::move(checked));
    }
    if (listed != BRIDGE_SUCCESS || matches == 0) return false;

    // The indexes are places in the list of present interfaces, which every open reads again. A
    // restarted bridge leaves that list, and the bridges after it move up one place: restarted at
    // once, it could be gone before the next bridge's open, which then found no bridge at its
    // index (or another one). So every match is opened and checked first, and the bridges are
    // restarted and closed once the last has been opened.
    std::unique_ptr<BridgeHandle*[]> opened(new (std::nothrow) BridgeHandle*[matches]);
    if (opened == nullptr) return false;
    std::uint8_t openCount = 0;
    auto restartAndClose = [&] {
        for (std::uint8_t k = 0; k < openCount; ++k) {
            BridgeRestart(opened[k]);
            BridgeClose(opened[k]);
        }
    };
    bool allPassed = true;
    for (std::uint8_t m = 0; m < matches; ++m) {
        // What the journal keeps of this bridge: who it is and where its check ended.
        journal::BridgeChecked checked;
        if (journal::InRun()) {
            const BridgeDeviceRecord& record = records[m];
            checked.vendorId = record.vendorId;
            checked.productId = record.productId;
            checked.manufacturer = record.manufacturer;
            checked.product = record.product;
            checked.serialNumber = record.serialNumber;
            checked.location = record.location;
        }
        auto outcome = [&](bool passed, const char* failure) {
            checked.passed = passed;
            checked.failure = failure;
            journal::Record(std::move(checked));
        };
        BridgeHandle* handle = nullptr;
        if (BridgeOpen(indexes[m], &handle) != BRIDGE_SUCCESS) {
            outcome(false, "the bridge could not be opened; the bridges after it are not tried");
            restartAndClose();
            return false;  // the rest are not tried
        }
        opened[openCount++] = handle;
        checked.instanceId = BridgeInstanceId(handle);
        ConfigurationBlock block{};
        bool passed = false;
        if (BridgeSetConfigAccess(handle, true) != BRIDGE_SUCCESS) {
            outcome(false, "the bridge refused access to its configuration memory");
        } else if (BridgeReadConfigBlock(handle, block.data()) != BRIDGE_SUCCESS) {
            outcome(false, "the configuration block could not be read");
        } else {
            checked.checksums = true;
            checked.stored = StoredConfigChecksum(block);
            checked.computed = ConfigBlockChecksum(block);
            passed = checked.computed == checked.stored;
            outcome(passed, passed ? "" : "the block's checksum does not match its contents");
        }
        if (!passed) allPassed = false;
    }
    restartAndClose();
    return allPassed && undescribedCount == 0;
}

UINT ConfigMemoryTestThread(void* parameter) {
    auto* dialog = static_cast<CQuintaraDlg*>(parameter);
    RunJournal journal(dialog, journal::RunStarted{"configuration memory of the bridges", false, {}});
    ScopedPortHandle dut;
    ScopedPortHandle partner;
    if (!OpenTestPorts(dialog, IDC_DEVICE2, dut, partner)) return 0;
    PostRunProgress(dialog, kAboutToTest, 10);
    SendPortDriverCommand(dut.Get());
    dut.Close();
    partner.Close();
    PostRunProgress(dialog, kAboutToTest, 30);

    if (!WaitForBridge(BridgeWaitBudgetMs, dialog->m_bInterrupted)) {
        PostRunProgress(dialog,
                        dialog->m_bInterrupted != 0 ? L"User Interrupted the Test, Press \"Run Test\" to Restart"
                                                    : L"Time Out Error Occurred, Power Cycle the Device",
                        0);
        return 0;
    }
    PostRunProgress(dialog, kAboutToTest, 70);
    if (CheckBridgeConfigMemory()) {
        PostRunProgress(dialog, L"Completed Configuration Memory Test...", 100);
        journal::EndRun(journal::Result::Passed, "Completed Configuration Memory Test...");
        if (dialog->m_bInterrupted == 0) dialog->PostMessage(WM_TEST_STEP_DONE, 0, 0);
    } else {
        PostRunProgress(dialog, L"Device Configuration Checksum Error ....", 0);
    }
    return 0;
}
