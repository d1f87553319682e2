// What the Windows tests need to know of the system they run on, apart from the headers of the
// layers under test (<windows.h> would clash with the Win32 names those headers define).
#pragma once

namespace winetest {

// Whether the program runs under wine rather than Windows: wine's ntdll has wine_get_version.
bool UnderWine();

}  // namespace winetest
