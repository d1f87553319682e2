// The UI thread's service as every backend keeps it: which thread is the UI thread, whether it
// still serves, and the calls other threads hand it and wait for. Internal to platform/afx; each
// backend adds only its own loop (how a call, a post or a wake reaches the thread) and its pixels.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform::afx::backend {

class UiThread {
public:
    // Guards the service and whatever a backend keeps beside it (posted messages, its loop's
    // handle): one lock, so that a post is never queued to a service that has just ended.
    std::mutex mutex;

    // With `mutex` held.
    bool Serving() const { return m_serving; }
    bool IsCaller() const { return m_serving && m_thread == std::this_thread::get_id(); }

    // EnterModal's part: false when a UI thread serves already (a nested dialog of it).
    // Otherwise `prepare` (may be empty) runs without the lock, then the caller becomes the UI
    // thread and `started` (may be empty) runs with the lock held, before any post can come.
    bool Enter(const std::function<void()>& prepare, const std::function<void()>& started);

    // LeaveModal(true)'s part: the service ends, `stopped` runs with the lock held (the backend
    // drops its queues), then the senders of calls not yet started are answered false.
    void Leave(const std::function<void()>& stopped);

    // Send's part: false (nothing run) when no UI thread serves; on the UI thread `call` runs at
    // once. From another thread `handOver` carries it across, with the lock held (it may release
    // it while it waits, and holds it again when it returns), and gives the answer.
    bool Send(const std::function<void()>& call,
              const std::function<bool(std::unique_lock<std::mutex>& lock)>& handOver);

    // A handOver for loops that take calls as numbered items: files `call`, `announce(number)`
    // tells the loop (lock held), and waits until the UI thread has run it (true) or the service
    // has ended before the UI thread started it (false). `lock` holds `mutex`.
    bool Await(std::unique_lock<std::mutex>& lock, const std::function<void()>& call,
               const std::function<void(std::uint64_t number)>& announce);

    // On the UI thread, without the lock: runs the call filed as `number`, or the earliest filed,
    // if its sender still waits. False when there is none (its sender stopped waiting).
    bool RunCall(std::uint64_t number);
    bool RunFirstCall();
    // With `mutex` held: a filed call waits for the UI thread.
    bool CallWaits() const { return !m_calls.empty(); }

private:
    struct PendingCall {
        const std::function<void()>* call = nullptr;
        bool taken = false;  // the UI thread has started it
        bool done = false;
    };

    bool Run(bool first, std::uint64_t number);

    std::condition_variable m_callDone;  // senders wait here
    bool m_serving = false;
    std::thread::id m_thread;
    std::uint64_t m_nextCall = 1;
    std::map<std::uint64_t, PendingCall*> m_calls;  // filed, not yet started, earliest first
};

// The process's one service. Never destroyed: a detached worker may still use it while the
// process exits.
UiThread& TheUiThread();

}  // namespace platform::afx::backend
