/*
 * Sends a fixed message through the ports at each rate of a table and reports the result to the
 * dialog. The worker thread opens the ports into scoped holders and passes their plain handles to
 * one exchange per rate. That exchange configures the ports, writes on the DUT and reads from the
 * partner, or from the DUT itself when no partner is open. The first rate that fails closes both
 * ports and posts the failure; a passing rate posts its progress. The line settings are read from
 * the dialog again at every rate.
 */
#include "serial/datapath.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "app/quintaradlg.h"
#include "serial/serialchannel.h"

namespace {

// Larger than the 12-byte message, so bytes that arrive together with its end still fit. They
// reach the journal, while the comparison covers the first 12.
constexpr std::uint32_t kReceiveBufferBytes = 20;
constexpr std::uint32_t kPayloadBytes = sizeof(DataPathPayload);
constexpr std::chrono::milliseconds kPauseBetweenRates{10};

// One rate of the sweep: configure both ports, send the message, receive and compare it.
bool ExchangeAtRate(CQuintaraDlg* dialog, std::uint32_t baud, PortHandle dut, PortHandle partner,
                    PortHandle receiving) {
    LineSettings settings;
    settings.baud = baud;
    settings.dataBits = dialog->m_nDataBits;
    settings.parity = dialog->m_nParity;
    settings.stopBits = dialog->m_nStopBits;
    settings.controlLines = dialog->m_bFlowControl != 0;
    const bool hasPartner = partner != platform::comm::InvalidPortHandle;

    // What the journal keeps of the rate: each way out says which step ended it.
    using Clock = std::chrono::steady_clock;
    Clock::time_point stepStart = Clock::now();
    journal::RateExchanged rate;
    rate.baud = baud;
    std::uint8_t buffer[kReceiveBufferBytes] = {};
    std::uint32_t received = 0;
    // Returns the time since the previous mark and sets a new one, so the settings, write and
    // receive times follow each other without overlap.
    auto stepTime = [&stepStart] {
        const Clock::time_point now = Clock::now();
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(now - stepStart);
        stepStart = now;
        return spent;
    };
    // Every return goes through here. The step time must be stored before `rate` is moved into the
    // journal, because `step` points into `rate`; nothing may use `rate` afterwards.
    auto outcome = [&](bool passed, std::string failure, std::chrono::microseconds* step) {
        if (!journal::InRun()) return passed;
        if (step != nullptr) *step = stepTime();
        rate.passed = passed;
        rate.failure = std::move(failure);
        rate.expected.assign(DataPathPayload, DataPathPayload + kPayloadBytes);
        rate.received.assign(buffer, buffer + received);
        journal::Record(std::move(rate));
        return passed;
    };

    // Only the DUT's answers count; a partner that refuses shows up at the comparison.
    if (!ApplyLineSettings(dut, settings)) return outcome(false, "the DUT refused the settings", &rate.settingsTime);
    if (hasPartner) ApplyLineSettings(partner, settings);
    if (!ApplyTestTimeouts(dut)) return outcome(false, "the DUT refused the time-outs", &rate.settingsTime);
    if (hasPartner) ApplyTestTimeouts(partner);
    if (!SetPortQueues(dut)) return outcome(false, "the DUT refused the queue sizes", &rate.settingsTime);
    if (hasPartner) SetPortQueues(partner);
    rate.settingsTime = stepTime();

    // Only a count of 0 ends the rate here. A shorter write than asked goes on, and the receive
    // loop then runs out of bytes.
    rate.written = WritePort(dut, DataPathPayload, kPayloadBytes);
    if (rate.written == 0) {
        return outcome(false, "the DUT did not write the message within " + std::to_string(WriteWaitMs) + " ms",
                       &rate.writeTime);
    }
    rate.writeTime = stepTime();

    // A read may deliver only part of the message, for example 8 bytes and then 4. Each successful
    // read adds at least one byte, so there are at most 12 successful reads.
    while (received < kPayloadBytes) {
        // Inside the loop at least 9 bytes of room remain, so the count is never 0, which ReadPort
        // would answer like a silent line.
        const std::uint32_t n = ReadPort(receiving, buffer + received, kReceiveBufferBytes - received);
        if (n == 0) {
            return outcome(false,
                           "no further byte arrived within " + std::to_string(ReceiveWaitMs) + " ms after " +
                               std::to_string(received) + " of " + std::to_string(kPayloadBytes),
                           &rate.receiveTime);
        }
        received += n;
    }
    const bool same = std::equal(DataPathPayload, DataPathPayload + kPayloadBytes, buffer);
    return outcome(same, same ? "" : "the bytes received differ from the message", &rate.receiveTime);
}

}  // namespace

