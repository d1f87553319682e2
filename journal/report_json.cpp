// The JSON report of whole sequences, and each fact as one JSON line.
#include "journal/evidence.h"
#include "journal/fact_json.h"
#include "journal/report.h"
#include "journal/report_model.h"
#include "journal/text.h"

namespace journal {
namespace {

// The run's facts of one kind as a list under `key`; nothing when it has none.
template <typename T>
void WriteList(JsonWriter& json, const RunModel& run, const char* key) {
    // Set at the first match, which is when the key and the bracket are written. The closing
    // bracket depends on it too, so the two stay paired and a run without such facts gets no key.
    bool any = false;
    for (const Entry* entry : run.facts) {
        if (!std::holds_alternative<T>(entry->fact)) continue;
        if (!any) json.Key(key).Begin('[');
        any = true;
        json.Begin('{');
        WriteFields(json, entry->fact);
        json.End('}');
    }
    if (any) json.End(']');
}

// What proves each setting the run asked of its ports, and plainly what nothing proves; the
// lines of the latter are added to `notProven` with the run they belong to.
void WriteEvidence(JsonWriter& json, const SequenceModel& sequence, const RunModel& run, bool virtualBench,
                   std::vector<std::string>& notProven) {
    // With no port evidence the run has neither "evidence" nor "not_proven", so a reader must take
    // both keys as optional.
    const std::vector<PortEvidence> ports = RunEvidence(run, virtualBench, sequence.wire);
    if (ports.empty()) return;
    json.Key("evidence").Begin('[');
    // The list is flat: one object for each setting of each port, with the role and port repeated
    // in it.
    for (const PortEvidence& port : ports) {
        for (const Evidence& e : port.evidence) {
            json.Begin('{').Field("role", port.role).Field("port", port.port).Field("setting", SettingName(e.setting));
            json.Field("value", e.value).Field("proof", ProofName(e.proof)).Field("reason", e.reason);
            if (e.source.empty()) json.Key("source").Null();
            else json.Field("source", e.source);
            json.End('}');
        }
    }
    json.End(']');
    json.Key("not_proven").Begin('[');
    // The run's own list gets these lines in full, the shared list all but the last: three lines
    // here add two there. The loop tests i + 1 < size() because size() - 1 would wrap on an empty
    // list.
    const std::vector<std::string> lines = NotProvenLines(ports, run);
    for (const std::string& line : lines) json.String(line);
    json.End(']');
    // For run 2 of a stage named "Baud Rate" in the first sequence this gives "sequence 1, Baud
    // Rate run 2: ", which tells the lines apart once the summary has mixed those of many runs.
    const std::string which = "sequence " + std::to_string(sequence.Number()) + ", " + run.start->stageName + " run " +
                              std::to_string(run.start->run) + ": ";
    // The closing line of each run says what its result rests on; the summary's own says it once.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) notProven.push_back(which + lines[i]);
}

}  // namespace

std::string ToJsonLine(const Entry& entry) {
    JsonWriter json;
    json.Begin('{');
    json.Field("event", EventName(entry.fact)).Field("at", IsoTime(entry.at)).Field("sequence", entry.sequence);
    // The test is on the run number because stage 0 is a real stage, while run 0 occurs only
    // outside a run. Such a line leaves out all three fields.
    if (entry.run != 0) json.Field("stage", entry.stage).Field("stage_name", entry.stageName).Field("run", entry.run);
    WriteFields(json, entry.fact);
    json.End('}');
    return json.Take();
}

std::string ToJson(const std::vector<Entry>& entries, const ReportHeader& header) {
    // The models point into `entries`, which the caller keeps alive for the whole call.
    const std::vector<SequenceModel> sequences = Group(entries);
    JsonWriter json;
    json.Begin('{');
    json.Field("tool", header.tool);
    if (header.bench.empty()) json.Key("virtual_bench").Null();
    else json.Field("virtual_bench", header.bench);

    int passed = 0, failed = 0;
    // Indexed by the enum's value: Shown 0, Failed 1, NotShown 2. A verdict added to WireVerdict
    // needs a larger array and a place in the sum and the summary below.
    int wireResults[3] = {};  // by WireVerdict
    std::vector<std::string> notProven;
    json.Key("sequences").Begin('[');
    for (const SequenceModel& sequence : sequences) {
        json.Begin('{');
        json.Field("number", sequence.Number()).Field("started", IsoTime(sequence.start->at));
        // The summary has two counts only: an interrupted sequence adds to failed, a running one
        // to neither. One passed, one interrupted and one running sequence give sequences 3,
        // passed 1, failed 1.
        if (const SequenceEnded* ended = sequence.Ended()) {
            json.Field("ended", IsoTime(sequence.end->at))
                .Field("seconds", SecondsBetween(sequence.start->at, sequence.end->at))
                .Field("result", ResultName(ended->result))
                .Field("status", ended->status);
            (ended->result == Result::Passed ? passed : failed) += 1;
        } else {
            // A running sequence has no "seconds" and no "status"; its "ended" is there but null.
            json.Key("ended").Null().Field("result", "running");
        }
        // These fields land in the same object as the keys written above and below, as do those of
        // RunStarted further down. A field added to WriteFields must differ in name from them, or
        // the object holds one key twice.
        WriteFields(json, sequence.start->fact);

        json.Key("runs").Begin('[');
        for (const RunModel& run : sequence.runs) {
            json.Begin('{');
            json.Field("stage", run.start->stage).Field("stage_name", run.start->stageName).Field("run", run.start->run);
            WriteFields(json, run.start->fact);
            json.Field("started", IsoTime(run.start->at));
            if (run.end != nullptr) json.Field("ended", IsoTime(run.end->at));
            else json.Key("ended").Null();
            // A run that has not ended is measured to its last recorded fact, not to the present,
            // so the same entries give the same seconds each time.
            json.Field("seconds", SecondsBetween(run.start->at, EndOf(run))).Field("result", run.ResultText());
            // Empty for a run that has not ended, so the key is present either way.
            json.Field("text", run.Ended() != nullptr ? run.Ended()->text : std::string());

            // Each kind of fact in a list of its own, in the order recorded.
            WriteList<PortOpened>(json, run, "ports");
            WriteList<CountersRead>(json, run, "counters");
            WriteList<SettingsReadBack>(json, run, "settings_read_back");
            WriteList<RateExchanged>(json, run, "rates");
            WriteList<LineChecked>(json, run, "lines");
            WriteList<BridgesFound>(json, run, "bridges_found");
            WriteList<BridgeChecked>(json, run, "bridges");
            // The differences between the two readings of each port, beside the raw readings in
            // "counters". The key is missing when no port has both.
            const auto errors = ErrorsDuring(run);
            if (!errors.empty()) {
                json.Key("errors_during_run").Begin('[');
                for (const auto& [role, counts] : errors) {
                    json.Begin('{').Field("role", role);
                    WriteCounters(json, counts);
                    json.End('}');
                }
                json.End(']');
            }
            // A header with a bench name marks the run as made on the virtual bench. The call must
            // stay inside the run's object, where it writes its keys, and it adds to the list the
            // summary prints.
            WriteEvidence(json, sequence, run, !header.bench.empty(), notProven);
            json.End('}');
        }
        json.End(']');
        if (!sequence.wire.empty()) {
            json.Key("wire_check").Begin('{');
            // Its ports, then its result and text: "running" until it has ended.
            const Entry* ended = nullptr;
            // The end is only remembered here and written after the loop, so its fields follow
            // those of the start. The blocks wait for a second pass because they need an array of
            // their own.
            for (const Entry* entry : sequence.wire) {
                if (std::holds_alternative<WireCheckStarted>(entry->fact)) WriteFields(json, entry->fact);
                if (std::holds_alternative<WireCheckEnded>(entry->fact)) ended = entry;
            }
            if (ended != nullptr) WriteFields(json, ended->fact);
            else json.Field("result", "running");
            json.Key("blocks").Begin('[');
            for (const Entry* entry : sequence.wire) {
                if (!std::holds_alternative<WireMeasured>(entry->fact)) continue;
                json.Begin('{');
                WriteFields(json, entry->fact);
                json.End('}');
            }
            json.End(']');
            json.End('}');
            // A wire check still running has no verdict and is not counted.
            if (const WireCheckEnded* result = sequence.WireEnded()) ++wireResults[static_cast<int>(result->verdict)];
        }
        json.End('}');
    }
    json.End(']');
    json.Key("summary").Begin('{');
    json.Field("sequences", static_cast<int>(sequences.size())).Field("passed", passed).Field("failed", failed);
    // Left out when no wire check has ended. Verdicts of Shown, Shown and NotShown in three
    // sequences give passed 2, failed 0, not_shown 1.
    if (wireResults[0] + wireResults[1] + wireResults[2] > 0) {
        json.Key("wire_checks").Begin('{');
        json.Field("passed", wireResults[static_cast<int>(WireVerdict::Shown)])
            .Field("failed", wireResults[static_cast<int>(WireVerdict::Failed)])
            .Field("not_shown", wireResults[static_cast<int>(WireVerdict::NotShown)]);
        json.End('}');
    }
    // Plainly, what no run proved: a station must not take these passes for proof of them.
    json.Key("not_proven").Begin('[');
    // Unlike the run's own list, this array is written even when empty. The closing sentence is
    // added only after at least one line, so an empty array means no run left one.
    for (const std::string& line : notProven) json.String(line);
    if (!notProven.empty())
        json.String("these settings were passed or failed on the dialog's rule alone: nothing here shows them on the wire");
    json.End(']');
    json.End('}');
    json.End('}');
    // The document ends with a line break; ToJsonLine leaves that to its caller.
    return json.Take() + "\n";
}

}  // namespace journal
