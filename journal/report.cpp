/*
 * Turns the flat list of entries back into sequences, their runs and the facts of each, and works
 * out what the error counters did during a run. The models hold pointers into the vector given to
 * Group, so that vector must outlive them and stay unchanged. Collector hands out a copy of its
 * entries, which lets a report be built while recording goes on.
 */
#include "journal/report.h"

#include <map>

#include "journal/report_model.h"

namespace journal {

namespace comm = platform::comm;

// A code that is none of the three gives 0.0.
double StopBitsValue(std::uint8_t code) {
    return code == comm::ONESTOPBIT ? 1.0 : code == comm::ONE5STOPBITS ? 1.5 : code == comm::TWOSTOPBITS ? 2.0 : 0.0;
}

std::vector<SequenceModel> Group(const std::vector<Entry>& entries) {
    std::vector<SequenceModel> sequences;
    // Searches from the back, so the latest sequence wins if a number comes up twice, as it can
    // when Install restarts the count. The pointer holds only until the next push_back into
    // `sequences`.
    auto sequenceOf = [&](int number) -> SequenceModel* {
        for (auto it = sequences.rbegin(); it != sequences.rend(); ++it)
            if (it->Number() == number) return &*it;
        return nullptr;
    };
    for (const Entry& entry : entries) {
        if (std::holds_alternative<SequenceStarted>(entry.fact)) {
            sequences.push_back(SequenceModel{&entry, nullptr, {}, {}});
            continue;
        }
        SequenceModel* sequence = sequenceOf(entry.sequence);
        if (sequence == nullptr) continue;  // recorded before any sequence began
        if (std::holds_alternative<SequenceEnded>(entry.fact)) {
            sequence->end = &entry;
            continue;
        }
        if (std::holds_alternative<WireCheckStarted>(entry.fact) || std::holds_alternative<WireMeasured>(entry.fact) ||
            std::holds_alternative<WireCheckEnded>(entry.fact)) {
            sequence->wire.push_back(&entry);
            continue;
        }
        // Runs are numbered from 1, so 0 means a fact recorded outside a run, which has no place
        // in the model.
        if (entry.run == 0) continue;
        if (std::holds_alternative<RunStarted>(entry.fact)) {
            sequence->runs.push_back(RunModel{&entry, nullptr, {}});
            continue;
        }
        // Takes the latest run with this stage and number that is still open. Runs on several
        // threads may interleave, and a fact that follows its run's end finds no open run and is
        // left out.
        RunModel* run = nullptr;
        for (auto it = sequence->runs.rbegin(); it != sequence->runs.rend() && run == nullptr; ++it)
            if (it->start->stage == entry.stage && it->start->run == entry.run && it->end == nullptr) run = &*it;
        if (run == nullptr) continue;
        if (std::holds_alternative<RunEnded>(entry.fact)) run->end = &entry;
        else run->facts.push_back(&entry);
    }
    return sequences;
}

std::vector<std::pair<std::string, comm::ErrorCounters>> ErrorsDuring(const RunModel& run) {
    std::map<std::string, std::pair<const CountersRead*, const CountersRead*>> readings;
    // The map sorts by role; this keeps the roles in the order they were first read.
    std::vector<std::string> order;
    for (const Entry* entry : run.facts) {
        const auto* read = std::get_if<CountersRead>(&entry->fact);
        if (read == nullptr) continue;
        auto [it, added] = readings.try_emplace(read->role, nullptr, nullptr);
        if (added) order.push_back(read->role);
        if (read->before) it->second.first = read;
        else it->second.second = read;
    }
    std::vector<std::pair<std::string, comm::ErrorCounters>> during;
    for (const std::string& role : order) {
        const auto& [before, after] = readings[role];
        // A port with only one of its two readings has no difference to give and is left out.
        if (before == nullptr || after == nullptr) continue;
        // A count that went down belongs to a driver that started again (a USB bridge that left
        // the bus and came back): what it counted since is all there is.
        auto since = [](std::uint32_t first, std::uint32_t last) { return last >= first ? last - first : last; };
        // Frame counts of 3 and then 5 give 2; 5 and then 1 give 1, where a plain unsigned
        // subtraction would wrap to a huge number.
        comm::ErrorCounters delta;
        delta.frame = since(before->counters.frame, after->counters.frame);
        delta.overrun = since(before->counters.overrun, after->counters.overrun);
        delta.parity = since(before->counters.parity, after->counters.parity);
        delta.brk = since(before->counters.brk, after->counters.brk);
        delta.bufferOverrun = since(before->counters.bufferOverrun, after->counters.bufferOverrun);
        during.emplace_back(role, delta);
    }
    return during;
}

const WireCheckEnded* SequenceModel::WireEnded() const {
    for (const Entry* entry : wire)
        if (const auto* ended = std::get_if<WireCheckEnded>(&entry->fact)) return ended;
    return nullptr;
}

// For a run still open this is the time of its last fact, or its start when it has none, so its
// length is then 0.
WallClock::time_point EndOf(const RunModel& run) {
    if (run.end != nullptr) return run.end->at;
    return run.facts.empty() ? run.start->at : run.facts.back()->at;
}

void Collector::Record(const Entry& entry) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(entry);
}

std::vector<Entry> Collector::Entries() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
}

}  // namespace journal
