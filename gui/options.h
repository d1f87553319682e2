// quintara's command line, the same on Linux and on Windows: --virtual-bench [FILE], --port NAME,
// --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "startup/startup.h"

namespace gui {

// --help or --version, answered before anything else is read, wherever it stands (but as the
// name after --port): the usage text, or the name and version, on standard output, and 0. It
// needs no display, so the Qt program asks it before it makes its application. nullopt when
// neither is asked.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv);

// Parses the command line into `choice` and the port names to add to the lists (`ports`); an
// exit code when the program should end at once: 2 after an option it does not know, a --port
// without a name, a malformed remote name or a remote name on the virtual bench, named with the
// usage text on standard error; 0 after --help or --version (AnswerHelpOrVersion). argv[0] is the
// program's name and is not read.
std::optional<int> ParseOptions(int argc, char** argv, startup::Choice& choice, std::vector<std::wstring>& ports);

// Has the main dialog show `ports` in its three port lists, each written in as the operator
// would type it, sorted among the COM names by the lists themselves. Call before AfxWinMain.
void AddPortNamesToDialog(std::vector<std::wstring> ports);

}  // namespace gui
