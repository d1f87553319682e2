// quintara.exe: the operator's program on Windows. The real dialog on the Win32 backend of the
// dialog framework, on this computer's serial ports, or on a virtual bench with --virtual-bench.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/quintara.h"
#include "cli/osplatform.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

constexpr const char* kUsage =
    "usage: quintara [--virtual-bench [FILE]]\n"
    "\n"
    "The Halvern Serial Port Test Utility. Without options it tests this computer's serial\n"
    "ports; --virtual-bench runs it on the built-in virtual bench, or on the bench file FILE.\n";

}  // namespace

int main(int argc, char** argv) {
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
    }

    AfxWinMain();

    installation.reset();
    os.reset();
    return theApp.LastDialogResult() == -1 ? 1 : 0;
}
