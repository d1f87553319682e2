/*
 * Turns the recorded facts of a run into plain lines of text. RunLines walks the facts in order,
 * can drop those that explain no failure, and has Describe word the rest by their type. An empty
 * string from Describe or ErrorsText means there is nothing to say, and RunLines leaves it out.
 * Single counter readings are silent in this way; their difference over the run follows as closing
 * lines from ErrorsDuring. WireLine also serves the JUnit report directly, so a block reads the
 * same wherever it is told.
 */
#include "journal/run_text.h"

#include "journal/report.h"
#include "journal/text.h"

namespace journal {
namespace {

namespace comm = platform::comm;

// A baud rate of 0 is left out rather than printed. %g writes 1 and 1.5 without trailing zeros,
// and only exactly 1 takes the singular "stop bit".
std::string SettingsText(const Settings& settings) {
    std::string text = settings.baud != 0 ? std::to_string(settings.baud) + " baud, " : "";
    const double stopBits = StopBitsValue(settings.stopBits);
    text += Format("%u data bits, %s parity, %g stop bit%s", static_cast<unsigned>(settings.dataBits),
                   comm::ParityWord(settings.parity), stopBits,
                   stopBits == 1.0 ? "" : "s");
    return text + (settings.controlLines ? ", DTR and RTS on" : "");
}

}  // namespace

// Name and text are joined outside Format, whose buffer cuts everything past 159 characters; only
// the numbers go through it. The time is kept in seconds, so 0.0125 is shown as 12.5 ms.
std::string WireLine(const WireMeasured& f) {
    return f.name + ": " + WireVerdictName(f.verdict) + ": " + f.text +
           Format(" [%u sent, %u received in %u pieces over %.1f ms]", f.sent, f.received, f.pieces, f.seconds * 1e3);
}

namespace {

std::string BytesText(const std::vector<std::uint8_t>& bytes) { return bytes.empty() ? "(nothing)" : Hex(bytes); }

// The adapter's facts in one line, each only where the system gave it: "adapter: driver
// ftdi_sio, USB 0403:6001 bcdDevice 0600, chip FT232R, serial \"A10K1234\", ...".
std::string AdapterText(const comm::AdapterFacts& adapter) {
    // The parts are collected first, so that commas stand only between facts that are there.
    std::vector<std::string> parts;
    if (!adapter.driver.empty()) parts.push_back("driver " + adapter.driver);
    // Named only when it differs from the driver above, which would otherwise appear twice.
    if (!adapter.usbDriver.empty() && adapter.usbDriver != adapter.driver)
        parts.push_back("USB interface driver " + adapter.usbDriver);
    // One of the two IDs is enough, and the other becomes "?": vendor 0403 alone gives "USB
    // 0403:?". Presence is tested, not the value, so an ID of 0 is still printed as 0000.
    if (adapter.usbVendorId || adapter.usbProductId) {
        auto id = [](const std::optional<std::uint16_t>& v) { return v ? Format("%04x", *v) : std::string("?"); };
        std::string usb = "USB " + id(adapter.usbVendorId) + ":" + id(adapter.usbProductId);
        if (adapter.bcdDevice) usb += Format(" bcdDevice %04x", *adapter.bcdDevice);
        // Without any USB ID the device release has nothing to be attached to and becomes a part
        // of its own.
        parts.push_back(usb);
    } else if (adapter.bcdDevice) {
        parts.push_back(Format("bcdDevice %04x", *adapter.bcdDevice));
    }
    if (!adapter.chip.empty()) parts.push_back("chip " + adapter.chip);
    if (!adapter.manufacturer.empty()) parts.push_back("manufacturer \"" + adapter.manufacturer + "\"");
    if (!adapter.product.empty()) parts.push_back("product \"" + adapter.product + "\"");
    if (!adapter.serial.empty()) parts.push_back("serial \"" + adapter.serial + "\"");
    if (adapter.latencyTimerMs) parts.push_back(Format("latency timer %u ms", *adapter.latencyTimerMs));
    for (const std::string& link : adapter.byId) parts.push_back(link);
    for (const std::string& link : adapter.byPath) parts.push_back(link);
    if (!adapter.hardwareIds.empty()) {
        std::string ids = "hardware IDs";
        for (const std::string& id : adapter.hardwareIds) ids += " " + id;
        parts.push_back(ids);
    }
    if (parts.empty()) return "adapter: the system names nothing of it";
    std::string text = "adapter: ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
    return text;
}

// One line of plain text for the fact; empty for the facts that frame a run or a sequence.
std::string Describe(const Fact& fact) {
    // There is no catch-all here, so a new kind of fact does not compile until it gets its
    // wording. std::visit needs one return type from all the lambdas, which is why bare literals
    // are wrapped in std::string.
    return std::visit(
        Overload{
            [](const SequenceStarted&) { return std::string(); },
            [](const SequenceEnded&) { return std::string(); },
            [](const RunStarted&) { return std::string(); },
            [](const RunEnded&) { return std::string(); },
            [](const PortOpened& f) {
                // A port that did not open ends here, with the system's error and without place or
                // adapter.
                if (!f.opened) return f.role + " " + f.port + Format(" could not be opened (system error %u)", f.osError);
                std::string text = f.role + " " + f.port + " opened" + (f.where.empty() ? "" : " (" + f.where + ")");
                return f.adapter ? text + "; " + AdapterText(*f.adapter) : text;
            },
            [](const CountersRead&) { return std::string(); },  // shown as the difference, see below
            [](const SettingsReadBack& f) {
                std::string text = f.role + " was asked for " + SettingsText(f.asked);
                text += f.accepted ? " and accepted" : " and refused";
                // The settings in force are told only when they were read back, whether or not the
                // request was accepted.
                if (f.readBack) text += "; in force: " + SettingsText(f.got);
                return f.finding.empty() ? text : text + ": " + f.finding;
            },
            [](const RateExchanged& f) {
                std::string text = Format("%u baud: ", f.baud);
                text += f.passed ? "passed" : "failed: " + f.failure;
                text += Format(" (%u bytes written, %zu of %zu received; settings %.1f ms, write %.1f ms, receive %.1f ms)",
                               f.written, f.received.size(), f.expected.size(), Milliseconds(f.settingsTime),
                               Milliseconds(f.writeTime), Milliseconds(f.receiveTime));
                // Both byte dumps follow a failed rate only. They are part of the same string, so
                // one element of RunLines can span three printed lines.
                if (!f.passed) text += "\n  expected: " + BytesText(f.expected) + "\n  received: " + BytesText(f.received);
                return text;
            },
            [](const LineChecked& f) {
                std::string text = f.test + ": ";
                if (!f.statusRead) text += "the modem status could not be read (taken as all lines off); ";
                // The mask picks one line out of the whole status: bit 0x0010 in status 0x0030 is
                // "on", in 0x0020 "off". The temporaries behind c_str() live until the full
                // expression ends, after Format has copied them.
                text += Format("status bit %s is %s with the line %s (modem status %s): ", HexWord(f.bit, 4).c_str(),
                               (f.status & f.bit) != 0 ? "on" : "off", f.raised ? "raised" : "dropped",
                               HexWord(f.status, 4).c_str());
                return text + (f.passed ? "passed" : "failed");
            },
            [](const BridgesFound& f) {
                if (f.interfaces == 0) return std::string("no bridge interface is present");
                std::string text = Format("%u bridge interfaces present, %u of them bridges with the build's USB IDs",
                                          f.interfaces, f.matching);
                if (f.undescribed != 0) text += Format(", %u of which could not be described", f.undescribed);
                return text;
            },
            [](const BridgeChecked& f) {
                std::string text = Format("bridge %04x:%04x", f.vendorId, f.productId);
                // One that could not be described has no strings to show.
                if (f.described)
                    text += " \"" + f.manufacturer + "\" \"" + f.product + "\" serial \"" + f.serialNumber + "\"";
                text += " at " + f.location + " (" + f.instanceId + "): ";
                text += f.passed ? "passed" : "failed: " + f.failure;
                if (f.checksums) text += "; stored checksum " + HexWord(f.stored, 8) + ", computed " + HexWord(f.computed, 8);
                return text;
            },
            [](const WireCheckStarted& f) {
                return "wire check: the DUT " + f.dut + " sends, " +
                       (f.loopback ? "and times its own blocks behind its loopback plug" : "the partner " + f.receiver + " times");
            },
            [](const WireMeasured& f) { return WireLine(f); },
            [](const WireCheckEnded& f) { return std::string("wire check ") + WireResultName(f.verdict) + ": " + f.text; },
        },
        fact);
}

// Counters equal to a fresh ErrorCounters give an empty string, which the caller drops. Zero
// counts are skipped: 2 frame errors and 3 overruns read "2 frame errors, 3 overruns".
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

}  // namespace

// The filter applies to the facts alone; counted line errors are added at the end in both modes.
std::vector<std::string> RunLines(const RunModel& run, bool failedOnly) {
    std::vector<std::string> lines;
    for (const Entry* entry : run.facts) {
        if (failedOnly) {
            const Fact& fact = entry->fact;
            // The exact overloads win over the generic lambda, which drops the remaining kinds of
            // fact. Settings are kept even when accepted, so a failure is always told with the
            // settings asked for, if they were recorded.
            const bool explains = std::visit(Overload{
                                                 [](const PortOpened& f) { return !f.opened; },
                                                 [](const SettingsReadBack&) { return true; },
                                                 [](const RateExchanged& f) { return !f.passed; },
                                                 [](const LineChecked& f) { return !f.passed; },
                                                 [](const BridgesFound& f) {
                                                     // This fact has no verdict of its own, so the counts
                                                     // decide: 2 matching and all described is dropped, 0
                                                     // matching or 1 undescribed is kept.
                                                     return f.matching == 0 || f.undescribed != 0;
                                                 },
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

// Puts line breaks only between lines, none at the end. An empty list gives an empty string, by
// which ToJUnit knows to write no system-out. Empty lines at the front would vanish, but RunLines
// yields none.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

}  // namespace journal
