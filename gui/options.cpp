#include "gui/options.h"

#include <cstring>
#include <iostream>
#include <string>

namespace gui {
namespace {

constexpr const char* kUsage =
    "usage: quintara [--virtual-bench [FILE]]\n"
    "\n"
    "The Halvern Serial Port Test Utility. Without options it tests this computer's serial\n"
    "ports; --virtual-bench runs it on the built-in virtual bench, or on the bench file FILE.\n";

}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, startup::Choice& choice) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--virtual-bench") {
            choice.virtualBench = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) choice.benchFile = argv[++i];
        } else {
            std::cerr << "quintara: unknown option " << arg << "\n\n" << kUsage;
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace gui
