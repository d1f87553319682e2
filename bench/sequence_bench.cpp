// The whole sequence on the default virtual bench, against its floor: the sum of the fixed waits
// of every run plus the wire time of every character sent. Prints figures; asserts nothing.
//
//   build/default/bench/sequence_bench [--count N] [--y-cable]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "app/quintara.h"
#include "cli/operator.h"
#include "serial/datapath.h"
#include "serial/serialchannel.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The floor of one sequence in seconds: per data-path rate the wire time of the message, the
// read's 100 ms interval time-out and the 10 ms pause; per line test four 500 ms waits.
double FloorSeconds(bool yCable) {
    struct Framing {
        int dataBits, parityBits, stopBits;
    };
    // The eleven data-path runs: baud rate; 8 and 7 data bits; five parities; one and two stop
    // bits; the flow-controlled run.
    const Framing runs[11] = {{8, 0, 1}, {8, 0, 1}, {7, 0, 1}, {8, 0, 1}, {8, 1, 1}, {8, 1, 1},
                              {8, 1, 1}, {8, 1, 1}, {8, 0, 1}, {8, 0, 2}, {8, 0, 1}};
    double floor = 0;
    for (const Framing& run : runs) {
        for (std::uint32_t baud : DataPathBaudRates) {
            const double bitsPerChar = 1 + run.dataBits + run.parityBits + run.stopBits;
            floor += sizeof(DataPathPayload) * bitsPerChar / baud;
            floor += ReadIntervalTimeoutMs / 1000.0 + 0.010;
        }
    }
    const int lineTests = yCable ? 2 : 1;
    floor += lineTests * 4 * 0.5;
    return floor;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1;
    bool yCable = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--y-cable") == 0) yCable = true;
        else {
            std::fprintf(stderr, "usage: sequence_bench [--count N] [--y-cable]\n");
            return 2;
        }
    }
    auto bench = sim::Bench::Default();
    sim::Installation installation(*bench);
    cli::Operator person;
    CQuintaraDlg dialog;
    auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (person.WaitForDialog(seconds(10)) == nullptr) return 1;
    person.SelectPort(dialog.m_cbDevice1, bench->GetRoles().dut);
    person.SelectPort(dialog.m_cbDevice2, bench->GetRoles().partner);
    person.SelectPort(dialog.m_cbYCableDevice, bench->GetRoles().yCable);
    person.SetCheck(dialog.m_chkYCable, yCable);

    const double floor = FloorSeconds(yCable);
    std::printf("sequence on the default bench%s, floor %.3f s\n", yCable ? " with the Y-cable stage" : "", floor);
    std::printf("%5s %9s %7s %9s %7s\n", "run", "wall s", "x floor", "cpu s", "cpu %");
    double worstRatio = 0, worstCpuShare = 0;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        person.ClearChanges();
        const auto start = steady_clock::now();
        const double cpuStart = CpuSeconds();
        person.Click(dialog.m_btnRun);
        const bool ended = person.WaitForSequenceEnd(minutes(2));
        const double wall = duration<double>(steady_clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        if (!ended || person.Now().picture != IDB_PASSED) ++failures;
        worstRatio = std::max(worstRatio, wall / floor);
        worstCpuShare = std::max(worstCpuShare, cpu / wall);
        std::printf("%5d %9.3f %7.4f %9.3f %7.3f%s\n", i + 1, wall, wall / floor, cpu, 100 * cpu / wall,
                    ended ? "" : "  (did not end)");
    }
    std::printf("worst: %.4f x floor (goal 1.03), cpu %.3f %% of wall (goal 1 %%), %d failed\n", worstRatio,
                100 * worstCpuShare, failures);
    person.PressEscape();
    ui.get();
    return failures == 0 ? 0 : 1;
}
