// The driver table: which rows a port's driver names find, and the evidence each setting a run
// asks has on a port because of them.
#include <gtest/gtest.h>
#include <regex>

#include <set>
#include <string>
#include <vector>

#include "journal/driver_table.h"

namespace {

using journal::Evidence;
using journal::PortKind;
using journal::Proof;
using journal::Setting;
namespace comm = platform::comm;

PortKind Local(std::string driver, std::string usbDriver = "") {
    comm::AdapterFacts facts;
    facts.driver = std::move(driver);
    facts.usbDriver = std::move(usbDriver);
    return PortKind{PortKind::Of::Local, facts};
}

// Asks for one rate and one framing. Modem lines and error counts stay unasked unless the caller
// sets them on the returned value, so a case built with this alone gets no evidence for those
// settings.
journal::Asked Line(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity, std::uint8_t stopBits) {
    journal::Asked asked;
    asked.line = comm::LineSettings{baud, dataBits, parity, stopBits, false};
    return asked;
}

// Gives the first entry for the setting, so of two rates only the earlier one can be found this
// way. The pointer leads into the caller's vector: keep that vector named and unchanged while the
// pointer is in use. Null means that the setting was not judged.
const Evidence* Find(const std::vector<Evidence>& all, Setting setting) {
    for (const Evidence& e : all)
        if (e.setting == setting) return &e;
    return nullptr;
}

TEST(DriverTable, EveryRowCitesItsSourceAndSaysWhy) {
    std::set<std::string> drivers;
    // The pattern is anchored at the start only: a path under drivers/ ending in .c, a colon, a
    // decimal line, a comma and a space, then at least one visible character. A source that stops
    // after the line number fails, while text of any length may follow.
    for (const journal::DriverRow& row : journal::DriverRows()) {
        EXPECT_FALSE(row.reason.empty()) << row.drivers;
        // A file of the driver's own, the line, and what is there.
        EXPECT_TRUE(std::regex_search(std::string(row.source), std::regex(R"(^drivers/[a-z0-9_/-]+\.c:[0-9]+, \S)")))
            << row.drivers << ": " << row.source;
        drivers.insert(std::string(row.drivers));
    }
    // The names are compared as the rows spell them, alternatives joined by a bar included, so
    // ch341 has to appear as the whole text "ch341|ch341-uart". A set holds a string at most once,
    // so a count of 1 means that at least one row has it.
    for (const char* driver : {"ftdi_sio", "cp210x", "ch341|ch341-uart", "pl2303", "cdc_acm", "serial8250|serial"})
        EXPECT_EQ(drivers.count(driver), 1u) << driver;
    EXPECT_FALSE(journal::RemoteRow().reason.empty());
}

// If two rows of a driver held for the same value, the evidence for it would depend on which row
// was looked at first. The test tries each value against each pair of rows that share a driver and
// a setting.
TEST(DriverTable, ADriversRowsForOneSettingNeverHoldForTheSameValue) {
    // Every value a row can name: data bits 5 to 8, the five parities, the three stop-bit codes,
    // the four lines.
    const std::vector<std::pair<Setting, std::uint32_t>> values{
        {Setting::DataBits, 1u << 5}, {Setting::DataBits, 1u << 6}, {Setting::DataBits, 1u << 7},
        {Setting::DataBits, 1u << 8}, {Setting::Parity, 1u << 0},   {Setting::Parity, 1u << 1},
        {Setting::Parity, 1u << 2},   {Setting::Parity, 1u << 3},   {Setting::Parity, 1u << 4},
        {Setting::StopBits, 1u << 0}, {Setting::StopBits, 1u << 1}, {Setting::StopBits, 1u << 2},
        {Setting::ModemLines, journal::kLineCts}, {Setting::ModemLines, journal::kLineDsr},
        {Setting::ModemLines, journal::kLineRi},  {Setting::ModemLines, journal::kLineDcd},
        {Setting::Rate, 0},                       {Setting::FlowControl, 0},
        {Setting::ErrorCounts, 0},
    };
    const auto rows = journal::DriverRows();
    // Starting b after a compares each pair once and never a row with itself. Rows whose driver
    // text or setting differs cannot compete here and are passed over.
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = a + 1; b < rows.size(); ++b) {
            if (rows[a].drivers != rows[b].drivers || rows[a].setting != rows[b].setting) continue;
            for (const auto& [setting, bit] : values) {
                if (setting != rows[a].setting) continue;
                // A row's values are a bit mask, and a mask of 0 holds for every value. Masks 0xE0
                // (5, 6 and 7 data bits) and 0x100 (8 data bits) share no bit and may stand side
                // by side, but a row with mask 0 next to either would fail. Rate, flow control and
                // error counts have no value bits, so their bit of 0 makes any second row for the
                // same driver and setting a failure.
                const bool inA = rows[a].values == 0 || (rows[a].values & bit) != 0 || bit == 0;
                const bool inB = rows[b].values == 0 || (rows[b].values & bit) != 0 || bit == 0;
                EXPECT_FALSE(inA && inB) << rows[a].drivers << ", " << journal::SettingName(setting) << ": rows " << a
                                         << " and " << b << " both hold";
            }
        }
}

