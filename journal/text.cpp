/*
 * Formats numbers, bytes and times as text for the reports, using Format for the printf work and
 * keeping no state.
 */
#include "journal/text.h"

#include "journal/report.h"

namespace journal {

// The * takes its width from `digits`, which is a minimum: a larger value is written in full, not
// cut.
std::string HexWord(std::uint32_t value, int digits) { return Format("0x%0*X", digits, value); }

double Milliseconds(std::chrono::microseconds time) { return static_cast<double>(time.count()) / 1000.0; }

// The result is negative when `to` lies before `from`.
double SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) text += (text.empty() ? "" : " ") + Format("%02X", byte);
    return text;
}

std::string IsoTime(WallClock::time_point at) {
    using namespace std::chrono;
    // floor rounds towards the earlier time, also before 1970, so the remainder after taking off
    // the day stays between 0 and 24 hours. Fractions of a millisecond are cut, not rounded up.
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    return Format("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
}

}  // namespace journal
