// The sequence over RFC 2217 beside the same sequence on the local ports, in one dialog: two ptys
// joined by socat (the cable, data only), served on 127.0.0.1 by a ser2net of this program's own,
// opened by turns as COM1 and COM2 through the termios layer and as rfc2217://127.0.0.1:PORT
// through the remote layer. Prints figures; asserts nothing.
//
//   build/default/benchmarks/remote_sequence_bench [--count N] [--no-nodelay] [--no-chardelay]
//
// What is measured is what pty_sequence_bench measures (a pty keeps only 8 data bits, so the
// sequence carries the baud-rate run and the 8-bit run and ends at the 7-bit run's refused
// settings): from the click on "Run Test" to the data-bits bar at the end of the 8-bit run,
// against the floor of those two runs. The local and the remote sequences alternate, so that a
// change in the machine's load falls on both. CPU is this process's user and system time over the
// two runs (the remote layer's threads included); ser2net's and socat's are given beside it, from
// /proc.
//
// ser2net's accepters are telnet(rfc2217),tcp(nodelay),... as the README's rack has them:
// --no-nodelay measures ser2net's default accepter instead, whose socket keeps Nagle's algorithm
// (a small answer waits for the client's delayed acknowledgement, some 40 ms). --no-chardelay
// turns off ser2net's wait of two characters' time before it passes what the port received on to
// the network.
//
// Ends 77 (a skip to ctest) when ser2net or socat is not installed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/quintara.h"
#include "benchmarks/process_cpu.h"
#include "benchmarks/pty_floor.h"
#include "cli/operator.h"
#include "platform/afx/cstring.h"
#include "platform/comm/byname.h"
#include "platform/comm/posix.h"
#include "platform/comm/rfc2217.h"
#include "platform/devices/devices.h"
#include "tests/pty/nullmodem.h"
#include "tests/support/ser2net.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;
namespace comm = platform::comm;
namespace devices = platform::devices;

using benchcpu::CpuSeconds;

