// quintara's command line, the same on Linux and on Windows: --virtual-bench [FILE] and
// --port NAME.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "startup/startup.h"

namespace gui {

// Parses the command line into `choice` and the port names to add to the lists (`ports`); an
// exit code when the program should end at once: 2 after an option it does not know, a --port
// without a name, a malformed remote name or a remote name on the virtual bench, named with the
// usage text on standard error. argv[0] is the program's name and is not read.
std::optional<int> ParseOptions(int argc, char** argv, startup::Choice& choice, std::vector<std::wstring>& ports);

// Has the main dialog show `ports` in its three port lists, each written in as the operator
// would type it, sorted among the COM names by the lists themselves. Call before AfxWinMain.
void AddPortNamesToDialog(std::vector<std::wstring> ports);

}  // namespace gui
