#include "journal/report.h"

#include <cstdio>
#include <map>
#include <type_traits>

namespace journal {
namespace {

namespace comm = platform::comm;

// ---- Text helpers ----------------------------------------------------------------------------

std::string Format(const char* format, auto... values) {
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof(buffer), format, values...);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof(buffer) - 1)));
}

std::string HexWord(std::uint32_t value, int digits) { return Format("0x%0*X", digits, value); }

double Milliseconds(std::chrono::microseconds time) { return static_cast<double>(time.count()) / 1000.0; }

double SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

using comm::ParityName;

double StopBitsValue(std::uint8_t code) {
    return code == comm::ONESTOPBIT ? 1.0 : code == comm::ONE5STOPBITS ? 1.5 : code == comm::TWOSTOPBITS ? 2.0 : 0.0;
}

std::string SettingsText(const Settings& settings) {
    std::string text = settings.baud != 0 ? std::to_string(settings.baud) + " baud, " : "";
    const double stopBits = StopBitsValue(settings.stopBits);
    text += Format("%u data bits, %s parity, %g stop bit%s", static_cast<unsigned>(settings.dataBits),
                   comm::ParityWord(settings.parity), stopBits,
                   stopBits == 1.0 ? "" : "s");
    return text + (settings.controlLines ? ", DTR and RTS on" : "");
}

std::string BytesText(const std::vector<std::uint8_t>& bytes) { return bytes.empty() ? "(nothing)" : Hex(bytes); }

// Appends `text` with every byte that is not valid UTF-8 replaced by U+FFFD: the strings come
// from devices and must not break the document.
template <typename Emit>
void ForEachCodePoint(const std::string& text, Emit emit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            else code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) valid = false;
        if (!valid) {
            emit(0xFFFD, std::string_view("\xEF\xBF\xBD"));
            i += 1;
            continue;
        }
        emit(code, std::string_view(text.data() + i, length));
        i += length;
    }
}

// ---- A JSON writer ---------------------------------------------------------------------------

class Json {
public:
    Json& Begin(char bracket) {
        Separate();
        m_out += bracket;
        m_first.push_back(true);
        return *this;
    }
    Json& End(char bracket) {
        m_out += bracket;
        m_first.pop_back();
        return *this;
    }
    Json& Key(const char* key) {
        Separate();
        Quoted(key);
        m_out += ':';
        m_afterKey = true;
        return *this;
    }
    Json& String(const std::string& text) {
        Separate();
        Quoted(text);
        return *this;
    }
    // Milliseconds and seconds to the microsecond, without trailing zeros.
    Json& Number(double value) {
        Separate();
        std::string text = Format("%.3f", value);
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
        m_out += text == "-0" ? "0" : text;
        return *this;
    }
    Json& Integer(long long value) {
        Separate();
        m_out += std::to_string(value);
        return *this;
    }
    Json& Bool(bool value) {
        Separate();
        m_out += value ? "true" : "false";
        return *this;
    }
    Json& Null() {
        Separate();
        m_out += "null";
        return *this;
    }

    // key: value in one call.
    Json& Field(const char* key, const std::string& text) { return Key(key).String(text); }
    Json& Field(const char* key, const char* text) { return Key(key).String(text); }
    Json& Field(const char* key, bool value) { return Key(key).Bool(value); }
    Json& Field(const char* key, double value) { return Key(key).Number(value); }
    template <typename T>
        requires std::is_integral_v<T>
    Json& Field(const char* key, T value) {
        return Key(key).Integer(static_cast<long long>(value));
    }

    std::string Take() { return std::move(m_out); }

private:
    void Quoted(const std::string& text) {
        m_out += '"';
        ForEachCodePoint(text, [&](std::uint32_t code, std::string_view bytes) {
            switch (code) {
                case '"': m_out += "\\\""; break;
                case '\\': m_out += "\\\\"; break;
                case '\n': m_out += "\\n"; break;
                case '\r': m_out += "\\r"; break;
                case '\t': m_out += "\\t"; break;
                default:
                    if (code < 0x20 || code == 0x7F) m_out += Format("\\u%04X", code);
                    else m_out += bytes;
            }
        });
        m_out += '"';
    }

