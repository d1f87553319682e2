/*
 * Turns SIGINT and SIGTERM into data read by one thread, so that the handler runs as ordinary code
 * without the limits of a signal handler. The constructor blocks the signals, opens both
 * descriptors and starts the thread, which passes each signal to Deliver; the destructor wakes it
 * through the eventfd.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "cli/stopsignals.h"

namespace cli {

// The signals arrive through a signalfd on a thread of their own; an eventfd tells the thread to
// end when the watcher goes.
struct StopSignals::Watcher {
    sigset_t signals{};
    int signalFd = -1;
    int stopFd = -1;
    std::thread thread;
};

StopSignals::StopSignals(Handler onFirst) : m_onFirst(std::move(onFirst)), m_watcher(new Watcher) {
    sigemptyset(&m_watcher->signals);
    sigaddset(&m_watcher->signals, SIGINT);
    sigaddset(&m_watcher->signals, SIGTERM);
    // Blocked before the signalfd opens: an unblocked signal would take its default action and end
    // the process.
    pthread_sigmask(SIG_BLOCK, &m_watcher->signals, nullptr);
    m_watcher->signalFd = signalfd(-1, &m_watcher->signals, SFD_CLOEXEC);
    m_watcher->stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_watcher->signalFd < 0 || m_watcher->stopFd < 0) return;  // the signals stay blocked, and unseen
    m_watcher->thread = std::thread([this] {
        for (;;) {
            pollfd ready[2] = {{m_watcher->signalFd, POLLIN, 0}, {m_watcher->stopFd, POLLIN, 0}};
            if (poll(ready, 2, -1) < 0) continue;  // EINTR
            // Looked at first, so when a stop and a signal are both ready the thread ends without
            // delivering.
            if (ready[1].revents != 0) return;
            signalfd_siginfo info{};
            if (read(m_watcher->signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                Deliver(static_cast<int>(info.ssi_signo));
        }
    });
}

StopSignals::~StopSignals() {
    if (m_watcher->thread.joinable()) {
        const std::uint64_t one = 1;
        if (write(m_watcher->stopFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) m_watcher->thread.join();
        else m_watcher->thread.detach();
    }
    if (m_watcher->signalFd >= 0) close(m_watcher->signalFd);
    if (m_watcher->stopFd >= 0) close(m_watcher->stopFd);
    delete m_watcher;
}

void StopSignals::Deliver(int signal) {
    int none = 0;
    // The exchange succeeds only while m_received is 0, so the handler runs once. A later SIGTERM
    // leaves with 143 through _exit, which runs no destructors or exit handlers.
    if (!m_received.compare_exchange_strong(none, signal)) _exit(ExitCodeFor(signal));
    m_onFirst(signal);
}

}  // namespace cli
