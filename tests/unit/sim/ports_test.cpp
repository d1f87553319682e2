// The bench's ports through the installed port layer: opening, settings, time-outs, line speed,
// wiring, write faults and unplugging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "sim/model.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
using platform::comm::InvalidPortHandle;
using Clock = std::chrono::steady_clock;

// The bench most tests here use: what either port sends arrives at the other, and RTS and DTR of
// one show as CTS and DSR of the other.
constexpr const char* kPair = R"({
  "ports": [{"name": "COM1"}, {"name": "COM2"}],
  "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})";

// The cast cuts off fractions: 99.9 ms counts as 99, so a check for at least 100 ms cannot pass
// early.
std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// --- opening ---------------------------------------------------------------------------------

TEST(SimPorts, OpenIsExclusive) {
    // COM2 exists but will not open, while COM3 is not on the bench at all. The two failures must
    // give different error codes, as must a port that is already in use.
    Installed bench(R"({"ports": [{"name": "COM1"}, {"name": "COM2", "cannotOpen": true}]})");
    {
        // The inner block bounds the handle's life: the port closes at the closing brace, and the
        // checks after it rely on that.
        Port first(L"COM1");
        ASSERT_TRUE(first.IsOpen());
        EXPECT_TRUE(bench.Bench().IsOpen(L"COM1"));
        EXPECT_EQ(Ports().Open(L"COM1"), InvalidPortHandle);
        EXPECT_EQ(Ports().LastOsError(), sim::kErrorAccessDenied);
        EXPECT_EQ(Ports().Open(L"com1"), InvalidPortHandle) << "names are not case-sensitive";
        // The two refused opens have left no handle behind.
        EXPECT_EQ(bench.Bench().OpenHandleCount(), 1);
    }
    EXPECT_FALSE(bench.Bench().IsOpen(L"COM1"));
    Port again(L"COM1");
    EXPECT_TRUE(again.IsOpen()) << "a closed port opens again";

    EXPECT_EQ(Ports().Open(L"COM2"), InvalidPortHandle);
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorGenFailure);
    EXPECT_EQ(Ports().Open(L"COM3"), InvalidPortHandle);
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorFileNotFound);
}

TEST(SimPorts, NothingWorksAfterUninstall) {
    {
        // The port is declared after the bench and so is destroyed before it. The handle is closed
        // while the bench is still installed.
        Installed bench(kPair);
        Port port(L"COM1");
        EXPECT_TRUE(port.IsOpen());
    }
    EXPECT_EQ(Ports().Open(L"COM1"), InvalidPortHandle);
}

// --- settings --------------------------------------------------------------------------------

TEST(SimPorts, SetStateIsLoggedAndRefusalsKeepTheOldSettings) {
    // Two kinds of limit: COM1 rejects a call that asks for 56000 baud or mark parity, while COM2
    // accepts the call but stays at its fixed values.
    Installed bench(R"({"ports": [
        {"name": "COM1", "refuses": {"bauds": [56000], "parities": ["mark"]}},
        {"name": "COM2", "fixed": {"baud": 38400, "parity": "even"}}]})");
    Port dut(L"COM1");
    Port partner(L"COM2");
    const Dcb ok = LineDcb(19200);
    const Dcb rate = LineDcb(56000);
    const Dcb mark = LineDcb(9600, 8, platform::comm::MARKPARITY);
    Dcb nine = LineDcb(9600);
    // Nothing in the bench's description forbids nine data bits, so this refusal comes from the
    // value itself.
    nine.ByteSize = 9;
    EXPECT_TRUE(Ports().SetState(*dut, ok));
    EXPECT_FALSE(Ports().SetState(*dut, rate));
    EXPECT_FALSE(Ports().SetState(*dut, mark));
    EXPECT_FALSE(Ports().SetState(*dut, nine));
    // Three refusals have followed the one accepted call, so the port must still report 19200 baud
    // and not a mixture of the two.
    Dcb now;
    ASSERT_TRUE(Ports().GetState(*dut, &now));
    EXPECT_EQ(now, ok);

    const auto log = bench.Bench().StateLog(L"COM1");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].dcb, ok);
    EXPECT_TRUE(log[0].accepted);
    EXPECT_EQ(log[1].dcb, rate);
    EXPECT_FALSE(log[1].accepted);
    EXPECT_FALSE(log[2].accepted);
    EXPECT_FALSE(log[3].accepted);
    // This list holds the refused settings too, in call order. Whether a call was accepted can
    // only be told from the state log.
    EXPECT_EQ(bench.Bench().AppliedStates(L"COM1"), (std::vector<Dcb>{ok, rate, mark, nine}));

    // A port left at its own rate and parity accepts the DCB but keeps them.
    EXPECT_TRUE(Ports().SetState(*partner, LineDcb(9600, 7)));
    ASSERT_TRUE(Ports().GetState(*partner, &now));
    EXPECT_EQ(now.BaudRate, 38400u);
    EXPECT_EQ(now.Parity, platform::comm::EVENPARITY);
    // Only baud and parity are fixed on this port, so the seven data bits of the accepted DCB do
    // take effect.
    EXPECT_EQ(now.ByteSize, 7);
}

