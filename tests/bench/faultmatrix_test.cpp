// Faults during a run of the real dialog on virtual benches: a port unplugged, the partner or a
// bridge gone, a pause at each place a worker looks at it, the dialog closed, ports coming and
// going, a refused setting and a write that never ends. Each case says what the operator sees,
// and that nothing is left behind: no port open, no worker, no thread, no descriptor, and no post
// of the failed or paused run in the next sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/bench/session.h"
#include "tests/support/leftovers.h"

namespace {

using namespace benchtest;
using Call = sim::Model::Call;

// How many times each stage's bar moves in a passing sequence (its reset to 0 included), and the
// status texts of one.
constexpr std::size_t kBarMoves[7] = {8, 15, 36, 15, 12, 5, 5};
constexpr std::size_t kTexts = 23, kYCableTexts = 4, kConfigMemoryTexts = 2;

// Acts once, on the calling thread, when the bench sees the n-th call of a kind on a port (the
// first call is 1). The state is shared with the bench's observer, which may outlive this.
class Trigger {
public:
    Trigger(sim::Bench& bench, Call call, std::wstring port, int nth, std::function<void()> action)
        : m_bench(bench), m_state(std::make_shared<State>()) {
        m_state->call = call;
        m_state->port = std::move(port);
        m_state->nth = nth;
        m_state->action = std::move(action);
        m_bench.GetModel().SetCallObserver([state = m_state](Call seen, std::wstring_view port) {
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                if (state->fired) {
                    if (platform::afx::AfxGetThreadSerial() == state->firedOn && seen == state->laterCall &&
                        port == state->laterPort)
                        ++state->later;
                    return;
                }
                if (seen != state->call || port != state->port || ++state->seen < state->nth) return;
                state->fired = true;
                state->firedOn = platform::afx::AfxGetThreadSerial();
                action = std::move(state->action);
            }
            action();
            std::lock_guard<std::mutex> guard(state->mutex);
            state->done = true;
        });
    }
    ~Trigger() { m_bench.GetModel().SetCallObserver(nullptr); }

    // Counts, after the trigger, the calls of this kind on this port by the thread it fired on.
    void CountLater(Call call, std::wstring port) {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->laterCall = call;
        m_state->laterPort = std::move(port);
    }
    bool Fired() const {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->fired;
    }
    // The action has been carried out.
    bool Done() const {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->done;
    }
    int Later() const {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->later;
    }

private:
    struct State {
        std::mutex mutex;
        Call call = Call::Open;
        std::wstring port;
        int nth = 1;
        int seen = 0;
        std::function<void()> action;
        bool fired = false;
        bool done = false;
        std::uint64_t firedOn = 0;  // thread ids are reused, the framework's serials are not
        Call laterCall = Call::Open;
        std::wstring laterPort;
        int later = 0;
    };
    sim::Bench& m_bench;
    std::shared_ptr<State> m_state;
};

// Looks every 5 ms until `done` holds; false at the limit.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool NoWorkerWithin(std::chrono::milliseconds limit) {
    return Within(limit, [] { return platform::afx::AfxLiveWorkerCount() == 0; });
}

// The DUT's bridge, restarted by the configuration run, leaves the bus and comes back: its port
// leaves "Device 1"'s list and is listed again. The bench moves only when it is looked at.
bool DutBackAfterRestartWithin(Session& session, std::chrono::milliseconds limit) {
    bool left = false;
    return Within(limit, [&] {
        session.Bench().GetModel().Settle();
        bool listed = false;
        for (const CString& item : session.Dialog().m_cbDevice1.Items()) listed = listed || item.Str() == L"COM1";
        left = left || !listed;
        return left && listed;
    });
}

