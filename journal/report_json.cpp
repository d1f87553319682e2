// The JSON report of whole sequences, and each fact as one JSON line.
#include "journal/fact_json.h"
#include "journal/report.h"
#include "journal/report_model.h"
#include "journal/text.h"

namespace journal {
namespace {

// The run's facts of one kind as a list under `key`; nothing when it has none.
template <typename T>
void WriteList(JsonWriter& json, const RunModel& run, const char* key) {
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

}  // namespace

std::string ToJsonLine(const Entry& entry) {
    JsonWriter json;
    json.Begin('{');
    json.Field("event", EventName(entry.fact)).Field("at", IsoTime(entry.at)).Field("sequence", entry.sequence);
    if (entry.run != 0) json.Field("stage", entry.stage).Field("stage_name", entry.stageName).Field("run", entry.run);
    WriteFields(json, entry.fact);
    json.End('}');
    return json.Take();
}

std::string ToJson(const std::vector<Entry>& entries, const ReportHeader& header) {
    const std::vector<SequenceModel> sequences = Group(entries);
    JsonWriter json;
    json.Begin('{');
    json.Field("tool", header.tool);
    if (header.bench.empty()) json.Key("virtual_bench").Null();
    else json.Field("virtual_bench", header.bench);

    int passed = 0, failed = 0;
    int wireResults[3] = {};  // by WireVerdict
    json.Key("sequences").Begin('[');
    for (const SequenceModel& sequence : sequences) {
        json.Begin('{');
        json.Field("number", sequence.Number()).Field("started", IsoTime(sequence.start->at));
        if (const SequenceEnded* ended = sequence.Ended()) {
            json.Field("ended", IsoTime(sequence.end->at))
                .Field("seconds", SecondsBetween(sequence.start->at, sequence.end->at))
                .Field("result", ResultName(ended->result))
                .Field("status", ended->status);
            (ended->result == Result::Passed ? passed : failed) += 1;
        } else {
            json.Key("ended").Null().Field("result", "running");
        }
        WriteFields(json, sequence.start->fact);

        json.Key("runs").Begin('[');
        for (const RunModel& run : sequence.runs) {
            json.Begin('{');
            json.Field("stage", run.start->stage).Field("stage_name", run.start->stageName).Field("run", run.start->run);
            WriteFields(json, run.start->fact);
            json.Field("started", IsoTime(run.start->at));
            if (run.end != nullptr) json.Field("ended", IsoTime(run.end->at));
            else json.Key("ended").Null();
            json.Field("seconds", SecondsBetween(run.start->at, EndOf(run))).Field("result", run.ResultText());
            json.Field("text", run.Ended() != nullptr ? run.Ended()->text : std::string());

            // Each kind of fact in a list of its own, in the order recorded.
            WriteList<PortOpened>(json, run, "ports");
            WriteList<CountersRead>(json, run, "counters");
            WriteList<SettingsReadBack>(json, run, "settings_read_back");
            WriteList<RateExchanged>(json, run, "rates");
            WriteList<LineChecked>(json, run, "lines");
            WriteList<BridgesFound>(json, run, "bridges_found");
            WriteList<BridgeChecked>(json, run, "bridges");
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
            json.End('}');
        }
        json.End(']');
        if (!sequence.wire.empty()) {
            json.Key("wire_check").Begin('{');
            // Its ports, then its result and text: "running" until it has ended.
            const Entry* ended = nullptr;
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
            if (const WireCheckEnded* result = sequence.WireEnded()) ++wireResults[static_cast<int>(result->verdict)];
        }
        json.End('}');
    }
    json.End(']');
    json.Key("summary").Begin('{');
    json.Field("sequences", static_cast<int>(sequences.size())).Field("passed", passed).Field("failed", failed);
    if (wireResults[0] + wireResults[1] + wireResults[2] > 0) {
        json.Key("wire_checks").Begin('{');
        json.Field("passed", wireResults[static_cast<int>(WireVerdict::Shown)])
            .Field("failed", wireResults[static_cast<int>(WireVerdict::Failed)])
            .Field("not_shown", wireResults[static_cast<int>(WireVerdict::NotShown)]);
        json.End('}');
    }
    json.End('}');
    json.End('}');
    return json.Take() + "\n";
}

}  // namespace journal
