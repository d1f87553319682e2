/*
 * Turns one journal fact into JSON: EventName gives the word for its type and WriteFields its
 * contents. Both visit the same variant with one handler per type, so a new fact type does not
 * compile until it has a handler in each. The fields go straight into an object the caller has
 * already opened and must close. An absent key mostly means the value does not apply or was not
 * given, while null is kept for a port that opened without adapter facts and for settings that
 * could not be read back.
 */
#include "journal/fact_json.h"

#include <cmath>

#include "journal/report.h"
#include "journal/report_model.h"
#include "journal/text.h"

namespace journal {
namespace {

// Writes a whole object, braces included, so inside an object the caller must write the key first,
// as in WriteSettings(json.Key("asked"), ...). A baud of 0 stands for no single rate, as in a run
// that sweeps several, and is left out instead of being written as a rate of 0.
void WriteSettings(JsonWriter& json, const Settings& settings) {
    json.Begin('{');
    if (settings.baud != 0) json.Field("baud", settings.baud);
    json.Field("data_bits", settings.dataBits)
        .Field("parity", platform::comm::ParityName(settings.parity))
        .Field("stop_bits", StopBitsValue(settings.stopBits))
        .Field("dtr_rts_on", settings.controlLines);
    json.End('}');
}

// The adapter's facts, each only where the system gave it.
void WriteAdapter(JsonWriter& json, const platform::comm::AdapterFacts& adapter) {
    json.Begin('{');
    // These two helpers drop the key together with the empty value, so a reader never meets an
    // empty string or an empty array here and can take a missing key as not given.
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) json.Field(key, value);
    };
    auto list = [&](const char* key, const std::vector<std::string>& values) {
        if (values.empty()) return;
        json.Key(key).Begin('[');
        for (const std::string& value : values) json.String(value);
        json.End(']');
    };
    text("driver", adapter.driver);
    text("usb_driver", adapter.usbDriver);
    // The USB numbers are written as four-digit lower-case hex strings with leading zeros kept:
    // 0x12 becomes "0012". The test is for presence, not for a non-zero value, so an id of 0 that
    // the system did report is written as "0000".
    if (adapter.usbVendorId) json.Field("usb_vendor_id", Format("%04x", *adapter.usbVendorId));
    if (adapter.usbProductId) json.Field("usb_product_id", Format("%04x", *adapter.usbProductId));
    if (adapter.bcdDevice) json.Field("bcd_device", Format("%04x", *adapter.bcdDevice));
    text("chip", adapter.chip);
    text("serial_number", adapter.serial);
    text("manufacturer", adapter.manufacturer);
    text("product", adapter.product);
    list("by_id", adapter.byId);
    list("by_path", adapter.byPath);
    // Tested for presence as well: a timer reported as 0 ms is written, and one that was not
    // reported is left out.
    if (adapter.latencyTimerMs) json.Field("latency_timer_ms", *adapter.latencyTimerMs);
    list("hardware_ids", adapter.hardwareIds);
    json.End('}');
}

}  // namespace

// Unlike WriteSettings this opens no object: the five counts land beside whatever the caller has
// written, as with `role` and `when` in the counters event. Keys such as "parity" and "break" must
// therefore not be used by the caller in the same object.
void WriteCounters(JsonWriter& json, const platform::comm::ErrorCounters& counters) {
    json.Field("frame", counters.frame)
        .Field("overrun", counters.overrun)
        .Field("parity", counters.parity)
        .Field("break", counters.brk)
        .Field("buffer_overrun", counters.bufferOverrun);
}

// Returns string literals, so the pointer stays valid for good. The handler is picked by type and
// not by position, so the order of the list is free. Readers of the journal tell events apart by
// these words, so changing one changes the format.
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
                          [](const WireCheckStarted&) { return "wire_check_started"; },
                          [](const WireMeasured&) { return "wire_measured"; },
                          [](const WireCheckEnded&) { return "wire_check_ended"; },
                      },
                      fact);
}