// A bench that runs for a whole shift keeps only the newest settings, oldest dropped first.
TEST(SimPorts, StateLogKeepsTheNewestCalls) {
    Installed bench(kPair);
    Port dut(L"COM1");
    // Five calls more than the log holds. The baud rate serves as a serial number: calls 1000 to
    // 1004 drop out, so the oldest one left is 1005 and the newest is 1000 + calls - 1.
    const std::size_t calls = sim::kStateLogLength + 5;
    for (std::size_t i = 0; i < calls; ++i) ASSERT_TRUE(Ports().SetState(*dut, LineDcb(1000 + static_cast<std::uint32_t>(i))));
    const auto states = bench.Bench().AppliedStates(L"COM1");
    ASSERT_EQ(states.size(), sim::kStateLogLength);
    EXPECT_EQ(states.front().BaudRate, 1005u);
    EXPECT_EQ(states.back().BaudRate, 1000u + calls - 1);
}

TEST(SimPorts, TimeoutsStartAtZeroAndOutliveTheHandle) {
    Installed bench(kPair);
    // Five different values, so that two fields swapped on the way in or out would show.
    CommTimeouts t{1, 2, 3, 4, 5};
    {
        Port port(L"COM1");
        // Filled with nines first: zeros afterwards can only come from the call having written
        // them.
        CommTimeouts fresh{9, 9, 9, 9, 9};
        ASSERT_TRUE(Ports().GetTimeouts(*port, &fresh));
        EXPECT_EQ(fresh, CommTimeouts{});
        ASSERT_TRUE(Ports().SetTimeouts(*port, t));
    }
    // The first handle was closed at the end of the block, so this is a new open of the same port
    // with no time-outs set on it.
    Port port(L"COM1");
    CommTimeouts kept;
    ASSERT_TRUE(Ports().GetTimeouts(*port, &kept));
    EXPECT_EQ(kept, t) << "the driver keeps time-outs between opens";
}

// --- line speed ------------------------------------------------------------------------------

TEST(SimPorts, WriteTakesTheLineTimeAndItsBytesHaveArrivedWhenItReturns) {
    Installed bench(kPair);
    Port dut(L"COM1"), partner(L"COM2");
    // Both ends need the same rate and framing, or the receiver would decode other bytes from the
    // same wire.
    ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
    ASSERT_TRUE(Configure(*partner, LineDcb(9600)));
    const auto start = Clock::now();
    auto w = Send(*dut, Payload());
    EXPECT_EQ(w.status, Status::Ok);
    EXPECT_EQ(w.bytes, 12u);
    // 12 characters of 10 bits at 9600 baud: 12.5 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(12'500));
    // There is no pause between the write's return and this read, so the last character must
    // already be in the partner's queue.
    EXPECT_EQ(Drain(*partner), Payload());
}

TEST(SimPorts, WriteTimeoutEndsTheWriteAndTakesBackWhatHadNotStarted) {
    Installed bench(kPair);
    Port dut(L"COM1"), partner(L"COM2");
    CommTimeouts t;
    t.WriteTotalTimeoutConstant = 30;  // 1000 bytes at 9600 need 1.04 s
    ASSERT_TRUE(Configure(*dut, LineDcb(9600), t));
    ASSERT_TRUE(Configure(*partner, LineDcb(9600)));
    std::vector<std::uint8_t> block(1000, 'x');
    // The caller's 3 s wait is far longer than the port's 30 ms, so the port's own time-out ends
    // the write. That counts as Ok with a short count, not as TimedOut.
    auto w = Send(*dut, block, 3000ms);
    EXPECT_EQ(w.status, Status::Ok);
    // 30 ms at 9600 baud is 288 bits, or 28.8 characters of 10 bits, so 28 whole ones must have
    // gone out.
    EXPECT_GE(w.bytes, 28u) << "at least what 30 ms carry";
    EXPECT_LT(w.bytes, 1000u);
    std::this_thread::sleep_for(30ms);  // let the character in flight finish
    const auto got = Drain(*partner);
    // A character already on the wire when the write ends is finished but may not be in the
    // writer's count. The partner therefore has that count or one more.
    EXPECT_GE(got.size(), w.bytes);
    EXPECT_LE(got.size(), w.bytes + 1);
}

