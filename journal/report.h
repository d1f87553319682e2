// The journal written out: a report of whole sequences as JSON or JUnit XML, and each fact as
// one JSON line for a station controller that follows a run as it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace journal {

// Keeps every entry it receives, for a report at any moment.
class Collector final : public Recorder {
public:
    void Record(const Entry& entry) override;
    std::vector<Entry> Entries() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// What the report says about where it was made.
struct ReportHeader {
    std::string tool = "quintara-cli";
    std::string bench;  // the virtual bench's name; empty on this computer's own ports
};

// The entries as one JSON document: the sequences, each with its runs, each run with its
// ports, counters, settings read back, rates, line sub-tests and bridges, and a summary.
// A sequence that has not ended yet shows "result": "running".
std::string ToJson(const std::vector<Entry>& entries, const ReportHeader& header);

// The entries as JUnit XML: one test suite per stage of each sequence, one test case per run.
// A failed run is a <failure> whose message is the text the dialog showed and whose body says
// what went wrong (the rate, the expected and received bytes, the line, the checksums); an
// interrupted run is an <error>.
std::string ToJUnit(const std::vector<Entry>& entries, const ReportHeader& header);

// One entry as a single line of JSON (no line break), with "event" naming the fact.
std::string ToJsonLine(const Entry& entry);

// Bytes as "48 56 55 ..." (upper-case hex, one space between).
std::string Hex(const std::vector<std::uint8_t>& bytes);

// The time as ISO 8601 in UTC with milliseconds: "2026-12-16T08:30:12.345Z".
std::string IsoTime(WallClock::time_point at);

}  // namespace journal
