#include "platform/wait/wait.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace platform::wait {
namespace {

// Every live signal and hook, so that a cancel can reach the threads blocked on them.
struct Registry {
    std::mutex mutex;
    std::vector<WaitSignal*> signals;
    std::vector<CancelHook*> hooks;
};

Registry& Waiters() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static Registry* const registry = new Registry;
    return *registry;
}

std::atomic<bool> g_cancelled{false};

template <typename T>
void Erase(std::vector<T*>& items, T* item) {
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

WaitSignal::WaitSignal() {
    std::lock_guard<std::mutex> guard(Waiters().mutex);
    Waiters().signals.push_back(this);
}

WaitSignal::~WaitSignal() {
    std::lock_guard<std::mutex> guard(Waiters().mutex);
    Erase(Waiters().signals, this);
}

void WaitSignal::Notify() { m_cv.notify_all(); }

WaitOutcome WaitSignal::WaitUntil(std::unique_lock<std::mutex>& lock,
                                  WaitClock::time_point deadline,
                                  const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) return WaitOutcome::Ready;
        if (g_cancelled.load(std::memory_order_acquire)) return WaitOutcome::Cancelled;
        if (WaitClock::now() >= deadline) return WaitOutcome::TimedOut;
        m_cv.wait_until(lock, deadline);
    }
}

WaitOutcome Sleep(std::chrono::milliseconds duration) {
    // Never destroyed: a detached worker may still use it while the process exits.
    static WaitSignal* const sleepers = new WaitSignal;
    auto lock = sleepers->Lock();
    // Nothing ever makes a sleep "ready": it ends by its deadline or by a cancel.
    WaitOutcome outcome = sleepers->WaitFor(lock, duration, [] { return false; });
    return outcome;
}

CancelHook::CancelHook(std::function<void()> onCancel) : m_onCancel(std::move(onCancel)) {
    std::lock_guard<std::mutex> guard(Waiters().mutex);
    Waiters().hooks.push_back(this);
}

CancelHook::~CancelHook() {
    std::lock_guard<std::mutex> guard(Waiters().mutex);
    Erase(Waiters().hooks, this);
}

void CancelWorkerWaits() {
    g_cancelled.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(Waiters().mutex);
    for (WaitSignal* signal : Waiters().signals) {
        // Taking the signal's mutex orders the flag before any waiter's next test of it, so a
        // waiter between its test and its wait cannot miss the wake-up.
        { std::lock_guard<std::mutex> waiterGuard(signal->m_mutex); }
        signal->Notify();
    }
    for (CancelHook* hook : Waiters().hooks) hook->m_onCancel();
}

void ResumeWorkerWaits() { g_cancelled.store(false, std::memory_order_release); }

bool WorkerWaitsCancelled() { return g_cancelled.load(std::memory_order_acquire); }

}  // namespace platform::wait
