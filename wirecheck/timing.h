// What the arrival times of a block of characters show about the line that carried them: the time
// one character takes, how sure that is, and whether it matches the framing or the rate asked.
//
// Pure functions of a timeline, so that any delivery (a UART, USB packets in bursts, a pty that
// hands everything over at once) can be tried with made-up times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/comm/line_settings.h"

namespace wirecheck {

using Settings = platform::comm::LineSettings;

// One piece of a block as the receiving port gave it: when the read returned, how many bytes.
struct Arrival {
    std::chrono::nanoseconds at{0};  // since the write of the block began
    std::uint32_t bytes = 0;
};

// The line time of one character, fitted to the arrivals.
struct Timing {
    bool measurable = false;
    std::uint32_t characters = 0;  // received in all
    std::uint32_t pieces = 0;
    std::uint32_t setAside = 0;    // pieces far later than the others, left out of the fit
    double seconds = 0;            // from the first piece to the last
    double perCharacter = 0;       // seconds a character on the line
    double spread = 0;             // ± seconds a character: three standard errors of the fit
    std::string why;               // when not measurable: in plain words, after "cannot measure"
};

// Fits the time of each piece against the count of characters received by then: the slope is the
// time a character takes on the line. A burst of USB packets makes each piece late by up to one
// packet, and the fit's scatter says by how much; its standard error (three of them) is the
// spread. Since a piece can only be late, a few pieces far later than the rest (a bridge's last
// short packet, held back by its latency timer) are set aside. A block whose last character
// arrives sooner after the write began than a quarter of its line time at `expectedBits` and
// `baud` (a pty, an emulated UART), or that arrives in fewer than three pieces, is not measurable.
Timing FitArrivals(const std::vector<Arrival>& arrivals, std::uint32_t baud, double expectedBits);

// Bits one character takes on the line: start, data, parity, stop (1.5 for ONE5STOPBITS).
double FrameBits(const Settings& settings);

// "8 data bits, even parity, 1 stop bit".
std::string FramingText(const Settings& settings);

enum class Verdict {
    Shown,     // the wire shows what was asked
    Failed,    // the wire shows something else
    NotShown,  // the wire cannot tell: no line timing, too wide a spread, or a framing whose
               // length another has too
};

// "shown", "failed", "not shown".
const char* VerdictName(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::NotShown;
    double measured = 0;  // bits a character (framing) or baud (rate); 0 when not measurable
    double spread = 0;    // ± in the same unit
    std::string text;     // in plain words
};

// A framing is shown when the measured length, with its spread, lies within half a bit of the
// length asked, and failed when it lies entirely further off; otherwise it is not shown. A framing
// as long as 8 data bits, no parity, 1 stop bit (what a chip that ignores its framing keeps) but
// not that framing is never shown: its length cannot tell it from the fallback.
Judgement JudgeFraming(const Timing& timing, const Settings& asked);

// How far a rate may be from the one asked: the tolerance the read-back of a rate allows.
inline constexpr double kRateTolerance = 0.02;

// A rate from a block at 8 data bits, no parity, 1 stop bit: shown when the measured rate with
// its spread lies within kRateTolerance of `baud`, failed when it lies entirely outside.
Judgement JudgeRate(const Timing& timing, std::uint32_t baud);

}  // namespace wirecheck
