// Whole sequences of the real dialog on virtual benches: what the operator sees, and what each
// run asked of the ports.
#include <gtest/gtest.h>

#include "tests/bench/session.h"

namespace {

using namespace benchtest;
using platform::comm::Dcb;

// Seven rates share the bar, and step k stands at k * 100 / 7 with the fraction dropped: 100 / 7
// gives 14, 200 / 7 gives 28, 700 / 7 gives 100. The leading 0 is the bar before its first step. A
// change in the number of rates alters every table here.
const std::vector<int> kBaudBar{0, 14, 28, 42, 57, 71, 85, 100};
// Two runs of seven rates make 14 steps: step 6 is 600 / 14 = 42, and step 7, the end of the first
// run, is 50.
const std::vector<int> kDataBitsBar{0, 7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 100};
// Five parity runs of seven rates make 35 steps, so each finished run adds 20: step 8, the second
// run's first rate, is 800 / 35 = 22.
const std::vector<int> kParityBar{0,  2,  5,  8,  11, 14, 17, 20, 22, 25, 28, 31, 34, 37, 40, 42, 45, 48,
                                  51, 54, 57, 60, 62, 65, 68, 71, 74, 77, 80, 82, 85, 88, 91, 94, 97, 100};
// One and two stop bits are again two runs of seven rates. The copy relies on kDataBitsBar being
// defined above it in this file, since globals of one file are initialised in order.
const std::vector<int> kStopBitsBar = kDataBitsBar;
// The halves advance differently: four line checks fill the first 50 in eighths (12, 25, 37, 50),
// then seven rates fill the rest, as in 50 + 50 / 7 = 57.
const std::vector<int> kFlowBar{0, 12, 25, 37, 50, 57, 64, 71, 78, 85, 92, 100};

// Builds the texts in the order they must appear: 1 start text, 7 rates, 14 run or line-check
// texts and 1 closing text make 23, or 27 with the four Y-cable checks.
std::vector<std::wstring> ExpectedTexts(bool yCable) {
    std::vector<std::wstring> texts{L"BAUD RATE Test has Started..."};
    // Rates are announced in the baud-rate run alone; the later runs pass through the same rates
    // under a single text each.
    for (const wchar_t* rate : {L"9600", L"14400", L"19200", L"38400", L"56000", L"57600", L"115200"})
        texts.push_back(std::wstring(L"Successfully Completed for ") + rate + L" Bauds");
    for (const wchar_t* text :
         {L"Device 8 Bits Data Test Started...", L"Device 7 Bits Data Test Started...",
          L"\"NO Parity\" Test has Started ...", L"\"EVEN Parity\" Test has Started ...",
          L"\"ODD Parity\" Test has Started ...", L"\"SPACE parity\" Test has Started ...",
          L"\"MARK Parity\" Test has Started ...", L"Device 1 STOP Bit Data Test Started...",
          L"Device 2 STOP Bits Data Test Started...", L"Flow Control Test - Set RTS - CTS Test",
          L"Flow Control Test - Clear RTS - CTS Test", L"Flow Control Test - Set DTR - DSR Test",
          L"Flow Control Test - Clear DTR - DSR Test", L"Flow Control Test Started..."})
        texts.emplace_back(text);
    // These come after the flow-control data text, because the Y-cable stage follows the whole
    // flow-control stage.
    if (yCable)
        for (const wchar_t* text : {L"Flow Control Test - Set RI Test", L"Flow Control Test - Clear RI Test",
                                    L"Flow Control Test - Set DCD Test", L"Flow Control Test - Clear DCD Test"})
            texts.emplace_back(text);
    texts.emplace_back(L"All Test has completed Successfully...");
    return texts;
}

// Checks both the final screen and the history behind it, so a bar that ends at 100 but skipped or
// repeated a position still fails.
void ExpectPassedScreen(Session& session, bool yCable) {
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, L"All Test has completed Successfully...");
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_PASSED));
    EXPECT_EQ(screen.button, L"Run Test");
    EXPECT_EQ(screen.buttonIcon, static_cast<unsigned>(IDI_RUN));
    // Indexed by stage number. The Y-cable bar must stay at 0 when its box is not ticked, and the
    // last bar stays at 0 in both cases.
    const int expectedBars[7] = {100, 100, 100, 100, 100, yCable ? 100 : 0, 0};
    for (int stage = 0; stage < 7; ++stage) EXPECT_EQ(screen.bars[stage], expectedBars[stage]) << "stage " << stage;
    EXPECT_EQ(session.op.BarPositions(StageBaudRate), kBaudBar);
    EXPECT_EQ(session.op.BarPositions(StageDataBits), kDataBitsBar);
    EXPECT_EQ(session.op.BarPositions(StageParity), kParityBar);
    EXPECT_EQ(session.op.BarPositions(StageStopBits), kStopBitsBar);
    EXPECT_EQ(session.op.BarPositions(StageFlowControl), kFlowBar);
    // The history is compared when the stage was chosen; otherwise the final 0 above is what
    // covers this bar.
    if (yCable) {
        EXPECT_EQ(session.op.BarPositions(StageYConnection), (std::vector<int>{0, 25, 50, 75, 100}));
    }
    // Vector equality covers order and count too, so an extra, missing or swapped text fails.
    EXPECT_EQ(session.op.StatusTexts(), ExpectedTexts(yCable));
    EXPECT_EQ(session.Dialog().m_nStage.load(), StageIdle);
}

