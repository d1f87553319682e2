/*
 * Sends blocks of known characters from one port, times their arrival at another port or back at
 * the same one, and turns that into one verdict. Run opens the ports and calls Measure for each
 * rate and then each framing, until done or stopped. Measure sets up the ports, drains leftovers,
 * writes on the calling thread while a second thread stamps the arrivals, and passes those stamps
 * to FitArrivals and a judge. Missing or changed characters override what the timing says. The
 * rate blocks must come first, because their verdicts choose the rate for the framing blocks.
 */
#include "wirecheck/wirecheck.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/afx/cstring.h"
#include "platform/comm/comm.h"

namespace wirecheck {
namespace {

namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the receiving port may stay quiet before its block is taken as over: far longer than
// a USB bridge holds a packet back (16 ms).
constexpr milliseconds kQuiet{250};
// The longest read of one piece; the read returns at once with what is queued.
constexpr milliseconds kReadWait{100};
// Leftovers of the block before are read away until the line has been quiet this long.
constexpr milliseconds kDrainQuiet{30};

template <typename... T>
std::string Format(const char* format, T... values) {
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof(buffer), format, values...);
    // snprintf returns the length the whole text would have had, so a longer text is cut to the
    // 255 characters the buffer holds. An encoding error gives an empty string.
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof(buffer) - 1)));
}

// The settings of a block, built from zero as the data path builds them: no flow control, DTR and
// RTS off.
comm::Dcb BlockDcb(const Settings& settings) {
    comm::Dcb dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    return dcb;
}

// Reads return at once with what is queued; writes end when sent, within the caller's wait.
constexpr comm::CommTimeouts kAtOnce{comm::MAXDWORD, 0, 0, 0, 0};

