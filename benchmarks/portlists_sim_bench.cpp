// The cost of refreshing the port lists on the virtual bench's device layer, for benches of 1, 64
// and 512 ports made in code. Prints figures; asserts nothing.
//
//   build/default/benchmarks/portlists_sim_bench [--rounds N] [--sizes 1,64,512]
//
// For each size it makes a bench of that many ports, COM1 to COM<n>, with no cables, installs it,
// opens the real dialog on the headless framework and times, many times over:
//   notice   a port notice sent to the dialog from another thread until the dialog has handled
//            it: it reads the device names, refills the three sorted lists and restores the
//            first two selections;
//   names    the device-name read alone (QueryDosDevice on the bench's layer).
// The bench's layer keeps its names in memory, so these are the dialog's own costs with the
// least a device layer can add; portlists_bench measures the same on the udev layer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/quintara.h"
#include "benchmarks/portlists_rounds.h"
#include "cli/operator.h"
#include "platform/devices/devices.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;
namespace devices = platform::devices;

struct Row {
    unsigned size = 0;
    unsigned listed = 0;
    portlists::Figures notice, names;
};

Row Measure(unsigned size, int rounds) {
    Row row;
    row.size = size;
    sim::BenchConfig config;
    config.name = "ports-" + std::to_string(size);
    for (unsigned n = 1; n <= size; ++n) {
        sim::PortConfig port;
        port.name = L"COM" + std::to_wstring(n);
        config.ports.push_back(port);
    }
    sim::Bench bench(std::move(config));
    sim::Installation installation(bench);

    cli::Operator op;
    CQuintaraDlg dialog;
    std::future<std::intptr_t> ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (op.WaitForDialog(seconds(10)) != &dialog) {
        std::fprintf(stderr, "the dialog did not come up\n");
        std::exit(1);
    }

    const portlists::Rounds timed = portlists::TimeRefreshes(dialog, devices::Current(), rounds);
    row.listed = static_cast<unsigned>(dialog.OnUiThread([&] { return dialog.m_cbDevice1.GetCount(); }));
    if (row.listed != size) {
        std::fprintf(stderr, "the dialog lists %u ports, %u were made\n", row.listed, size);
        std::exit(1);
    }
    op.PressEscape();
    ui.wait();
    row.notice = timed.notice;
    row.names = timed.names;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 0;
    std::vector<unsigned> sizes;
    if (!portlists::ParseOptions(argc, argv, rounds, sizes)) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--sizes 1,64,512]\n", argv[0]);
        return 2;
    }

    std::printf("port-list refresh on the virtual bench, %d rounds per size (microseconds)\n", rounds);
    std::printf("%6s %6s   %10s %9s   %10s %9s\n", "ports", "listed", "notice p50", "p90", "names p50", "p90");
    std::vector<Row> rows;
    for (unsigned size : sizes) {
        rows.push_back(Measure(size, rounds));
        const Row& r = rows.back();
        std::printf("%6u %6u   %10.1f %9.1f   %10.1f %9.1f\n", r.size, r.listed, r.notice.median, r.notice.p90,
                    r.names.median, r.names.p90);
        std::fflush(stdout);
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const Row& a = rows[i - 1];
        const Row& b = rows[i];
        std::printf("%u -> %u ports (x%.1f): notice x%.2f, names x%.2f (medians)\n", a.size, b.size,
                    static_cast<double>(b.size) / a.size, b.notice.median / a.notice.median,
                    b.names.median / a.names.median);
    }
    return 0;
}
