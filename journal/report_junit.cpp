// The JUnit XML report: one test suite per stage of each sequence, one test case per run.
#include "journal/escape.h"
#include "journal/evidence.h"
#include "journal/report.h"
#include "journal/report_model.h"
#include "journal/run_text.h"
#include "journal/text.h"

namespace journal {
namespace {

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

}  // namespace

std::string ToJUnit(const std::vector<Entry>& entries, const ReportHeader& header) {
    const std::vector<SequenceModel> sequences = Group(entries);
    struct Suite {
        std::string name, stageName, timestamp;
        int sequence = 0;
        std::vector<const RunModel*> runs;
    };
    std::vector<Suite> suites;
    for (const SequenceModel& sequence : sequences) {
        for (const RunModel& run : sequence.runs) {
            const std::string& stageName = run.start->stageName;
            if (suites.empty() || suites.back().sequence != sequence.Number() || suites.back().stageName != stageName) {
                std::string name = sequences.size() > 1 ? "sequence " + std::to_string(sequence.Number()) + ": " + stageName
                                                        : stageName;
                suites.push_back(Suite{std::move(name), stageName, IsoTime(run.start->at).substr(0, 19),
                                       sequence.Number(), {}});
            }
            suites.back().runs.push_back(&run);
        }
    }

    std::string body;
    int allTests = 0, allFailures = 0, allErrors = 0;
    double allTime = 0;
    for (const Suite& suite : suites) {
        int failures = 0, errors = 0;
        double time = 0;
        std::string cases;
        for (const RunModel* run : suite.runs) {
            const double seconds = SecondsBetween(run->start->at, EndOf(*run));
            time += seconds;
            cases += "    <testcase classname=\"" + XmlText(ClassName(suite.stageName)) + "\" name=\"" +
                     XmlText("run " + std::to_string(run->start->run) + ": " + run->Started().name) + "\" time=\"" +
                     Format("%.3f", seconds) + "\">\n";
            const RunEnded* ended = run->Ended();
            if (ended == nullptr || ended->result != Result::Passed) {
                const bool failure = ended != nullptr && ended->result == Result::Failed;
                (failure ? failures : errors) += 1;
                const std::string message = ended == nullptr ? "the run did not end"
                                            : ended->text.empty() ? (failure ? "failed" : "interrupted")
                                                                  : ended->text;
                const char* tag = failure ? "failure" : "error";
                cases += std::string("      <") + tag + " message=\"" + XmlText(message) + "\" type=\"" +
                         (failure ? "failed" : ended == nullptr ? "unfinished" : "interrupted") + "\">" +
                         XmlText(Joined(RunLines(*run, true))) + "</" + tag + ">\n";
            }
            std::vector<std::string> lines = RunLines(*run, false);
            const std::vector<PortEvidence> evidence = RunEvidence(*run, !header.bench.empty());
            for (const PortEvidence& port : evidence)
                for (const Evidence& e : port.evidence)
                    lines.push_back("evidence: " + port.role + " " + port.port + " " + e.value + ": " + ProofName(e.proof) +
                                    ": " + e.reason);
            for (std::string& line : NotProvenLines(evidence, *run)) lines.push_back(std::move(line));
            const std::string log = Joined(lines);
            if (!log.empty()) cases += "      <system-out>" + XmlText(log) + "</system-out>\n";
            cases += "    </testcase>\n";
        }
        allTests += static_cast<int>(suite.runs.size());
        allFailures += failures;
        allErrors += errors;
        allTime += time;
        body += "  <testsuite name=\"" + XmlText(suite.name) + "\" tests=\"" + std::to_string(suite.runs.size()) +
                "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                "\" skipped=\"0\" time=\"" + Format("%.3f", time) + "\" timestamp=\"" + suite.timestamp + "\">\n";
        body += "    <properties>\n      <property name=\"sequence\" value=\"" + std::to_string(suite.sequence) + "\"/>\n";
        if (!header.bench.empty()) body += "      <property name=\"virtual_bench\" value=\"" + XmlText(header.bench) + "\"/>\n";
        body += "    </properties>\n" + cases + "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + XmlText(header.tool) + "\" tests=\"" +
           std::to_string(allTests) + "\" failures=\"" + std::to_string(allFailures) + "\" errors=\"" +
           std::to_string(allErrors) + "\" time=\"" + Format("%.3f", allTime) + "\">\n" + body + "</testsuites>\n";
}

}  // namespace journal