TEST(SimPorts, WriteThatNeverCompletes) {
    Installed bench(R"({"ports": [{"name": "COM1", "writeNeverCompletes": true}]})");
    Port dut(L"COM1");
    ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
    // Here the caller's wait ends the write, which gives TimedOut. Further down the port's 50 ms
    // time-out comes before the caller's 1 s, and the same stalled write ends as Ok with 0 bytes.
    EXPECT_EQ(Send(*dut, Payload(), 100ms).status, Status::TimedOut);
    CommTimeouts t;
    t.WriteTotalTimeoutConstant = 50;
    ASSERT_TRUE(Ports().SetTimeouts(*dut, t));
    auto w = Send(*dut, Payload(), 1000ms);
    EXPECT_EQ(w.status, Status::Ok) << "the port's write time-out ends it";
    EXPECT_EQ(w.bytes, 0u);
}

// --- read time-outs --------------------------------------------------------------------------

class ReadTimeouts : public ::testing::Test {
protected:
    // COM1 is the sender and COM2 the reader in these tests. Both run at 115200, where the whole
    // message takes about 1 ms, so line time hardly adds to the time-outs being measured.
    ReadTimeouts() : bench(kPair), dut(L"COM1"), partner(L"COM2") {
        EXPECT_TRUE(Configure(*dut, LineDcb(115200)));
        EXPECT_TRUE(Configure(*partner, LineDcb(115200)));
    }
    // Puts the first bytes of the payload into the partner's queue. They are there when this
    // returns, because the write waits for their arrival. The count may be at most 12, the
    // payload's length.
    void Arrive(std::size_t count) {
        std::vector<std::uint8_t> bytes(Payload().begin(), Payload().begin() + count);
        ASSERT_EQ(Send(*dut, bytes).status, Status::Ok);
    }
    // Sets the partner's time-outs, then reads once. The last argument is the caller's own limit:
    // if the time-outs fail to end the read, the result is TimedOut and the test fails rather than
    // hangs.
    platform::comm::IoResult ReadWith(CommTimeouts t, std::uint8_t* buffer, std::uint32_t count,
                                      std::chrono::milliseconds wait = 3000ms) {
        EXPECT_TRUE(Ports().SetTimeouts(*partner, t));
        return Ports().Read(*partner, buffer, count, wait);
    }

    // Order matters: the bench must be installed before the ports open, and members are destroyed
    // in reverse, so the ports close before the bench goes.
    Installed bench;
    Port dut, partner;
};

TEST_F(ReadTimeouts, ShortMessageEndsOnTheInterval) {
    // The data path's settings: 5 of 12 bytes come, then the line stays quiet.
    Arrive(5);
    std::uint8_t buffer[12] = {};
    const auto start = Clock::now();
    auto r = ReadWith(TestTimeouts(), buffer, 12);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.bytes, 5u);
    // The five bytes were queued before the read began, so the time measured here is waiting for
    // the missing seven.
    EXPECT_GE(Since(start), 100ms);
    EXPECT_EQ(std::memcmp(buffer, Payload().data(), 5), 0);

    // With no total time-out only the interval can end it (else the caller's wait would).
    Arrive(5);
    CommTimeouts intervalOnly;
    intervalOnly.ReadIntervalTimeout = 100;
    r = ReadWith(intervalOnly, buffer, 12);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.bytes, 5u);
}

TEST_F(ReadTimeouts, IntervalRunsFromTheNewestByte) {
    // At 1200 baud the message takes 100 ms, a byte every 8.3 ms: a 50 ms interval never
    // passes between two of them, however long the whole read takes.
    ASSERT_TRUE(Configure(*dut, LineDcb(1200)));
    // The fixture set both ends to 115200, so both have to be slowed down together.
    ASSERT_TRUE(Configure(*partner, LineDcb(1200)));
    // A write blocks until its bytes have arrived, so it needs its own thread for the read to run
    // while the message is still coming in.
    std::thread writer([&] { Send(*dut, Payload(), 1000ms); });
    ASSERT_TRUE(Ports().SetEventMask(*partner, platform::comm::EV_RXCHAR));
    // Holds the read back until the first character is there. If that character lands before this
    // call, the wait still ends, since queued bytes count as an event.
    EXPECT_EQ(Ports().WaitEvent(*partner, nullptr, 2000ms), Status::Ok);
    CommTimeouts interval;
    interval.ReadIntervalTimeout = 50;
    std::uint8_t buffer[20] = {};
    // Asks for 20 bytes when 12 will come, so the count cannot end the read. It has to outlast the
    // message and then end 50 ms after the twelfth byte.
    auto r = ReadWith(interval, buffer, 20);
    writer.join();
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.bytes, 12u);
}

