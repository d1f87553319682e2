/*
 * Judges from the arrival times of a received block whether the DUT used the framing or the rate
 * it was asked for. FitArrivals comes first: it reduces the arrivals to seconds per character with
 * a spread, or to a reason why they cannot be timed. The two judges read that one result from
 * opposite sides: JudgeFraming takes the baud rate as given and solves for bits a character,
 * JudgeRate takes the frame length as given and solves for the baud rate. Each compares the whole
 * interval, value plus and minus spread, with its bounds, so an interval that straddles a bound
 * gives neither a pass nor a failure. The functions keep no state between calls.
 */
#include "wirecheck/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wirecheck {
namespace {

namespace comm = platform::comm;

template <typename... T>
std::string Format(const char* format, T... values) {
    char buffer[256];
    // snprintf returns the length the full text would have had, so n can exceed the buffer; the
    // copy below is capped at 255 characters and longer text is cut. A negative n, a formatting
    // error, gives an empty string.
    const int n = std::snprintf(buffer, sizeof(buffer), format, values...);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof(buffer) - 1)));
}

// A quarter of the line time: what arrives faster than that was never timed by a line (a pty
// moves a block in well under a hundredth of it).
constexpr double kNoLineTiming = 0.25;

// What a chip that ignores its line-control settings keeps sending.
constexpr Settings kFallback{.dataBits = 8, .parity = comm::NOPARITY, .stopBits = comm::ONESTOPBIT};

// A length in bits as a sentence says it: "10", "11.5".
std::string Bits(double bits) { return Format("%g", std::round(bits * 2) / 2); }

// A spread as it is written: rounded up to the digits shown, so that a small one never reads as none.
double RoundedUp(double spread, double perUnit) { return std::ceil(spread * perUnit) / perUnit; }

std::string SetAside(const Timing& timing) {
    return timing.setAside == 0 ? "" : Format(", %u late pieces of %u set aside", timing.setAside, timing.pieces);
}

}  // namespace

// The bits one character occupies on the line: a start bit, the data bits, a parity bit if there
// is one, and the stop bits. 8 data bits, no parity and 1 stop bit take 1 + 8 + 0 + 1 = 10; 8 data
// bits with even parity and 2 stop bits take 12.
double FrameBits(const Settings& settings) {
    const double stop = settings.stopBits == comm::ONE5STOPBITS ? 1.5 : settings.stopBits == comm::TWOSTOPBITS ? 2 : 1;
    return 1 + settings.dataBits + (settings.parity == comm::NOPARITY ? 0 : 1) + stop;
}

std::string FramingText(const Settings& settings) {
    const double stop = settings.stopBits == comm::ONE5STOPBITS ? 1.5 : settings.stopBits == comm::TWOSTOPBITS ? 2 : 1;
    return Format("%u data bits, %s parity, %g stop bit%s", static_cast<unsigned>(settings.dataBits),
                  comm::ParityWord(settings.parity), stop, stop == 1 ? "" : "s");
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Shown: return "shown";
        case Verdict::Failed: return "failed";
        case Verdict::NotShown: return "not shown";
    }
    // Reached only by a value outside the enumerators, which then claims nothing.
    return "not shown";
}

