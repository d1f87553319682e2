/*
 * Stamps each fact with the time, the sequence number and the calling thread's run, then hands it
 * to the installed recorder under one mutex. BeginSequence moves the number on, and a RunScope
 * points the thread at its run, so Record must be called on the thread that holds the scope.
 */
#include "journal/journal.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace journal {
namespace {

struct State {
    std::mutex mutex;  // one entry at a time reaches the recorder
    std::atomic<Recorder*> recorder{nullptr};
    int sequence = 0;  // guarded by mutex
};

// Never destroyed: a worker may still record while the process exits.
State& Shared() {
    static State* state = new State;
    return *state;
}

// The calling thread's run: a pointer to the scope's state (trivially destructible, so nothing
// of it runs at thread exit), null outside a run.
thread_local RunScope::RunState* t_run = nullptr;

}  // namespace

void Install(Recorder* recorder) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.recorder.store(recorder, std::memory_order_release);
    state.sequence = 0;
}

bool Recording() { return Shared().recorder.load(std::memory_order_acquire) != nullptr; }

namespace {

// The caller holds the mutex. The recorder is loaded again because Install may have removed it
// since the unlocked Recording() check. It is called with the mutex held, so a recorder that
// records or installs from its own Record would lock a non-recursive mutex twice.
void RecordLocked(State& state, Fact&& fact) {
    Recorder* recorder = state.recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;
    Entry entry;
    entry.at = WallClock::now();
    entry.sequence = state.sequence;
    if (const RunScope::RunState* run = t_run) {
        entry.stage = run->stage;
        entry.stageName = run->stageName;
        entry.run = run->run;
    }
    entry.fact = std::move(fact);
    recorder->Record(entry);
}

}  // namespace

void Record(Fact fact) {
    if (!Recording()) return;
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    RecordLocked(state, std::move(fact));
}

void BeginSequence(SequenceStarted started) {
    if (!Recording()) return;
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Counted under the same lock that records the start, so no other thread's fact can carry the
    // new number ahead of SequenceStarted.
    ++state.sequence;
    RecordLocked(state, std::move(started));
}

void EndSequence(SequenceEnded ended) { Record(std::move(ended)); }

RunScope::RunScope(int stage, std::string stageName, int run, RunStarted started) {
    if (!Recording()) return;
    m_state = RunState{false, stage, std::move(stageName), run};
    m_active = true;
    m_outer = t_run;
    // Set before RunStarted is recorded, or that entry would carry stage -1 and run 0.
    t_run = &m_state;
    Record(std::move(started));
}

RunScope::~RunScope() {
    if (!m_active) return;
    // Does nothing when the run has already ended. It comes before the pointer is restored, since
    // EndRun finds the run through it.
    EndRun(Result::Interrupted, "");
    t_run = m_outer;
}

void EndRun(Result result, std::string text) {
    RunScope::RunState* run = t_run;
    if (run == nullptr || run->ended) return;
    run->ended = true;
    Record(RunEnded{result, std::move(text)});
}

bool InRun() { return t_run != nullptr && Recording(); }

const char* ResultName(Result result) {
    switch (result) {
        case Result::Passed: return "passed";
        case Result::Failed: return "failed";
        case Result::Interrupted: return "interrupted";
    }
    return "failed";
}

const char* WireVerdictName(WireVerdict verdict) {
    switch (verdict) {
        case WireVerdict::Shown: return "shown";
        case WireVerdict::Failed: return "failed";
        case WireVerdict::NotShown: return "not shown";
    }
    return "not shown";
}

const char* WireResultName(WireVerdict verdict) {
    return verdict == WireVerdict::Shown ? "passed" : WireVerdictName(verdict);
}

}  // namespace journal
