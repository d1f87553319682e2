// The operator's window on the Qt backend: how long from the program's start until the idle
// dialog is shown, how much memory it holds when idle, and the longest the UI thread goes
// without serving a 1 ms timer while a whole sequence runs on the default virtual bench.
//
//   QT_QPA_PLATFORM=offscreen build/default/benchmarks/gui_bench [--count N]
//
// (or under xvfb-run for a real X server). Each round is a fresh dialog; the start-up figure is
// the first round's, the one an operator waits for, from main() with the QApplication made.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "app/quintaradlg.h"
#include "platform/afx/qt/qt.h"
#include "res/resource.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident set of this process in kilobytes (VmRSS), 0 when it cannot be read.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

unsigned ShownPicture(CQuintaraDlg& dialog) {
    GdiObject object;
    HBITMAP bitmap = dialog.m_picStatus.GetBitmap();
    return bitmap != nullptr && LookupGdiObject(bitmap, &object) ? object.resourceId : 0;
}

struct Round {
    double shownMs = 0;      // from `start` until the dialog's loop first runs
    long idleKb = 0;         // resident memory with the idle dialog shown
    double worstGapMs = 0;   // the 1 ms timer's longest gap during the sequence
    double sequenceS = 0;
    bool passed = false;
};

// One dialog: shown, idle for a moment, a sequence run to its end, then closed.
Round RunRound(Clock::time_point start) {
    Round round;
    CQuintaraDlg dialog;
    std::atomic<bool> shown{false};
    std::atomic<bool> measuring{false};
    double worstGap = 0;  // UI thread only
    Clock::time_point lastTick;

    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        if (measuring.load()) {
            worstGap = std::max(worstGap, std::chrono::duration<double, std::milli>(now - lastTick).count());
        }
        lastTick = now;
    });

    std::thread driver([&] {
        while (!shown.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(500ms);  // let the window settle before reading memory
        round.idleKb = ResidentKb();
        dialog.OnUiThread([&] {
            lastTick = Clock::now();
            measuring.store(true);
        });
        const Clock::time_point begun = Clock::now();
        SendMessage(dialog.m_btnRun.GetSafeHwnd(), BM_CLICK, 0, 0);
        const Clock::time_point give_up = begun + 5min;
        unsigned picture = 0;
        while (Clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
            picture = dialog.OnUiThread([&] {
                const unsigned p = ShownPicture(dialog);
                return dialog.m_nStage.load() == StageIdle && (p == IDB_PASSED || p == IDB_FAILED) ? p : 0u;
            });
            if (picture != 0) break;
        }
        round.sequenceS = std::chrono::duration<double>(Clock::now() - begun).count();
        dialog.OnUiThread([&] { measuring.store(false); });
        round.passed = picture == IDB_PASSED;
        dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });

    QTimer::singleShot(0, [&] {
        round.shownMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        shown.store(true);
        ticker.start();
    });
    dialog.DoModal();
    driver.join();
    round.worstGapMs = worstGap;
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    QApplication application(argc, argv);
    platform::afx::qt::EnsureApplication();
    int count = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: gui_bench [--count N]\n");
            return 2;
        }
    }
    std::unique_ptr<sim::Bench> bench = sim::Bench::Default();
    sim::Installation installation(*bench);

    std::printf("platform %s, %d rounds\n", QApplication::platformName().toUtf8().constData(), count);
    std::printf("round   shown (ms)   idle RSS (MB)   worst UI gap (ms)   sequence (s)   result\n");
    bool allPassed = true;
    for (int i = 0; i < count; ++i) {
        const Round round = RunRound(i == 0 ? start : Clock::now());
        allPassed = allPassed && round.passed;
        std::printf("%5d   %10.1f   %13.1f   %17.2f   %12.2f   %s\n", i + 1, round.shownMs, round.idleKb / 1024.0,
                    round.worstGapMs, round.sequenceS, round.passed ? "passed" : "FAILED");
    }
    std::printf("goals: first shown under 300 ms, idle under 60 MB, worst gap under 10 ms\n");
    return allPassed ? 0 : 1;
}
