// quintara-cli: the test sequence without a window. The real dialog runs on the headless
// framework; this program plays the operator and shows what the window would.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "cli/operator.h"
#include "cli/options.h"
#include "cli/osplatform.h"
#include "cli/reportfile.h"
#if defined(__linux__)
#include "cli/doctor.h"
#include "cli/linuxports.h"
#endif
#include "journal/report.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using cli::EndsWithXml;
using cli::kExitFailed;
using cli::kExitNotReady;
using cli::kExitPassed;
using cli::kExitUsage;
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

// The entry a port option names in the port lists (a device path may stand for a COM name);
// nullopt when the option names no port at all.
std::optional<std::wstring> PortEntry(const std::wstring& option) {
#if defined(__linux__)
    return cli::PortEntryFor(option);
#else
    return option;
#endif
}

struct Outcome {
    bool passed = false;
    std::string status;
};

// The operator's part: choose the ports and options, press "Run Test" as many times as asked,
// waiting for the end of each sequence, then close. The ports the runs used are left in `used`,
// the end of every sequence in `outcomes`; `sequenceEnded` is called after each.
void Operate(cli::Operator& person, const Options& options, const sim::Roles* roles, int* exitCode,
             std::vector<std::wstring>* used, std::vector<Outcome>* outcomes,
             const std::function<void()>& sequenceEnded) {
    CQuintaraDlg* dialog = person.WaitForDialog(std::chrono::seconds(30));
    if (dialog == nullptr) {
        *exitCode = kExitFailed;
        return;
    }
    auto choose = [&](CComboBox& combo, std::wstring name, const wchar_t* what) {
        if (name.empty()) return true;
        if (roles == nullptr) {
            const std::optional<std::wstring> entry = PortEntry(name);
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
    started.dut = platform::afx::ToUtf8((*used)[0]);
    if (!options.loopback) started.partner = platform::afx::ToUtf8((*used)[1]);
    if (options.yCable && !options.loopback) started.yCablePort = platform::afx::ToUtf8((*used)[2]);
    started.loopback = options.loopback;
    started.yCable = options.yCable;
    started.configMemory = options.configMemory;

    for (unsigned long n = 1; options.repeat == 0 || n <= options.repeat; ++n) {
        person.ClearChanges();
        journal::BeginSequence(started);
        person.Click(dialog->m_btnRun);
        // The longest sequence takes well under a minute; a hang shows up as a failure, not forever.
        const bool ended = person.WaitForSequenceEnd(std::chrono::minutes(10));
        const cli::Screen screen = person.Now();
        const bool passed = ended && screen.picture == IDB_PASSED;
        const std::string status = ended ? platform::afx::ToUtf8(screen.status) : "the sequence did not end within 10 minutes";
        journal::EndSequence({passed ? journal::Result::Passed : journal::Result::Failed, status});
        outcomes->push_back({passed, status});
        if (sequenceEnded) sequenceEnded();
        if (!ended || (options.untilFail && !passed)) break;
    }
    *exitCode = std::all_of(outcomes->begin(), outcomes->end(), [](const Outcome& o) { return o.passed; }) ? kExitPassed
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

// Asks the doctor about the given ports; the exit code of --doctor.
int Doctor(const Options& options) {
#if defined(__linux__)
    cli::DoctorRequest request;
    auto add = [&](const char* role, const std::wstring& name) {
        if (!name.empty()) request.ports.push_back({role, name});
    };
    add("DUT", options.dut);
    add("partner", options.partner);
    add("Y-cable", options.yCablePort);
    const std::vector<cli::DoctorFinding> findings = cli::RunDoctor(request, std::cout);
    return findings.empty() ? kExitPassed : kExitNotReady;
#else
    (void)options;
    std::cerr << "quintara-cli: --doctor is not available on this system\n";
    return kExitUsage;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> code = cli::ParseOptions(argc, argv, options)) return *code;

    if (options.listPorts) {
#if defined(__linux__)
        cli::ListPorts(std::cout);
        return kExitPassed;
#else
        std::cerr << "quintara-cli: --list-ports is not available on this system\n";
        return kExitUsage;
#endif
    }
    if (options.doctor) return Doctor(options);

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

    std::unique_ptr<sim::Bench> bench;
    std::unique_ptr<sim::Installation> installation;
    std::unique_ptr<cli::OsPlatform> os;
    if (options.virtualBench) {
        std::string error;
        bench = options.benchFile.empty() ? sim::Bench::Default() : sim::Bench::LoadFile(options.benchFile, &error);
        if (bench == nullptr) {
            std::cerr << "quintara-cli: " << error << "\n";
            return kExitUsage;
        }
        installation = std::make_unique<sim::Installation>(*bench);
        human << "virtual bench: " << bench->Name() << "\n";
    } else {
        os = std::make_unique<cli::OsPlatform>();
    }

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

    cli::Operator person;
    person.OnChange([&human, live](const cli::Screen& screen, const cli::ScreenChange& change) {
        if (change.what != cli::ScreenChange::What::Bar && change.what != cli::ScreenChange::What::Status) return;
        if (live) human << "\r\033[K" << ProgressLine(screen) << std::flush;
        else human << ProgressLine(screen) << "\n";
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
        human << "sequence " << outcomes.size() << ": " << (last.passed ? "passed" : "failed") << ": " << last.status
              << "\n";
    };
    std::thread operating(Operate, std::ref(person), std::cref(options),
                          bench != nullptr ? &bench->GetRoles() : nullptr, &exitCode, &used, &outcomes,
                          std::cref(sequenceEnded));
    AfxWinMain();
    operating.join();
    journal::Install(nullptr);
    installation.reset();
    os.reset();

    if (live && !repeating) human << "\n";
    if (theApp.LastDialogResult() == -1) {
        std::cerr << "quintara-cli: the dialog could not be created\n";
        return kExitFailed;
    }
    if (exitCode != kExitUsage && !repeating) human << platform::afx::ToUtf8(person.Now().status) << "\n";
    if (repeating && !outcomes.empty()) {
        const auto passed = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.passed; });
        human << outcomes.size() << (outcomes.size() == 1 ? " sequence: " : " sequences: ") << passed << " passed, "
              << outcomes.size() - passed << " failed";
        std::string failed;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            if (!outcomes[i].passed) failed += (failed.empty() ? "" : ", ") + std::to_string(i + 1);
        human << (failed.empty() ? "" : (failed.find(',') == std::string::npos ? " (sequence " : " (sequences ") + failed + ")")
              << "\n";
    }
#if defined(__linux__)
    // A run that could not open its ports on this computer: when the doctor sees why, the
    // station is not ready, and the DUT has not failed.
    const std::string status = platform::afx::ToUtf8(person.Now().status);
    if (exitCode == kExitFailed && bench == nullptr &&
        (status == "Unable to Open Device 1 OR Device 2" || status == "Device 1 or Device 2 isn't present")) {
        cli::DoctorRequest request;
        static const char* const kRoles[] = {"DUT", "partner", "Y-cable"};
        for (std::size_t i = 0; i < used.size() && i < 3; ++i) request.ports.push_back({kRoles[i], used[i]});
        const std::vector<cli::DoctorFinding> findings = cli::CheckPortsOf(request);
        for (const cli::DoctorFinding& finding : findings)
            std::cerr << "quintara-cli: " << finding.problem << "\n  fix: " << finding.fix << "\n";
        if (!findings.empty()) exitCode = kExitNotReady;
    }
#endif
    if (reportFailures > 0 && exitCode == kExitPassed) return kExitNotReady;
    return exitCode;
}
