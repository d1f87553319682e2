// The shipped bench files do what their names say, seen through the port calls that the
// data-path and line tests make.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
using platform::comm::CLRDTR;
using platform::comm::CLRRTS;
using platform::comm::MS_CTS_ON;
using platform::comm::MS_DSR_ON;
using platform::comm::MS_RING_ON;
using platform::comm::MS_RLSD_ON;
using platform::comm::SETDTR;
using platform::comm::SETRTS;

// One rate of a data-path run: both ports configured alike, the message written on the DUT and
// received on the partner, or on the DUT itself when there is no partner (loopback).
struct Outcome {
    // Everything starts out false, so an exchange that stops early counts as failed and the flags
    // show how far it got.
    bool dutAccepted = false;
    bool written = false;
    Received received;
    bool Passed() const {
        // The order matters: the three-iterator std::equal takes its length from the payload and
        // reads that many received bytes, so completeness is checked first. Bytes beyond the
        // payload's length are not compared here.
        return dutAccepted && written && received.complete &&
               std::equal(Payload().begin(), Payload().end(), received.bytes.begin());
    }
};

// Follows one rate through open, configure, write and read, and returns at the first step that
// fails. An empty partner name means loopback: the port that writes is also the one that reads.
Outcome Exchange(const std::wstring& dut, const std::wstring& partner, const Dcb& dcb,
                 std::chrono::milliseconds charWait = 2000ms) {
    Outcome out;
    Port d(dut);
    std::optional<Port> p;
    if (!partner.empty()) p.emplace(partner);
    if (!d.IsOpen() || (p && !p->IsOpen())) return out;
    out.dutAccepted = Configure(*d, dcb);
    // The partner's answer is ignored on purpose of the test: a partner that refuses the settings
    // stays as it was, and the exchange then fails in the received data, not in dutAccepted.
    if (p) Configure(**p, dcb);
    if (!out.dutAccepted) return out;
    auto w = Send(*d, Payload());
    // A write that reports success but moved no bytes does not count as written.
    out.written = w.status == Status::Ok && w.bytes > 0;
    if (!out.written) return out;
    out.received = ReceiveLikeDataPath(p ? **p : *d, charWait);
    return out;
}

// The slowest and the fastest of these rates are used again for the other framings.
const std::uint32_t kRates[] = {9600, 14400, 19200, 38400, 56000, 57600, 115200};

// The four sub-tests of a line test: the code on the driver, the bit read on the reader.
// Returns how many pass before the first failure (4: all).
int LineTest(PortHandle driver, PortHandle reader, std::uint32_t firstBit, std::uint32_t secondBit) {
    // Both outputs are cleared first, so the state left by an earlier test cannot decide the first
    // step. A result of 1 then means that setting RTS was seen but clearing it was not, as with an
    // input stuck on.
    Ports().EscapeFunction(driver, CLRRTS);
    Ports().EscapeFunction(driver, CLRDTR);
    const struct {
        std::uint32_t code, bit;
        bool on;
    } steps[] = {{SETRTS, firstBit, true}, {CLRRTS, firstBit, false},
                 {SETDTR, secondBit, true}, {CLRDTR, secondBit, false}};
    int passed = 0;
    for (const auto& step : steps) {
        Ports().EscapeFunction(driver, step.code);
        // The masked bit is turned into a yes or no before the comparison, since the status bits
        // have different values.
        if (((ModemStatus(reader) & step.bit) != 0) != step.on) break;
        ++passed;
    }
    return passed;
}

// The flow-control line test: the DUT drives, the partner reads (or the DUT, in loopback).
int FlowLines(const std::wstring& dut, const std::wstring& partner) {
    Port d(dut);
    // Loopback passes the one handle as both driver and reader; the same port cannot be opened a
    // second time. RTS is looked for on CTS and DTR on DSR.
    if (partner.empty()) return LineTest(*d, *d, MS_CTS_ON, MS_DSR_ON);
    Port p(partner);
    return LineTest(*d, *p, MS_CTS_ON, MS_DSR_ON);
}

