// The signals a station controller stops the runner with: SIGINT (Ctrl-C) and SIGTERM (a
// time-out, a service stop); on Windows, Ctrl-C, Ctrl-Break and the console closing. The first is
// handed to the runner, which ends its sequence as an operator would and writes its reports; a
// second ends the process at once, as a shell's second Ctrl-C does.
#pragma once

#include <atomic>
#include <functional>

namespace cli {

class StopSignals {
public:
    using Handler = std::function<void(int signal)>;

    // Starts watching. `onFirst` runs on a thread of the watcher's own, once, with the signal's
    // number, and must return promptly (it tells the runner, which does the work), so that a second
    // signal is seen: that one ends the process at once with ExitCodeFor(signal). Create it
    // before any other thread starts: the signals are blocked in the creating thread, and so in
    // every thread started after it, so that only the watcher receives them.
    explicit StopSignals(Handler onFirst);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, 0 before one comes.
    int Received() const { return m_received.load(); }

    // The exit code a shell gives a process that a signal ended: 130 for SIGINT, 143 for SIGTERM.
    static int ExitCodeFor(int signal) { return 128 + signal; }

    // For the system's watcher: a signal has come. The first runs `onFirst` on the calling thread;
    // any later one ends the process.
    void Deliver(int signal);

private:
    struct Watcher;

    Handler m_onFirst;
    std::atomic<int> m_received{0};
    Watcher* m_watcher = nullptr;
};

}  // namespace cli
