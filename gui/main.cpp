// quintara: the operator's program. The real dialog on the Qt backend of the dialog framework,
// on this computer's serial ports, or on a virtual bench with --virtual-bench.
#include <QApplication>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/quintara.h"
#include "gui/options.h"
#include "platform/afx/qt/qt.h"
#include "platform/devices/posix.h"
#include "startup/startup.h"

CQuintaraApp theApp;

namespace {

// What a port list's tool tip says of a COM name: the tty's device path, product and serial
// number, as udev describes them.
std::wstring DescribePort(const std::wstring& name) {
    const std::string wanted = platform::afx::ToUtf8(name);
    for (const platform::devices::TtyPort& port : platform::devices::ListTtyPorts()) {
        if (strcasecmp(port.comName.c_str(), wanted.c_str()) != 0 && port.devicePath != wanted) continue;
        std::string text = port.devicePath;
        if (!port.product.empty()) text += "\n" + port.product;
        if (!port.manufacturer.empty()) text += " (" + port.manufacturer + ")";
        if (!port.serial.empty()) text += "\nserial number " + port.serial;
        return platform::afx::FromUtf8(text);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Before the application, which needs a display.
    if (std::optional<int> code = gui::AnswerHelpOrVersion(argc, argv)) return *code;

    // Qt takes its own options (-platform, -display...) out of the command line first.
    QApplication application(argc, argv);
    platform::afx::qt::EnsureApplication();

    startup::Choice choice;
    std::vector<std::wstring> ports;
    if (std::optional<int> code = gui::ParseOptions(argc, argv, choice, ports)) return *code;

    std::string error;
    std::unique_ptr<startup::Platform> layers = startup::Start(choice, &error);
    if (layers == nullptr) {
        std::cerr << "quintara: " << error << "\n";
        return 2;
    }
    if (layers->VirtualBench() == nullptr) platform::afx::qt::SetPortDescriber(DescribePort);

    gui::AddPortNamesToDialog(std::move(ports));
    AfxWinMain();

    platform::afx::qt::SetPortDescriber(nullptr);
    layers.reset();
    return theApp.LastDialogResult() == -1 ? 1 : 0;
}