// A session whose threads and descriptors are counted before it starts and after it has gone.
class Matrix {
public:
    explicit Matrix(const std::string& bench) { m_session.emplace(bench); }
    ~Matrix() {
        m_session.reset();
        EXPECT_TRUE(m_baseline.NothingLeftWithin());
    }
    Session& operator*() { return *m_session; }

private:
    leftovers::Baseline m_baseline;  // first: before the session's threads
    std::optional<Session> m_session;
};

void ExpectNothingOpen(Session& session) {
    EXPECT_TRUE(NoWorkerWithin(10s)) << "a worker did not end";
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0) << "a port was left open";
    EXPECT_EQ(session.Bench().GetModel().OpenBridgeFileCount(), 0) << "a bridge file was left open";
}

// The latest sequence, since the changes were cleared, passed as a fresh one does: were a post of
// an earlier run let in, a bar would move once more or out of order, or a text would be extra.
void ExpectCleanPass(Session& session, bool yCable, bool configMemory) {
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, L"All Test has completed Successfully...");
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_PASSED));
    for (int stage = 0; stage < 7; ++stage) {
        SCOPED_TRACE("stage " + std::to_string(stage));
        const bool ran = stage < StageYConnection || (stage == StageYConnection && yCable) ||
                         (stage == StageConfigMemory && configMemory);
        const std::vector<int> positions = session.op.BarPositions(stage);
        if (!ran) {
            EXPECT_EQ(screen.bars[stage], 0);
            continue;
        }
        EXPECT_EQ(positions.size(), kBarMoves[stage]);
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()) &&
                    std::adjacent_find(positions.begin(), positions.end()) == positions.end())
            << ::testing::PrintToString(positions);
        EXPECT_EQ(screen.bars[stage], 100);
    }
    std::vector<std::wstring> texts = session.op.StatusTexts();
    // A text that a paused run posted just before "Run Test" was pressed again may be handled
    // between the two presses, while the dialog is idle, and then shows as any late text does; the
    // sequence's own texts begin with its first.
    const auto first = std::find(texts.begin(), texts.end(), L"BAUD RATE Test has Started...");
    ASSERT_NE(first, texts.end()) << ::testing::PrintToString(texts);
    EXPECT_LE(first - texts.begin(), 1) << ::testing::PrintToString(texts);
    texts.erase(texts.begin(), first);
    EXPECT_EQ(texts.size(), kTexts + (yCable ? kYCableTexts : 0) + (configMemory ? kConfigMemoryTexts : 0))
        << ::testing::PrintToString(texts);
}

// "Run Test" once more on the same dialog, with the bench's roles chosen again.
void RunAgainAndExpectCleanPass(Session& session, bool yCable) {
    session.op.SetCheck(session.Dialog().m_chkConfigMemory, false);
    session.Choose({false, yCable});
    session.op.ClearChanges();
    session.RunToEnd();
    ExpectCleanPass(session, yCable, false);
    ExpectNothingOpen(session);
}

// ---- A moment in each stage --------------------------------------------------------------------