// With the present constants a read takes up to 4000 ms, a rate 500 + 12 * 4000 + 10 = 48510 ms,
// and the seven rates 339570 ms.
std::chrono::milliseconds LongestDataPathRun() {
    using std::chrono::milliseconds;
    const milliseconds read = milliseconds(ReceiveWaitMs) + milliseconds(ReceiveWaitMs);
    const milliseconds rate = milliseconds(WriteWaitMs) + static_cast<long>(kPayloadBytes) * read + kPauseBetweenRates;
    return static_cast<long>(std::size(DataPathBaudRates)) * rate;
}

CString BuildRunStatusText(CQuintaraDlg* dialog) {
    // The run number is one less than the dialog's sub-step: sub-step 2 gives run 1.
    const int run = dialog->m_nSubStep - 1;
    switch (dialog->m_nStage.load()) {
        case StageDataBits:
            return run == 1 ? L"Device 8 Bits Data Test Started..." : L"Device 7 Bits Data Test Started...";
        case StageParity:
            // Only the six entries of the table are looked up; any other run shows nothing.
            return run >= 0 && run <= 5 ? ParityRunMessages[run] : L"";
        case StageStopBits:
            return run == 1 ? L"Device 1 STOP Bit Data Test Started..." : L"Device 2 STOP Bits Data Test Started...";
        case StageFlowControl:
            return L"Flow Control Test Started...";
        default:
            return L"";
    }
}

UINT DataPathTestThread(void* parameter) {
    auto* dialog = static_cast<CQuintaraDlg*>(parameter);
    // Kept for the failure report, so that it names the stage in which the run began.
    const TestStage stage = dialog->m_nStage;
    // Declared before the port holders and therefore destroyed after them, so their closing still
    // happens within the journal's lifetime.
    RunJournal journal(dialog, DataPathRunStarted(dialog));
    ScopedPortHandle dut;
    ScopedPortHandle partner;
    if (!OpenTestPorts(dialog, IDC_DEVICE2, dut, partner)) return 0;
    const PortHandle receiving = partner.IsOpen() ? partner.Get() : dut.Get();

    // An interruption is noticed only between rates; an exchange already under way runs to its
    // end.
    for (std::uint32_t k = 0; k < 7 && dialog->m_bInterrupted == 0; ++k) {
        const std::uint32_t baud = DataPathBaudRates[k];
        if (!ExchangeAtRate(dialog, baud, dut.Get(), partner.Get(), receiving)) {
            // The ports are released before the dialog hears of the failure.
            dut.Close();
            partner.Close();
            ReportRunFailure(dialog, stage);
            return 0;
        }
        // Truncated to whole percent: the first rate gives 14, the sixth 85 and the seventh
        // exactly 100.
        const auto percent = static_cast<std::uint32_t>((k + 1) / 7.0 * 100);
        CString text;
        if (dialog->m_nStage == StageBaudRate) text.Format(L"Successfully Completed for %d Bauds", static_cast<int>(baud));
        else text = BuildRunStatusText(dialog);
        PostRunProgress(dialog, text, RunProgressPosition(dialog, percent));
        Sleep(kPauseBetweenRates);
    }
    // An interrupted loop ends here too; FinishRun decides whether the step is reported as done.
    FinishRun(dialog, dut, partner);
    return 0;
}
