// The headless backend: the UI thread's message loop, cross-thread calls and timers, with an
// observer in place of a screen.
#include "platform/afx/headless.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/afx/backend.h"
#include "platform/afx/uithread.h"

namespace platform::afx {
namespace {

using Clock = std::chrono::steady_clock;

// One entry per window and id pair: SetTimer restarts an existing pair instead of adding a second.
struct Timer {
    HWND window = nullptr;
    std::uintptr_t id = 0;
    std::chrono::milliseconds interval{0};
    Clock::time_point due;
};

// The mutex is the UI thread service's own, so one lock covers waiting calls, posted messages and
// timers, and Pump can check all three before it sleeps.
struct Loop {
    std::mutex& mutex = backend::TheUiThread().mutex;
    std::condition_variable wake;  // the UI thread waits here
    std::deque<MSG> posted;
    std::vector<Timer> timers;
};

Loop& TheLoop() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static Loop* const loop = new Loop;
    return *loop;
}

std::atomic<headless::Observer*> g_observer{nullptr};

// Serves the loop until `stop()` holds. Sent calls come first, then posted messages in order,
// then due timers, as a Win32 message loop delivers them. `stop` is tested with the loop's lock
// released; `stopWhenQueueEmpty` holds it back while posted messages remain.
void Pump(const std::function<bool()>& stop, bool stopOnlyWhenQueueEmpty) {
    Loop& loop = TheLoop();
    backend::UiThread& service = backend::TheUiThread();
    std::unique_lock<std::mutex> lock(loop.mutex);
    for (;;) {
        // Going round again after each call drains the waiting calls before `stop` is tested or a
        // message is taken.
        if (service.CallWaits()) {
            lock.unlock();
            service.RunFirstCall();
            lock.lock();
            continue;
        }
        if (!stopOnlyWhenQueueEmpty || loop.posted.empty()) {
            lock.unlock();
            const bool stopNow = stop();
            lock.lock();
            if (stopNow) return;
            // A call may have arrived while `stop` ran unlocked; it still goes ahead of the posted
            // messages.
            if (service.CallWaits()) continue;
        }
        if (!loop.posted.empty()) {
            // Copied and removed before dispatch, since a handler may run a nested loop on this
            // same queue. The lock is released because handlers may call Post or SetTimer, which
            // take this non-recursive mutex.
            MSG msg = loop.posted.front();
            loop.posted.pop_front();
            lock.unlock();
            backend::Dispatch(msg);
            lock.lock();
            continue;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point nextDue = Clock::time_point::max();
        Timer* dueTimer = nullptr;
        for (Timer& timer : loop.timers) {
            // Picks the first due timer in list order, not the one longest overdue.
            if (timer.due <= now && dueTimer == nullptr) dueTimer = &timer;
            nextDue = std::min(nextDue, timer.due);
        }
        if (dueTimer != nullptr) {
            // Counted from now, so missed ticks are dropped: a 100 ms timer due at 1000 but served
            // at 1250 fires once and is next due at 1350. This must precede the unlock, as a
            // handler that sets or kills timers can invalidate the pointer.
            dueTimer->due = now + dueTimer->interval;
            const MSG msg{dueTimer->window, WM_TIMER, dueTimer->id, 0, 0};
            lock.unlock();
            backend::Dispatch(msg);
            lock.lock();
            continue;
        }
        // A nextDue still at max means there are no timers. The wait gives up the lock atomically,
        // so a message posted after the checks above still wakes it; a spurious wake just repeats
        // the round.
        if (nextDue == Clock::time_point::max()) loop.wake.wait(lock);
        else loop.wake.wait_until(lock, nextDue);
    }
}

}  // namespace

namespace headless {
void SetObserver(Observer* observer) { g_observer.store(observer); }
}  // namespace headless

namespace backend {

// Nothing to set up: TheLoop creates the loop on first use and LeaveModal empties it.
bool EnterModal() { return TheUiThread().Enter({}, {}); }

// A nested dialog leaves the queue and timers alone, because the outer loop still serves them.
void LeaveModal(bool outermost) {
    if (!outermost) return;
    Loop& loop = TheLoop();
    TheUiThread().Leave([&] {
        loop.posted.clear();
        loop.timers.clear();
    });
}

bool Send(const std::function<void()>& call) {
    UiThread& service = TheUiThread();
    return service.Send(call, [&](std::unique_lock<std::mutex>& lock) {
        // The call's id is not needed here: Pump takes waiting calls from the front through
        // RunFirstCall.
        return service.Await(lock, call, [](std::uint64_t) { TheLoop().wake.notify_all(); });
    });
}

bool Post(const MSG& msg) {
    Loop& loop = TheLoop();
    std::lock_guard<std::mutex> guard(loop.mutex);
    // Tested under the lock that guards the queue; false means the message was not queued.
    if (!TheUiThread().Serving()) return false;
    loop.posted.push_back(msg);
    loop.wake.notify_all();
    return true;
}

void RunModalLoop(CDialog& dialog) {
    // Ends even with messages still posted; they stay for an outer loop or are cleared by
    // LeaveModal.
    Pump([&] { return dialog.ModalEnded(); }, false);
}

void RunLoopUntil(const std::function<bool()>& done) { Pump(done, true); }

// Makes a sleeping Pump test its `stop` again. The caller must not hold the loop's mutex.
void Wake() {
    Loop& loop = TheLoop();
    std::lock_guard<std::mutex> guard(loop.mutex);
    loop.wake.notify_all();
}

bool SetTimer(HWND window, std::uintptr_t id, unsigned int elapseMs) {
    Loop& loop = TheLoop();
    std::lock_guard<std::mutex> guard(loop.mutex);
    // At least 1 ms: a zero interval would be due on every round and keep the loop from sleeping.
    const auto interval = std::chrono::milliseconds(std::max(1u, elapseMs));
    for (Timer& timer : loop.timers) {
        if (timer.window == window && timer.id == id) {
            timer.interval = interval;
            timer.due = Clock::now() + interval;
            return true;
        }
    }
    loop.timers.push_back({window, id, interval, Clock::now() + interval});
    // The loop may be asleep with no deadline or a later one, so it must work out its wait again.
    loop.wake.notify_all();
    return true;
}

bool KillTimer(HWND window, std::uintptr_t id) {
    Loop& loop = TheLoop();
    std::lock_guard<std::mutex> guard(loop.mutex);
    // No wake is needed: at worst the loop wakes at the old deadline, finds nothing due and waits
    // again.
    return std::erase_if(loop.timers, [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

void WindowChanged(CWnd& window) {
    // Loaded once, so the pointer tested is the pointer called even if SetObserver runs in
    // between.
    if (headless::Observer* observer = g_observer.load()) observer->WindowChanged(window);
}

void DialogCreated(CDialog&) {}

void DialogReady(CDialog& dialog) {
    if (headless::Observer* observer = g_observer.load()) observer->DialogReady(dialog);
}

void DialogDestroying(CDialog& dialog) {
    if (headless::Observer* observer = g_observer.load()) observer->DialogDestroying(dialog);
}

}  // namespace backend
}  // namespace platform::afx
