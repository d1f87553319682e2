// quintara's command line, the same on Linux and on Windows: --virtual-bench [FILE].
#pragma once

#include <optional>

#include "startup/startup.h"

namespace gui {

// Parses the command line into `choice`; an exit code when the program should end at once: 2
// after an option it does not know, named with the usage text on standard error. argv[0] is the
// program's name and is not read.
std::optional<int> ParseOptions(int argc, char** argv, startup::Choice& choice);

}  // namespace gui
