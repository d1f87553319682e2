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

struct CurrentRun {
    bool active = false;
    bool ended = false;
    int stage = -1;
    std::string stageName;
    int run = 0;
};

thread_local CurrentRun t_run;

}  // namespace

void Install(Recorder* recorder) {
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.recorder.store(recorder, std::memory_order_release);
    state.sequence = 0;
}

bool Recording() { return Shared().recorder.load(std::memory_order_acquire) != nullptr; }

namespace {

void RecordLocked(State& state, Fact&& fact) {
    Recorder* recorder = state.recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;
    Entry entry;
    entry.at = WallClock::now();
    entry.sequence = state.sequence;
    if (t_run.active) {
        entry.stage = t_run.stage;
        entry.stageName = t_run.stageName;
        entry.run = t_run.run;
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
    ++state.sequence;
    RecordLocked(state, std::move(started));
}

void EndSequence(SequenceEnded ended) { Record(std::move(ended)); }

RunScope::RunScope(int stage, std::string stageName, int run, RunStarted started) {
    if (!Recording()) return;
    t_run = CurrentRun{true, false, stage, std::move(stageName), run};
    Record(std::move(started));
}

RunScope::~RunScope() {
    EndRun(Result::Interrupted, "");
    t_run = CurrentRun{};
}

void EndRun(Result result, std::string text) {
    if (!t_run.active || t_run.ended) return;
    t_run.ended = true;
    Record(RunEnded{result, std::move(text)});
}

bool InRun() { return t_run.active && Recording(); }

}  // namespace journal
