// The sequence through the Linux port layer, on two pseudo-terminals joined by a null-modem relay,
// against its floor. Prints figures; asserts nothing.
//
//   build/default/benchmarks/pty_sequence_bench [--count N]
//
// A pty keeps neither 7 data bits nor parity on the kernels this was written on: the 7-bit run's
// settings are refused and its stage fails, so a sequence over ptys carries the baud-rate run
// and the 8-bit data-bits run (fourteen rate steps at 8N1) and then ends. Those two runs are what
// is measured, from the click on "Run Test" to the data-bits bar at the end of the 8-bit run,
// against their floor: per rate step the wire time of the message, the read's interval time-out
// and the 10 ms pause (but the last, which follows the bar's move). A pty does not pace the bytes
// at the rate set, so the wire time (0.07 s of the floor) is not spent and the runs come in under
// the floor: "x waits" is the wall against the floor without it, the fixed waits alone. CPU is
// the process's user and system time over the two runs, the relay's thread included (it stands
// for the cable).
#include <asm/termbits.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/quintara.h"
#include "benchmarks/process_cpu.h"
#include "benchmarks/pty_floor.h"
#include "cli/operator.h"
#include "platform/comm/posix.h"
#include "platform/devices/devices.h"
#include "serial/datapath.h"
#include "serial/serialchannel.h"
#include "tests/pty/nullmodem.h"
#include "tests/pty/pty.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;
namespace comm = platform::comm;
namespace devices = platform::devices;

using benchcpu::CpuSeconds;

// Whether the tty keeps the control flags asked for (CSIZE and PARENB), read back after setting.
bool Keeps(int tty, tcflag_t clear, tcflag_t set) {
    termios2 t{};
    if (ioctl(tty, TCGETS2, &t) < 0) return false;
    const termios2 saved = t;
    t.c_cflag = (t.c_cflag & ~clear) | set;
    const bool kept =
        ioctl(tty, TCSETS2, &t) == 0 && ioctl(tty, TCGETS2, &t) == 0 && (t.c_cflag & (clear | set)) == set;
    ioctl(tty, TCSETS2, &saved);
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--count N]\n", argv[0]);
            return 2;
        }
    }
    ptytest::PtyPair dut, partner;
    if (!dut.Ok() || !partner.Ok()) {
        std::fprintf(stderr, "no pseudo-terminal pair\n");
        return 77;
    }
    const bool sevenBits = Keeps(dut.Slave(), CSIZE, CS7);
    const bool parity = Keeps(dut.Slave(), PARENB, PARENB);

    char folder[] = "/tmp/quintara-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::filesystem::path root(folder);
    std::filesystem::create_symlink(dut.Path(), root / "ttyS0");      // COM1
    std::filesystem::create_symlink(partner.Path(), root / "ttyS1");  // COM2
    comm::PosixPorts ports(folder);
    ptytest::TwoPortNames names;
    comm::Install(&ports);
    devices::Install(&names);

    int failures = 0;
    {
        ptytest::NullModem cable(dut.Master(), partner.Master());
        cli::Operator person;
        // The moment the 8-bit run's last rate passed, taken on the UI thread as the bar moves.
        std::atomic<bool> carried{false};
        steady_clock::time_point carriedAt;
        double carriedCpu = 0;
        person.OnChange([&](const cli::Screen&, const cli::ScreenChange& change) {
            if (change.what == cli::ScreenChange::What::Bar && change.stage == StageDataBits && change.position == 50) {
                carriedAt = steady_clock::now();
                carriedCpu = CpuSeconds();
                carried.store(true);
            }
        });
        CQuintaraDlg dialog;
        auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
        if (person.WaitForDialog(seconds(10)) == nullptr) return 1;
        person.SelectPort(dialog.m_cbDevice1, L"COM1");
        person.SelectPort(dialog.m_cbDevice2, L"COM2");
        person.SetCheck(dialog.m_chkLoopback, false);
        person.SetCheck(dialog.m_chkYCable, false);

        double wire = 0;
        const double floor = benchfloor::PtyRunsFloorSeconds(&wire);
        std::printf("sequence over a pty pair on the termios layer: this kernel's pty keeps 7 data bits: %s, "
                    "parity: %s\n", sevenBits ? "yes" : "no", parity ? "yes" : "no");
        std::printf("measured: the baud-rate run and the 8-bit run (14 rate steps at 8N1), floor %.3f s "
                    "(%.3f s of it wire time, which a pty does not spend)\n", floor, wire);
        std::printf("%5s %9s %7s %7s %9s %7s %12s\n", "run", "wall s", "x floor", "x waits", "cpu s", "cpu %",
                    "sequence s");
        double worstRatio = 0, worstWaitsRatio = 0, worstCpuShare = 0;
        for (int i = 0; i < count; ++i) {
            person.ClearChanges();
            carried.store(false);
            const auto start = steady_clock::now();
            const double cpuStart = CpuSeconds();
            person.Click(dialog.m_btnRun);
            const bool ended = person.WaitForSequenceEnd(minutes(1));
            const double sequence = duration<double>(steady_clock::now() - start).count();
            if (!ended || !carried.load()) {
                ++failures;
                std::printf("%5d  the two runs did not pass%s\n", i + 1, ended ? "" : " (the sequence did not end)");
                continue;
            }
            const double wall = duration<double>(carriedAt - start).count();
            const double cpu = carriedCpu - cpuStart;
            worstRatio = std::max(worstRatio, wall / floor);
            worstWaitsRatio = std::max(worstWaitsRatio, wall / (floor - wire));
            worstCpuShare = std::max(worstCpuShare, cpu / wall);
            std::printf("%5d %9.3f %7.4f %7.4f %9.3f %7.3f %12.3f\n", i + 1, wall, wall / floor, wall / (floor - wire),
                        cpu, 100 * cpu / wall, sequence);
        }
        std::printf("worst: %.4f x floor (goal 1.03), %.4f x the waits alone, cpu %.3f %% of wall (goal 1 %%), "
                    "%d failed\n", worstRatio, worstWaitsRatio, 100 * worstCpuShare, failures);
        person.PressEscape();
        ui.get();
    }
    devices::Install(nullptr);
    comm::Install(nullptr);
    std::filesystem::remove_all(root);
    return failures == 0 ? 0 : 1;
}
