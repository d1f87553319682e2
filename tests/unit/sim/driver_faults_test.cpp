// Ports whose driver says one thing and whose UART does another: what GetState reports against
// what an honest receiver makes of the wire, and error counts that a driver never keeps.
#include <gtest/gtest.h>

#include <string>

#include "sim/model.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
using platform::comm::ErrorCounters;
using platform::comm::EVENPARITY;
using platform::comm::SPACEPARITY;

// COM1 and COM3 carry the port entry under test; COM1 has an honest partner COM2 on a null-modem
// cable, COM3 a loopback plug.
std::string BenchWith(const std::string& faults) {
    return R"({"ports": [{"name": "COM1", )" + faults + R"(}, {"name": "COM2"}, {"name": "COM3", )" + faults +
           R"(}], "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}, {"type": "loopback", "port": "COM3"}]})";
}

std::string Framing(const Dcb& dcb) {
    return std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.ByteSize) + " bits parity " +
           std::to_string(dcb.Parity) + " stop " + std::to_string(dcb.StopBits);
}

// The message written on `sender` at `sent`, as `receiver` decodes it at `heard`: whole or not.
bool ArrivesWhole(PortHandle sender, const Dcb& sent, PortHandle receiver, const Dcb& heard) {
    if (!Configure(sender, sent) || (receiver != sender && !Configure(receiver, heard))) return false;
    if (Send(sender, Payload()).status != Status::Ok) return false;
    const Received got = ReceiveLikeDataPath(receiver, 300ms);
    return got.complete && got.bytes == Payload();
}

TEST(DriverFaults, ReadBackAgainstTheWire) {
    struct Case {
        const char* name;
        const char* port;  // COM1's and COM3's keys
        Dcb asked;
        Dcb reported;  // what GetState says after `asked`
        Dcb onWire;    // an honest partner at these settings gets the message whole...
        Dcb notOnWire; // ...and at these it does not
    };
    const Case cases[] = {
        {"framing kept, the request read back",
         R"("fixed": {"dataBits": 8, "parity": "none", "stopBits": 1}, "readBack": "as-asked")",
         LineDcb(9600, 8, EVENPARITY), LineDcb(9600, 8, EVENPARITY), LineDcb(9600), LineDcb(9600, 8, EVENPARITY)},
        {"framing kept and read back",
         R"("fixed": {"dataBits": 8, "parity": "none", "stopBits": 1})",
         LineDcb(9600, 8, EVENPARITY), LineDcb(9600), LineDcb(9600), LineDcb(9600, 8, EVENPARITY)},
        {"parity alone kept, the request read back", R"("fixed": {"parity": "none"}, "readBack": "as-asked")",
         LineDcb(19200, 8, SPACEPARITY), LineDcb(19200, 8, SPACEPARITY), LineDcb(19200),
         LineDcb(19200, 8, SPACEPARITY)},
        {"rate clamped, the request read back", R"("clampsBaud": {"max": 57600}, "readBack": "as-asked")",
         LineDcb(115200), LineDcb(115200), LineDcb(57600), LineDcb(115200)},
        {"rate clamped and read back", R"("clampsBaud": {"max": 57600})",
         LineDcb(115200), LineDcb(57600), LineDcb(57600), LineDcb(115200)},
        {"rate raised to the least, the request read back", R"("clampsBaud": {"min": 19200}, "readBack": "as-asked")",
         LineDcb(9600, 7), LineDcb(9600, 7), LineDcb(19200, 7), LineDcb(9600, 7)},
        {"rate within the bounds", R"("clampsBaud": {"min": 9600, "max": 57600}, "readBack": "as-asked")",
         LineDcb(38400), LineDcb(38400), LineDcb(38400), LineDcb(57600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed(BenchWith(c.port));
        {
            Port dut(L"COM1"), partner(L"COM2");
            ASSERT_TRUE(dut.IsOpen() && partner.IsOpen());
            ASSERT_TRUE(Configure(*dut, c.asked)) << "the driver takes every request";
            Dcb state;
            ASSERT_TRUE(Ports().GetState(*dut, &state));
            EXPECT_EQ(Framing(state), Framing(c.reported));
            EXPECT_TRUE(ArrivesWhole(*dut, c.asked, *partner, c.onWire)) << Framing(c.onWire);
            EXPECT_FALSE(ArrivesWhole(*dut, c.asked, *partner, c.notOnWire)) << Framing(c.notOnWire);
            Drain(*partner);
        }
        // Its transmitter and its receiver share what is in force: a loopback plug hears it whole.
        Port looped(L"COM3");
        EXPECT_TRUE(ArrivesWhole(*looped, c.asked, *looped, c.asked));
    }
}

TEST(DriverFaults, ErrorCountsADriverDoesNotKeep) {
    // COM2 stays at 8E1 and sends to COM1 at 8N1: as error_counters_test finds, an honest port
    // counts 7 framing errors and a break in the message, and still gets every byte.
    struct Case {
        const char* errorCounts;
        bool readable;
        std::uint32_t frame, brk;
    };
    const Case cases[] = {{"kept", true, 7, 1}, {"zero", true, 0, 0}, {"none", false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorCounts);
        Installed installed(R"({"ports": [{"name": "COM1", "errorCounts": ")" + std::string(c.errorCounts) +
                            R"("}, {"name": "COM2", "fixed": {"parity": "even"}}],
                              "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})");
        Port dut(L"COM1"), partner(L"COM2");
        ASSERT_TRUE(Configure(*dut, LineDcb(9600)) && Configure(*partner, LineDcb(9600)));
        ASSERT_EQ(Send(*partner, Payload()).status, Status::Ok);
        const Received got = ReceiveLikeDataPath(*dut);
        EXPECT_EQ(got.bytes, Payload()) << "the bytes arrive as they would anyway";
        ErrorCounters counts{9, 9, 9, 9, 9};
        ASSERT_EQ(Ports().GetErrorCounters(*dut, &counts), c.readable);
        if (!c.readable) {
            EXPECT_EQ(Ports().LastOsError(), sim::kErrorNotSupported);
            EXPECT_EQ(counts.frame, 9u) << "untouched";
            continue;
        }
        EXPECT_EQ(counts.frame, c.frame);
        EXPECT_EQ(counts.brk, c.brk);
        EXPECT_EQ(counts.parity, 0u);
        EXPECT_EQ(counts.bufferOverrun, 0u);
    }
}

}  // namespace