    void Separate() {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_first.empty()) return;
        if (!m_first.back()) m_out += ',';
        m_first.back() = false;
    }

    std::string m_out;
    std::vector<bool> m_first;
    bool m_afterKey = false;
};

void WriteSettings(Json& json, const Settings& settings) {
    json.Begin('{');
    if (settings.baud != 0) json.Field("baud", settings.baud);
    json.Field("data_bits", settings.dataBits)
        .Field("parity", ParityName(settings.parity))
        .Field("stop_bits", StopBitsValue(settings.stopBits))
        .Field("dtr_rts_on", settings.controlLines);
    json.End('}');
}

void WriteCounters(Json& json, const comm::ErrorCounters& counters) {
    json.Field("frame", counters.frame)
        .Field("overrun", counters.overrun)
        .Field("parity", counters.parity)
        .Field("break", counters.brk)
        .Field("buffer_overrun", counters.bufferOverrun);
}

// ---- One fact: its event name, its fields, one line of text ------------------------------------

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;  // clang before 17 deduces no aggregate's arguments

const char* EventName(const Fact& fact) {
    return std::visit(Overload{
                          [](const SequenceStarted&) { return "sequence_started"; },
                          [](const SequenceEnded&) { return "sequence_ended"; },
                          [](const RunStarted&) { return "run_started"; },
                          [](const RunEnded&) { return "run_ended"; },
                          [](const PortOpened&) { return "port_opened"; },
                          [](const CountersRead&) { return "counters"; },
                          [](const SettingsReadBack&) { return "settings_read_back"; },
                          [](const RateExchanged&) { return "rate"; },
                          [](const LineChecked&) { return "line"; },
                          [](const BridgesFound&) { return "bridges_found"; },
                          [](const BridgeChecked&) { return "bridge"; },
                      },
                      fact);
}

void WriteFields(Json& json, const Fact& fact) {
    std::visit(Overload{
                   [&](const SequenceStarted& f) {
                       json.Key("ports").Begin('{');
                       json.Field("dut", f.dut);
                       if (!f.partner.empty()) json.Field("partner", f.partner);
                       if (!f.yCablePort.empty()) json.Field("y_cable", f.yCablePort);
                       json.End('}');
                       json.Field("loopback", f.loopback).Field("y_cable", f.yCable).Field("config_memory", f.configMemory);
                   },
                   [&](const SequenceEnded& f) { json.Field("result", ResultName(f.result)).Field("status", f.status); },
                   [&](const RunStarted& f) {
                       json.Field("name", f.name);
                       if (f.dataPath) WriteSettings(json.Key("settings"), f.settings);
                   },
                   [&](const RunEnded& f) { json.Field("result", ResultName(f.result)).Field("text", f.text); },
                   [&](const PortOpened& f) {
                       json.Field("role", f.role).Field("port", f.port).Field("opened", f.opened);
                       if (!f.opened) json.Field("os_error", f.osError);
                   },
                   [&](const CountersRead& f) {
                       json.Field("role", f.role).Field("when", f.before ? "before" : "after");
                       WriteCounters(json, f.counters);
                   },
                   [&](const SettingsReadBack& f) {
                       json.Field("role", f.role);
                       WriteSettings(json.Key("asked"), f.asked);
                       json.Field("accepted", f.accepted);
                       if (f.readBack) WriteSettings(json.Key("read_back"), f.got);
                       else json.Key("read_back").Null();
                       json.Field("finding", f.finding);
                   },
                   [&](const RateExchanged& f) {
                       json.Field("baud", f.baud).Field("passed", f.passed);
                       if (!f.passed) json.Field("failure", f.failure);
                       json.Field("written", f.written).Field("received", f.received.size());
                       if (!f.passed) json.Field("expected_hex", Hex(f.expected)).Field("received_hex", Hex(f.received));
                       json.Field("settings_ms", Milliseconds(f.settingsTime))
                           .Field("write_ms", Milliseconds(f.writeTime))
                           .Field("receive_ms", Milliseconds(f.receiveTime));
                   },
                   [&](const LineChecked& f) {
                       json.Field("test", f.test)
                           .Field("line", f.raised ? "raised" : "dropped")
                           .Field("bit", f.bit)
                           .Field("status_read", f.statusRead)
                           .Field("status", f.status)
                           .Field("passed", f.passed);
                   },
                   [&](const BridgesFound& f) { json.Field("interfaces", f.interfaces).Field("matching", f.matching); },
                   [&](const BridgeChecked& f) {
                       json.Field("usb_id", Format("%04x:%04x", f.vendorId, f.productId))
                           .Field("manufacturer", f.manufacturer)
                           .Field("product", f.product)
                           .Field("serial_number", f.serialNumber)
                           .Field("location", f.location)
                           .Field("instance_id", f.instanceId)
                           .Field("passed", f.passed);
                       if (!f.passed) json.Field("failure", f.failure);
                       if (f.checksums) {
                           json.Field("stored_checksum", HexWord(f.stored, 8)).Field("computed_checksum", HexWord(f.computed, 8));
                       }
                   },
               },
               fact);
}

