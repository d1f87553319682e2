// The UART line model: characters as a wire level over time, and a receiver that decodes that
// level the way a 16x-oversampling UART does.
//
// Time is a count of nanoseconds (Nanos) on one clock chosen by the caller; the model itself
// never reads a clock, so it can be driven with made-up times.
//
// The sender's wire is idle (1) except during frames: start bit 0, data bits LSB first, the parity
// bit if any, then the stop bits (1; one and a half or two of them). Back-to-back frames of one
// burst share one time origin and a running bit count, so bit edges are origin +
// round(i * 1e9 / baud) and rounding never accumulates.
//
// The receiver decodes with its own settings, whatever the sender used: it hunts for the line low
// on its 16x clock, confirms the start bit 8 ticks later (else it was a false start and hunting
// goes on), samples each data bit, the parity bit and the first stop bit 16 ticks apart, delivers
// the byte at the time of the stop-bit sample, and hunts again from the tick after that sample. As
// a UART's line status does, the byte comes with what was wrong with its frame: a stop-bit sample
// of 0, a parity sample the receiver's parity does not give, or every sample 0 (a break); the byte
// is delivered all the same. A byte is only delivered once its stop-bit sample lies before
// the decoding horizon, so decoding "up to now" is final: frames are only ever added at or after
// now, and only frames that have not started yet are ever taken back.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "platform/comm/comm.h"
#include "platform/comm/line_settings.h"

namespace sim {

using Nanos = std::int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// A UART's rate and framing; its control lines play no part in the line model.
using platform::comm::LineSettings;

// Length of one character in half bits: start, data, parity, stop (3 halves for code 1).
int FrameHalfBits(const LineSettings& settings);

// One character on the wire.
struct Frame {
    Nanos origin = 0;        // time origin of the burst the frame belongs to
    std::int64_t firstHalf = 0;  // the frame's start, in half bits from the origin
    std::uint32_t baud = 9600;
    std::uint8_t bitCount = 10;   // start + data + parity (the levels below); stop bits follow
    std::uint8_t halfBits = 20;   // the whole frame, stop bits included
    std::uint16_t levels = 0;     // bit i is the level of bit i; bit 0, the start bit, is 0
    Nanos start = 0;
    Nanos end = 0;

    // Time of the edge `halves` half bits after the frame's start.
    Nanos HalfEdge(std::int64_t halves) const;
    // Level at t; the frame must cover t (start <= t < end).
    bool LevelAt(Nanos t) const;
};

// The frame bits of one character: start 0, the low `dataBits` bits LSB first, then parity.
// Returns the bit count; *levels gets bit i at position i.
int FrameLevels(std::uint8_t byte, const LineSettings& settings, std::uint16_t* levels);

// What one sender has put on its TX wire, in time order, frames never overlapping.
class Wire {
public:
    // Queues a character to start at `earliest` or when the previous frame ends, whichever is
    // later. Returns the frame as placed.
    const Frame& Send(std::uint8_t byte, const LineSettings& settings, Nanos earliest);

    // End of the last frame (or of the last truncation point); 0 when nothing was ever sent.
    Nanos End() const { return m_end; }

    // Takes back every frame that starts at or after `t`; a frame already on the wire finishes.
    // Returns true when anything was taken back.
    bool TakeBackFrom(Nanos t);

    // Forgets frames that ended before `t` (no receiver will sample them any more).
    void ForgetBefore(Nanos t);

    bool LevelAt(Nanos t) const;

    // Earliest time >= from at which the wire is low, and the end of that low run; nothing when
    // no queued frame is low after `from`.
    std::optional<Nanos> NextLow(Nanos from, Nanos* runEnd) const;

    const std::deque<Frame>& Frames() const { return m_frames; }

private:
    std::deque<Frame> m_frames;
    Nanos m_end = 0;
};

// The level a receiver sees: low when any wire feeding it is low (an idle or absent sender
// leaves the line high).
class LineView {
public:
    void Add(const Wire* wire) { m_wires.push_back(wire); }
    bool LevelAt(Nanos t) const;
    // Earliest time >= from at which the line is low; nothing when no queued frame is low.
    std::optional<Nanos> NextLow(Nanos from) const;

private:
    std::vector<const Wire*> m_wires;
};

struct ReceivedByte {
    std::uint8_t value = 0;
    Nanos landed = 0;  // time of the stop-bit sample
    bool frameError = false;   // the stop-bit sample was 0
    bool parityError = false;  // the parity sample was not the bit the receiver's parity gives
    bool lineBreak = false;    // the data, parity and stop-bit samples were all 0
};

// Adds the byte's line error, if it has one, to the counts the way a Linux serial driver counts
// them: one count per character, a break before a parity error before a framing error.
void CountLineError(const ReceivedByte& byte, platform::comm::ErrorCounters* counters);

class Receiver {
public:
    // Starts hunting at `now` with the given settings; the 16x clock ticks from `now`.
    void Reset(const LineSettings& settings, Nanos now);

    const LineSettings& Settings() const { return m_settings; }

    // Decodes every byte whose stop-bit sample lies before `horizon`, in order, into *out.
    void DecodeUntil(const LineView& line, Nanos horizon, std::vector<ReceivedByte>* out);

    // When the next byte would land if nothing more were sent (kNever when none would).
    Nanos NextLanding(const LineView& line) const;

    // The earliest time the receiver may still sample: frames that end before it can go.
    Nanos Position() const { return m_nextTick; }

private:
    // One step of the decoder from *nextTick: a byte, or nothing when the horizon stops it (with
    // *nextTick advanced only past ticks that were fully examined).
    std::optional<ReceivedByte> DecodeOne(const LineView& line, Nanos horizon,
                                          Nanos* nextTick) const;
    Nanos Ticks(double ticks) const;
    Nanos FirstTickAtOrAfter(Nanos from, Nanos t) const;

    LineSettings m_settings{.baud = 9600};
    double m_tickNs = 1e9 / (16.0 * 9600.0);
    Nanos m_nextTick = 0;  // the next tick of the 16x clock not yet examined
};

}  // namespace sim