TEST_F(ReadTimeouts, NothingArrivingEndsOnTheTotal) {
    // The expected total is multiplier * count + constant: for the last case 20 * 10 + 100 = 300
    // ms. The first two cases also have a 100 ms interval, which must not end the read while no
    // byte has come.
    struct Case {
        CommTimeouts t;
        std::uint32_t count;
        std::chrono::milliseconds total;
    };
    const Case cases[] = {
        {{100, 0, 1000, 0, 0}, 12, 1000ms},  // the data path's
        {{100, 0, 300, 0, 0}, 12, 300ms},
        {{0, 50, 0, 0, 0}, 10, 500ms},   // multiplier * count
        {{0, 20, 100, 0, 0}, 10, 300ms},  // both
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[20];
        // The fill pattern shows whether an empty read wrote to the caller's buffer.
        std::memset(buffer, 0xAA, sizeof buffer);
        const auto start = Clock::now();
        auto r = ReadWith(c.t, buffer, c.count);
        // Running out of the port's own total time-out is a normal end of a read: Ok with 0 bytes.
        EXPECT_EQ(r.status, Status::Ok) << c.total.count();
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_GE(Since(start), c.total);
        EXPECT_EQ(buffer[0], 0xAA);
    }
}

TEST_F(ReadTimeouts, CountEndsTheReadAndLeavesTheRestQueued) {
    Arrive(12);
    std::uint8_t buffer[12] = {};
    CommTimeouts none;  // no time-out at all: only the count can end it
    auto r = ReadWith(none, buffer, 5);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.bytes, 5u);
    // The read took the first five bytes, and the other seven are still queued in their order.
    EXPECT_EQ(Drain(*partner), std::vector<std::uint8_t>(Payload().begin() + 5, Payload().end()));
}

TEST_F(ReadTimeouts, MaxdwordIntervalReturnsAtOnce) {
    CommTimeouts atOnce;
    // With the multiplier and constant left at zero, this interval means no waiting: the read
    // gives what is queued, even if that is nothing.
    atOnce.ReadIntervalTimeout = platform::comm::MAXDWORD;
    std::uint8_t buffer[12] = {};
    // A blocking read would run into the 5 s wait and give TimedOut.
    auto r = ReadWith(atOnce, buffer, 12, 5000ms);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.bytes, 0u);
    Arrive(3);
    r = ReadWith(atOnce, buffer, 12, 5000ms);
    EXPECT_EQ(r.status, Status::Ok);
    // Three of the twelve bytes asked for are queued, and the read returns them without waiting
    // for more.
    EXPECT_EQ(r.bytes, 3u);
}

TEST_F(ReadTimeouts, CallersWaitEndsTheReadWithoutTouchingTheBuffer) {
    Arrive(3);
    std::uint8_t buffer[12];
    std::memset(buffer, 0xAA, sizeof buffer);
    // When the caller gives up, the result is TimedOut with 0 bytes although three are queued. A
    // read ended by the port's interval would have handed over those three.
    auto r = ReadWith(CommTimeouts{}, buffer, 12, 200ms);  // waits for 12 bytes for ever
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](auto b) { return b == 0xAA; }));
    EXPECT_EQ(Drain(*partner).size(), 3u) << "the given-up read took nothing from the queue";
}

TEST_F(ReadTimeouts, WaitEventSeesQueuedAndArrivingBytes) {
    std::uint32_t events = 0;
    ASSERT_TRUE(Ports().SetEventMask(*partner, platform::comm::EV_RXCHAR));
    // The queue is still empty, so only the caller's 50 ms can end this wait.
    EXPECT_EQ(Ports().WaitEvent(*partner, &events, 50ms), Status::TimedOut);

    // The pause gives the main thread time to be waiting before the character arrives, so the wait
    // is woken by an arrival and not by a byte already queued.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        Arrive(1);
    });
    EXPECT_EQ(Ports().WaitEvent(*partner, &events, 3000ms), Status::Ok);
    EXPECT_EQ(events, platform::comm::EV_RXCHAR);
    writer.join();
    // Still queued: the next wait ends at once.
    EXPECT_EQ(Ports().WaitEvent(*partner, &events, 0ms), Status::Ok);

    // Nothing has read the character, so it is still in the queue when the mask is cleared. Only
    // the mask makes the next wait run out.
    ASSERT_TRUE(Ports().SetEventMask(*partner, 0));
    EXPECT_EQ(Ports().WaitEvent(*partner, &events, 50ms), Status::TimedOut)
        << "without EV_RXCHAR in the mask a character ends no wait";
}

// --- wiring ----------------------------------------------------------------------------------

