// The configuration-memory stage on virtual benches with virtual bridges.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/configmemory.h"
#include "bridge/discovery.h"
#include "platform/usb/usb.h"
#include "tests/bench/session.h"

namespace {

using namespace benchtest;

// Marks where the stage's own status texts begin in the recorded list, and is also the first of
// the texts expected there.
const std::wstring kAboutToTest = L"About to Perform Configuration Memory Test...";

// A bench, how it is run and how it must end. The bar lists every position in order: a checksum
// failure stops at 70, and a pass goes on to 100.
struct ConfigCase {
    const char* bench;
    bool loopback;
    const wchar_t* status;
    std::vector<int> bar;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.bench << (c.loopback ? " loopback" : ""); }

class ConfigMemoryStage : public ::testing::TestWithParam<ConfigCase> {};

// Drives the dialog as an operator would, then judges the end from the screen, the recorded texts
// and bar positions, and the bench's count of open handles.
TEST_P(ConfigMemoryStage, EndsAsTheOperatorIsTold) {
    const ConfigCase& c = GetParam();
    Session session(c.bench);
    // The choices and the tick on the configuration-memory box come before RunToEnd, which gives
    // the whole run, earlier stages included, up to 120 s.
    session.Choose({c.loopback, false});
    session.op.Click(session.Dialog().m_chkConfigMemory);
    session.RunToEnd(120s);
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, c.status);
    EXPECT_EQ(session.op.BarPositions(StageConfigMemory), c.bar);
    const std::vector<std::wstring> texts = session.op.StatusTexts();
    ASSERT_GE(texts.size(), 2u);
    // Taken from the picture on the screen, not from the case, so the texts expected below must
    // agree with the picture. A pass where the case wants a failure is already caught by the
    // status check.
    const bool passed = screen.picture == IDB_PASSED;
    // The run's own texts come after the flow-control stage's last one.
    const auto runStart = std::find(texts.begin(), texts.end(), kAboutToTest);
    // Fatal, because the slice below would be empty if the stage had never announced itself.
    ASSERT_NE(runStart, texts.end());
    std::vector<std::wstring> runTexts(runStart, texts.end());
    std::vector<std::wstring> expected{kAboutToTest};
    if (passed) {
        expected.push_back(L"Completed Configuration Memory Test...");
        expected.push_back(L"All Test has completed Successfully...");
    } else {
        // A failure has a single text after the announcement, and nothing may follow it.
        expected.push_back(c.status);
    }
    EXPECT_EQ(runTexts, expected);
    // The Y-cable stage was not chosen, so its bar must not have moved.
    EXPECT_EQ(screen.bars[StageYConnection], 0);
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
    EXPECT_EQ(session.Bench().GetModel().OpenBridgeFileCount(), 0);  // every bridge opened was closed
    if (passed) {
        // The restarted bridges leave the bus and come back on their own, their ports with them.
        const std::wstring dut = c.loopback ? L"COM4" : L"COM1";
        // Looks for the port by its text in the dialog's own list, so it tests the bench's bus and
        // the list's refresh together.
        auto listed = [&] {
            for (const CString& item : session.Dialog().m_cbDevice1.Items())
                if (item.Str() == dut) return true;
            return false;
        };
        // Polls up to 200 times at 50 ms, about 10 s, and returns as soon as the list agrees with
        // what is wanted.
        auto within = [&](bool wanted) {
            for (int i = 0; i < 200; ++i) {
                if (listed() == wanted) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        };
        // The order matters: the port is still listed until the restart takes it away, so asking
        // for its presence first could succeed before it had left.
        EXPECT_TRUE(within(false)) << "the DUT's port did not leave";
        EXPECT_TRUE(within(true)) << "the DUT's port did not come back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Benches, ConfigMemoryStage,
    ::testing::Values(
        ConfigCase{"default", false, L"All Test has completed Successfully...", {0, 10, 30, 70, 100}},
        ConfigCase{"default", true, L"All Test has completed Successfully...", {0, 10, 30, 70, 100}},
        ConfigCase{"config-bad-checksum", false, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}},
        ConfigCase{"config-malformed-descriptor", false, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}},
        ConfigCase{"config-two-bridges-one-fails", false, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}},
        ConfigCase{"config-bridge-cannot-open", false, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}},
        // A composite CDC-ACM bridge beside a good one: it cannot be described, so it cannot be
        // read, and the check fails with its one text, whichever bridge is the DUT's.
        ConfigCase{"config-composite-bridge", false, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}},
        ConfigCase{"config-composite-bridge", true, L"Device Configuration Checksum Error ....", {0, 10, 30, 70}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) {
        std::string name = info.param.bench;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name + (info.param.loopback ? "_loopback" : "");
    });

// A bridge that never comes back: a pause during the wait is seen within one poll wait and the
// library is not used.
TEST(ConfigMemoryStage, APauseDuringTheWaitIsSeenWithinOnePollWait) {
    Session session("config-bridge-never-returns");
    session.Choose({});
    session.op.Click(session.Dialog().m_chkConfigMemory);
    session.op.Click(session.Dialog().m_btnRun);
    // The bar reaches 30 before the wait for the bridge begins, so this is the cue that the run
    // has come to the part under test.
    ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageConfigMemory] >= 30; }, 60s));
    std::this_thread::sleep_for(1500ms);  // into the wait
    // The same button that started the run pauses it while it is running.
    session.op.Click(session.Dialog().m_btnRun);
    const auto paused = std::chrono::steady_clock::now();
    const std::wstring interrupted = L"User Interrupted the Test, Press \"Run Test\" to Restart";
    ASSERT_TRUE(session.op.WaitFor([&](const cli::Screen& s) { return s.status == interrupted; }, 10s));
    // One poll wait of 2500 ms, with 500 ms allowed for the click to arrive and the screen to
    // follow.
    EXPECT_LE(std::chrono::steady_clock::now() - paused, 2500ms + 500ms);
    // Still 30: the paused run did not go on to the step that would have moved the bar to 70.
    EXPECT_EQ(session.op.Now().bars[StageConfigMemory], 30);
}

// The budget rule on a bridge that has left the bus for good: a small budget runs out after its
// presence tests at nominal 1000 and 3500 ms.
TEST(ConfigMemoryStage, TheWaitForABridgeThatNeverReturnsRunsOutOfItsBudget) {
    // Calls the wait directly, without a dialog, so that the budget can be small. The bench must
    // outlive the installation, and is therefore declared first.
    auto bench = LoadBench("config-bridge-never-returns");
    sim::Installation installation(*bench);
    const platform::comm::PortHandle dut = platform::comm::Current().Open(bench->GetRoles().dut);
    ASSERT_NE(dut, platform::comm::InvalidPortHandle);
    // The command needs an open port, and the handle is given back before the wait, which looks
    // for the bridge and not for the port.
    SendPortDriverCommand(dut);
    platform::comm::Current().Close(dut);
    std::atomic<std::int32_t> interrupted{0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForBridge(3500, interrupted));
    // The budget is counted in nominal milliseconds, not read from a clock: 3500 of them take at
    // least 6000 ms of real time here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6000ms);
}

}  // namespace
