// Bridge discovery: the instance-ID rule, the presence test and the budget of the wait, on a
// scripted list of present USB devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgeconstants.h"
#include "bridge/discovery.h"
#include "platform/afx/cstring.h"
#include "platform/usb/usb.h"
#include "tests/support/null_usb.h"

namespace {

namespace usb = platform::usb;
using namespace std::chrono_literals;

TEST(InstanceIdMatches, ReadsTheVidAndPidFragments) {
    struct Case {
        const wchar_t* instanceId;
        const wchar_t* vendor;
        const wchar_t* product;
        bool matches;
    } cases[] = {
        {L"USB\\VID_F0A5&PID_5A17\\1-2.3", L"0xF0A5", L"0x5A17", true},
        {L"USB\\VID_F0A5&PID_5A17&MI_00\\1-2.3", L"0XF0A5", L"0x5a17", true},
        {L"USB\\\\VID_F0A5&&PID_5A17##1-2", L"0xF0A5", L"0x5A17", true},      // runs of separators
        {L"USB\\VID_F0A5&PID_1234\\1-2", L"0xF0A5", L"0x5A17", false},       // other product
        {L"USB\\VID_1234&PID_5A17\\1-2", L"0xF0A5", L"0x5A17", false},       // other vendor
        {L"USB\\vid_F0A5&pid_5A17\\1-2", L"0xF0A5", L"0x5A17", false},       // prefixes are case-sensitive
        {L"USB\\VID_F0A5\\1-2", L"0xF0A5", L"0x5A17", false},                // no PID fragment
        {L"", L"0xF0A5", L"0x5A17", false},
        // Plain text is decimal: 61605 is 0xF0A5, 23063 is 0x5A17.
        {L"USB\\VID_F0A5&PID_5A17\\1-2", L"61605", L"23063", true},
        // A later fragment replaces an earlier one; digits stop at the first non-hex character.
        {L"USB\\VID_0000&VID_F0A5&PID_5A17xyz\\1", L"0xF0A5", L"0x5A17", true},
        // Kept to 16 bits: 0x1F0A5 reads as 0xF0A5.
        {L"USB\\VID_1F0A5&PID_5A17\\1", L"0xF0A5", L"0x5A17", true},
    };
    for (const Case& c : cases) {
        std::wstring id = c.instanceId;
        EXPECT_EQ(InstanceIdMatches(id.data(), c.vendor, c.product), c.matches)
            << platform::afx::ToUtf8(c.instanceId);
    }
}

TEST(InstanceIdMatches, ATokenLongerThanItsBufferIsPassedOver) {
    // 199 characters fit the token buffer; 200 do not, and the fragment counts as absent.
    const std::wstring pid199 = L"PID_5A17" + std::wstring(191, L'Z');
    const std::wstring pid200 = pid199 + L"Z";
    std::wstring fits = L"USB\\VID_F0A5&" + pid199 + L"\\1";
    std::wstring tooLong = L"USB\\VID_F0A5&" + pid200 + L"\\1";
    EXPECT_TRUE(InstanceIdMatches(fits.data(), L"0xF0A5", L"0x5A17"));
    EXPECT_FALSE(InstanceIdMatches(tooLong.data(), L"0xF0A5", L"0x5A17"));
}

// Present USB devices by instance ID; the list can be made to fail and to change while a wait
// runs. Only the device-list calls are served.
class PresentDevices final : public testsupport::NullUsb {
public:
    void Set(std::vector<std::wstring> ids) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ids = std::move(ids);
    }
    std::atomic<bool> listFails{false};
    std::atomic<int> listsMade{0};
    std::atomic<int> listsDestroyed{0};