// Writes the fields alone and not the event's name, which comes from EventName. Keys within one
// handler share a single object unless it opens a nested one, so they must differ from each other
// and from those the caller adds.
void WriteFields(JsonWriter& json, const Fact& fact) {
    std::visit(Overload{
                   [&](const SequenceStarted& f) {
                       // The key "y_cable" occurs twice in this event: inside "ports" it names the
                       // port and is left out when there is none, while in the outer object it
                       // holds `yCable` and is always written. The nested object keeps the two
                       // from clashing.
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
                       // A run without a data path gets no "settings" key at all, so the contents
                       // of `settings` never reach the journal as if they had been asked for.
                       if (f.dataPath) WriteSettings(json.Key("settings"), f.settings);
                   },
                   [&](const RunEnded& f) { json.Field("result", ResultName(f.result)).Field("text", f.text); },
                   [&](const PortOpened& f) {
                       json.Field("role", f.role).Field("port", f.port).Field("opened", f.opened);
                       // The system's error code is written just for a failed open, where it has a
                       // meaning.
                       if (!f.opened) json.Field("os_error", f.osError);
                       if (!f.where.empty()) json.Field("where", f.where);
                       // Three cases stay distinct: adapter facts are written whenever they are
                       // there, even for a port that failed to open; an opened port without them
                       // gets null; a failed port without them gets no key.
                       if (f.adapter) WriteAdapter(json.Key("adapter"), *f.adapter);
                       else if (f.opened) json.Key("adapter").Null();
                   },
                   [&](const CountersRead& f) {
                       json.Field("role", f.role).Field("when", f.before ? "before" : "after");
                       WriteCounters(json, f.counters);
                   },
                   [&](const SettingsReadBack& f) {
                       json.Field("role", f.role);
                       WriteSettings(json.Key("asked"), f.asked);
                       json.Field("accepted", f.accepted);
                       // `got` is written only when the read-back succeeded. Otherwise null takes
                       // its place, so that leftover or default values are not mistaken for what
                       // the driver reported.
                       if (f.readBack) WriteSettings(json.Key("read_back"), f.got);
                       else json.Key("read_back").Null();
                       json.Field("finding", f.finding);
                   },
                   [&](const RateExchanged& f) {
                       json.Field("baud", f.baud).Field("passed", f.passed);
                       if (!f.passed) json.Field("failure", f.failure);
                       // The count of received bytes is written for every rate, but the bytes
                       // themselves follow only on a failure, where expected and received can be
                       // compared. This keeps the entry of a passed rate short.
                       json.Field("written", f.written).Field("received", f.received.size());
                       if (!f.passed) json.Field("expected_hex", Hex(f.expected)).Field("received_hex", Hex(f.received));
                       json.Field("settings_ms", Milliseconds(f.settingsTime))
                           .Field("write_ms", Milliseconds(f.writeTime))
                           .Field("receive_ms", Milliseconds(f.receiveTime));
                   },
                   [&](const LineChecked& f) {
                       // The status is written even when `status_read` is false, so a reader has
                       // to look at that field before using the number.
                       json.Field("test", f.test)
                           .Field("line", f.raised ? "raised" : "dropped")
                           .Field("bit", f.bit)
                           .Field("status_read", f.statusRead)
                           .Field("status", f.status)
                           .Field("passed", f.passed);
                   },
                   [&](const BridgesFound& f) {
                       json.Field("interfaces", f.interfaces)
                           .Field("matching", f.matching)
                           .Field("undescribed", f.undescribed);
                   },
                   [&](const BridgeChecked& f) {
                       // Vendor and product are joined in one string, each padded to four hex
                       // digits: 0x12 and 0xab give "0012:00ab".
                       json.Field("usb_id", Format("%04x:%04x", f.vendorId, f.productId))
                           .Field("manufacturer", f.manufacturer)
                           .Field("product", f.product)
                           .Field("serial_number", f.serialNumber)
                           .Field("location", f.location)
                           .Field("instance_id", f.instanceId)
                           .Field("described", f.described)
                           .Field("passed", f.passed);
                       if (!f.passed) json.Field("failure", f.failure);
                       // The two checksums appear together or not at all, so a reader who finds
                       // one can compare it with the other.
                       if (f.checksums) {
                           json.Field("stored_checksum", HexWord(f.stored, 8)).Field("computed_checksum", HexWord(f.computed, 8));
                       }
                   },
                   [&](const WireCheckStarted& f) {
                       json.Field("dut", f.dut).Field("receiver", f.receiver).Field("loopback", f.loopback);
                   },
                   [&](const WireMeasured& f) {
                       json.Field("name", f.name).Field("kind", f.framing ? "framing" : "rate");
                       WriteSettings(json.Key("asked"), f.asked);
                       json.Field("sent", f.sent).Field("received", f.received).Field("pieces", f.pieces);
                       json.Field("seconds", f.seconds).Field("measurable", f.measurable);
                       // Without a usable measurement neither figure is written, and `measurable`
                       // tells the reader why. The key follows the kind of block:
                       // "bits_per_character" for framing, "baud" for a rate. The spread keeps
                       // three decimals: 0.0124 becomes ceil(12.4) / 1000 = 0.013, 0.0002 becomes
                       // 0.001, and exactly 0 stays 0.
                       if (f.measurable) {
                           // The spread rounded up to what is written, so that a small one never reads as none.
                           json.Field(f.framing ? "bits_per_character" : "baud", f.measured)
                               .Field("spread", std::ceil(f.spread * 1000) / 1000);
                       }
                       json.Field("verdict", WireVerdictName(f.verdict)).Field("text", f.text);
                   },
                   [&](const WireCheckEnded& f) { json.Field("result", WireResultName(f.verdict)).Field("text", f.text); },
               },
               fact);
}

}  // namespace journal
