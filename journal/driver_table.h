// What each serial driver keeps, may ignore and cannot report, in one table, and the evidence a
// run's settings have on a port because of it.
//
// Read-back proves a setting only where the driver keeps what it was asked and reports what it
// keeps. Some drivers accept a setting and never put it on the wire, or report an input they
// never read; for those the read-back proves nothing, and the reports say so. The rows come from
// the drivers' own sources (Linux 6.1's drivers/usb/serial, drivers/usb/class and
// drivers/tty/serial/8250); each row names the file, the line and the function it comes from.
//
// The lines are those of Linux 6.1.197 (Debian's source package linux 6.1.197-1, the kernel the
// real-kernel bench boots): `apt-get source linux` with a deb-src line, then grep the function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/adapter_facts.h"
#include "platform/comm/line_settings.h"

namespace journal {

// The setting a row concerns.
enum class Setting { Rate, DataBits, Parity, StopBits, FlowControl, ModemLines, ErrorCounts };

// What a driver does with a setting.
enum class Keeps {
    ReadBack,     // it keeps the setting and reports what it keeps (changed, if it changed it)
    MayIgnore,    // it may accept the setting and not put it on the wire, and report it as asked
    NeverReports  // it does not report the input or the count at all, or not truly
};

// The modem lines a ModemLines row concerns (a mask).
inline constexpr std::uint8_t kLineCts = 1, kLineDsr = 2, kLineRi = 4, kLineDcd = 8;

struct DriverRow {
    // The driver names the row is for: the name sysfs gives the tty's driver and the module's own
    // (AdapterFacts::driver and ::usbDriver), "|" between names: "ch341|ch341-uart".
    std::string_view drivers;
    Setting setting;
    // The values the row holds for, a mask; 0: every value. DataBits: bit n for n data bits;
    // Parity and StopBits: bit n for DCB code n; ModemLines: kLine*. Rate: see minBaud/maxBaud.
    std::uint32_t values;
    // Rate rows: the rates the row holds for (inclusive); 0 and 0: every rate.
    std::uint32_t minBaud, maxBaud;
    Keeps keeps;
    std::string_view reason;  // in plain words, as the report and the doctor say it
    std::string_view source;  // "drivers/usb/serial/ch341.c, ch341_set_baudrate_lcr()"
};

// Every row, in the order of the drivers and then of the settings. A driver's rows for one
// setting hold for values apart: at most one of them holds for any value.
std::span<const DriverRow> DriverRows();

// The rows of one adapter's driver: those whose names include facts.driver or facts.usbDriver.
// Empty for a driver the table does not know.
std::vector<const DriverRow*> RowsFor(const platform::comm::AdapterFacts& facts);

// The remote layer's row (RFC 2217): its read-back is the server's word.
const DriverRow& RemoteRow();

// What stands behind a port of a run, as far as the journal tells it.
struct PortKind {
    enum class Of { Local, Remote, VirtualBench, Unknown } of = Of::Unknown;
    std::optional<platform::comm::AdapterFacts> adapter;  // Local: what the system said
};

// What proves a setting on a port.
enum class Proof {
    ReadBack,    // the driver keeps and reports it: the read-back proves it
    ShownOnWire, // the wire check timed it on the wire (RunEvidence, from the wire check's blocks)
    NotShown     // nothing on this adapter shows it: a pass is not proof of it
};

// The words the reports give a proof: "read back", "shown on the wire", "not shown on this adapter".
const char* ProofName(Proof proof);

const char* SettingName(Setting setting);

struct Evidence {
    Setting setting;
    std::string value;   // the setting as asked: "115200 baud", "7 data bits", "even parity", "CTS"
    Proof proof = Proof::ReadBack;
    std::string reason;  // why, in plain words
    std::string source;  // the row's source; empty when no row decided it
    std::uint32_t baud = 0;  // Rate: the rate asked
};

// The settings a run asks of a port, to be judged.
struct Asked {
    std::optional<platform::comm::LineSettings> line;  // a data-path run's settings; baud 0: the seven rates
    std::vector<std::uint32_t> rates;                  // the rates swept when line->baud is 0
    std::uint8_t modemLines = 0;                       // the inputs a line test reads (kLine*)
    bool errorCounts = false;                          // the run reads the port's error counters
};

// The evidence for each setting asked of a port of the kind given: one entry per setting (one
// per rate), NotShown with its row's reason where a row says the driver may ignore the value or
// never reports it, ReadBack otherwise, with the reason that holds for that kind of port: the
// row's, the driver's keeping it, the server's word, the bench's model, or read-back alone for a
// driver the table does not know.
std::vector<Evidence> EvidenceFor(const PortKind& port, const Asked& asked);

// A row as one line: "ch341: parity: may be accepted and not put on the wire: <reason> (<source>)".
std::string RowText(const DriverRow& row);

}  // namespace journal