// One sequence's figures.
struct Round {
    bool passed = false;
    double wall = 0, cpu = 0, ser2netCpu = 0, socatCpu = 0, sequence = 0;
    std::string status;  // the status line at the end of the sequence
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 3;
    bool chardelay = true;
    bool nodelay = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-chardelay") == 0) {
            chardelay = false;
        } else if (std::strcmp(argv[i], "--no-nodelay") == 0) {
            nodelay = false;
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--no-nodelay] [--no-chardelay]\n", argv[0]);
            return 2;
        }
    }
    const std::string missing = ser2nettest::MissingTools();
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 77;
    }
    ser2nettest::Folder folder;
    if (folder.Path().empty()) return 1;
    const std::string dir = folder.Path();
    const ser2nettest::PtyPair cable(dir, "cable");
    if (!cable.Ok()) {
        std::fprintf(stderr, "socat made no pty pair\n");
        return 1;
    }
    const std::string accepter = nodelay ? "telnet(rfc2217),tcp(nodelay)" : "telnet(rfc2217),tcp";
    std::vector<std::string> options;
    if (!chardelay) options.push_back("chardelay: false");
    ser2nettest::Ser2net server(dir, {{cable.Path(0), accepter, options}, {cable.Path(1), accepter, options}});
    if (!server.Ok()) {
        std::fprintf(stderr, "ser2net did not listen:\n%s\n%s\n", server.Log().c_str(), server.Yaml().c_str());
        return 1;
    }

    // COM1 and COM2 are the same two ptys, through the termios layer.
    std::filesystem::create_directories(dir + "/dev");
    std::filesystem::create_symlink(cable.Path(0), dir + "/dev/ttyS0");
    std::filesystem::create_symlink(cable.Path(1), dir + "/dev/ttyS1");
    comm::PosixPorts local(dir + "/dev");
    comm::Rfc2217Ports remote;
    comm::PortsByName ports(local, remote);
    ptytest::TwoPortNames names;
    comm::Install(&ports);
    devices::Install(&names);

    const std::wstring remoteDut = server.WideName(0);
    const std::wstring remotePartner = server.WideName(1);
    int failures = 0;
    {
        cli::Operator person;
        // The moment the 8-bit run's last rate passed, taken on the UI thread as the bar moves.
        std::atomic<bool> carried{false};
        steady_clock::time_point carriedAt;
        double carriedCpu = 0, carriedSer2net = 0, carriedSocat = 0;
        person.OnChange([&](const cli::Screen&, const cli::ScreenChange& change) {
            if (change.what == cli::ScreenChange::What::Bar && change.stage == StageDataBits && change.position == 50) {
                carriedAt = steady_clock::now();
                carriedCpu = CpuSeconds();
                carriedSer2net = ser2nettest::CpuSecondsOf(server.Pid());
                carriedSocat = ser2nettest::CpuSecondsOf(cable.Pid());
                carried.store(true);
            }
        });
        CQuintaraDlg dialog;
        auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
        if (person.WaitForDialog(seconds(10)) == nullptr) return 1;
        person.SetCheck(dialog.m_chkLoopback, false);
        person.SetCheck(dialog.m_chkYCable, false);
        // A remote name joins the list as a path does in quintara-cli, when it is not there yet.
        auto select = [&](CComboBox& combo, const std::wstring& name) {
            if (person.SelectPort(combo, name)) return true;
            combo.AddString(name.c_str());
            return person.SelectPort(combo, name);
        };

        auto run = [&](bool overRemote) {
            Round round;
            if (!select(dialog.m_cbDevice1, overRemote ? remoteDut : L"COM1") ||
                !select(dialog.m_cbDevice2, overRemote ? remotePartner : L"COM2")) {
                round.status = "the ports could not be selected";
                return round;
            }
            person.ClearChanges();
            carried.store(false);
            const auto start = steady_clock::now();
            const double cpuStart = CpuSeconds();
            const double ser2netStart = ser2nettest::CpuSecondsOf(server.Pid());
            const double socatStart = ser2nettest::CpuSecondsOf(cable.Pid());
            person.Click(dialog.m_btnRun);
            const bool ended = person.WaitForSequenceEnd(minutes(1));
            round.sequence = duration<double>(steady_clock::now() - start).count();
            round.status = ended ? platform::afx::ToUtf8(person.Now().status) : "the sequence did not end";
            if (!ended || !carried.load()) return round;
            round.passed = true;
            round.wall = duration<double>(carriedAt - start).count();
            round.cpu = carriedCpu - cpuStart;
            round.ser2netCpu = carriedSer2net - ser2netStart;
            round.socatCpu = carriedSocat - socatStart;
            return round;
        };

        double wire = 0;
        const double floor = benchfloor::PtyRunsFloorSeconds(&wire);
        std::printf("sequence over a socat pty pair, locally (termios) and through ser2net on 127.0.0.1 (RFC 2217): "
                    "accepter %s,127.0.0.1,PORT, chardelay %s\n", accepter.c_str(),
                    chardelay ? "on (ser2net's default)" : "off");
        std::printf("measured: the baud-rate run and the 8-bit run (14 rate steps at 8N1), floor %.3f s "
                    "(%.3f s of it wire time, which a pty does not spend)\n", floor, wire);
        std::printf("%-6s %5s %9s %7s %7s %9s %7s %10s %8s %12s  %s\n", "ports", "run", "wall s", "x floor", "x waits",
                    "cpu s", "cpu %", "ser2net %", "socat %", "sequence s", "its end");
        std::vector<double> walls[2], cpuShares[2];
        for (int i = 0; i < count; ++i) {
            for (const bool overRemote : {false, true}) {
                const Round round = run(overRemote);
                const char* kind = overRemote ? "remote" : "local";
                if (!round.passed) {
                    ++failures;
                    std::printf("%-6s %5d  the two runs did not pass: %s\n", kind, i + 1, round.status.c_str());
                    continue;
                }
                walls[overRemote].push_back(round.wall);
                cpuShares[overRemote].push_back(round.cpu / round.wall);
                std::printf("%-6s %5d %9.3f %7.4f %7.4f %9.3f %7.3f %10.3f %8.3f %12.3f  %s\n", kind, i + 1,
                            round.wall, round.wall / floor, round.wall / (floor - wire), round.cpu,
                            100 * round.cpu / round.wall, 100 * round.ser2netCpu / round.wall,
                            100 * round.socatCpu / round.wall, round.sequence, round.status.c_str());
            }
        }
        if (!walls[0].empty() && !walls[1].empty()) {
            const double localMedian = Median(walls[0]), remoteMedian = Median(walls[1]);
            const double localWorst = *std::max_element(walls[0].begin(), walls[0].end());
            const double remoteWorst = *std::max_element(walls[1].begin(), walls[1].end());
            std::printf("median wall: local %.3f s, remote %.3f s: remote %.4f x local (goal 1.05); worst: local %.3f s, "
                        "remote %.3f s: %.4f x\n", localMedian, remoteMedian, remoteMedian / localMedian, localWorst,
                        remoteWorst, remoteWorst / localWorst);
            std::printf("worst cpu: local %.3f %%, remote %.3f %% of wall (goal 1 %%); %d failed\n",
                        100 * *std::max_element(cpuShares[0].begin(), cpuShares[0].end()),
                        100 * *std::max_element(cpuShares[1].begin(), cpuShares[1].end()), failures);
        } else {
            std::printf("%d failed\n", failures);
        }
        person.PressEscape();
        ui.get();
    }
    devices::Install(nullptr);
    comm::Install(nullptr);
    return failures == 0 ? 0 : 1;
}
