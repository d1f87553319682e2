/*
 * Opens, configures, writes and reads the ports of a test run through the current port layer, and
 * posts the run's progress to the dialog. A run calls OpenTestPorts first, then applies settings,
 * time-outs and queues, then exchanges bytes, and ends in ReportRunFailure or FinishRun. Scoped
 * holders own the handles, while the other functions only borrow them. Status texts travel to the
 * window as heap strings inside posted messages, and the journal is told of openings, settings and
 * closings along the way.
 */
#include "serial/serialchannel.h"

#include <chrono>
#include <string>

#include "app/quintaradlg.h"

namespace {

namespace comm = platform::comm;
using std::chrono::milliseconds;

// The item text at the combo box's selection; empty without a selection.
CString SelectedPortName(CComboBox& combo) {
    CString name;
    const int selection = combo.GetCurSel();
    if (selection != CB_ERR) combo.GetLBText(selection, name);
    return name;
}

// Posts a status text; a post the window refuses (it is gone) leaves the string with us.
// Position 0 ends the run as failed.
void PostStatus(CQuintaraDlg* dialog, const CString& text, std::uint32_t position) {
    JournalStatusPosted(dialog, text, position);
    // PostMessage returns before the window handles the message, so the text cannot live on this
    // stack. Once the post succeeds, the string belongs to the receiver.
    auto* status = new CString(text);
    if (!dialog->PostMessage(WM_TEST_PROGRESS, reinterpret_cast<WPARAM>(status),
                             static_cast<LPARAM>(position)))
        delete status;
}

}  // namespace

void ScopedPortHandle::Close() {
    // The journal is told while the handle is still held; after the reset below there is nothing
    // left to identify the port.
    JournalPortClosing(m_port);
    if (m_port != comm::InvalidPortHandle) comm::Current().Close(m_port);
    m_port = comm::InvalidPortHandle;
}

bool OpenTestPorts(CQuintaraDlg* dialog, int partnerComboId, ScopedPortHandle& dut,
                   ScopedPortHandle& partner) {
    // Any ID other than IDC_YCABLE_DEVICE selects the Device 2 box.
    CComboBox& partnerCombo =
        partnerComboId == IDC_YCABLE_DEVICE ? dialog->m_cbYCableDevice : dialog->m_cbDevice2;
    const CString dutName = SelectedPortName(dialog->m_cbDevice1);
    const CString partnerName = SelectedPortName(partnerCombo);
    const bool loopback = dialog->m_chkLoopback.GetCheck() == BST_CHECKED;

    // A missing partner name matters only without loopback, where the DUT hears itself.
    if (dutName.IsEmpty() || (partnerName.IsEmpty() && !loopback)) {
        PostStatus(dialog, L"Device 1 or Device 2 isn't present", 0);
        return false;
    }
    dut.Reset(OpenSerialPort(dutName));
    // Read at once, because opening the partner could replace the last error.
    const std::uint32_t dutError = dut.IsOpen() ? 0 : comm::Current().LastOsError();
    // The partner is tried even when the DUT did not open, so the journal shows the result of
    // both.
    if (!loopback) partner.Reset(OpenSerialPort(partnerName));
    if (journal::InRun()) {
        JournalPortOpened(0, "DUT", dutName, dut.Get(), dutError);
        if (!loopback) {
            JournalPortOpened(1, partnerComboId == IDC_YCABLE_DEVICE ? "Y-cable" : "partner", partnerName, partner.Get(),
                          partner.IsOpen() ? 0 : comm::Current().LastOsError());
        }
    }
    // One port may have opened while the other did not, so both holders are closed to leave the
    // caller with neither.
    if (!dut.IsOpen() || (!partner.IsOpen() && !loopback)) {
        PostStatus(dialog, L"Unable to Open Device 1 OR Device 2", 0);
        dut.Close();
        partner.Close();
        return false;
    }
    return true;
}

PortHandle OpenSerialPort(const CString& name) { return comm::Current().Open(name.Str()); }

comm::Dcb MakeDcb(const LineSettings& settings) {
    comm::Dcb dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = settings.baud;
    dcb.fBinary = 0;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    // The control lines are held steadily on or off. With the CTS and DSR flow fields at 0, they
    // do not throttle the data.
    dcb.fDtrControl = settings.controlLines ? comm::DTR_CONTROL_ENABLE : comm::DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = settings.controlLines ? comm::RTS_CONTROL_ENABLE : comm::RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    return dcb;
}