// Fits time against the running count of characters; the slope is the time of one character, and a
// constant delay before the first piece does not alter it. expectedBits serves only the two tests
// for a port without line timing and their text, so the expected length never pulls the measured
// one. Unless measurable is set, why holds the reason and the other fields may be partly filled.
Timing FitArrivals(const std::vector<Arrival>& arrivals, std::uint32_t baud, double expectedBits) {
    Timing timing;
    std::vector<std::pair<double, double>> points;  // (characters received by then, seconds)
    double count = 0;
    for (const Arrival& arrival : arrivals) {
        // An empty arrival would repeat the previous count; skipping it keeps the counts strictly
        // increasing, so the fit's sxx cannot be zero.
        if (arrival.bytes == 0) continue;
        count += arrival.bytes;
        points.emplace_back(count, std::chrono::duration<double>(arrival.at).count());
    }
    timing.characters = static_cast<std::uint32_t>(count);
    timing.pieces = static_cast<std::uint32_t>(points.size());
    if (points.empty()) {
        timing.why = "nothing arrived";
        return timing;
    }
    timing.seconds = points.back().second - points.front().second;
    // The first piece's characters arrive together with nothing timed before them, so they do not
    // count; the floor of 1 keeps the division below valid when there is a single piece.
    const double timedCharacters = std::max(count - points.front().first, 1.0);
    const double lineSeconds = count * expectedBits / baud;
    auto noLineTiming = [&] {
        return Format("the port has no line timing: %u characters arrived within %.1f ms, where %u baud needs at "
                      "least %.0f ms for them",
                      timing.characters, points.back().second * 1e3, baud, lineSeconds * 1e3);
    };
    // The whole block's line time from the start of its write to its last character.
    if (points.back().second < count * expectedBits / baud * kNoLineTiming) {
        timing.why = noLineTiming();
        return timing;
    }
    // The standard error divides by n - 2, so two points would leave it undefined.
    if (points.size() < 3) {
        timing.why = Format("%u characters arrived in %u pieces, too few to time", timing.characters, timing.pieces);
        return timing;
    }
    // The least-squares line of time against characters: its slope, and three standard errors.
    struct Fit {
        double slope = 0, spread = 0, meanX = 0, meanY = 0;
    };
    auto fit = [](const std::vector<std::pair<double, double>>& at) {
        Fit f;
        const double n = static_cast<double>(at.size());
        for (const auto& [x, y] : at) {
            f.meanX += x / n;
            f.meanY += y / n;
        }
        double sxx = 0, sxy = 0;
        for (const auto& [x, y] : at) {
            sxx += (x - f.meanX) * (x - f.meanX);
            sxy += (x - f.meanX) * (y - f.meanY);
        }
        // Seconds per character: at 9600 baud with 10 bits a character, about 1.04 ms.
        f.slope = sxy / sxx;
        double residuals = 0;
        for (const auto& [x, y] : at) {
            const double r = y - (f.meanY + f.slope * (x - f.meanX));
            residuals += r * r;
        }
        f.spread = 3 * std::sqrt(residuals / (n - 2) / sxx);
        return f;
    };
    Fit line = fit(points);
    // A piece can come late, never early: a bridge's last short packet waits for its latency
    // timer. Pieces far later than the rest (beyond six median deviations and half a millisecond)
    // are set aside once, when they are few.
    std::vector<double> residuals;
    // Signed on purpose: a positive residual is a piece later than the line, and only those are
    // candidates for setting aside.
    for (const auto& [x, y] : points) residuals.push_back(y - (line.meanY + line.slope * (x - line.meanX)));
    std::vector<double> sorted = residuals;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double& r : sorted) r = std::abs(r - median);
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    // The factor 1.4826 scales a median deviation to a standard deviation for normal noise. With a
    // median deviation of 0.05 ms the first term is 0.44 ms, so the 0.5 ms floor applies; with 0.1
    // ms it is 0.89 ms and takes over.
    const double late = median + std::max(6 * 1.4826 * sorted[sorted.size() / 2], 0.5e-3);
    std::vector<std::pair<double, double>> kept;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (residuals[i] <= late) kept.push_back(points[i]);
    // At most a tenth may go: 20 pieces can lose 2, and fewer than 10 can lose none. Beyond that
    // the first fit stands with every piece in it.
    if (kept.size() < points.size() && kept.size() >= 3 && (points.size() - kept.size()) * 10 <= points.size()) {
        timing.setAside = static_cast<std::uint32_t>(points.size() - kept.size());
        line = fit(kept);
    }
    const double slope = line.slope;
    const double standardError = line.spread / 3;
    timing.perCharacter = slope;
    // Never surer than a microsecond over the whole block: the clock and the reads are not finer.
    timing.spread = std::max(3 * standardError, 1e-6 / timedCharacters);
    // Catches what the whole-block test lets through: a block that starts late and then arrives in
    // one burst has a long total time but hardly any slope. A zero or negative slope also stops
    // here, so JudgeRate can divide by perCharacter.
    if (slope * baud < expectedBits * kNoLineTiming) {
        timing.why = noLineTiming();
        return timing;
    }
    timing.measurable = true;
    return timing;
}

