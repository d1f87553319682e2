// quintara-cli: the test sequence without a window. The real dialog runs on the headless
// framework; this program plays the operator and shows what the window would.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "app/sequencetime.h"
#include "bridge/bridgelib.h"
#include "cli/operator.h"
#include "cli/options.h"
#include "cli/reportfile.h"
#include "cli/stopsignals.h"
#include "cli/system.h"
#include "journal/report.h"
#include "journal/run_text.h"
#include "platform/comm/rfc2217.h"
#include "sim/bench.h"
#include "startup/startup.h"
#include "wirecheck/wirecheck.h"

CQuintaraApp theApp;

namespace {

using cli::EndsWithXml;
using cli::kExitFailed;
using cli::kExitNotReady;
using cli::kExitPassed;
using cli::kExitUsage;
using cli::kPortReturnWait;
using cli::kPortSettleWait;
using cli::Options;

// The progress line: the seven bars and the status text.
std::string ProgressLine(const cli::Screen& screen) {
    static const char* const kNames[7] = {"baud", "data", "parity", "stop", "flow", "y-cable", "memory"};
    std::string line;
    for (int stage = 0; stage < 7; ++stage) {
        char part[32];
        std::snprintf(part, sizeof(part), "%s %3d%% | ", kNames[stage], screen.bars[stage]);
        line += part;
    }
    return line + platform::afx::ToUtf8(screen.status);
}

struct Outcome {
    journal::Result result = journal::Result::Failed;
    std::string status;
    bool wireChecked = false;  // the wire check ran after the sequence
    journal::WireVerdict wire = journal::WireVerdict::NotShown;
    std::string wireText;

    // The sequence passed, and so did its wire check if it had one; "not shown" does not fail it.
    bool Passed() const { return result == journal::Result::Passed && !(wireChecked && wire == journal::WireVerdict::Failed); }
};

journal::WireVerdict ToJournal(wirecheck::Verdict verdict) {
    switch (verdict) {
        case wirecheck::Verdict::Shown: return journal::WireVerdict::Shown;
        case wirecheck::Verdict::Failed: return journal::WireVerdict::Failed;
        case wirecheck::Verdict::NotShown: return journal::WireVerdict::NotShown;
    }
    return journal::WireVerdict::NotShown;
}

journal::WireMeasured ToJournal(const wirecheck::Measurement& m) {
    journal::WireMeasured fact;
    fact.name = m.Name();
    fact.framing = m.framing;
    fact.asked = m.asked;
    fact.sent = m.sent;
    fact.received = m.received;
    fact.pieces = m.timing.pieces;
    fact.seconds = m.timing.seconds;
    fact.measurable = m.timing.measurable;
    fact.measured = m.judgement.measured;
    fact.spread = m.judgement.spread;
    fact.verdict = ToJournal(m.judgement.verdict);
    fact.text = m.judgement.text;
    return fact;
}

// Room for the steps of a sequence that have no wait of their own (opening ports, settings, the
// device lists): hundreds of calls that each return within milliseconds on a working computer.
constexpr std::chrono::minutes kRoomForUnwaitedSteps{2};
// How long a stop waits for the paused run to reach its next check point before closing the
// dialog, which cuts its waits short.
constexpr std::chrono::seconds kWorkerStopWait{10};

// The guard against a hang: longer than the longest sequence the ticked stages can make with the
// bridges on the bus now (one at least: the DUT's bridge may be restarting).
std::chrono::milliseconds SequenceGuard(const Options& options) {
    std::uint8_t bridges = 0;
    if (options.configMemory) BridgeCountInterfaces(&bridges);
    return LongestSequence(options.yCable, options.configMemory, std::max<unsigned>(bridges, 1)) +
           kRoomForUnwaitedSteps;
}

std::string Minutes(std::chrono::milliseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(time + std::chrono::seconds(59)).count()) +
           " minutes";
}

