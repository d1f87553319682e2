// The JUnit XML report: one test suite per stage of each sequence, one test case per run.
#include "journal/escape.h"
#include "journal/evidence.h"
#include "journal/report.h"
#include "journal/report_model.h"
#include "journal/run_text.h"
#include "journal/text.h"

namespace journal {
namespace {

// Spaces and hyphens are dropped and the letter after each becomes upper case, as does the first:
// "flow-control test" gives "quintara.FlowControlTest". Only a to z are changed, by arithmetic, so
// the result does not depend on the locale.
std::string ClassName(const std::string& stageName) {
    std::string name = "quintara.";
    bool upper = true;
    for (char c : stageName) {
        if (c == ' ' || c == '-') {
            upper = true;
            continue;
        }
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return name;
}

// The wire check's suite, after the stages of its sequence.
const std::string kWireCheckName = "Wire Check";

}  // namespace

// Works in two passes: the runs are sorted into suites first, then each suite is written out. The
// body is built before the root element because the root's opening tag carries the totals.
std::string ToJUnit(const std::vector<Entry>& entries, const ReportHeader& header) {
    const std::vector<SequenceModel> sequences = Group(entries);
    struct Suite {
        std::string name, stageName, timestamp;
        int sequence = 0;
        // These point into `sequences`, which stays constant and alive for the whole function, so
        // the pointers hold while the suites are copied and moved about.
        std::vector<const RunModel*> runs;
        const SequenceModel* wire = nullptr;  // the wire check's suite: its blocks are the cases
        const SequenceModel* of = nullptr;    // a stage's suite: the sequence its runs belong to
    };
    std::vector<Suite> suites;
    // One sequence needs no prefix. With two or more, the number keeps equal stages apart, as in
    // "sequence 2: Wire Check".
    auto suiteName = [&](int sequence, const std::string& stageName) {
        return sequences.size() > 1 ? "sequence " + std::to_string(sequence) + ": " + stageName : stageName;
    };
    for (const SequenceModel& sequence : sequences) {
        for (const RunModel& run : sequence.runs) {
            const std::string& stageName = run.start->stageName;
            // Only the last suite is compared, so just neighbouring runs share one: stages A, A,
            // B, A give three suites. The sequence number is compared too, or a stage that ends
            // one sequence and begins the next would merge.
            if (suites.empty() || suites.back().sequence != sequence.Number() || suites.back().stageName != stageName) {
                // The suite takes the time of its first run. YYYY-MM-DDThh:mm:ss is 19 characters
                // long, so anything after the seconds is cut off.
                suites.push_back(Suite{suiteName(sequence.Number(), stageName), stageName, IsoTime(run.start->at).substr(0, 19),
                                       sequence.Number(), {}, nullptr, &sequence});
            }
            suites.back().runs.push_back(&run);
        }
        // This suite has no runs and leaves `of` null. The loop over runs below reads `of`, so a
        // suite given runs must have it set.
        if (!sequence.wire.empty()) {
            suites.push_back(Suite{suiteName(sequence.Number(), kWireCheckName), kWireCheckName,
                                   IsoTime(sequence.wire.front()->at).substr(0, 19), sequence.Number(), {}, &sequence});
        }
    }

    std::string body;
    int allTests = 0, allFailures = 0, allErrors = 0;
    double allTime = 0;
    for (const Suite& suite : suites) {
        int failures = 0, errors = 0, skipped = 0;
        double time = 0;
        std::string cases;
        int tests = static_cast<int>(suite.runs.size());
        if (suite.wire != nullptr) {
            // A block not shown on the wire is skipped, never passed: nothing was proven by it.
            const WallClock::time_point* previous = &suite.wire->wire.front()->at;
            for (const Entry* entry : suite.wire->wire) {
                const auto* block = std::get_if<WireMeasured>(&entry->fact);
                // Other facts of the check make no test case and do not move `previous`.
                if (block == nullptr) continue;
                ++tests;
                // A block is timed from the block before it, the first one from the check's first
                // fact. With that fact at 10.0 s and blocks at 11.5 and 14.0 s, the cases take 1.5
                // and 2.5 s.
                const double seconds = SecondsBetween(*previous, entry->at);
                previous = &entry->at;
                time += seconds;
                cases += "    <testcase classname=\"" + XmlText(ClassName(suite.stageName)) + "\" name=\"" +
                         XmlText(block->name) + "\" time=\"" + Format("%.3f", seconds) + "\">\n";
                if (block->verdict == WireVerdict::Failed) {
                    ++failures;
                    cases += "      <failure message=\"" + XmlText(block->text) + "\" type=\"failed\">" +
                             XmlText(WireLine(*block)) + "</failure>\n";
                } else if (block->verdict == WireVerdict::NotShown) {
                    ++skipped;
                    cases += "      <skipped message=\"" + XmlText(block->text) + "\"/>\n";
                }
                cases += "      <system-out>" + XmlText(WireLine(*block)) + "</system-out>\n";
                cases += "    </testcase>\n";
            }
        }
        for (const RunModel* run : suite.runs) {
            // For a run without an end, EndOf gives the time of its last fact, so an unfinished
            // run still has a duration.
            const double seconds = SecondsBetween(run->start->at, EndOf(*run));
            time += seconds;
            cases += "    <testcase classname=\"" + XmlText(ClassName(suite.stageName)) + "\" name=\"" +
                     XmlText("run " + std::to_string(run->start->run) + ": " + run->Started().name) + "\" time=\"" +
                     Format("%.3f", seconds) + "\">\n";
            const RunEnded* ended = run->Ended();
            // A run that was recorded as failed is a failure; one that never ended or ended in
            // another way is an error. Each such run raises exactly one of the two counters.
            if (ended == nullptr || ended->result != Result::Passed) {
                const bool failure = ended != nullptr && ended->result == Result::Failed;
                (failure ? failures : errors) += 1;
                // The run's own text wins; a bare word stands in when it is empty. An interrupted
                // run without text gives message and type "interrupted", one without an end gives
                // type "unfinished".
                const std::string message = ended == nullptr ? "the run did not end"
                                            : ended->text.empty() ? (failure ? "failed" : "interrupted")
                                                                  : ended->text;
                const char* tag = failure ? "failure" : "error";
                cases += std::string("      <") + tag + " message=\"" + XmlText(message) + "\" type=\"" +
                         (failure ? "failed" : ended == nullptr ? "unfinished" : "interrupted") + "\">" +
                         XmlText(Joined(RunLines(*run, true))) + "</" + tag + ">\n";
            }
            // Unlike the failure's body, which keeps only the explaining facts, the log has them
            // all, followed by the evidence and what was not proven.
            std::vector<std::string> lines = RunLines(*run, false);
            const std::vector<PortEvidence> evidence = RunEvidence(*run, !header.bench.empty(), suite.of->wire);
            for (const PortEvidence& port : evidence)
                for (const Evidence& e : port.evidence)
                    lines.push_back("evidence: " + port.role + " " + port.port + " " + e.value + ": " + ProofName(e.proof) +
                                    ": " + e.reason);
            for (std::string& line : NotProvenLines(evidence, *run)) lines.push_back(std::move(line));
            const std::string log = Joined(lines);
            if (!log.empty()) cases += "      <system-out>" + XmlText(log) + "</system-out>\n";
            cases += "    </testcase>\n";
        }
        // Skipped blocks stay in the test count: five blocks, one failed and one not shown, give
        // tests 5, failures 1, skipped 1. The root element has no total for skipped.
        allTests += tests;
        allFailures += failures;
        allErrors += errors;
        allTime += time;
        body += "  <testsuite name=\"" + XmlText(suite.name) + "\" tests=\"" + std::to_string(tests) +
                "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + Format("%.3f", time) + "\" timestamp=\"" + suite.timestamp + "\">\n";
        body += "    <properties>\n      <property name=\"sequence\" value=\"" + std::to_string(suite.sequence) + "\"/>\n";
        if (!header.bench.empty()) body += "      <property name=\"virtual_bench\" value=\"" + XmlText(header.bench) + "\"/>\n";
        body += "    </properties>\n" + cases + "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + XmlText(header.tool) + "\" tests=\"" +
           std::to_string(allTests) + "\" failures=\"" + std::to_string(allFailures) + "\" errors=\"" +
           std::to_string(allErrors) + "\" time=\"" + Format("%.3f", allTime) + "\">\n" + body + "</testsuites>\n";
}

}  // namespace journal
