// The receiver's line errors on made-up times: which characters it flags as a UART's line status
// would, and the counts a Linux driver makes of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/line.h"

namespace {

using platform::comm::ErrorCounters;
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

LineSettings Settings(std::uint32_t baud, std::uint8_t data, std::uint8_t parity, std::uint8_t stop) {
    return LineSettings{baud, data, parity, stop};
}

// What a receiver made of a sender's characters: the bytes and the driver's counts of them.
struct Decoded {
    std::string bytes;
    std::string counts;
};

std::string Counts(const ErrorCounters& c) {
    return "frame " + std::to_string(c.frame) + ", parity " + std::to_string(c.parity) + ", brk " +
           std::to_string(c.brk) + ", overrun " + std::to_string(c.overrun) + ", buffer " +
           std::to_string(c.bufferOverrun);
}

ErrorCounters Expect(std::uint32_t frame, std::uint32_t parity, std::uint32_t brk) {
    ErrorCounters c;
    c.frame = frame;
    c.parity = parity;
    c.brk = brk;
    return c;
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

// Sends `bytes` back to back from the moment the receiver starts hunting, and decodes all of it.
Decoded Receive(const std::vector<std::uint8_t>& bytes, const LineSettings& tx, const LineSettings& rx) {
    const Nanos t0 = 5'000'000;
    sim::Wire wire;
    sim::LineView line;
    line.Add(&wire);
    sim::Receiver receiver;
    receiver.Reset(rx, t0);
    for (std::uint8_t b : bytes) wire.Send(b, tx, t0);
    std::vector<sim::ReceivedByte> got;
    receiver.DecodeUntil(line, wire.End() + 100'000'000, &got);
    std::vector<std::uint8_t> values;
    ErrorCounters counts;
    for (const sim::ReceivedByte& b : got) {
        values.push_back(b.value);
        sim::CountLineError(b, &counts);
    }
    return {Hex(values), Counts(counts)};
}

const std::vector<std::uint8_t> kPayload = {'H', 'V', 'U', 'S', 'B', 'S',
                                            'E', 'R', 'I', 'A', 'L', 0x00};

TEST(LineErrors, NoneWhenBothSidesAgree) {
    // Every frame's parity and stop-bit samples land on the sender's own parity and stop bits,
    // the zero byte's included (its stop bit is 1: no break).
    const LineSettings framings[] = {
        Settings(0, 8, NOPARITY, ONESTOPBIT),  Settings(0, 7, NOPARITY, ONESTOPBIT),
        Settings(0, 8, EVENPARITY, ONESTOPBIT), Settings(0, 8, ODDPARITY, ONESTOPBIT),
        Settings(0, 8, MARKPARITY, ONESTOPBIT), Settings(0, 8, SPACEPARITY, ONESTOPBIT),
        Settings(0, 7, EVENPARITY, TWOSTOPBITS), Settings(0, 5, ODDPARITY, ONE5STOPBITS),
    };
    for (std::uint32_t baud : {9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u}) {
        for (LineSettings s : framings) {
            s.baud = baud;
            SCOPED_TRACE(std::to_string(baud) + " " + std::to_string(s.dataBits) + " bits, parity " +
                         std::to_string(s.parity) + ", stop code " + std::to_string(s.stopBits));
            EXPECT_EQ(Receive(kPayload, s, s).counts, Counts({}));
        }
    }
}

// Times below are in sender bit times (S) from the start of the first frame. The receiver starts
// hunting as the first frame starts, so its first start bit is seen at 0 and, at the sender's
// rate, samples bit k of a frame found at f at f + k + 0.5. The characters are 'H' 0x48 (d0..d7
// 0 0 0 1 0 0 1 0, two ones), 'V' 0x56 (0 1 1 0 1 0 1 0, four ones) and 0x00, back to back.
// A driver counts one error per character: a break before a parity error before a framing error.
const std::vector<std::uint8_t> kShort = {'H', 'V', 0x00};

TEST(LineErrors, MismatchedReceiverCountsWhatAUartWould) {
    struct Case {
        const char* name;
        LineSettings tx, rx;
        const char* bytes;
        ErrorCounters counts;
        std::vector<std::uint8_t> sent = kShort;
    };
    const LineSettings n81 = Settings(9600, 8, NOPARITY, ONESTOPBIT);
    const Case cases[] = {
        // Only the first stop bit is sampled: a second one, sent or expected, is never missed.
        {"8N2 read as 8N1", Settings(9600, 8, NOPARITY, TWOSTOPBITS), n81, "48 56 00 ", Expect(0, 0, 0)},
        {"8N1 read as 8N2", n81, Settings(9600, 8, NOPARITY, TWOSTOPBITS), "48 56 00 ", Expect(0, 0, 0)},
        // Frames of 11 bits on both sides: every parity sample is the sender's even bit, never the
        // odd bit the receiver wants (the zero byte's too: its even bit is 0); stop bits are there.
        {"8E1 read as 8O1", Settings(9600, 8, EVENPARITY, ONESTOPBIT), Settings(9600, 8, ODDPARITY, ONESTOPBIT),
         "48 56 00 ", Expect(0, 3, 0)},
        // The stop sample at 9.5 is the sender's parity bit, 0 for all three (an even count of
        // ones): 'H' and 'V' are framing errors, the zero byte with its 0 stop sample a break.
        // After each, the low parity bit looks like a start, but its mid sample at 10.06 is the
        // sender's stop bit: a false start, and the next frame at 11 is found in step.
        {"8E1 read as 8N1", Settings(9600, 8, EVENPARITY, ONESTOPBIT), n81, "48 56 00 ", Expect(2, 0, 1)},
        // 7 bits with parity make 10-bit frames: d7 is the sender's odd bit (1 for all three), the
        // stop sample its stop bit. Wrong bytes, and nothing for the UART to see.
        {"7O1 read as 8N1", Settings(9600, 7, ODDPARITY, ONESTOPBIT), n81, "C8 D6 80 ", Expect(0, 0, 0)},
        // 9-bit frames at 0, 9, 18. 'H': d7 at 8.5 is its stop bit (0xC8), the stop sample at 9.5
        // the start bit of 'V': framing error. The start seen at 9.56 holds at 10.06 (V's d0), so
        // samples 11.06..18.06 read V's d1..d6, its stop and the zero byte's start (0x6B), and the
        // stop sample 19.06 is the zero byte's d0: framing error. From 19.13 the samples
        // 20.6..27.6 read the zero byte's d1..d6, its stop and the idle line (0xC0); stop at 28.6.
        {"7N1 read as 8N1", Settings(9600, 7, NOPARITY, ONESTOPBIT), n81, "C8 6B C0 ", Expect(2, 0, 0)},
        // The stop sample is the sender's d7: 0 for all three. 'H' and 'V' are framing errors; the
        // zero byte, all seven data samples and its stop sample 0, is a break. After each the
        // sender's stop bit makes the next start a false one.
        {"8N1 read as 7N1", n81, Settings(9600, 7, NOPARITY, ONESTOPBIT), "48 56 00 ", Expect(2, 0, 1)},
        // 'H' 0x48: the parity sample at 9.5 is its stop bit (1, but even parity of two ones is 0)
        // and the stop sample at 10.5 V's start bit: both wrong, counted as a parity error. The
        // start seen at 10.56 reads 0xAB (five ones: even bit 1) with its parity sample 20.06 and
        // stop sample 21.06 in the zero byte: a parity error again. The start at 21.13 reads 0x80
        // (one one: even bit 1), parity sample 30.6 and stop sample 31.6 on the idle line: good.
        {"8N1 read as 8E1", n81, Settings(9600, 8, EVENPARITY, ONESTOPBIT), "48 AB 80 ", Expect(0, 2, 0)},
        // The same samples with mark parity: 'H' has the 1 it wants at 9.5 but no stop bit
        // (framing error); 0xAB has 0 where it wants 1 (parity error); 0x80 is good.
        {"8N1 read as 8M1", n81, Settings(9600, 8, MARKPARITY, ONESTOPBIT), "48 AB 80 ", Expect(1, 1, 0)},
        // At 19200 a receiver bit is S/2, so a frame found at f has its stop sample at f + 4.75.
        // Frames are found at 0, 5, 10, 16, 20.78 and 25.56 (see the line model's tests): the
        // stop samples 4.75 and 9.75 are H's d3 and stop bit (1); 14.75 is V's d4 and 20.75 the
        // zero byte's start (0: framing errors); the zero byte is read from 20.78 with every
        // sample up to its stop at 25.53 low (a break); the last stop sample, 30.31, is idle.
        {"9600 read at 19200", n81, Settings(19200, 8, NOPARITY, ONESTOPBIT), "80 98 78 66 00 C0 ",
         Expect(2, 0, 1)},
        // One character read as 6 bits with parity: d0..d5 are data, d6 at 7.5 the parity sample,
        // d7 at 8.5 the stop sample. 0x40 has d6 1 and d7 0: zero data with a 1 is no break, and
        // even parity of no ones wants 0 (a parity error, the missing stop bit not counted) ...
        {"0x40 read as 6E1", n81, Settings(9600, 6, EVENPARITY, ONESTOPBIT), "00 ", Expect(0, 1, 0), {0x40}},
        // ... while odd parity wants that 1: only the stop bit is missing.
        {"0x40 read as 6O1", n81, Settings(9600, 6, ODDPARITY, ONESTOPBIT), "00 ", Expect(1, 0, 0), {0x40}},
        // The zero byte has d6 and d7 0: every sample 0 is a break, whatever the parity wanted.
        {"0x00 read as 6E1", n81, Settings(9600, 6, EVENPARITY, ONESTOPBIT), "00 ", Expect(0, 0, 1), {0x00}},
        {"0x00 read as 6O1", n81, Settings(9600, 6, ODDPARITY, ONESTOPBIT), "00 ", Expect(0, 0, 1), {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded got = Receive(c.sent, c.tx, c.rx);
        EXPECT_EQ(got.bytes, c.bytes) << "the bytes the counts were reasoned from";
        EXPECT_EQ(got.counts, Counts(c.counts));
    }
}

}  // namespace