// The Y-connection line test: the Y port drives (or the DUT, in loopback), the DUT reads.
int YLines(const std::wstring& dut, const std::wstring& yPort) {
    Port d(dut);
    // The same four steps as for flow control, but RTS is looked for on RI and DTR on DCD, which
    // the API calls RLSD.
    if (yPort.empty()) return LineTest(*d, *d, MS_RING_ON, MS_RLSD_ON);
    Port y(yPort);
    return LineTest(*y, *d, MS_RING_ON, MS_RLSD_ON);
}

TEST(Benches, DefaultPassesEveryStageInBothModes) {
    Installed installed(Load("default"));
    const sim::Roles roles = installed.Bench().GetRoles();
    struct Mode {
        const char* name;
        std::wstring dut, partner, yPort;
    };
    // The loopback mode leaves partner and Y port empty, which makes the helpers below use the DUT
    // for both ends.
    const Mode modes[] = {{"two ports", roles.dut, roles.partner, roles.yCable},
                          {"loopback", roles.loopback, L"", L""}};
    using namespace platform::comm;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        for (std::uint32_t baud : kRates) {
            EXPECT_TRUE(Exchange(m.dut, m.partner, LineDcb(baud)).Passed()) << baud;
        }
        // The other stages' settings, at the slowest and the fastest rate.
        const Dcb framings[] = {LineDcb(0, 7), LineDcb(0, 8, EVENPARITY), LineDcb(0, 8, ODDPARITY),
                                LineDcb(0, 8, SPACEPARITY), LineDcb(0, 8, MARKPARITY),
                                LineDcb(0, 8, NOPARITY, TWOSTOPBITS),
                                LineDcb(0, 8, NOPARITY, ONESTOPBIT, true)};
        for (std::uint32_t baud : {9600u, 115200u}) {
            // Each framing is copied, because its rate of 0 is only a placeholder that the next
            // line replaces. Seven framings at two rates give 14 exchanges per mode.
            for (Dcb dcb : framings) {
                dcb.BaudRate = baud;
                EXPECT_TRUE(Exchange(m.dut, m.partner, dcb).Passed())
                    << baud << " " << int(dcb.ByteSize) << " bits parity " << int(dcb.Parity)
                    << " stop " << int(dcb.StopBits);
            }
        }
        EXPECT_EQ(FlowLines(m.dut, m.partner), 4);
        EXPECT_EQ(YLines(m.dut, m.yPort), 4);
    }
}