// A port of the sequence, with the list that must hold it. A port the operator named by a
// device path (a /dev/serial/by-id/ link, say) is looked up again by that path between
// sequences: a device that comes back under another tty name (its old one still held open
// elsewhere) is the same device, and its link follows it.
struct UsedPort {
    CComboBox* combo;
    std::wstring name;
    std::wstring path;   // as given; empty for a COM name
    bool added = false;  // not one of the system's: written into the list, and again after a refresh
};

bool ListHas(const CComboBox& combo, const std::wstring& name) {
    const std::vector<CString> items = combo.Items();
    return std::any_of(items.begin(), items.end(), [&](const CString& item) { return item.Str() == name; });
}

// Waits, as an operator would, until every port of the sequence is in its list and the lists have
// held still for `settle` (a restarted bridge answers first and leaves the bus a moment later), at
// most kPortReturnWait; then selects each port again by its name, since the dialog keeps a
// selection by its place in the list, which names another port while one is away. A port that is
// not back is left unselected, so that the sequence fails with the dialog's own text for a
// missing port.
void WaitForPorts(cli::Operator& person, std::vector<UsedPort>& ports, std::chrono::milliseconds settle,
                  const std::function<void(const std::string&)>& notice) {
    using Clock = std::chrono::steady_clock;
    auto follow = [&] {
        for (UsedPort& port : ports) {
            if (!port.path.empty())
                if (const std::optional<std::wstring> entry = cli::PortEntry(port.path)) port.name = *entry;
            // A refresh of the lists knows only the system's ports: a remote port or a pty is
            // written in again, as the operator wrote it the first time.
            if (port.added && !ListHas(*port.combo, port.name)) port.combo->AddString(port.name.c_str());
        }
    };
    auto lists = [&] {
        std::vector<std::vector<CString>> items;
        for (const UsedPort& port : ports) items.push_back(port.combo->Items());
        return items;
    };
    auto away = [&](const std::vector<std::vector<CString>>& items) {
        std::string names;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const bool listed = std::any_of(items[i].begin(), items[i].end(),
                                            [&](const CString& item) { return item.Str() == ports[i].name; });
            if (!listed) names += (names.empty() ? "" : ", ") + platform::afx::ToUtf8(ports[i].name);
        }
        return names;
    };
    const Clock::time_point deadline = Clock::now() + kPortReturnWait;
    follow();
    std::vector<std::vector<CString>> seen = lists();
    Clock::time_point stillSince = Clock::now();
    bool told = false;
    for (;;) {
        const std::string missing = away(seen);
        if (missing.empty() && Clock::now() - stillSince >= settle) break;
        if (person.Stopped() || Clock::now() >= deadline) break;
        if (!missing.empty() && !told) {
            notice("waiting up to " + std::to_string(kPortReturnWait.count()) + " s for " + missing + " to come back");
            told = true;
        }
        // The lists change on the UI thread; a look every 100 ms is as quick as an operator.
        person.WaitFor([](const cli::Screen&) { return false; }, std::chrono::milliseconds(100));
        follow();
        std::vector<std::vector<CString>> now = lists();
        if (now != seen) stillSince = Clock::now();
        seen = std::move(now);
    }
    for (const UsedPort& port : ports) {
        if (!person.SelectPort(*port.combo, port.name)) port.combo->SetCurSel(-1);
    }
}

// A port given on the command line, in its part, with the list it is chosen from.
struct NamedPort {
    const char* role;
    std::wstring option;
    CComboBox* combo;
};

// Whether the dialog can choose a port of this computer now: its entry is in its list, or it is
// a device path without a COM name (a pty) that is there. A remote port, and a name that is no
// port at all, are left to the choice, which says what is wrong with them.
bool CanChoose(const NamedPort& port) {
    if (platform::comm::IsRemotePortName(port.option)) return true;
    const std::optional<std::wstring> entry = cli::PortEntry(port.option);
    if (!entry) return true;
    if (ListHas(*port.combo, *entry)) return true;
    std::error_code error;
    return (*entry)[0] == L'/' && std::filesystem::exists(std::filesystem::path(*entry), error);
}

