// The entries as every report sees them: sequences with their runs, each run with its facts, and
// the names the reports give to settings and results.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "journal/journal.h"

namespace journal {

// One lambda per alternative of a fact, for std::visit.
template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;  // clang before 17 deduces no aggregate's arguments

double StopBitsValue(std::uint8_t code);

struct RunModel {
    const Entry* start = nullptr;
    const Entry* end = nullptr;  // nullptr while the run goes on
    std::vector<const Entry*> facts;

    const RunStarted& Started() const { return std::get<RunStarted>(start->fact); }
    const RunEnded* Ended() const { return end != nullptr ? &std::get<RunEnded>(end->fact) : nullptr; }
    std::string ResultText() const { return Ended() != nullptr ? ResultName(Ended()->result) : "running"; }
};

struct SequenceModel {
    const Entry* start = nullptr;
    const Entry* end = nullptr;
    std::vector<RunModel> runs;
    std::vector<const Entry*> wire;  // the wire check's facts, when it ran after the sequence

    int Number() const { return start->sequence; }
    // The wire check's end; nullptr when it did not run (or has not ended).
    const WireCheckEnded* WireEnded() const;
    const SequenceStarted& Started() const { return std::get<SequenceStarted>(start->fact); }
    const SequenceEnded* Ended() const { return end != nullptr ? &std::get<SequenceEnded>(end->fact) : nullptr; }
};

// The sequences in the order they began; entries outside any sequence or run are left out.
std::vector<SequenceModel> Group(const std::vector<Entry>& entries);

// The counts of each role's errors between its first and last reading in the run.
std::vector<std::pair<std::string, platform::comm::ErrorCounters>> ErrorsDuring(const RunModel& run);

// The run's end, or its last fact while it goes on.
WallClock::time_point EndOf(const RunModel& run);

}  // namespace journal
