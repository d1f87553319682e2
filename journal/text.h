// Numbers and times as the reports write them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "journal/journal.h"

namespace journal {

// printf into a string; long enough for every line the reports format.
std::string Format(const char* format, auto... values) {
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof(buffer), format, values...);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof(buffer) - 1)));
}

// "0x" and `digits` upper-case hex digits: "0x0010", "0xDEADBEEF".
std::string HexWord(std::uint32_t value, int digits);

double Milliseconds(std::chrono::microseconds time);
double SecondsBetween(WallClock::time_point from, WallClock::time_point to);

}  // namespace journal
