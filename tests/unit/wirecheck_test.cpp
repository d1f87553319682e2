// The wire check's timing analysis on made-up arrival timelines: characters that land on a line
// of a known rate and framing, handed over as a UART, a USB bridge with its packets and latency
// timer, or a pty would hand them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wirecheck/timing.h"

namespace {

namespace comm = platform::comm;
using wirecheck::Arrival;
using wirecheck::Settings;
using wirecheck::Verdict;

enum class Delivery {
    EachCharacter,  // a piece per character as it lands, a few microseconds late
    UsbBursts,      // 64-byte packets, or whatever is there when the 16 ms latency timer runs out
    AtOnce,         // a pty: the whole block within half a millisecond, whatever the rate
    WideScatter,    // a few large pieces, each up to 100 ms late
};

std::chrono::nanoseconds Seconds(double s) { return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)); }

// A repeatable scatter in [0, 1).
double Scatter(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
}

// The pieces in which `count` characters of `bits` bits each, sent back to back at `baud` from
// time 0, reach the reader.
std::vector<Arrival> Timeline(std::uint32_t count, double bits, std::uint32_t baud, Delivery delivery) {
    std::vector<Arrival> arrivals;
    std::uint32_t state = 12345;
    const double character = bits / baud;
    auto landed = [&](std::uint32_t k) { return (k + 1) * character; };  // k from 0
    switch (delivery) {
        case Delivery::EachCharacter:
            for (std::uint32_t k = 0; k < count; ++k) arrivals.push_back({Seconds(landed(k) + 30e-6 * Scatter(state)), 1});
            break;
        case Delivery::UsbBursts: {
            constexpr double kLatency = 0.016;
            constexpr std::uint32_t kPacket = 64;
            double lastSent = 0;
            std::uint32_t buffered = 0;
            for (std::uint32_t k = 0; k < count; ++k) {
                while (buffered > 0 && lastSent + kLatency < landed(k)) {
                    lastSent += kLatency;
                    arrivals.push_back({Seconds(lastSent + 200e-6 * Scatter(state)), buffered});
                    buffered = 0;
                }
                if (buffered == 0 && lastSent + kLatency < landed(k)) lastSent = landed(k) - kLatency * Scatter(state);
                if (++buffered == kPacket) {
                    lastSent = landed(k);
                    arrivals.push_back({Seconds(lastSent + 200e-6 * Scatter(state)), buffered});
                    buffered = 0;
                }
            }
            if (buffered > 0) arrivals.push_back({Seconds(std::max(lastSent + kLatency, landed(count - 1))), buffered});
            break;
        }
        case Delivery::AtOnce:
            arrivals.push_back({Seconds(0.0002), count - 1});
            arrivals.push_back({Seconds(0.0005), 1});
            break;
        case Delivery::WideScatter: {
            const std::uint32_t piece = count / 6;
            double previous = 0;
            for (std::uint32_t k = piece - 1; k < count; k += piece) {
                previous = std::max(previous, landed(k) + 0.100 * Scatter(state));
                arrivals.push_back({Seconds(previous), piece});
            }
            break;
        }
    }
    return arrivals;
}

struct TimingCase {
    const char* name;
    bool rate;              // a rate block at 8N1, else a framing block
    Settings asked;         // baud included
    double wireBits;        // what the line really carried a character
    std::uint32_t wireBaud;
    std::uint32_t count;
    Delivery delivery;
    Verdict verdict;
    std::string says;       // a text the judgement must hold
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Timing, JudgesTheLineAsItWasCarried) {
    const TimingCase& c = GetParam();
    const double expectedBits = c.rate ? 10 : wirecheck::FrameBits(c.asked);
    const wirecheck::Timing timing =
        wirecheck::FitArrivals(Timeline(c.count, c.wireBits, c.wireBaud, c.delivery), c.asked.baud, expectedBits);
    const wirecheck::Judgement judgement =
        c.rate ? wirecheck::JudgeRate(timing, c.asked.baud) : wirecheck::JudgeFraming(timing, c.asked);
    EXPECT_EQ(wirecheck::VerdictName(judgement.verdict), std::string(wirecheck::VerdictName(c.verdict))) << judgement.text;
    EXPECT_NE(judgement.text.find(c.says), std::string::npos) << judgement.text;
    if (timing.measurable) {
        // What the line carried lies within the spread said, in the unit of the judgement.
        const double truth = c.rate ? 10.0 * c.wireBaud / c.wireBits : c.wireBits * c.asked.baud / c.wireBaud;
        EXPECT_LE(std::abs(judgement.measured - truth), judgement.spread) << judgement.text;
        EXPECT_GT(judgement.spread, 0) << judgement.text;
    }
}