// The named ports the dialog cannot choose yet, once it has waited up to `wait` for them as an
// operator would for a DUT being plugged in (or a bridge that is restarting): what it waits for is
// said once, then the lists are looked at every 100 ms. No wait at all for a port that is there,
// and none after Stop().
std::vector<NamedPort> AwaitNamedPorts(cli::Operator& person, const std::vector<NamedPort>& named,
                                       std::chrono::seconds wait, const std::function<void(const std::string&)>& notice) {
    auto missing = [&] {
        std::vector<NamedPort> absent;
        std::copy_if(named.begin(), named.end(), std::back_inserter(absent), [](const NamedPort& p) { return !CanChoose(p); });
        return absent;
    };
    std::vector<NamedPort> absent = missing();
    if (absent.empty() || wait.count() == 0 || person.Stopped()) return absent;
    std::string names;
    for (const NamedPort& port : absent)
        names += (names.empty() ? "" : ", ") + std::string(port.role) + " " + platform::afx::ToUtf8(port.option);
    notice("waiting up to " + std::to_string(wait.count()) + " s for " + names + " to arrive");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!absent.empty() && !person.Stopped() && std::chrono::steady_clock::now() < deadline) {
        person.WaitFor([](const cli::Screen&) { return false; }, std::chrono::milliseconds(100));
        absent = missing();
    }
    return absent;
}

// What the station is told of named ports that are not there: the doctor's finding for each, or,
// where this system's doctor sees nothing, the ports the list has.
std::vector<cli::DoctorFinding> MissingPortFindings(const std::vector<NamedPort>& missing) {
    std::vector<cli::DoctorPort> ports;
    for (const NamedPort& port : missing) ports.push_back({port.role, port.option});
    std::vector<cli::DoctorFinding> findings = cli::WhyPortsAreMissing(ports);
    if (!findings.empty()) return findings;
    for (const NamedPort& port : missing) {
        std::string known;
        for (const CString& item : port.combo->Items())
            known += (known.empty() ? "" : ", ") + platform::afx::ToUtf8(item.Str());
        findings.push_back({std::string(port.role) + " " + platform::afx::ToUtf8(port.option) + " is not present",
                            "plug the DUT in, or name a port that is there (" + (known.empty() ? "none is" : known) + ")"});
    }
    return findings;
}

