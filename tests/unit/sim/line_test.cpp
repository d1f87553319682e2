// The UART line model on made-up times: what a receiver decodes from a sender's wire.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/line.h"

namespace {

using platform::comm::EVENPARITY;
using platform::comm::MARKPARITY;
using platform::comm::NOPARITY;
using platform::comm::ODDPARITY;
using platform::comm::ONE5STOPBITS;
using platform::comm::ONESTOPBIT;
using platform::comm::SPACEPARITY;
using platform::comm::TWOSTOPBITS;
using sim::LineSettings;
using sim::Nanos;

const std::vector<std::uint8_t> kPayload = {'H', 'V', 'U', 'S', 'B', 'S',
                                            'E', 'R', 'I', 'A', 'L', 0x00};

// One sender wire feeding one receiver.
struct Link {
    sim::Wire wire;
    sim::Receiver receiver;
    sim::LineView line;

    Link(const LineSettings& rx, Nanos rxStart) {
        receiver.Reset(rx, rxStart);
        line.Add(&wire);
    }

    void Send(const std::vector<std::uint8_t>& bytes, const LineSettings& tx, Nanos at) {
        for (std::uint8_t b : bytes) wire.Send(b, tx, at);
    }

    std::vector<std::uint8_t> Decode(Nanos horizon) {
        std::vector<sim::ReceivedByte> got;
        receiver.DecodeUntil(line, horizon, &got);
        std::vector<std::uint8_t> values;
        for (const auto& b : got) values.push_back(b.value);
        return values;
    }
};

LineSettings Settings(std::uint32_t baud, std::uint8_t data, std::uint8_t parity, std::uint8_t stop) {
    return LineSettings{baud, data, parity, stop};
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    return out;
}

TEST(LineModel, MessageIsIntactWhenBothSidesAgree) {
    struct Framing {
        const char* name;
        std::uint8_t data, parity, stop;
    };
    const Framing framings[] = {
        {"8N1", 8, NOPARITY, ONESTOPBIT},   {"7N1", 7, NOPARITY, ONESTOPBIT},
        {"8E1", 8, EVENPARITY, ONESTOPBIT}, {"8O1", 8, ODDPARITY, ONESTOPBIT},
        {"8M1", 8, MARKPARITY, ONESTOPBIT}, {"8S1", 8, SPACEPARITY, ONESTOPBIT},
        {"8N2", 8, NOPARITY, TWOSTOPBITS},
    };
    for (std::uint32_t baud : {9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u}) {
        for (const Framing& f : framings) {
            SCOPED_TRACE(std::to_string(baud) + " " + f.name);
            const LineSettings s = Settings(baud, f.data, f.parity, f.stop);
            // The receiver's clock starts at an odd moment, as it would on real hardware.
            Link link(s, 1'000);
            link.Send(kPayload, s, 12'345);
            EXPECT_EQ(Hex(link.Decode(link.wire.End() + 1)), Hex(kPayload));
        }
    }
}

// Times below are in sender bit times (S) from the start of the first frame; frames are back to
// back, so frame k starts at 10k S. Bits of each frame: start, d0..d7 LSB first, stop.
//   'H' 0x48 = d0..d7 0 0 0 1 0 0 1 0: low [0,4) high [4,5) low [5,7) high [7,8) low [8,9) high [9,10)
//   'V' 0x56 = d0..d7 0 1 1 0 1 0 1 0: low [10,12) high [12,14) low [14,15) high [15,16)
//                                      low [16,17) high [17,18) low [18,19) high [19,20)
//   0x00: low [20,29) high [29,30), then idle (high).
const std::vector<std::uint8_t> kShort = {'H', 'V', 0x00};

TEST(LineModel, MismatchedReceiverDecodesWhatAUartWould) {
    struct Case {
        const char* name;
        LineSettings rx;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        // Read at 19200: a receiver bit is S/2, its tick S/32. Start seen at 0, samples at
        // 0.25 + 0.5(j+1): d0..d6 at 0.75..3.75 low, d7 at 4.25 high -> 0x80, stop at 4.75.
        // Start at 5.0: 5.75 L 6.25 L 6.75 L 7.25 H 7.75 H 8.25 L 8.75 L 9.25 H -> 0x98.
        // Start at 10.0: 10.75 L 11.25 L 11.75 L 12.25 H 12.75 H 13.25 H 13.75 H 14.25 L -> 0x78,
        //   stop sample 14.75 is low (framing error, byte kept).
        // Hunt from 14.78: still low, but the mid sample 15.03 is high: a false start.
        // Start at 16.0: 16.75 L 17.25 H 17.75 H 18.25 L 18.75 L 19.25 H 19.75 H 20.25 L -> 0x66,
        //   stop sample 20.75 falls inside the zero byte.
        // Start at 20.78: all eight samples up to 25.03 low -> 0x00, stop 25.53 low.
        // Start at 25.56: samples 26.31..28.81 low, 29.31 and 29.81 high -> 0xC0; then idle.
        {"9600 read at 19200", Settings(19200, 8, NOPARITY, ONESTOPBIT),
         {0x80, 0x98, 0x78, 0x66, 0x00, 0xC0}},
        // Read as 7N1: start at 0, d0..d6 at 1.5..7.5 -> 0x48; the stop sample at 8.5 is the
        // sender's d7 (low), the byte is kept. Hunting from 8.56 finds the line low, but the
        // mid sample 9.06 is the sender's stop bit: a false start. The same for each frame, so
        // 7-bit characters pass unchanged.
        {"8N1 read as 7N1", Settings(9600, 7, NOPARITY, ONESTOPBIT), {0x48, 0x56, 0x00}},
        // Read as 8E1: start at 0, d0..d7 at 1.5..8.5 -> 0x48, parity at 9.5 (the stop bit), the
        // stop sample at 10.5 is the next start bit (low). Hunting from 10.56 finds it low and
        // the mid sample 11.06 (V's d0) low: a start one bit late. Samples 12.06 H 13.06 H
        // 14.06 L 15.06 H 16.06 L 17.06 H 18.06 L 19.06 H -> 0xAB, parity 20.06, stop 21.06 (low).
        // Start at 21.125: samples 22.6..28.6 low, 29.6 high (the zero byte's stop) -> 0x80.
        {"8N1 read as 8E1", Settings(9600, 8, EVENPARITY, ONESTOPBIT), {0x48, 0xAB, 0x80}},
    };
    const LineSettings sender = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Nanos t0 = 5'000'000;
        Link link(c.rx, t0);  // the receiver starts hunting when the first frame starts
        link.Send(kShort, sender, t0);
        EXPECT_EQ(Hex(link.Decode(t0 + 100'000'000)), Hex(c.expected));
    }
}

TEST(LineModel, SenderPutsItsParityBitOnTheLine) {
    // A 7-bit sender's parity bit sits where an 8N1 receiver expects d7, so it shows as the top
    // bit. 'H' 0x48 has two ones, 'E' 0x45 three, 0x00 none.
    struct Case {
        std::uint8_t parity;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {EVENPARITY, {0x48, 0xC5, 0x00}},
        {ODDPARITY, {0xC8, 0x45, 0x80}},
        {MARKPARITY, {0xC8, 0xC5, 0x80}},
        {SPACEPARITY, {0x48, 0x45, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.parity));
        Link link(Settings(9600, 8, NOPARITY, ONESTOPBIT), 0);
        link.Send({'H', 'E', 0x00}, Settings(9600, 7, c.parity, ONESTOPBIT), 0);
        EXPECT_EQ(Hex(link.Decode(100'000'000)), Hex(c.expected));
    }
}

TEST(LineModel, FalseStartIsNotLookedAtAgainBeforeItsMidSample) {
    // A 153600-baud sender's bit is one tick of a 9600 receiver. Sent half a tick after the
    // receiver's clock, tick s+k samples the sender's bit k, where s is the first tick in the
    // start bit. 0xFC then 0xFF, back to back: bits 0-2 low, 3-9 high, 10 low, 11-19 high.
    // The mid sample s+8 is high: a false start. Counting to it, the receiver did not watch
    // the line, so it hunts on from s+9 and finds bit 10; its mid sample s+18 is high again.
    // (Had it looked again from s+1, bit 2 and its mid sample at bit 10 would make a byte.)
    const Nanos tick = std::llround(1e9 / (16 * 9600.0));
    Link link(Settings(9600, 8, NOPARITY, ONESTOPBIT), 0);
    link.Send({0xFC, 0xFF}, Settings(153600, 8, NOPARITY, ONESTOPBIT), tick / 2);
    EXPECT_TRUE(link.Decode(1'000'000'000).empty());
}

TEST(LineModel, FrameLengthFollowsTheFraming) {
    struct Case {
        LineSettings s;
        double bits;
    };
    const Case cases[] = {
        {Settings(9600, 8, NOPARITY, ONESTOPBIT), 10},   {Settings(9600, 7, NOPARITY, ONESTOPBIT), 9},
        {Settings(9600, 8, EVENPARITY, ONESTOPBIT), 11}, {Settings(9600, 8, NOPARITY, TWOSTOPBITS), 11},
        {Settings(9600, 5, NOPARITY, ONE5STOPBITS), 7.5}, {Settings(115200, 7, MARKPARITY, TWOSTOPBITS), 11},
    };
    for (const Case& c : cases) {
        sim::Wire wire;
        const sim::Frame& frame = wire.Send(0x55, c.s, 1000);
        EXPECT_EQ(frame.end - frame.start, std::llround(c.bits * 1e9 / c.s.baud))
            << int(c.s.dataBits) << " bits, stop code " << int(c.s.stopBits);
    }
}

TEST(LineModel, BitEdgesDoNotDriftOverALongBurst) {
    // At 56000 baud a bit is 17857.142... ns; rounding per frame would drift by ~0.4 ns a frame.
    const LineSettings s = Settings(56000, 8, NOPARITY, ONESTOPBIT);
    sim::Wire wire;
    const Nanos t0 = 777;
    for (int i = 0; i < 1000; ++i) wire.Send(static_cast<std::uint8_t>(i), s, t0);
    EXPECT_EQ(wire.End() - t0, std::llround(1000 * 10 * 1e9 / 56000));
}

TEST(LineModel, WriteStartsWhenThePreviousFrameEnds) {
    const LineSettings s = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    sim::Wire wire;
    const sim::Frame first = wire.Send('A', s, 1'000'000);
    const sim::Frame second = wire.Send('B', s, 1'000'000);  // asked for too early
    EXPECT_EQ(second.start, first.end);
    const sim::Frame later = wire.Send('C', s, 50'000'000);  // after an idle spell
    EXPECT_EQ(later.start, 50'000'000);
}

TEST(LineModel, ByteIsSeenOnlyOnceItsStopBitIsSampled) {
    const LineSettings s = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    Link link(s, 0);
    link.Send({'Q'}, s, 0);
    const Nanos landing = link.receiver.NextLanding(link.line);
    // Mid stop bit: 9.5 bit times after the start bit was seen at 0.
    EXPECT_NEAR(static_cast<double>(landing), 9.5e9 / 9600, 1.0);
    EXPECT_TRUE(link.Decode(landing).empty());
    EXPECT_EQ(link.Decode(landing + 1), std::vector<std::uint8_t>{'Q'});
    EXPECT_EQ(link.receiver.NextLanding(link.line), sim::kNever);
}

TEST(LineModel, DecodingInStepsGivesTheSameBytesAsAtOnce) {
    // Lazy decoding must not depend on how often someone looks.
    const LineSettings tx = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    const LineSettings rx = Settings(19200, 8, EVENPARITY, ONESTOPBIT);
    Link once(rx, 0), steps(rx, 0);
    once.Send(kPayload, tx, 0);
    steps.Send(kPayload, tx, 0);
    std::vector<std::uint8_t> stepwise;
    for (Nanos t = 0; t < 20'000'000; t += 37'000) {
        auto got = steps.Decode(t);
        stepwise.insert(stepwise.end(), got.begin(), got.end());
    }
    EXPECT_EQ(Hex(stepwise), Hex(once.Decode(20'000'000)));
}

TEST(LineModel, TakingBackLeavesTheFrameOnTheWireToFinish) {
    const LineSettings s = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    Link link(s, 0);
    link.Send(kPayload, s, 0);
    const Nanos frame = std::llround(10 * 1e9 / 9600);
    // Halfway through the fourth character: it finishes, the eight after it never start.
    EXPECT_TRUE(link.wire.TakeBackFrom(3 * frame + frame / 2));
    EXPECT_EQ(link.wire.End(), std::llround(40 * 1e9 / 9600));
    EXPECT_EQ(Hex(link.Decode(100'000'000)), Hex({'H', 'V', 'U', 'S'}));
}

TEST(LineModel, FramesTakenBackBeforeTheyStartLeaveNoTrace) {
    // The second piece of a message waits 300 ms on the wire; the receiver looks meanwhile, the
    // piece is taken back (the port closed), and the sender starts anew sooner.
    const LineSettings s = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    Link link(s, 0);
    link.wire.Send('A', s, 0);
    link.wire.Send('B', s, 300'000'000);
    EXPECT_EQ(link.Decode(100'000'000), std::vector<std::uint8_t>{'A'});
    EXPECT_TRUE(link.wire.TakeBackFrom(100'000'000));
    link.wire.Send('C', s, 150'000'000);
    EXPECT_EQ(link.Decode(400'000'000), std::vector<std::uint8_t>{'C'});
}

TEST(LineModel, IdleOrShortLowIsNoCharacter) {
    const LineSettings s = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    Link link(s, 0);
    EXPECT_TRUE(link.Decode(1'000'000'000).empty());
    // 115200-baud 0xFF is one short low start bit: too short for a 9600 receiver's mid sample.
    link.Send({0xFF}, Settings(115200, 8, NOPARITY, ONESTOPBIT), 2'000'000'000);
    EXPECT_TRUE(link.Decode(3'000'000'000).empty());
}

}  // namespace