const Settings k8N1_9600{.baud = 9600};
const Settings k8E1_115200{.baud = 115200, .dataBits = 8, .parity = comm::EVENPARITY};
const Settings k7E1_115200{.baud = 115200, .dataBits = 7, .parity = comm::EVENPARITY};
const Settings k8N2_115200{.baud = 115200, .dataBits = 8, .stopBits = comm::TWOSTOPBITS};
const Settings k8N1_38400{.baud = 38400};

INSTANTIATE_TEST_SUITE_P(
    Timelines, Timing,
    ::testing::Values(
        TimingCase{"Uart8N1At9600", false, k8N1_9600, 10, 9600, 288, Delivery::EachCharacter, Verdict::Shown,
                   "10 bits a character, as 8 data bits, no parity, 1 stop bit needs"},
        TimingCase{"Uart8E1SentAs10Bits", false, k8E1_115200, 10, 115200, 4096, Delivery::EachCharacter, Verdict::Failed,
                   "the DUT sent 10 bits a character where 8 data bits, even parity, 1 stop bit needs 11"},
        TimingCase{"Uart8E1AsAsked", false, k8E1_115200, 11, 115200, 4096, Delivery::EachCharacter, Verdict::Shown,
                   "11 bits a character"},
        // 7 data bits with parity is as long as the 8N1 a chip falls back to: never a pass.
        TimingCase{"Uart7E1IsAsLongAs8N1", false, k7E1_115200, 10, 115200, 4096, Delivery::EachCharacter,
                   Verdict::NotShown, "the length cannot tell them apart"},
        TimingCase{"UsbBursts8N2AsAsked", false, k8N2_115200, 11, 115200, 4096, Delivery::UsbBursts, Verdict::Shown,
                   "11 bits a character"},
        TimingCase{"UsbBursts8E1SentAs10Bits", false, k8E1_115200, 10, 115200, 4096, Delivery::UsbBursts,
                   Verdict::Failed, "the DUT sent 10 bits a character where 8 data bits, even parity, 1 stop bit needs 11"},
        TimingCase{"UsbBurstsOnTheLatencyTimer", false, k8N1_9600, 10, 9600, 1000, Delivery::UsbBursts, Verdict::Shown,
                   "10 bits a character"},
        TimingCase{"PtyFramingCannotBeMeasured", false, k8E1_115200, 11, 115200, 4096, Delivery::AtOnce,
                   Verdict::NotShown, "cannot measure on this port: the port has no line timing"},
        TimingCase{"PtyRateCannotBeMeasured", true, Settings{.baud = 9600}, 10, 9600, 288, Delivery::AtOnce,
                   Verdict::NotShown, "cannot measure on this port"},
        TimingCase{"ScatterTooWideToTell", false, k8N1_9600, 10, 9600, 288, Delivery::WideScatter, Verdict::NotShown,
                   "not shown: the arrivals spread too widely"},
        TimingCase{"RateAsAsked", true, Settings{.baud = 56000}, 10, 56000, 1680, Delivery::EachCharacter, Verdict::Shown,
                   "56000 baud, within 2 %"},
        TimingCase{"RateClampedToHalf", true, Settings{.baud = 115200}, 10, 57600, 3456, Delivery::EachCharacter,
                   Verdict::Failed, "the DUT sent at 57600 baud where 115200 was asked"},
        // The two nearest of the seven rates are 2.9 % apart: one put for the other is caught.
        TimingCase{"RateNextToTheOneAsked", true, Settings{.baud = 56000}, 10, 57600, 1680, Delivery::UsbBursts,
                   Verdict::Failed, "where 56000 was asked"},
        TimingCase{"RateInUsbBursts", true, k8N1_38400, 10, 38400, 1152, Delivery::UsbBursts, Verdict::Shown,
                   "38400 baud, within 2 %"}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST(WireCheckTiming, NothingReceivedIsNotMeasurable) {
    const wirecheck::Timing timing = wirecheck::FitArrivals({}, 115200, 10);
    EXPECT_FALSE(timing.measurable);
    EXPECT_EQ(wirecheck::JudgeRate(timing, 115200).verdict, Verdict::NotShown);
}

}  // namespace
