// The runner's stop signals: the first is handed on and the process goes on; a second ends it at
// once with the shell's exit code. Each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/stopsignals.h"

namespace {

// Child exit codes that say what went wrong before the second signal.
constexpr int kFirstNotHandedOn = 1;
constexpr int kSecondDidNotEnd = 2;

TEST(StopSignals, TheFirstIsHandedOnAndASecondEndsTheProcessWithTheShellsCode) {
    for (const auto& [signal, exitCode] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> handedOn{0};
            cli::StopSignals signals([&](int received) { handedOn.store(received); });
            // A thread started afterwards does not take the signal either.
            std::thread other([] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
            other.detach();
            kill(getpid(), signal);
            for (int i = 0; i < 500 && handedOn.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (handedOn.load() != signal || signals.Received() != signal) _exit(kFirstNotHandedOn);
            kill(getpid(), signal);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            _exit(kSecondDidNotEnd);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << " killed the process";
        EXPECT_EQ(WEXITSTATUS(status), exitCode) << "signal " << signal;
    }
}

}  // namespace
