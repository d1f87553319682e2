// The virtual ports' line-error counts through the installed port layer: what a receiver with other
// settings than its sender's counts, bytes a full input queue loses, and counts that nothing resets.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/model.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
using platform::comm::ErrorCounters;

std::string Counts(const ErrorCounters& c) {
    return "frame " + std::to_string(c.frame) + ", parity " + std::to_string(c.parity) + ", brk " +
           std::to_string(c.brk) + ", overrun " + std::to_string(c.overrun) + ", buffer " +
           std::to_string(c.bufferOverrun);
}

// The port's counts; a failed reading is a test failure.
ErrorCounters CountsOf(PortHandle port) {
    ErrorCounters counts;
    EXPECT_TRUE(Ports().GetErrorCounters(port, &counts)) << "error " << Ports().LastOsError();
    return counts;
}

TEST(SimErrorCounters, APartnerLeftAtEvenParityIsSeenInBothPortsCounts) {
    Installed installed(Load("partner-wrong-framing"));
    const sim::Roles roles = installed.Bench().GetRoles();
    {
        Port dut(roles.dut), partner(roles.partner);
        ASSERT_TRUE(dut.IsOpen() && partner.IsOpen());
        EXPECT_EQ(Counts(CountsOf(*dut)), Counts({})) << "a new bench has counted nothing";
        EXPECT_EQ(Counts(CountsOf(*partner)), Counts({}));
        ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
        ASSERT_TRUE(Configure(*partner, LineDcb(9600)));  // taken, but the partner stays at 8E1

        // The DUT's 'H' read as 8E1: the parity sample is its stop bit (1), where even parity of
        // two ones wants 0. What follows loses step; the first character alone is certain.
        ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
        const Received atPartner = ReceiveLikeDataPath(*partner, 500ms);
        EXPECT_NE(atPartner.bytes, Payload());
        EXPECT_GE(CountsOf(*partner).parity, 1u);
        EXPECT_EQ(CountsOf(*partner).bufferOverrun, 0u);

        // The partner's 11-bit frames read as 8N1 stay in step: each byte arrives whole, and the
        // stop sample is the partner's parity bit. That bit is 0 for an even count of ones: H V U
        // S B S A (2 4 4 4 2 4 2 ones) are framing errors, E R I L (3 each) are good, and the zero
        // byte, its parity bit 0 too, is a break. A 0 parity bit looks like a start, but its mid
        // sample is the stop bit: a false start, no extra byte.
        ASSERT_EQ(Send(*partner, Payload()).status, Status::Ok);
        const Received atDut = ReceiveLikeDataPath(*dut);
        EXPECT_EQ(atDut.bytes, Payload());
        ErrorCounters seven;
        seven.frame = 7;
        seven.brk = 1;
        EXPECT_EQ(Counts(CountsOf(*dut)), Counts(seven));
    }

    // The counts are the bench's, not the handle's: neither reopening nor a replug resets them.
    const ErrorCounters partnerCounts = [&] {
        Port partner(roles.partner);
        return CountsOf(*partner);
    }();
    ASSERT_TRUE(installed.Bench().Unplug(roles.dut));
    ASSERT_TRUE(installed.Bench().Plug(roles.dut));
    Port dut(roles.dut), partner(roles.partner);
    EXPECT_EQ(CountsOf(*dut).frame, 7u);
    EXPECT_EQ(CountsOf(*dut).brk, 1u);
    EXPECT_EQ(Counts(CountsOf(*partner)), Counts(partnerCounts));
}

TEST(SimErrorCounters, AgreeingPortsCountNothing) {
    Installed installed(sim::Bench::Default());
    const sim::Roles roles = installed.Bench().GetRoles();
    Port dut(roles.dut), partner(roles.partner);
    ASSERT_TRUE(dut.IsOpen() && partner.IsOpen());
    std::vector<Dcb> settings;
    for (std::uint32_t baud : {9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u})
        settings.push_back(LineDcb(baud));
    for (std::uint8_t parity : {platform::comm::ODDPARITY, platform::comm::EVENPARITY, platform::comm::MARKPARITY,
                                platform::comm::SPACEPARITY})
        settings.push_back(LineDcb(9600, 7, parity, platform::comm::TWOSTOPBITS));
    for (const Dcb& dcb : settings) {
        SCOPED_TRACE(std::to_string(dcb.BaudRate) + " parity " + std::to_string(dcb.Parity));
        ASSERT_TRUE(Configure(*dut, dcb));
        ASSERT_TRUE(Configure(*partner, dcb));
        ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
        EXPECT_TRUE(ReceiveLikeDataPath(*partner).complete);
    }
    EXPECT_EQ(Counts(CountsOf(*partner)), Counts({}));
    EXPECT_EQ(Counts(CountsOf(*dut)), Counts({}));
}

TEST(SimErrorCounters, BytesAFullInputQueueLosesAreCounted) {
    Installed installed(sim::Bench::Default());
    const sim::Roles roles = installed.Bench().GetRoles();
    Port dut(roles.dut), partner(roles.partner);
    ASSERT_TRUE(Configure(*dut, LineDcb(115200)));
    ASSERT_TRUE(Configure(*partner, LineDcb(115200)));
    ASSERT_TRUE(Ports().SetupQueues(*partner, 5, 4096));
    // Nobody reads while the message arrives: five bytes fit, seven are lost, and the five are
    // the first ones.
    ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
    ErrorCounters lost;
    lost.bufferOverrun = 7;
    EXPECT_EQ(Counts(CountsOf(*partner)), Counts(lost));
    EXPECT_EQ(Drain(*partner), std::vector<std::uint8_t>(Payload().begin(), Payload().begin() + 5));
}

TEST(SimErrorCounters, OnlyAnOpenPortHasCounts) {
    Installed installed(sim::Bench::Default());
    const sim::Roles roles = installed.Bench().GetRoles();
    const PortHandle closed = [&] {
        Port port(roles.partner);
        return *port;
    }();
    Port dut(roles.dut);
    ASSERT_TRUE(dut.IsOpen());
    ErrorCounters untouched;
    untouched.frame = 11;
    untouched.bufferOverrun = 55;
    for (const PortHandle bad : {platform::comm::InvalidPortHandle, closed}) {
        ErrorCounters counts = untouched;
        EXPECT_FALSE(Ports().GetErrorCounters(bad, &counts));
        EXPECT_EQ(Ports().LastOsError(), sim::kErrorInvalidHandle);
        EXPECT_EQ(counts, untouched);
    }
    EXPECT_FALSE(Ports().GetErrorCounters(*dut, nullptr));
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorInvalidParameter);
    ASSERT_TRUE(installed.Bench().Unplug(roles.dut));
    ErrorCounters counts = untouched;
    EXPECT_FALSE(Ports().GetErrorCounters(*dut, &counts));
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorBadCommand);
    EXPECT_EQ(counts, untouched);
}

}  // namespace
