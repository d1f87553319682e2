// quintara: the operator's program. The real dialog on the Qt backend of the dialog framework,
// on this computer's serial ports, or on a virtual bench with --virtual-bench.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/quintara.h"
#include "cli/osplatform.h"
#include "platform/afx/qt/qt.h"
#include "platform/devices/posix.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

constexpr const char* kUsage =
    "usage: quintara [--virtual-bench [FILE]]\n"
    "\n"
    "The Halvern Serial Port Test Utility. Without options it tests this computer's serial\n"
    "ports; --virtual-bench runs it on the built-in virtual bench, or on the bench file FILE.\n";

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
    // Qt takes its own options (-platform, -display...) out of the command line first.
    QApplication application(argc, argv);
    platform::afx::qt::EnsureApplication();

    bool virtualBench = false;
    std::string benchFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--virtual-bench") {
            virtualBench = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) benchFile = argv[++i];
        } else {
            std::cerr << "quintara: unknown option " << arg << "\n\n" << kUsage;
            return 2;
        }
    }

    std::unique_ptr<sim::Bench> bench;
    std::unique_ptr<sim::Installation> installation;
    std::unique_ptr<cli::OsPlatform> os;
    if (virtualBench) {
        std::string error;
        bench = benchFile.empty() ? sim::Bench::Default() : sim::Bench::LoadFile(benchFile, &error);
        if (bench == nullptr) {
            std::cerr << "quintara: " << error << "\n";
            return 2;
        }
        installation = std::make_unique<sim::Installation>(*bench);
    } else {
        os = std::make_unique<cli::OsPlatform>();
        platform::afx::qt::SetPortDescriber(DescribePort);
    }

    AfxWinMain();

    platform::afx::qt::SetPortDescriber(nullptr);
    installation.reset();
    os.reset();
    return theApp.LastDialogResult() == -1 ? 1 : 0;
}
