// What the look for other holders adds to the open of a tty a device backs: one scan of every
// process's descriptors in /proc. Prints figures; asserts nothing.
//
//   build/default/benchmarks/holders_bench [--scans N] [--idle K,K...]
//
// The device looked for is a pseudo-terminal slave the program makes and holds itself, so that
// nothing else holds it and every scan reads every descriptor of every process it may see, as the
// open of a free port does. Each round first starts K idle child processes (each with the
// descriptors it inherits, three or so), then times N scans, and reports the process count, the
// descriptors read and the processes it could not look into. Beside it, the rest of the look
// (the device number's sysfs entry and the device rule, for the on-board ttyS0's number: sysfs
// only, no port is opened) and, for scale, an open and close of the pty through the port layer,
// which does not look for holders.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/comm/posix.h"
#include "platform/posix/holders.h"
#include "platform/posix/ttydevices.h"

namespace {

using namespace std::chrono;

struct Figures {
    double p50 = 0, p90 = 0, p99 = 0;
};

Figures Time(int count, const std::function<void()>& body) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = steady_clock::now();
        body();
        micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    return {at(0.5), at(0.9), at(0.99)};
}

// Processes in /proc and the descriptors of those this process may read.
std::pair<int, int> CountProcesses() {
    int processes = 0, descriptors = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {0, 0};
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        ++processes;
        DIR* fds = opendir(("/proc/" + std::string(entry->d_name) + "/fd").c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds))
            if (fd->d_name[0] != '.') ++descriptors;
        closedir(fds);
    }
    closedir(proc);
    return {processes, descriptors};
}

std::vector<int> Sizes(const char* text) {
    std::vector<int> sizes;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p || value < 0) return {};
        sizes.push_back(static_cast<int>(value));
        p = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

int Usage() {
    std::fprintf(stderr, "usage: holders_bench [--scans N] [--idle K,K...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int scans = 200;
    std::vector<int> idle{0, 500};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--scans") == 0 && i + 1 < argc) {
            scans = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
            idle = Sizes(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (scans <= 0 || idle.empty()) return Usage();

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat device {};
    if (slave < 0 || fstat(slave, &device) != 0) {
        std::fprintf(stderr, "cannot open %s\n", name);
        return 1;
    }

    std::printf("%-34s %9s %9s %9s   (microseconds)\n", "", "p50", "p90", "p99");
    std::vector<pid_t> children;
    for (const int wanted : idle) {
        while (static_cast<int>(children.size()) < wanted) {
            const pid_t child = fork();
            if (child < 0) break;
            if (child == 0) {
                close(slave);  // an idle process, not a holder
                close(master);
                pause();
                _exit(0);
            }
            children.push_back(child);
        }
        usleep(100000);  // the children are in /proc once they have started
        const auto [processes, descriptors] = CountProcesses();
        std::size_t unseen = 0, found = 0;
        const Figures f = Time(scans, [&] {
            const platform::posix::HolderScan scan = platform::posix::FindHolders(device.st_rdev);
            unseen = scan.unseen;
            found = scan.holders.size();
        });
        char label[96];
        std::snprintf(label, sizeof label, "scan, %d processes, %d fds", processes, descriptors);
        std::printf("%-34s %9.1f %9.1f %9.1f   unseen %zu, holders %zu\n", label, f.p50, f.p90, f.p99, unseen, found);
    }
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);

    const Figures rule = Time(scans, [] {
        const auto tty = platform::posix::TtyNameOfDevice(makedev(4, 64));
        if (tty) (void)platform::posix::IsBackedByDevice(*tty);
    });
    std::printf("%-34s %9.1f %9.1f %9.1f\n", "sysfs entry and device rule", rule.p50, rule.p90, rule.p99);

    platform::comm::PosixPorts ports;
    const std::wstring path(name, name + std::strlen(name));
    int failed = 0;
    const Figures open = Time(scans, [&] {
        const platform::comm::PortHandle port = ports.Open(path);
        if (port == platform::comm::InvalidPortHandle) ++failed;
        ports.Close(port);
    });
    std::printf("%-34s %9.1f %9.1f %9.1f   failed %d\n", "pty open and close (no look)", open.p50, open.p90, open.p99,
                failed);
    close(slave);
    close(master);
    return 0;
}
