// The wire check: what read-back cannot show, timed on the line. After the dialog's sequence,
// on the same ports, the DUT sends a block at each of the seven rates (8 data bits, no parity,
// 1 stop bit) and one at each framing of the data stages, and the receiving port (the partner, or
// the DUT itself behind a loopback plug) times each from its first character to its last. A chip
// that keeps 8N1 whatever it is asked, or clamps a rate, shows up here although its read-back and
// a loopback plug agree with it.
//
// It uses the installed port layer (platform/comm) and nothing of the dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial/baudrates.h"
#include "wirecheck/timing.h"

namespace wirecheck {

// The rates of the baud-rate stage, in sweep order.
inline constexpr const auto& kRates = DataPathBaudRates;

// The framings of the data stages, each once, in the order the stages first use them (baud 0).
std::vector<Settings> DataStageFramings();

// Characters in a rate block: about 0.3 s of line at 10 bits a character.
std::uint32_t RateBlockCharacters(std::uint32_t baud);
// Characters in a framing block: 4096 at 115200 baud (about 0.36 s at 10 bits), as long at others.
std::uint32_t FramingBlockCharacters(std::uint32_t baud);

// One block sent and timed.
struct Measurement {
    bool framing = false;  // false: a rate block at 8 data bits, no parity, 1 stop bit
    Settings asked;        // baud included
    std::uint32_t sent = 0, received = 0;
    std::uint32_t differing = 0;  // characters received that are not those sent, in place
    Timing timing;
    Judgement judgement;
    // "115200 baud", "8 data bits, even parity, 1 stop bit at 115200 baud".
    std::string Name() const;
};

struct Result {
    Verdict verdict = Verdict::NotShown;  // Failed if any measurement failed, else NotShown if any was not shown
    std::string text;  // the first failure's text, the first not shown, or what was shown
    std::vector<Measurement> measurements;
};

// "passed", "failed", "not shown": the check as a whole.
const char* ResultWord(Verdict verdict);

struct Ports {
    std::wstring dut;
    std::wstring partner;  // empty: the DUT has a loopback plug and receives its own blocks
};

// Opens the ports, measures the rates, then every framing at the fastest rate that did not fail,
// and closes them. `measured` is told each measurement as it ends; `stopped` is asked before each
// block, and a true answer ends the check as not shown.
Result Run(const Ports& ports, const std::function<void(const Measurement&)>& measured,
           const std::function<bool()>& stopped);

}  // namespace wirecheck
