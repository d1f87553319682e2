#include "platform/posix/ttynames.h"

#include <array>

#include "platform/afx/cstring.h"

namespace platform::posix {
namespace {

struct Family {
    std::string_view prefix;
    unsigned first;  // COM number of index 0
    unsigned count;  // indexes 0 .. count-1
};

// Longer prefixes that begin like a shorter one (ttySC and ttyS) come first, so that the first
// family whose prefix fits is the right one.
constexpr std::array<Family, 9> kFamilies{{
    {"ttyXRUSB", 177, 16},
    {"ttyUSB", 33, 64},
    {"ttyACM", 97, 64},
    {"ttyAMA", 161, 16},
    {"ttymxc", 193, 16},
    {"ttySC", 209, 16},
    {"ttyGS", 241, 16},
    {"ttyO", 225, 16},
    {"ttyS", 1, 32},
}};

// A decimal index without leading zeros (the kernel writes none), below `limit`.
std::optional<unsigned> ParseIndex(std::string_view digits, unsigned limit) {
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= limit) return std::nullopt;
    return value;
}

}  // namespace

std::optional<unsigned> ComNumberOfTty(std::string_view ttyName) {
    for (const Family& family : kFamilies) {
        if (!ttyName.starts_with(family.prefix)) continue;
        const std::optional<unsigned> index = ParseIndex(ttyName.substr(family.prefix.size()), family.count);
        if (index) return family.first + *index;
        // "ttySC0" also starts with "ttyS": an index that does not parse tries the next family.
    }
    return std::nullopt;
}

std::optional<std::string> TtyOfComNumber(unsigned number) {
    for (const Family& family : kFamilies) {
        if (number >= family.first && number < family.first + family.count) {
            return std::string(family.prefix) + std::to_string(number - family.first);
        }
    }
    return std::nullopt;
}

std::optional<unsigned> ParseComName(std::wstring_view name) {
    if (name.size() < 4 || name.size() > 6) return std::nullopt;
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    if (upper(name[0]) != L'C' || upper(name[1]) != L'O' || upper(name[2]) != L'M') return std::nullopt;
    if (name[3] == L'0') return std::nullopt;
    unsigned value = 0;
    for (wchar_t c : name.substr(3)) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    return value;
}

std::optional<std::string> DevicePathOfPortName(std::wstring_view name, std::string_view devRoot) {
    if (!name.empty() && name[0] == L'/') {
        if (name.find(L'\0') != std::wstring_view::npos) return std::nullopt;
        return afx::ToUtf8(name);
    }
    const std::optional<unsigned> number = ParseComName(name);
    if (!number) return std::nullopt;
    const std::optional<std::string> tty = TtyOfComNumber(*number);
    if (!tty) return std::nullopt;
    return std::string(devRoot) + "/" + *tty;
}

}  // namespace platform::posix
