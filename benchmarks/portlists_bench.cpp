// The cost of refreshing the port lists on the Linux device layer, for 1, 64 and 512 ttys in an
// umockdev testbed. Prints figures; asserts nothing.
//
//   umockdev-wrapper build/default/benchmarks/portlists_bench [--rounds N] [--sizes 1,64,512]
//
// Without umockdev-wrapper there is nothing to measure, and it ends with 77.
//
// For each size it makes a fresh testbed with that many ttys, opens the real dialog on the
// headless framework with the udev layer installed, and times, many times over:
//   notice   a port notice sent to the dialog from another thread, as the udev watcher sends it,
//            until the dialog has handled it: it reads the device names (a udev enumeration),
//            refills the three sorted lists and restores the first two selections;
//   names    the device-name read alone (QueryDosDevice on the udev layer);
//   cold     the same read by a layer that has not read the ttys before: while its monitor runs,
//            the layer keeps what sysfs says of each tty until udev reports an event for it, so
//            only the first read (and the tty of each event) pays for the sysfs entries.
// The COM rule numbers at most 256 ttys (ttyS 32, ttyUSB 64, ttyACM 64, six further families of
// 16), so above 256 the extra ttys are ones the rule does not number, as a real system has many
// (virtual consoles, USB converters past ttyUSB63): they are enumerated and passed over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "app/quintara.h"
#include "benchmarks/portlists_rounds.h"
#include "cli/operator.h"
#include "platform/devices/posix.h"
#include "testbed.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;
namespace devices = platform::devices;

// The families of the COM rule, in the order the ttys are made: the common ones first.
struct Family {
    const char* prefix;
    unsigned count;
};
constexpr Family kFamilies[] = {{"ttyS", 32},   {"ttyUSB", 64},  {"ttyACM", 64}, {"ttyAMA", 16}, {"ttyXRUSB", 16},
                                {"ttymxc", 16}, {"ttySC", 16},   {"ttyO", 16},   {"ttyGS", 16}};

struct Made {
    unsigned ttys = 0;
    unsigned numbered = 0;
};

// Makes `total` ttys: numbered ones family by family while the rule has numbers, then ttys it
// does not number, half virtual consoles and half USB converters past ttyUSB63. No /dev nodes:
// the list is read from sysfs and udev's records alone.
Made MakeTtys(umocktest::Testbed& testbed, unsigned total) {
    Made made;
    for (const Family& family : kFamilies) {
        for (unsigned index = 0; index < family.count && made.ttys < total; ++index) {
            const std::string prefix = family.prefix;
            umocktest::Tty tty;
            if (prefix == "ttyS") tty = testbed.AddPnpUart(index, 4, false);
            else if (prefix == "ttyUSB") tty = testbed.AddUsbSerial(index, {}, false);
            else if (prefix == "ttyACM") tty = testbed.AddAcm(index, {}, false);
            else tty = testbed.AddPlatformUart(prefix + std::to_string(index), prefix + "." + std::to_string(index), 100, false);
            if (tty.sysPath.empty()) std::exit(1);
            ++made.ttys;
            ++made.numbered;
        }
    }
    for (unsigned extra = 0; made.ttys < total; ++extra) {
        umocktest::Tty tty = extra % 2 == 0 ? testbed.AddVirtualTty("tty" + std::to_string(extra / 2), false)
                                            : testbed.AddUsbSerial(64 + extra / 2, {}, false);
        if (tty.sysPath.empty()) std::exit(1);
        ++made.ttys;
    }
    return made;
}

struct Row {
    unsigned size = 0;
    Made made;
    unsigned listed = 0;
    portlists::Figures notice, names, cold;
};

Row Measure(unsigned size, int rounds) {
    Row row;
    row.size = size;
    umocktest::Testbed testbed;
    row.made = MakeTtys(testbed, size);

    devices::PosixDevices layer;
    devices::Install(&layer);
    cli::Operator op;
    CQuintaraDlg dialog;
    std::future<std::intptr_t> ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (op.WaitForDialog(seconds(10)) != &dialog) {
        std::fprintf(stderr, "the dialog did not come up\n");
        std::exit(1);
    }
    row.listed = static_cast<unsigned>(dialog.m_cbDevice1.GetCount());

    const portlists::Rounds timed = portlists::TimeRefreshes(dialog, layer, rounds);
    std::vector<double> cold;
    std::vector<wchar_t> buffer(1 << 16);
    for (int round = 0; round < rounds; ++round) {
        devices::PosixDevices fresh;
        std::uint32_t error = 0;
        const auto start = steady_clock::now();
        fresh.QueryDosDevice(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &error);
        cold.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    if (static_cast<unsigned>(dialog.m_cbDevice1.GetCount()) != row.made.numbered) {
        std::fprintf(stderr, "the dialog lists %d ports, %u were made\n", dialog.m_cbDevice1.GetCount(), row.made.numbered);
        std::exit(1);
    }
    op.PressEscape();
    ui.wait();
    devices::Install(nullptr);
    row.notice = timed.notice;
    row.names = timed.names;
    row.cold = portlists::Summarise(cold);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 0;
    std::vector<unsigned> sizes;
    if (!portlists::ParseOptions(argc, argv, rounds, sizes)) {
        std::fprintf(stderr, "usage: umockdev-wrapper %s [--rounds N] [--sizes 1,64,512]\n", argv[0]);
        return 2;
    }
    {
        umocktest::Testbed probe;  // the emulation is active only once a testbed exists
        if (!umocktest::Testbed::Active()) {
            std::fprintf(stderr, "no emulated /sys and /dev: run it as  umockdev-wrapper %s\n", argv[0]);
            return 77;
        }
    }

    std::printf("port-list refresh on the udev layer, %d rounds per size (microseconds)\n", rounds);
    std::printf("%6s %6s %6s   %10s %9s   %10s %9s   %10s %9s\n", "ttys", "COMs", "listed", "notice p50", "p90",
                "names p50", "p90", "cold p50", "p90");
    std::vector<Row> rows;
    for (unsigned size : sizes) {
        rows.push_back(Measure(size, rounds));
        const Row& r = rows.back();
        std::printf("%6u %6u %6u   %10.1f %9.1f   %10.1f %9.1f   %10.1f %9.1f\n", r.made.ttys, r.made.numbered,
                    r.listed, r.notice.median, r.notice.p90, r.names.median, r.names.p90, r.cold.median, r.cold.p90);
        std::fflush(stdout);
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const Row& a = rows[i - 1];
        const Row& b = rows[i];
        std::printf("%u -> %u ttys (x%.1f ttys, x%.1f COMs): notice x%.2f, names x%.2f, cold x%.2f (medians)\n",
                    a.made.ttys, b.made.ttys, static_cast<double>(b.made.ttys) / a.made.ttys,
                    static_cast<double>(b.made.numbered) / std::max(1u, a.made.numbered), b.notice.median / a.notice.median,
                    b.names.median / a.names.median, b.cold.median / a.cold.median);
    }
    return 0;
}
