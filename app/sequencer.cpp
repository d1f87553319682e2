// The test sequencer: the Run/Pause button and the two messages the runs post.
#include "app/quintaradlg.h"
#include "app/sequencetime.h"
#include "bridge/configmemory.h"
#include "lines/linetests.h"
#include "serial/datapath.h"

namespace {

// The runs of each stage; the baud-rate stage has one, the optional stages one each when ticked.
// The flow-control stage is its line test, then a data-path run.
constexpr std::uint8_t kDataBitsRuns = 2;
// One run for each entry of kParityOfRun from 1 on; the two must be changed together.
constexpr std::uint8_t kParityRuns = 5;
constexpr std::uint8_t kStopBitsRuns = 2;
constexpr std::uint8_t kFlowControlRuns = 2;

// Parity codes of the five parity runs, by run number 1 to 5: none, even, odd, space, mark.
constexpr std::uint8_t kParityOfRun[6] = {0, platform::comm::NOPARITY, platform::comm::EVENPARITY,
                                          platform::comm::ODDPARITY, platform::comm::SPACEPARITY,
                                          platform::comm::MARKPARITY};

// The worker gets the dialog itself as its parameter and may begin at once, so the fields it reads
// have to be written before this call.
void StartWorker(AFX_THREADPROC proc, CQuintaraDlg* dialog) {
    AfxBeginThread(proc, dialog, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
}

}  // namespace

// An upper bound built from the longest time of each kind of run. The data-path runs add up to 1 +
// 2 + 5 + 2 + 1 = 11; the flow-control count is reduced by one because its first run is a line
// test, counted separately. There is one line test, or two with the Y-connection stage.
std::chrono::milliseconds LongestSequence(bool yConnection, bool configMemory, unsigned bridgeInterfaces) {
    // One data-path run in the baud-rate stage and one at the end of the flow-control stage.
    const long dataPathRuns = 1 + kDataBitsRuns + kParityRuns + kStopBitsRuns + (kFlowControlRuns - 1);
    const long lineTestRuns = 1 + (yConnection ? 1 : 0);
    std::chrono::milliseconds longest = dataPathRuns * LongestDataPathRun() + lineTestRuns * LongestLineTestRun();
    if (configMemory) longest += LongestConfigMemoryRun(bridgeInterfaces);
    return longest;
}

// StageIdle and values outside the sequence give null, so a caller that may be idle has to test
// the result.
CProgressCtrl* CQuintaraDlg::StageBar(TestStage stage) {
    switch (stage) {
        case StageBaudRate: return &m_progBaudRate;
        case StageDataBits: return &m_progDataBits;
        case StageParity: return &m_progParity;
        case StageStopBits: return &m_progStopBits;
        case StageFlowControl: return &m_progFlowControl;
        case StageYConnection: return &m_progYConnection;
        case StageConfigMemory: return &m_progConfigMemory;
        default: return nullptr;
    }
}

void CQuintaraDlg::ShowIdleButton() {
    m_btnRun.SetWindowText(L"Run Test");
    m_btnRun.SetIcon(AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDI_RUN) : nullptr);
}

// One button with two meanings, chosen by the stage: idle starts a sequence, anything else pauses
// the one in progress. There is no resuming; the next start begins again at the baud-rate stage.
void CQuintaraDlg::OnBnClickedRunPause() {
    if (m_nStage == StageIdle) {
        m_picStatus.SetBitmap(m_bmpRunning);
        m_btnRun.SetWindowText(L"Pause Test");
        m_btnRun.SetIcon(AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDI_PAUSE) : nullptr);
        m_txtStatus.SetWindowText(L"BAUD RATE Test has Started...");
        // Leaving StageIdle here, even if the first run has to wait, makes another click count as
        // a pause.
        m_nStage = StageBaudRate;
        for (TestStage stage = StageBaudRate; stage <= StageConfigMemory; ++stage)
            StageBar(stage)->SetPos(0);
        // Every worker this sequence starts is newer than any thread that exists now.
        m_nSequenceFirstThread = AfxNextThreadSerial();
        if (AfxLiveWorkerCount() > 0) {
            // A paused run is still finishing its step and holds its ports. It must not see the
            // pause lifted, so the fields and the first run wait until it has ended.
            m_bFirstRunPending = true;
            // OnWorkersEnded picks the start up from here, so the UI thread does not block on the
            // old worker.
            AfxPostWhenNoWorkers(GetSafeHwnd(), kWorkersEnded);
            return;
        }
        StartFirstRun();
        return;
    }

    m_picStatus.SetBitmap(m_bmpFailed);
    ShowIdleButton();
    m_btnRun.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    // The worker is only told to stop and may go on for a while; the next start checks for that
    // with AfxLiveWorkerCount.
    m_bInterrupted = 1;
    m_txtStatus.SetWindowText(L"Test is interrupted and Run Test to restart...");
    m_nStage = StageIdle;
    // Also cancels a start that was still waiting, so the message already asked for finds nothing
    // to do.
    m_bFirstRunPending = false;
}

