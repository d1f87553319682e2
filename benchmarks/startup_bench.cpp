// The headless front end's start-up and memory: how long from starting the program until the idle
// dialog is ready on the default virtual bench, the resident memory of the idle dialog, and the
// peak over a whole sequence. Prints figures; asserts nothing.
//
//   build/default/benchmarks/startup_bench [--count N]
//
// Each round starts this program afresh as a child (fork and exec, so the dynamic loading and the
// static set-up are in the figure) that installs the default bench, runs the real dialog on the
// headless framework as quintara-cli does, and reports on a pipe: when the dialog was ready
// (after OnInitDialog, with the port lists filled, as the operator sees it), VmRSS 500 ms later,
// then, after one sequence, VmHWM (the peak resident set of the process's life) and VmRSS.
// Times are CLOCK_MONOTONIC, which parent and child share.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/quintara.h"
#include "cli/operator.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;

// A field of /proc/self/status in kilobytes ("VmRSS", "VmHWM"), 0 when it cannot be read.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

long long MonotonicNs() {
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The child: reports on standard output, which is the parent's pipe.
int Child() {
    const long long atMain = MonotonicNs();
    std::unique_ptr<sim::Bench> bench = sim::Bench::Default();
    sim::Installation installation(*bench);
    cli::Operator person;
    CQuintaraDlg dialog;
    auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (person.WaitForDialog(seconds(10)) == nullptr) return 1;
    const long long atReady = MonotonicNs();
    std::this_thread::sleep_for(milliseconds(500));
    const long idleKb = StatusKb("VmRSS");
    const long idlePeakKb = StatusKb("VmHWM");
    person.SelectPort(dialog.m_cbDevice1, bench->GetRoles().dut);
    person.SelectPort(dialog.m_cbDevice2, bench->GetRoles().partner);
    person.Click(dialog.m_btnRun);
    const bool ended = person.WaitForSequenceEnd(minutes(2));
    const bool passed = ended && person.Now().picture == IDB_PASSED;
    const long peakKb = StatusKb("VmHWM");
    const long afterKb = StatusKb("VmRSS");
    person.PressEscape();
    ui.get();
    std::printf("%lld %lld %ld %ld %ld %ld %d\n", atMain, atReady, idleKb, idlePeakKb, peakKb, afterKb, passed ? 1 : 0);
    return 0;
}

struct Round {
    double readyMs = 0;   // from the fork until the dialog was ready
    double mainMs = 0;    // from the child's main() until then
    long idleKb = 0, idlePeakKb = 0, peakKb = 0, afterKb = 0;
    bool passed = false;
    bool ok = false;
};

Round RunChild(const char* self) {
    Round round;
    int fds[2];
    if (::pipe(fds) != 0) return round;
    const long long atFork = MonotonicNs();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(self, self, "--child", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return round;
    }
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    long long atMain = 0, atReady = 0;
    int passed = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "%lld %lld %ld %ld %ld %ld %d", &atMain, &atReady, &round.idleKb, &round.idlePeakKb,
                    &round.peakKb, &round.afterKb, &passed) == 7) {
        round.readyMs = static_cast<double>(atReady - atFork) / 1e6;
        round.mainMs = static_cast<double>(atReady - atMain) / 1e6;
        round.passed = passed != 0;
        round.ok = true;
    }
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return Child();
    int count = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--count N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("the dialog on the headless framework, default virtual bench, %d fresh processes\n", count);
    std::printf("%5s %10s %10s %10s %12s %11s %10s %8s\n", "round", "ready ms", "main ms", "idle MB", "idle HWM MB",
                "peak MB", "after MB", "result");
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const Round r = RunChild("/proc/self/exe");
        if (!r.ok) {
            ++failures;
            std::printf("%5d  the child failed\n", i + 1);
            continue;
        }
        if (!r.passed) ++failures;
        std::printf("%5d %10.1f %10.1f %10.1f %12.1f %11.1f %10.1f %8s\n", i + 1, r.readyMs, r.mainMs,
                    r.idleKb / 1024.0, r.idlePeakKb / 1024.0, r.peakKb / 1024.0, r.afterKb / 1024.0,
                    r.passed ? "passed" : "FAILED");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
