/*
 * Turns bytes into timed frames on a wire and samples such wires back into bytes. Wire::Send
 * places a frame no earlier than the end of the last one, with FrameLevels giving its bits and
 * Frame::HalfEdge its edge times. LineView merges the wires a receiver hears. Receiver::DecodeOne
 * jumps to the next low through NextLow, then samples the frame with LevelAt. Between calls the
 * decoder keeps its place as a single tick, so a frame cut off by the horizon is decoded again
 * from its start bit.
 */
#include "sim/line.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace sim {

using platform::comm::EVENPARITY;
using platform::comm::MARKPARITY;
using platform::comm::NOPARITY;
using platform::comm::ODDPARITY;
using platform::comm::ONE5STOPBITS;
using platform::comm::TWOSTOPBITS;

namespace {

// A burst's half-bit count times 1e9 must stay inside 64 bits; a longer burst starts afresh.
constexpr std::int64_t kMaxBurstHalves = 1'000'000'000;

// Counted in half bits so that one and a half stop bits stay a whole number; an unknown code
// counts as one stop bit.
int StopHalves(std::uint8_t stopBits) {
    if (stopBits == ONE5STOPBITS) return 3;
    if (stopBits == TWOSTOPBITS) return 4;
    return 2;
}

// The parity bit sent with the data bits `data` under `parity` (any code but NOPARITY).
bool ParityBit(unsigned data, std::uint8_t parity) {
    const bool oddOnes = (std::popcount(data) & 1) != 0;
    switch (parity) {
        case ODDPARITY: return !oddOnes;
        case EVENPARITY: return oddOnes;
        case MARKPARITY: return true;
        default: return false;  // space
    }
}

}  // namespace

int FrameHalfBits(const LineSettings& settings) {
    int bits = 1 + settings.dataBits + (settings.parity != NOPARITY ? 1 : 0);
    // 8 data bits, no parity and one stop bit give 2 * 9 + 2 = 20.
    return 2 * bits + StopHalves(settings.stopBits);
}

int FrameLevels(std::uint8_t byte, const LineSettings& settings, std::uint16_t* levels) {
    const unsigned mask = (1u << settings.dataBits) - 1u;
    // Bits above dataBits go before the parity is taken, so parity covers just what is sent.
    const unsigned data = byte & mask;
    unsigned value = data << 1;  // bit 0 is the start bit, 0
    int count = 1 + settings.dataBits;
    if (settings.parity != NOPARITY) {
        // 0x41 with 8 data bits becomes 0x82; it has two ones, so odd parity sets bit 9, giving
        // 0x282 and a count of 10.
        if (ParityBit(data, settings.parity)) value |= 1u << count;
        ++count;
    }
    *levels = static_cast<std::uint16_t>(value);
    return count;
}

