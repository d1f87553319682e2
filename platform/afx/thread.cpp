// Worker threads the framework knows about: counted while they run, numbered for good.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/afx/afx.h"
#include "platform/afx/backend.h"

namespace platform::afx {
namespace {

std::atomic<std::uint64_t> g_nextSerial{1};
thread_local std::uint64_t t_serial = 0;

struct Workers {
    std::mutex mutex;
    int live = 0;
    std::vector<std::pair<HWND, UINT>> waiting;  // posts due once no worker is left
};

Workers& Registry() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static Workers* const workers = new Workers;
    return *workers;
}

void WorkerEnded() {
    std::vector<std::pair<HWND, UINT>> due;
    {
        auto& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        if (--registry.live == 0) due.swap(registry.waiting);
    }
    for (const auto& [window, message] : due) PostMessage(window, message, 0, 0);
    backend::Wake();
}

}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* parameter, int, UINT, DWORD, void*) {
    auto* thread = new CWinThread;
    thread->m_nThreadID = g_nextSerial.fetch_add(1);
    {
        auto& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        ++registry.live;
    }
    const std::uint64_t serial = thread->m_nThreadID;
    try {
        std::thread([thread, proc, parameter, serial] {
            t_serial = serial;
            proc(parameter);
            if (thread->m_bAutoDelete) delete thread;
            WorkerEnded();
        }).detach();
    } catch (const std::system_error&) {
        // As with the system's thread creation: no thread, a null result.
        delete thread;
        WorkerEnded();
        return nullptr;
    }
    return thread;
}

std::uint64_t AfxGetThreadSerial() { return t_serial; }

std::uint64_t AfxNextThreadSerial() { return g_nextSerial.load(); }

int AfxLiveWorkerCount() {
    auto& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return registry.live;
}

void AfxPostWhenNoWorkers(HWND window, UINT message) {
    {
        auto& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        if (registry.live > 0) {
            registry.waiting.emplace_back(window, message);
            return;
        }
    }
    PostMessage(window, message, 0, 0);
}

}  // namespace platform::afx
