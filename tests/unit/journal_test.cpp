// The journal's writers on facts made by hand: text from devices that would break a document,
// sequences and runs that have not ended, counters that start again, the times.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "journal/journal.h"
#include "journal/report.h"
#include "sim/json.h"

namespace {

using journal::Entry;
using namespace std::chrono;

// The time is fixed, so that written text can be compared byte for byte. A stage of -1 means no
// stage and leaves the name empty; any other stage gets the same name whatever its number, so
// stage 6 also reads "Baud Rate Test" in the expected texts. The defaults suit facts of a sequence
// as a whole, and facts of a run pass a stage and a run number.
Entry At(int sequence, journal::Fact fact, int stage = -1, int run = 0) {
    Entry entry;
    entry.at = journal::WallClock::time_point(sys_days(2026y / 12 / 16) + 8h + 30min + 12s + 345ms);
    entry.sequence = sequence;
    entry.stage = stage;
    entry.stageName = stage >= 0 ? "Baud Rate Test" : "";
    entry.run = run;
    entry.fact = std::move(fact);
    return entry;
}

// A text that does not parse is recorded as a failure together with the parser's message, and a
// default value is returned so that the test can go on. Member then reports the keys that this
// value lacks.
sim::json::Value Parse(const std::string& text) {
    std::string error;
    std::optional<sim::json::Value> value = sim::json::Parse(text, "report", &error);
    EXPECT_TRUE(value.has_value()) << error << "\n" << text;
    return value.value_or(sim::json::Value{});
}

// The reference points into the object, so an object made in the same expression lasts only to the
// end of that statement. For a missing key the failure is recorded and a static null value is
// returned, which keeps the reference valid.
const sim::json::Value& Member(const sim::json::Value& object, const char* key) {
    static const sim::json::Value kNull;
    const sim::json::Member* member = object.Find(key);
    EXPECT_NE(member, nullptr) << key;
    return member != nullptr ? member->value : kNull;
}

TEST(JournalWriters, DeviceStringsNeverBreakTheDocument) {
    // What a USB string descriptor may hold, and what the document must carry for it.
    const struct {
        // The json text is what a parser gets back, after escapes are undone. Each byte that is
        // not part of well-formed UTF-8 becomes one U+FFFD (EF BF BD): the cut sequence E2 82
        // gives two of them and the encoded surrogate ED A0 80 gives three. Well-formed text of
        // two to four bytes a character comes back unchanged.
        std::string raw, json;
    } cases[] = {
        {"plain", "plain"},
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        {"line\nbreak\ttab", "line\nbreak\ttab"},
        {std::string("nul \0 and \x01 and \x7F", 15), std::string("nul \0 and \x01 and \x7F", 15)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone \xFF byte", "lone \xEF\xBF\xBD byte"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The same raw string goes through both writers: as a bridge's manufacturer into a JSON
        // line, then as a run's description and as its failure status into the JUnit document.
        journal::BridgeChecked bridge;
        bridge.manufacturer = c.raw;
        const std::string line = journal::ToJsonLine(At(1, bridge, 6, 1));
        // A reader of the event stream splits it at line ends, so a line feed inside a device
        // string has to leave as an escape. The parse that follows shows that the escape still
        // gives the original character back.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one event, one line";
        EXPECT_EQ(Member(Parse(line), "manufacturer").text, c.json) << line;

        // In XML, what 1.0 cannot carry even escaped becomes U+FFFD; the rest is escaped.
        std::vector<Entry> entries{At(1, journal::SequenceStarted{}),
                                   At(1, journal::RunStarted{"run <" + c.raw + "> & 'more'", false, {}}, 6, 1),
                                   At(1, journal::RunEnded{journal::Result::Failed, c.raw}, 6, 1)};
        const std::string xml = journal::ToJUnit(entries, {});
        // XML 1.0 allows tab, line feed and carriage return below 0x20 and no other character
        // there, not even as a character reference. Searching for a single char also finds NUL,
        // which a search for a C string could not do.
        for (char control = 0; control < 0x20; ++control) {
            if (control != '\n' && control != '\t' && control != '\r') {
                EXPECT_EQ(xml.find(control), std::string::npos) << "control " << int(control);
            }
        }
        // The case name is built from the run number and the description. The markup characters
        // put around the raw string have to arrive escaped, because the name stands in a quoted
        // attribute where a bare quote or angle bracket would end or break it.
        EXPECT_NE(xml.find("name=\"run 1: run &lt;"), std::string::npos) << xml;
        EXPECT_NE(xml.find("&gt; &amp; &apos;more&apos;\""), std::string::npos) << xml;
        // The byte FF occurs nowhere in valid UTF-8, so finding it would mean that a raw device
        // byte had passed through unreplaced.
        EXPECT_EQ(xml.find("\xFF"), std::string::npos);
    }
}

// The JSON as stations already read it, byte for byte: no spaces, upper-case \u escapes (DEL
// too, \b and \f among them), UTF-8 as it is, and times without trailing zeros.
TEST(JournalWriters, JsonIsWrittenInOneForm) {
    journal::BridgeChecked bridge;
    const std::string line = journal::ToJsonLine(At(1, bridge, 6, 1));
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means that the
    // line begins with exactly this text. It pins the order of the members as well as their form.
    // The bridge is a default one, so its IDs are written as 0000:0000 and its empty manufacturer
    // is still present.
    EXPECT_EQ(line.rfind("{\"event\":\"bridge\",\"at\":\"2026-12-16T08:30:12.345Z\",\"sequence\":1,\"stage\":6,"
                         "\"stage_name\":\"Baud Rate Test\",\"run\":1,\"usb_id\":\"0000:0000\",\"manufacturer\":\"\",",
                         0),
              0u)
        << line;
    // The last character is the closing brace, so the line brings no line end with it.
    EXPECT_EQ(line.back(), '}');

    const struct {
        std::string raw, written;
    } strings[] = {
        {"\b\f", "\\u0008\\u000C"},
        {"esc \x1B del \x7F us \x1F", "esc \\u001B del \\u007F us \\u001F"},
        {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
        {"slash / quote \" backslash \\", "slash / quote \\\" backslash \\\\"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : strings) {
        bridge.manufacturer = c.raw;
        const std::string text = journal::ToJsonLine(At(1, bridge, 6, 1));
        // The closing quote and comma belong to the text searched for, so characters left over
        // after the string would be noticed.
        EXPECT_NE(text.find("\"manufacturer\":\"" + c.written + "\","), std::string::npos) << text;
    }

    // Microseconds are written as milliseconds with at most three decimals: 1500 becomes 1.5, 10
    // becomes 0.01, and 3000 becomes 3 with no decimal point.
    const struct {
        long long micros;
        const char* written;
    } times[] = {
        {0, "0"}, {1, "0.001"}, {10, "0.01"}, {1500, "1.5"}, {3000, "3"}, {123456789, "123456.789"},
    };
    for (const auto& c : times) {
        journal::RateExchanged rate;
        rate.baud = 9600;
        rate.passed = true;
        rate.settingsTime = microseconds(c.micros);
        const std::string text = journal::ToJsonLine(At(1, rate, 0, 1));
        // The comma after the number ends the match. Without it, an expected "3" would also be
        // found in "3.000" or "30".
        EXPECT_NE(text.find(std::string("\"settings_ms\":") + c.written + ","), std::string::npos) << text;
    }
}

// The journal can be written while a sequence is still going, so the entries here have starts but
// no ends. The first run belongs to sequence 0, before any sequence began, and must not show up in
// the report.
TEST(JournalWriters, WhatHasNotEndedIsShownAsRunning) {
    journal::RateExchanged rate;
    rate.baud = 9600;
    rate.passed = true;
    const std::vector<Entry> entries{
        At(0, journal::RunStarted{"before any sequence", false, {}}, 0, 1),  // not part of a sequence
        At(1, journal::SequenceStarted{"COM1", "COM2", "", false, false, false}),
        At(1, journal::RunStarted{"8 data bits, no parity, 1 stop bit", true, {}}, 0, 1),
        At(1, rate, 0, 1),
    };
    const sim::json::Value report = Parse(journal::ToJson(entries, {"quintara-cli", ""}));
    // The header names no bench, and the member is then written as null instead of being left out.
    EXPECT_TRUE(Member(report, "virtual_bench").IsNull());
    const auto& sequences = Member(report, "sequences").items;
    ASSERT_EQ(sequences.size(), 1u);
    EXPECT_EQ(Member(sequences[0], "result").text, "running");
    const auto& runs = Member(sequences[0], "runs").items;
    // Two runs were recorded but only the one with sequence number 1 is listed. Its finished rate
    // is already there although the run has no end time.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Member(runs[0], "result").text, "running");
    EXPECT_TRUE(Member(runs[0], "ended").IsNull());
    EXPECT_EQ(Member(runs[0], "rates").items.size(), 1u);
    const sim::json::Value& summary = Member(report, "summary");
    // The sequence counts in the total but neither as passed nor as failed, so the total may be
    // larger than the sum of the results while something is still running.
    EXPECT_EQ(Member(summary, "sequences").number, 1);
    EXPECT_EQ(Member(summary, "passed").number + Member(summary, "failed").number, 0);

    // JUnit: a run without an end is an error of its own kind, not a pass.
    const std::string xml = journal::ToJUnit(entries, {});
    EXPECT_NE(xml.find("<error message=\"the run did not end\" type=\"unfinished\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("errors=\"1\""), std::string::npos) << xml;
}

TEST(JournalWriters, ErrorsDuringARunAreTheDifferenceOfItsReadings) {
    platform::comm::ErrorCounters before, after;
    // Frame and parity errors rose, from 5 to 8 and from 2 to 5, so each gives 3. The break count
    // fell from 7 to 2, which can only mean that it began again at 0; its later reading, 2, is
    // then taken as the count for the run, where a plain subtraction would give -5 or wrap round.
    before.frame = 5;
    after.frame = 8;
    before.parity = 2;
    after.parity = 5;
    before.brk = 7;  // the driver started again: counts from 0
    after.brk = 2;
    const std::vector<Entry> entries{
        At(1, journal::SequenceStarted{}),
        At(1, journal::RunStarted{"run", false, {}}, 0, 1),
        At(1, journal::CountersRead{"partner", true, before}, 0, 1),
        At(1, journal::CountersRead{"partner", false, after}, 0, 1),
        At(1, journal::RunEnded{journal::Result::Failed, "DUT Failed Baud Rate Test Procedures"}, 0, 1),
    };
    const sim::json::Value report = Parse(journal::ToJson(entries, {}));
    const auto& run = Member(Member(report, "sequences").items.at(0), "runs").items.at(0);
    const auto& during = Member(run, "errors_during_run").items;
    // Readings were recorded for the partner alone, so there is one entry. The flag in
    // CountersRead tells the reading before the run (true) from the one after it (false).
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(Member(during[0], "frame").number, 3);
    EXPECT_EQ(Member(during[0], "parity").number, 3);
    EXPECT_EQ(Member(during[0], "break").number, 2);
    EXPECT_NE(journal::ToJUnit(entries, {}).find("partner counted 3 frame errors, 3 parity errors, 2 breaks during the run"),
              std::string::npos);
}

// A local port's adapter in both reports and the JSON line, each fact only where the system gave
// one: an FTDI converter with its facts, a pty the system says nothing of, a port that did not open.
TEST(JournalWriters, EachPortShowsItsAdapterWhereTheSystemDescribesIt) {
    // Only some of the facts are set. The manufacturer, product, path and hardware IDs are left
    // out on purpose, because the test later checks that facts the system did not give are missing
    // from the report.
    platform::comm::AdapterFacts ftdi;
    ftdi.driver = ftdi.usbDriver = "ftdi_sio";
    ftdi.usbVendorId = 0x0403;
    ftdi.usbProductId = 0x6001;
    ftdi.bcdDevice = 0x0600;
    ftdi.chip = "FT232R";
    ftdi.serial = "A10K1234";
    ftdi.byId = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"};
    ftdi.latencyTimerMs = 16;
    // The three ports cover the three forms that the adapter member takes: an object for a port
    // with facts, null for a port that opened without any, and no member at all for a port that
    // did not open. A reader can so tell "nothing known" from "never opened".
    journal::PortOpened dut{"DUT", "COM33", true, 0, ""};
    dut.adapter = ftdi;
    const journal::PortOpened partner{"partner", "/dev/pts/4", true, 0, ""};
    const journal::PortOpened missing{"Y-cable", "COM35", false, 2, ""};
    const std::vector<Entry> entries{
        At(1, journal::SequenceStarted{"COM33", "/dev/pts/4", "", false, false, false}),
        At(1, journal::RunStarted{"run", false, {}}, 0, 1),
        At(1, dut, 0, 1),
        At(1, partner, 0, 1),
        At(1, missing, 0, 1),
        At(1, journal::RunEnded{journal::Result::Passed, "done"}, 0, 1),
    };
    const sim::json::Value report = Parse(journal::ToJson(entries, {}));
    const auto& ports = Member(Member(Member(report, "sequences").items.at(0), "runs").items.at(0), "ports").items;
    ASSERT_EQ(ports.size(), 3u);
    const sim::json::Value& adapter = Member(ports[0], "adapter");
    EXPECT_EQ(Member(adapter, "driver").text, "ftdi_sio");
    // The USB numbers are written as text of four hexadecimal digits, so 0x0403 keeps its leading
    // zero and is not turned into the decimal 1027. The latency timer is a quantity and stays a
    // number.
    EXPECT_EQ(Member(adapter, "usb_vendor_id").text, "0403");
    EXPECT_EQ(Member(adapter, "usb_product_id").text, "6001");
    EXPECT_EQ(Member(adapter, "bcd_device").text, "0600");
    EXPECT_EQ(Member(adapter, "chip").text, "FT232R");
    EXPECT_EQ(Member(adapter, "serial_number").text, "A10K1234");
    EXPECT_EQ(Member(adapter, "latency_timer_ms").number, 16);
    ASSERT_EQ(Member(adapter, "by_id").items.size(), 1u);
    EXPECT_EQ(Member(adapter, "by_id").items[0].text, ftdi.byId[0]);
    for (const char* unknown : {"manufacturer", "product", "by_path", "hardware_ids"})
        EXPECT_EQ(adapter.Find(unknown), nullptr) << unknown << ": the system gave none";
    EXPECT_TRUE(Member(ports[1], "adapter").IsNull()) << "opened, and the system says nothing of it";
    EXPECT_EQ(ports[2].Find("adapter"), nullptr) << "not opened";
    // entries[2] is the DUT's PortOpened, so the same adapter object is also checked in the line
    // written for that single event.
    EXPECT_EQ(Member(Parse(journal::ToJsonLine(entries[2])), "adapter").Find("chip")->value.text, "FT232R");

    const std::string xml = journal::ToJUnit(entries, {});
    // The line end after the by-id path shows that nothing follows the known facts, such as an
    // empty label for an unknown one. The quotes round the serial number are escaped because they
    // stand in XML text.
    EXPECT_NE(xml.find("DUT COM33 opened; adapter: driver ftdi_sio, USB 0403:6001 bcdDevice 0600, chip FT232R, serial "
                       "&quot;A10K1234&quot;, latency timer 16 ms, " + ftdi.byId[0] + "\n"),
              std::string::npos)
        << xml;
    // The line ends straight after "opened", so a port without facts gets no adapter part.
    EXPECT_NE(xml.find("partner /dev/pts/4 opened\n"), std::string::npos) << xml;
}

TEST(JournalWriters, EachResultHasOneWordInTheReportAndTheRunnersSummary) {
    // quintara-cli's summary line names a sequence's result with the word its report uses.
    const struct {
        journal::Result result;
        const char* word;
    } cases[] = {
        {journal::Result::Passed, "passed"},
        {journal::Result::Failed, "failed"},
        {journal::Result::Interrupted, "interrupted"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(journal::ResultName(c.result), c.word);
        // The sequence has an end but no runs, so the result in the report can only come from
        // SequenceEnded.
        const std::vector<Entry> entries{At(1, journal::SequenceStarted{"COM1", "COM2", "", false, false, false}),
                                         At(1, journal::SequenceEnded{c.result, "status"})};
        const sim::json::Value report = Parse(journal::ToJson(entries, {"quintara-cli", ""}));
        const auto& sequences = Member(report, "sequences").items;
        ASSERT_EQ(sequences.size(), 1u);
        // Both sides are tied to the same function, and the check above ties that function to the
        // literal word. Changing a word therefore means changing it in this table too.
        EXPECT_EQ(Member(sequences[0], "result").text, journal::ResultName(c.result)) << c.word;
    }
}

// A bridge that could not be described is named in both reports by its instance ID and location,
// with why it was not read, and the search's counts say how many such bridges there were.
TEST(JournalWriters, ABridgeThatCouldNotBeDescribedIsNamedWithWhy) {
    // The described bridge has its strings and a passed check. It is recorded after the
    // undescribed one, and the report's list has to keep that order.
    journal::BridgeChecked good;
    good.vendorId = 0xF0A5;
    good.productId = 0x5A17;
    good.manufacturer = "Halvern";
    good.product = "Bridge";
    good.serialNumber = "SN1";
    good.location = "Port_#1-1.Hub_#0001";
    good.instanceId = "USB\\VID_F0A5&PID_5A17&MI_00\\1-1";
    good.passed = true;
    good.checksums = true;
    // The three descriptor strings are left empty, as they could not be read. What still
    // identifies the bridge is its USB IDs, its location and its instance ID. The passed flag is
    // not set and is written as false.
    journal::BridgeChecked composite;
    composite.vendorId = 0xF0A5;
    composite.productId = 0x5A17;
    composite.location = "Port_#1-4.Hub_#0001";
    composite.instanceId = "USB\\VID_F0A5&PID_5A17&MI_00\\1-4";
    composite.described = false;
    composite.failure = "its configuration could not be described: why";
    const std::vector<Entry> entries{
        At(1, journal::SequenceStarted{}),
        At(1, journal::RunStarted{"configuration memory of the bridges", false, {}}, 6, 1),
        At(1, journal::BridgesFound{2, 2, 1}, 6, 1),
        At(1, composite, 6, 1),
        At(1, good, 6, 1),
        At(1, journal::RunEnded{journal::Result::Failed, "Device Configuration Checksum Error ...."}, 6, 1),
    };

    const std::string found = journal::ToJsonLine(entries[2]);
    EXPECT_NE(found.find("\"event\":\"bridges_found\""), std::string::npos) << found;
    // Taking the text from "interfaces" to the end of the line pins the last three members, their
    // order and the closing brace in one comparison. The counts overlap: the one undescribed
    // bridge is among the two that match.
    EXPECT_EQ(found.substr(found.find("\"interfaces\"")), "\"interfaces\":2,\"matching\":2,\"undescribed\":1}");
    const std::string line = journal::ToJsonLine(entries[3]);
    // Each backslash of the instance ID is doubled by JSON and doubled again by the C++ literal,
    // hence four in the source. The failure is the last member, so the brace closes the text
    // searched for.
    EXPECT_NE(line.find("\"instance_id\":\"USB\\\\VID_F0A5&PID_5A17&MI_00\\\\1-4\",\"described\":false,\"passed\":false,"
                        "\"failure\":\"its configuration could not be described: why\"}"),
              std::string::npos)
        << line;
    EXPECT_NE(journal::ToJsonLine(entries[4]).find("\"described\":true,\"passed\":true,"), std::string::npos);

    const sim::json::Value report = Parse(journal::ToJson(entries, {}));
    const auto& run = Member(Member(report, "sequences").items.at(0), "runs").items.at(0);
    const auto& search = Member(run, "bridges_found").items;
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(Member(search[0], "matching").number, 2);
    EXPECT_EQ(Member(search[0], "undescribed").number, 1);
    const auto& bridges = Member(run, "bridges").items;
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_FALSE(Member(bridges[0], "described").boolean);
    EXPECT_EQ(Member(bridges[0], "instance_id").text, composite.instanceId);
    EXPECT_EQ(Member(bridges[0], "location").text, composite.location);
    EXPECT_EQ(Member(bridges[0], "failure").text, composite.failure);
    EXPECT_TRUE(Member(bridges[1], "described").boolean);

    // The failure's body names the bridge that was not read, without strings it does not have;
    // the passed one is in the run's output only.
    const std::string xml = journal::ToJUnit(entries, {});
    // The text ends with the closing failure tag right after the undescribed bridge, which proves
    // that the passed bridge is not listed in the failure. The USB IDs in the sentence are lower
    // case, while the instance ID keeps its own spelling. With no strings to show, the sentence
    // goes from the IDs directly to the location.
    const std::string body =
        "2 bridge interfaces present, 2 of them bridges with the build&apos;s USB IDs, 1 of which could not be described\n"
        "bridge f0a5:5a17 at Port_#1-4.Hub_#0001 (USB\\VID_F0A5&amp;PID_5A17&amp;MI_00\\1-4): failed: its "
        "configuration could not be described: why</failure>";
    EXPECT_NE(xml.find(body), std::string::npos) << xml;
    EXPECT_NE(xml.find("bridge f0a5:5a17 &quot;Halvern&quot; &quot;Bridge&quot; serial &quot;SN1&quot; at "
                       "Port_#1-1.Hub_#0001 (USB\\VID_F0A5&amp;PID_5A17&amp;MI_00\\1-1): passed"),
              std::string::npos)
        << xml;
}

// The wire check after a sequence: a result of its own beside the sequence's, whose blocks the
// JSON lists and JUnit makes test cases of; a block not shown is skipped there, never passed.
TEST(JournalWriters, TheWireCheckIsReportedBesideTheSequence) {
    // Builds a block as it stands after measuring. The measured value is 10 bits a character for a
    // framing block and 57600 baud for a rate block, whatever the verdict says: the writers copy a
    // verdict and do not work it out again, so the numbers need not agree with it.
    const auto block = [](const char* name, bool framing, journal::WireVerdict verdict, const char* text) {
        journal::WireMeasured m;
        m.name = name;
        m.framing = framing;
        m.asked.baud = 115200;
        m.sent = m.received = 4096;
        m.pieces = 4000;
        m.seconds = 0.355;
        // A block with the verdict NotShown counts as not measurable, although a value is filled
        // in. The report must then leave that value out.
        m.measurable = verdict != journal::WireVerdict::NotShown;
        m.measured = framing ? 10.0 : 57600.0;
        m.spread = 0.0001;
        m.verdict = verdict;
        m.text = text;
        return m;
    };
    // A character is one start bit, the data bits, the parity bit if there is one, and the stop
    // bits: 1 + 8 + 1 + 1 = 11 for this framing, and 10 without parity. With 7 data bits and even
    // parity the sum is again 10, the same as for 8 data bits without parity, which is why a
    // length alone may not decide.
    const char* failedText = "the DUT sent 10 bits a character where 8 data bits, even parity, 1 stop bit needs 11";
    const std::vector<Entry> entries{
        At(1, journal::SequenceStarted{"COM4", "", "", true, false, false}),
        At(1, journal::WireCheckStarted{"COM4", "COM4", true}),
        At(1, block("115200 baud", false, journal::WireVerdict::Shown, "115200 baud, within 2 %")),
        At(1, block("8 data bits, even parity, 1 stop bit at 115200 baud", true, journal::WireVerdict::Failed, failedText)),
        At(1, block("7 data bits, even parity, 1 stop bit at 115200 baud", true, journal::WireVerdict::NotShown,
                    "not shown: the length cannot tell them apart")),
        At(1, journal::WireCheckEnded{journal::WireVerdict::Failed, failedText}),
        At(1, journal::SequenceEnded{journal::Result::Passed, "All Test has completed Successfully..."}),
    };
    const sim::json::Value report = Parse(journal::ToJson(entries, {}));
    const auto& sequence = Member(report, "sequences").items.at(0);
    // The dialog's result and text stand as they were.
    EXPECT_EQ(Member(sequence, "result").text, "passed");
    EXPECT_EQ(Member(sequence, "status").text, "All Test has completed Successfully...");
    // Blocks of the wire check are not runs, so the sequence's own list stays empty.
    EXPECT_TRUE(Member(sequence, "runs").items.empty());
    const auto& wire = Member(sequence, "wire_check");
    EXPECT_EQ(Member(wire, "result").text, "failed");
    EXPECT_EQ(Member(wire, "text").text, failedText);
    EXPECT_EQ(Member(wire, "receiver").text, "COM4");
    const auto& blocks = Member(wire, "blocks").items;
    ASSERT_EQ(blocks.size(), 3u);
    // This is the measured rate. The asked rate was 115200, so a writer that took the wrong field
    // would be caught.
    EXPECT_EQ(Member(blocks[0], "baud").number, 57600);
    EXPECT_EQ(Member(blocks[1], "bits_per_character").number, 10);
    EXPECT_GT(Member(blocks[1], "spread").number, 0);  // rounded up, never to none
    EXPECT_EQ(Member(blocks[2], "verdict").text, "not shown");
    // No number is given for a block that could not be measured. A reader has to test for the
    // member before using it.
    EXPECT_EQ(blocks[2].Find("bits_per_character"), nullptr);
    const auto& checks = Member(Member(report, "summary"), "wire_checks");
    // Wire checks have counts of their own in the summary. The failed check adds one there while
    // the sequence still counts as passed, so the two must not be added together.
    EXPECT_EQ(Member(checks, "failed").number, 1);
    EXPECT_EQ(Member(Member(report, "summary"), "passed").number, 1);

    const std::string xml = journal::ToJUnit(entries, {});
    // Each block is a test case of a separate suite: one passed, one failed and one skipped make
    // three. A failure here does not touch the suites of the sequence's stages.
    EXPECT_NE(xml.find("<testsuite name=\"Wire Check\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(std::string("<failure message=\"") + failedText + "\" type=\"failed\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"not shown: the length cannot tell them apart\"/>"), std::string::npos) << xml;

    // The event line names the fact.
    EXPECT_NE(journal::ToJsonLine(entries[5]).find("\"event\":\"wire_check_ended\""), std::string::npos);
    // The word for a wire result differs from the verdict's own name: Shown is reported as
    // "passed", but NotShown stays "not shown" so that it cannot be taken for either a pass or a
    // failure.
    EXPECT_STREQ(journal::WireResultName(journal::WireVerdict::Shown), "passed");
    EXPECT_STREQ(journal::WireResultName(journal::WireVerdict::NotShown), "not shown");
}

TEST(JournalWriters, TimesAndBytes) {
    EXPECT_EQ(journal::IsoTime(At(0, journal::SequenceStarted{}).at), "2026-12-16T08:30:12.345Z");
    // The last millisecond of a year checks that no field is rounded up, since a carry here would
    // change the time, the day and the year together.
    EXPECT_EQ(journal::IsoTime(journal::WallClock::time_point(sys_days(1999y / 12 / 31) + 23h + 59min + 59s + 999ms)),
              "1999-12-31T23:59:59.999Z");
    // Every byte takes two upper-case digits, so 0x0A is "0A". The spaces stand between bytes
    // only, and an empty list gives an empty text.
    EXPECT_EQ(journal::Hex({0x48, 0x00, 0xFF, 0x0A}), "48 00 FF 0A");
    EXPECT_EQ(journal::Hex({}), "");
}

// A run's thread leaves nothing of the journal to be destroyed when it ends. A thread_local with
// a destructor is not safe on the Windows build: mingw-w64's GCC frees a thread's emulated TLS
// before it runs those destructors, so one ran on freed memory, and when another thread had
// been given that memory in between, freed a pointer made of its data (the wine crash in
// RtlFreeHeap of docs/reliability.md). Short runs on threads that end while another thread
// allocates and fills blocks of the same size make that reuse likely: with the thread_locals of
// before, these 200 crashed under wine every time, within a few seconds.
TEST(JournalThreads, RunsOnThreadsThatEndWhileOthersAllocateLeaveNothingBehind) {
    // The counts are atomic because Record runs on the thread that makes the entry, while the test
    // reads them on its own thread. Counting starts and ends separately shows that neither event
    // is lost when its thread ends right after it.
    struct Counter : journal::Recorder {
        std::atomic<int> started{0}, ended{0};
        void Record(const journal::Entry& entry) override {
            if (std::holds_alternative<journal::RunStarted>(entry.fact)) ++started;
            if (std::holds_alternative<journal::RunEnded>(entry.fact)) ++ended;
        }
    } counter;
    journal::Install(&counter);
    std::atomic<bool> stop{false};
    // Each round allocates 64 strings, fills them and frees them again. The text is too long to be
    // kept inside the string object, so each string also takes a character buffer from the heap,
    // and blocks of more than one size are in motion.
    std::thread churn([&] {
        std::vector<std::wstring*> blocks;
        while (!stop.load()) {
            for (int i = 0; i < 64; ++i) blocks.push_back(new std::wstring(L"Device 7 Bits Data Test Started..."));
            for (std::wstring* block : blocks) delete block;
            blocks.clear();
        }
    });
    constexpr int kRuns = 200;
    // Each thread is joined before the next one starts, so there are 200 separate thread ends, one
    // after another, while the other thread keeps allocating throughout.
    for (int i = 0; i < kRuns; ++i) {
        std::thread([] {
            // The scope must be a named object. A temporary would be destroyed at the end of its
            // statement, before EndRun is called inside the run.
            journal::RunScope run(1, "Data Bits Test", 2, journal::RunStarted{"7 data bits, no parity, 1 stop bit", false, {}});
            journal::EndRun(journal::Result::Passed, "Device 7 Bits Data Test Started...");
        }).join();
    }
    // The flag has to be set before the join, or the allocating thread would loop for ever and the
    // join would not return.
    stop.store(true);
    churn.join();
    // The recorder is a local object, so it is taken out of the journal before it goes out of
    // scope. All run threads have been joined by then, so none can still be recording to it.
    journal::Install(nullptr);
    EXPECT_EQ(counter.started.load(), kRuns);
    EXPECT_EQ(counter.ended.load(), kRuns);
}

}  // namespace

namespace {

// A data-path run at even parity on a DUT and a partner whose adapters are given, with one rate
// exchanged and the DUT's counters read.
std::vector<Entry> EvenParityRun(std::optional<platform::comm::AdapterFacts> dut,
                                 std::optional<platform::comm::AdapterFacts> partner, std::string partnerWhere = "") {
    // Only the parity is set here; 8 data bits and 1 stop bit are the defaults, and the rate comes
    // from the RateExchanged entry. Counters are read on the DUT alone, so a run gives nine pieces
    // of evidence: five for the DUT (rate, three for the framing, error counts) and four for the
    // partner. An adapter without a value stands for a port that the system does not describe, and
    // a non-empty partnerWhere makes the partner a remote port.
    journal::RunStarted started{"8 data bits, even parity, 1 stop bit", true, {}};
    started.settings.parity = platform::comm::EVENPARITY;
    journal::PortOpened dutPort{"DUT", "COM33", true, 0, ""};
    dutPort.adapter = std::move(dut);
    journal::PortOpened partnerPort{"partner", "COM34", true, 0, std::move(partnerWhere)};
    partnerPort.adapter = std::move(partner);
    journal::RateExchanged rate;
    rate.baud = 9600;
    rate.passed = true;
    return {
        At(1, journal::SequenceStarted{"COM33", "COM34", "", false, false, false}),
        At(1, started, 2, 2),
        At(1, dutPort, 2, 2),
        At(1, partnerPort, 2, 2),
        At(1, journal::CountersRead{"DUT", true, {}}, 2, 2),
        At(1, rate, 2, 2),
        At(1, journal::CountersRead{"DUT", false, {}}, 2, 2),
        At(1, journal::RunEnded{journal::Result::Passed, "\"EVEN Parity\" Test has Started ..."}, 2, 2),
    };
}

// Names only the driver, which is what the evidence is chosen by. The usbDriver text may be empty,
// as for an 8250 port.
platform::comm::AdapterFacts Driven(const char* driver, const char* usbDriver) {
    platform::comm::AdapterFacts facts;
    facts.driver = driver;
    facts.usbDriver = usbDriver;
    return facts;
}

}  // namespace

TEST(JournalWriters, EachSettingOfARunHasItsEvidenceAndTheReportsSayWhatWasNotProven) {
    // A CH340 DUT against an 8250 partner: the DUT's rate, framing and counts are not shown.
    const std::vector<Entry> entries = EvenParityRun(Driven("ch341-uart", "ch341"), Driven("serial", ""));
    const sim::json::Value report = Parse(journal::ToJson(entries, {}));
    const sim::json::Value& run = Member(Member(report, "sequences").items.at(0), "runs").items.at(0);
    struct Said {
        std::string role, value, proof, inReason;
    };
    // The order is the DUT's settings first and then the partner's, each in the order in which the
    // driver table judges them. Later tests use these positions: 0 is the DUT's rate, 1 to 3 its
    // framing, 4 its error counts, and 5 to 8 belong to the partner.
    const std::vector<Said> expected{
        {"DUT", "9600 baud", "not shown on this adapter", "clamps"},
        {"DUT", "8 data bits", "not shown on this adapter", "0x30"},
        {"DUT", "even parity", "not shown on this adapter", "0x30"},
        {"DUT", "1 stop bit", "not shown on this adapter", "0x30"},
        {"DUT", "error counts", "not shown on this adapter", "no error counters"},
        {"partner", "9600 baud", "read back", "divisor"},
        {"partner", "8 data bits", "read back", "line-control register"},
        {"partner", "even parity", "read back", "line-control register"},
        {"partner", "1 stop bit", "read back", "line-control register"},
    };
    const auto& evidence = Member(run, "evidence").items;
    ASSERT_EQ(evidence.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Member(evidence[i], "role").text, expected[i].role) << i;
        EXPECT_EQ(Member(evidence[i], "value").text, expected[i].value) << i;
        EXPECT_EQ(Member(evidence[i], "proof").text, expected[i].proof) << i;
        EXPECT_NE(Member(evidence[i], "reason").text.find(expected[i].inReason), std::string::npos) << i;
        // All nine entries are decided by a row of the driver table, so each one carries a source,
        // and it starts with the driver's path.
        EXPECT_EQ(Member(evidence[i], "source").text.rfind("drivers/", 0), 0u) << i;
    }
    const auto& notProven = Member(run, "not_proven").items;
    // The list has one sentence for each of the DUT's five unproven settings and a closing one
    // about the result. Index 2 is therefore the parity and index 5 the closing sentence. The
    // partner adds nothing, as read-back counts as proof for it.
    ASSERT_EQ(notProven.size(), 6u) << "five settings, and what the result then rests on";
    EXPECT_EQ(notProven[2].text.rfind("not proven: DUT COM33 even parity is not shown on this adapter: on chips before "
                                      "version 0x30",
                                      0),
              0u)
        << notProven[2].text;
    EXPECT_NE(notProven[5].text.find("(passed) is the dialog's rule alone"), std::string::npos) << notProven[5].text;
    // The summary says it again for the whole report, each line with its run.
    const auto& summary = Member(Member(report, "summary"), "not_proven").items;
    ASSERT_EQ(summary.size(), 6u);
    // The summary repeats a sentence word for word with its place put in front, because a reader
    // of the summary does not see which run it came from.
    EXPECT_EQ(summary[2].text, "sequence 1, Baud Rate Test run 2: " + notProven[2].text);
    EXPECT_NE(summary[5].text.find("on the dialog's rule alone"), std::string::npos) << summary[5].text;

    const std::string xml = journal::ToJUnit(entries, {});
    EXPECT_NE(xml.find("evidence: partner COM34 even parity: read back: it programs the line-control register"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("not proven: DUT COM33 even parity is not shown on this adapter"), std::string::npos) << xml;
    // Missing proof changes no result. Anything that counts failures in the JUnit document sees
    // the same verdict as before.
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << "a run not proven still passes as the dialog says";
}

// The wire check's blocks prove on the wire what the DUT's driver could not: a rate or the run's
// framing that a block showed is "shown on the wire"; a block that failed, or one of another
// framing, proves nothing, and the partner's settings are never the wire check's to prove.
TEST(JournalWriters, WhatTheWireCheckShowedIsShownOnTheWire) {
    const auto block = [](const char* name, bool framing, platform::comm::LineSettings asked,
                          journal::WireVerdict verdict) {
        journal::WireMeasured m;
        m.name = name;
        m.framing = framing;
        m.asked = asked;
        m.verdict = verdict;
        m.text = verdict == journal::WireVerdict::Shown ? "as asked" : "the DUT sent 10 bits a character";
        return m;
    };
    // The framing blocks are asked at 115200 baud while the run exchanged at 9600. A framing shown
    // at one rate therefore counts for the run at another, and only the data bits, parity and stop
    // bits have to agree. A rate is proven by a rate block for the same baud alone.
    platform::comm::LineSettings even{.baud = 115200};
    even.parity = platform::comm::EVENPARITY;
    platform::comm::LineSettings odd = even;
    odd.parity = platform::comm::ODDPARITY;
    struct Case {
        const char* what;
        std::vector<journal::WireMeasured> blocks;
        const char* rate;     // the DUT's 9600 baud
        const char* framing;  // the DUT's data bits, parity and stop bits
    };
    // The last case shows both near misses at once: 19200 baud does not prove 9600, and odd parity
    // does not prove even parity, although each of those blocks was itself shown.
    const std::vector<Case> cases{
        {"no wire check", {}, "not shown on this adapter", "not shown on this adapter"},
        {"both shown",
         {block("9600 baud", false, {.baud = 9600}, journal::WireVerdict::Shown),
          block("8E1", true, even, journal::WireVerdict::Shown)},
         "shown on the wire", "shown on the wire"},
        {"the framing failed", {block("8E1", true, even, journal::WireVerdict::Failed)}, "not shown on this adapter",
         "not shown on this adapter"},
        {"another framing shown, another rate shown",
         {block("19200 baud", false, {.baud = 19200}, journal::WireVerdict::Shown),
          block("8O1", true, odd, journal::WireVerdict::Shown)},
         "not shown on this adapter", "not shown on this adapter"},
    };
    for (const Case& c : cases) {
        // The entries are built anew for each case, and the wire check is added after the run has
        // ended. The writer has to look through the whole sequence before it can judge the run's
        // evidence.
        std::vector<Entry> entries = EvenParityRun(Driven("ch341-uart", "ch341"), Driven("serial", ""));
        entries.push_back(At(1, journal::WireCheckStarted{"COM33", "COM34", false}));
        for (const journal::WireMeasured& m : c.blocks) entries.push_back(At(1, m));
        // The check ends with the verdict Shown in every case, even with no blocks or a failed
        // one. The expected proofs differ all the same, so they must come from the single blocks
        // and not from this overall verdict.
        entries.push_back(At(1, journal::WireCheckEnded{journal::WireVerdict::Shown, ""}));
        const sim::json::Value report = Parse(journal::ToJson(entries, {}));
        const auto& run = Member(Member(report, "sequences").items.at(0), "runs").items.at(0);
        const auto& evidence = Member(run, "evidence").items;
        ASSERT_EQ(evidence.size(), 9u) << c.what;
        EXPECT_EQ(Member(evidence[0], "proof").text, c.rate) << c.what;
        for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(Member(evidence[i], "proof").text, c.framing) << c.what << " " << i;
        // The blocks say nothing of error counters, so this setting remains unproven even where
        // the rate and the framing were shown.
        EXPECT_EQ(Member(evidence[4], "proof").text, "not shown on this adapter") << c.what << ": error counts";
        for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(Member(evidence[i], "proof").text, "read back") << c.what << " " << i;
        const bool shown = std::string(c.framing) == "shown on the wire";
        const std::string xml = journal::ToJUnit(entries, {});
        // Both sides are truth values: the sentence about the parity must be absent exactly when
        // the framing was shown, and present in the other cases.
        EXPECT_EQ(xml.find("not proven: DUT COM33 even parity") == std::string::npos, shown) << c.what << "\n" << xml;
        if (shown) {
            // The reason now names the block and repeats its text. The source is null, since a
            // measurement decided the setting and not a row about the driver.
            EXPECT_NE(Member(evidence[2], "reason").text.find("the wire check's 8E1: as asked"), std::string::npos);
            EXPECT_TRUE(Member(evidence[2], "source").IsNull()) << c.what;
        }
    }
}

TEST(JournalWriters, WhereReadBackProvesEverySettingNothingIsSaidToBeUnproven) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        journal::ReportHeader header;
        std::string reason;  // of every entry
    };
    // The bench is named in the header, not at the ports. Without it, the same entries with no
    // adapter would be taken for ports that the system does not describe.
    journal::ReportHeader bench;
    bench.bench = "default";
    const std::vector<Case> cases{
        {"two 8250 ports", EvenParityRun(Driven("serial8250", ""), Driven("serial", "")), {}, ""},
        {"the virtual bench", EvenParityRun(std::nullopt, std::nullopt), bench, "its model's"},
        {"a pty and a remote port", EvenParityRun(std::nullopt, std::nullopt, "ser2net at 127.0.0.1:7000"), {},
         ""},
    };
    for (const Case& c : cases) {
        const sim::json::Value report = Parse(journal::ToJson(c.entries, c.header));
        const sim::json::Value& run = Member(Member(report, "sequences").items.at(0), "runs").items.at(0);
        EXPECT_TRUE(Member(run, "not_proven").items.empty()) << c.what;
        EXPECT_TRUE(Member(Member(report, "summary"), "not_proven").items.empty()) << c.what;
        for (const sim::json::Value& e : Member(run, "evidence").items) {
            EXPECT_EQ(Member(e, "proof").text, "read back") << c.what;
            // An empty reason means that the entries of that case do not share one, so only their
            // proof is checked here. The third case has its two reasons checked after the loop.
            if (!c.reason.empty()) {
                EXPECT_NE(Member(e, "reason").text.find(c.reason), std::string::npos) << c.what;
            }
        }
        EXPECT_EQ(journal::ToJUnit(c.entries, c.header).find("not proven"), std::string::npos) << c.what;
    }
    // The pty says read-back alone, the remote port its server's word.
    const sim::json::Value report = Parse(journal::ToJson(cases[2].entries, {}));
    // The DUT's entries come first and the partner's last, so the front one belongs to the port
    // without a description and the back one to the remote port.
    const auto& evidence = Member(Member(Member(report, "sequences").items.at(0), "runs").items.at(0), "evidence").items;
    ASSERT_FALSE(evidence.empty());
    EXPECT_NE(Member(evidence.front(), "reason").text.find("read back only"), std::string::npos);
    EXPECT_NE(Member(evidence.back(), "reason").text.find("the server's answers"), std::string::npos);
    // A run that asked no setting of a port (the configuration check) has no evidence at all.
    const std::vector<Entry> memory{
        At(1, journal::SequenceStarted{}),
        At(1, journal::RunStarted{"configuration memory", false, {}}, 6, 1),
        At(1, journal::RunEnded{journal::Result::Passed, "done"}, 6, 1),
    };
    const sim::json::Value none = Parse(journal::ToJson(memory, {}));
    // The member is left out, not written as an empty list, so a reader must allow for a run
    // without it.
    EXPECT_EQ(Member(Member(none, "sequences").items.at(0), "runs").items.at(0).Find("evidence"), nullptr);
}

TEST(JournalWriters, ALineTestJudgesTheInputsOnThePortThatReadsThem) {
    // Makes the same CTS check with or without a partner. The two adapters are chosen to give
    // different answers for CTS, so the proof in the report tells which of the two ports was
    // judged.
    const auto lineRun = [](bool loopback) {
        journal::PortOpened dut{"DUT", "COM97", true, 0, ""};
        dut.adapter = Driven("cdc_acm", "cdc_acm");
        journal::PortOpened partner{"partner", "COM33", true, 0, ""};
        partner.adapter = Driven("ftdi_sio", "ftdi_sio");
        journal::LineChecked cts{"Set RTS - CTS Test", true, platform::comm::MS_CTS_ON, true, 0x10, true};
        std::vector<Entry> entries{At(1, journal::SequenceStarted{}), At(1, journal::RunStarted{"RTS/CTS and DTR/DSR lines", false, {}}, 4, 1),
                                   At(1, dut, 4, 1)};
        // Leaving out the partner's PortOpened is all that marks the loopback case for the
        // evidence; the line check itself is the same in both.
        if (!loopback) entries.push_back(At(1, partner, 4, 1));
        entries.push_back(At(1, cts, 4, 1));
        entries.push_back(At(1, journal::RunEnded{journal::Result::Passed, "done"}, 4, 1));
        return entries;
    };
    // Through a loopback plug the cdc_acm DUT reads its own CTS, which it reports always on.
    const sim::json::Value looped = Parse(journal::ToJson(lineRun(true), {}));
    const auto& own = Member(Member(Member(looped, "sequences").items.at(0), "runs").items.at(0), "evidence").items;
    // No rate was exchanged, so the input that was read is the only setting judged. RTS, the line
    // that is driven, gets no entry.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(Member(own[0], "value").text, "CTS");
    EXPECT_EQ(Member(own[0], "proof").text, "not shown on this adapter");
    // With a partner, the partner reads it; the DUT reads nothing.
    const sim::json::Value paired = Parse(journal::ToJson(lineRun(false), {}));
    const auto& read = Member(Member(Member(paired, "sequences").items.at(0), "runs").items.at(0), "evidence").items;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(Member(read[0], "role").text, "partner");
    // The DUT's cdc_acm driver would have given "not shown on this adapter". Read back is the
    // answer for the partner's ftdi_sio, which confirms that the reading port was judged and that
    // the DUT's weakness did not count.
    EXPECT_EQ(Member(read[0], "proof").text, "read back");
}