Nanos Frame::HalfEdge(std::int64_t halves) const {
    // round(h * 1e9 / (2 * baud)) in integers, so equal inputs give equal edges everywhere.
    const std::int64_t h = firstHalf + halves;
    const std::int64_t b = baud;
    // Adding b, half the divisor, rounds to nearest: at 9600 baud, 2 halves from origin 0 end at
    // 104167 ns. The baud must not be 0.
    return origin + (h * 1'000'000'000 + b) / (2 * b);
}

bool Frame::LevelAt(Nanos t) const {
    for (int i = 0; i < bitCount; ++i) {
        // A time exactly on an edge belongs to the bit after it.
        if (t < HalfEdge(2 * (i + 1))) return ((levels >> i) & 1u) != 0;
    }
    return true;  // stop bits
}

const Frame& Wire::Send(std::uint8_t byte, const LineSettings& settings, Nanos earliest) {
    Frame frame;
    frame.baud = settings.baud;
    frame.bitCount = static_cast<std::uint8_t>(FrameLevels(byte, settings, &frame.levels));
    frame.halfBits = static_cast<std::uint8_t>(FrameHalfBits(settings));
    const Nanos at = std::max(earliest, m_end);
    // Sharing an origin needs the same baud and no gap, since firstHalf counts halves of one
    // length. The third 20-half frame at 9600 baud then starts at half 40, 2083333 ns after the
    // origin, where adding two rounded frame lengths would give 2083334.
    const bool backToBack = !m_frames.empty() && m_frames.back().end == at &&
                            m_frames.back().baud == settings.baud &&
                            m_frames.back().firstHalf + m_frames.back().halfBits < kMaxBurstHalves;
    if (backToBack) {
        frame.origin = m_frames.back().origin;
        frame.firstHalf = m_frames.back().firstHalf + m_frames.back().halfBits;
    } else {
        frame.origin = at;
        frame.firstHalf = 0;
    }
    frame.start = frame.HalfEdge(0);
    frame.end = frame.HalfEdge(frame.halfBits);
    m_end = frame.end;
    m_frames.push_back(frame);
    // The reference survives later sends, as a deque's push_back moves no element, but not the
    // removal of this frame.
    return m_frames.back();
}

bool Wire::TakeBackFrom(Nanos t) {
    bool any = false;
    while (!m_frames.empty() && m_frames.back().start >= t) {
        m_frames.pop_back();
        any = true;
    }
    // Moves the end back too, so the next Send can use the freed time: from the last kept frame's
    // end, or from t when none is left.
    if (any) m_end = m_frames.empty() ? std::min(m_end, t) : m_frames.back().end;
    return any;
}

// Leaves m_end alone, so a later Send still cannot start before a forgotten frame's end.
void Wire::ForgetBefore(Nanos t) {
    while (!m_frames.empty() && m_frames.front().end < t) m_frames.pop_front();
}

bool Wire::LevelAt(Nanos t) const {
    // Frames never overlap, so only the last one starting at or before t can cover it; before,
    // between and after frames the wire is idle.
    auto it = std::upper_bound(m_frames.begin(), m_frames.end(), t,
                               [](Nanos time, const Frame& f) { return time < f.start; });
    if (it == m_frames.begin()) return true;
    --it;
    if (t >= it->end) return true;
    return it->LevelAt(t);
}

std::optional<Nanos> Wire::NextLow(Nanos from, Nanos* runEnd) const {
    // Searches by end, not start, so a frame already under way at `from` is included.
    auto it = std::upper_bound(m_frames.begin(), m_frames.end(), from,
                               [](Nanos time, const Frame& f) { return time < f.end; });
    for (; it != m_frames.end(); ++it) {
        const Frame& f = *it;
        int i = 0;
        while (i < f.bitCount) {
            if (((f.levels >> i) & 1u) != 0) {
                ++i;
                continue;
            }
            // Joins neighbouring 0 bits into one run [i, j). Byte 0 with 8 data bits and no parity
            // runs from bit 0 to 9; the stop bits end it.
            int j = i;
            while (j < f.bitCount && ((f.levels >> j) & 1u) == 0) ++j;
            const Nanos begin = f.HalfEdge(2 * i);
            const Nanos end = f.HalfEdge(2 * j);
            // A run that is over by `from` is skipped; one in progress is reported as low from
            // `from` itself.
            if (end > from) {
                if (runEnd != nullptr) *runEnd = end;
                return std::max(begin, from);
            }
            i = j;
        }
    }
    return std::nullopt;
}

bool LineView::LevelAt(Nanos t) const {
    for (const Wire* wire : m_wires) {
        if (!wire->LevelAt(t)) return false;
    }
    return true;
}

std::optional<Nanos> LineView::NextLow(Nanos from) const {
    std::optional<Nanos> first;
    for (const Wire* wire : m_wires) {
        auto low = wire->NextLow(from, nullptr);
        if (low && (!first || *low < *first)) first = low;
    }
    return first;
}

void Receiver::Reset(const LineSettings& settings, Nanos now) {
    m_settings = settings;
    // Kept as a fraction, about 6510.42 ns at 9600 baud; Ticks rounds only the product, so 16
    // ticks give 104167 ns and not 16 * 6510.
    m_tickNs = 1e9 / (16.0 * static_cast<double>(settings.baud));
    m_nextTick = now;
}

Nanos Receiver::Ticks(double ticks) const { return std::llround(ticks * m_tickNs); }

Nanos Receiver::FirstTickAtOrAfter(Nanos from, Nanos t) const {
    if (t <= from) return from;
    // The division is only an estimate; the two loops then settle on the smallest k whose rounded
    // tick time reaches t.
    auto k = static_cast<std::int64_t>(std::ceil(static_cast<double>(t - from) / m_tickNs));
    while (from + Ticks(static_cast<double>(k)) < t) ++k;
    while (k > 0 && from + Ticks(static_cast<double>(k - 1)) >= t) --k;
    return from + Ticks(static_cast<double>(k));
}

std::optional<ReceivedByte> Receiver::DecodeOne(const LineView& line, Nanos horizon,
                                                Nanos* nextTick) const {
    Nanos tick = *nextTick;
    const int dataBits = m_settings.dataBits;
    const int framedBits = dataBits + (m_settings.parity != NOPARITY ? 1 : 0);
    for (;;) {
        if (tick >= horizon) break;
        const std::optional<Nanos> low = line.NextLow(tick);
        if (!low) {
            // High at every tick up to the horizon; nothing later than it is known yet.
            if (horizon != kNever) tick = FirstTickAtOrAfter(tick, horizon);
            break;
        }
        const Nanos start = FirstTickAtOrAfter(tick, *low);
        if (start >= horizon) {
            // Only the ticks before the horizon are known to be high: a frame queued for later
            // may still be taken back and another come sooner.
            tick = FirstTickAtOrAfter(tick, horizon);
            break;
        }
        // The low run may end before the first tick that could see it.
        if (line.LevelAt(start)) {
            tick = start + Ticks(1);  // a low shorter than a tick, missed between two ticks
            continue;
        }
        const Nanos mid = start + Ticks(8);
        if (mid >= horizon) {
            // Goes back to the start tick, so the next call with a later horizon confirms the
            // start bit afresh.
            tick = start;
            break;
        }
        if (line.LevelAt(mid)) {
            tick = mid + Ticks(1);  // false start
            continue;
        }
        // The middle of the first stop bit: with 8 data bits and no parity, 8 + 16 * 9 = 152 ticks
        // after the start.
        const Nanos stop = start + Ticks(8.0 + 16.0 * (framedBits + 1));
        if (stop >= horizon) {
            tick = start;
            break;
        }
        // From here every sample time lies before the horizon, so the result is final.
        ReceivedByte byte;
        for (int j = 0; j < dataBits; ++j) {
            if (line.LevelAt(start + Ticks(8.0 + 16.0 * (j + 1)))) {
                byte.value = static_cast<std::uint8_t>(byte.value | (1u << j));
            }
        }
        bool parityLow = true;
        if (m_settings.parity != NOPARITY) {
            const bool parityBit = line.LevelAt(start + Ticks(8.0 + 16.0 * (dataBits + 1)));
            byte.parityError = parityBit != ParityBit(byte.value, m_settings.parity);
            parityLow = !parityBit;
        }
        byte.frameError = !line.LevelAt(stop);
        // Without parity, parityLow stays true and only the data and stop samples decide.
        byte.lineBreak = byte.frameError && parityLow && byte.value == 0;
        byte.landed = stop;
        *nextTick = stop + Ticks(1);
        return byte;
    }
    *nextTick = tick;
    return std::nullopt;
}

// A break under odd or mark parity is a parity error as well, so the order of these tests keeps it
// to one count.
void CountLineError(const ReceivedByte& byte, platform::comm::ErrorCounters* counters) {
    if (byte.lineBreak) ++counters->brk;
    else if (byte.parityError) ++counters->parity;
    else if (byte.frameError) ++counters->frame;
}

void Receiver::DecodeUntil(const LineView& line, Nanos horizon, std::vector<ReceivedByte>* out) {
    while (auto byte = DecodeOne(line, horizon, &m_nextTick)) out->push_back(*byte);
}

// Decodes on a copy of the position, so the receiver does not move; with kNever as horizon, frames
// that may yet be taken back count too.
Nanos Receiver::NextLanding(const LineView& line) const {
    Nanos tick = m_nextTick;
    auto byte = DecodeOne(line, kNever, &tick);
    return byte ? byte->landed : kNever;
}

}  // namespace sim