TEST(SimPorts, LinesFollowTheWiring) {
    using platform::comm::MS_CTS_ON;
    using platform::comm::MS_DSR_ON;
    using platform::comm::MS_RING_ON;
    using platform::comm::MS_RLSD_ON;
    constexpr auto SETRTS = platform::comm::SETRTS;
    constexpr auto SETDTR = platform::comm::SETDTR;
    // One port raises an output and another port, or the same one, has its modem inputs read.
    // Expected is the full set of inputs that are on, so a line that reaches an input it should
    // not also fails the case.
    struct Case {
        const char* wiring;  // cables and faults
        const wchar_t* driver;
        std::uint32_t code;
        const wchar_t* reader;
        std::uint32_t expected;
    };
    const Case cases[] = {
        // Null modem, both ways.
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}])", L"COM1", SETRTS, L"COM2", MS_CTS_ON},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}])", L"COM1", SETDTR, L"COM2", MS_DSR_ON},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}])", L"COM2", SETRTS, L"COM1", MS_CTS_ON},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}])", L"COM1", SETRTS, L"COM1", 0},
        // Loopback plug: RTS to CTS and RI, DTR to DSR and DCD.
        {R"("cables": [{"type": "loopback", "port": "COM1"}])", L"COM1", SETRTS, L"COM1", MS_CTS_ON | MS_RING_ON},
        {R"("cables": [{"type": "loopback", "port": "COM1"}])", L"COM1", SETDTR, L"COM1", MS_DSR_ON | MS_RLSD_ON},
        // Y cable: the Y port's RTS to the DUT's RI, DTR to DCD, one way only.
        {R"("cables": [{"type": "y-cable", "yPort": "COM3", "dut": "COM1"}])", L"COM3", SETRTS, L"COM1", MS_RING_ON},
        {R"("cables": [{"type": "y-cable", "yPort": "COM3", "dut": "COM1"}])", L"COM3", SETDTR, L"COM1", MS_RLSD_ON},
        {R"("cables": [{"type": "y-cable", "yPort": "COM3", "dut": "COM1"}])", L"COM1", SETRTS, L"COM3", 0},
        // Broken legs.
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"], "broken": ["dtr"]}])", L"COM1", SETDTR, L"COM2", 0},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"], "broken": ["dtr"]}])", L"COM1", SETRTS, L"COM2", MS_CTS_ON},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"], "broken": ["COM1:rts"]}])", L"COM1", SETRTS, L"COM2", 0},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"], "broken": ["COM1:rts"]}])", L"COM2", SETRTS, L"COM1", MS_CTS_ON},
        {R"("cables": [{"type": "loopback", "port": "COM1", "broken": ["rts-ri"]}])", L"COM1", SETRTS, L"COM1", MS_CTS_ON},
        {R"("cables": [{"type": "y-cable", "yPort": "COM3", "dut": "COM1", "broken": ["rts"]}])", L"COM3", SETRTS, L"COM1", 0},
        // Stuck inputs win over the wiring.
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}],
            "faults": [{"type": "stuck", "port": "COM2", "line": "cts", "on": true}])", L"COM1", SETDTR, L"COM2", MS_CTS_ON | MS_DSR_ON},
        {R"("cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}],
            "faults": [{"type": "stuck", "port": "COM2", "line": "dsr", "on": false}])", L"COM1", SETDTR, L"COM2", 0},
        {R"("faults": [{"type": "stuck", "port": "COM1", "line": "dcd", "on": true}])", L"COM3", SETRTS, L"COM1", MS_RLSD_ON},
        // A plug wired by hand: DTR to RI.
        {R"("cables": [{"type": "wires", "legs": [{"from": "COM1", "output": "dtr", "to": "COM1", "input": "ri"}]}])",
         L"COM1", SETDTR, L"COM1", MS_RING_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wiring);
        // The case's text is pasted in after the port list, so it must be a piece of a JSON object
        // without outer braces. Each case gets a bench of its own, and no line state carries over.
        Installed bench(std::string(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}, {"name": "COM3"}],)") +
                        c.wiring + "}");
        Port driver(c.driver);
        std::optional<Port> reader;
        // Opens are exclusive, so when driver and reader are the same port a second open would
        // fail. The reader then stays empty and the driver's handle serves for both.
        if (std::wstring_view(c.reader) != c.driver) reader.emplace(c.reader);
        const PortHandle read = reader ? **reader : *driver;
        // Read before any output is raised, so what is on now is on by fault alone. With CTS stuck
        // on, it goes from CTS to CTS and DSR when DTR is raised, and back to CTS when it drops.
        const std::uint32_t stuck = ModemStatus(read);
        ASSERT_TRUE(Ports().EscapeFunction(*driver, c.code));
        EXPECT_EQ(ModemStatus(read), c.expected);
        // Dropping the line again leaves only what is stuck.
        ASSERT_TRUE(Ports().EscapeFunction(*driver, c.code + 1));  // CLRRTS / CLRDTR
        EXPECT_EQ(ModemStatus(read), stuck);
    }
}

