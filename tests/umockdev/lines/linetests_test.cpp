// The flow-control and Y-connection line runs on Linux ttys through the termios port layer, with
// the modem lines wired by the test: the bench's null-modem cable, Y cable and loopback plug, and
// its line faults (an open wire, a stuck input, a miswired plug, a port that cannot report its
// lines). The real dialog runs on the headless framework with its port lists from udev, and the
// real run posts to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/quintaradlg.h"
#include "cli/operator.h"
#include "emulatedlines.h"
#include "lines/linetests.h"
#include "platform/comm/posix.h"
#include "platform/devices/posix.h"
#include "platform/posix/ttynames.h"
#include "testbed.h"

namespace {

using namespace std::chrono_literals;
using namespace linestest;

// The bench's four ports: the DUT on a null-modem cable to the partner and on a Y cable from the
// Y-cable port; a fourth port with a loopback plug is the DUT in loopback mode.
enum Role : std::size_t { kDut, kPartner, kYPort, kLoopbackDut, kRoleCount };
const char* const kTtyOfRole[kRoleCount] = {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyUSB2"};

umocktest::Tty MakeTty(umocktest::Testbed& testbed, std::size_t role) {
    switch (role) {
        case kPartner: return testbed.AddUsbSerial(1);
        case kYPort: return testbed.AddAcm(0);
        case kLoopbackDut: return testbed.AddUsbSerial(2);
        default: return testbed.AddUsbSerial(0);
    }
}

enum class LineTest { FlowControl, YConnection };

enum class FaultKind { None, Broken, Stuck, Miswired, StatusUnreadable };

// A line fault. Broken and Miswired act on every leg of the bench they match; Stuck and
// StatusUnreadable act on the port the run reads.
struct Fault {
    FaultKind kind = FaultKind::None;
    Output output = Output::Rts;  // Broken: the leg's output; Miswired: what now feeds `input`
    Input input = Input::Cts;
};

constexpr Fault Broken(Output output, Input input) { return {FaultKind::Broken, output, input}; }
constexpr Fault StuckOn(Input input) { return {FaultKind::Stuck, Output::Rts, input}; }
constexpr Fault FedBy(Input input, Output output) { return {FaultKind::Miswired, output, input}; }
constexpr Fault kGood{};
constexpr Fault kStatusUnreadable{FaultKind::StatusUnreadable};

struct LineCase {
    const char* name;
    LineTest run;
    bool loopback;
    Fault fault;
    int passing;  // how many sub-tests pass before the run ends; 4: the run passes
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// What the operator sees of each sub-test that passes, in order.
const std::vector<std::wstring> kFlowTexts{
    L"Flow Control Test - Set RTS - CTS Test", L"Flow Control Test - Clear RTS - CTS Test",
    L"Flow Control Test - Set DTR - DSR Test", L"Flow Control Test - Clear DTR - DSR Test"};
const std::vector<std::wstring> kYTexts{
    L"Flow Control Test - Set RI Test", L"Flow Control Test - Clear RI Test",
    L"Flow Control Test - Set DCD Test", L"Flow Control Test - Clear DCD Test"};
// The line test fills the first half of the flow-control bar and all of the Y-connection bar.
const std::vector<int> kFlowPositions{12, 25, 37, 50};
const std::vector<int> kYPositions{25, 50, 75, 100};

std::wstring ComName(std::size_t role) {
    return L"COM" + std::to_wstring(*platform::posix::ComNumberOfTty(kTtyOfRole[role]));
}

class LineRun : public umocktest::TestbedTest, public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override {
        umocktest::TestbedTest::SetUp();
        if (IsSkipped()) return;
        m_bench = std::make_unique<LineBench>(testbed.Get());
        for (std::size_t role = 0; role < kRoleCount; ++role) {
            const umocktest::Tty tty = MakeTty(testbed, role);
            ASSERT_EQ(tty.name, kTtyOfRole[role]);
            std::string error;
            ASSERT_EQ(m_bench->AddPort(tty.devNode, &error), role) << error;
        }
        m_bench->Connect(NullModemCable(kDut, kPartner));
        m_bench->Connect(YCable(kYPort, kDut));
        m_bench->Connect(LoopbackPlug(kLoopbackDut));

        m_devices = std::make_unique<platform::devices::PosixDevices>();
        platform::devices::Install(m_devices.get());
        platform::comm::Install(&m_ports);
        m_ui = std::async(std::launch::async, [this] { return m_dialog.DoModal(); });
        ASSERT_EQ(m_op.WaitForDialog(10s), &m_dialog);
    }

    void TearDown() override {
        if (m_ui.valid()) {
            m_op.PressEscape();
            EXPECT_EQ(m_ui.wait_for(30s), std::future_status::ready) << "the dialog did not close";
            m_ui.get();
            EXPECT_EQ(platform::afx::AfxLiveWorkerCount(), 0);
        }
        platform::comm::Install(nullptr);
        platform::devices::Install(nullptr);
        m_devices.reset();
        m_bench.reset();
    }

    // Chooses the ports and options of the case, as an operator would.
    void Choose(const LineCase& c) {
        ASSERT_TRUE(m_op.SelectPort(m_dialog.m_cbDevice1, ComName(c.loopback ? kLoopbackDut : kDut)));
        ASSERT_TRUE(m_op.SelectPort(m_dialog.m_cbDevice2, ComName(kPartner)));
        ASSERT_TRUE(m_op.SelectPort(m_dialog.m_cbYCableDevice, ComName(kYPort)));
        m_op.SetCheck(m_dialog.m_chkLoopback, c.loopback);
        m_op.SetCheck(m_dialog.m_chkYCable, false);
    }

    // Starts the run as the sequencer does, from the UI thread with the fields it sets first,
    // except for the sub-step: it is past the stage's runs, so that the run's WM_TEST_STEP_DONE
    // ends the sequence as passed instead of starting the flow-controlled data-path run.
    void Start(LineTest run) {
        m_op.ClearChanges();
        m_dialog.OnUiThread([this, run] {
            const bool flow = run == LineTest::FlowControl;
            m_dialog.m_bInterrupted = 0;
            m_dialog.m_nStage = flow ? StageFlowControl : StageYConnection;
            m_dialog.m_nSubStep = flow ? 3 : 2;
            m_dialog.m_nRunsInStage = flow ? 2 : 1;
            m_dialog.m_nProgressAtRunStart = 0;
            AfxBeginThread(flow ? FlowControlLineThread : YConnectionLineThread, &m_dialog);
        });
    }

    bool WaitForEnd() {
        const bool ended = m_op.WaitFor(
            [](const cli::Screen& s) { return s.picture == IDB_PASSED || s.picture == IDB_FAILED; }, 20s);
        // The handler that showed the end may still be writing the status line.
        m_dialog.OnUiThread([] {});
        return ended;
    }

    // True when nothing holds the port: an exclusive lock on it can be taken.
    bool IsFree(std::size_t role) {
        const int fd = open(m_bench->DevicePath(role).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    void Apply(const LineCase& c, std::size_t readingPort) {
        switch (c.fault.kind) {
            case FaultKind::None: break;
            case FaultKind::Broken: ASSERT_GT(m_bench->Break(c.fault.output, c.fault.input), 0u); break;
            case FaultKind::Miswired: ASSERT_GT(m_bench->Rewire(c.fault.input, c.fault.output), 0u); break;
            case FaultKind::Stuck: m_bench->Stick(readingPort, c.fault.input, true); break;
            case FaultKind::StatusUnreadable: m_bench->FailStatusReads(readingPort, EIO); break;
        }
    }

    std::unique_ptr<LineBench> m_bench;  // goes before the testbed
    std::unique_ptr<platform::devices::PosixDevices> m_devices;
    cli::Operator m_op;  // before the dialog, so that it sees the dialog from its start
    platform::comm::PosixPorts m_ports;
    CQuintaraDlg m_dialog;
    std::future<std::intptr_t> m_ui;
};

TEST_P(LineRun, PassesOrFailsWhereTheWiringSays) {
    const LineCase& c = GetParam();
    const bool flow = c.run == LineTest::FlowControl;
    // The flow-control run drives the DUT and reads the partner; the Y-connection run drives the
    // Y-cable port and reads the DUT. In loopback the DUT does both.
    const std::size_t dut = c.loopback ? kLoopbackDut : kDut;
    const std::size_t partner = flow ? kPartner : kYPort;
    const std::size_t driving = c.loopback || flow ? dut : partner;
    const std::size_t reading = c.loopback || !flow ? dut : partner;
    Apply(c, reading);
    Choose(c);
    Start(c.run);
    ASSERT_TRUE(WaitForEnd()) << "the run did not end";

    const cli::Screen screen = m_op.Now();
    const std::vector<std::wstring>& subTestTexts = flow ? kFlowTexts : kYTexts;
    std::vector<std::wstring> texts(subTestTexts.begin(), subTestTexts.begin() + c.passing);
    const std::vector<int>& positions = flow ? kFlowPositions : kYPositions;
    std::vector<int> bar{0};
    bar.insert(bar.end(), positions.begin(), positions.begin() + c.passing);
    if (c.passing == 4) {
        texts.emplace_back(L"All Test has completed Successfully...");
        EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_PASSED));
    } else {
        texts.emplace_back(flow ? L"DUT Failed Flow Control Test Procedures"
                                : L"DUT Failed Y-Connection Test Procedures");
        EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_FAILED));
    }
    EXPECT_EQ(m_op.StatusTexts(), texts);
    EXPECT_EQ(m_op.BarPositions(flow ? StageFlowControl : StageYConnection), bar);