// Sets up the baud-rate run with 8 data bits, no parity and one stop bit. Clearing m_bInterrupted
// would let a paused worker carry on, so this must run only when none is left. The sub-step stays
// 1 during this run, and OnTestStepDone relies on that.
void CQuintaraDlg::StartFirstRun() {
    m_bFirstRunPending = false;
    m_bInterrupted = 0;
    m_nDataBits = 8;
    m_nStopBits = platform::comm::ONESTOPBIT;
    m_nParity = platform::comm::NOPARITY;
    m_nSubStep = 1;
    m_nRunsInStage = 1;
    m_nProgressAtRunStart = 0;
    m_bFlowControl = 0;
    StartWorker(DataPathTestThread, this);
}

LRESULT CQuintaraDlg::OnWorkersEnded(WPARAM, LPARAM) {
    // Both conditions are needed because the user may have paused while waiting. After a pause and
    // another start two messages can arrive; the first starts the run and clears the flag, and the
    // second does nothing.
    if (m_bFirstRunPending && m_nStage == StageBaudRate) StartFirstRun();
    return 0;
}

// Thread serials rise, so if the sequence's first possible thread is 12, a post from thread 9 is
// stale and one from 12 is not. While idle nothing counts as stale, so a paused run can still have
// its text shown.
bool CQuintaraDlg::IsStalePost() const {
    const MSG* msg = GetCurrentMessage();
    return m_nStage != StageIdle && msg != nullptr && msg->senderThread < m_nSequenceFirstThread;
}

LRESULT CQuintaraDlg::OnTestProgress(WPARAM wParam, LPARAM lParam) {
    // Takes ownership before the stale check, so that the text is freed on the early return too.
    std::unique_ptr<CString> text(reinterpret_cast<CString*>(wParam));
    if (IsStalePost()) return 0;
    const auto position = static_cast<int>(lParam);
    // Position 0 means failure: the sequence goes idle, and a later completion post is then
    // ignored.
    if (position == 0) {
        m_picStatus.SetBitmap(m_bmpFailed);
        ShowIdleButton();
        m_btnRun.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        m_nStage = StageIdle;
    } else if (CProgressCtrl* bar = StageBar(m_nStage)) {
        bar->SetPos(position);
    }
    if (text != nullptr && !text->IsEmpty()) m_txtStatus.SetWindowText(*text);
    return 0;
}

// All fields, the raised sub-step included, are written before the worker starts. The sub-step
// therefore names the next run already, and the completion post finds it ready. The bar's current
// position is recorded as the point this run starts from.
void CQuintaraDlg::StartDataPathRun(std::uint8_t dataBits, std::uint8_t parity, std::uint8_t stopBits,
                                    std::uint8_t runsInStage, CProgressCtrl& bar) {
    m_nDataBits = dataBits;
    m_nStopBits = stopBits;
    m_nParity = parity;
    m_nRunsInStage = runsInStage;
    m_nProgressAtRunStart = static_cast<std::uint8_t>(bar.GetPos());
    ++m_nSubStep;
    StartWorker(DataPathTestThread, this);
}

// Resets the per-stage fields, so that the next stage starts at sub-step 1 with flow control off.
void CQuintaraDlg::FinishStage() {
    m_nSubStep = 1;
    m_nProgressAtRunStart = 0;
    m_bFlowControl = 0;
    ++m_nStage;
}

