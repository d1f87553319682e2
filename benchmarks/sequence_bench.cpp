// The whole sequence on the default virtual bench, against its floor: the sum of the fixed waits
// of every run plus the wire time of every character sent. Prints figures; asserts nothing.
//
//   build/default/benchmarks/sequence_bench [--count N] [--y-cable] [--ui-gap]
//
// --ui-gap also measures how long the UI thread goes without serving its loop: a 1 ms timer of
// the headless loop (SetTimer on the dialog) ticks on the UI thread, and the longest time between
// two ticks is taken, first over 3 s with the dialog idle, then over each sequence. A gap is the
// dialog's own work plus the time the UI thread waited for a core; to tell them apart, the
// longest time the dialog took over one of its other messages (the runs' posts, the clicks) is
// taken too. The ticks cost CPU of their own (a thousand wake-ups a second), so the CPU figures
// of such a run are not the sequence's alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "benchmarks/process_cpu.h"
#include "cli/operator.h"
#include "serial/datapath.h"
#include "serial/serialchannel.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;

using benchcpu::CpuSeconds;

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

// What the UI thread did while measured, in milliseconds.
struct UiTimes {
    std::vector<double> gaps;   // between two ticks
    double longestHandler = 0;  // one message of the dialog's other than a tick
};

// The dialog with a ticking timer whose gaps it keeps; the figures are the UI thread's.
class TickedDialog final : public CQuintaraDlg {
public:
    static constexpr std::uintptr_t kTickTimer = 0x7171;

    // Both from another thread; StopGaps returns what was measured since StartGaps.
    void StartGaps() {
        OnUiThread([&] {
            m_times = {};
            m_lastTick = steady_clock::now();
            m_measuring = true;
        });
    }
    UiTimes StopGaps() {
        return OnUiThread([&] {
            m_measuring = false;
            return m_times;
        });
    }

protected:
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
        const steady_clock::time_point now = steady_clock::now();
        if (message != WM_TIMER || wParam != kTickTimer) {
            const BOOL handled = CQuintaraDlg::OnWndMsg(message, wParam, lParam, result);
            if (m_measuring) {
                const double ms = duration<double, std::milli>(steady_clock::now() - now).count();
                m_times.longestHandler = std::max(m_times.longestHandler, ms);
            }
            return handled;
        }
        if (m_measuring) m_times.gaps.push_back(duration<double, std::milli>(now - m_lastTick).count());
        m_lastTick = now;
        *result = 0;
        return TRUE;
    }

private:
    bool m_measuring = false;
    steady_clock::time_point m_lastTick;
    UiTimes m_times;
};

struct Gaps {
    double worst = 0, p99 = 0, longestHandler = 0;
    std::size_t ticks = 0, over10 = 0;
};

Gaps Summarise(UiTimes times) {
    Gaps g;
    g.longestHandler = times.longestHandler;
    std::vector<double>& gaps = times.gaps;
    if (gaps.empty()) return g;
    std::sort(gaps.begin(), gaps.end());
    g.worst = gaps.back();
    g.p99 = gaps[static_cast<std::size_t>(0.99 * static_cast<double>(gaps.size() - 1))];
    g.ticks = gaps.size();
    g.over10 = static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [](double ms) { return ms > 10; }));
    return g;
}

void PrintGaps(const char* what, const Gaps& g) {
    std::printf("UI gaps %s: %zu ticks, worst %.2f ms, p99 %.2f ms, %zu over 10 ms; longest message %.2f ms\n", what,
                g.ticks, g.worst, g.p99, g.over10, g.longestHandler);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1;
    bool yCable = false;
    bool uiGap = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--y-cable") == 0) yCable = true;
        else if (std::strcmp(argv[i], "--ui-gap") == 0) uiGap = true;
        else {
            std::fprintf(stderr, "usage: sequence_bench [--count N] [--y-cable] [--ui-gap]\n");
            return 2;
        }
    }
    auto bench = sim::Bench::Default();
    sim::Installation installation(*bench);
    cli::Operator person;
    TickedDialog dialog;
    auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (person.WaitForDialog(seconds(10)) == nullptr) return 1;
    person.SelectPort(dialog.m_cbDevice1, bench->GetRoles().dut);
    person.SelectPort(dialog.m_cbDevice2, bench->GetRoles().partner);
    person.SelectPort(dialog.m_cbYCableDevice, bench->GetRoles().yCable);
    person.SetCheck(dialog.m_chkYCable, yCable);

    if (uiGap) {
        dialog.SetTimer(TickedDialog::kTickTimer, 1);
        dialog.StartGaps();
        std::this_thread::sleep_for(seconds(3));
        PrintGaps("with the dialog idle for 3 s", Summarise(dialog.StopGaps()));
    }
    Gaps worstGaps;
    double longestHandler = 0;

    const double floor = FloorSeconds(yCable);
    std::printf("sequence on the default bench%s, floor %.3f s\n", yCable ? " with the Y-cable stage" : "", floor);
    std::printf("%5s %9s %7s %9s %7s\n", "run", "wall s", "x floor", "cpu s", "cpu %");
    double worstRatio = 0, worstCpuShare = 0;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        person.ClearChanges();
        const auto start = steady_clock::now();
        const double cpuStart = CpuSeconds();
        if (uiGap) dialog.StartGaps();
        person.Click(dialog.m_btnRun);
        const bool ended = person.WaitForSequenceEnd(minutes(2));
        const double wall = duration<double>(steady_clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        Gaps gaps;
        if (uiGap) gaps = Summarise(dialog.StopGaps());
        if (!ended || person.Now().picture != IDB_PASSED) ++failures;
        worstRatio = std::max(worstRatio, wall / floor);
        worstCpuShare = std::max(worstCpuShare, cpu / wall);
        std::printf("%5d %9.3f %7.4f %9.3f %7.3f%s\n", i + 1, wall, wall / floor, cpu, 100 * cpu / wall,
                    ended ? "" : "  (did not end)");
        if (uiGap) {
            PrintGaps("during the sequence", gaps);
            if (gaps.worst > worstGaps.worst) worstGaps = gaps;
            longestHandler = std::max(longestHandler, gaps.longestHandler);
        }
    }
    std::printf("worst: %.4f x floor (goal 1.03), cpu %.3f %% of wall (goal 1 %%), %d failed\n", worstRatio,
                100 * worstCpuShare, failures);
    if (uiGap)
        std::printf("worst UI gap during a sequence: %.2f ms (goal 10 ms), longest message %.2f ms\n", worstGaps.worst,
                    longestHandler);
    person.PressEscape();
    ui.get();
    return failures == 0 ? 0 : 1;
}