    // The run has let go of its ports, and closing them dropped the lines it had raised.
    EXPECT_TRUE(IsFree(dut));
    EXPECT_TRUE(IsFree(partner));
    const LineBench::Outputs driven = m_bench->OutputsOf(driving);
    EXPECT_FALSE(driven.rts || driven.dtr) << "a closed port still drives its lines";
    // Sub-test 1 raises RTS and sub-test 3 DTR; none runs after the one that failed.
    EXPECT_TRUE(driven.rtsEverOn);
    EXPECT_EQ(driven.dtrEverOn, c.passing >= 2);
    // No other port had a line raised; the ports outside the run were not even opened (in
    // loopback, the partner selected in the list included).
    for (std::size_t role = 0; role < kRoleCount; ++role) {
        if (role == driving) continue;
        const LineBench::Outputs other = m_bench->OutputsOf(role);
        EXPECT_FALSE(other.rtsEverOn || other.dtrEverOn) << kTtyOfRole[role] << " had its lines raised";
        const bool inRun = role == dut || (role == partner && !c.loopback);
        if (!inRun) {
            EXPECT_EQ(m_bench->RequestCount(role), 0u) << kTtyOfRole[role] << " was opened";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, LineRun,
    ::testing::Values(
        LineCase{"FlowGood", LineTest::FlowControl, false, kGood, 4},
        LineCase{"FlowGoodLoopback", LineTest::FlowControl, true, kGood, 4},
        LineCase{"YGood", LineTest::YConnection, false, kGood, 4},
        LineCase{"YGoodLoopback", LineTest::YConnection, true, kGood, 4},
        // The bench's fault benches for the lines, in both modes.
        LineCase{"FlowDtrDsrOpen", LineTest::FlowControl, false, Broken(Output::Dtr, Input::Dsr), 2},
        LineCase{"FlowDtrDsrOpenLoopback", LineTest::FlowControl, true, Broken(Output::Dtr, Input::Dsr), 2},
        LineCase{"FlowCtsStuckOn", LineTest::FlowControl, false, StuckOn(Input::Cts), 1},
        LineCase{"FlowCtsStuckOnLoopback", LineTest::FlowControl, true, StuckOn(Input::Cts), 1},
        LineCase{"YRtsRiOpen", LineTest::YConnection, false, Broken(Output::Rts, Input::Ri), 0},
        LineCase{"YRtsRiOpenLoopback", LineTest::YConnection, true, Broken(Output::Rts, Input::Ri), 0},
        LineCase{"YDcdStuckOn", LineTest::YConnection, false, StuckOn(Input::Dcd), 3},
        LineCase{"YDcdStuckOnLoopback", LineTest::YConnection, true, StuckOn(Input::Dcd), 3},
        // A plug that ties DTR rather than RTS to RI: DTR has just been dropped when RI is read.
        LineCase{"YRiFedByDtrLoopback", LineTest::YConnection, true, FedBy(Input::Ri, Output::Dtr), 0},
        // A status read that fails counts as every line off.
        LineCase{"FlowPartnerCannotReportLines", LineTest::FlowControl, false, kStatusUnreadable, 0}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
