// Bench files: what is accepted, what each fault turns into, and the errors with their lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/bench.h"
#include "sim/bench_config.h"

namespace {

using sim::Input;
using sim::Output;

constexpr const char* kFourPorts =
    R"("ports": [{"name": "COM1"}, {"name": "COM2"}, {"name": "COM3"}, {"name": "COM4"}])";

std::optional<sim::BenchConfig> Read(const std::string& body, std::string* error) {
    return sim::ParseBenchConfig("{" + std::string(kFourPorts) + body + "}", "t.json", error);
}

// Each row is a whole document rather than a body for Read, as some rows break the outer object
// itself. The message is compared in full, so rewording one in the parser means changing its row
// here.
TEST(BenchFile, RejectsWithFileAndLine) {
    struct Case {
        const char* json;
        const char* error;  // the whole message
    };
    const Case cases[] = {
        // Syntax.
        {"", "t.json:1: unexpected end of file, expected a value"},
        {"{\n\"name\": \"a\",\n}", "t.json:3: trailing ',' before '}'"},
        {"{\"name\": \"a\"} x", "t.json:1: unexpected text after the end of the document"},
        {"{\n\"name\": \"a\n\"}", "t.json:2: unterminated string (a string cannot span lines)"},
        {"{\"name\": \"\\q\"}", "t.json:1: unknown escape '\\q' in a string"},
        {"{\"ports\": [1 2]}", "t.json:1: expected ',' or ']' in an array"},
        {"{\"name\": 01}", "t.json:1: a number must not start with a zero"},
        {"{\"name\": \"a\",\n \"name\": \"b\"}", "t.json:2: duplicate key 'name'"},
        // Shape.
        {"[]", "t.json:1: a bench must be an object"},
        {"{\n\n\"nmae\": \"x\"}", "t.json:3: unknown key 'nmae' in the bench"},
        {"{\"ports\": {\"name\": \"COM1\"}}", "t.json:1: 'ports' must be an array, not an object"},
        {"{\"name\": 7}", "t.json:1: 'name' must be a string, not a number"},
        {"{\"ports\": [\n{\"name\": \"COM1\", \"baud\": 9600}]}", "t.json:2: unknown key 'baud' in a port"},
        {"{\"ports\": [{}]}", "t.json:1: a port needs 'name'"},
        {"{\"ports\": [{\"name\": \"COMX\"}]}", "t.json:1: 'COMX' is not a port name (COM1, COM2, ...)"},
        {"{\"ports\": [{\"name\": \"COM05\"}]}", "t.json:1: 'COM05' is not a port name (COM1, COM2, ...)"},
        {"{\"ports\": [{\"name\": \"COM1\"},\n\n {\"name\": \"COM1\"}]}",
         "t.json:3: duplicate port 'COM1' (first at line 1)"},
        {"{\"ports\": [{\"name\": \"COM1\", \"fixed\": {\"baud\": 0}}]}",
         "t.json:1: a baud rate must be a whole number from 1 to 4000000"},
        {"{\"ports\": [{\"name\": \"COM1\", \"fixed\": {\"parity\": \"odd-ish\"}}]}",
         "t.json:1: parity must be \"none\", \"odd\", \"even\", \"mark\" or \"space\""},
        {"{\"ports\": [{\"name\": \"COM1\", \"refuses\": {\"stopBits\": [3]}}]}",
         "t.json:1: stop bits must be 1, 1.5 or 2"},
        {"{\"ports\": [{\"name\": \"COM1\", \"cannotOpen\": \"yes\"}]}",
         "t.json:1: 'cannotOpen' must be a boolean, not a string"},
        // What a driver keeps from the chip.
        {"{\"ports\": [{\"name\": \"COM1\",\n \"clampsBaud\": {\"max\": 0}}]}",
         "t.json:2: a baud rate must be a whole number from 1 to 4000000"},
        {"{\"ports\": [{\"name\": \"COM1\", \"clampsBaud\": {}}]}", "t.json:1: 'clampsBaud' names no bound"},
        {"{\"ports\": [{\"name\": \"COM1\", \"clampsBaud\": {\"top\": 9600}}]}",
         "t.json:1: unknown key 'top' in 'clampsBaud'"},
        {"{\"ports\": [{\"name\": \"COM1\", \"clampsBaud\": 115200}]}",
         "t.json:1: 'clampsBaud' must be an object, not a number"},
        {"{\"ports\": [{\"name\": \"COM1\",\n \"clampsBaud\": {\"min\": 19200, \"max\": 9600}}]}",
         "t.json:2: 'clampsBaud' has its 'min' above its 'max'"},
        {"{\"ports\": [{\"name\": \"COM1\", \"fixed\": {\"baud\": 9600},\n \"clampsBaud\": {\"max\": 57600}}]}",
         "t.json:2: a port with a fixed 'baud' has no 'clampsBaud'"},
        {"{\"ports\": [{\"name\": \"COM1\",\n \"readBack\": \"honest\"}]}",
         "t.json:2: 'readBack' must be \"in-force\" or \"as-asked\""},
        {"{\"ports\": [{\"name\": \"COM1\", \"errorCounts\": false}]}",
         "t.json:1: 'errorCounts' must be a string, not a boolean"},
        {"{\"ports\": [{\"name\": \"COM1\",\n\n \"errorCounts\": \"never\"}]}",
         "t.json:3: 'errorCounts' must be \"kept\", \"zero\" or \"none\""},
    };
    for (const Case& c : cases) {
        // A fresh string for each row keeps a message left by the row before from passing for this
        // one's. EXPECT lets the rest of the table run after a failure, and the printed text tells
        // which row it was.
        std::string error;
        EXPECT_FALSE(sim::ParseBenchConfig(c.json, "t.json", &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

// The ports in front of each body are good, so a refusal can only come from the body: a name that
// matches no port, a cable or fault with a key missing or too many, or a value out of its range.
TEST(BenchFile, RejectsBadReferencesWithTheirLine) {
    struct Case {
        const char* body;  // after the four ports, on line 1
        const char* error;
    };
    const Case cases[] = {
        {",\n\"roles\": {\"dut\": \"COM9\"}", "t.json:2: unknown port 'COM9'"},
        {",\n\"roles\": {\"operator\": \"COM1\"}", "t.json:2: unknown key 'operator' in 'roles'"},
        {",\"cables\": [\n{\"type\": \"crossover\"}]", "t.json:2: unknown cable type 'crossover' (known: loopback, null-modem, wires, y-cable)"},
        {",\"cables\": [{\"type\": \"null-modem\",\n \"ports\": [\"COM1\",\n \"COM7\"]}]", "t.json:3: unknown port 'COM7'"},
        {",\"cables\": [{\"type\": \"null-modem\", \"ports\": [\"COM1\"]}]", "t.json:1: a null-modem cable joins two ports"},
        {",\"cables\": [{\"type\": \"null-modem\", \"ports\": [\"COM1\", \"com1\"]}]", "t.json:1: a null-modem cable joins two different ports"},
        {",\"cables\": [{\"type\": \"loopback\"}]", "t.json:1: a loopback plug needs 'port'"},
        {",\"cables\": [{\"type\": \"loopback\", \"port\": \"COM4\",\n \"yPort\": \"COM3\"}]", "t.json:2: unknown key 'yPort' in a loopback cable"},
        {",\"cables\": [{\"type\": \"y-cable\", \"yPort\": \"COM3\", \"dut\": \"COM1\",\n \"broken\": [\"tx\"]}]", "t.json:2: this cable has no leg 'tx'"},
        {",\"cables\": [{\"type\": \"wires\", \"legs\": [\n{\"from\": \"COM1\", \"output\": \"tx\", \"to\": \"COM1\", \"input\": \"cts\"}]}]",
         "t.json:2: tx is wired to rx, and only rts or dtr to a control input"},
        {",\"faults\": [\n{\"type\": \"melt\"}]", "t.json:2: unknown fault type 'melt' (known: stuck, drop, double, stray, gap, unplug, not-nt-platform)"},
        {",\"faults\": [{\"type\": \"stuck\", \"port\": \"COM2\",\n \"line\": \"tx\", \"on\": true}]", "t.json:2: 'line' must be one of cts, dsr, ri, dcd"},
        {",\"faults\": [{\"type\": \"stuck\", \"port\": \"COM2\", \"line\": \"cts\"}]", "t.json:1: a stuck fault needs 'on'"},
        {",\"faults\": [{\"type\": \"stray\", \"port\": \"COM1\", \"index\": 0, \"byte\": 256}]", "t.json:1: 'byte' must be a whole number from 0 to 255"},
        {",\"faults\": [{\"type\": \"gap\", \"port\": \"COM1\", \"after\": 7, \"ms\": 1.5}]", "t.json:1: 'ms' must be a whole number from 1 to 60000"},
        {",\"faults\": [{\"type\": \"drop\", \"port\": \"COM1\", \"index\": 1, \"byte\": 3}]", "t.json:1: unknown key 'byte' in a drop fault"},
        {",\"dosDevices\": [\"COMX\",\n \"\"]", "t.json:2: a DOS device name must not be empty"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Read(c.body, &error)) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
    }
}

// The refusals come first, then one accepted document whose values are read back, so a parser that
// refused each unplug fault would not pass.
TEST(BenchFile, UnplugFaultsAreCheckedAndKept) {
    struct Case {
        const char* fault;  // one entry of "faults", from line 2
        const char* error;
    };
    // The numeric rows stand one step outside the range: 0 for atWrite, which starts at 1, 600001
    // for forMs, and 10001 and -1 on the two sides of noticeLagMs. The last row holds two entries
    // in one string. Its second names com1, which is the same port as COM1, and a port takes a
    // single unplug fault.
    const Case cases[] = {
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 3}", "t.json:2: an unplug fault needs 'forMs'"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\",\n \"atWrite\": 0, \"forMs\": 10}",
         "t.json:3: 'atWrite' must be a whole number from 1 to 4294967295"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 1, \"forMs\": 600001}",
         "t.json:2: 'forMs' must be a whole number from 0 to 600000"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 1, \"forMs\": 10,\n \"noticeLagMs\": 10001}",
         "t.json:3: 'noticeLagMs' must be a whole number from 0 to 10000"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 1, \"forMs\": 10, \"noticeLagMs\": -1}",
         "t.json:2: 'noticeLagMs' must be a whole number from 0 to 10000"},
        {"{\"type\": \"unplug\",\n \"port\": \"COM9\", \"atWrite\": 1, \"forMs\": 10}", "t.json:3: unknown port 'COM9'"},
        {"{\"type\": \"unplug\", \"atWrite\": 1, \"forMs\": 10}", "t.json:2: this fault needs 'port'"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 1, \"forMs\": 10, \"ms\": 5}",
         "t.json:2: unknown key 'ms' in an unplug fault"},
        {"{\"type\": \"unplug\", \"port\": \"COM1\", \"atWrite\": 1, \"forMs\": 10},\n"
         "{\"type\": \"unplug\", \"port\": \"com1\", \"atWrite\": 5, \"forMs\": 10}",
         "t.json:3: this port is already unplugged by a fault"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Read(std::string(",\"faults\": [\n") + c.fault + "]", &error)) << c.fault;
        EXPECT_EQ(error, c.error) << c.fault;
    }
    std::string error;
    auto config = Read(R"(, "faults": [
        {"type": "unplug", "port": "COM1", "atWrite": 3, "forMs": 3000, "noticeLagMs": 300},
        {"type": "unplug", "port": "COM4", "atWrite": 7, "forMs": 0}])",
                       &error);
    // This has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(config) << error;
    // Ports keep the order of the file, not that of the faults, so COM1 is index 0 and COM4 is
    // index 3.
    const auto& com1 = config->ports[0].unplug;
    ASSERT_TRUE(com1);
    EXPECT_EQ(com1->atWrite, 3u);
    EXPECT_EQ(com1->forMs, 3000u);
    EXPECT_EQ(com1->noticeLagMs, 300u);
    const auto& com4 = config->ports[3].unplug;
    ASSERT_TRUE(com4);
    EXPECT_EQ(com4->atWrite, 7u);
    // Zero is the lowest value the range allows, and it has to be kept as given, not taken for a
    // missing key.
    EXPECT_EQ(com4->forMs, 0u);
    EXPECT_EQ(com4->noticeLagMs, 0u) << "the notice is at once unless it lags";
    EXPECT_FALSE(config->ports[1].unplug);
}

// Covers the two ways to get a whole bench, from text and from a path. Each gives nullptr with the
// message set when it fails, so a caller can test the pointer alone.
TEST(BenchFile, RefusedFileGivesNoBench) {
    std::string error;
    EXPECT_EQ(sim::Bench::Parse("{\"ports\": [{\"name\": \"COM1\"}], \"faults\": [{\"type\": \"x\"}]}",
                                "bad.json", &error),
              nullptr);
    // With position 0, rfind can match only at the start, so this is a prefix test. It pins the
    // file name and the line, and leaves the wording to the tables above.
    EXPECT_EQ(error.rfind("bad.json:1: ", 0), 0u) << error;
    EXPECT_EQ(sim::Bench::LoadFile("/nonexistent/nothing.json", &error), nullptr);
    // A file that cannot be read has no line to name, so the path is followed directly by the
    // reason.
    EXPECT_EQ(error, "/nonexistent/nothing.json: cannot read the file");
}

TEST(BenchFile, RejectsBadBridgesWithTheirLine) {
    struct Case {
        const char* bridges;  // the "bridges" array, from line 2
        const char* error;
    };
    const Case cases[] = {
        {"[{}]", "t.json:2: a bridge needs 'port'"},
        {"[{\"port\": \"COM9\"}]", "t.json:2: unknown port 'COM9'"},
        {"[{\"port\": \"COM1\"},\n{\"port\": \"com1\"}]", "t.json:3: port 'com1' already has a bridge"},
        {"[{\"port\": \"COM1\", \"location\": \"1-1\"},\n{\"port\": \"COM2\",\n \"location\": \"1-1\"}]",
         "t.json:4: two bridges at location '1-1'"},
        {"[{\"port\": \"COM1\", \"location\": \"1&2\"}]",
         "t.json:2: a bridge's location is a USB port path like \"1-2.3\" (letters, digits, '-', '.')"},
        {"[{\"port\": \"COM1\",\n \"vendorId\": 65536}]", "t.json:3: 'vendorId' must be a whole number from 0 to 65535"},
        {"[{\"port\": \"COM1\", \"productId\": \"5A17\"}]",
         "t.json:2: 'productId' must be a number from 0 to 65535 or \"0x\" and four hex digits"},
        {"[{\"port\": \"COM1\", \"languages\": [\"en\"]}]", "t.json:2: a language ID must be a whole number from 0 to 65535"},
        {"[{\"port\": \"COM1\", \"configuration\": {\"subclass\": 1}}]", "t.json:2: unknown key 'subclass' in 'configuration'"},
        {"[{\"port\": \"COM1\", \"configBlock\": {\"fill\": 1, \"words\": [1]}}]",
         "t.json:2: 'configBlock' takes 'fill' or 'words', not both"},
        {"[{\"port\": \"COM1\", \"configBlock\": {\"fill\": 256}}]", "t.json:2: 'fill' must be a whole number from 0 to 255"},
        {"[{\"port\": \"COM1\", \"badChecksum\": 1}]", "t.json:2: 'badChecksum' must be a boolean, not a number"},
        {"[{\"port\": \"COM1\", \"returnsAfterMs\": 600001}]",
         "t.json:2: 'returnsAfterMs' must be a whole number from 0 to 600000"},
        {"[{\"port\": \"COM1\", \"neverReturns\": true,\n \"returnsAfterMs\": 5}]",
         "t.json:3: a bridge that never returns has no 'returnsAfterMs'"},
        {"[{\"port\": \"COM1\", \"restarts\": true}]", "t.json:2: unknown key 'restarts' in a bridge"},
        {"[{\"port\": \"COM1\", \"compositeCdcAcm\": \"yes\"}]",
         "t.json:2: 'compositeCdcAcm' must be a boolean, not a string"},
        {"[{\"port\": \"COM1\", \"malformedConfiguration\": true,\n \"compositeCdcAcm\": true}]",
         "t.json:3: a bridge takes 'malformedConfiguration' or 'compositeCdcAcm', not both"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Read(std::string(",\n\"bridges\": ") + c.bridges, &error)) << c.bridges;
        EXPECT_EQ(error, c.error) << c.bridges;
    }
    std::string error;
    // One more than the limit of 126. A USB string descriptor gives its own length in one byte and
    // uses two bytes of header and two for each UTF-16 unit: 126 units make 254 bytes, while 127
    // would make 256, which a byte cannot hold.
    const std::string longName(127, 'x');
    EXPECT_FALSE(Read(",\"bridges\": [{\"port\": \"COM1\", \"product\": \"" + longName + "\"}]", &error));
    EXPECT_EQ(error, "t.json:1: 'product' must be at most 126 characters, without NUL");
}

// A string is kept as its bytes: what was written in an editor of another code page still loads.
TEST(BenchFile, StringsKeepTheirBytes) {
    const struct {
        const char* written;  // inside the quotes of "description"
        const char* kept;
    } cases[] = {
        {"caf\xE9 in Latin-1", "caf\xE9 in Latin-1"},
        {"caf\xC3\xA9 in UTF-8", "caf\xC3\xA9 in UTF-8"},
        {"lone \xFF and cut \xE2\x82", "lone \xFF and cut \xE2\x82"},
        {"caf\\u00e9 escaped", "caf\xC3\xA9 escaped"},
        {"\\ud83d\\ude00 a pair", "\xF0\x9F\x98\x80 a pair"},
        {"\\\"quoted\\\" \\\\ \\/", "\"quoted\" \\ /"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The document has a description and nothing else, so this also shows that a bench without
        // ports is accepted.
        auto config = sim::ParseBenchConfig(std::string("{\"description\": \"") + c.written + "\"}", "t.json", &error);
        ASSERT_TRUE(config) << error << " for " << c.written;
        EXPECT_EQ(config->description, c.kept) << c.written;
    }
}

// A leg has a direction, so the two TX wires of a null modem are two legs and have to be asked for
// separately. The numbers are port positions in the file, counted from 0.
bool HasLeg(const sim::BenchConfig& c, std::size_t from, Output out, std::size_t to, Input in) {
    for (const sim::Leg& leg : c.legs) {
        if (leg.from == from && leg.output == out && leg.to == to && leg.input == in) return true;
    }
    return false;
}

TEST(BenchFile, CablesBecomeLegsAndBrokenLegsGo) {
    std::string error;
    // A bare "dtr" cuts that wire in both directions, while "COM2:rts" cuts only the one that COM2
    // drives. On the other two cables a broken leg is named by its output and input, as "dtr-dcd",
    // because there one output feeds more than one input.
    auto c = Read(R"(, "cables": [
        {"type": "null-modem", "ports": ["COM1", "COM2"], "broken": ["dtr", "COM2:rts"]},
        {"type": "y-cable", "yPort": "COM3", "dut": "COM1", "broken": ["dtr-dcd"]},
        {"type": "loopback", "port": "COM4", "broken": ["rts-ri"]}])",
                  &error);
    ASSERT_TRUE(c) << error;
    // Null modem: both TX legs, COM1's RTS leg; no DTR legs, not COM2's RTS.
    EXPECT_TRUE(HasLeg(*c, 0, Output::Tx, 1, Input::Rx));
    EXPECT_TRUE(HasLeg(*c, 1, Output::Tx, 0, Input::Rx));
    EXPECT_TRUE(HasLeg(*c, 0, Output::Rts, 1, Input::Cts));
    EXPECT_FALSE(HasLeg(*c, 1, Output::Rts, 0, Input::Cts));
    EXPECT_FALSE(HasLeg(*c, 0, Output::Dtr, 1, Input::Dsr));
    EXPECT_FALSE(HasLeg(*c, 1, Output::Dtr, 0, Input::Dsr));
    // Y cable: RTS to RI only.
    EXPECT_TRUE(HasLeg(*c, 2, Output::Rts, 0, Input::Ri));
    EXPECT_FALSE(HasLeg(*c, 2, Output::Dtr, 0, Input::Dcd));
    // Loopback plug: everything but RTS to RI.
    EXPECT_TRUE(HasLeg(*c, 3, Output::Tx, 3, Input::Rx));
    EXPECT_TRUE(HasLeg(*c, 3, Output::Rts, 3, Input::Cts));
    EXPECT_FALSE(HasLeg(*c, 3, Output::Rts, 3, Input::Ri));
    EXPECT_TRUE(HasLeg(*c, 3, Output::Dtr, 3, Input::Dsr));
    EXPECT_TRUE(HasLeg(*c, 3, Output::Dtr, 3, Input::Dcd));
    // Three legs are left of the null modem, one of the Y cable and four of the plug. The checks
    // above found eight different legs, so a size of eight proves that there is no other, such as
    // one that no HasLeg call asked about.
    EXPECT_EQ(c->legs.size(), 3u + 1u + 4u);
}

