/*
 * Judges, for each serial setting a run asks of a port, whether reading it back proves anything,
 * and says why and on what source. A constant table holds what is known of the Linux drivers, by
 * driver name, setting and value. EvidenceFor splits the request into single settings, finds the
 * port's rows by the driver names in its adapter facts, and lets the first row that holds decide.
 * Remote ports, virtual benches and drivers that are not in the table are answered without looking
 * at rows. Nothing here changes after start-up, and the rows handed out point into the table
 * itself.
 */
#include "journal/driver_table.h"

namespace journal {
namespace {

namespace comm = platform::comm;

// A row's mask has bit n set for the value n, so 5 data bits are 32 and 8 are 256. Parity and stop
// bits use their codes as n, which must stay below 32 for the shift to be defined. Modem lines do
// not go through here, as their constants are masks already.
constexpr std::uint32_t Bit(unsigned n) { return 1u << n; }

// Reasons and sources shared by several rows are named once. Each reason is worded to follow a
// colon, as RowText prints it, and to stand alone, as EvidenceFor hands it out.
constexpr std::string_view kCdcAcmLineCoding =
    "it sends the line coding to the device and never checks the answer: the read-back is the driver's own copy "
    "of what was asked, whatever the device did with it";
constexpr std::string_view kCdcAcmSource = "drivers/usb/class/cdc-acm.c:1120, acm_tty_set_termios() (acm_set_line, result unused)";
// Rows are chosen by driver name alone and cannot see the chip's version, so this doubt applies to
// every port on the driver, and the text itself names the versions it is about.
constexpr std::string_view kCh341Framing =
    "on chips before version 0x30 it returns before it writes the line-control register, so data bits, parity and "
    "stop bits are never programmed while the read-back says what was asked (the chip's version is not known here)";
constexpr std::string_view kCh341FramingSource = "drivers/usb/serial/ch341.c:275, ch341_set_baudrate_lcr() (version < 0x30)";
// Its rows match every port on the cp210x driver, so the text has to name the part it speaks of.
constexpr std::string_view kCp2101 =
    "the CP2101 keeps only 8 data bits, 1 stop bit and no mark or space parity, and writes that back";
constexpr std::string_view kCp2101Source = "drivers/usb/serial/cp210x.c:1262, cp210x_set_termios() (CP210X_PARTNUM_CP2101)";
constexpr std::string_view k8250Framing = "it programs the line-control register with the framing asked and keeps it";
constexpr std::string_view k8250Source = "drivers/tty/serial/8250/8250_port.c:2783, serial8250_do_set_termios()";

// A mask of 0 covers every value, and a rate range of 0 to 0 every rate. For one driver and
// setting, rows must not overlap, since only the first that holds is used. Leaving a setting out
// is a statement too: EvidenceFor then says that the driver keeps it and reports what it keeps.
// For ftdi_sio, 5 data bits are not shown, 6 are read back by their row, and 7 or 8 have no row
// and count as kept.
constexpr DriverRow kRows[] = {
    // ftdi_sio
    {"ftdi_sio", Setting::DataBits, Bit(5), 0, 0, Keeps::MayIgnore,
     "it accepts 5 data bits and sends 8 (the 'CS5 quirk' sets no data-bits value), while the read-back says 5",
     "drivers/usb/serial/ftdi_sio.c:2692, ftdi_set_termios() (case CS5)"},
    {"ftdi_sio", Setting::DataBits, Bit(6), 0, 0, Keeps::ReadBack,
     "it refuses 6 data bits and writes back the previous setting (8 on the first)",
     "drivers/usb/serial/ftdi_sio.c:2645, ftdi_set_termios() (C_CSIZE(tty) == CS6)"},
    {"ftdi_sio", Setting::ErrorCounts, 0, 0, 0, Keeps::NeverReports,
     "it flags parity, framing and break errors from the status bytes of each USB packet, for the packet, not for "
     "the character that had the error",
     "drivers/usb/serial/ftdi_sio.c:2434, ftdi_process_packet()"},
    // cp210x
    {"cp210x", Setting::Rate, 0, 0, 0, Keeps::ReadBack,
     "it writes back the rate the part can do (its own minimum, maximum and table of rates)",
     "drivers/usb/serial/cp210x.c:1053, cp210x_change_speed() with cp210x_init_max_speed() (:2012)"},
    {"cp210x", Setting::DataBits, 0, 0, 0, Keeps::ReadBack, kCp2101, kCp2101Source},
    {"cp210x", Setting::Parity, Bit(comm::MARKPARITY) | Bit(comm::SPACEPARITY), 0, 0, Keeps::ReadBack, kCp2101,
     kCp2101Source},
    {"cp210x", Setting::StopBits, 0, 0, 0, Keeps::ReadBack, kCp2101, kCp2101Source},
    {"cp210x", Setting::FlowControl, 0, 0, 0, Keeps::ReadBack,
     "it clears RTS/CTS and XON/XOFF flow control on CP2102N parts with erratum CP2102N_E104, and writes that back",
     "drivers/usb/serial/cp210x.c:1153, cp210x_set_flow_control() (no_flow_control)"},
    // ch341
    {"ch341|ch341-uart", Setting::Rate, 0, 0, 0, Keeps::MayIgnore,
     "it clamps a rate to 46..3000000 and rounds it to its divisor without writing either back: the read-back is "
     "the rate asked",
     "drivers/usb/serial/ch341.c:185, ch341_get_divisor() (clamp_val) and ch341_set_termios() (:484)"},
    {"ch341|ch341-uart", Setting::DataBits, 0, 0, 0, Keeps::MayIgnore, kCh341Framing, kCh341FramingSource},
    {"ch341|ch341-uart", Setting::Parity, 0, 0, 0, Keeps::MayIgnore, kCh341Framing, kCh341FramingSource},
    {"ch341|ch341-uart", Setting::StopBits, 0, 0, 0, Keeps::MayIgnore, kCh341Framing, kCh341FramingSource},
    {"ch341|ch341-uart", Setting::ErrorCounts, 0, 0, 0, Keeps::NeverReports,
     "it reports no parity, framing or overrun errors and keeps no error counters: no count is not no error",
     "drivers/usb/serial/ch341.c:838, ch341_device (no get_icount, no process_read_urb)"},
    // pl2303
    {"pl2303", Setting::Rate, 0, 0, 0, Keeps::ReadBack,
     "it writes back the rate it sets: its type's maximum, or the exact rate of its divisor",
     "drivers/usb/serial/pl2303.c:705, pl2303_encode_baud_rate() (max_baud_rate, tty_encode_baud_rate)"},
    {"pl2303", Setting::ErrorCounts, 0, 0, 0, Keeps::NeverReports,
     "it flags a parity, framing or break error for every character of the USB packet its line status came with, "
     "not for the character that had it",
     "drivers/usb/serial/pl2303.c:1188, pl2303_process_read_urb()"},
    // cdc_acm
    {"cdc_acm", Setting::Rate, 0, 0, 0, Keeps::MayIgnore, kCdcAcmLineCoding, kCdcAcmSource},
    {"cdc_acm", Setting::DataBits, 0, 0, 0, Keeps::MayIgnore, kCdcAcmLineCoding, kCdcAcmSource},
    {"cdc_acm", Setting::Parity, 0, 0, 0, Keeps::MayIgnore, kCdcAcmLineCoding, kCdcAcmSource},
    {"cdc_acm", Setting::StopBits, 0, 0, 0, Keeps::MayIgnore, kCdcAcmLineCoding, kCdcAcmSource},
    {"cdc_acm", Setting::ModemLines, kLineCts, 0, 0, Keeps::NeverReports, "it reports CTS always on",
     "drivers/usb/class/cdc-acm.c:940, acm_tty_tiocmget() (| TIOCM_CTS)"},
    // 8250 (serial8250 on a platform device, "serial" for 8250_pnp)
    {"serial8250|serial", Setting::Rate, 0, 0, 0, Keeps::ReadBack, "it writes back the rate its divisor gives",
     "drivers/tty/serial/8250/8250_port.c:2915, serial8250_do_set_termios() (tty_termios_encode_baud_rate)"},
    {"serial8250|serial", Setting::DataBits, 0, 0, 0, Keeps::ReadBack, k8250Framing, k8250Source},
    {"serial8250|serial", Setting::Parity, 0, 0, 0, Keeps::ReadBack, k8250Framing, k8250Source},
    {"serial8250|serial", Setting::StopBits, 0, 0, 0, Keeps::ReadBack, k8250Framing, k8250Source},
    {"serial8250|serial", Setting::ModemLines, 0, 0, 0, Keeps::ReadBack, "it reads the lines from the modem-status register",
     "drivers/tty/serial/8250/8250_port.c:2036, serial8250_do_get_mctrl()"},
    {"serial8250|serial", Setting::ErrorCounts, 0, 0, 0, Keeps::ReadBack,
     "it counts parity, framing, overrun and break errors per character from the line-status register",
     "drivers/tty/serial/8250/8250_port.c:1720, serial8250_read_char()"},
};

// The remote layer: every setting, the server's word.
constexpr DriverRow kRemote{"rfc2217", Setting::Rate, 0, 0, 0, Keeps::ReadBack,
                            "the server's answers to the settings are the read-back and its report the lines: only as "
                            "true as the server and the driver behind it at the rack",
                            "platform/comm/rfc2217.cpp (RFC 2217 SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE "
                            "answers; NOTIFY-MODEMSTATE)"};

// Compares whole names between the bars. For "ch341|ch341-uart" and the name "ch341-uart", the
// first piece differs, it is cut off with its bar, and the rest matches. A plain substring search
// would also find "serial" inside "serial8250".
bool Names(std::string_view names, std::string_view name) {
    // An empty name is one the system did not give, and it must not match a row.
    if (name.empty()) return false;
    while (!names.empty()) {
        const std::size_t bar = names.find('|');
        if (names.substr(0, bar) == name) return true;
        // The last name has no bar after it. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (bar == std::string_view::npos) break;
        names.remove_prefix(bar + 1);
    }
    return false;
}

// One setting asked: what it is, how it is said, and the value a row's mask is tested with.
struct One {
    Setting setting;
    // The wording that goes into the evidence, such as "8 data bits".
    std::string value;
    // Stays 0 for rates, which are tested by range, and for error counts, so a row for error
    // counts must have a mask of 0 to hold.
    std::uint32_t bit = 0;   // the value's bit in a row's mask
    std::uint32_t baud = 0;  // Rate
};

// Whether a row speaks of this one setting at this value. The cdc_acm row for modem lines has the
// mask kLineCts, so it holds for CTS but not for DSR.
bool Holds(const DriverRow& row, const One& one) {
    if (row.setting != one.setting) return false;
    // Both bounds are inclusive. A row with only an upper bound works, but one with only a lower
    // bound would hold for no rate, since its upper bound would be 0.
    if (one.setting == Setting::Rate)
        return (row.minBaud == 0 && row.maxBaud == 0) || (one.baud >= row.minBaud && one.baud <= row.maxBaud);
    return row.values == 0 || (row.values & one.bit) != 0;
}

// Takes a code, not a number of stop bits; a code other than the first two reads as 2 stop bits.
std::string StopBitsText(std::uint8_t code) {
    return code == comm::ONESTOPBIT ? "1 stop bit" : code == comm::ONE5STOPBITS ? "1.5 stop bits" : "2 stop bits";
}

// Splits a request into single settings, in the order the evidence will have: rates, data bits,
// parity, stop bits, modem lines, error counts. Without a line there are no rates either, even if
// asked.rates has some, and an empty request gives an empty list.
std::vector<One> Settings(const Asked& asked) {
    std::vector<One> all;
    if (asked.line) {
        const comm::LineSettings& line = *asked.line;
        // A line with baud 0 has no rate of its own and takes the list instead. With rates 9600
        // and 19200 that gives two rate entries and three for the framing, five in all.
        std::vector<std::uint32_t> rates = line.baud != 0 ? std::vector<std::uint32_t>{line.baud} : asked.rates;
        for (std::uint32_t baud : rates) all.push_back({Setting::Rate, std::to_string(baud) + " baud", 0, baud});
        all.push_back({Setting::DataBits, std::to_string(line.dataBits) + " data bits", Bit(line.dataBits)});
        all.push_back({Setting::Parity, std::string(comm::ParityWord(line.parity)) + " parity", Bit(line.parity)});
        all.push_back({Setting::StopBits, StopBitsText(line.stopBits), Bit(line.stopBits)});
    }
    // These constants are single-bit masks already, so they are stored as they are and compared
    // directly with a row's mask.
    const std::pair<std::uint8_t, const char*> lines[] = {{kLineCts, "CTS"}, {kLineDsr, "DSR"}, {kLineRi, "RI"}, {kLineDcd, "DCD"}};
    for (const auto& [bit, name] : lines)
        if ((asked.modemLines & bit) != 0) all.push_back({Setting::ModemLines, name, bit});
    if (asked.errorCounts) all.push_back({Setting::ErrorCounts, "error counts"});
    return all;
}

// The name used in the reasons. The USB driver stands in only when the first name is empty,
// whereas RowsFor tries both names, so a port may get rows through a name that the text does not
// show.
std::string DriverOf(const comm::AdapterFacts& facts) { return !facts.driver.empty() ? facts.driver : facts.usbDriver; }

}  // namespace

std::span<const DriverRow> DriverRows() { return kRows; }

// Kept out of kRows, so a walk over DriverRows does not meet it. Its setting field says Rate, but
// EvidenceFor applies its reason to every setting of a remote port.
const DriverRow& RemoteRow() { return kRemote; }

// The pointers lead into the constant table and stay valid as long as the program runs. A row is
// added once even when both names match. An empty result means that neither name is in the table,
// or that the port has none.
std::vector<const DriverRow*> RowsFor(const comm::AdapterFacts& facts) {
    std::vector<const DriverRow*> rows;
    for (const DriverRow& row : kRows)
        if (Names(row.drivers, facts.driver) || Names(row.drivers, facts.usbDriver)) rows.push_back(&row);
    return rows;
}

// EvidenceFor itself gives only ReadBack or NotShown. The "?" answers for a value outside the
// enumeration.
const char* ProofName(Proof proof) {
    switch (proof) {
        case Proof::ReadBack: return "read back";
        case Proof::ShownOnWire: return "shown on the wire";
        case Proof::NotShown: return "not shown on this adapter";
    }
    return "?";
}

const char* SettingName(Setting setting) {
    switch (setting) {
        case Setting::Rate: return "rate";
        case Setting::DataBits: return "data bits";
        case Setting::Parity: return "parity";
        case Setting::StopBits: return "stop bits";
        case Setting::FlowControl: return "flow control";
        case Setting::ModemLines: return "modem lines";
        case Setting::ErrorCounts: return "error counts";
    }
    return "?";
}

// Gives one piece of evidence for each setting asked, in the order of Settings. The kind of port
// is tested before its driver, so adapter facts play no part for a remote port or a virtual bench.
std::vector<Evidence> EvidenceFor(const PortKind& port, const Asked& asked) {
    std::vector<Evidence> evidence;
    const std::string driver = port.adapter ? DriverOf(*port.adapter) : std::string();
    const std::vector<const DriverRow*> rows = port.adapter ? RowsFor(*port.adapter) : std::vector<const DriverRow*>{};
    for (const One& one : Settings(asked)) {
        // Starts as read back with no source. Only a row of the table can lower the proof; in the
        // other cases the reason alone tells how much the read-back is worth.
        Evidence e{one.setting, one.value, Proof::ReadBack, "", "", one.baud};
        if (port.of == PortKind::Of::Remote) {
            e.reason = std::string(kRemote.reason);
            e.source = std::string(kRemote.source);
        } else if (port.of == PortKind::Of::VirtualBench) {
            e.reason = "the virtual bench's read-back is its model's: it proves what the model keeps, not a driver";
        } else if (driver.empty()) {
            e.reason = "read back only: the system names no driver for this port, so nothing is known of what it ignores";
        } else if (rows.empty()) {
            // The driver has a name but no row at all. That must be kept apart from a known driver
            // with no row for this setting, which is taken to keep it.
            e.reason = "read back only: the table does not know the driver " + driver +
                       ", so nothing is known of what it ignores";
        } else {
            // A driver's rows for one setting hold for values apart, so at most one holds.
            const DriverRow* decided = nullptr;
            for (const DriverRow* row : rows)
                if (Holds(*row, one)) {
                    decided = row;
                    break;
                }
            if (decided != nullptr) {
                // MayIgnore and NeverReports both end as not shown. On ftdi_sio, 5 data bits have
                // bit 32, which meets the mask of the CS5 row; that row says MayIgnore, so the
                // answer is not shown even though the port reads back 5.
                e.proof = decided->keeps == Keeps::ReadBack ? Proof::ReadBack : Proof::NotShown;
                e.reason = std::string(decided->reason);
                e.source = std::string(decided->source);
            } else {
                // Reached for a driver that is in the table but has no row for this value, such as
                // parity on pl2303; the proof stays read back.
                e.reason = driver + " keeps it and reports what it keeps";
            }
        }
        evidence.push_back(std::move(e));
    }
    return evidence;
}

// Writes a row as one line: drivers, what it covers, how it is kept, the reason and the source in
// brackets. The CS5 row begins "ftdi_sio: 5 data bits: may be accepted and not put on the wire: ".
std::string RowText(const DriverRow& row) {
    const char* keeps = row.keeps == Keeps::ReadBack    ? "kept and read back"
                        : row.keeps == Keeps::MayIgnore ? "may be accepted and not put on the wire"
                                                        : "never reported";
    // The general name stands unless a mask narrows the row to certain values, which the steps
    // below then name instead.
    std::string what = SettingName(row.setting);
    // Names a single value, which suits the table, where a data-bits mask has one bit at most.
    if (row.setting == Setting::DataBits && row.values != 0)
        for (unsigned n = 5; n <= 8; ++n)
            if ((row.values & Bit(n)) != 0) what = std::to_string(n) + " data bits";
    // A parity code is both the bit in the mask and the index into kParityNames. Several names are
    // joined with "and", as for the cp210x row that covers mark and space.
    if (row.setting == Setting::Parity && row.values != 0) {
        std::string names;
        for (unsigned code = 0; code < comm::kParityCount; ++code)
            if ((row.values & Bit(code)) != 0) names += (names.empty() ? "" : " and ") + std::string(comm::kParityNames[code]);
        what = names + " parity";
    }
    // Compares the whole mask, so only a row for CTS alone is called that; other masks keep "modem
    // lines".
    if (row.setting == Setting::ModemLines && row.values == kLineCts) what = "CTS";
    // Works on a copy, because the row's text is constant: "ch341|ch341-uart" is shown as
    // "ch341/ch341-uart".
    std::string drivers(row.drivers);
    for (char& c : drivers)
        if (c == '|') c = '/';
    return drivers + ": " + what + ": " + keeps + ": " + std::string(row.reason) + " (" + std::string(row.source) + ")";
}

}  // namespace journal
