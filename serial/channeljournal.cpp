#include "serial/channeljournal.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/quintaradlg.h"

namespace {

namespace comm = platform::comm;
using platform::afx::ToUtf8;

// The journal's view of the calling thread's run: the ports it holds with their roles, and the
// status text it posted last. Null outside a RunJournal. Only a pointer is thread_local: a
// thread_local with a destructor (a std::string) would be destroyed on freed memory at thread
// exit on the Windows build (see journal::RunScope).
thread_local RunJournal::State* t_runJournal = nullptr;

// Null outside a run and for a port the run does not hold. Empty slots contain InvalidPortHandle,
// so without the second test an invalid handle would match one and yield its empty role.
const char* RoleOf(PortHandle port) {
    if (t_runJournal == nullptr) return nullptr;
    for (const RunJournal::Port& entry : t_runJournal->ports)
        if (entry.port == port && port != comm::InvalidPortHandle) return entry.role;
    return nullptr;
}

// When the counters cannot be read, nothing is recorded. `before` is true for the reading after
// opening and false for the one before closing.
void RecordCounters(PortHandle port, const char* role, bool before) {
    comm::ErrorCounters counters;
    if (comm::Current().GetErrorCounters(port, &counters)) journal::Record(journal::CountersRead{role, before, counters});
}

using comm::ParityWord;

// Any value other than the first two constants reads as 2 stop bits.
const char* StopBitsWord(std::uint8_t stopBits) {
    return stopBits == comm::ONESTOPBIT ? "1 stop bit" : stopBits == comm::ONE5STOPBITS ? "1.5 stop bits" : "2 stop bits";
}

}  // namespace

// The stage is clamped to 0..6 only to index the names; the number itself is passed on as it is.
// The run number is the sub-step less one, but at least 1: sub-steps 0, 1 and 2 give 1, and 3
// gives 2.
RunJournal::RunJournal(CQuintaraDlg* dialog, journal::RunStarted started)
    : journal::RunScope(dialog->m_nStage.load(), ToUtf8(StageNames[std::clamp<TestStage>(dialog->m_nStage.load(), 0, 6)]),
                        std::max(1, dialog->m_nSubStep - 1), std::move(started)) {
    // The previous pointer is saved so that a nested RunJournal hands the hooks back to the outer
    // one when it ends. They must therefore be destroyed in reverse order, on the thread that made
    // them.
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

void JournalPortOpened(int slot, const char* role, const CString& name, PortHandle port, std::uint32_t osError) {
    const bool opened = port != comm::InvalidPortHandle;
    journal::PortOpened fact{role, ToUtf8(name.Str()), opened, opened ? 0u : osError,
                             opened ? comm::Current().Describe(port) : std::string()};
    // The adapter is read as the port opens: sysfs's or SetupAPI's records, no wait on the line.
    if (comm::AdapterFacts adapter; opened && comm::Current().GetAdapterFacts(port, &adapter)) fact.adapter = std::move(adapter);
    journal::Record(std::move(fact));
    if (!opened || t_runJournal == nullptr) return;
    t_runJournal->ports[slot] = {port, role};
    RecordCounters(port, role, true);
}

void JournalSettingsApplied(PortHandle port, const LineSettings& settings, bool accepted, std::uint32_t osError) {
    const char* role = RoleOf(port);
    journal::SettingsReadBack readBack;
    readBack.role = role != nullptr ? role : "port";
    readBack.asked = settings;
    readBack.accepted = accepted;
    comm::Dcb state{};
    readBack.readBack = comm::Current().GetState(port, &state);
    // If the state cannot be read, `got` keeps its defaults and the comparisons below are skipped,
    // so that defaults are not reported as differences.
    if (readBack.readBack) {
        readBack.got = {state.BaudRate, state.ByteSize, state.Parity, state.StopBits,
                        state.fDtrControl == comm::DTR_CONTROL_ENABLE && state.fRtsControl == comm::RTS_CONTROL_ENABLE};
    }
    std::vector<std::string> lost;
    if (readBack.readBack) {
        const journal::Settings& got = readBack.got;
        // A rate within 2 % is the rate: a UART divides its clock and reports what it made of it.
        const double baudError = settings.baud != 0 ? std::abs(double(got.baud) - settings.baud) / settings.baud : 0.0;
        // Asked for 9600, a port reporting 9700 is about 1 % off and passes, while 9900 is about 3
        // % off and is listed. An asked rate of 0 counts as no error, which avoids dividing by
        // zero.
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
    // Accepted settings with no difference found leave no record; a refusal is recorded even when
    // nothing differs.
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

void JournalPortClosing(PortHandle port) {
    // The invalid handle must be turned away here, since it would match the empty slots in the
    // loop.
    if (port == comm::InvalidPortHandle || !journal::InRun() || t_runJournal == nullptr) return;
    for (RunJournal::Port& entry : t_runJournal->ports) {
        if (entry.port != port) continue;
        // The counters are read through the handle, so this hook has to run before the port is
        // really closed.
        RecordCounters(port, entry.role, false);
        // Emptying the slot keeps a later port that is given the same handle value from being
        // taken for this one.
        entry = RunJournal::Port{};
    }
}

void JournalStatusPosted(CQuintaraDlg* dialog, const CString& text, std::uint32_t position) {
    if (!journal::InRun()) return;
    // Position 0 ends the run even when the text is empty; at other positions an empty text leaves
    // the last one kept in place.
    if (position == 0) {
        journal::EndRun(dialog->m_bInterrupted != 0 ? journal::Result::Interrupted : journal::Result::Failed,
                        ToUtf8(text.Str()));
    } else if (!text.IsEmpty() && t_runJournal != nullptr) {
        t_runJournal->lastPosted = ToUtf8(text.Str());
    }
}

void JournalRunFinished(CQuintaraDlg* dialog) {
    // Without a RunJournal on this thread the run ends with an empty text.
    journal::EndRun(dialog->m_bInterrupted != 0 ? journal::Result::Interrupted : journal::Result::Passed,
                    t_runJournal != nullptr ? t_runJournal->lastPosted : std::string());
}