TEST(BenchFile, PortAndWriteFaultsAreKept) {
    std::string error;
    // The faults stand in one list in the file but are kept in different places: gap and stray go
    // to the port's writeFaults, stuck goes to its line, and not-nt-platform, which names no port,
    // goes to the bench. The stray names "com1" and still has to reach COM1.
    auto c = sim::ParseBenchConfig(R"({
        "ports": [{"name": "COM1", "fixed": {"baud": 38400, "stopBits": 1.5},
                   "refuses": {"bauds": [56000], "parities": ["mark", "space"]},
                   "cannotOpen": true, "writeNeverCompletes": true},
                  {"name": "COM2", "clampsBaud": {"min": 300, "max": 57600}, "readBack": "as-asked",
                   "errorCounts": "none"},
                  {"name": "COM3", "clampsBaud": {"max": 115200}, "readBack": "in-force", "errorCounts": "zero"}],
        "faults": [{"type": "gap", "port": "COM1", "after": 7, "ms": 300},
                   {"type": "stray", "port": "com1", "index": 0, "byte": 42},
                   {"type": "stuck", "port": "COM1", "line": "dcd", "on": false},
                   {"type": "not-nt-platform"}],
        "dosDevices": ["COM05", {"filler": 5000}]})",
                                   "t.json", &error);
    ASSERT_TRUE(c) << error;
    const sim::PortConfig& p = c->ports[0];
    EXPECT_EQ(p.fixed.baud, 38400u);
    EXPECT_EQ(p.fixed.stopBits, platform::comm::ONE5STOPBITS);
    EXPECT_FALSE(p.fixed.dataBits);
    EXPECT_EQ(p.refused.bauds, std::vector<std::uint32_t>{56000});
    EXPECT_EQ(p.refused.parities,
              (std::vector<std::uint8_t>{platform::comm::MARKPARITY, platform::comm::SPACEPARITY}));
    EXPECT_FALSE(p.clampsBaud.min || p.clampsBaud.max);
    EXPECT_EQ(p.readBack, sim::ReadBack::InForce) << "the settings in force unless told";
    EXPECT_EQ(p.errorCounts, sim::ErrorCounts::Kept);
    EXPECT_EQ(c->ports[1].clampsBaud.min, 300u);
    EXPECT_EQ(c->ports[1].clampsBaud.max, 57600u);
    EXPECT_EQ(c->ports[1].readBack, sim::ReadBack::AsAsked);
    EXPECT_EQ(c->ports[1].errorCounts, sim::ErrorCounts::None);
    EXPECT_FALSE(c->ports[2].clampsBaud.min);
    EXPECT_EQ(c->ports[2].clampsBaud.max, 115200u);
    EXPECT_EQ(c->ports[2].readBack, sim::ReadBack::InForce);
    EXPECT_EQ(c->ports[2].errorCounts, sim::ErrorCounts::Zero);
    EXPECT_TRUE(p.cannotOpen);
    EXPECT_TRUE(p.writeNeverCompletes);
    // ASSERT guards the two indices below. The stuck fault must not be counted here, and the two
    // write faults keep the order of the file.
    ASSERT_EQ(p.writeFaults.size(), 2u);
    EXPECT_EQ(p.writeFaults[0].kind, sim::WriteFault::Kind::Gap);
    // The "after" of a gap is kept in index, the same field that holds a stray's "index".
    EXPECT_EQ(p.writeFaults[0].index, 7u);
    EXPECT_EQ(p.writeFaults[0].gapMs, 300u);
    EXPECT_EQ(p.writeFaults[1].kind, sim::WriteFault::Kind::Stray);
    EXPECT_EQ(p.writeFaults[1].value, 42);
    EXPECT_EQ(p.stuck[static_cast<int>(Input::Dcd)], false);
    EXPECT_FALSE(p.stuck[static_cast<int>(Input::Cts)]);
    EXPECT_TRUE(c->notNtPlatform);
    // The extra one for each name is its terminator, as in a list of NUL-terminated names. "COM05"
    // gives 5 + 1 = 6, so the filler's own names have to make up at least 5000.
    std::size_t chars = 0;
    for (const auto& name : c->dosDevices) chars += name.size() + 1;
    EXPECT_EQ(c->dosDevices[0], L"COM05");
    EXPECT_GE(chars, 5000u + 6u);
}