// The DUT's calls at which each stage is under way, in two-port mode on the default bench: the
// first rate of a data-path run sets the DUT's state, the flow-control line test raises the DUT's
// lines, the Y-connection test reads them, and the configuration run sends the port command.
struct Moment {
    const char* name;
    Choice choice;
    bool configMemory;
    TestStage stage;
    Call call;
    int nth;  // of `call` on the DUT in the sequence
    // When the DUT leaves there:
    const wchar_t* status;
    std::vector<int> bar;  // what the stage's bar went through
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

// SetState: 7 a run; runs 1 (baud rate), 2-3 (data bits), 4-8 (parity), 9-10 (stop bits), 11
// (flow control). EscapeFunction 3 is the line test's first SETRTS. Open 13 is the configuration
// run's, after the twelve runs before it.
const Moment kMoments[] = {
    {"BaudRate", {}, false, StageBaudRate, Call::SetState, 3, L"DUT Failed Baud Rate Test Procedures", {0, 14, 28}},
    {"DataBits", {}, false, StageDataBits, Call::SetState, 8, L"DUT Failed Data Bits Test Procedures", {0}},
    {"Parity", {}, false, StageParity, Call::SetState, 22 + 7 * 2, L"DUT Failed Data Parity Test Procedures",
     {0, 2, 5, 8, 11, 14, 17, 20, 22, 25, 28, 31, 34, 37, 40}},
    {"StopBits", {}, false, StageStopBits, Call::SetState, 57, L"DUT Failed STOP Bits Variation Test Procedures", {0}},
    {"FlowControlLines", {}, false, StageFlowControl, Call::EscapeFunction, 3,
     L"DUT Failed Flow Control Test Procedures", {0}},
    {"FlowControlData", {}, false, StageFlowControl, Call::SetState, 71 + 3, L"DUT Failed Flow Control Test Procedures",
     {0, 12, 25, 37, 50, 57, 64, 71}},
    {"YConnection", {false, true}, false, StageYConnection, Call::GetModemStatus, 1,
     L"DUT Failed Y-Connection Test Procedures", {0}},
    {"ConfigMemory", {}, true, StageConfigMemory, Call::Open, 13, L"Unable to Open Device 1 OR Device 2", {0}},
};

std::string MomentName(const ::testing::TestParamInfo<Moment>& info) { return info.param.name; }

class DutUnplugged : public ::testing::TestWithParam<Moment> {};

// The DUT leaves the bus in the middle of a stage, its bridge and with it its port: the run that
// holds it fails as it would on a DUT that does not answer, and once its port is back the next
// sequence passes clean.
TEST_P(DutUnplugged, FailsTheStageAndTheNextSequencePassesClean) {
    const Moment& m = GetParam();
    Matrix matrix("default");
    Session& session = *matrix;
    session.Choose(m.choice);
    session.op.SetCheck(session.Dialog().m_chkConfigMemory, m.configMemory);
    {
        Trigger unplug(session.Bench(), m.call, L"COM1", m.nth,
                       [&] { session.Bench().GetModel().RemoveBridge(L"COM1"); });
        session.RunToEnd();
        EXPECT_TRUE(unplug.Fired()) << "the sequence ended before the moment came";
    }
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, m.status);
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_FAILED));
    EXPECT_EQ(screen.button, L"Run Test");
    EXPECT_EQ(session.op.BarPositions(m.stage), m.bar);
    for (int later = m.stage + 1; later < 7; ++later) EXPECT_EQ(screen.bars[later], 0) << "stage " << later;
    ExpectNothingOpen(session);

    session.Bench().Plug(L"COM1");  // the port alone: the bridge stays away
    RunAgainAndExpectCleanPass(session, m.choice.yCable);
}

INSTANTIATE_TEST_SUITE_P(Stages, DutUnplugged, ::testing::ValuesIn(kMoments), MomentName);

class CloseInStage : public ::testing::TestWithParam<Moment> {};

// The dialog closed at the moment of each stage: DoModal returns IDCANCEL with nothing left.
TEST_P(CloseInStage, EndsTheDialogWithNothingLeftBehind) {
    const Moment& m = GetParam();
    Matrix matrix("default");
    Session& session = *matrix;
    session.Choose(m.choice);
    session.op.SetCheck(session.Dialog().m_chkConfigMemory, m.configMemory);
    Trigger close(session.Bench(), m.call, L"COM1", m.nth, [&] { session.op.PressEscape(); });
    session.op.Click(session.Dialog().m_btnRun);
    EXPECT_EQ(session.WaitClosed(), IDCANCEL);
    EXPECT_TRUE(close.Fired());
    ExpectNothingOpen(session);
}

INSTANTIATE_TEST_SUITE_P(Stages, CloseInStage, ::testing::ValuesIn(kMoments), MomentName);

// ---- The partner and the bridge ----------------------------------------------------------------

