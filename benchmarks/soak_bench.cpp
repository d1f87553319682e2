// Many sequences in one process on a virtual bench, watching what a long shift at a station
// would accumulate: heap in use, resident memory, open descriptors, threads, the bench's open
// port handles and the framework's GDI objects, taken after every sequence once its workers have
// ended. With --pauses, every other sequence is paused at a moment drawn from the seed and "Run
// Test" is pressed again at once: the restarted sequence must pass, with no post of the old
// worker in it.
//
//   build/default/benchmarks/soak_bench [--count N] [--bench FILE] [--y-cable] [--config-memory]
//                                  [--pauses] [--seed S] [--every K]
//
// Prints a line every K sequences and a summary. Exits 1 when a sequence did not pass, or when
// descriptors, threads, port handles or GDI objects after the last sequence differ from those
// after the first, or when the heap in use grew over the run (the medians of the second and the
// last quarter, from 20 sequences on). Built with AddressSanitizer, LeakSanitizer checks the heap
// at exit.
#include <dirent.h>
#include <malloc.h>
#include <new>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "cli/operator.h"
#include "res/resource.h"
#include "sim/bench.h"
#include "sim/installation.h"

CQuintaraApp theApp;

// The bytes the program holds from operator new: exact where malloc's own figures are not (they
// count what sits in the allocator's caches and arenas as in use). The sanitizers keep their
// own operator new, and then the count stays 0.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
namespace {
std::atomic<long> g_liveBytes{0};

void* Allocate(std::size_t size, std::size_t alignment) {
    void* block = alignment <= alignof(std::max_align_t) ? std::malloc(size == 0 ? 1 : size)
                                                         : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (block == nullptr) throw std::bad_alloc();
    g_liveBytes.fetch_add(static_cast<long>(malloc_usable_size(block)), std::memory_order_relaxed);
    return block;
}

void Release(void* block) noexcept {
    if (block == nullptr) return;
    g_liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return Allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
long LiveBytes() { return g_liveBytes.load(); }
#else
long LiveBytes() { return 0; }
#endif

namespace {

using namespace std::chrono;

struct Sample {
    long heapBytes = 0;  // held from operator new; 0 under the sanitizers
    long rssKb = 0;
    int descriptors = 0;
    int threads = 0;
    int portHandles = 0;
    int gdiObjects = 0;  // the framework's fonts, brushes and bitmaps not deleted
};

int CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own
}

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

Sample Take(const sim::Bench& bench) {
    Sample sample;
    sample.heapBytes = LiveBytes();
    sample.rssKb = RssKb();
    sample.descriptors = CountEntries("/proc/self/fd");
    sample.threads = CountEntries("/proc/self/task");
    sample.portHandles = bench.OpenHandleCount();
    sample.gdiObjects = platform::afx::LiveGdiObjectCount();
    return sample;
}

// Waits until the sequence's workers have ended and their threads have left the process, so
// that a sample does not catch a thread on its way out.
void Settle(int threadsAtRest) {
    const auto deadline = steady_clock::now() + seconds(5);
    while (steady_clock::now() < deadline &&
           (AfxLiveWorkerCount() > 0 || CountEntries("/proc/self/task") > threadsAtRest)) {
        std::this_thread::sleep_for(milliseconds(5));
    }
}

long Median(std::vector<long> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

int Usage() {
    std::fprintf(stderr,
                 "usage: soak_bench [--count N] [--bench FILE] [--y-cable] [--config-memory] [--pauses] "
                 "[--seed S] [--every K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 200, every = 10;
    unsigned seed = 1;
    bool yCable = false, configMemory = false, pauses = false;
    std::string benchFile;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--count") == 0 && hasValue) count = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--every") == 0 && hasValue) every = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) seed = static_cast<unsigned>(std::atol(argv[++i]));
        else if (std::strcmp(argv[i], "--bench") == 0 && hasValue) benchFile = argv[++i];
        else if (std::strcmp(argv[i], "--y-cable") == 0) yCable = true;
        else if (std::strcmp(argv[i], "--config-memory") == 0) configMemory = true;
        else if (std::strcmp(argv[i], "--pauses") == 0) pauses = true;
        else return Usage();
    }

