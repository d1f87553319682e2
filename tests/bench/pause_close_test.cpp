// Pause, "Run Test" again, and closing the dialog while a run is under way.
#include <gtest/gtest.h>

#include <thread>

#include "tests/bench/session.h"

namespace {

using namespace benchtest;

bool NoWorkerWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (platform::afx::AfxLiveWorkerCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct PauseCase {
    const char* name;
    TestStage stage;
    int barAbove;  // pause once the stage's bar has passed this position
    bool yCable;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseInStage : public ::testing::TestWithParam<PauseCase> {};

// A pause stops the sequence at once on the screen; the paused worker finishes its step and
// starts nothing. "Run Test" 50 ms later runs a whole clean sequence: were a post of the old
// worker let in, the bars and texts of the new one would not be exactly those of a fresh run.
TEST_P(PauseInStage, StopsTheSequenceAndRunTestRightAfterRunsItCleanly) {
    const PauseCase& c = GetParam();
    Session session("default");
    session.Choose({false, c.yCable});
    session.op.Click(session.Dialog().m_btnRun);
    ASSERT_TRUE(session.op.WaitFor([&](const cli::Screen& s) { return s.bars[c.stage] > c.barAbove; }, 30s));

    session.op.Click(session.Dialog().m_btnRun);
    cli::Screen paused = session.op.Now();
    EXPECT_EQ(paused.picture, static_cast<unsigned>(IDB_FAILED));
    EXPECT_EQ(paused.status, L"Test is interrupted and Run Test to restart...");
    EXPECT_EQ(paused.button, L"Run Test");
    EXPECT_EQ(paused.buttonIcon, static_cast<unsigned>(IDI_RUN));
    EXPECT_GE(session.Dialog().m_btnRun.ImmediateRepaintCount(), 1);
    EXPECT_EQ(session.Dialog().m_nStage.load(), StageIdle);

    std::this_thread::sleep_for(50ms);
    session.op.ClearChanges();
    session.RunToEnd();
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, L"All Test has completed Successfully...");
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_PASSED));
    EXPECT_EQ(session.op.BarPositions(StageBaudRate), (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 100}));
    EXPECT_EQ(session.op.BarPositions(StageFlowControl),
              (std::vector<int>{0, 12, 25, 37, 50, 57, 64, 71, 78, 85, 92, 100}));
    if (c.yCable) {
        EXPECT_EQ(session.op.BarPositions(StageYConnection), (std::vector<int>{0, 25, 50, 75, 100}));
    }
    const std::vector<std::wstring> texts = session.op.StatusTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), L"BAUD RATE Test has Started...");
    EXPECT_EQ(texts.size(), c.yCable ? 27u : 23u);
    EXPECT_TRUE(NoWorkerWithin(5s));
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stages, PauseInStage,
                         ::testing::Values(PauseCase{"BaudRate", StageBaudRate, 0, false},
                                           PauseCase{"DataBits", StageDataBits, 0, false},
                                           PauseCase{"Parity", StageParity, 0, false},
                                           PauseCase{"StopBits", StageStopBits, 0, false},
                                           PauseCase{"FlowControlLines", StageFlowControl, 0, false},
                                           PauseCase{"FlowControlData", StageFlowControl, 50, false},
                                           PauseCase{"YConnection", StageYConnection, 0, true}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

TEST(Pause, StartsNoFurtherRunAndTheStatusKeepsThePauseText) {
    Session session("default");
    session.Choose({});
    session.op.Click(session.Dialog().m_btnRun);
    ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageDataBits] > 0; }, 30s));
    session.op.Click(session.Dialog().m_btnRun);
    const int dataBitsAtPause = session.op.Now().bars[StageDataBits];
    ASSERT_TRUE(NoWorkerWithin(5s));
    // Give a wrongly started next run the time to show itself.
    std::this_thread::sleep_for(300ms);
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, L"Test is interrupted and Run Test to restart...");
    EXPECT_LE(screen.bars[StageDataBits] - dataBitsAtPause, 7);  // at most the rate in flight
    for (int stage = StageParity; stage < 7; ++stage) EXPECT_EQ(screen.bars[stage], 0);
    EXPECT_EQ(platform::afx::AfxLiveWorkerCount(), 0);
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
}

struct CloseCase {
    const char* name;
    const char* bench;
    TestStage stage;   // close once this stage is under way
    std::chrono::milliseconds after;  // ... and this long after its first sign
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseDuringRun : public ::testing::TestWithParam<CloseCase> {};

// Closing cuts the worker's waits short: the dialog is gone within a second, with no worker and
// no port left, and every handle the dialog held released once.
TEST_P(CloseDuringRun, ReturnsWithinASecondWithNothingLeftBehind) {
    const CloseCase& c = GetParam();
    const int invalidDeletesBefore = platform::afx::InvalidGdiDeleteCount();
    Session session(c.bench);
    session.Choose({});
    CQuintaraDlg& dialog = session.Dialog();
    const HBRUSH brush = dialog.m_hBackBrush;
    const HBITMAP bitmaps[4] = {dialog.m_bmpReady, dialog.m_bmpRunning, dialog.m_bmpFailed, dialog.m_bmpPassed};
    session.op.Click(dialog.m_btnRun);
    if (c.stage == StageBaudRate) {
        ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.picture == IDB_RUNNING; }, 5s));
    } else {
        ASSERT_TRUE(session.op.WaitFor([&](const cli::Screen& s) { return s.bars[c.stage] > 0; }, 30s));
    }
    std::this_thread::sleep_for(c.after);

    const std::chrono::milliseconds took = session.Close();
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(platform::afx::AfxLiveWorkerCount(), 0);
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
    EXPECT_FALSE(platform::afx::LookupGdiObject(brush, nullptr));
    for (HBITMAP bitmap : bitmaps) EXPECT_FALSE(platform::afx::LookupGdiObject(bitmap, nullptr));
    EXPECT_EQ(platform::afx::InvalidGdiDeleteCount(), invalidDeletesBefore);
    EXPECT_EQ(dialog.m_pDevNotify, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CloseDuringRun,
    ::testing::Values(CloseCase{"WaitingForACharacter", "no-wire", StageBaudRate, 300ms},
                      CloseCase{"BetweenRates", "default", StageDataBits, 0ms},
                      CloseCase{"DuringALineSettleWait", "default", StageFlowControl, 100ms}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