TEST(Benches, DataFaults) {
    struct Case {
        const char* bench;
        bool passes;
        std::vector<std::uint32_t> reads;  // empty: not checked
    };
    // The read sizes show how each fault reaches the receiver. The message is 12 bytes long: the
    // split one arrives complete as 7 + 5, a lost byte leaves 11 and a stray one makes 13.
    const Case cases[] = {
        {"split-message", true, {7, 5}},
        {"no-wire", false, {}},
        {"zero-byte-missing", false, {11}},
        {"stray-byte", false, {13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bench);
        Installed installed(Load(c.bench));
        const sim::Roles roles = installed.Bench().GetRoles();
        // The second pair has an empty partner, so every fault is checked in loopback too and must
        // have the same effect there.
        for (auto [dut, partner] : {std::pair{roles.dut, roles.partner}, std::pair{roles.loopback, std::wstring()}}) {
            // A shorter wait for the first character than the data path's keeps failures quick;
            // it still spans the split message's 300 ms gap.
            Outcome o = Exchange(dut, partner, LineDcb(9600), 500ms);
            EXPECT_EQ(o.Passed(), c.passes);
            if (!c.reads.empty()) {
                EXPECT_EQ(o.received.reads, c.reads);
            }
            // The line tests do not care.
            EXPECT_EQ(FlowLines(dut, partner), 4);
        }
    }
}

// The fault sits on the partner alone. The DUT accepts its settings and the data still fails,
// while the loopback port, which has no partner, passes under the same bench.
TEST(Benches, PartnerLeftAtAnotherRateOrFramingFailsOnlyInTwoPortMode) {
    for (const char* name : {"partner-wrong-rate", "partner-wrong-framing"}) {
        SCOPED_TRACE(name);
        Installed installed(Load(name));
        const sim::Roles roles = installed.Bench().GetRoles();
        Outcome o = Exchange(roles.dut, roles.partner, LineDcb(9600));
        EXPECT_TRUE(o.dutAccepted) << "the partner's refusal is not the DUT's";
        EXPECT_FALSE(o.Passed());
        EXPECT_TRUE(Exchange(roles.loopback, L"", LineDcb(9600)).Passed());
    }
}

TEST(Benches, LineFaults) {
    struct Case {
        const char* bench;
        int flowPassed;  // sub-tests passed before the first failure
        int yPassed;
    };
    // The counts follow the step order set RTS, clear RTS, set DTR, clear DTR. With DTR to DSR
    // missing, both RTS steps pass and the third fails, giving 2; with DCD stuck on, only the
    // final clear fails, giving 3.
    const Case cases[] = {
        {"dtr-dsr-missing", 2, 4},  // Set DTR - DSR fails
        {"cts-stuck-on", 1, 4},     // Clear RTS - CTS fails
        {"y-cable-rts-open", 4, 0}, // Set RI fails
        {"dcd-stuck-on", 4, 3},     // Clear DCD fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bench);
        Installed installed(Load(c.bench));
        const sim::Roles roles = installed.Bench().GetRoles();
        EXPECT_EQ(FlowLines(roles.dut, roles.partner), c.flowPassed) << "two ports";
        EXPECT_EQ(YLines(roles.dut, roles.yCable), c.yPassed) << "two ports";
        EXPECT_EQ(FlowLines(roles.loopback, L""), c.flowPassed) << "loopback";
        EXPECT_EQ(YLines(roles.loopback, L""), c.yPassed) << "loopback";
        // Faults on control lines must leave the data path alone, even at the fastest rate.
        EXPECT_TRUE(Exchange(roles.dut, roles.partner, LineDcb(115200)).Passed());
    }
}

// Walks the list of NUL-terminated names until the empty one that ends it, each time stepping over
// the name and its NUL. A failed query returns 0 and so gives no names.
std::vector<std::wstring> ComNames() {
    std::vector<wchar_t> buffer(1 << 16);
    std::uint32_t error = 0;
    auto n = platform::devices::Current().QueryDosDevice(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                         &error);
    std::vector<std::wstring> names;
    for (std::size_t i = 0; i < n && buffer[i] != L'\0';) {
        std::wstring name(&buffer[i]);
        i += name.size() + 1;
        // A loose filter: at least three characters and a first letter C in either case. It drops
        // "C:" but keeps names such as COMMAND that are not ports.
        if (name.size() >= 3 && (name[0] == L'C' || name[0] == L'c')) names.push_back(name);
    }
    return names;
}

TEST(Benches, PortFaults) {
    {
        Installed installed(Load("same-port-twice"));
        const sim::Roles roles = installed.Bench().GetRoles();
        EXPECT_EQ(roles.dut, roles.partner);
        // The DUT is opened first and still held when the partner tries the same port, so the
        // second open must fail.
        Port dut(roles.dut), partner(roles.partner);
        EXPECT_TRUE(dut.IsOpen());
        EXPECT_FALSE(partner.IsOpen());
    }
    {
        Installed installed(Load("dut-cannot-open"));
        const sim::Roles roles = installed.Bench().GetRoles();
        // Both the DUT and the loopback port carry the fault, so either mode meets it; the partner
        // still opens.
        EXPECT_FALSE(Port(roles.dut).IsOpen());
        EXPECT_FALSE(Port(roles.loopback).IsOpen());
        EXPECT_TRUE(Port(roles.partner).IsOpen());
    }
    {
        Installed installed(Load("dut-refuses-rate"));
        const sim::Roles roles = installed.Bench().GetRoles();
        // A rate that is not refused still passes, which shows that the refusal is tied to 56000
        // and not to the port as a whole.
        EXPECT_TRUE(Exchange(roles.dut, roles.partner, LineDcb(38400)).Passed());
        EXPECT_FALSE(Exchange(roles.dut, roles.partner, LineDcb(56000)).dutAccepted);
    }
    {
        Installed installed(Load("dut-refuses-mark"));
        const sim::Roles roles = installed.Bench().GetRoles();
        // Space parity is the neighbour that must keep working when only mark is refused.
        EXPECT_TRUE(Exchange(roles.loopback, L"", LineDcb(9600, 8, platform::comm::SPACEPARITY)).Passed());
        EXPECT_FALSE(Exchange(roles.loopback, L"", LineDcb(9600, 8, platform::comm::MARKPARITY)).dutAccepted);
    }
    {
        Installed installed(Load("write-never-completes"));
        const sim::Roles roles = installed.Bench().GetRoles();
        Outcome o = Exchange(roles.dut, roles.partner, LineDcb(9600));
        // The port opens and takes its settings, so the failure lies in the write itself.
        EXPECT_TRUE(o.dutAccepted);
        EXPECT_FALSE(o.written);
    }
    {
        // Pulled out at its third write, in either mode: the baud-rate stage's third rate.
        Installed installed(Load("dut-unplugged-mid-run"));
        const sim::Roles roles = installed.Bench().GetRoles();
        const std::pair<std::wstring, std::wstring> modes[] = {{roles.dut, roles.partner}, {roles.loopback, L""}};
        // Each exchange makes one write, and the count carries on although the port is opened anew
        // each time. The two modes use different ports, so each has its own count and fails at its
        // own third write.
        for (const auto& [dut, partner] : modes) {
            SCOPED_TRACE(std::string(dut.begin(), dut.end()));
            EXPECT_TRUE(Exchange(dut, partner, LineDcb(9600)).Passed());
            EXPECT_TRUE(Exchange(dut, partner, LineDcb(14400)).Passed());
            const Outcome third = Exchange(dut, partner, LineDcb(19200));
            EXPECT_TRUE(third.dutAccepted);
            EXPECT_FALSE(third.written);
            const std::vector<std::wstring> names = ComNames();
            // While the port is pulled out, its name must be gone from the device list as well.
            EXPECT_EQ(std::count(names.begin(), names.end(), dut), 0);
        }
    }
}

TEST(Benches, DeviceListFaults) {
    {
        Installed installed(Load("no-ports"));
        EXPECT_TRUE(ComNames().empty());
        // With no ports there is nothing to assign, so the role is empty too.
        EXPECT_TRUE(installed.Bench().GetRoles().dut.empty());
    }
    {
        Installed installed(Load("not-nt-platform"));
        EXPECT_FALSE(platform::devices::Current().IsNtPlatform());
    }
    {
        Installed installed(Load("dos-names"));
        // The device list passes on every name in order, odd ones included; picking out the real
        // ports is left to whoever reads it.
        EXPECT_EQ(ComNames(), (std::vector<std::wstring>{L"COM1", L"COM2", L"COM3", L"COM4", L"COM",
                                                         L"COMX", L"COM3A", L"COMMAND", L"COM05", L"com12"}));
        std::vector<wchar_t> buffer(4096);
        std::uint32_t error = 0;
        // 4096 characters is the size that EnumeratePorts asks for first, so this bench makes it
        // enlarge its buffer.
        EXPECT_EQ(platform::devices::Current().QueryDosDevice(buffer.data(), 4096, &error), 0u)
            << "the list is longer than 4096 characters";
    }
}

}  // namespace
