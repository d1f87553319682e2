// The one wait primitive of the program.
//
// Every wait a worker thread makes -- a sleep between steps, the wait for a written block to
// leave, the wait for a received character, the wait for a bridge to come back -- goes through
// this header, so that closing the dialog can cut all of them short at once. A pause does not
// cut waits: the workers keep their own check points.
//
// All deadlines are std::chrono::steady_clock time points; wall-clock jumps change nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform::wait {

enum class WaitOutcome {
    Ready,      // the condition became true (or was true at the start)
    TimedOut,   // the deadline passed first
    Cancelled,  // CancelWorkerWaits() was called before the condition became true
};

using WaitClock = std::chrono::steady_clock;

// A mutex and condition variable that waiters and notifiers share. Code that changes the state a
// waiter tests does so with Lock() held and calls Notify() afterwards. A signal may be waited on
// by any number of threads; it must outlive every wait on it.
class WaitSignal {
public:
    WaitSignal();
    ~WaitSignal();
    WaitSignal(const WaitSignal&) = delete;
    WaitSignal& operator=(const WaitSignal&) = delete;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_mutex); }

    // Wakes every waiter so that it tests its condition again. Never blocks for long.
    void Notify();

    // Blocks the calling thread until ready() is true, `deadline` has passed, or the waits are
    // cancelled. `lock` must hold this signal's mutex; ready() is evaluated with it held, and it
    // is held again when the call returns. ready() is tested first, so a condition that already
    // holds gives Ready even after cancellation. Spurious wake-ups are absorbed.
    WaitOutcome WaitUntil(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline,
                          const std::function<bool()>& ready);

    // The same with a relative time-out measured from now.
    WaitOutcome WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                        const std::function<bool()>& ready) {
        return WaitUntil(lock, WaitClock::now() + timeout, ready);
    }

private:
    friend void CancelWorkerWaits();
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Sleeps for `duration` (the worker's fixed pauses). TimedOut when the full time has passed,
// Cancelled when the waits were cancelled first.
WaitOutcome Sleep(std::chrono::milliseconds duration);

// For waits that are not on a WaitSignal (poll() on a descriptor, a Win32 event): the hook's
// function is run by CancelWorkerWaits() so that it can wake such a wait (write an eventfd, call
// CancelIoEx). Register before blocking and test WorkerWaitsCancelled() after registering, so
// that a cancel between the two is not missed. The function runs on the cancelling thread and
// must not block.
class CancelHook {
public:
    explicit CancelHook(std::function<void()> onCancel);
    ~CancelHook();
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

private:
    friend void CancelWorkerWaits();
    std::function<void()> m_onCancel;
};

// Cuts every current wait short and makes every later wait return Cancelled at once, until
// ResumeWorkerWaits(). Called when the dialog closes. Safe from any thread.
void CancelWorkerWaits();

// Ends the cancelled state; called by the framework once no worker is left (the next dialog of
// the same process then waits normally).
void ResumeWorkerWaits();

bool WorkerWaitsCancelled();

}  // namespace platform::wait