TEST(SimPorts, OutputsAreOffWhenClosedAndAfterOpen) {
    Installed bench(kPair);
    // The partner stays open throughout and watches the other port's outputs through its own
    // inputs.
    Port partner(L"COM2");
    {
        Port dut(L"COM1");
        // SetState raises the lines when the DCB asks for them.
        ASSERT_TRUE(Ports().SetState(*dut, LineDcb(9600, 8, platform::comm::NOPARITY,
                                                   platform::comm::ONESTOPBIT, true)));
        EXPECT_EQ(ModemStatus(*partner), platform::comm::MS_CTS_ON | platform::comm::MS_DSR_ON);
        // A DCB that does not ask for the lines lowers them again, so setting the state also
        // overrides what was raised before.
        ASSERT_TRUE(Ports().SetState(*dut, LineDcb(9600)));
        EXPECT_EQ(ModemStatus(*partner), 0u);
        ASSERT_TRUE(Ports().EscapeFunction(*dut, platform::comm::SETRTS));
        // RTS is left on when the block closes the port. The checks after it show that neither the
        // close nor the next open keeps it.
        EXPECT_EQ(ModemStatus(*partner), platform::comm::MS_CTS_ON);
    }
    EXPECT_EQ(ModemStatus(*partner), 0u) << "a closed port drives nothing";
    Port dut(L"COM1");
    EXPECT_EQ(ModemStatus(*partner), 0u) << "a fresh open starts with its outputs off";
    // An escape code the port does not know is refused, not quietly accepted.
    EXPECT_FALSE(Ports().EscapeFunction(*dut, 99));
}

// --- data on the wire ------------------------------------------------------------------------

TEST(SimPorts, WriteFaultsShapeWhatArrives) {
    const auto& p = Payload();
    // The fault sits on the sending port. Reads lists how many bytes each read returned, so a case
    // can tell one whole message from the same bytes in two pieces.
    struct Case {
        const char* fault;
        std::vector<std::uint8_t> expected;
        std::vector<std::uint32_t> reads;
    };
    // The expected bytes are built by hand from the 12-byte payload: without its last byte there
    // are 11. A stray 42 in front makes 13, and so does a second copy of byte 3 next to the first.
    std::vector<std::uint8_t> dropped(p.begin(), p.end() - 1);
    std::vector<std::uint8_t> stray = p;
    stray.insert(stray.begin(), 42);
    std::vector<std::uint8_t> doubled = p;
    doubled.insert(doubled.begin() + 3, p[3]);
    const Case cases[] = {
        // The message in two pieces: the first read ends on the interval with 7 bytes, the
        // next one waits for the other 5.
        {R"({"type": "gap", "port": "COM1", "after": 7, "ms": 300})", p, {7, 5}},
        {R"({"type": "drop", "port": "COM1", "index": 11})", dropped, {11}},
        {R"({"type": "stray", "port": "COM1", "index": 0, "byte": 42})", stray, {13}},
        {R"({"type": "double", "port": "COM1", "index": 3})", doubled, {13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Installed bench(std::string(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}],
            "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}], "faults": [)") +
                        c.fault + "]}");
        Port dut(L"COM1"), partner(L"COM2");
        ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
        ASSERT_TRUE(Configure(*partner, LineDcb(9600)));
        auto w = Send(*dut, p);
        EXPECT_EQ(w.status, Status::Ok);
        EXPECT_EQ(w.bytes, 12u) << "the sender believes it sent the message";
        // The receiver is told how many bytes the case expects, 13 for the stray and the doubled
        // byte. Asking for the usual 12 would leave the extra one unread.
        Received got = ReceiveLikeDataPath(*partner, 500ms, static_cast<std::uint32_t>(c.expected.size()));
        EXPECT_EQ(got.bytes, c.expected);
        EXPECT_EQ(got.reads, c.reads);
    }
}

TEST(SimPorts, NoTxLegMeansNothingArrives) {
    // A plug that returns the port's own data, but with the data leg cut. The write below still
    // ends as Ok, because a sender cannot tell whether anyone hears it.
    Installed bench(R"({"ports": [{"name": "COM1"}],
        "cables": [{"type": "loopback", "port": "COM1", "broken": ["tx"]}]})");
    Port dut(L"COM1");
    ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
    ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
    EXPECT_FALSE(ReceiveLikeDataPath(*dut, 200ms).complete);
    EXPECT_TRUE(Drain(*dut).empty());
}