// One expected row per run. The field lines holds a single value that both the DTR and the RTS
// control must equal; in the Win32 DCB, 0 disables the line and 1 enables it.
struct RunSettings {
    std::uint8_t dataBits, parity, stopBits, lines;
};

// The settings each of the eleven data-path runs applies to the DUT, seven rates each.
void ExpectRunSettings(const std::vector<Dcb>& applied) {
    using namespace platform::comm;
    // In sequence order: baud rate (1), data bits 8 and 7 (2-3), the five parities (4-8), stop
    // bits 1 and 2 (9-10), and flow-control data (11), the one run with DTR and RTS enabled.
    const RunSettings runs[11] = {
        {8, NOPARITY, ONESTOPBIT, 0},   {8, NOPARITY, ONESTOPBIT, 0},  {7, NOPARITY, ONESTOPBIT, 0},
        {8, NOPARITY, ONESTOPBIT, 0},   {8, EVENPARITY, ONESTOPBIT, 0}, {8, ODDPARITY, ONESTOPBIT, 0},
        {8, SPACEPARITY, ONESTOPBIT, 0}, {8, MARKPARITY, ONESTOPBIT, 0}, {8, NOPARITY, ONESTOPBIT, 0},
        {8, NOPARITY, TWOSTOPBITS, 0},  {8, NOPARITY, ONESTOPBIT, 1},
    };
    // Must keep the order in which a run steps through the rates, since the position in the list
    // of applied states is what identifies each rate.
    const std::uint32_t rates[7] = {9600, 14400, 19200, 38400, 56000, 57600, 115200};
    // 11 runs times 7 rates. It has to be an ASSERT, because the loops below index up to 76; on a
    // mismatch it leaves this helper, while the calling test carries on.
    ASSERT_EQ(applied.size(), 77u);
    for (std::size_t run = 0; run < 11; ++run) {
        for (std::size_t k = 0; k < 7; ++k) {
            // States are stored run after run: the even-parity run has index 4, so its 9600 entry
            // is applied[4 * 7 + 0], the 29th state.
            const Dcb& dcb = applied[run * 7 + k];
            SCOPED_TRACE("run " + std::to_string(run + 1) + ", rate " + std::to_string(rates[k]));
            EXPECT_EQ(dcb.BaudRate, rates[k]);
            EXPECT_EQ(dcb.ByteSize, runs[run].dataBits);
            EXPECT_EQ(dcb.Parity, runs[run].parity);
            EXPECT_EQ(dcb.StopBits, runs[run].stopBits);
            EXPECT_EQ(dcb.fDtrControl, runs[run].lines);
            EXPECT_EQ(dcb.fRtsControl, runs[run].lines);
            // The OR is 0 only if each flag is 0: no hardware or software flow control and no
            // parity checking, even in the runs that set a parity.
            EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fOutX | dcb.fInX | dcb.fParity, 0);
            // The size of the Win32 DCB structure, which a caller fills in before handing it to
            // the driver.
            EXPECT_EQ(dcb.DCBlength, 28u);
        }
    }
}

// The four line checks that open the flow-control stage apply no settings of their own, which is
// why the sequence still leaves 77 states on each port.
TEST(DefaultBench, PassesTheTwelveRunsWithTheirPositionsTextsAndSettings) {
    Session session("default");
    session.Choose({});
    session.RunToEnd();
    ExpectPassedScreen(session, false);
    ExpectRunSettings(session.Bench().AppliedStates(L"COM1"));
    // The partner gets the same settings; the Y-cable port is never touched.
    EXPECT_EQ(session.Bench().AppliedStates(L"COM2").size(), 77u);
    EXPECT_TRUE(session.Bench().AppliedStates(L"COM3").empty());
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
}

TEST(DefaultBench, PassesWithTheYCableStage) {
    Session session("default");
    // Loopback comes first in the choice and the Y cable second.
    session.Choose({false, true});
    session.RunToEnd();
    ExpectPassedScreen(session, true);
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
}

