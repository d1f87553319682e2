/*
 * Raises and drops RTS and DTR on one serial port and checks that the matching modem status bits
 * follow on the reading port. The two thread functions differ only in the constant LineTest they
 * pass to RunLineTest, which opens the ports and goes through the four line changes in order. It
 * ends at the first mismatch, after an interruption or after the last change. Each check is
 * recorded in the journal while a run is open there, and progress is posted to the dialog.
 */
#include "lines/linetests.h"

#include <chrono>
#include <iterator>

#include "app/quintaradlg.h"
#include "serial/serialchannel.h"

namespace {

namespace comm = platform::comm;

// The time a line change gets to show up in the status before it is read. LongestLineTestRun is
// computed from it, so changing it changes that limit too.
constexpr std::chrono::milliseconds kLineSettleWait{500};

// What tells the two line tests apart; the steps are the same.
struct LineTest {
    TestStage stage;
    int partnerComboId;
    bool partnerDrives;                // the partner (when open) raises and drops the lines
    std::uint32_t rtsBit;              // status bit that follows RTS on the reading port
    std::uint32_t dtrBit;              // status bit that follows DTR
    const wchar_t* const* names;       // sub-test names, by code - SETRTS
    const char* journalName;           // the run's name in the journal
};

UINT RunLineTest(CQuintaraDlg* dialog, const LineTest& test) {
    // Declared ahead of the port handles, so on every return it is destroyed after them.
    RunJournal journal(dialog, journal::RunStarted{test.journalName, false, {}});
    ScopedPortHandle dut;
    ScopedPortHandle partner;
    if (!OpenTestPorts(dialog, test.partnerComboId, dut, partner)) return 0;

    // Without an open partner the port under test drives and reads its own lines, which can pass
    // only if its outputs are wired back to its inputs.
    const PortHandle other = partner.IsOpen() ? partner.Get() : dut.Get();
    const PortHandle driving = test.partnerDrives ? other : dut.Get();
    const PortHandle reading = test.partnerDrives ? dut.Get() : other;
    comm::Ports& ports = comm::Current();

    // Both lines start dropped, so the first raise of each is a real change and not a state left
    // from opening the port.
    ports.EscapeFunction(driving, comm::CLRRTS);
    ports.EscapeFunction(driving, comm::CLRDTR);
    // The loop counts through the codes, so they must be consecutive in the order SETRTS, CLRRTS,
    // SETDTR, CLRDTR. The name tables follow the same order: code - SETRTS runs from 0 to 3.
    for (std::uint32_t code = comm::SETRTS; code <= comm::CLRDTR; ++code) {
        ports.EscapeFunction(driving, code);
        Sleep(kLineSettleWait);
        std::uint32_t status = 0;  // a failed read counts as all lines off
        const bool statusRead = ports.GetModemStatus(reading, &status);
        const std::uint32_t bit = code <= comm::CLRRTS ? test.rtsBit : test.dtrBit;
        const bool raised = code == comm::SETRTS || code == comm::SETDTR;
        const bool on = (status & bit) != 0;
        if (journal::InRun()) {
            journal::Record(journal::LineChecked{platform::afx::ToUtf8(test.names[code - comm::SETRTS]), raised, bit,
                                                 statusRead, status, on == raised});
        }
        if (on != raised) {
            // The ports are closed before the failure is reported; left to the destructors, they
            // would stay open until after that call.
            dut.Close();
            partner.Close();
            ReportRunFailure(dialog, test.stage);
            return 0;
        }
        const std::uint32_t index = code - comm::SETRTS;
        CString text;
        text.Format(L"Flow Control Test - %s", test.names[index]);
        // The four steps give 25, 50, 75 and 100.
        PostRunProgress(dialog, text, RunProgressPosition(dialog, 25 * (index + 1)));
        // An interruption is noticed only here, after a step that matched, so it can wait for a
        // full settling time. The run then ends through FinishRun, as a completed one does.
        if (dialog->m_bInterrupted != 0) break;
    }
    FinishRun(dialog, dut, partner);
    return 0;
}

}  // namespace

std::chrono::milliseconds LongestLineTestRun() {
    // Four changes of 500 ms make 2000 ms. The count comes from the flow-control names, and the
    // Y-cable table has the same length.
    return static_cast<long>(std::size(FlowControlLineTestNames)) * kLineSettleWait;
}

UINT FlowControlLineThread(void* parameter) {
    // The port under test drives and the partner reads: CTS must follow RTS, and DSR must follow
    // DTR.
    static constexpr LineTest kFlowControl{StageFlowControl, IDC_DEVICE2, false, comm::MS_CTS_ON,
                                           comm::MS_DSR_ON, FlowControlLineTestNames,
                                           "RTS/CTS and DTR/DSR lines"};
    return RunLineTest(static_cast<CQuintaraDlg*>(parameter), kFlowControl);
}

UINT YConnectionLineThread(void* parameter) {
    // The roles are swapped here: the partner drives and the port under test reads, with RI
    // following the partner's RTS and DCD following its DTR.
    static constexpr LineTest kYConnection{StageYConnection, IDC_YCABLE_DEVICE, true, comm::MS_RING_ON,
                                           comm::MS_RLSD_ON, YConnectionLineTestNames,
                                           "RI and DCD lines over the Y cable"};
    return RunLineTest(static_cast<CQuintaraDlg*>(parameter), kYConnection);
}