// Starts whatever follows the run that has just ended. After the baud-rate run the stage goes from
// 0 to 1 and the 8-bit run starts; the next post starts the 7-bit run and leaves the sub-step at
// 3; the one after that finds 3 > 2 and moves on to parity.
LRESULT CQuintaraDlg::OnTestStepDone(WPARAM, LPARAM) {
    // A paused run that got past its last check point: the sequence stays stopped.
    if (m_nStage == StageIdle || IsStalePost()) return 0;
    // Only the baud-rate run ends with sub-step 1, since every later run raises it to at least 2
    // before starting.
    if (m_nSubStep == 1) ++m_nStage;

    // Each pass either returns or advances the stage, so a finished or unticked stage leads on to
    // the next within the same call.
    for (;;) {
        switch (m_nStage.load()) {
            case StageDataBits:
                if (m_nSubStep <= kDataBitsRuns) {
                    StartDataPathRun(m_nSubStep == 1 ? 8 : 7, platform::comm::NOPARITY, platform::comm::ONESTOPBIT,
                                     kDataBitsRuns, m_progDataBits);
                    return 0;
                }
                FinishStage();
                break;
            case StageParity:
                // The sub-step doubles as the index and runs from 1 to 5, so entry 0 of the table
                // is not used.
                if (m_nSubStep <= kParityRuns) {
                    StartDataPathRun(8, kParityOfRun[m_nSubStep], platform::comm::ONESTOPBIT, kParityRuns,
                                     m_progParity);
                    return 0;
                }
                FinishStage();
                break;
            case StageStopBits:
                if (m_nSubStep <= kStopBitsRuns) {
                    StartDataPathRun(8, platform::comm::NOPARITY,
                                     m_nSubStep == 2 ? platform::comm::TWOSTOPBITS : platform::comm::ONESTOPBIT,
                                     kStopBitsRuns, m_progStopBits);
                    return 0;
                }
                FinishStage();
                break;
            case StageFlowControl:
                // The line test has its own worker, so the fields that StartDataPathRun would set
                // are written here, again before the start.
                if (m_nSubStep == 1) {
                    m_nRunsInStage = kFlowControlRuns;
                    m_nProgressAtRunStart = static_cast<std::uint8_t>(m_progFlowControl.GetPos());
                    m_nSubStep = 2;
                    StartWorker(FlowControlLineThread, this);
                    return 0;
                }
                if (m_nSubStep == 2) {
                    // Must be set before the run starts, as the worker reads it; FinishStage
                    // clears it again.
                    m_bFlowControl = 1;
                    StartDataPathRun(8, platform::comm::NOPARITY, platform::comm::ONESTOPBIT, kFlowControlRuns,
                                     m_progFlowControl);
                    return 0;
                }
                FinishStage();
                break;
            case StageYConnection:
                // The box is read when the stage is reached, so a change made earlier in the
                // sequence still counts. Once the test has run, the sub-step is 2 and the stage
                // ends.
                if (m_chkYCable.GetCheck() == BST_CHECKED && m_nSubStep == 1) {
                    m_nRunsInStage = 1;
                    m_nSubStep = 2;
                    StartWorker(YConnectionLineThread, this);
                    return 0;
                }
                FinishStage();
                break;
            case StageConfigMemory:
                // Works as the Y-connection stage does: one run if ticked, otherwise straight on
                // to the end.
                if (m_chkConfigMemory.GetCheck() == BST_CHECKED && m_nSubStep == 1) {
                    m_nSubStep = 2;
                    StartWorker(ConfigMemoryTestThread, this);
                    return 0;
                }
                FinishStage();
                break;
            // FinishStage takes StageConfigMemory, 6, to 7, which is the value of StageIdle, so
            // the finished sequence arrives here.
            default:
                // The stage after the last: the sequence has passed.
                ShowIdleButton();
                m_picStatus.SetBitmap(m_bmpPassed);
                m_btnRun.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
                m_txtStatus.SetWindowText(L"All Test has completed Successfully...");
                m_nStage = StageIdle;
                m_nProgressAtRunStart = 0;
                return 0;
        }
    }
}