TEST(SimPorts, BytesSentBeforeTheReceiverOpensAreLost) {
    Installed bench(kPair);
    Port dut(L"COM1");
    ASSERT_TRUE(Configure(*dut, LineDcb(115200)));
    ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
    // Opened only after the first message has left the wire. The second message then arrives
    // whole, so the empty queue in between is due to the late open and not to the wiring.
    Port partner(L"COM2");
    ASSERT_TRUE(Configure(*partner, LineDcb(115200)));
    EXPECT_TRUE(Drain(*partner).empty());
    ASSERT_EQ(Send(*dut, Payload()).status, Status::Ok);
    EXPECT_EQ(Drain(*partner), Payload());
}

// --- unplugging ------------------------------------------------------------------------------

std::vector<std::wstring> DosNames() {
    std::vector<wchar_t> buffer(1 << 16);
    std::uint32_t error = 0;
    auto n = platform::devices::Current().QueryDosDevice(buffer.data(),
                                                         static_cast<std::uint32_t>(buffer.size()), &error);
    std::vector<std::wstring> names;
    // The step uses the name just added by the body, so the list of names is not empty when its
    // last entry is asked for. COM1 and COM2 start at 0 and 5, and the empty name at 10 ends the
    // loop.
    for (std::size_t i = 0; i < n && buffer[i] != L'\0'; i += names.back().size() + 1) {
        names.emplace_back(&buffer[i]);
    }
    return names;
}

TEST(SimPorts, UnpluggedPortLeavesTheListAndItsHandleFails) {
    Installed bench(kPair);
    // A bare handle, not a Port, because the test must keep it past the unplugging and close it by
    // hand near the end.
    PortHandle dut = Ports().Open(L"COM1");
    ASSERT_NE(dut, InvalidPortHandle);
    EXPECT_EQ(DosNames(), (std::vector<std::wstring>{L"COM1", L"COM2"}));

    EXPECT_TRUE(bench.Bench().Unplug(L"COM1"));
    EXPECT_FALSE(bench.Bench().Unplug(L"COM1")) << "already gone";
    EXPECT_EQ(DosNames(), std::vector<std::wstring>{L"COM2"});
    // The port no longer counts as open although its handle has not been closed. The handle count
    // further down still includes it.
    EXPECT_FALSE(bench.Bench().IsOpen(L"COM1"));

    Dcb dcb = LineDcb(9600);
    CommTimeouts t;
    std::uint32_t word = 0;
    std::uint8_t byte = 0;
    // From here the dead handle goes through the layer's calls one by one. Those that return a
    // flag give false, and the wait, the write and the read give Failed at once or within their 10
    // ms, not TimedOut.
    EXPECT_FALSE(Ports().SetState(dut, dcb));
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorBadCommand);
    EXPECT_FALSE(Ports().GetState(dut, &dcb));
    EXPECT_FALSE(Ports().GetTimeouts(dut, &t));
    EXPECT_FALSE(Ports().SetTimeouts(dut, t));
    EXPECT_FALSE(Ports().SetupQueues(dut, 4096, 4096));
    EXPECT_FALSE(Ports().SetEventMask(dut, platform::comm::EV_RXCHAR));
    EXPECT_EQ(Ports().WaitEvent(dut, nullptr, 10ms), Status::Failed);
    EXPECT_EQ(Ports().Write(dut, &byte, 1, 10ms).status, Status::Failed);
    EXPECT_EQ(Ports().Read(dut, &byte, 1, 10ms).status, Status::Failed);
    EXPECT_FALSE(Ports().EscapeFunction(dut, platform::comm::SETRTS));
    EXPECT_FALSE(Ports().GetModemStatus(dut, &word));
    EXPECT_FALSE(Ports().DriverCommand(dut, 0x1B2000, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(Ports().Open(L"COM1"), InvalidPortHandle);

    EXPECT_EQ(bench.Bench().OpenHandleCount(), 1) << "the dead handle is open until closed";
    EXPECT_TRUE(bench.Bench().Plug(L"COM1"));
    EXPECT_EQ(DosNames(), (std::vector<std::wstring>{L"COM1", L"COM2"}));
    EXPECT_FALSE(Ports().GetState(dut, &dcb)) << "an old handle stays dead after the port returns";
    // The dead handle does not block the port: a new open succeeds while the old handle is still
    // waiting to be closed.
    Port fresh(L"COM1");
    EXPECT_TRUE(fresh.IsOpen());
    // Closing the dead handle takes the count from two to one and leaves the fresh handle open.
    Ports().Close(dut);
    EXPECT_EQ(bench.Bench().OpenHandleCount(), 1);
}

TEST(SimPorts, UnplugWakesABlockedRead) {
    Installed bench(kPair);
    Port partner(L"COM2");
    // With all time-outs at zero and nothing sent, this read would last until the caller's 5 s and
    // give TimedOut. Failed therefore means the unplugging ended it.
    ASSERT_TRUE(Ports().SetTimeouts(*partner, CommTimeouts{}));
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        bench.Bench().Unplug(L"COM2");
    });
    std::uint8_t buffer[4];
    EXPECT_EQ(Ports().Read(*partner, buffer, 4, 5000ms).status, Status::Failed);
    // The thread uses the bench, so it must be finished before the bench is destroyed at the end
    // of the test.
    unplug.join();
}