// One line of plain text for the fact, as a JUnit body or log shows it; empty for the facts
// that frame a run or a sequence.
std::string Describe(const Fact& fact) {
    return std::visit(
        Overload{
            [](const SequenceStarted&) { return std::string(); },
            [](const SequenceEnded&) { return std::string(); },
            [](const RunStarted&) { return std::string(); },
            [](const RunEnded&) { return std::string(); },
            [](const PortOpened& f) {
                return f.opened ? f.role + " " + f.port + " opened"
                                : f.role + " " + f.port + Format(" could not be opened (system error %u)", f.osError);
            },
            [](const CountersRead&) { return std::string(); },  // shown as the difference, see below
            [](const SettingsReadBack& f) {
                std::string text = f.role + " was asked for " + SettingsText(f.asked);
                text += f.accepted ? " and accepted" : " and refused";
                if (f.readBack) text += "; in force: " + SettingsText(f.got);
                return f.finding.empty() ? text : text + ": " + f.finding;
            },
            [](const RateExchanged& f) {
                std::string text = Format("%u baud: ", f.baud);
                text += f.passed ? "passed" : "failed: " + f.failure;
                text += Format(" (%u bytes written, %zu of %zu received; settings %.1f ms, write %.1f ms, receive %.1f ms)",
                               f.written, f.received.size(), f.expected.size(), Milliseconds(f.settingsTime),
                               Milliseconds(f.writeTime), Milliseconds(f.receiveTime));
                if (!f.passed) text += "\n  expected: " + BytesText(f.expected) + "\n  received: " + BytesText(f.received);
                return text;
            },
            [](const LineChecked& f) {
                std::string text = f.test + ": ";
                if (!f.statusRead) text += "the modem status could not be read (taken as all lines off); ";
                text += Format("status bit %s is %s with the line %s (modem status %s): ", HexWord(f.bit, 4).c_str(),
                               (f.status & f.bit) != 0 ? "on" : "off", f.raised ? "raised" : "dropped",
                               HexWord(f.status, 4).c_str());
                return text + (f.passed ? "passed" : "failed");
            },
            [](const BridgesFound& f) {
                if (f.interfaces == 0) return std::string("no bridge interface is present");
                return Format("%u bridge interfaces present, %u of them bridges with the build's USB IDs", f.interfaces,
                              f.matching);
            },
            [](const BridgeChecked& f) {
                std::string text = Format("bridge %04x:%04x", f.vendorId, f.productId);
                text += " \"" + f.manufacturer + "\" \"" + f.product + "\" serial \"" + f.serialNumber + "\" at " +
                        f.location + " (" + f.instanceId + "): ";
                text += f.passed ? "passed" : "failed: " + f.failure;
                if (f.checksums) text += "; stored checksum " + HexWord(f.stored, 8) + ", computed " + HexWord(f.computed, 8);
                return text;
            },
        },
        fact);
}