// Binary mode keeps line ends as they are on disk, which the exact comparison with the built-in
// text needs. A file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(BenchFile, EveryShippedBenchLoadsAndNamesItself) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUINTARA_BENCHES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++count;
        std::string error;
        auto bench = sim::Bench::LoadFile(entry.path().string(), &error);
        // ASSERT stops at the first file that does not load, as the checks below use the bench.
        ASSERT_NE(bench, nullptr) << error;
        // The name inside the file has to equal the file name without its extension, so renaming a
        // bench means changing both.
        EXPECT_EQ(bench->Name(), entry.path().stem().string());
        EXPECT_FALSE(bench->Description().empty()) << entry.path();
    }
    // Without a lower bound, a directory with no benches in it would pass. Adding a bench needs no
    // change here, but going below 13 does.
    EXPECT_GE(count, 13);
}

TEST(BenchFile, BuiltInDefaultIsTheShippedFile) {
    const std::string file = ReadText(std::filesystem::path(QUINTARA_BENCHES_DIR) / "default.json");
    // The texts must match byte for byte, so even a change of spacing in one has to be made in the
    // other.
    EXPECT_EQ(sim::DefaultBenchJson(), file);
    auto bench = sim::Bench::Default();
    ASSERT_NE(bench, nullptr);
    EXPECT_EQ(bench->Name(), "default");
    EXPECT_EQ(bench->GetRoles().dut, L"COM1");
    EXPECT_EQ(bench->GetRoles().partner, L"COM2");
    EXPECT_EQ(bench->GetRoles().yCable, L"COM3");
    EXPECT_EQ(bench->GetRoles().loopback, L"COM4");
}

}  // namespace
