// Reading a bench file into a BenchConfig: every value is checked against the format of
// benches/README.md, and the first fault is reported with its line.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cwctype>
#include <functional>
#include <initializer_list>
#include <map>

#include "platform/comm/comm.h"
#include "platform/comm/line_settings.h"
#include "sim/bench_config.h"
#include "sim/bridge.h"
#include "sim/json.h"

namespace sim {
namespace {

using json::Member;
using json::Value;

// Generous bounds that still catch a slip of the keyboard.
constexpr double kMaxBaud = 4'000'000;
// Bounds both the "ms" of a gap fault and nothing longer than a minute; WholeNumber prints the
// limit in its error, so a changed value shows up in the message by itself.
constexpr double kMaxGapMs = 60'000;
// Limits the "filler" count in DosDevice, which adds up the length of each made-up name plus one
// for its terminator. The bound keeps a mistyped number from filling memory with names.
constexpr double kMaxFillerChars = 1'000'000;
constexpr double kMaxReturnMs = 600'000;  // the configuration-memory run's whole wait
constexpr double kMaxNoticeLagMs = 10'000;  // udev's event comes well within this after the hangup
// A string descriptor's bLength is one byte: 2 header bytes and at most 126 UTF-16 units.
constexpr std::size_t kMaxStringUnits = 126;

// Turns UTF-8 into the platform's wide characters. The lead byte gives the count of bytes that
// follow and its low bits start the code point; each following byte adds six bits. "é" is C3 A9:
// 0x03 shifted left by six, or 0x29, gives 0xE9. The input is expected to be well-formed, since
// nothing here rejects a bad sequence.
std::wstring Widen(std::string_view utf8) {
    std::wstring out;
    // The loop header has no increment: the body steps over the lead byte and the inner loop over
    // the following ones, so a character of any length is consumed exactly once.
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t code = c;
        int extra = 0;
        if (c >= 0xF0) {
            code = c & 0x07u;
            extra = 3;
        } else if (c >= 0xE0) {
            code = c & 0x0Fu;
            extra = 2;
        } else if (c >= 0xC0) {
            code = c & 0x1Fu;
            extra = 1;
        }
        ++i;
        // The test on i ends a sequence that the text cuts short, so the read stays inside the
        // view.
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
        }
        // Where wchar_t has 16 bits, a code point above 0xFFFF needs a surrogate pair. U+1F600
        // less 0x10000 is 0xF600; its upper part 0x3D gives D83D and its low ten bits 0x200 give
        // DE00. Where wchar_t is wider, this block is discarded and the code point is stored
        // whole.
        if constexpr (sizeof(wchar_t) == 2) {
            if (code >= 0x10000) {
                code -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
                // The pair is already stored, so the common push_back below must be skipped; it
                // would add a third, truncated unit.
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}

// Compares two names without regard to case, character by character. The sizes are compared first
// because std::equal is given no end for b and would read past a shorter one.
bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
           });
}

// A leg of a cable, with the names a "broken" entry may use for it.
struct NamedLeg {
    // The part that goes into the bench; the names beside it are dropped once the cable's "broken"
    // list has been applied.
    Leg leg;
    std::vector<std::string> names;
};