struct Gone {
    const char* name;
    bool configMemory;
    Call call;
    std::wstring callPort;
    int nth;
    std::function<void(sim::Bench&)> action;
    const wchar_t* status;
    TestStage stage;
    std::vector<int> bar;
    std::wstring plugAfter;  // plugged in again before the next sequence
};

void PrintTo(const Gone& g, std::ostream* os) { *os << g.name; }

class SomethingGone : public ::testing::TestWithParam<Gone> {};

TEST_P(SomethingGone, FailsAsTheOperatorIsToldAndTheNextSequencePassesClean) {
    const Gone& g = GetParam();
    Matrix matrix("default");
    Session& session = *matrix;
    session.Choose({});
    session.op.SetCheck(session.Dialog().m_chkConfigMemory, g.configMemory);
    {
        Trigger trigger(session.Bench(), g.call, g.callPort, g.nth, [&] { g.action(session.Bench()); });
        session.RunToEnd();
        EXPECT_TRUE(trigger.Fired());
    }
    EXPECT_EQ(session.op.Now().status, g.status);
    EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_FAILED));
    EXPECT_EQ(session.op.BarPositions(g.stage), g.bar);
    ExpectNothingOpen(session);
    session.Bench().Plug(g.plugAfter);
    RunAgainAndExpectCleanPass(session, false);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SomethingGone,
    ::testing::Values(
        // The partner leaves while the DUT's message at 19200 baud is on its way to it.
        Gone{"PartnerMidRate", false, Call::Write, L"COM1", 3, [](sim::Bench& b) { b.Unplug(L"COM2"); },
             L"DUT Failed Baud Rate Test Procedures", StageBaudRate, {0, 14, 28}, L"COM2"},
        // The DUT's bridge leaves the bus for good as the check asks it for its configuration.
        Gone{"BridgeDuringTheCheck", true, Call::BridgeRequest, L"COM1", 1,
             [](sim::Bench& b) { b.GetModel().RemoveBridge(L"COM1"); }, L"Device Configuration Checksum Error ....",
             StageConfigMemory, {0, 10, 30, 70}, L"COM1"}),
    [](const ::testing::TestParamInfo<Gone>& info) { return std::string(info.param.name); });

// ---- Pause at each check point -----------------------------------------------------------------

// A place where a worker looks at the pause, reached by pausing during the call just before it:
// the worker finishes that step and must then make no further call of `later` on the DUT.
struct CheckPoint {
    const char* name;
    bool configMemory;
    Call call;
    int nth;  // of `call` on the DUT in the sequence
    Call later;
    bool runAtOnce = true;  // "Run Test" while the paused worker is still in its step
    // What the status line shows once the paused worker has ended, when "Run Test" waits for it:
    // the pause text, or the text of the step the worker finished after the pause.
    const wchar_t* statusAfter = L"Test is interrupted and Run Test to restart...";
};

void PrintTo(const CheckPoint& c, std::ostream* os) { *os << c.name; }

class PauseAtCheckPoint : public ::testing::TestWithParam<CheckPoint> {};

