#include "serial/serialchannel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/quintaradlg.h"

namespace {

namespace comm = platform::comm;
using std::chrono::milliseconds;
using platform::afx::ToUtf8;

// The journal's view of the calling thread's run: the ports it holds with their roles, and the
// status text it posted last. Null outside a RunJournal. Only a pointer is thread_local: a
// thread_local with a destructor (a std::string) would be destroyed on freed memory at thread
// exit on the Windows build (see journal::RunScope).
thread_local RunJournal::State* t_runJournal = nullptr;

const char* RoleOf(PortHandle port) {
    if (t_runJournal == nullptr) return nullptr;
    for (const RunJournal::Port& entry : t_runJournal->ports)
        if (entry.port == port && port != comm::InvalidPortHandle) return entry.role;
    return nullptr;
}

void RecordCounters(PortHandle port, const char* role, bool before) {
    comm::ErrorCounters counters;
    if (comm::Current().GetErrorCounters(port, &counters)) journal::Record(journal::CountersRead{role, before, counters});
}

// Records the opening of one of the run's ports and, when it is open, adopts it.
void JournalOpened(int slot, const char* role, const CString& name, PortHandle port, std::uint32_t osError) {
    const bool opened = port != comm::InvalidPortHandle;
    journal::Record(journal::PortOpened{role, ToUtf8(name.Str()), opened, opened ? 0u : osError});
    if (!opened || t_runJournal == nullptr) return;
    t_runJournal->ports[slot] = {port, role};
    RecordCounters(port, role, true);
}

using comm::ParityWord;

const char* StopBitsWord(std::uint8_t stopBits) {
    return stopBits == comm::ONESTOPBIT ? "1 stop bit" : stopBits == comm::ONE5STOPBITS ? "1.5 stop bits" : "2 stop bits";
}

// Reads the settings back after SetState and records them when the port refused them or does
// not report what was asked: the finding names what the port's driver did not keep.
void JournalReadBack(PortHandle port, const LineSettings& settings, bool accepted, std::uint32_t osError) {
    const char* role = RoleOf(port);
    journal::SettingsReadBack readBack;
    readBack.role = role != nullptr ? role : "port";
    readBack.asked = settings;
    readBack.accepted = accepted;
    comm::Dcb state{};
    readBack.readBack = comm::Current().GetState(port, &state);
    if (readBack.readBack) {
        readBack.got = {state.BaudRate, state.ByteSize, state.Parity, state.StopBits,
                        state.fDtrControl == comm::DTR_CONTROL_ENABLE && state.fRtsControl == comm::RTS_CONTROL_ENABLE};
    }
    std::vector<std::string> lost;
    if (readBack.readBack) {
        const journal::Settings& got = readBack.got;
        // A rate within 2 % is the rate: a UART divides its clock and reports what it made of it.
        const double baudError = settings.baud != 0 ? std::abs(double(got.baud) - settings.baud) / settings.baud : 0.0;
        if (baudError > 0.02) lost.push_back(std::to_string(settings.baud) + " baud (" + std::to_string(got.baud) + " is in force)");
        if (got.dataBits != settings.dataBits) {
            lost.push_back(std::to_string(settings.dataBits) + " data bits (" + std::to_string(got.dataBits) + " are in force)");
        }
        if (got.parity != settings.parity) {
            lost.push_back(std::string(ParityWord(settings.parity)) + " parity (" + ParityWord(got.parity) + " parity is in force)");
        }
        if (got.stopBits != settings.stopBits) {
            lost.push_back(std::string(StopBitsWord(settings.stopBits)) + " (" + StopBitsWord(got.stopBits) + " in force)");
        }
    }
    if (accepted && lost.empty()) return;
    std::string what;
    for (const std::string& item : lost) what += (what.empty() ? "" : ", ") + item;
    // After a refusal the port may hold the settings of before or part of the new ones: what
    // differs is told, not why.
    if (accepted) {
        readBack.finding = "the driver silently ignores " + what;
    } else {
        readBack.finding = "the port refused the settings (system error " + std::to_string(osError) + ")";
        if (!what.empty()) readBack.finding += "; not in force: " + what;
    }
    journal::Record(std::move(readBack));
}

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
    if (journal::InRun()) {
        if (position == 0) {
            journal::EndRun(dialog->m_bInterrupted != 0 ? journal::Result::Interrupted : journal::Result::Failed,
                            ToUtf8(text.Str()));
        } else if (!text.IsEmpty() && t_runJournal != nullptr) {
            t_runJournal->lastPosted = ToUtf8(text.Str());
        }
    }
    auto* status = new CString(text);
    if (!dialog->PostMessage(WM_TEST_PROGRESS, reinterpret_cast<WPARAM>(status),
                             static_cast<LPARAM>(position)))
        delete status;
}

}  // namespace