    std::string error;
    std::unique_ptr<sim::Bench> bench = benchFile.empty() ? sim::Bench::Default()
                                                          : sim::Bench::LoadFile(benchFile, &error);
    if (bench == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    sim::Installation installation(*bench);
    cli::Operator person;
    CQuintaraDlg dialog;
    auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    if (person.WaitForDialog(seconds(10)) == nullptr) {
        std::fprintf(stderr, "the dialog did not come up\n");
        return 1;
    }
    person.SelectPort(dialog.m_cbDevice1, bench->GetRoles().dut);
    person.SelectPort(dialog.m_cbDevice2, bench->GetRoles().partner);
    person.SelectPort(dialog.m_cbYCableDevice, bench->GetRoles().yCable);
    person.SetCheck(dialog.m_chkYCable, yCable);
    person.SetCheck(dialog.m_chkConfigMemory, configMemory);

    std::mt19937 random(seed);
    // Pauses fall anywhere in the first 10 s of a sequence; one on the default bench takes 11 s.
    std::uniform_int_distribution<int> pauseAfterMs(0, 10000);
    const int threadsIdle = CountEntries("/proc/self/task");
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(count));  // the soak's own records are no growth
    int failures = 0, paused = 0;
    const auto soakStart = steady_clock::now();
    std::printf("%5s %8s %12s %9s %4s %8s %6s %4s %s\n", "seq", "wall s", "heap bytes", "rss kB", "fds", "threads",
                "ports", "gdi", "");
    for (int i = 1; i <= count; ++i) {
        person.ClearChanges();
        const auto start = steady_clock::now();
        person.Click(dialog.m_btnRun);
        std::string how;
        if (pauses && i % 2 == 0) {
            const int after = pauseAfterMs(random);
            const bool stillRunning = !person.WaitFor(
                [](const cli::Screen& screen) { return screen.picture == IDB_PASSED || screen.picture == IDB_FAILED; },
                milliseconds(after));
            if (stillRunning) {
                person.Click(dialog.m_btnRun);  // pause
                person.ClearChanges();
                person.Click(dialog.m_btnRun);  // and "Run Test" again at once
                ++paused;
                how = " paused at " + std::to_string(after) + " ms, restarted";
            }
        }
        const bool ended = person.WaitForSequenceEnd(minutes(2));
        const double wall = duration<double>(steady_clock::now() - start).count();
        const cli::Screen screen = person.Now();
        const bool passed = ended && screen.picture == IDB_PASSED &&
                            screen.status == L"All Test has completed Successfully...";
        if (!passed) ++failures;
        Settle(threadsIdle);
        samples.push_back(Take(*bench));
        const Sample& now = samples.back();
        if (!passed || i == 1 || i == count || i % every == 0) {
            std::printf("%5d %8.3f %12ld %9ld %4d %8d %6d %4d%s%s\n", i, wall, now.heapBytes, now.rssKb,
                        now.descriptors, now.threads, now.portHandles, now.gdiObjects, how.c_str(),
                        passed ? "" : ended ? "  FAILED" : "  DID NOT END");
            if (!passed) std::printf("      status: %ls\n", screen.status.c_str());
            std::fflush(stdout);
        }
    }
    person.PressEscape();
    ui.get();

    const Sample& first = samples.front();
    const Sample& last = samples.back();
    bool grew = last.descriptors != first.descriptors || last.threads != first.threads ||
                last.portHandles != first.portHandles || last.gdiObjects != first.gdiObjects;
    long peakRss = 0;
    for (const Sample& sample : samples) peakRss = std::max(peakRss, sample.rssKb);
    std::printf("%d sequences in %.1f s, %d failed, %d paused and restarted\n", count,
                duration<double>(steady_clock::now() - soakStart).count(), failures, paused);
    std::printf("after the first and the last: descriptors %d -> %d, threads %d -> %d, port handles %d -> %d, "
                "GDI objects %d -> %d\n",
                first.descriptors, last.descriptors, first.threads, last.threads, first.portHandles,
                last.portHandles, first.gdiObjects, last.gdiObjects);
    std::printf("resident: %ld kB after the first, %ld kB after the last, peak %ld kB\n", first.rssKb, last.rssKb,
                peakRss);
    if (count >= 20 && first.heapBytes > 0) {
        // The first sequences fill what is kept up to a bound (the bench's settings log);
        // compare the second quarter with the last by their medians, so that one sequence's
        // passing allocation is no growth.
        const std::size_t quarter = samples.size() / 4;
        std::vector<long> early, late;
        for (std::size_t k = quarter; k < 2 * quarter; ++k) early.push_back(samples[k].heapBytes);
        for (std::size_t k = samples.size() - quarter; k < samples.size(); ++k) late.push_back(samples[k].heapBytes);
        const long growth = Median(late) - Median(early);
        // What is held at rest varies by a few allocations from one sequence to the next (a
        // deque's node more or less); a kilobyte between the quarters' medians is a leak
        // of about 10 bytes a sequence over 200 sequences (a hundred lie between the medians).
        const bool heapGrew = growth > 1024;
        std::printf("heap in use: median %ld bytes in the second quarter, %ld in the last: %+ld bytes%s\n",
                    Median(early), Median(late), growth, heapGrew ? "  GREW" : "");
        grew = grew || heapGrew;
    } else if (first.heapBytes == 0) {
        std::printf("heap in use: not counted under a sanitizer (LeakSanitizer checks at exit)\n");
    }
    if (grew) std::printf("GROWTH: something is left behind after each sequence\n");
    return failures == 0 && !grew ? 0 : 1;
}