// Pause, then "Run Test" at once while the paused worker is still in its step (or once it has
// ended, and the screen shows the pause or the text of the step it finished): the worker stops at
// the check point, and the new sequence starts once it has ended and passes clean.
TEST_P(PauseAtCheckPoint, StopsThereAndRunTestAfterPassesClean) {
    const CheckPoint& c = GetParam();
    Matrix matrix("default");
    Session& session = *matrix;
    session.Choose({});
    session.op.SetCheck(session.Dialog().m_chkConfigMemory, c.configMemory);
    CQuintaraDlg& dialog = session.Dialog();
    bool idleAtPause = false;
    Trigger pause(session.Bench(), c.call, L"COM1", c.nth, [&] {
        session.op.Click(dialog.m_btnRun);
        idleAtPause = dialog.m_nStage.load() == StageIdle;
        if (!c.runAtOnce) return;
        session.op.ClearChanges();
        session.op.Click(dialog.m_btnRun);
    });
    pause.CountLater(c.later, L"COM1");
    session.op.Click(dialog.m_btnRun);
    ASSERT_TRUE(Within(60s, [&] { return pause.Done(); })) << "the worker never came to the call";
    EXPECT_TRUE(idleAtPause);
    if (!c.runAtOnce) {
        ASSERT_TRUE(NoWorkerWithin(20s)) << "the paused worker did not end";
        // Its last posts may still be queued: a call sent to the UI thread runs ahead of them, as a
        // Win32 SendMessage does, so only the text itself tells that the last has been handled.
        // The worker posts that text last, so once it shows, nothing of the worker's is left.
        session.op.WaitFor([&](const cli::Screen& s) { return s.status == c.statusAfter; }, 10s);
        EXPECT_EQ(session.op.Now().status, c.statusAfter);
        EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_FAILED));
        if (c.configMemory) {
            ASSERT_TRUE(DutBackAfterRestartWithin(session, 10s)) << "the DUT's bridge did not restart";
        }
        session.op.ClearChanges();
        session.op.Click(dialog.m_btnRun);
    }
    ASSERT_TRUE(session.op.WaitForSequenceEnd(90s)) << "the sequence after the pause did not end";
    EXPECT_EQ(pause.Later(), 0) << "the paused worker went on past its check point";
    ExpectCleanPass(session, false, c.configMemory);
    ExpectNothingOpen(session);
}

// The data-path worker looks before each of its seven rates and before it reports its run done;
// the line-test worker after each of its four lines and before it reports; the configuration
// worker after each 2500 ms wait for the bridge (configmemory_test pauses there) and before it
// reports. The DUT's calls: as for kMoments. A configuration run paused before its wait, whose
// wait then finds a bridge at its first look (COM4's is on the bus while the DUT's restarts), or
// paused during the check, finishes the check and restarts the bridges, as a passing run does,
// and shows its last text; the sequence stays stopped, and the next can start once the DUT is back.
INSTANTIATE_TEST_SUITE_P(
    Workers, PauseAtCheckPoint,
    ::testing::Values(CheckPoint{"DataPathBeforeRate1", false, Call::Open, 1, Call::SetState},
                      CheckPoint{"DataPathBeforeRate2", false, Call::SetState, 1, Call::SetState},
                      CheckPoint{"DataPathBeforeRate3", false, Call::SetState, 2, Call::SetState},
                      CheckPoint{"DataPathBeforeRate4", false, Call::SetState, 3, Call::SetState},
                      CheckPoint{"DataPathBeforeRate5", false, Call::SetState, 4, Call::SetState},
                      CheckPoint{"DataPathBeforeRate6", false, Call::SetState, 5, Call::SetState},
                      CheckPoint{"DataPathBeforeRate7", false, Call::SetState, 6, Call::SetState},
                      CheckPoint{"DataPathBeforeDone", false, Call::Close, 1, Call::Open},
                      CheckPoint{"LineTestAfterSetRts", false, Call::EscapeFunction, 3, Call::EscapeFunction},
                      CheckPoint{"LineTestAfterClearRts", false, Call::EscapeFunction, 4, Call::EscapeFunction},
                      CheckPoint{"LineTestAfterClearRtsStaysPaused", false, Call::EscapeFunction, 4,
                                 Call::EscapeFunction, false, L"Flow Control Test - Clear RTS - CTS Test"},
                      CheckPoint{"LineTestAfterSetDtr", false, Call::EscapeFunction, 5, Call::EscapeFunction},
                      CheckPoint{"LineTestAfterClearDtr", false, Call::EscapeFunction, 6, Call::Open},
                      CheckPoint{"LineTestBeforeDone", false, Call::Close, 11, Call::Open},
                      CheckPoint{"ConfigMemoryBeforeTheWait", true, Call::DriverCommand, 1, Call::Open, false,
                                 L"Completed Configuration Memory Test..."},
                      CheckPoint{"ConfigMemoryBeforeDone", true, Call::BridgeRequest, 1, Call::Open, false,
                                 L"Completed Configuration Memory Test..."}),
    [](const ::testing::TestParamInfo<CheckPoint>& info) { return std::string(info.param.name); });