// ---- Entries grouped into sequences and runs -------------------------------------------------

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

    int Number() const { return start->sequence; }
    const SequenceStarted& Started() const { return std::get<SequenceStarted>(start->fact); }
    const SequenceEnded* Ended() const { return end != nullptr ? &std::get<SequenceEnded>(end->fact) : nullptr; }
};

std::vector<SequenceModel> Group(const std::vector<Entry>& entries) {
    std::vector<SequenceModel> sequences;
    auto sequenceOf = [&](int number) -> SequenceModel* {
        for (auto it = sequences.rbegin(); it != sequences.rend(); ++it)
            if (it->Number() == number) return &*it;
        return nullptr;
    };
    for (const Entry& entry : entries) {
        if (std::holds_alternative<SequenceStarted>(entry.fact)) {
            sequences.push_back(SequenceModel{&entry, nullptr, {}});
            continue;
        }
        SequenceModel* sequence = sequenceOf(entry.sequence);
        if (sequence == nullptr) continue;  // recorded before any sequence began
        if (std::holds_alternative<SequenceEnded>(entry.fact)) {
            sequence->end = &entry;
            continue;
        }
        if (entry.run == 0) continue;
        if (std::holds_alternative<RunStarted>(entry.fact)) {
            sequence->runs.push_back(RunModel{&entry, nullptr, {}});
            continue;
        }
        RunModel* run = nullptr;
        for (auto it = sequence->runs.rbegin(); it != sequence->runs.rend() && run == nullptr; ++it)
            if (it->start->stage == entry.stage && it->start->run == entry.run && it->end == nullptr) run = &*it;
        if (run == nullptr) continue;
        if (std::holds_alternative<RunEnded>(entry.fact)) run->end = &entry;
        else run->facts.push_back(&entry);
    }
    return sequences;
}