// --- the device list -------------------------------------------------------------------------

TEST(SimDevices, DosDeviceListAsksForABiggerBufferWhenLong) {
    // The filler makes the list longer than 4096 characters, so the first query below cannot fit
    // it and the second, with 8192, can.
    Installed bench(R"({"ports": [{"name": "COM3"}],
        "dosDevices": ["COMX", "com12", {"filler": 5000}]})");
    auto& devices = platform::devices::Current();
    std::vector<wchar_t> buffer(8192, L'#');
    std::uint32_t error = 0;
    EXPECT_EQ(devices.QueryDosDevice(buffer.data(), 4096, &error), 0u);
    EXPECT_EQ(error, platform::devices::ERROR_INSUFFICIENT_BUFFER);
    const std::uint32_t n = devices.QueryDosDevice(buffer.data(), 8192, &error);
    // Also guards the two lines below, which index back from the end of the list.
    ASSERT_GT(n, 4096u);
    // The returned length counts both closing zeros: the one that ends the last name and the one
    // that ends the list.
    EXPECT_EQ(buffer[n - 1], L'\0');
    EXPECT_EQ(buffer[n - 2], L'\0');
    EXPECT_EQ(std::wstring(buffer.data()), L"COM3");
    // Each name takes its length plus one zero: COM3 fills 0 to 4, so the next starts at 5 and the
    // one after it at 10. Ports come before the extra names, which keep their spelling.
    EXPECT_EQ(std::wstring(&buffer[5]), L"COMX");
    EXPECT_EQ(std::wstring(&buffer[10]), L"com12");
    EXPECT_TRUE(devices.IsNtPlatform());
}

TEST(SimDevices, NotNtPlatformIsReported) {
    Installed bench(R"({"faults": [{"type": "not-nt-platform"}]})");
    EXPECT_FALSE(platform::devices::Current().IsNtPlatform());
}

TEST(SimDevices, RegistrationNeedsAWindowAndAnInterfaceFilter) {
    Installed bench(kPair);
    auto& devices = platform::devices::Current();
    platform::devices::DevBroadcastDeviceInterface filter;
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = platform::devices::DBT_DEVTYP_DEVICEINTERFACE;
    // A made-up value with no window behind it. Registration is expected to accept it and to
    // refuse only the null handle.
    auto* window = reinterpret_cast<platform::afx::HWND>(0x1234);
    EXPECT_EQ(devices.RegisterDeviceNotification(nullptr, filter, 4), nullptr);
    auto registration = devices.RegisterDeviceNotification(window, filter, 4);
    ASSERT_NE(registration, nullptr);
    EXPECT_TRUE(devices.UnregisterDeviceNotification(registration));
    // A registration ends once; giving it back a second time is reported as a failure.
    EXPECT_FALSE(devices.UnregisterDeviceNotification(registration));
}

TEST(SimModel, HotplugListenerHearsAfterTheChangeWithNoLockHeld) {
    std::string error;
    auto config = sim::ParseBenchConfig(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}]})", "t.json", &error);
    ASSERT_TRUE(config) << error;
    // The model is used directly here, without installing it as the port layer.
    sim::Model model(*config);
    // One entry for each call of the listener: the port's name with + or - for its direction, and
    // the device list as it stood inside the call.
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> heard;
    // The listener calls back into the model, as a notice handler refreshing its list does; a
    // lock held across the call would hang here.
    model.SetHotplugListener([&](std::wstring_view port, bool arrived) {
        heard.emplace_back(std::wstring(port) + (arrived ? L"+" : L"-"), model.DosDeviceNames());
    });
    // Unplugged by a lower-case name but heard as COM2: the listener gets the spelling from the
    // bench's description.
    EXPECT_TRUE(model.Unplug(L"com2"));
    EXPECT_TRUE(model.Plug(L"COM2"));
    // A port the bench does not have is refused and the listener is not called, so two entries are
    // expected and not three.
    EXPECT_FALSE(model.Plug(L"COM9"));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, L"COM2-");
    EXPECT_EQ(heard[0].second, std::vector<std::wstring>{L"COM1"});
    EXPECT_EQ(heard[1].first, L"COM2+");
    EXPECT_EQ(heard[1].second, (std::vector<std::wstring>{L"COM1", L"COM2"}));
}

}  // namespace