// Characters every data width carries unchanged, none of them a flow-control character.
std::vector<std::uint8_t> Block(std::uint32_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The values stay within 0x20 to 0x7E. As 37 and 95 share no factor, 95 characters pass before
    // one repeats, and neighbours always differ: i = 0, 1, 2, 3 give 0x20, 0x45, 0x6A, 0x30. A
    // lost character therefore shifts the rest visibly.
    for (std::uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(0x20 + (i * 37) % 0x5F);
    return bytes;
}

// Stops at the first call that is refused and leaves the later ones undone. EV_RXCHAR is the event
// that Drain and the reader thread in Measure wait for.
bool Prepare(comm::Ports& ports, comm::PortHandle port, const Settings& settings) {
    return ports.SetState(port, BlockDcb(settings)) && ports.SetTimeouts(port, kAtOnce) &&
           ports.SetupQueues(port, 4096, 4096) && ports.SetEventMask(port, comm::EV_RXCHAR);
}

// Reads away what is still queued from the block before.
void Drain(comm::Ports& ports, comm::PortHandle port) {
    std::uint8_t buffer[512];
    Clock::time_point quietSince = Clock::now();
    const Clock::time_point deadline = quietSince + milliseconds(2000);
    // Every read that brings bytes restarts the quiet period, so a line that keeps talking is left
    // after two seconds at the latest, give or take one wait and read.
    while (Clock::now() - quietSince < kDrainQuiet && Clock::now() < deadline) {
        if (ports.WaitEvent(port, nullptr, kDrainQuiet) != comm::Status::Ok) continue;
        const comm::IoResult got = ports.Read(port, buffer, sizeof(buffer), kReadWait);
        if (got.status != comm::Status::Ok) return;
        if (got.bytes > 0) quietSince = Clock::now();
    }
}

// Returns a filled Measurement in every case. A port that refuses the settings leaves the verdict
// at NotShown, since nothing was sent, while a block that is cut short or altered becomes Failed.
Measurement Measure(comm::Ports& ports, comm::PortHandle dut, comm::PortHandle receiver, const Settings& asked,
                    bool framing) {
    Measurement m;
    m.framing = framing;
    m.asked = asked;
    const double bits = FrameBits(asked);
    const std::uint32_t count = framing ? FramingBlockCharacters(asked.baud) : RateBlockCharacters(asked.baud);
    const bool dutReady = Prepare(ports, dut, asked);
    // Behind a loopback plug both handles are the same port, which the line above has already set
    // up.
    const bool receiverReady = receiver == dut || Prepare(ports, receiver, asked);
    if (!dutReady || !receiverReady) {
        m.judgement.text = std::string("not shown: the ") + (dutReady ? "partner" : "DUT") + " refused " +
                           FramingText(asked) + Format(" at %u baud", asked.baud);
        return m;
    }
    // This has to come before the clock starts: leftovers read later would take the place of this
    // block's first characters and spoil both the count and the comparison.
    Drain(ports, receiver);
    const std::vector<std::uint8_t> block = Block(count);
    // Rounded up to whole milliseconds. A rate block at 115200 baud has 3456 characters of 10
    // bits, so 300 ms; the write may then take 2600 ms and the reader 3200 ms.
    const milliseconds lineTime(static_cast<long long>(std::ceil(count * bits * 1000.0 / asked.baud)));

    // Sized in full beforehand so the reader can store pieces in place; it asks for at most count
    // - got bytes, which keeps it inside the vector.
    std::vector<std::uint8_t> received(count);
    std::vector<Arrival> arrivals;
    std::atomic<bool> written{false};
    const Clock::time_point begin = Clock::now();
    // The receiver's side on a thread of its own, so that each piece is stamped as it comes while
    // the write is still under way.
    std::thread reader([&] {
        const Clock::time_point deadline = begin + 4 * lineTime + milliseconds(2000);
        Clock::time_point last = begin;
        std::uint32_t got = 0;
        while (got < count) {
            const Clock::time_point now = Clock::now();
            // Silence ends the block only once the write has returned, because a slow start of
            // sending is not the end of it. The deadline holds in either case.
            if (now >= deadline || (written.load() && now - last >= kQuiet)) break;
            const comm::Status status = ports.WaitEvent(receiver, nullptr, kQuiet);
            // A timed-out wait goes back to the checks above, which decide whether the silence has
            // lasted long enough.
            if (status == comm::Status::TimedOut) continue;
            if (status != comm::Status::Ok) break;
            const comm::IoResult piece = ports.Read(receiver, received.data() + got, count - got, kReadWait);
            if (piece.status != comm::Status::Ok) break;
            if (piece.bytes == 0) continue;
            // Stamped after the read has returned, and measured from the same begin for all
            // pieces, as FitArrivals expects.
            last = Clock::now();
            arrivals.push_back({last - begin, piece.bytes});
            got += piece.bytes;
        }
        received.resize(got);
    });
    const comm::IoResult wrote = ports.Write(dut, block.data(), count, 2 * lineTime + milliseconds(2000));
    // Set whether or not the write succeeded, so that the reader can give up on silence. The
    // vectors have no lock: they may be used here again only after the join.
    written.store(true);
    reader.join();

    // A write that did not end with Ok counts as nothing sent, even if part of the block went out,
    // and so leads to Failed below.
    m.sent = wrote.status == comm::Status::Ok ? wrote.bytes : 0;
    m.received = static_cast<std::uint32_t>(received.size());
    // Keeps the bits the framing carries: 7 data bits give 0x7F, 8 give 0xFF.
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << asked.dataBits) - 1);
    for (std::size_t i = 0; i < received.size(); ++i)
        if (received[i] != (block[i] & mask)) ++m.differing;
    m.timing = FitArrivals(arrivals, asked.baud, bits);
    m.judgement = framing ? JudgeFraming(m.timing, asked) : JudgeRate(m.timing, asked.baud);
    // A block that did not come through whole was not carried, whatever its timing says.
    const std::string what = receiver == dut ? "the DUT" : "the partner";
    // The order matters. A short write also shortens what arrives, and a lost character makes
    // those after it differ in place, so the earliest cause is named first.
    if (m.sent != count) {
        m.judgement.verdict = Verdict::Failed;
        m.judgement.text = Format("the DUT sent %u of the %u characters of the block", m.sent, count);
    } else if (m.received != count) {
        m.judgement.verdict = Verdict::Failed;
        m.judgement.text = what + Format(" received %u of the %u characters sent", m.received, count);
    } else if (m.differing != 0) {
        m.judgement.verdict = Verdict::Failed;
        m.judgement.text = what + Format(" received %u of the %u characters changed", m.differing, count);
    }
    return m;
}

}  // namespace

std::vector<Settings> DataStageFramings() {
    const std::uint8_t parities[] = {comm::NOPARITY, comm::EVENPARITY, comm::ODDPARITY, comm::SPACEPARITY,
                                     comm::MARKPARITY};
    std::vector<Settings> framings;
    auto add = [&](Settings s) {
        // Keeps the first of equal settings, so the order of the calls below is the order of the
        // blocks. The baud is not set here; Run fills it in.
        if (std::find(framings.begin(), framings.end(), s) == framings.end()) framings.push_back(s);
    };
    add({.dataBits = 8});
    add({.dataBits = 7});
    for (std::uint8_t parity : parities) add({.dataBits = 8, .parity = parity});
    add({.dataBits = 8, .stopBits = comm::ONESTOPBIT});
    add({.dataBits = 8, .stopBits = comm::TWOSTOPBITS});
    return framings;
}