    usb::DeviceList* GetPresentUsbDevices() override {
        if (listFails) return nullptr;
        ++listsMade;
        std::lock_guard<std::mutex> guard(m_mutex);
        return reinterpret_cast<usb::DeviceList*>(new std::vector<std::wstring>(m_ids));
    }
    std::uint32_t GetUsbDeviceId(usb::DeviceList* list, std::uint32_t index, wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* required) override {
        auto* ids = reinterpret_cast<std::vector<std::wstring>*>(list);
        if (index >= ids->size()) return usb::ERROR_NO_MORE_ITEMS;
        const std::wstring& id = (*ids)[index];
        if (id == L"unreadable") return usb::ERROR_GEN_FAILURE;
        if (required != nullptr) *required = static_cast<std::uint32_t>(id.size() + 1);
        if (size < id.size() + 1) return usb::ERROR_INSUFFICIENT_BUFFER;
        std::wcscpy(buffer, id.c_str());
        return usb::ERROR_SUCCESS;
    }
    void DestroyDeviceList(usb::DeviceList* list) override {
        ++listsDestroyed;
        delete reinterpret_cast<std::vector<std::wstring>*>(list);
    }

private:
    std::mutex m_mutex;
    std::vector<std::wstring> m_ids;
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { usb::Install(&devices); }
    void TearDown() override { usb::Install(nullptr); }
    PresentDevices devices;
    static std::wstring Bridge() {
        wchar_t id[64];
        std::swprintf(id, 64, L"USB\\VID_%04X&PID_%04X\\1-2", static_cast<unsigned>(BRIDGE_VENDOR_ID),
                      static_cast<unsigned>(BRIDGE_PRODUCT_ID));
        return id;
    }
};

TEST_F(Discovery, PresenceSkipsUnreadableDevicesAndReportsTenSecondsAfterAMatch) {
    devices.Set({L"USB\\VID_1D6B&PID_0002\\1", L"unreadable", Bridge()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(IsBridgePresent());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10000ms);
    EXPECT_EQ(devices.listsDestroyed.load(), devices.listsMade.load());
}

TEST_F(Discovery, NoBridgeOrNoListIsNotPresentAndAnswersAtOnce) {
    devices.Set({L"USB\\VID_1D6B&PID_0002\\1", L"unreadable"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(IsBridgePresent());
    devices.listFails = true;
    EXPECT_FALSE(IsBridgePresent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(devices.listsDestroyed.load(), devices.listsMade.load());
}

TEST(BridgeWaitBudget, TheTenMinuteBudgetAllowsTwoHundredFortyPresenceTests) {
    // The loop of WaitForBridge: a test, a wait, then the budget check.
    BridgeWaitBudget budget(600000);
    int tests = 0;
    std::uint64_t lastTestAt = 0;
    for (;;) {
        lastTestAt = budget.ElapsedMs();
        ++tests;
        budget.AddPollWait();
        if (budget.Exceeded()) break;
    }
    EXPECT_EQ(tests, 240);
    EXPECT_EQ(lastTestAt, 598500u);
    EXPECT_EQ(budget.ElapsedMs(), 601000u);
}

TEST(LongestBridgeWait, IsTheLastPresenceTestFindingTheBridgeAndItsSettlingWait) {
    // The last test comes at the nominal time the budget allows; a find there adds the 10 s.
    struct Case {
        std::uint32_t budget;
        std::chrono::milliseconds longest;
    } cases[] = {
        {600000, 598500ms + 10000ms},  // the 240th test, at 598,500 ms
        {0, 1000ms + 10000ms},         // one test, after the first wait
        {3500, 3500ms + 10000ms},      // tests at 1000 and 3500 ms
        {3499, 1000ms + 10000ms},
    };
    for (const Case& c : cases) EXPECT_EQ(LongestBridgeWait(c.budget), c.longest) << c.budget;
}

TEST_F(Discovery, ASmallBudgetRunsOutAfterItsPresenceTests) {
    // Budget 3500 ms: tests at nominal 1000 and 3500 ms, then 6000 exceeds it.
    std::atomic<std::int32_t> interrupted{0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForBridge(3500, interrupted));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6000ms);
    EXPECT_EQ(devices.listsMade.load(), 2);
}

TEST_F(Discovery, ABridgeThatArrivesDuringTheWaitIsFound) {
    std::atomic<std::int32_t> interrupted{0};
    std::thread arrival([&] {
        std::this_thread::sleep_for(2000ms);
        devices.Set({Bridge()});
    });
    EXPECT_TRUE(WaitForBridge(600000, interrupted));
    arrival.join();
    EXPECT_EQ(devices.listsMade.load(), 2);  // at 1000 ms (nothing) and 3500 ms (found)
}

TEST_F(Discovery, APauseEndsTheWaitAfterTheCurrentPollWait) {
    std::atomic<std::int32_t> interrupted{0};
    std::thread pause([&] {
        std::this_thread::sleep_for(1500ms);
        interrupted = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForBridge(600000, interrupted));
    const auto took = std::chrono::steady_clock::now() - start;
    pause.join();
    EXPECT_EQ(devices.listsMade.load(), 1);
    EXPECT_GE(took, 3500ms);
    EXPECT_LT(took, 6000ms);  // not another poll wait after the flag was seen
}

}  // namespace
