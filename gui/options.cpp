/*
 * Reads argv in two passes, then checks the names it gathered. AnswerHelpOrVersion goes over the
 * whole line first, so a request for help wins over errors elsewhere on it; ParseOptions then
 * fills the bench choice and the port list, and looks at remote names only once every option is
 * known. AddPortNamesToDialog hands the names to a hook, because the dialog's lists do not exist
 * yet at that point.
 */
#include "gui/options.h"

#include <cstring>
#include <iostream>
#include <string>

#include "app/quintaradlg.h"
#include "platform/comm/rfc2217.h"
#include "startup/version.h"

namespace gui {
namespace {

constexpr const char* kUsage =
    "usage: quintara [--virtual-bench [FILE]] [--port NAME]... [--help] [--version]\n"
    "\n"
    "The Halvern Serial Port Test Utility. Without options it tests this computer's serial\n"
    "ports.\n"
    "\n"
    "  --virtual-bench [FILE]  run on a virtual bench: the built-in default bench, or the\n"
    "                          bench file FILE\n"
    "  --port NAME             add a port the system does not list to the port lists: a\n"
    "                          remote port on an RFC 2217 server, rfc2217://HOST:PORT (IPv6\n"
    "                          in brackets), or a device path such as a pty; may be given more\n"
    "                          than once\n"
    "  --help                  show this text\n"
    "  --version               print the program's name and version\n";

std::wstring Widen(const std::string& text) { return platform::afx::FromUtf8(text); }

}  // namespace

// Words it does not know are passed over here, so "--bogus --help" prints the usage text and gives
// 0, not the error for an unknown option.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port") {
            ++i;  // a port's name is whatever follows, even a word like these
        } else if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "quintara " << QuintaraVersion << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

// Both outputs are filled while the words are read, so after an exit code they may hold part of
// the line.
std::optional<int> ParseOptions(int argc, char** argv, startup::Choice& choice, std::vector<std::wstring>& ports) {
    if (std::optional<int> code = AnswerHelpOrVersion(argc, argv)) return code;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--virtual-bench") {
            choice.virtualBench = true;
            // The next word is the bench file unless it starts with "--": "--virtual-bench b.txt"
            // takes b.txt, while "--virtual-bench --port COM9" leaves benchFile as it was. The
            // test against argc comes first because argv[argc] is null.
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) choice.benchFile = argv[++i];
        } else if (arg == "--port") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::cerr << "quintara: --port needs a port name\n\n" << kUsage;
                return 2;
            }
            ports.push_back(Widen(argv[++i]));
        } else {
            std::cerr << "quintara: unknown option " << arg << "\n\n" << kUsage;
            return 2;
        }
    }
    // Done after the loop so that --port and --virtual-bench may come in either order. Names that
    // are not remote are taken unchecked.
    for (const std::wstring& port : ports) {
        if (!platform::comm::IsRemotePortName(port)) continue;
        std::string why;
        if (choice.virtualBench) {
            std::cerr << "quintara: " << platform::afx::ToUtf8(port)
                      << " is a remote port, and the virtual bench has none: run without --virtual-bench\n";
            return 2;
        }
        if (!platform::comm::ParseRemotePortName(port, &why)) {
            std::cerr << "quintara: " << platform::afx::ToUtf8(port) << " is no remote port name (" << why
                      << "); the form is rfc2217://HOST:PORT\n\n"
                      << kUsage;
            return 2;
        }
    }
    return std::nullopt;
}

void AddPortNamesToDialog(std::vector<std::wstring> ports) {
    if (ports.empty()) return;
    // The hook owns the names, since this function has returned by the time a dialog is ready.
    platform::afx::AfxSetDialogReadyHook([ports = std::move(ports)](platform::afx::CDialog& dialog) {
        auto* main = dynamic_cast<CQuintaraDlg*>(&dialog);
        if (main == nullptr) return;  // the About box
        for (CComboBox* list : {&main->m_cbDevice1, &main->m_cbDevice2, &main->m_cbYCableDevice})
            for (const std::wstring& port : ports) list->AddString(port.c_str());
    });
}

}  // namespace gui