// The counts of each role's errors between its first and last reading in the run.
std::vector<std::pair<std::string, comm::ErrorCounters>> ErrorsDuring(const RunModel& run) {
    std::map<std::string, std::pair<const CountersRead*, const CountersRead*>> readings;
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
        if (before == nullptr || after == nullptr) continue;
        // A count that went down belongs to a driver that started again (a USB bridge that left
        // the bus and came back): what it counted since is all there is.
        auto since = [](std::uint32_t first, std::uint32_t last) { return last >= first ? last - first : last; };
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

std::string ErrorsText(const std::string& role, const comm::ErrorCounters& counts) {
    if (counts == comm::ErrorCounters{}) return std::string();
    std::string text;
    auto add = [&](std::uint32_t n, const char* what) {
        if (n != 0) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(counts.frame, "frame errors");
    add(counts.parity, "parity errors");
    add(counts.overrun, "overruns");
    add(counts.bufferOverrun, "input queue overflows");
    add(counts.brk, "breaks");
    return role + " counted " + text + " during the run";
}

// The lines that tell what a run did, in order; `failedOnly` keeps the facts that explain a failure.
std::vector<std::string> RunLines(const RunModel& run, bool failedOnly) {
    std::vector<std::string> lines;
    for (const Entry* entry : run.facts) {
        if (failedOnly) {
            const Fact& fact = entry->fact;
            const bool explains = std::visit(Overload{
                                                 [](const PortOpened& f) { return !f.opened; },
                                                 [](const SettingsReadBack&) { return true; },
                                                 [](const RateExchanged& f) { return !f.passed; },
                                                 [](const LineChecked& f) { return !f.passed; },
                                                 [](const BridgesFound& f) { return f.matching == 0; },
                                                 [](const BridgeChecked& f) { return !f.passed; },
                                                 [](const auto&) { return false; },
                                             },
                                             fact);
            if (!explains) continue;
        }
        std::string line = Describe(entry->fact);
        if (!line.empty()) lines.push_back(std::move(line));
    }
    for (const auto& [role, counts] : ErrorsDuring(run)) {
        std::string line = ErrorsText(role, counts);
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

WallClock::time_point EndOf(const RunModel& run) {
    if (run.end != nullptr) return run.end->at;
    return run.facts.empty() ? run.start->at : run.facts.back()->at;
}

// The run's facts of one kind as a list under `key`; nothing when it has none.
template <typename T>
void WriteList(Json& json, const RunModel& run, const char* key) {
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

// ---- XML -------------------------------------------------------------------------------------

std::string Xml(const std::string& text) {
    std::string out;
    ForEachCodePoint(text, [&](std::uint32_t code, std::string_view bytes) {
        switch (code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no way to write the other control characters, not even escaped.
                if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') out += "\xEF\xBF\xBD";
                else out += bytes;
        }
    });
    return out;
}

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

void Collector::Record(const Entry& entry) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(entry);
}

std::vector<Entry> Collector::Entries() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) text += (text.empty() ? "" : " ") + Format("%02X", byte);
    return text;
}

std::string IsoTime(WallClock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    return Format("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
}

std::string ToJsonLine(const Entry& entry) {
    Json json;
    json.Begin('{');
    json.Field("event", EventName(entry.fact)).Field("at", IsoTime(entry.at)).Field("sequence", entry.sequence);
    if (entry.run != 0) json.Field("stage", entry.stage).Field("stage_name", entry.stageName).Field("run", entry.run);
    WriteFields(json, entry.fact);
    json.End('}');
    return json.Take();
}

std::string ToJson(const std::vector<Entry>& entries, const ReportHeader& header) {
    const std::vector<SequenceModel> sequences = Group(entries);
    Json json;
    json.Begin('{');
    json.Field("tool", header.tool);
    if (header.bench.empty()) json.Key("virtual_bench").Null();
    else json.Field("virtual_bench", header.bench);

    int passed = 0, failed = 0;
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
        json.End('}');
    }
    json.End(']');
    json.Key("summary").Begin('{');
    json.Field("sequences", static_cast<int>(sequences.size())).Field("passed", passed).Field("failed", failed);
    json.End('}');
    json.End('}');
    return json.Take() + "\n";
}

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
            cases += "    <testcase classname=\"" + Xml(ClassName(suite.stageName)) + "\" name=\"" +
                     Xml("run " + std::to_string(run->start->run) + ": " + run->Started().name) + "\" time=\"" +
                     Format("%.3f", seconds) + "\">\n";
            const RunEnded* ended = run->Ended();
            if (ended == nullptr || ended->result != Result::Passed) {
                const bool failure = ended != nullptr && ended->result == Result::Failed;
                (failure ? failures : errors) += 1;
                const std::string message = ended == nullptr ? "the run did not end"
                                            : ended->text.empty() ? (failure ? "failed" : "interrupted")
                                                                  : ended->text;
                const char* tag = failure ? "failure" : "error";
                cases += std::string("      <") + tag + " message=\"" + Xml(message) + "\" type=\"" +
                         (failure ? "failed" : ended == nullptr ? "unfinished" : "interrupted") + "\">" +
                         Xml(Joined(RunLines(*run, true))) + "</" + tag + ">\n";
            }
            const std::string log = Joined(RunLines(*run, false));
            if (!log.empty()) cases += "      <system-out>" + Xml(log) + "</system-out>\n";
            cases += "    </testcase>\n";
        }
        allTests += static_cast<int>(suite.runs.size());
        allFailures += failures;
        allErrors += errors;
        allTime += time;
        body += "  <testsuite name=\"" + Xml(suite.name) + "\" tests=\"" + std::to_string(suite.runs.size()) +
                "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                "\" skipped=\"0\" time=\"" + Format("%.3f", time) + "\" timestamp=\"" + suite.timestamp + "\">\n";
        body += "    <properties>\n      <property name=\"sequence\" value=\"" + std::to_string(suite.sequence) + "\"/>\n";
        if (!header.bench.empty()) body += "      <property name=\"virtual_bench\" value=\"" + Xml(header.bench) + "\"/>\n";
        body += "    </properties>\n" + cases + "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + Xml(header.tool) + "\" tests=\"" +
           std::to_string(allTests) + "\" failures=\"" + std::to_string(allFailures) + "\" errors=\"" +
           std::to_string(allErrors) + "\" time=\"" + Format("%.3f", allTime) + "\">\n" + body + "</testsuites>\n";
}

}  // namespace journal