std::uint32_t RateBlockCharacters(std::uint32_t baud) {
    // For example, 9600 baud gives 288 characters.
    return static_cast<std::uint32_t>(std::lround(0.3 * baud / 10));
}

std::uint32_t FramingBlockCharacters(std::uint32_t baud) {
    // For example, 9600 baud gives 341.33, rounded to 341 characters.
    return static_cast<std::uint32_t>(std::lround(4096.0 * baud / 115200));
}

std::string Measurement::Name() const {
    const std::string rate = Format("%u baud", asked.baud);
    return framing ? FramingText(asked) + " at " + rate : rate;
}

const char* ResultWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::Shown: return "passed";
        case Verdict::Failed: return "failed";
        case Verdict::NotShown: return "not shown";
    }
    // Reached only by a value outside the enumerators.
    return "not shown";
}

Result Run(const Ports& names, const std::function<void(const Measurement&)>& measured,
           const std::function<bool()>& stopped) {
    Result result;
    comm::Ports& ports = comm::Current();
    const comm::PortHandle dut = ports.Open(names.dut);
    const bool loopback = names.partner.empty();
    const comm::PortHandle partner = loopback ? comm::InvalidPortHandle : ports.Open(names.partner);
    auto close = [&] {
        ports.Close(dut);
        if (!loopback) ports.Close(partner);
    };
    if (dut == comm::InvalidPortHandle || (!loopback && partner == comm::InvalidPortHandle)) {
        // One of the two ports may have opened, so it must be released on this path too.
        close();
        result.text = "not shown: the " + std::string(dut == comm::InvalidPortHandle ? "DUT" : "partner") + " port " +
                      platform::afx::ToUtf8(dut == comm::InvalidPortHandle ? names.dut : names.partner) +
                      " could not be opened";
        return result;
    }
    const comm::PortHandle receiver = loopback ? dut : partner;

    bool wasStopped = false;
    // The measurement is stored before the callback hears of it; an empty callback is skipped.
    auto add = [&](const Measurement& m) {
        result.measurements.push_back(m);
        if (measured) measured(m);
    };
    std::uint32_t framingRate = 0;  // the fastest rate that did not fail
    for (std::uint32_t baud : kRates) {
        if ((wasStopped = stopped && stopped())) break;
        const Measurement m = Measure(ports, dut, receiver, Settings{.baud = baud}, false);
        // Keeps the last rate in the order of kRates that did not fail, which is the fastest only
        // while that list ascends. A rate that was not shown counts too.
        if (m.judgement.verdict != Verdict::Failed) framingRate = baud;
        add(m);
    }
    // With every rate failed, the framings are still tried, at the last rate of the list.
    if (framingRate == 0) framingRate = kRates[std::size(kRates) - 1];
    for (Settings framing : DataStageFramings()) {
        // Once a stop has been seen, stopped is not asked again.
        if (wasStopped || (wasStopped = stopped && stopped())) break;
        framing.baud = framingRate;
        add(Measure(ports, dut, receiver, framing, true));
    }
    close();

    const auto first = [&](Verdict verdict) {
        return std::find_if(result.measurements.begin(), result.measurements.end(),
                            [&](const Measurement& m) { return m.judgement.verdict == verdict; });
    };
    // Failures are looked for first, so one found before a stop is still reported as Failed. The
    // two branches after it set only the text and keep the NotShown that Result starts with.
    if (auto failed = first(Verdict::Failed); failed != result.measurements.end()) {
        result.verdict = Verdict::Failed;
        const auto failures = std::count_if(result.measurements.begin(), result.measurements.end(),
                                            [](const Measurement& m) { return m.judgement.verdict == Verdict::Failed; });
        result.text = failed->Name() + ": " + failed->judgement.text +
                      Format("; %zu of the %zu blocks failed", static_cast<std::size_t>(failures), result.measurements.size());
    } else if (wasStopped) {
        result.text = "not shown: stopped before the check had ended";
    } else if (auto unknown = first(Verdict::NotShown); unknown != result.measurements.end()) {
        result.text = unknown->Name() + ": " + unknown->judgement.text;
    } else {
        result.verdict = Verdict::Shown;
        result.text = Format("every rate and framing shown on the wire (%zu blocks)", result.measurements.size());
    }
    return result;
}

}  // namespace wirecheck