TEST(DefaultBench, PassesInLoopbackWithTheYCableStage) {
    Session session("default");
    session.Choose({true, true});
    session.RunToEnd();
    ExpectPassedScreen(session, true);
    // In loopback the DUT is on COM4 instead of COM1. The count of 77 also holds with the Y-cable
    // stage ticked, so that stage must not apply settings to the DUT.
    ExpectRunSettings(session.Bench().AppliedStates(L"COM4"));
    // Loopback: the DUT alone, whatever "Device 2" and "Y Cable Device" select.
    EXPECT_TRUE(session.Bench().AppliedStates(L"COM2").empty());
    EXPECT_FALSE(session.Dialog().m_cbDevice2.IsWindowEnabled());
}

// ---- Faults ------------------------------------------------------------------------------------

struct FaultCase {
    const char* bench;
    Choice choice;
    const wchar_t* status;
    int stage;                    // the bar that shows how far the sequence came
    // Starts with the initial 0 and ends at the last step that passed, so its length tells which
    // step failed.
    std::vector<int> barPositions;  // what that bar went through
    // A lower bound on the duration. Rows that leave it out get 0, which any duration meets.
    std::chrono::milliseconds atLeast{0};  // the waits the failure has to sit out first
};

// googletest finds this by argument-dependent lookup and shows the bench name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.bench; }

class FaultBench : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultBench, FailsWhereAndAsTheOperatorIsTold) {
    const FaultCase& c = GetParam();
    Session session(c.bench);
    session.Choose(c.choice);
    // Taken after the choices are made, so setting up the session cannot help a run reach its
    // minimum duration.
    const auto start = std::chrono::steady_clock::now();
    session.RunToEnd();
    const auto took = std::chrono::steady_clock::now() - start;
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, c.status);
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_FAILED));
    EXPECT_EQ(screen.button, L"Run Test");
    EXPECT_EQ(session.op.BarPositions(c.stage), c.barPositions);
    // The bars keep how far the sequence came: the stages before passed, those after never ran.
    for (int earlier = 0; earlier < c.stage && earlier < StageYConnection; ++earlier)
        EXPECT_EQ(screen.bars[earlier], 100) << "stage " << earlier;
    // With a failure in flow control, for example, this covers the Y-cable bar and the last one.
    for (int later = c.stage + 1; later < 7; ++later) EXPECT_EQ(screen.bars[later], 0) << "stage " << later;
    EXPECT_GE(took, c.atLeast);
    EXPECT_EQ(session.Dialog().m_nStage.load(), StageIdle);
    // No run is left behind: the ports are closed.
    EXPECT_TRUE(session.op.WaitFor([&](const cli::Screen&) { return session.Bench().OpenHandleCount() == 0; }, 5s));
}

// The bar never left its initial position, because the stage's first step failed or was never
// reached.
const std::vector<int> kNothing{0};

// Read a row's positions as passed steps plus one failure. {0, 14, 28, 42, 57} is four rates
// passed and 56000 failed; the mark-parity row stops at 80, which is 28 of 35 steps, or four whole
// parity runs.
INSTANTIATE_TEST_SUITE_P(
    Benches, FaultBench,
    ::testing::Values(
        FaultCase{"no-wire", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing, 2000ms},
        FaultCase{"no-wire", {true, false}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing, 2000ms},
        // 11 bytes and nothing after: the second read waits 2000 ms for a character in vain.
        FaultCase{"zero-byte-missing", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing, 2000ms},
        FaultCase{"stray-byte", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing},
        FaultCase{"partner-wrong-rate", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing},
        FaultCase{"partner-wrong-framing", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing},
        FaultCase{"dtr-dsr-missing", {}, L"DUT Failed Flow Control Test Procedures", StageFlowControl, {0, 12, 25}},
        FaultCase{"dtr-dsr-missing", {true, false}, L"DUT Failed Flow Control Test Procedures", StageFlowControl, {0, 12, 25}},
        FaultCase{"cts-stuck-on", {}, L"DUT Failed Flow Control Test Procedures", StageFlowControl, {0, 12}},
        FaultCase{"y-cable-rts-open", {false, true}, L"DUT Failed Y-Connection Test Procedures", StageYConnection, kNothing},
        FaultCase{"dcd-stuck-on", {false, true}, L"DUT Failed Y-Connection Test Procedures", StageYConnection, {0, 25, 50, 75}},
        FaultCase{"same-port-twice", {}, L"Unable to Open Device 1 OR Device 2", StageBaudRate, kNothing},
        FaultCase{"dut-cannot-open", {}, L"Unable to Open Device 1 OR Device 2", StageBaudRate, kNothing},
        FaultCase{"dut-refuses-rate", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, {0, 14, 28, 42, 57}},
        FaultCase{"dut-refuses-mark", {true, false}, L"DUT Failed Data Parity Test Procedures", StageParity,
                  {0, 2, 5, 8, 11, 14, 17, 20, 22, 25, 28, 31, 34, 37, 40, 42, 45, 48, 51, 54, 57, 60, 62, 65, 68, 71, 74, 77, 80}},
        FaultCase{"write-never-completes", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing, 500ms},
        // Pulled out at its third write: the third rate fails.
        FaultCase{"dut-unplugged-mid-run", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, {0, 14, 28}},
        FaultCase{"dut-unplugged-mid-run", {true, false}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, {0, 14, 28}},
        FaultCase{"no-ports", {}, L"Device 1 or Device 2 isn't present", StageBaudRate, kNothing},
        // The DUT's UART keeps 8N1 and its driver reads back the request: the partner at 7 data
        // bits still gets every 7-bit byte, at even parity it loses step (second parity run, 9600).
        FaultCase{"dut-ignores-framing", {}, L"DUT Failed Data Parity Test Procedures", StageParity,
                  {0, 2, 5, 8, 11, 14, 17, 20}},
        // 115200 goes out at 57600.
        FaultCase{"dut-clamps-rate", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate,
                  {0, 14, 28, 42, 57, 71, 85}},
        // The DUT only sends: that it counts no errors changes nothing; the partner at 8E1 fails it.
        FaultCase{"dut-counts-no-errors", {}, L"DUT Failed Baud Rate Test Procedures", StageBaudRate, kNothing}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        // googletest does not accept a hyphen in a parameter name, so each becomes an underscore.
        std::string name = info.param.bench;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        // Some benches are listed both with and without loopback, and googletest requires unique
        // names. The Y cable adds no suffix, so two rows differing in that alone would clash.
        if (info.param.choice.loopback) name += "_loopback";
        return name;
    });

