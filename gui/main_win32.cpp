// quintara.exe: the operator's program on Windows. The real dialog on the Win32 backend of the
// dialog framework, on this computer's serial ports, or on a virtual bench with --virtual-bench.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/quintara.h"
#include "gui/options.h"
#include "startup/startup.h"

CQuintaraApp theApp;

int main(int argc, char** argv) {
    startup::Choice choice;
    std::vector<std::wstring> ports;
    if (std::optional<int> code = gui::ParseOptions(argc, argv, choice, ports)) return *code;

    std::string error;
    std::unique_ptr<startup::Platform> layers = startup::Start(choice, &error);
    if (layers == nullptr) {
        std::cerr << "quintara: " << error << "\n";
        return 2;
    }

    gui::AddPortNamesToDialog(std::move(ports));
    AfxWinMain();

    layers.reset();
    return theApp.LastDialogResult() == -1 ? 1 : 0;
}