TEST(DriverTable, ADriverIsFoundByItsSysfsNameOrItsModulesName) {
    struct Case {
        const char* what;
        PortKind port;
        std::size_t rows;  // 0: not in the table
    };
    // The counts are exact, so adding or removing a row for one of these drivers means changing
    // them here. Names match whole: "ch341-uartx" and "xftdi_sio" contain known names and still
    // find nothing. When both of a port's names match, as for ch341-uart with ch341, the result is
    // 5 rows and not 10, so a row is given once.
    const std::vector<Case> cases{
        {"ch341's usb-serial driver name", Local("ch341-uart", "ch341"), 5},
        {"ch341 by its module's name alone", Local("", "ch341"), 5},
        {"ftdi_sio", Local("ftdi_sio", "ftdi_sio"), 3},
        {"cdc_acm", Local("cdc_acm", "cdc_acm"), 5},
        {"8250 on a PNP device", Local("serial"), 6},
        {"8250 on its platform device", Local("serial8250"), 6},
        {"a name that merely contains one", Local("ch341-uartx", "xftdi_sio"), 0},
        {"a driver the table does not know", Local("pl2303x"), 0},
        {"no driver named", Local(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(journal::RowsFor(*c.port.adapter).size(), c.rows) << c.what;
}

TEST(DriverTable, EachSettingHasTheEvidenceItsDriverGives) {
    const PortKind ch341 = Local("ch341-uart", "ch341");
    const PortKind cp210x = Local("cp210x", "cp210x");
    const PortKind ftdi = Local("ftdi_sio", "ftdi_sio");
    const PortKind acm = Local("cdc_acm", "cdc_acm");
    const PortKind uart = Local("serial8250");
    const PortKind unknown = Local("ti_usb_3410_5052");
    const PortKind remote{PortKind::Of::Remote, std::nullopt};
    const PortKind bench{PortKind::Of::VirtualBench, std::nullopt};
    const PortKind pty{PortKind::Of::Unknown, std::nullopt};
    // These two requests have no line settings of their own. Find returns the first modem-line
    // entry, so the cdc_acm case below is a statement about that entry.
    journal::Asked lines;
    lines.modemLines = journal::kLineCts | journal::kLineDsr;
    journal::Asked counts;
    counts.errorCounts = true;
    struct Case {
        const char* what;
        PortKind port;
        journal::Asked asked;
        Setting setting;
        Proof proof;
        std::string said;  // in the reason
        bool sourced;      // a row decided it, and its source is given
    };
    // A case that is not sourced comes in two kinds. Either the driver is known but no row covers
    // the value, as with even parity on cp210x or 7 data bits on ftdi_sio, or no row applies to
    // the port at all, as with an unknown driver or the virtual bench. Both fall to ReadBack with
    // a reason and an empty source.
    const std::vector<Case> cases{
        {"ch341 parity", ch341, Line(9600, 8, comm::EVENPARITY, comm::ONESTOPBIT), Setting::Parity, Proof::NotShown,
         "before version 0x30", true},
        {"ch341 8N1 is not proven either", ch341, Line(9600, 8, comm::NOPARITY, comm::ONESTOPBIT), Setting::DataBits,
         Proof::NotShown, "line-control register", true},
        {"ch341 rate", ch341, Line(115200, 8, comm::NOPARITY, comm::ONESTOPBIT), Setting::Rate, Proof::NotShown, "clamps", true},
        {"ch341 error counts", ch341, counts, Setting::ErrorCounts, Proof::NotShown, "keeps no error counters", true},
        {"cp210x 7 data bits", cp210x, Line(9600, 7, comm::NOPARITY, comm::ONESTOPBIT), Setting::DataBits,
         Proof::ReadBack, "CP2101", true},
        {"cp210x mark parity", cp210x, Line(9600, 8, comm::MARKPARITY, comm::ONESTOPBIT), Setting::Parity,
         Proof::ReadBack, "CP2101", true},
        {"cp210x even parity: no row, the driver keeps it", cp210x, Line(9600, 8, comm::EVENPARITY, comm::ONESTOPBIT),
         Setting::Parity, Proof::ReadBack, "cp210x keeps it", false},
        {"ftdi 5 data bits", ftdi, Line(9600, 5, comm::NOPARITY, comm::ONESTOPBIT), Setting::DataBits, Proof::NotShown,
         "sends 8", true},
        {"ftdi 6 data bits are reverted, and that is read back", ftdi, Line(9600, 6, comm::NOPARITY, comm::ONESTOPBIT),
         Setting::DataBits, Proof::ReadBack, "refuses 6", true},
        {"ftdi 7 data bits", ftdi, Line(9600, 7, comm::NOPARITY, comm::ONESTOPBIT), Setting::DataBits, Proof::ReadBack,
         "ftdi_sio keeps it", false},
        {"ftdi error counts", ftdi, counts, Setting::ErrorCounts, Proof::NotShown, "USB packet", true},
        {"cdc_acm CTS", acm, lines, Setting::ModemLines, Proof::NotShown, "CTS always on", true},
        {"cdc_acm rate", acm, Line(9600, 8, comm::NOPARITY, comm::ONESTOPBIT), Setting::Rate, Proof::NotShown,
         "never checks the answer", true},
        {"8250 stop bits", uart, Line(9600, 8, comm::NOPARITY, comm::TWOSTOPBITS), Setting::StopBits, Proof::ReadBack,
         "line-control register", true},
        {"an unknown driver", unknown, Line(9600, 7, comm::ODDPARITY, comm::ONESTOPBIT), Setting::Parity,
         Proof::ReadBack, "read back only: the table does not know the driver ti_usb_3410_5052", false},
        {"a port whose driver the system does not name", pty, Line(9600, 8, comm::NOPARITY, comm::ONESTOPBIT),
         Setting::Rate, Proof::ReadBack, "read back only", false},
        {"a remote port", remote, Line(9600, 8, comm::MARKPARITY, comm::ONESTOPBIT), Setting::Parity, Proof::ReadBack,
         "the server's answers", true},
        {"the virtual bench", bench, Line(9600, 8, comm::SPACEPARITY, comm::ONESTOPBIT), Setting::Parity,
         Proof::ReadBack, "its model's", false},
    };
    for (const Case& c : cases) {
        const std::vector<Evidence> all = journal::EvidenceFor(c.port, c.asked);
        const Evidence* e = Find(all, c.setting);
        // This has to stop the test, because the checks after it read through the pointer. The
        // proofs are then compared by name so that a failure prints words and not raw enum values.
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(journal::ProofName(e->proof), std::string(journal::ProofName(c.proof))) << c.what;
        EXPECT_NE(e->reason.find(c.said), std::string::npos) << c.what << ": " << e->reason;
        EXPECT_EQ(!e->source.empty(), c.sourced) << c.what << ": " << e->source;
    }
}

TEST(DriverTable, EachSettingAskedIsJudgedOnce) {
    // The line's rate of 0 yields no entry of its own; the two rates come from the rates list.
    // With one entry each for data bits, parity, stop bits, RI and error counts that makes seven.
    journal::Asked asked = Line(0, 7, comm::EVENPARITY, comm::TWOSTOPBITS);
    asked.rates = {9600, 115200};
    asked.modemLines = journal::kLineRi;
    asked.errorCounts = true;
    const std::vector<Evidence> all = journal::EvidenceFor(Local("cdc_acm"), asked);
    std::vector<std::string> values;
    for (const Evidence& e : all) values.push_back(e.value);
    // The order is part of the check: rates, data bits, parity, stop bits, modem lines, error
    // counts. The report tests in journal_test.cpp pick evidence by index and rest on the same
    // order.
    EXPECT_EQ(values, (std::vector<std::string>{"9600 baud", "115200 baud", "7 data bits", "even parity", "2 stop bits",
                                                "RI", "error counts"}));
    // cdc_acm's CTS row says nothing of RI.
    EXPECT_EQ(all[5].proof, Proof::ReadBack);
    EXPECT_TRUE(journal::EvidenceFor(Local("cdc_acm"), journal::Asked{}).empty()) << "nothing asked, nothing judged";
}

}  // namespace