// Gives the word for an output as MakeLeg builds it into leg names. The "wires" cable accepts the
// same words in its own table, so a new output has to be added in both places.
const char* OutputName(Output output) {
    switch (output) {
        case Output::Tx: return "tx";
        case Output::Rts: return "rts";
        case Output::Dtr: return "dtr";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so that
    // compilers can warn when an enumerator is added but not handled.
    return "?";
}

const char* InputName(Input input) {
    switch (input) {
        case Input::Rx: return "rx";
        case Input::Cts: return "cts";
        case Input::Dsr: return "dsr";
        case Input::Ri: return "ri";
        case Input::Dcd: return "dcd";
    }
    return "?";
}

// Walks the parsed JSON of one bench and fills a BenchConfig. Each method returns false (Bench:
// nullopt) as soon as something is wrong, with the message already written, and callers pass the
// failure up without touching it. That is what makes the error name the first fault; a caller that
// went on after a failure could overwrite it.
class Reader {
public:
    // The file name is kept by reference, so the string must outlive the Reader. The error pointer
    // may be null, in which case faults still refuse the bench but leave no message.
    Reader(const std::string& fileName, std::string* error) : m_fileName(fileName), m_error(error) {}

    // Reads the sections in an order that lets later ones look up earlier ones, whatever their
    // order in the file. Call it once per Reader: m_config points at the local config and means
    // nothing after the return.
    std::optional<BenchConfig> Bench(const Value& root) {
        if (!root.IsObject()) return Fail(root.line, "a bench must be an object");
        // Unknown keys are refused before anything is read, so a misspelt optional section is
        // reported and not silently ignored.
        if (!Keys(root, {"name", "description", "roles", "ports", "cables", "faults", "dosDevices", "bridges"},
                  "the bench")) {
            return std::nullopt;
        }
        BenchConfig config;
        // The default name is set first, because OptString leaves its target alone when the key is
        // missing: "benches/default.json" without a "name" becomes "default".
        config.name = StemOf(m_fileName);
        if (!OptString(root, "name", &config.name)) return std::nullopt;
        if (!OptString(root, "description", &config.description)) return std::nullopt;
        // Ports first: everything else refers to them.
        if (const Member* ports = root.Find("ports")) {
            if (!Array(*ports)) return std::nullopt;
            // A bench without "ports" passes and has none; a role, cable leg or bridge that then
            // names a port fails with "unknown port".
            for (const Value& item : ports->value.items) {
                if (!Port(item, &config)) return std::nullopt;
            }
        }
        // Set once the port list is complete. PortRef and FaultPort work through this pointer, so
        // nothing that calls them may run earlier, and no port may be added later, since FaultPort
        // hands out pointers into the vector.
        m_config = &config;
        if (const Member* roles = root.Find("roles")) {
            if (!Roles(*roles, &config.roles)) return std::nullopt;
        }
        if (const Member* cables = root.Find("cables")) {
            if (!Array(*cables)) return std::nullopt;
            for (const Value& item : cables->value.items) {
                if (!Cable(item, &config)) return std::nullopt;
            }
        }
        if (const Member* faults = root.Find("faults")) {
            if (!Array(*faults)) return std::nullopt;
            for (const Value& item : faults->value.items) {
                if (!Fault(item, &config)) return std::nullopt;
            }
        }
        if (const Member* bridges = root.Find("bridges")) {
            if (!Array(*bridges)) return std::nullopt;
            for (const Value& item : bridges->value.items) {
                if (!Bridge(item, &config)) return std::nullopt;
            }
        }
        if (const Member* names = root.Find("dosDevices")) {
            if (!Array(*names)) return std::nullopt;
            for (const Value& item : names->value.items) {
                if (!DosDevice(item, &config)) return std::nullopt;
            }
        }
        return config;
    }

private:
    // Takes what lies between the last slash of either kind and the last dot after it:
    // "a/b.c.json" gives "b.c", and a name without a dot is kept whole. The dot is searched in the
    // base name, so one in a folder name does no harm.
    static std::string StemOf(const std::string& path) {
        std::size_t slash = path.find_last_of("/\\");
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::size_t dot = base.rfind('.');
        return dot == std::string::npos ? base : base.substr(0, dot);
    }

    // Returns nullopt so that a method returning an optional can report and leave in one
    // statement. It overwrites whatever message is there, so it must be called once per failed
    // read.
    std::nullopt_t Fail(int line, const std::string& what) {
        if (m_error != nullptr) *m_error = m_fileName + ":" + std::to_string(line) + ": " + what;
        return std::nullopt;
    }
    // The same for the methods that return bool.
    bool FailB(int line, const std::string& what) {
        Fail(line, what);
        return false;
    }

    // Checks the keys alone, not whether they are present or of the right type. Callers rely on
    // it: after it has passed, a final else or a conditional may take the one remaining key for
    // granted.
    bool Keys(const Value& object, std::initializer_list<std::string_view> allowed,
              const std::string& where) {
        for (const Member& member : object.members) {
            if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end()) {
                return FailB(member.line, "unknown key '" + member.key + "' in " + where);
            }
        }
        return true;
    }

    // On failure *out is null, so it may be used only after a true return. The fault is placed at
    // the line of the enclosing object, as a missing key has no line of its own.
    bool Required(const Value& object, std::string_view key, const std::string& where,
                  const Member** out) {
        *out = object.Find(key);
        if (*out == nullptr) {
            return FailB(object.line, where + " needs '" + std::string(key) + "'");
        }
        return true;
    }

    // Tests the type before a caller reads the matching field of the value; the error stands at
    // the value's line, which can differ from the key's.
    bool Type(const Member& member, Value::Type type) {
        if (member.value.type == type) return true;
        return FailB(member.value.line, "'" + member.key + "' must be " + json::TypeName(type) +
                                            ", not " + json::TypeName(member.value.type));
    }
    bool Array(const Member& member) { return Type(member, Value::Type::Array); }

    // A missing key is a success that leaves *out untouched, so the caller stores the default
    // beforehand. A false return means the key is there with a value of the wrong type.
    bool OptString(const Value& object, std::string_view key, std::string* out) {
        const Member* member = object.Find(key);
        if (member == nullptr) return true;
        if (!Type(*member, Value::Type::String)) return false;
        *out = member->value.text;
        return true;
    }

    // Follows OptString's convention: the target keeps its default when the key is missing.
    bool OptBool(const Value& object, std::string_view key, bool* out) {
        const Member* member = object.Find(key);
        if (member == nullptr) return true;
        if (!Type(*member, Value::Type::Bool)) return false;
        *out = member->value.boolean;
        return true;
    }

    // Accepts low and high themselves. Every caller casts the result to a narrower integer, which
    // is sound only because the bounds passed in fit that type. A double holds whole numbers up to
    // 2^53 exactly, so limits such as 0xFFFFFFFF lose nothing.
    bool WholeNumber(const Value& value, const std::string& what, double low, double high,
                     double* out) {
        if (!value.IsNumber() || !value.integral || value.number < low || value.number > high) {
            // The bounds are converted to integers for the message, as std::to_string would print
            // a double 255 as "255.000000".
            return FailB(value.line, what + " must be a whole number from " +
                                         std::to_string(static_cast<long long>(low)) + " to " +
                                         std::to_string(static_cast<long long>(high)));
        }
        *out = value.number;
        return true;
    }

    // Required and WholeNumber in one, for members without a default. `where` appears only in the
    // message about a missing key; a bad value is named by its key.
    bool MemberNumber(const Value& object, std::string_view key, const std::string& where,
                      double low, double high, double* out) {
        const Member* member = nullptr;
        if (!Required(object, key, where, &member)) return false;
        return WholeNumber(member->value, "'" + member->key + "'", low, high, out);
    }

    // "COM" followed by a number from 1, without leading zeros: the names the port list shows.
    bool PortName(const Value& value, std::wstring* out) {
        // The wrong type gets its own message, because the one below quotes the text and a value
        // that is no string has none worth quoting.
        if (!value.IsString()) return FailB(value.line, "a port name must be a string");
        const std::string& text = value.text;
        // The size test comes first so that text[3] exists. Thirteen characters leave at most ten
        // digits, which is as many as the largest number allowed below has.
        bool ok = text.size() > 3 && text.compare(0, 3, "COM") == 0 && text[3] != '0' &&
                  text.size() <= 13;
        for (std::size_t i = 3; ok && i < text.size(); ++i) ok = text[i] >= '0' && text[i] <= '9';
        // Converted only when every character after "COM" proved to be a digit, since std::stoull
        // throws on other text; ten digits cannot overflow 64 bits. COM4294967295 passes and
        // COM4294967296 does not.
        if (ok) ok = std::stoull(text.substr(3)) <= 0xFFFFFFFFull;
        if (!ok) {
            return FailB(value.line, "'" + text + "' is not a port name (COM1, COM2, ...)");
        }
        *out = Widen(text);
        return true;
    }

    // A reference to a port declared in "ports".
    bool PortRef(const Value& value, std::size_t* index) {
        // Yields the index into the port list, which is what legs and bridges store. The form of
        // the name is not checked separately: a malformed one matches no port and is reported as
        // unknown.
        if (!value.IsString()) return FailB(value.line, "a port name must be a string");
        // FindPort ignores case, so "com3" refers to a port declared as COM3.
        int found = FindPort(*m_config, Widen(value.text));
        if (found < 0) return FailB(value.line, "unknown port '" + value.text + "'");
        *index = static_cast<std::size_t>(found);
        return true;
    }

    // Required and PortRef in one, for an object that names a port under a key.
    bool MemberPortRef(const Value& object, std::string_view key, const std::string& where,
                       std::size_t* index) {
        const Member* member = nullptr;
        if (!Required(object, key, where, &member)) return false;
        return PortRef(member->value, index);
    }

    bool Parity(const Value& value, std::uint8_t* out) {
        // A value that is no string becomes "no code" without asking ParityCode, so wrong types
        // and unknown words end in the same message.
        const auto code = value.IsString() ? platform::comm::ParityCode(value.text) : std::nullopt;
        if (!code) {
            return FailB(value.line, "parity must be \"none\", \"odd\", \"even\", \"mark\" or \"space\"");
        }
        *out = *code;
        return true;
    }

    // Maps the number to its DCB code. Comparing doubles for equality is exact here, because 1,
    // 1.5 and 2 have exact binary forms; 2 and 2.0 in the file mean the same.
    bool StopBits(const Value& value, std::uint8_t* out) {
        if (value.IsNumber() && value.number == 1.0) {
            *out = platform::comm::ONESTOPBIT;
        } else if (value.IsNumber() && value.number == 1.5) {
            *out = platform::comm::ONE5STOPBITS;
        } else if (value.IsNumber() && value.number == 2.0) {
            *out = platform::comm::TWOSTOPBITS;
        } else {
            return FailB(value.line, "stop bits must be 1, 1.5 or 2");
        }
        return true;
    }

    // The range of 5 to 8 holds wherever data bits appear, in "fixed" as in "refuses".
    bool DataBits(const Value& value, std::uint8_t* out) {
        double bits = 0;
        if (!WholeNumber(value, "data bits", 5, 8, &bits)) return false;
        *out = static_cast<std::uint8_t>(bits);
        return true;
    }

    // Zero is refused, so no fixed rate, bound or refused rate read from the file is ever 0.
    bool Baud(const Value& value, std::uint32_t* out) {
        double baud = 0;
        if (!WholeNumber(value, "a baud rate", 1, kMaxBaud, &baud)) return false;
        *out = static_cast<std::uint32_t>(baud);
        return true;
    }

    // Builds the port apart and appends it only when every key has passed. It looks ports up
    // through the config parameter, as m_config is still null while the port list is being read.
    bool Port(const Value& item, BenchConfig* config) {
        if (!item.IsObject()) return FailB(item.line, "a port must be an object");
        if (!Keys(item, {"name", "description", "fixed", "clampsBaud", "readBack", "errorCounts", "refuses",
                         "cannotOpen", "writeNeverCompletes"},
                  "a port")) {
            return false;
        }
        PortConfig port;
        const Member* name = nullptr;
        if (!Required(item, "name", "a port", &name) || !PortName(name->value, &port.name)) {
            return false;
        }
        // Only the ports before this one are in the list, so a match is an earlier declaration and
        // m_portLines holds its line for the message.
        int previous = FindPort(*config, port.name);
        if (previous >= 0) {
            return FailB(name->value.line, "duplicate port '" + name->value.text +
                                               "' (first at line " +
                                               std::to_string(m_portLines[previous]) + ")");
        }
        if (const Member* fixed = item.Find("fixed")) {
            if (!Type(*fixed, Value::Type::Object) || !Fixed(fixed->value, &port.fixed)) return false;
        }
        if (const Member* clamp = item.Find("clampsBaud")) {
            if (!Type(*clamp, Value::Type::Object) || !Clamp(clamp->value, &port.clampsBaud)) return false;
            // A fixed rate overrides what is asked for, which would leave the clamp without
            // effect. The test depends on "fixed" having been read just above; it refuses the pair
            // only when "fixed" names a baud, so fixed data bits and a clamp go together.
            if (port.fixed.baud) return FailB(clamp->line, "a port with a fixed 'baud' has no 'clampsBaud'");
        }
        if (const Member* readBack = item.Find("readBack")) {
            if (!Type(*readBack, Value::Type::String)) return false;
            const std::string& text = readBack->value.text;
            if (text != "in-force" && text != "as-asked") {
                return FailB(readBack->value.line, "'readBack' must be \"in-force\" or \"as-asked\"");
            }
            // The text is one of the two words by now, so whatever is not "as-asked" is
            // "in-force".
            port.readBack = text == "as-asked" ? ReadBack::AsAsked : ReadBack::InForce;
        }
        if (const Member* counts = item.Find("errorCounts")) {
            if (!Type(*counts, Value::Type::String)) return false;
            const std::string& text = counts->value.text;
            if (text == "kept") {
                port.errorCounts = ErrorCounts::Kept;
            } else if (text == "zero") {
                port.errorCounts = ErrorCounts::Zero;
            } else if (text == "none") {
                port.errorCounts = ErrorCounts::None;
            } else {
                return FailB(counts->value.line, "'errorCounts' must be \"kept\", \"zero\" or \"none\"");
            }
        }
        if (const Member* refuses = item.Find("refuses")) {
            if (!Type(*refuses, Value::Type::Object) || !Refuses(refuses->value, &port.refused)) {
                return false;
            }
        }
        // From here on the flags start at the defaults of PortConfig, which are false.
        if (!OptBool(item, "cannotOpen", &port.cannotOpen)) return false;
        if (!OptBool(item, "writeNeverCompletes", &port.writeNeverCompletes)) return false;
        // The port and its line are appended together, so that an index from FindPort is good for
        // both vectors.
        config->ports.push_back(std::move(port));
        m_portLines.push_back(name->value.line);
        return true;
    }

    // Settings not named stay empty optionals, which mean "not fixed". An object with no keys is
    // refused, since it would fix nothing.
    bool Fixed(const Value& object, FixedSettings* fixed) {
        if (!Keys(object, {"baud", "dataBits", "parity", "stopBits"}, "'fixed'")) return false;
        if (object.members.empty()) return FailB(object.line, "'fixed' names no setting");
        for (const Member& member : object.members) {
            std::uint32_t baud = 0;
            std::uint8_t code = 0;
            if (member.key == "baud") {
                if (!Baud(member.value, &baud)) return false;
                fixed->baud = baud;
            } else if (member.key == "dataBits") {
                if (!DataBits(member.value, &code)) return false;
                fixed->dataBits = code;
            } else if (member.key == "parity") {
                if (!Parity(member.value, &code)) return false;
                fixed->parity = code;
            } else {
                // Keys has let through four names and three are handled above, so this is
                // "stopBits". A key added to the list needs a branch of its own before this one.
                if (!StopBits(member.value, &code)) return false;
                fixed->stopBits = code;
            }
        }
        return true;
    }

    // One bound is enough and the other side then stays open. A missing bound is an empty
    // optional, not 0.
    bool Clamp(const Value& object, BaudClamp* clamp) {
        if (!Keys(object, {"min", "max"}, "'clampsBaud'")) return false;
        if (object.members.empty()) return FailB(object.line, "'clampsBaud' names no bound");
        for (const Member& member : object.members) {
            std::uint32_t baud = 0;
            // The line below takes every key but "min" for "max", which Keys has ensured.
            if (!Baud(member.value, &baud)) return false;
            (member.key == "min" ? clamp->min : clamp->max) = baud;
        }
        // Checked after the loop because the two may come in either order. Equal bounds pass and
        // leave a single rate.
        if (clamp->min && clamp->max && *clamp->min > *clamp->max) {
            return FailB(object.line, "'clampsBaud' has its 'min' above its 'max'");
        }
        return true;
    }

    // Each key holds a list whose items go through the same checks as the "fixed" settings. Unlike
    // there, an empty object or list is accepted and refuses nothing.
    bool Refuses(const Value& object, RefusedSettings* refused) {
        if (!Keys(object, {"bauds", "dataBits", "parities", "stopBits"}, "'refuses'")) return false;
        for (const Member& member : object.members) {
            if (!Array(member)) return false;
            for (const Value& value : member.value.items) {
                std::uint32_t baud = 0;
                std::uint8_t code = 0;
                if (member.key == "bauds") {
                    if (!Baud(value, &baud)) return false;
                    refused->bauds.push_back(baud);
                } else if (member.key == "dataBits") {
                    if (!DataBits(value, &code)) return false;
                    refused->dataBits.push_back(code);
                } else if (member.key == "parities") {
                    if (!Parity(value, &code)) return false;
                    refused->parities.push_back(code);
                } else {
                    if (!StopBits(value, &code)) return false;
                    refused->stopBits.push_back(code);
                }
            }
        }
        return true;
    }

    // Resolves each role to a declared port. A role not given stays an empty string, and nothing
    // stops two roles from naming the same port.
    bool Roles(const Member& member, sim::Roles* roles) {
        if (!Type(member, Value::Type::Object)) return false;
        const Value& object = member.value;
        if (!Keys(object, {"dut", "partner", "yCable", "loopback"}, "'roles'")) return false;
        for (const Member& role : object.members) {
            std::size_t index = 0;
            if (!PortRef(role.value, &index)) return false;
            // Takes the name as the port list spells it, so a role written "com3" is stored as
            // "COM3" and later comparisons see one spelling.
            const std::wstring& name = m_config->ports[index].name;
            if (role.key == "dut") roles->dut = name;
            if (role.key == "partner") roles->partner = name;
            if (role.key == "yCable") roles->yCable = name;
            if (role.key == "loopback") roles->loopback = name;
        }
        return true;
    }

    // Pairs a leg with the four names by which "broken" may pick it, from broad to narrow. For
    // COM1's tx to COM2's rx they are "tx", "tx-rx", "COM1:tx" and "COM1:tx-rx"; the port is the
    // one that drives the wire.
    static NamedLeg MakeLeg(const BenchConfig& config, std::size_t from, Output output,
                            std::size_t to, Input input) {
        NamedLeg named{Leg{from, output, to, input}, {}};
        const std::string out = OutputName(output);
        const std::string both = out + "-" + InputName(input);
        std::string port;
        // Narrowing to char loses nothing, since PortName has let through only "COM" and digits.
        for (wchar_t c : config.ports[from].name) port.push_back(static_cast<char>(c));
        named.names = {out, both, port + ":" + out, port + ":" + both};
        return named;
    }

    // The legs of one cable kind, before any is broken; false when the cable is malformed.
    using CableKind = std::function<bool(Reader&, const Value&, const BenchConfig&,
                                         std::vector<NamedLeg>*)>;

    // Maps each cable type to the keys it takes and to the function that lays its legs. The table
    // is built once, on the first call, and shared by all readers, which is why the functions get
    // the Reader as an argument and capture nothing. Its string_views refer to literals. A new
    // cable type needs only an entry here; Cable finds it and lists it in its error.
    static const std::map<std::string, std::pair<std::vector<std::string_view>, CableKind>>&
    CableKinds() {
        static const std::map<std::string, std::pair<std::vector<std::string_view>, CableKind>> kinds = {
            {"null-modem",
             {{"ports", "broken"},
              [](Reader& r, const Value& cable, const BenchConfig& config,
                 std::vector<NamedLeg>* legs) {
                  const Member* ports = nullptr;
                  if (!r.Required(cable, "ports", "a null-modem cable", &ports) || !r.Array(*ports)) {
                      return false;
                  }
                  // Checked before the items are indexed below.
                  if (ports->value.items.size() != 2) {
                      return r.FailB(ports->value.line, "a null-modem cable joins two ports");
                  }
                  std::size_t a = 0, b = 0;
                  if (!r.PortRef(ports->value.items[0], &a) || !r.PortRef(ports->value.items[1], &b)) {
                      return false;
                  }
                  if (a == b) return r.FailB(ports->value.line, "a null-modem cable joins two different ports");
                  // Each direction gets its own three legs, six in all. "broken": ["tx"] therefore
                  // cuts both data wires, while "COM1:tx" cuts only the one that COM1 drives.
                  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                      legs->push_back(MakeLeg(config, from, Output::Tx, to, Input::Rx));
                      legs->push_back(MakeLeg(config, from, Output::Rts, to, Input::Cts));
                      legs->push_back(MakeLeg(config, from, Output::Dtr, to, Input::Dsr));
                  }
                  return true;
              }}},
            {"loopback",
             {{"port", "broken"},
              [](Reader& r, const Value& cable, const BenchConfig& config,
                 std::vector<NamedLeg>* legs) {
                  // All five legs start and end at the same port. RTS drives two inputs and so
                  // does DTR, so breaking "rts" removes two legs and breaking "rts-ri" removes
                  // one.
                  std::size_t p = 0;
                  if (!r.MemberPortRef(cable, "port", "a loopback plug", &p)) return false;
                  legs->push_back(MakeLeg(config, p, Output::Tx, p, Input::Rx));
                  legs->push_back(MakeLeg(config, p, Output::Rts, p, Input::Cts));
                  legs->push_back(MakeLeg(config, p, Output::Rts, p, Input::Ri));
                  legs->push_back(MakeLeg(config, p, Output::Dtr, p, Input::Dsr));
                  legs->push_back(MakeLeg(config, p, Output::Dtr, p, Input::Dcd));
                  return true;
              }}},
            {"y-cable",
             {{"yPort", "dut", "broken"},
              [](Reader& r, const Value& cable, const BenchConfig& config,
                 std::vector<NamedLeg>* legs) {
                  // Control lines only, and in one direction: the Y port's RTS and DTR reach the
                  // DUT's RI and DCD. No data leg is laid, so "tx" is no name to break here.
                  std::size_t y = 0, dut = 0;
                  if (!r.MemberPortRef(cable, "yPort", "a y-cable", &y) ||
                      !r.MemberPortRef(cable, "dut", "a y-cable", &dut)) {
                      return false;
                  }
                  if (y == dut) return r.FailB(cable.line, "a y-cable joins two different ports");
                  legs->push_back(MakeLeg(config, y, Output::Rts, dut, Input::Ri));
                  legs->push_back(MakeLeg(config, y, Output::Dtr, dut, Input::Dcd));
                  return true;
              }}},
            {"wires",
             {{"legs"},
              [](Reader& r, const Value& cable, const BenchConfig& config,
                 std::vector<NamedLeg>* legs) {
                  // The legs are spelt out one by one, so this type takes no "broken": a wire that
                  // is not there is left out of the list. An empty list passes.
                  const Member* list = nullptr;
                  if (!r.Required(cable, "legs", "a wires cable", &list) || !r.Array(*list)) return false;
                  for (const Value& item : list->value.items) {
                      if (!item.IsObject()) return r.FailB(item.line, "a leg must be an object");
                      if (!r.Keys(item, {"from", "output", "to", "input"}, "a leg")) return false;
                      std::size_t from = 0, to = 0;
                      if (!r.MemberPortRef(item, "from", "a leg", &from) ||
                          !r.MemberPortRef(item, "to", "a leg", &to)) {
                          return false;
                      }
                      // Starting values that LineName replaces; on its failure the function
                      // returns before they are used.
                      Output output = Output::Tx;
                      Input input = Input::Rx;
                      if (!r.LineName(item, "output", {{"tx", Output::Tx}, {"rts", Output::Rts}, {"dtr", Output::Dtr}},
                                      &output) ||
                          !r.LineName(item, "input",
                                      {{"rx", Input::Rx}, {"cts", Input::Cts}, {"dsr", Input::Dsr},
                                       {"ri", Input::Ri}, {"dcd", Input::Dcd}},
                                      &input)) {
                          return false;
                      }
                      // Compares two yes-or-no answers, so it refuses both mixtures: tx to cts is
                      // true against false, and rts to rx false against true. Tx to rx and rts to
                      // dcd agree and pass.
                      if ((output == Output::Tx) != (input == Input::Rx)) {
                          return r.FailB(item.line, "tx is wired to rx, and only rts or dtr to a control input");
                      }
                      legs->push_back(MakeLeg(config, from, output, to, input));
                  }
                  return true;
              }}},
        };
        return kinds;
    }

    // Looks a word up in a list of name and value pairs. T is the enumeration, so outputs and
    // inputs share the code. The match is exact, lower case included.
    template <typename T>
    bool LineName(const Value& object, std::string_view key,
                  std::initializer_list<std::pair<std::string_view, T>> names, T* out) {
        const Member* member = nullptr;
        if (!Required(object, key, "a leg", &member)) return false;
        std::string list;
        // The names tried so far are collected on the way, so that after a search without a match
        // the message can list them all. A value that is no string matches none and ends there
        // too.
        for (const auto& [name, value] : names) {
            if (member->value.IsString() && member->value.text == name) {
                *out = value;
                return true;
            }
            list += (list.empty() ? "" : ", ") + std::string(name);
        }
        return FailB(member->value.line, "'" + member->key + "' must be one of " + list);
    }

    // Checks the type first, since it decides which other keys are allowed and which function lays
    // the legs. The legs are gathered in a local list, thinned by "broken", and then added to the
    // bench.
    bool Cable(const Value& item, BenchConfig* config) {
        if (!item.IsObject()) return FailB(item.line, "a cable must be an object");
        const Member* type = nullptr;
        if (!Required(item, "type", "a cable", &type) || !Type(*type, Value::Type::String)) return false;
        const auto& kinds = CableKinds();
        auto kind = kinds.find(type->value.text);
        if (kind == kinds.end()) {
            std::string list;
            // The map is sorted by key, so the message always lists the types in alphabetical
            // order.
            for (const auto& [name, unused] : kinds) list += (list.empty() ? "" : ", ") + name;
            return FailB(type->value.line, "unknown cable type '" + type->value.text + "' (known: " + list + ")");
        }
        // A copy, because the keys common to all cables are appended and the shared table must
        // stay as it is.
        std::vector<std::string_view> allowed = kind->second.first;
        allowed.push_back("type");
        allowed.push_back("description");
        // Written out instead of calling Keys, which takes an initializer list fixed at compile
        // time, while this list is put together at run time.
        for (const Member& member : item.members) {
            if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end()) {
                return FailB(member.line, "unknown key '" + member.key + "' in a " + type->value.text + " cable");
            }
        }
        std::vector<NamedLeg> legs;
        if (!kind->second.second(*this, item, *config, &legs)) return false;
        // Runs after all legs are laid, as a name may match several of them.
        if (const Member* broken = item.Find("broken")) {
            if (!Array(*broken)) return false;
            for (const Value& name : broken->value.items) {
                if (!name.IsString()) return FailB(name.line, "a broken leg is named by a string");
                // The count shows whether the name matched. Names work on what the earlier ones
                // left, so each must remove at least one leg: ["tx", "COM1:tx"] fails at the
                // second name, because the first has already taken that leg.
                auto before = legs.size();
                std::erase_if(legs, [&](const NamedLeg& leg) {
                    return std::find(leg.names.begin(), leg.names.end(), name.text) != leg.names.end();
                });
                if (legs.size() == before) {
                    return FailB(name.line, "this cable has no leg '" + name.text + "'");
                }
            }
        }
        for (const NamedLeg& leg : legs) config->legs.push_back(leg.leg);
        return true;
    }

    // Hands out a pointer into the port vector, so that the fault is written straight into its
    // port. It stays valid because no port is added once faults are being read.
    bool FaultPort(const Value& fault, PortConfig** port) {
        std::size_t index = 0;
        if (!MemberPortRef(fault, "port", "this fault", &index)) return false;
        *port = &m_config->ports[index];
        return true;
    }

    // Each kind has a branch that checks its own keys, finds the port, reads the values and stores
    // the fault. Most faults belong to a port; "not-nt-platform" concerns the whole bench.
    bool Fault(const Value& item, BenchConfig* config) {
        if (!item.IsObject()) return FailB(item.line, "a fault must be an object");
        const Member* type = nullptr;
        if (!Required(item, "type", "a fault", &type) || !Type(*type, Value::Type::String)) return false;
        const std::string& kind = type->value.text;
        // Picks the article for the messages: "an unplug", "a gap". An empty type finds no vowel
        // at position 0 and gets "a ".
        const std::string aKind = (kind.find_first_of("aeiou") == 0 ? "an " : "a ") + kind;
        // Checks against the kind's own keys plus "type" and "description", which every fault may
        // have. It runs before the values are read, so a misspelt key is reported as unknown and
        // not as a missing one.
        auto keys = [&](std::initializer_list<std::string_view> own) {
            std::vector<std::string_view> allowed(own);
            allowed.push_back("type");
            allowed.push_back("description");
            for (const Member& member : item.members) {
                if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end()) {
                    return FailB(member.line, "unknown key '" + member.key + "' in " + aKind + " fault");
                }
            }
            return true;
        };
        PortConfig* port = nullptr;
        double number = 0;
        if (kind == "stuck") {
            if (!keys({"port", "line", "on"}) || !FaultPort(item, &port)) return false;
            // A placeholder that LineNameOf overwrites before it is used.
            Input input = Input::Cts;
            if (!LineNameOf(item, &input)) return false;
            const Member* on = nullptr;
            if (!Required(item, "on", "a stuck fault", &on) || !Type(*on, Value::Type::Bool)) return false;
            // An optional bool, and the test below asks whether it is set, not what it holds: a
            // line stuck off counts as stuck too. A second fault on the same line is refused even
            // if it says the same.
            auto& stuck = port->stuck[static_cast<int>(input)];
            if (stuck) return FailB(item.line, "this line is already stuck");
            stuck = on->value.boolean;
            return true;
        }
        if (kind == "drop" || kind == "double" || kind == "stray") {
            // Only "stray" has a byte of its own to send; for the other two a "byte" key is
            // unknown.
            const bool ok = kind == "stray" ? keys({"port", "index", "byte"}) : keys({"port", "index"});
            if (!ok || !FaultPort(item, &port)) return false;
            WriteFault fault;
            fault.kind = kind == "drop"     ? WriteFault::Kind::Drop
                         : kind == "double" ? WriteFault::Kind::Double
                                            : WriteFault::Kind::Stray;
            // Counts from 0, the first byte of a write. It is not compared with a length, as the
            // file does not say how long the writes will be.
            if (!MemberNumber(item, "index", "a " + kind + " fault", 0, 0xFFFFFFFF, &number)) return false;
            fault.index = static_cast<std::uint32_t>(number);
            if (kind == "stray") {
                if (!MemberNumber(item, "byte", "a stray fault", 0, 255, &number)) return false;
                fault.value = static_cast<std::uint8_t>(number);
            }
            // Appended in file order. A port can have several of these, unlike "stuck" on one line
            // or "unplug".
            port->writeFaults.push_back(fault);
            return true;
        }
        if (kind == "gap") {
            if (!keys({"port", "after", "ms"}) || !FaultPort(item, &port)) return false;
            WriteFault fault;
            fault.kind = WriteFault::Kind::Gap;
            // Here the index is a number of bytes already sent, not a position, so it starts at 1:
            // "after": 4 puts the pause between the fourth byte and the fifth.
            if (!MemberNumber(item, "after", "a gap fault", 1, 0xFFFFFFFF, &number)) return false;
            fault.index = static_cast<std::uint32_t>(number);
            if (!MemberNumber(item, "ms", "a gap fault", 1, kMaxGapMs, &number)) return false;
            fault.gapMs = static_cast<std::uint32_t>(number);
            port->writeFaults.push_back(fault);
            return true;
        }
        if (kind == "unplug") {
            if (!keys({"port", "atWrite", "forMs", "noticeLagMs"}) || !FaultPort(item, &port)) return false;
            // The port holds one unplug fault, so a second would silently replace the first.
            if (port->unplug) return FailB(item.line, "this port is already unplugged by a fault");
            UnplugFault fault;
            // Starts at 1 because writes are counted from 1; a 0 would name no write.
            if (!MemberNumber(item, "atWrite", "an unplug fault", 1, 0xFFFFFFFF, &number)) return false;
            fault.atWrite = static_cast<std::uint32_t>(number);
            if (!MemberNumber(item, "forMs", "an unplug fault", 0, kMaxReturnMs, &number)) return false;
            fault.forMs = static_cast<std::uint32_t>(number);
            // The one optional number of this fault; without it the notice lag stays 0.
            if (const Member* lag = item.Find("noticeLagMs")) {
                if (!WholeNumber(lag->value, "'noticeLagMs'", 0, kMaxNoticeLagMs, &number)) return false;
                fault.noticeLagMs = static_cast<std::uint32_t>(number);
            }
            port->unplug = fault;
            return true;
        }
        if (kind == "not-nt-platform") {
            // An empty list still allows "type" and "description", but a "port" is refused. Giving
            // this fault twice has no further effect.
            if (!keys({})) return false;
            config->notNtPlatform = true;
            return true;
        }
        // Reached when no branch above has returned. The list of known kinds is written by hand,
        // so a new branch has to be added to it as well.
        return FailB(type->value.line, "unknown fault type '" + kind +
                                           "' (known: stuck, drop, double, stray, gap, unplug, not-nt-platform)");
    }

    // Leaves rx out, so only the four control inputs can be held; the entry for rx in a port's
    // `stuck` is never set from a bench file.
    bool LineNameOf(const Value& item, Input* input) {
        return LineName(item, "line",
                        {{"cts", Input::Cts}, {"dsr", Input::Dsr}, {"ri", Input::Ri}, {"dcd", Input::Dcd}},
                        input);
    }

    // A 16-bit ID: a number, or a string "0x" and four hexadecimal digits as the IDs are written.
    bool UsbId(const Member& member, std::uint16_t* out) {
        const Value& value = member.value;
        if (value.IsString()) {
            const std::string& t = value.text;
            // The length is tested first and makes the digit loop and the conversion below certain
            // to see four characters. "0x1A2B" becomes 6699; "0x1A2" and "1A2B" are refused.
            bool ok = t.size() == 6 && (t.compare(0, 2, "0x") == 0 || t.compare(0, 2, "0X") == 0);
            // The cast matters: std::isxdigit is undefined for a negative char, which a byte above
            // 0x7F would be where char is signed.
            for (std::size_t i = 2; ok && i < t.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(t[i])) != 0;
            if (!ok) return FailB(value.line, "'" + member.key + "' must be a number from 0 to 65535 or \"0x\" and four hex digits");
            *out = static_cast<std::uint16_t>(std::stoul(t.substr(2), nullptr, 16));
            return true;
        }
        double number = 0;
        if (!WholeNumber(value, "'" + member.key + "'", 0, 0xFFFF, &number)) return false;
        *out = static_cast<std::uint16_t>(number);
        return true;
    }

    // Adds the limits of a USB string descriptor to OptString. A missing key returns early and
    // keeps the default; an empty string passes and replaces it, which is how a file asks for no
    // descriptor.
    bool UsbString(const Value& object, std::string_view key, std::string* out) {
        const Member* member = object.Find(key);
        if (member == nullptr) return true;
        if (!OptString(object, key, out)) return false;
        std::size_t units = 0;
        for (unsigned char c : *out) {
            // Counts UTF-16 units without converting: continuation bytes add nothing, a lead byte
            // from 0xF0 up adds two for its surrogate pair, any other adds one. So "é" with its
            // two bytes counts 1, and a four-byte character counts 2.
            if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
        }
        if (units > kMaxStringUnits || out->find('\0') != std::string::npos) {
            return FailB(member->value.line, "'" + member->key + "' must be at most 126 characters, without NUL");
        }
        return true;
    }

    // Every key but "port" has a default, set before its key is read. The checks between bridges
    // compare with those already in the list, so the later one of a clashing pair is reported.
    bool Bridge(const Value& item, BenchConfig* config) {
        if (!item.IsObject()) return FailB(item.line, "a bridge must be an object");
        if (!Keys(item, {"description", "port", "vendorId", "productId", "location", "manufacturer", "product",
                         "serialNumber", "languages", "configuration", "malformedConfiguration", "compositeCdcAcm", "configBlock",
                         "badChecksum", "cannotOpen", "returnsAfterMs", "neverReturns"},
                  "a bridge")) {
            return false;
        }
        BridgeConfig bridge;
        // The bridge's place in the file, counted from 1. It makes the defaults differ: the first
        // bridge gets location "1-1" and serial number "SIM1001", the second "1-2" and "SIM1002".
        const std::size_t ordinal = config->bridges.size() + 1;
        const Member* port = nullptr;
        if (!Required(item, "port", "a bridge", &port) || !PortRef(port->value, &bridge.port)) return false;
        // A port has a single UART behind it, so a second bridge on it is refused at the line that
        // names the port.
        for (const BridgeConfig& other : config->bridges) {
            if (other.port == bridge.port) return FailB(port->value.line, "port '" + port->value.text + "' already has a bridge");
        }
        // The IDs start as those of the build, so a bench that says nothing presents bridges with
        // the build's own IDs.
        bridge.vendorId = BridgeVendorIdOfBuild();
        bridge.productId = BridgeProductIdOfBuild();
        if (const Member* id = item.Find("vendorId"); id != nullptr && !UsbId(*id, &bridge.vendorId)) return false;
        if (const Member* id = item.Find("productId"); id != nullptr && !UsbId(*id, &bridge.productId)) return false;

        bridge.location = "1-" + std::to_string(ordinal);
        if (!OptString(item, "location", &bridge.location)) return false;
        // A fault in the location is shown at its value, or at the bridge when the default is in
        // use. The default can clash too: if the first bridge claims "1-2", a second one without a
        // location gets "1-2" as well and is refused here.
        const int locationLine = item.Find("location") != nullptr ? item.Find("location")->value.line : item.line;
        // The location ends the instance IDs, which are split at '\', '#' and '&'.
        const bool locationOk = !bridge.location.empty() && bridge.location.size() <= 64 &&
                                std::all_of(bridge.location.begin(), bridge.location.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
                                });
        if (!locationOk) {
            return FailB(locationLine, "a bridge's location is a USB port path like \"1-2.3\" (letters, digits, '-', '.')");
        }
        for (const BridgeConfig& other : config->bridges) {
            if (other.location == bridge.location) {
                return FailB(locationLine, "two bridges at location '" + bridge.location + "'");
            }
        }

        bridge.manufacturer = "Halvern";
        bridge.product = "Virtual UART Bridge";
        bridge.serialNumber = "SIM" + std::to_string(1000 + ordinal);
        if (!UsbString(item, "manufacturer", &bridge.manufacturer) || !UsbString(item, "product", &bridge.product) ||
            !UsbString(item, "serialNumber", &bridge.serialNumber)) {
            return false;
        }
        // The default is one language; a list in the file replaces it whole, and an empty list
        // leaves the bridge with none.
        bridge.languages = {0x0409};
        if (const Member* languages = item.Find("languages")) {
            if (!Array(*languages)) return false;
            // The IDs are 16-bit units in a descriptor with the same one-byte length as a string,
            // hence the same limit of 126.
            if (languages->value.items.size() > kMaxStringUnits) {
                return FailB(languages->value.line, "a bridge has at most 126 languages");
            }
            // Removes the default, which would otherwise stay in front of the languages from the
            // file.
            bridge.languages.clear();
            for (const Value& language : languages->value.items) {
                double id = 0;
                if (!WholeNumber(language, "a language ID", 0, 0xFFFF, &id)) return false;
                bridge.languages.push_back(static_cast<std::uint16_t>(id));
            }
        }
        if (const Member* configuration = item.Find("configuration")) {
            if (!Type(*configuration, Value::Type::Object)) return false;
            const Value& object = configuration->value;
            if (!Keys(object, {"interfaceClass", "interfaceType"}, "'configuration'")) return false;
            for (const Member& member : object.members) {
                double number = 0;
                // Both values are single bytes of a descriptor or reply. The line below takes
                // every key but "interfaceClass" for "interfaceType", which Keys has ensured.
                if (!WholeNumber(member.value, "'" + member.key + "'", 0, 255, &number)) return false;
                (member.key == "interfaceClass" ? bridge.interfaceClass : bridge.interfaceType) =
                    static_cast<std::uint8_t>(number);
            }
        }
        if (!OptBool(item, "malformedConfiguration", &bridge.malformedConfiguration)) return false;
        if (!OptBool(item, "compositeCdcAcm", &bridge.compositeCdcAcm)) return false;
        if (bridge.malformedConfiguration && bridge.compositeCdcAcm) {
            // Find cannot return null here: the flag starts as false and becomes true only when
            // its key is present.
            return FailB(item.Find("compositeCdcAcm")->value.line,
                         "a bridge takes 'malformedConfiguration' or 'compositeCdcAcm', not both");
        }

        // An optional, so that a fill of 0 differs from no fill. A "configBlock" without either
        // key leaves both this and the word list empty, just as if it were missing.
        std::optional<std::uint8_t> fill;
        std::vector<std::uint32_t> words;
        if (const Member* block = item.Find("configBlock")) {
            if (!Type(*block, Value::Type::Object)) return false;
            const Value& object = block->value;
            if (!Keys(object, {"fill", "words"}, "'configBlock'")) return false;
            if (object.Find("fill") != nullptr && object.Find("words") != nullptr) {
                return FailB(object.line, "'configBlock' takes 'fill' or 'words', not both");
            }
            double number = 0;
            if (const Member* f = object.Find("fill")) {
                if (!WholeNumber(f->value, "'fill'", 0, 255, &number)) return false;
                fill = static_cast<std::uint8_t>(number);
            }
            if (const Member* w = object.Find("words")) {
                if (!Array(*w)) return false;
                // The words cover bytes 12 to 511: 500 bytes, or 125 words of four. An empty list
                // is refused because an empty vector already stands for "not given".
                if (w->value.items.empty() || w->value.items.size() > 125) {
                    return FailB(w->value.line, "'words' holds 1 to 125 words (bytes 12 to 511)");
                }
                for (const Value& word : w->value.items) {
                    if (!WholeNumber(word, "a word", 0, 0xFFFFFFFF, &number)) return false;
                    words.push_back(static_cast<std::uint32_t>(number));
                }
            }
        }
        bool badChecksum = false;
        if (!OptBool(item, "badChecksum", &badChecksum)) return false;
        // Built for every bridge, also when the file has no "configBlock", after all three inputs
        // are known.
        bridge.configBlock = MakeConfigBlock(fill, words, badChecksum);

        if (!OptBool(item, "cannotOpen", &bridge.cannotOpen)) return false;
        if (const Member* ms = item.Find("returnsAfterMs")) {
            double number = 0;
            if (!WholeNumber(ms->value, "'returnsAfterMs'", 0, kMaxReturnMs, &number)) return false;
            bridge.returnsAfterMs = static_cast<std::uint32_t>(number);
        }
        if (!OptBool(item, "neverReturns", &bridge.neverReturns)) return false;
        // Asks for the key and not the value, since returnsAfterMs has a default that would look
        // like a request. "neverReturns": false beside a time is accepted.
        if (bridge.neverReturns && item.Find("returnsAfterMs") != nullptr) {
            return FailB(item.Find("returnsAfterMs")->line, "a bridge that never returns has no 'returnsAfterMs'");
        }
        config->bridges.push_back(std::move(bridge));
        return true;
    }

    // Takes either one name or an object that asks for many. Names are kept in file order and are
    // not compared with each other or with the ports.
    bool DosDevice(const Value& item, BenchConfig* config) {
        if (item.IsString()) {
            // A NUL is refused as well, because such a list separates its names by NUL and the
            // name would fall apart into two.
            if (item.text.empty() || item.text.find('\0') != std::string::npos) {
                return FailB(item.line, "a DOS device name must not be empty");
            }
            config->dosDevices.push_back(Widen(item.text));
            return true;
        }
        if (!item.IsObject()) return FailB(item.line, "a DOS device is a name or {\"filler\": <characters>}");
        if (!Keys(item, {"filler"}, "a DOS device")) return false;
        double chars = 0;
        if (!MemberNumber(item, "filler", "a DOS device filler", 1, kMaxFillerChars, &chars)) return false;
        // Names that are no serial port, to make the list as long as asked.
        std::size_t added = 0;
        // Runs until the names, each with its terminator, reach the asked length, so the last one
        // may overshoot it. "HarddiskVolume1" counts 16, so a filler of 40 gives three names and
        // 48 characters.
        for (int k = 1; added < static_cast<std::size_t>(chars); ++k) {
            std::wstring name = L"HarddiskVolume" + std::to_wstring(k);
            // Counted before the name is moved away on the next line, after which its size could
            // not be relied on.
            added += name.size() + 1;
            config->dosDevices.push_back(std::move(name));
        }
        return true;
    }

    // The caller's string, used in every message and for the default name of the bench.
    const std::string& m_fileName;
    std::string* m_error;
    // Null until the ports are read; afterwards the same object as the config parameter of the
    // section methods.
    BenchConfig* m_config = nullptr;
    // For each port, at the same index as in the port list, the line of its name; used to tell
    // where a duplicate was first declared.
    std::vector<int> m_portLines;
};

}  // namespace

// A linear search that returns the first match. ParseBenchConfig refuses duplicates, so in a bench
// that came from a file there is at most one. Callers must test for a negative result before using
// it as an index.
int FindPort(const BenchConfig& config, std::wstring_view name) {
    for (std::size_t i = 0; i < config.ports.size(); ++i) {
        if (SameName(config.ports[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

std::optional<BenchConfig> ParseBenchConfig(std::string_view json, const std::string& fileName,
                                            std::string* error) {
    // The JSON reader gets the same file name and error target, so on a syntax fault nothing is
    // added here.
    std::optional<Value> root = json::Parse(json, fileName, error);
    if (!root) return std::nullopt;
    // The Reader is a temporary that lives to the end of this statement, so its reference to
    // fileName and its pointer to the config do not outlast what they refer to.
    return Reader(fileName, error).Bench(*root);
}

}  // namespace sim
