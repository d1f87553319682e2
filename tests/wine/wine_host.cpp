/*
 * Probes ntdll at run time, so linking needs no wine library.
 */
#include "tests/wine/wine_host.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace winetest {

bool UnderWine() {
    // Adds no reference, so no FreeLibrary.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace winetest