bool ApplyLineSettings(PortHandle port, const LineSettings& settings) {
    const bool applied = comm::Current().SetState(port, MakeDcb(settings));
    if (journal::InRun()) JournalSettingsApplied(port, settings, applied, applied ? 0 : comm::Current().LastOsError());
    return applied;
}

// Reads the current time-outs, changes two fields and writes all of them back, so the remaining
// fields keep the port's values.
bool ApplyTestTimeouts(PortHandle port) {
    comm::CommTimeouts timeouts{};
    comm::Current().GetTimeouts(port, &timeouts);  // a failure leaves the fields as they stand
    timeouts.ReadIntervalTimeout = ReadIntervalTimeoutMs;
    timeouts.ReadTotalTimeoutConstant = ReadTotalTimeoutConstantMs;
    return comm::Current().SetTimeouts(port, timeouts);
}

bool SetPortQueues(PortHandle port) {
    return comm::Current().SetupQueues(port, PortQueueBytes, PortQueueBytes);
}

// Only a write that ended as Ok counts. One that timed out returns 0 even if some of its bytes
// went out.
std::uint32_t WritePort(PortHandle port, const std::uint8_t* bytes, std::uint32_t count) {
    if (port == comm::InvalidPortHandle || bytes == nullptr || count == 0) return 0;
    // The port layer cancels a write that outlasts the wait and returns once it has ended, so
    // nothing reads `bytes` after this returns.
    const comm::IoResult written = comm::Current().Write(port, bytes, count, milliseconds(WriteWaitMs));
    return written.status == comm::Status::Ok ? written.bytes : 0;
}

// Waits for a character first and reads afterwards, each for up to ReceiveWaitMs, so one call can
// take about 4000 ms. `*received` is set only once the read has ended without failing; the earlier
// returns leave it untouched.
std::uint32_t ReadPort(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                       std::uint32_t* received) {
    if (port == comm::InvalidPortHandle || buffer == nullptr || count == 0) return 0;
    comm::Ports& ports = comm::Current();
    ports.SetEventMask(port, comm::EV_RXCHAR);

    // The only wait for a first byte. A wait the port cannot even start is not acted on: the
    // full wait still runs out before the read fails.
    const auto armed = std::chrono::steady_clock::now();
    std::uint32_t events = 0;
    const comm::Status waited = ports.WaitEvent(port, &events, milliseconds(ReceiveWaitMs));
    if (waited == comm::Status::Failed) {
        const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - armed);
        // Sleeps for the rest of the wait: a failure after 300 ms sleeps 1700 ms more. A return of
        // 0 from here thus takes as long as a silent line.
        if (spent < milliseconds(ReceiveWaitMs)) Sleep(milliseconds(ReceiveWaitMs) - spent);
    }
    if (waited != comm::Status::Ok) return 0;

    const comm::IoResult read = ports.Read(port, buffer, count, milliseconds(ReceiveWaitMs));
    if (read.status == comm::Status::Failed) return 0;
    // A read that timed out counts as 0 bytes, but unlike a failed one it still sets `*received`.
    const std::uint32_t n = read.status == comm::Status::Ok ? read.bytes : 0;
    if (received != nullptr) *received = n;
    return n;
}

void PostRunProgress(CQuintaraDlg* dialog, const CString& text, std::uint32_t position) {
    PostStatus(dialog, text, position);
}

std::uint32_t RunProgressPosition(CQuintaraDlg* dialog, std::uint32_t percent) {
    const std::uint8_t start = dialog->m_nProgressAtRunStart;
    const std::uint8_t runs = dialog->m_nRunsInStage;
    // Adds this run's share of the stage to its starting position: start 40, 4 runs and 50 percent
    // give 40 + 12 = 52, the fraction being cut off. `runs` must not be 0.
    return start + static_cast<std::uint32_t>((1.0 / runs) * percent);
}

void ReportRunFailure(CQuintaraDlg* dialog, TestStage stage) {
    CString text;
    // `stage` indexes StageNames directly, so it must be one of the table's stages.
    text.Format(L"DUT Failed %s Procedures", StageNames[stage]);
    PostStatus(dialog, text, 0);
}

void FinishRun(CQuintaraDlg* dialog, ScopedPortHandle& dut, ScopedPortHandle& partner) {
    // The ports are closed before the step is posted as done, so the next run can open them. After
    // an interruption no message is posted from here.
    dut.Close();
    partner.Close();
    JournalRunFinished(dialog);
    if (dialog->m_bInterrupted == 0) dialog->PostMessage(WM_TEST_STEP_DONE, 0, 0);
}