// A UART whose transmitter and receiver share a wrong setting passes every stage with a loopback
// plug, every framing and rate asked for as the sequence asks (its driver takes them all).
class SharedWrongSetting : public ::testing::TestWithParam<const char*> {};

// These benches also stand in the fault table above, where a separate partner exposes them. Here
// both directions share the error, so the bytes come back intact.
TEST_P(SharedWrongSetting, PassesTheWholeSequenceInLoopback) {
    Session session(GetParam());
    session.Choose({true, false});
    session.RunToEnd();
    ExpectPassedScreen(session, false);
    // The applied states must show what was requested, 115200 included, even on the bench that
    // really sends it at 57600.
    ExpectRunSettings(session.Bench().AppliedStates(L"COM4"));
    EXPECT_EQ(session.Bench().OpenHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Benches, SharedWrongSetting,
                         ::testing::Values("dut-ignores-framing", "dut-clamps-rate", "dut-counts-no-errors"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The optional stage is decided when the sequencer reaches it, not when the sequence starts.
TEST(YCableBox, TickedDuringTheParityStageAddsTheStageAndUntickedLaterSkipsIt) {
    for (const bool untickAgain : {false, true}) {
        SCOPED_TRACE(untickAgain ? "ticked, then unticked" : "ticked");
        // A new session for each pass, so the ticked box and bar positions of the first cannot
        // carry over.
        Session session("default");
        session.Choose({});
        session.op.Click(session.Dialog().m_btnRun);
        // A parity bar above 0 proves the sequence is well past its start, yet still ahead of the
        // optional stage.
        ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageParity] > 0; }, 30s));
        session.op.Click(session.Dialog().m_chkYCable);
        ASSERT_TRUE(session.op.SelectPort(session.Dialog().m_cbYCableDevice, L"COM3"));
        if (untickAgain) {
            // Flow control is the last stage before the optional one, so the box is unticked as
            // late as possible while the decision is still open.
            ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageFlowControl] > 0; }, 30s));
            session.op.Click(session.Dialog().m_chkYCable);
        }
        // Run was already clicked above, so the test waits for the end here instead of starting
        // another sequence.
        ASSERT_TRUE(session.op.WaitForSequenceEnd(60s));
        EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_PASSED));
        // Both passes must succeed; this bar is what tells a stage that ran from one that was
        // skipped.
        EXPECT_EQ(session.op.Now().bars[StageYConnection], untickAgain ? 0 : 100);
    }
}

// Stops after the first stage to save time, so the session goes out of scope while the sequence is
// still running.
TEST(SplitMessage, TwoPiecesThreeHundredMillisecondsApartStillPass) {
    Session session("split-message");
    session.Choose({});
    session.op.Click(session.Dialog().m_btnRun);
    // The baud-rate run passes all seven rates; the rest of the sequence is the same exchange.
    ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageDataBits] > 0; }, 30s));
    EXPECT_EQ(session.op.BarPositions(StageBaudRate), kBaudBar);
    // Still running, so the split pieces have not caused a failure up to this point.
    EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_RUNNING));
}

}  // namespace
