#include <windows.h>

#include <csignal>

#include "cli/stopsignals.h"

namespace cli {

namespace {

StopSignals* g_watching = nullptr;

BOOL WINAPI ConsoleControl(DWORD event) {
    StopSignals* watching = g_watching;
    if (watching == nullptr) return FALSE;
    switch (event) {
        case CTRL_C_EVENT: watching->Deliver(SIGINT); return TRUE;
        case CTRL_BREAK_EVENT: watching->Deliver(SIGTERM); return TRUE;
        case CTRL_CLOSE_EVENT:
            // The system ends the process once this returns, and at the latest after about 5 s:
            // that is the time the runner has to end its sequence and write its reports.
            watching->Deliver(SIGTERM);
            Sleep(5000);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

struct StopSignals::Watcher {};

StopSignals::StopSignals(Handler onFirst) : m_onFirst(std::move(onFirst)) {
    g_watching = this;
    SetConsoleCtrlHandler(ConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(ConsoleControl, FALSE);
    g_watching = nullptr;
}

void StopSignals::Deliver(int signal) {
    int none = 0;
    if (!m_received.compare_exchange_strong(none, signal)) ExitProcess(static_cast<UINT>(ExitCodeFor(signal)));
    m_onFirst(signal);
}

}  // namespace cli