// Waits until the workers of the dialog have ended, at most `timeout`.
void WaitForWorkers(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (AfxLiveWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The operator's part: choose the ports and options, press "Run Test" as many times as asked,
// waiting for the end of each sequence, then close. The ports the runs used are left in `used`,
// the end of every sequence in `outcomes`; `sequenceEnded` is called after each, `notice` tells
// what the operator waits for. After person.Stop() the running sequence is paused and ends as
// interrupted, and no other starts.
void Operate(cli::Operator& person, const Options& options, const sim::Roles* roles, int* exitCode,
             std::vector<std::wstring>* used, std::vector<Outcome>* outcomes,
             const std::function<void()>& sequenceEnded, const std::function<void(const std::string&)>& notice,
             const std::function<void(const std::string&)>& tell) {
    CQuintaraDlg* dialog = person.WaitForDialog(std::chrono::seconds(30));
    if (dialog == nullptr) {
        *exitCode = kExitFailed;
        return;
    }
    // The ports given that this computer does not have: waited for with --wait-for-ports; still
    // missing, the station is not ready, and nothing has been tested.
    if (roles == nullptr) {
        std::vector<NamedPort> named;
        if (!options.dut.empty()) named.push_back({"DUT", options.dut, &dialog->m_cbDevice1});
        if (!options.loopback && !options.partner.empty())
            named.push_back({"partner", options.partner, &dialog->m_cbDevice2});
        if (options.yCable && !options.loopback && !options.yCablePort.empty())
            named.push_back({"Y-cable", options.yCablePort, &dialog->m_cbYCableDevice});
        const std::vector<NamedPort> missing = AwaitNamedPorts(person, named, options.waitForPorts, notice);
        if (person.Stopped()) {
            person.PressEscape();
            return;
        }
        if (!missing.empty()) {
            for (const cli::DoctorFinding& finding : MissingPortFindings(missing))
                std::cerr << "quintara-cli: " << finding.problem << "\n  fix: " << finding.fix << "\n";
            *exitCode = kExitNotReady;
            person.PressEscape();
            return;
        }
    }
    std::vector<std::wstring> added;  // the names written into the lists
    auto choose = [&](CComboBox& combo, std::wstring name, const wchar_t* what) {
        if (name.empty()) return true;
        if (platform::comm::IsRemotePortName(name)) {
            std::string why;
            if (roles != nullptr) {
                std::cerr << "quintara-cli: " << platform::afx::ToUtf8(what) << " port " << platform::afx::ToUtf8(name)
                          << " is a remote port, and the virtual bench has none: run without --virtual-bench\n";
                return false;
            }
            if (!platform::comm::ParseRemotePortName(name, &why)) {
                std::cerr << "quintara-cli: " << platform::afx::ToUtf8(what) << " port " << platform::afx::ToUtf8(name)
                          << " is no remote port name (" << why << "); the form is rfc2217://HOST:PORT\n";
                return false;
            }
            if (!ListHas(combo, name)) combo.AddString(name.c_str());
            added.push_back(name);
            return person.SelectPort(combo, name);
        }
        if (roles == nullptr) {
            const std::optional<std::wstring> entry = cli::PortEntry(name);
            if (!entry) {
                std::cerr << "quintara-cli: " << platform::afx::ToUtf8(what) << " port " << platform::afx::ToUtf8(name)
                          << " is neither a COM name nor a device path\n";
                return false;
            }
            name = *entry;
        }
        if (person.SelectPort(combo, name)) return true;
        if (roles == nullptr && name[0] == L'/') {
            // A tty without a COM name (a pty, say): the port layer opens the path as it stands,
            // so it joins this list as one more entry, until the next refresh of the lists.
            combo.AddString(name.c_str());
            added.push_back(name);
            if (person.SelectPort(combo, name)) return true;
        }
        std::string known;
        for (const CString& item : combo.Items()) known += (known.empty() ? "" : ", ") + platform::afx::ToUtf8(item.Str());
        std::cerr << "quintara-cli: " << platform::afx::ToUtf8(what) << " port " << platform::afx::ToUtf8(name)
                  << " is not among the ports (" << (known.empty() ? "none" : known) << ")\n";
        return false;
    };
    std::wstring dut = options.dut, partner = options.partner, yCablePort = options.yCablePort;
    if (roles != nullptr) {
        if (dut.empty()) dut = options.loopback && !roles->loopback.empty() ? roles->loopback : roles->dut;
        if (partner.empty()) partner = roles->partner;
        if (yCablePort.empty()) yCablePort = roles->yCable;
    }
    const bool chosen = choose(dialog->m_cbDevice1, dut, L"DUT") &&
                        (options.loopback || choose(dialog->m_cbDevice2, partner, L"partner")) &&
                        (!options.yCable || options.loopback || choose(dialog->m_cbYCableDevice, yCablePort, L"Y-cable"));
    if (!chosen) {
        *exitCode = kExitUsage;
        person.PressEscape();
        return;
    }
    person.SetCheck(dialog->m_chkLoopback, options.loopback);
    person.SetCheck(dialog->m_chkYCable, options.yCable);
    person.SetCheck(dialog->m_chkConfigMemory, options.configMemory);
    auto selected = [](CComboBox& combo) {
        CString text;
        combo.GetLBText(combo.GetCurSel(), text);
        return text.Str();
    };
    used->push_back(selected(dialog->m_cbDevice1));
    if (!options.loopback) used->push_back(selected(dialog->m_cbDevice2));
    if (options.yCable && !options.loopback) used->push_back(selected(dialog->m_cbYCableDevice));

    journal::SequenceStarted started;
    auto name = [&](std::size_t i) { return i < used->size() ? platform::afx::ToUtf8((*used)[i]) : std::string(); };
    auto namePorts = [&] {
        started.dut = name(0);
        if (!options.loopback) started.partner = name(1);
        if (options.yCable && !options.loopback) started.yCablePort = name(2);
    };
    namePorts();
    started.loopback = options.loopback;
    started.yCable = options.yCable;
    started.configMemory = options.configMemory;

    auto path = [&](const std::wstring& given) {
        return roles == nullptr && !given.empty() && given[0] == L'/' ? given : std::wstring();
    };
    auto wasAdded = [&](const std::wstring& name) { return std::find(added.begin(), added.end(), name) != added.end(); };
    std::vector<UsedPort> ports{{&dialog->m_cbDevice1, (*used)[0], path(dut), wasAdded((*used)[0])}};
    if (!options.loopback) ports.push_back({&dialog->m_cbDevice2, (*used)[1], path(partner), wasAdded((*used)[1])});
    if (options.yCable && !options.loopback)
        ports.push_back({&dialog->m_cbYCableDevice, (*used)[2], path(yCablePort), wasAdded((*used)[2])});

    // On this computer's ports, what the sequence cannot pass is said before it starts.
    if (roles == nullptr) {
        for (const cli::DoctorFinding& finding : cli::WarningsBeforeRun(*used))
            std::cerr << "quintara-cli: warning: " << finding.problem << "\n  fix: " << finding.fix << "\n";
    }

    bool lastFailed = false;
    for (unsigned long n = 1; (options.repeat == 0 || n <= options.repeat) && !person.Stopped(); ++n) {
        // The lists must hold still before the next sequence when the configuration check has
        // restarted the bridges, and after a failed sequence: a port that fails because its
        // device has just left fails at once, while the system's notice of the removal reaches
        // the lists only a moment later. Otherwise the ports stay.
        if (n > 1) {
            const bool mayBeLeaving = options.configMemory || lastFailed;
            WaitForPorts(person, ports, mayBeLeaving ? kPortSettleWait : std::chrono::milliseconds(0), notice);
            for (std::size_t i = 0; i < ports.size(); ++i) (*used)[i] = ports[i].name;
            namePorts();
        }
        if (person.Stopped()) break;
        person.ClearChanges();
        journal::BeginSequence(started);
        const std::chrono::milliseconds guard = SequenceGuard(options);
        person.Click(dialog->m_btnRun);
        bool ended = person.WaitForSequenceEnd(guard);
        cli::Screen screen = person.Now();
        bool interrupted = false;
        if (!ended && person.Stopped()) {
            // As the operator would: "Pause Test" (unless the sequence has just ended by itself),
            // then the paused run reaches its check point. The status is the pause's; a text the
            // paused run posts afterwards is not the sequence's end.
            interrupted = person.PauseIfRunning();
            ended = person.WaitForSequenceEnd(std::chrono::seconds(5));
            screen = person.Now();
            WaitForWorkers(kWorkerStopWait);
        }
        Outcome outcome;
        if (interrupted) outcome.result = journal::Result::Interrupted;
        else if (ended && screen.picture == IDB_PASSED) outcome.result = journal::Result::Passed;
        outcome.status = ended ? platform::afx::ToUtf8(screen.status)
                               : "the sequence did not end within " + Minutes(guard) + ", its longest possible time";
        // The wire check, after a sequence that passed: on the same ports, once the dialog's runs
        // have let go of them (and, after the configuration check, once the bridges are back).
        if (options.wireCheck && outcome.result == journal::Result::Passed && !person.Stopped()) {
            if (options.configMemory) {
                WaitForPorts(person, ports, kPortSettleWait, notice);
                for (std::size_t i = 0; i < ports.size(); ++i) (*used)[i] = ports[i].name;
            }
            WaitForWorkers(kWorkerStopWait);
            wirecheck::Ports wirePorts{ports[0].name, options.loopback ? std::wstring() : ports[1].name};
            journal::WireCheckStarted wireStarted{platform::afx::ToUtf8(wirePorts.dut),
                                                  platform::afx::ToUtf8(options.loopback ? wirePorts.dut : wirePorts.partner),
                                                  options.loopback};
            journal::Record(wireStarted);
            const wirecheck::Result wire = wirecheck::Run(
                wirePorts,
                [&](const wirecheck::Measurement& m) {
                    const journal::WireMeasured fact = ToJournal(m);
                    journal::Record(fact);
                    tell("wire check: " + journal::WireLine(fact));
                },
                [&] { return person.Stopped(); });
            outcome.wireChecked = true;
            outcome.wire = ToJournal(wire.verdict);
            outcome.wireText = wire.text;
            journal::Record(journal::WireCheckEnded{outcome.wire, outcome.wireText});
        }
        journal::EndSequence({outcome.result, outcome.status});
        outcomes->push_back(outcome);
        lastFailed = outcome.result != journal::Result::Passed;
        if (sequenceEnded) sequenceEnded();
        if (!ended || (options.untilFail && !outcome.Passed())) break;
    }
    *exitCode = !outcomes->empty() && std::all_of(outcomes->begin(), outcomes->end(),
                                                  [](const Outcome& o) { return o.Passed(); })
                    ? kExitPassed
                    : kExitFailed;
    person.PressEscape();
}

// Receives the journal: keeps it for the report and prints each fact as it comes with --events.
class StationRecorder final : public journal::Recorder {
public:
    explicit StationRecorder(bool events) : m_events(events) {}
    void Record(const journal::Entry& entry) override {
        m_collector.Record(entry);
        if (m_events) std::cout << journal::ToJsonLine(entry) << '\n' << std::flush;
    }
    std::vector<journal::Entry> Entries() const { return m_collector.Entries(); }

private:
    bool m_events;
    journal::Collector m_collector;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> code = cli::ParseOptions(argc, argv, options)) return *code;

    if (options.listPorts) return cli::ListPortsCommand();
    if (options.doctor) return cli::DoctorCommand(options);

    // Before any other thread starts, so that the signals reach the watcher alone.
    cli::Operator person;
    cli::StopSignals signals([&person](int) { person.Stop(); });

    // With --events, standard output carries the events alone.
    std::ostream& human = options.events ? std::cerr : std::cout;
    const bool live = isatty(options.events ? STDERR_FILENO : STDOUT_FILENO) != 0;

    for (const std::string& file : options.reportFiles) {
        std::string error;
        if (!cli::CanWriteFileAt(file, &error)) {
            std::cerr << "quintara-cli: " << error << "\n";
            return kExitNotReady;
        }
    }

    std::string error;
    std::unique_ptr<startup::Platform> layers = startup::Start({options.virtualBench, options.benchFile}, &error);
    if (layers == nullptr) {
        std::cerr << "quintara-cli: " << error << "\n";
        return kExitUsage;
    }
    const sim::Bench* const bench = layers->VirtualBench();
    if (bench != nullptr) human << "virtual bench: " << bench->Name() << "\n";

    // The journal is kept only when someone reads it.
    std::optional<StationRecorder> recorder;
    if (!options.reportFiles.empty() || options.events) {
        recorder.emplace(options.events);
        journal::Install(&*recorder);
    }
    journal::ReportHeader header;
    if (bench != nullptr) header.bench = bench->Name();
    int reportFailures = 0;
    auto writeReports = [&] {
        if (options.reportFiles.empty()) return;
        const std::vector<journal::Entry> entries = recorder->Entries();
        for (const std::string& file : options.reportFiles) {
            const std::string text = EndsWithXml(file) ? journal::ToJUnit(entries, header) : journal::ToJson(entries, header);
            std::string error;
            if (!cli::WriteFileAtomically(file, text, &error)) {
                ++reportFailures;
                std::cerr << "\nquintara-cli: " << error << "\n";
            }
        }
    };

    person.OnChange([&human, live](const cli::Screen& screen, const cli::ScreenChange& change) {
        if (change.what != cli::ScreenChange::What::Bar && change.what != cli::ScreenChange::What::Status) return;
        if (live) human << "\r\033[K" << ProgressLine(screen) << std::flush;
        else human << ProgressLine(screen) << "\n" << std::flush;  // a station reads it as it comes
    });

    const bool repeating = options.repeat != 1;
    int exitCode = kExitFailed;
    std::vector<std::wstring> used;
    std::vector<Outcome> outcomes;
    const std::function<void()> sequenceEnded = [&] {
        writeReports();
        if (!repeating) return;
        const Outcome& last = outcomes.back();
        if (live) human << "\n";
        human << "sequence " << outcomes.size() << ": " << journal::ResultName(last.result) << ": " << last.status;
        if (last.wireChecked) human << "; wire check " << journal::WireResultName(last.wire) << ": " << last.wireText;
        human << "\n" << std::flush;
    };
    const std::function<void(const std::string&)> notice = [&human, live](const std::string& text) {
        if (live) human << "\r\033[K" << text << std::flush;
        else human << text << "\n" << std::flush;
    };
    // A line of its own, kept above the progress line.
    const std::function<void(const std::string&)> tell = [&human, live](const std::string& text) {
        if (live) human << "\r\033[K";
        human << text << "\n" << std::flush;
    };
    std::thread operating(Operate, std::ref(person), std::cref(options),
                          bench != nullptr ? &bench->GetRoles() : nullptr, &exitCode, &used, &outcomes,
                          std::cref(sequenceEnded), std::cref(notice), std::cref(tell));
    AfxWinMain();
    operating.join();
    if (const int signal = signals.Received()) {
        // The dialog has closed, so the paused run has ended and its end is in the reports now.
        writeReports();
        journal::Install(nullptr);
        if (live) human << "\n";
        std::cerr << "quintara-cli: stopped by signal " << signal << "\n";
        return cli::StopSignals::ExitCodeFor(signal);
    }
    journal::Install(nullptr);
    const bool onBench = bench != nullptr;
    layers.reset();

    if (live && !repeating) human << "\n";
    if (theApp.LastDialogResult() == -1) {
        std::cerr << "quintara-cli: the dialog could not be created\n";
        return kExitFailed;
    }
    // The status is a sequence's end; a run that never started one has none to show.
    if (!outcomes.empty() && !repeating) {
        human << platform::afx::ToUtf8(person.Now().status) << "\n";
        const Outcome& last = outcomes.back();
        if (last.wireChecked) human << "wire check " << journal::WireResultName(last.wire) << ": " << last.wireText << "\n";
    }
    if (repeating && !outcomes.empty()) {
        const auto passed = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.Passed(); });
        human << outcomes.size() << (outcomes.size() == 1 ? " sequence: " : " sequences: ") << passed << " passed, "
              << outcomes.size() - passed << " failed";
        std::string failed;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            if (!outcomes[i].Passed()) failed += (failed.empty() ? "" : ", ") + std::to_string(i + 1);
        human << (failed.empty() ? "" : (failed.find(',') == std::string::npos ? " (sequence " : " (sequences ") + failed + ")")
              << "\n";
    }
    // A run that could not open its ports on this computer: when the doctor sees why, the
    // station is not ready, and the DUT has not failed.
    const std::string status = platform::afx::ToUtf8(person.Now().status);
    if (exitCode == kExitFailed && !onBench &&
        (status == "Unable to Open Device 1 OR Device 2" || status == "Device 1 or Device 2 isn't present")) {
        const std::vector<cli::DoctorFinding> findings = cli::WhyPortsDidNotOpen(used);
        for (const cli::DoctorFinding& finding : findings)
            std::cerr << "quintara-cli: " << finding.problem << "\n  fix: " << finding.fix << "\n";
        if (!findings.empty()) exitCode = kExitNotReady;
    }
    if (reportFailures > 0 && exitCode == kExitPassed) return kExitNotReady;
    return exitCode;
}
