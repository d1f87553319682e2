// What a test leaves behind in the process: threads and open descriptors, counted in /proc.
// Linux only: a Windows build under wine sees wine's own /proc, whose descriptors are the ones
// wine keeps for its handles and come and go as it pleases; there the counts are not taken.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace leftovers {

using namespace std::chrono_literals;

// The entries of a /proc directory; -1 where it cannot be read. Reading /proc/self/fd holds one
// descriptor of its own, the same each time.
inline int CountEntries(const char* directory) {
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) return -1;
    int count = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return -1;
        ++count;
    }
    return count;
}

struct Counts {
    int threads = 0;
    int descriptors = 0;
};

inline Counts Now() {
#ifdef _WIN32
    return {-1, -1};
#else
    return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")};
#endif
}

// The counts when it was made. A worker leaves /proc a moment after it has ended, so the check
// looks again for up to `limit` before it says what is left.
class Baseline {
public:
    // ThreadSanitizer starts a thread of its own at the process's first thread creation and keeps
    // it for the life of the process: one thread started and joined first puts it in the counts.
    Baseline() : m_before((std::thread([] {}).join(), Now())) {}

    // The threads and descriptors more than at the start; a failure of the test when there are.
    ::testing::AssertionResult NothingLeftWithin(std::chrono::milliseconds limit = 5s) const {
        // No /proc (a Windows build): the port handles and workers are still checked by the tests.
        if (m_before.threads < 0 || m_before.descriptors < 0) return ::testing::AssertionSuccess();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Counts now = Now();
        while ((now.threads > m_before.threads || now.descriptors > m_before.descriptors) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            now = Now();
        }
        if (now.threads <= m_before.threads && now.descriptors <= m_before.descriptors)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "left behind after " << limit.count() << " ms: " << now.threads - m_before.threads
               << " thread(s) and " << now.descriptors - m_before.descriptors << " descriptor(s) (threads "
               << m_before.threads << " -> " << now.threads << ", descriptors " << m_before.descriptors << " -> "
               << now.descriptors << ")";
    }

private:
    Counts m_before;
};

}  // namespace leftovers