// ---- Ports coming and going --------------------------------------------------------------------

// 100 arrivals and removals of the two spare ports while a sequence runs: the run never notices,
// and the lists end with every port, the selections where a fresh list puts them.
TEST(HotplugStorm, TheRunPassesAndTheListsEndRight) {
    Matrix matrix("spare-ports");
    Session& session = *matrix;
    session.Choose({});
    session.op.Click(session.Dialog().m_btnRun);
    ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.picture == IDB_RUNNING; }, 5s));
    int changes = 0;
    for (int i = 0; i < 50; ++i) {
        const wchar_t* port = i % 2 == 0 ? L"COM5" : L"COM6";
        changes += session.Bench().Unplug(port);
        std::this_thread::sleep_for(20ms);
        changes += session.Bench().Plug(port);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(changes, 100);
    ASSERT_TRUE(session.op.WaitForSequenceEnd(60s));
    EXPECT_EQ(session.op.Now().status, L"All Test has completed Successfully...");
    EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_PASSED));
    CQuintaraDlg& dialog = session.Dialog();
    for (CComboBox* combo : {&dialog.m_cbDevice1, &dialog.m_cbDevice2, &dialog.m_cbYCableDevice}) {
        std::vector<std::wstring> items;
        for (const CString& item : combo->Items()) items.push_back(item.Str());
        EXPECT_EQ(items, (std::vector<std::wstring>{L"COM1", L"COM2", L"COM3", L"COM4", L"COM5", L"COM6"}));
    }
    EXPECT_EQ(dialog.m_cbDevice1.GetCurSel(), 0);
    EXPECT_EQ(dialog.m_cbDevice2.GetCurSel(), 1);
    EXPECT_EQ(dialog.m_cbYCableDevice.GetCurSel(), 2);
    ExpectNothingOpen(session);
}

// ---- A port that refuses, a write that never ends ----------------------------------------------

struct Refusal {
    const char* bench;
    bool loopback;
    const wchar_t* status;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.bench; }

class FailsTwiceAlike : public ::testing::TestWithParam<Refusal> {};

// The failing sequence run twice on the same dialog: the second shows exactly what the first did,
// so nothing of the first run reached it.
TEST_P(FailsTwiceAlike, TheSecondSequenceShowsWhatTheFirstDid) {
    const Refusal& r = GetParam();
    Matrix matrix(r.bench);
    Session& session = *matrix;
    session.Choose({r.loopback, false});
    session.RunToEnd();
    EXPECT_EQ(session.op.Now().status, r.status);
    EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_FAILED));
    const std::vector<std::wstring> texts = session.op.StatusTexts();
    std::vector<std::vector<int>> bars;
    for (int stage = 0; stage < 7; ++stage) bars.push_back(session.op.BarPositions(stage));
    ExpectNothingOpen(session);

    session.op.ClearChanges();
    session.RunToEnd();
    EXPECT_EQ(session.op.StatusTexts(), texts);
    for (int stage = 0; stage < 7; ++stage) EXPECT_EQ(session.op.BarPositions(stage), bars[stage]) << "stage " << stage;
    ExpectNothingOpen(session);
}

INSTANTIATE_TEST_SUITE_P(Benches, FailsTwiceAlike,
                         ::testing::Values(Refusal{"dut-refuses-rate", false, L"DUT Failed Baud Rate Test Procedures"},
                                           Refusal{"dut-refuses-mark", true, L"DUT Failed Data Parity Test Procedures"},
                                           Refusal{"write-never-completes", false,
                                                   L"DUT Failed Baud Rate Test Procedures"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             std::string name = info.param.bench;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