RunJournal::RunJournal(CQuintaraDlg* dialog, journal::RunStarted started)
    : journal::RunScope(dialog->m_nStage.load(), ToUtf8(StageNames[std::clamp<TestStage>(dialog->m_nStage.load(), 0, 6)]),
                        std::max(1, dialog->m_nSubStep - 1), std::move(started)) {
    m_outer = t_runJournal;
    t_runJournal = &m_state;
}

RunJournal::~RunJournal() { t_runJournal = m_outer; }

journal::RunStarted DataPathRunStarted(CQuintaraDlg* dialog) {
    journal::RunStarted started;
    started.dataPath = true;
    started.settings.dataBits = dialog->m_nDataBits;
    started.settings.parity = dialog->m_nParity;
    started.settings.stopBits = dialog->m_nStopBits;
    started.settings.controlLines = dialog->m_bFlowControl != 0;
    started.name = std::to_string(dialog->m_nDataBits) + " data bits, " + ParityWord(dialog->m_nParity) + " parity, " +
                   StopBitsWord(dialog->m_nStopBits);
    if (started.settings.controlLines) started.name += ", DTR and RTS on";
    return started;
}

void ScopedPortHandle::Close() {
    if (m_port != comm::InvalidPortHandle && journal::InRun() && t_runJournal != nullptr) {
        for (RunJournal::Port& entry : t_runJournal->ports) {
            if (entry.port != m_port) continue;
            RecordCounters(m_port, entry.role, false);
            entry = RunJournal::Port{};
        }
    }
    if (m_port != comm::InvalidPortHandle) comm::Current().Close(m_port);
    m_port = comm::InvalidPortHandle;
}

bool OpenTestPorts(CQuintaraDlg* dialog, int partnerComboId, ScopedPortHandle& dut,
                   ScopedPortHandle& partner) {
    CComboBox& partnerCombo =
        partnerComboId == IDC_YCABLE_DEVICE ? dialog->m_cbYCableDevice : dialog->m_cbDevice2;
    const CString dutName = SelectedPortName(dialog->m_cbDevice1);
    const CString partnerName = SelectedPortName(partnerCombo);
    const bool loopback = dialog->m_chkLoopback.GetCheck() == BST_CHECKED;

    if (dutName.IsEmpty() || (partnerName.IsEmpty() && !loopback)) {
        PostStatus(dialog, L"Device 1 or Device 2 isn't present", 0);
        return false;
    }
    dut.Reset(OpenSerialPort(dutName));
    const std::uint32_t dutError = dut.IsOpen() ? 0 : comm::Current().LastOsError();
    if (!loopback) partner.Reset(OpenSerialPort(partnerName));
    if (journal::InRun()) {
        JournalOpened(0, "DUT", dutName, dut.Get(), dutError);
        if (!loopback) {
            JournalOpened(1, partnerComboId == IDC_YCABLE_DEVICE ? "Y-cable" : "partner", partnerName, partner.Get(),
                          partner.IsOpen() ? 0 : comm::Current().LastOsError());
        }
    }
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
    if (journal::InRun()) JournalReadBack(port, settings, applied, applied ? 0 : comm::Current().LastOsError());
    return applied;
}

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

std::uint32_t WritePort(PortHandle port, const std::uint8_t* bytes, std::uint32_t count) {
    if (port == comm::InvalidPortHandle || bytes == nullptr || count == 0) return 0;
    // The port layer cancels a write that outlasts the wait and returns once it has ended, so
    // nothing reads `bytes` after this returns.
    const comm::IoResult written = comm::Current().Write(port, bytes, count, milliseconds(WriteWaitMs));
    return written.status == comm::Status::Ok ? written.bytes : 0;
}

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
        if (spent < milliseconds(ReceiveWaitMs)) Sleep(milliseconds(ReceiveWaitMs) - spent);
    }
    if (waited != comm::Status::Ok) return 0;

    const comm::IoResult read = ports.Read(port, buffer, count, milliseconds(ReceiveWaitMs));
    if (read.status == comm::Status::Failed) return 0;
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
    return start + static_cast<std::uint32_t>((1.0 / runs) * percent);
}

void ReportRunFailure(CQuintaraDlg* dialog, TestStage stage) {
    CString text;
    text.Format(L"DUT Failed %s Procedures", StageNames[stage]);
    PostStatus(dialog, text, 0);
}

void FinishRun(CQuintaraDlg* dialog, ScopedPortHandle& dut, ScopedPortHandle& partner) {
    dut.Close();
    partner.Close();
    journal::EndRun(dialog->m_bInterrupted != 0 ? journal::Result::Interrupted : journal::Result::Passed,
                    t_runJournal != nullptr ? t_runJournal->lastPosted : std::string());
    if (dialog->m_bInterrupted == 0) dialog->PostMessage(WM_TEST_STEP_DONE, 0, 0);
}
