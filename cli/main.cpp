// quintara-cli: the test sequence without a window. The real dialog runs on the headless
// framework; this program plays the operator and shows what the window would.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "cli/operator.h"
#include "cli/osplatform.h"
#if defined(__linux__)
#include "cli/linuxports.h"
#endif
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

constexpr const char* kUsage =
    "usage: quintara-cli [--virtual-bench [FILE]] [--dut PORT] [--partner PORT]\n"
    "                    [--y-cable-port PORT] [--loopback] [--y-cable] [--config-memory]\n"
    "                    [--list-ports] [--help]\n"
    "\n"
    "Runs the whole test sequence of the Halvern Serial Port Test Utility and shows its\n"
    "progress; exits 0 when every stage passed, 1 when a check failed, 2 on bad usage.\n"
    "\n"
    "  --virtual-bench [FILE]  run on a virtual bench: the built-in default bench, or the\n"
    "                          bench file FILE (see benches/README.md)\n"
    "  --dut PORT              the port of Device 1, the device under test: a COM name\n"
    "                          (e.g. COM34) or a device path (/dev/ttyUSB1, a\n"
    "                          /dev/serial/by-id/ name, a pty)\n"
    "  --partner PORT          the port of Device 2\n"
    "  --y-cable-port PORT     the port of the Y Cable Device\n"
    "  --loopback              the DUT has a loopback plug; no partner port is used\n"
    "  --y-cable               add the Y-cable check of DCD and RI\n"
    "  --config-memory         add the check of the bridge's configuration memory\n"
    "  --list-ports            list the serial ports with their COM names and devices\n"
    "  --help                  show this text\n"
    "\n"
    "On a virtual bench, ports not given are the bench's roles (with --loopback the DUT is\n"
    "the bench's loopback port); otherwise the dialog's default selections stand.\n"
    "Without --virtual-bench the test runs on this computer's serial ports. Linux names them\n"
    "by a fixed rule: ttyS<k> is COM<k+1>, ttyUSB<k> COM<k+33>, ttyACM<k> COM<k+97>.\n";

struct Options {
    bool virtualBench = false;
    std::string benchFile;  // empty: the built-in default bench
    std::wstring dut, partner, yCablePort;
    bool loopback = false;
    bool yCable = false;
    bool configMemory = false;
    bool listPorts = false;
};

int UsageError(const std::string& message) {
    std::cerr << "quintara-cli: " << message << "\n\n" << kUsage;
    return 2;
}

// Parses the command line; an exit code when the program should end at once.
std::optional<int> Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::wstring& into) -> bool {
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return false;
            into = platform::afx::FromUtf8(argv[++i]);
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--virtual-bench") {
            options.virtualBench = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) options.benchFile = argv[++i];
        } else if (arg == "--dut") {
            if (!value(options.dut)) return UsageError("--dut needs a port name");
        } else if (arg == "--partner") {
            if (!value(options.partner)) return UsageError("--partner needs a port name");
        } else if (arg == "--y-cable-port") {
            if (!value(options.yCablePort)) return UsageError("--y-cable-port needs a port name");
        } else if (arg == "--loopback") {
            options.loopback = true;
        } else if (arg == "--y-cable") {
            options.yCable = true;
        } else if (arg == "--list-ports") {
            options.listPorts = true;
        } else if (arg == "--config-memory") {
            options.configMemory = true;
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    return std::nullopt;
}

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

// The operator's part: choose the ports and options, press "Run Test", wait for the end, close.
// The ports the run used are left in `used`.
void Operate(cli::Operator& person, const Options& options, const sim::Roles* roles, int* exitCode,
             std::vector<std::wstring>* used) {
    CQuintaraDlg* dialog = person.WaitForDialog(std::chrono::seconds(30));
    if (dialog == nullptr) {
        *exitCode = 1;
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
        *exitCode = 2;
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
    person.Click(dialog->m_btnRun);
    // The longest sequence takes well under a minute; a hang shows up as a failure, not forever.
    const bool ended = person.WaitForSequenceEnd(std::chrono::minutes(10));
    *exitCode = ended && person.Now().picture == IDB_PASSED ? 0 : 1;
    person.PressEscape();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> code = Parse(argc, argv, options)) return *code;

    if (options.listPorts) {
#if defined(__linux__)
        cli::ListPorts(std::cout);
        return 0;
#else
        std::cerr << "quintara-cli: --list-ports is not available on this system\n";
        return 2;
#endif
    }

    std::unique_ptr<sim::Bench> bench;
    std::unique_ptr<sim::Installation> installation;
    std::unique_ptr<cli::OsPlatform> os;
    if (options.virtualBench) {
        std::string error;
        bench = options.benchFile.empty() ? sim::Bench::Default() : sim::Bench::LoadFile(options.benchFile, &error);
        if (bench == nullptr) {
            std::cerr << "quintara-cli: " << error << "\n";
            return 2;
        }
        installation = std::make_unique<sim::Installation>(*bench);
        std::cout << "virtual bench: " << bench->Name() << "\n";
    } else {
        os = std::make_unique<cli::OsPlatform>();
    }

    const bool live = isatty(STDOUT_FILENO) != 0;
    cli::Operator person;
    person.OnChange([live](const cli::Screen& screen, const cli::ScreenChange& change) {
        if (change.what != cli::ScreenChange::What::Bar && change.what != cli::ScreenChange::What::Status) return;
        if (live) std::cout << "\r\033[K" << ProgressLine(screen) << std::flush;
        else std::cout << ProgressLine(screen) << "\n";
    });

    int exitCode = 1;
    std::vector<std::wstring> used;
    std::thread operating(Operate, std::ref(person), std::cref(options),
                          bench != nullptr ? &bench->GetRoles() : nullptr, &exitCode, &used);
    AfxWinMain();
    operating.join();
    installation.reset();
    os.reset();

    if (live) std::cout << "\n";
    if (theApp.LastDialogResult() == -1) {
        std::cerr << "quintara-cli: the dialog could not be created\n";
        return 1;
    }
    if (exitCode != 2) std::cout << platform::afx::ToUtf8(person.Now().status) << "\n";
#if defined(__linux__)
    if (exitCode == 1 && bench == nullptr) {
        for (const std::wstring& port : used) {
            if (std::optional<std::string> hint = cli::PermissionHint(port)) std::cerr << "quintara-cli: " << *hint << "\n";
        }
    }
#endif
    return exitCode;
}