// The baud rate must be the one the block was really sent at, since a wrong rate would read as a
// wrong length. The measured values are stored before the verdict, so an undecided judgement
// carries them too.
Judgement JudgeFraming(const Timing& timing, const Settings& asked) {
    Judgement judgement;
    const double expected = FrameBits(asked);
    const std::string framing = FramingText(asked);
    if (!timing.measurable) {
        judgement.text = "cannot measure on this port: " + timing.why;
        return judgement;
    }
    const double bits = timing.perCharacter * asked.baud;
    const double spread = timing.spread * asked.baud;
    judgement.measured = bits;
    judgement.spread = spread;
    const std::string measured =
        Format("%.3f ± %.3f bits a character over %u characters", bits, RoundedUp(spread, 1e3), timing.characters) +
        SetAside(timing);
    const double low = bits - spread, high = bits + spread;
    // Tested first, so that a wide spread can never count as a failure, however far off the value
    // is.
    if (spread >= 0.5) {
        judgement.text = "not shown: the arrivals spread too widely to tell " + Bits(expected) + " bits a character from " +
                         Bits(expected - 1) + " or " + Bits(expected + 1) + " (" + measured + ")";
    } else if (low > expected - 0.5 && high < expected + 0.5) {
        // 7 data bits with even parity and 1 stop bit also take 10 bits, so a match there would
        // not show that the settings were obeyed. The exact comparison of doubles holds because
        // frame lengths are sums of whole and half bits.
        if (expected == FrameBits(kFallback) && !(asked.dataBits == kFallback.dataBits && asked.parity == kFallback.parity &&
                                                  asked.stopBits == kFallback.stopBits)) {
            judgement.text = "not shown: " + framing + " takes " + Bits(expected) + " bits a character, as " +
                             FramingText(kFallback) + " does, so the length cannot tell them apart (" + measured + ")";
        } else {
            judgement.verdict = Verdict::Shown;
            judgement.text = Bits(expected) + " bits a character, as " + framing + " needs (" + measured + ")";
        }
    } else if (high < expected - 0.5 || low > expected + 0.5) {
        // The whole interval lies beyond the half-way point: with 11 bits expected, 10.0 ± 0.1
        // ends at 10.1, below 10.5.
        judgement.verdict = Verdict::Failed;
        judgement.text = "the DUT sent " + Bits(bits) + " bits a character where " + framing + " needs " + Bits(expected) +
                         " (" + measured + ")";
    } else {
        // Here the interval crosses a half-way point, as 10.45 ± 0.1 does with 11 expected; the
        // neighbour named is the one on the measured side, 10.
        judgement.text = "not shown: the measured length lies too near half-way to tell " + Bits(expected) +
                         " bits a character from " + Bits(bits < expected ? expected - 1 : expected + 1) + " (" +
                         measured + ")";
    }
    return judgement;
}

// Holds only for a block sent with the fallback framing, since the 10 bits of its frame are
// assumed and not measured: 1.0417 ms a character gives 10 / 0.0010417, about 9600 baud.
Judgement JudgeRate(const Timing& timing, std::uint32_t baud) {
    Judgement judgement;
    if (!timing.measurable) {
        judgement.text = "cannot measure on this port: " + timing.why;
        return judgement;
    }
    const double bits = FrameBits(kFallback);
    const double rate = bits / timing.perCharacter;
    // d(bits / t) = bits / t² dt
    const double spread = rate * timing.spread / timing.perCharacter;
    judgement.measured = rate;
    judgement.spread = spread;
    const std::string measured =
        Format("%.0f ± %.1f baud over %u characters", rate, RoundedUp(spread, 10), timing.characters) + SetAside(timing);
    // Both are fractions of the asked rate: 9500 ± 48 against 9600 gives an offset of about 0.0104
    // and a relative spread of 0.005.
    const double off = std::abs(rate - baud) / baud, relative = spread / baud;
    if (relative >= kRateTolerance) {
        judgement.text = Format("not shown: the arrivals spread too widely to tell %u baud within %.0f %% (", baud,
                                kRateTolerance * 100) +
                         measured + ")";
    } else if (off + relative <= kRateTolerance) {
        // Even the far end of the interval is within the tolerance; a nearby measured rate alone
        // is not enough.
        judgement.verdict = Verdict::Shown;
        judgement.text = Format("%u baud, within %.0f %% (", baud, kRateTolerance * 100) + measured + ")";
    } else if (off - relative > kRateTolerance) {
        judgement.verdict = Verdict::Failed;
        judgement.text = Format("the DUT sent at %.0f baud where %u was asked (", rate, baud) + measured + ")";
    } else {
        judgement.text = Format("not shown: the measured rate lies too near the %.0f %% bound to tell it from %u baud (",
                                kRateTolerance * 100, baud) +
                         measured + ")";
    }
    return judgement;
}

}  // namespace wirecheck
