// The UI thread's service that the headless, Qt and Win32 backends share.
#include "platform/afx/uithread.h"

#include "platform/afx/backend.h"

namespace platform::afx::backend {

// Carries calls from other threads to the one UI thread and blocks each sender until its call has
// run or the service has ended. Send runs a call directly or passes it to the backend's handOver;
// Await files it by number, and RunCall or RunFirstCall takes it out and runs it. One mutex guards
// this state.
UiThread& TheUiThread() {
    static UiThread* const service = new UiThread;
    return *service;
}

bool IsUiThread() {
    UiThread& service = TheUiThread();
    std::lock_guard<std::mutex> guard(service.mutex);
    return service.IsCaller();
}

bool UiThread::Enter(const std::function<void()>& prepare, const std::function<void()>& started) {
    std::unique_lock<std::mutex> lock(mutex);
    if (m_serving) return false;  // a nested dialog of the UI thread
    if (prepare) {
        // What the backend's loop needs may take long (a Qt application, a window): not under the lock.
        lock.unlock();
        prepare();
        lock.lock();
    }
    m_serving = true;
    m_thread = std::this_thread::get_id();
    if (started) started();
    return true;
}

void UiThread::Leave(const std::function<void()>& stopped) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        m_serving = false;
        m_thread = std::thread::id();
        if (stopped) stopped();
    }
    m_callDone.notify_all();
}

bool UiThread::Send(const std::function<void()>& call,
                    const std::function<bool(std::unique_lock<std::mutex>& lock)>& handOver) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!m_serving) return false;
    if (m_thread == std::this_thread::get_id()) {
        // Released first because the call may itself send or post, and this mutex cannot be locked
        // twice by one thread.
        lock.unlock();
        call();
        return true;
    }
    return handOver(lock);
}

bool UiThread::Await(std::unique_lock<std::mutex>& lock, const std::function<void()>& call,
                     const std::function<void(std::uint64_t number)>& announce) {
    // Lives on the sender's stack, so once the call is taken the wait below lasts until it is
    // done, even if the service ends meanwhile.
    PendingCall pending{&call};
    const std::uint64_t number = m_nextCall++;
    m_calls[number] = &pending;
    announce(number);
    m_callDone.wait(lock, [&] { return pending.done || (!m_serving && !pending.taken); });
    if (!pending.done) {
        m_calls.erase(number);
        return false;
    }
    return true;
}

bool UiThread::RunCall(std::uint64_t number) { return Run(false, number); }

bool UiThread::RunFirstCall() { return Run(true, 0); }

bool UiThread::Run(bool first, std::uint64_t number) {
    PendingCall* pending = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Numbers grow with each filing, so begin() is the earliest call.
        auto found = first ? m_calls.begin() : m_calls.find(number);
        if (found == m_calls.end()) return false;  // its sender stopped waiting
        pending = found->second;
        m_calls.erase(found);
        pending->taken = true;
    }
    (*pending->call)();
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Once this lock is released the sender may return and its `pending` vanish, so nothing
        // may touch it afterwards.
        pending->done = true;
    }
    m_callDone.notify_all();
    return true;
}

}  // namespace platform::afx::backend
