// What the two port-list benchmarks share: the timed rounds of a refresh on an open dialog, their
// summary, and the command line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "app/quintaradlg.h"
#include "platform/devices/devices.h"

namespace portlists {

struct Figures {
    double median = 0;
    double p90 = 0;
};

inline Figures Summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    return {at(0.5), at(0.9)};
}

struct Rounds {
    Figures notice;  // a port notice sent to the dialog until it has refilled its lists
    Figures names;   // the device-name read alone
};

// Times `rounds` port notices sent to the open dialog from this thread (the dialog reads the
// device names, refills the three sorted lists and restores the selections) and as many reads of
// the names from `layer`. Ends the program when the names cannot be read.
inline Rounds TimeRefreshes(CQuintaraDlg& dialog, platform::devices::Devices& layer, int rounds) {
    using namespace std::chrono;
    namespace devices = platform::devices;
    devices::DevBroadcastPort record;
    std::wcscpy(record.dbcp_name, L"COM1");
    std::vector<double> notice, names;
    std::vector<wchar_t> buffer(1 << 16);
    for (int round = 0; round < rounds; ++round) {
        auto start = steady_clock::now();
        platform::afx::SendMessage(dialog.GetSafeHwnd(), platform::afx::WM_DEVICECHANGE, devices::DBT_DEVICEARRIVAL,
                                   reinterpret_cast<platform::afx::LPARAM>(&record));
        notice.push_back(duration<double, std::micro>(steady_clock::now() - start).count());

        std::uint32_t error = 0;
        start = steady_clock::now();
        const std::uint32_t stored = layer.QueryDosDevice(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &error);
        names.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
        if (stored == 0) {
            std::fprintf(stderr, "the device names could not be read (error %u)\n", error);
            std::exit(1);
        }
    }
    return {Summarise(notice), Summarise(names)};
}

// "1,64,512" as numbers; empty when the text is not such a list.
inline std::vector<unsigned> ParseSizes(const char* text) {
    std::vector<unsigned> sizes;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || value == 0) return {};
        sizes.push_back(static_cast<unsigned>(value));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return {};
    }
    return sizes;
}

// [--rounds N] [--sizes 1,64,512]; false on anything else.
inline bool ParseOptions(int argc, char** argv, int& rounds, std::vector<unsigned>& sizes) {
    rounds = 200;
    sizes = {1, 64, 512};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes = ParseSizes(argv[++i]);
        } else {
            return false;
        }
    }
    return rounds > 0 && !sizes.empty();
}

}  // namespace portlists
