// The port layer's contract, case by case; see ports_contract.h for how a backend takes it.
#include "tests/contract/ports_contract.h"

#include <algorithm>
#include <future>
#include <thread>

#include "platform/wait/wait.h"

namespace contract {

namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;

// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they print. With them a failing case shows its name; without them it
// would show a pointer or a dump of the struct's bytes.
void PrintTo(const PortsBackend* backend, std::ostream* out) { *out << backend->Name(); }
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const BlockingCall& c, std::ostream* out) { *out << c.name; }

// Starts from a zeroed Dcb, so every field not assigned here is handed to the port as zero.
// DCBlength carries 28, the size of the Win32 DCB structure.
comm::Dcb Framing(std::uint32_t baud, std::uint8_t bits, std::uint8_t parity, std::uint8_t stopBits) {
    comm::Dcb dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return dcb;
}

namespace {

constexpr std::uint32_t M = comm::MAXDWORD;

// Every byte a cooked tty or a text-mode line would change or act on: CR, LF, XON, XOFF, ^C,
// ^D, ^Z, DEL, a zero, high bytes.
const std::vector<std::uint8_t> kMessage = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04,
                                            0x1A, 0x7F, 0x00, 0xFF, 0x80, 0x55};

// A read that returns at once with what is queued.
constexpr comm::CommTimeouts kQueuedOnly{M, 0, 0, 0, 0};

// Ascending bytes, so that a lost, doubled or swapped byte shows up in a comparison. Bytes(5, 8)
// gives 8 to 12 and so continues Bytes(7), which gives 1 to 7. The cast wraps at 256, so longer
// runs repeat.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Cancelling is process-wide: every case that cancels resumes before it ends.
struct ResumeAfter {
    // A failed ASSERT returns from the test body at once, and a destructor still runs then. Some
    // cases also resume by hand before they end, so the waits may be resumed twice.
    ~ResumeAfter() { platform::wait::ResumeWorkerWaits(); }
};

}  // namespace

// --- The fixture ----------------------------------------------------------------------------

void PortsContractBase::Open(const PortsBackend& backend) {
    caps = backend.Caps();
    std::string skip;
    pair = backend.MakePair(&skip);
    // No pair is a skip and not a failure; the reason comes from the backend. The skip only leaves
    // this function, and pair stays null, which TearDown allows for.
    if (!pair) GTEST_SKIP() << skip;
    ASSERT_NE(pair->port, comm::InvalidPortHandle);
    // Both ends get the same framing before anything is drained.
    ASSERT_TRUE(Frame(Framing(115200))) << ports().LastOsError();
    far().Receive(1 << 20, 100ms);  // what an earlier case left towards the far end
    DrainPort();
    // DrainPort leaves its own 200 ms total time-out on the port, so the channel time-outs have to
    // be set after it. The other way round, each case would start with the drain's time-outs.
    ASSERT_TRUE(ports().SetTimeouts(port(), kChannelTimeouts));
}

// Closes whatever handle the pair holds now, which is why cases that reopen the port store the new
// handle in pair->port. The handle is marked invalid before the pair is destroyed, so nothing that
// runs then finds a stale one.
void PortsContractBase::TearDown() {
    if (pair) {
        ports().Close(pair->port);
        pair->port = comm::InvalidPortHandle;
    }
    pair.reset();
}

// The far end is told first, so it is told even when the port then refuses the framing. After a
// refusal the two ends may differ until the next successful Frame. The result is the port's answer
// alone.
bool PortsContractBase::Frame(const comm::Dcb& dcb) {
    far().Match(dcb);
    return ports().SetState(port(), dcb);
}

// Collects up to count bytes over as many reads as it takes, since a pause in the line may end a
// read early. If 7 of 12 bytes come first, the next read asks for 5. It sets the channel time-outs
// itself, because cases leave others behind, and they stay set afterwards. A failure or silence
// gives a short result, which the caller's comparison then reports.
std::vector<std::uint8_t> PortsContractBase::Receive(std::size_t count) {
    EXPECT_TRUE(ports().SetTimeouts(port(), kChannelTimeouts));
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(count);
    while (got.size() < count) {
        const comm::IoResult r =
            ports().Read(port(), buffer.data(), static_cast<std::uint32_t>(count - got.size()), 5000ms);
        EXPECT_EQ(r.status, comm::Status::Ok) << ports().LastOsError();
        // A read that ends well with no bytes means the port's time-out ran out in silence.
        // Without this exit the loop would go on for as long as bytes are missing.
        if (r.status != comm::Status::Ok || r.bytes == 0) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + r.bytes);
    }
    return got;
}

// Reads and discards until one whole read brings nothing, and returns how many bytes that was.
// Only the total constant is set, so a read lasts 200 ms unless the buffer fills first, and the
// drain ends after 200 ms of silence. A far end that keeps sending keeps it going. The 200 ms
// time-out stays on the port.
std::size_t PortsContractBase::DrainPort() {
    EXPECT_TRUE(ports().SetTimeouts(port(), {0, 0, 200, 0, 0}));
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t crossed = 0;
    for (;;) {
        const comm::IoResult r =
            ports().Read(port(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), 5000ms);
        EXPECT_EQ(r.status, comm::Status::Ok) << ports().LastOsError();
        if (r.status != comm::Status::Ok || r.bytes == 0) return crossed;
        crossed += r.bytes;
    }
}

// --- Opening --------------------------------------------------------------------------------

TEST_P(PortsContract, APortThatIsNotThereFailsToOpen) {
    EXPECT_EQ(ports().Open(caps.missingName), comm::InvalidPortHandle);
    EXPECT_EQ(ports().LastOsError(), caps.notFound);
}

TEST_P(PortsContract, AClosedPortOpensAgainAndCarriesData) {
    ports().Close(pair->port);
    // The new handle replaces the old one in the pair, so that port() and TearDown use it. The
    // framing is set again below, because the case does not rely on settings outliving a close.
    pair->port = ports().Open(pair->name);
    ASSERT_NE(port(), comm::InvalidPortHandle) << ports().LastOsError();
    ASSERT_TRUE(Frame(Framing(115200)));
    // 12 is the whole of kMessage, here and in the other writes with this count.
    const comm::IoResult w = ports().Write(port(), kMessage.data(), 12, 2000ms);
    EXPECT_EQ(w.status, comm::Status::Ok);
    EXPECT_EQ(w.bytes, 12u);
    EXPECT_EQ(far().Receive(12, 2000ms), kMessage);
}

TEST_P(PortsContract, ASecondOpenOfAnOpenPortFailsUntilItIsClosed) {
    const comm::PortHandle second = ports().Open(pair->name);
    // Where the system allows a second open, the extra handle is closed before the skip, and the
    // first stays in the pair for TearDown.
    if (second != comm::InvalidPortHandle && !caps.exclusiveOpen) {
        ports().Close(second);
        GTEST_SKIP() << "this system opens a held port a second time";
    }
    ASSERT_EQ(second, comm::InvalidPortHandle) << "a second open of an open port succeeded";
    // Saved at once, because later calls on the layer may replace the last error. A backend may
    // list several codes for a port in use, and one of them has to match.
    const std::uint32_t error = ports().LastOsError();
    EXPECT_NE(std::find(caps.inUse.begin(), caps.inUse.end(), error), caps.inUse.end()) << error;
    ports().Close(pair->port);
    pair->port = ports().Open(pair->name);
    EXPECT_NE(port(), comm::InvalidPortHandle) << "a closed port opens again";
}

// --- Settings -------------------------------------------------------------------------------

TEST_P(PortsContractRates, TheMessageCrossesBothWaysAtEveryRateThePortTakes) {
    const std::uint32_t baud = std::get<1>(GetParam());
    for (const std::uint8_t stop : {comm::ONESTOPBIT, comm::TWOSTOPBITS}) {
        SCOPED_TRACE(stop == comm::ONESTOPBIT ? "8N1" : "8N2");
        const bool taken = Frame(Framing(baud, 8, comm::NOPARITY, stop));
        // Taken before GetState, which could overwrite the error that SetState left.
        const std::uint32_t error = ports().LastOsError();
        comm::Dcb held{};
        ASSERT_TRUE(ports().GetState(port(), &held));
        if (!taken) {
            // A rate the port does not keep is refused, never reported as applied; every port
            // keeps the common rates.
            EXPECT_FALSE(caps.keepsEveryRate || baud == 9600 || baud == 115200) << "refused, error " << error;
            EXPECT_EQ(error, caps.invalidParameter);
            // A refusal has to agree with the read-back: if 56000 is refused, the port must not
            // report 56000 as its rate. No data is sent then, since the two ends may not be at the
            // same rate.
            EXPECT_NE(held.BaudRate, baud);
            continue;
        }
        EXPECT_EQ(held.BaudRate, baud);
        EXPECT_EQ(held.ByteSize, 8);
        EXPECT_EQ(held.Parity, comm::NOPARITY);
        EXPECT_EQ(held.StopBits, stop);

        const comm::IoResult written = ports().Write(port(), kMessage.data(), 12, 2000ms);
        EXPECT_EQ(written.status, comm::Status::Ok);
        EXPECT_EQ(written.bytes, 12u);
        EXPECT_EQ(far().Receive(12, 2000ms), kMessage);

        far().Send(kMessage);
        // The mask is set while the message may already be arriving. All 12 bytes must still be
        // read, so setting it may not discard received data.
        ASSERT_TRUE(ports().SetEventMask(port(), comm::EV_RXCHAR));
        EXPECT_EQ(Receive(12), kMessage);
    }
}

TEST_P(PortsContract, AFramingIsTakenExactlyWhenThePortKeepsIt) {
    for (const std::uint8_t bits : {7, 8}) {
        for (std::uint8_t parity = comm::NOPARITY; parity <= comm::SPACEPARITY; ++parity) {
            for (const std::uint8_t stop : {comm::ONESTOPBIT, comm::TWOSTOPBITS}) {
                SCOPED_TRACE(testing::Message() << int(bits) << " bits, parity " << int(parity) << ", stop " << int(stop));
                // Calls SetState and not Frame, as no data crosses here and only the port's own
                // answer counts. Each combination differs from the one before it, so a refusal
                // that leaves the previous framing in place cannot pass for an acceptance in the
                // read-back.
                const bool taken = ports().SetState(port(), Framing(9600, bits, parity, stop));
                const std::uint32_t error = ports().LastOsError();
                comm::Dcb held{};
                ASSERT_TRUE(ports().GetState(port(), &held));
                EXPECT_EQ(taken, held.ByteSize == bits && held.Parity == parity && held.StopBits == stop);
                if (!taken) {
                    EXPECT_NE(error, 0u);  // the driver's own refusal, or the read-back's
                }
            }
        }
    }
    EXPECT_TRUE(ports().SetState(port(), Framing(9600)));
}

TEST_P(PortsContract, TimeoutsQueuesAndTheEventMaskAreTaken) {
    // Five different values, so that two swapped fields would make the comparison below fail. The
    // queue sizes and the mask are not read back; only their acceptance is checked.
    const comm::CommTimeouts asked{100, 7, 1000, 3, 500};
    ASSERT_TRUE(ports().SetTimeouts(port(), asked));
    comm::CommTimeouts t{};
    ASSERT_TRUE(ports().GetTimeouts(port(), &t));
    EXPECT_EQ(t, asked);
    EXPECT_TRUE(ports().SetupQueues(port(), 4096, 4096));
    EXPECT_TRUE(ports().SetEventMask(port(), comm::EV_RXCHAR));
}

// --- The data path --------------------------------------------------------------------------

TEST_P(PortsContract, EveryByteValueCrossesBothWays) {
    // Holds each value from 0x00 to 0xFF once, at the index equal to the value, so a mismatch
    // names the byte that did not cross.
    const std::vector<std::uint8_t> all = Bytes(256, 0);
    for (const auto* bytes : {&kMessage, &all}) {
        const std::uint32_t n = static_cast<std::uint32_t>(bytes->size());
        const comm::IoResult w = ports().Write(port(), bytes->data(), n, 5000ms);
        EXPECT_EQ(w.status, comm::Status::Ok);
        EXPECT_EQ(w.bytes, n);
        EXPECT_EQ(far().Receive(n, 2000ms), *bytes) << "port to far end";
        far().Send(*bytes);
        EXPECT_EQ(Receive(n), *bytes) << "far end to port";
    }
}

TEST_P(PortsContract, WhatTheCountLeftIsReadNext) {
    far().SendQueued(Bytes(10));
    std::uint8_t first[4] = {};
    // Takes 1 to 4 of the ten bytes. The other six must stay for the next reader, so Receive(6)
    // has to return 5 to 10.
    ASSERT_EQ(ports().Read(port(), first, sizeof(first), 2000ms).bytes, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(first, first + 4), Bytes(4));
    EXPECT_EQ(Receive(6), Bytes(6, 5));
}

TEST_P(PortsContract, EmptyAndNullRequestsDoNotTouchTheLine) {
    // A count of zero succeeds without doing anything, while a null buffer with a count above zero
    // is an invalid parameter. The same holds for reads.
    EXPECT_EQ(ports().Write(port(), kMessage.data(), 0, 500ms).status, comm::Status::Ok);
    EXPECT_EQ(ports().Write(port(), nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_EQ(ports().LastOsError(), caps.invalidParameter);
    EXPECT_EQ(ports().Read(port(), nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_EQ(ports().LastOsError(), caps.invalidParameter);
    std::uint8_t byte = 0;
    EXPECT_EQ(ports().Read(port(), &byte, 0, 500ms).status, comm::Status::Ok);
    EXPECT_TRUE(far().Receive(1, 100ms).empty()) << "nothing reached the far end";
    // The port's own 300 ms end this read, well before the caller's 2000 ms, so silence is Ok with
    // zero bytes and not TimedOut.
    ASSERT_TRUE(ports().SetTimeouts(port(), {0, 0, 300, 0, 0}));
    const comm::IoResult r = ports().Read(port(), &byte, 1, 2000ms);
    EXPECT_EQ(r.status, comm::Status::Ok);
    EXPECT_EQ(r.bytes, 0u);
}

// --- Read time-outs -------------------------------------------------------------------------

const std::vector<ReadCase>& ReadCases() {
    // Built on first use, so the table is complete even if it is asked for during static
    // initialisation. A row gives the time-outs, the count asked, the caller's wait, the pieces
    // with their delays, and the expected status and byte count. In the multiplier row, 100 ms
    // times 3 bytes asked is 300 ms, so the byte sent at 1000 ms is too late and 1 byte is
    // returned. With all time-outs zero only the caller's wait ends the read, and the 4 bytes that
    // came are reported as 0.
    static const std::vector<ReadCase> cases = {
        {"CountArrived", kChannelTimeouts, 5, 2000ms, {{0ms, Bytes(8)}}, comm::Status::Ok, 5},
        {"IntervalEndsTheFirstPieceOfATwoPieceMessage", kChannelTimeouts, 20, 2000ms,
         {{0ms, Bytes(7)}, {500ms, Bytes(5, 8)}}, comm::Status::Ok, 7},
        {"NothingArrivesAndTheTotalEndsTheRead", kChannelTimeouts, 12, 3000ms, {}, comm::Status::Ok, 0},
        {"TotalEndsATrickle", {0, 0, 300, 0, 0}, 20, 3000ms, {{0ms, Bytes(2)}, {1000ms, Bytes(2)}}, comm::Status::Ok, 2},
        {"MultiplierCountsPerByteAsked", {0, 100, 0, 0, 0}, 3, 3000ms, {{0ms, Bytes(1)}, {1000ms, Bytes(1)}},
         comm::Status::Ok, 1},
        {"MaxIntervalReturnsWhatIsQueued", kQueuedOnly, 20, 3000ms, {{0ms, Bytes(3)}}, comm::Status::Ok, 3},
        {"MaxIntervalWithNothingQueuedReturnsNothing", kQueuedOnly, 20, 3000ms, {}, comm::Status::Ok, 0, true},
        {"MaxIntervalAndMultiplierReturnOnTheFirstPiece", {M, M, 2000, 0, 0}, 20, 3000ms,
         {{200ms, Bytes(1)}, {1000ms, Bytes(1)}}, comm::Status::Ok, 1, true, true},
        {"CallersWaitEndsAReadWithoutTimeOuts", {}, 20, 300ms, {{0ms, Bytes(4)}}, comm::Status::TimedOut, 0},
        {"CallersWaitBeforeTheTotal", {0, 0, 5000, 0, 0}, 20, 300ms, {}, comm::Status::TimedOut, 0},
    };
    return cases;
}

TEST_P(PortsContractReads, EndAsTheTimeoutsSay) {
    const ReadCase& c = std::get<1>(GetParam());
    if (c.firstByte && !caps.firstByteReads) GTEST_SKIP() << "this layer does not keep the first-byte rule of Win32 reads";
    std::vector<std::uint8_t> expected;
    for (const Piece& piece : c.pieces) expected.insert(expected.end(), piece.bytes.begin(), piece.bytes.end());
    // The expected data is the start of all the pieces joined. For the two-piece message 7 + 5 =
    // 12 bytes are cut to 7. The minimum keeps resize from padding with zeros.
    expected.resize(std::min<std::size_t>(expected.size(), c.bytes));

    for (const Piece& piece : c.pieces) {
        // Pieces without a delay are sent before the clock starts and before the read, so they are
        // ahead of it. The thread below sends only the delayed ones.
        if (piece.after == 0ms) far().SendQueued(piece.bytes);
    }
    ASSERT_TRUE(ports().SetTimeouts(port(), c.timeouts));
    const Clock::time_point start = Clock::now();
    std::thread line([&] {
        for (const Piece& piece : c.pieces) {
            if (piece.after == 0ms) continue;
            // Sleeps until a time counted from the common start, so the delays of several pieces
            // do not add up.
            std::this_thread::sleep_until(start + piece.after);
            far().Send(piece.bytes);
        }
    });
    std::vector<std::uint8_t> buffer(c.count, 0xEE);
    const comm::IoResult r = ports().Read(port(), buffer.data(), c.count, c.wait);
    // Joined before any check or skip can leave the function, as destroying a thread that is still
    // joinable ends the process. It also means late pieces have been sent by the time the case
    // ends; the next Open drains them.
    line.join();
    if (c.maxIntervalEmpty && r.status == comm::Status::TimedOut && !caps.maxIntervalReturns)
        GTEST_SKIP() << "this system keeps a read with ReadIntervalTimeout MAXDWORD pending while nothing is queued";
    EXPECT_EQ(r.status, c.status) << ports().LastOsError();
    EXPECT_EQ(r.bytes, c.bytes);
    if (r.status == comm::Status::Ok) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.bytes), expected);
    }
}

TEST_P(PortsContract, AReadTheCallersWaitEndedWritesNothingIntoTheBufferAfterwards) {
    // All time-outs zero: the port itself never ends this read, so only the caller's 200 ms can.
    ASSERT_TRUE(ports().SetTimeouts(port(), {}));
    std::vector<std::uint8_t> abandoned(12, 0xEE);
    const comm::IoResult r = ports().Read(port(), abandoned.data(), 12, 200ms);
    EXPECT_EQ(r.status, comm::Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // Bytes that come now go to the next read, or nowhere: never into the abandoned buffer.
    far().Send(kMessage);
    const std::vector<std::uint8_t> next = Receive(kMessage.size());
    // Checked after the next read has taken the message, so a read still pending on the old buffer
    // would have had its chance to write. 0xEE does not occur in kMessage, so one changed byte
    // shows.
    EXPECT_EQ(abandoned, std::vector<std::uint8_t>(12, 0xEE));
    EXPECT_EQ(next, kMessage);
}

// --- The received-character wait ------------------------------------------------------------

TEST_P(PortsContract, AQueuedCharacterEndsTheWaitWithoutBeingConsumedEvenWhenCancelled) {
    ResumeAfter resume;
    ASSERT_TRUE(ports().SetEventMask(port(), comm::EV_RXCHAR));
    far().SendQueued({0x42});
    std::uint32_t events = 0;
    ASSERT_EQ(ports().WaitEvent(port(), &events, 2000ms), comm::Status::Ok) << ports().LastOsError();
    EXPECT_EQ(events, comm::EV_RXCHAR);
    // Still queued: a second wait ends at once too, even once the waits are cancelled, and the
    // read still gets the character.
    ASSERT_EQ(ports().WaitEvent(port(), &events, 2000ms), comm::Status::Ok);
    platform::wait::CancelWorkerWaits();
    EXPECT_EQ(ports().WaitEvent(port(), &events, 2000ms), comm::Status::Ok);
    platform::wait::ResumeWorkerWaits();
    // With these time-outs the read does not wait for new data. Getting the byte therefore proves
    // that none of the three waits consumed it.
    ASSERT_TRUE(ports().SetTimeouts(port(), kQueuedOnly));
    std::uint8_t byte = 0;
    EXPECT_EQ(ports().Read(port(), &byte, 1, 2000ms).bytes, 1u);
    EXPECT_EQ(byte, 0x42);
}

TEST_P(PortsContract, TheWaitRunsItsFullTimeAndEndsOnACharacterThatComesLater) {
    ASSERT_TRUE(ports().SetEventMask(port(), comm::EV_RXCHAR));
    // A value other than EV_RXCHAR, so the last check shows that the successful wait wrote the
    // event.
    std::uint32_t events = 0x99;
    const Clock::time_point start = Clock::now();
    const comm::Status empty = ports().WaitEvent(port(), &events, 2000ms);
    if (empty == comm::Status::Failed && !caps.rxWaitBlocks)
        GTEST_SKIP() << "this system ends a received-character wait with nothing queued at once (error "
                     << ports().LastOsError() << ")";
    EXPECT_EQ(empty, comm::Status::TimedOut);
    EXPECT_GE(Clock::now() - start, 2000ms) << "the wait was cut short";
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        far().Send({0x42});
    });
    // EXPECT and not ASSERT, so that a failure still reaches the join below.
    EXPECT_EQ(ports().WaitEvent(port(), &events, 10000ms), comm::Status::Ok);
    later.join();
    EXPECT_EQ(events, comm::EV_RXCHAR);
}

TEST_P(PortsContract, AWaitWithoutAnEventToWaitForFails) {
    if (!caps.emptyMaskWaitFails) GTEST_SKIP() << "a wait with an empty mask waits out its time on this layer";
    ASSERT_TRUE(ports().SetEventMask(port(), 0));
    // The empty mask is what has to be refused, not the null pointer: the cancellation cases wait
    // with a null pointer too, and there it is accepted.
    EXPECT_EQ(ports().WaitEvent(port(), nullptr, 100ms), comm::Status::Failed);
    EXPECT_EQ(ports().LastOsError(), caps.invalidParameter);
}

// --- Writes ---------------------------------------------------------------------------------

TEST_P(PortsContract, AWriteThatOutlastsTheCallersWaitEndsAndSendsNoMore) {
    // More than the line can take in, so the write is sure to block. When the caller's wait ends
    // it, the count is 0 even though some bytes may have crossed.
    const std::vector<std::uint8_t> data(caps.moreThanTheLineHolds, 0x5A);
    const comm::IoResult r = ports().Write(port(), data.data(), static_cast<std::uint32_t>(data.size()), 300ms);
    EXPECT_EQ(r.status, comm::Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // The write has ended: less than all of it crosses, and the port takes the next write.
    EXPECT_LT(far().Receive(data.size(), 500ms).size(), data.size());
    // Sent after the far end has been emptied. Were the first write still going, its 0x5A bytes
    // would mix with the message and the comparison would fail.
    const comm::IoResult next = ports().Write(port(), kMessage.data(), 12, 2000ms);
    EXPECT_EQ(next.status, comm::Status::Ok);
    EXPECT_EQ(far().Receive(12, 2000ms), kMessage);
}

TEST_P(PortsContract, ThePortsWriteTimeoutCompletesTheWriteWithWhatWasSent) {
    // Only the write constant is set. Its 300 ms run out long before the caller's 10000 ms, so the
    // write completes as Ok with a short count, where the caller's wait would have given TimedOut.
    ASSERT_TRUE(ports().SetTimeouts(port(), {0, 0, 0, 0, 300}));
    const std::vector<std::uint8_t> data(caps.moreThanTheLineHolds, 0x5A);
    const comm::IoResult r = ports().Write(port(), data.data(), static_cast<std::uint32_t>(data.size()), 10000ms);
    EXPECT_EQ(r.status, comm::Status::Ok) << ports().LastOsError();
    EXPECT_LT(r.bytes, data.size());
    if (caps.countsPartialWrites) {
        EXPECT_GT(r.bytes, 0u);
    }
    // Takes away the bytes that did cross, so they are not left at the far end.
    far().Receive(data.size(), 500ms);
}

// --- Cancellation ---------------------------------------------------------------------------

const std::vector<BlockingCall>& BlockingCalls() {
    // Each call sets up what it needs to block and then waits up to 30 s. That is longer than the
    // 10 s the cancellation test allows, so a call that ends in time was ended by the cancel and
    // not by its own wait.
    static const std::vector<BlockingCall> calls = {
        {"Read",
         [](comm::Ports& ports, comm::PortHandle port, const Capabilities&) {
             // Without time-outs on the port, silence cannot end the read early.
             ports.SetTimeouts(port, {});
             std::uint8_t buffer[12];
             return ports.Read(port, buffer, sizeof(buffer), 30000ms).status;
         }},
        {"WaitEvent",
         [](comm::Ports& ports, comm::PortHandle port, const Capabilities&) {
             ports.SetEventMask(port, comm::EV_RXCHAR);
             return ports.WaitEvent(port, nullptr, 30000ms);
         },
         true},
        {"Write",
         [](comm::Ports& ports, comm::PortHandle port, const Capabilities& caps) {
             const std::vector<std::uint8_t> data(caps.moreThanTheLineHolds, 0x5A);
             return ports.Write(port, data.data(), static_cast<std::uint32_t>(data.size()), 30000ms).status;
         }},
    };
    return calls;
}

TEST_P(PortsContractCancel, CancellingTheWorkerWaitsCutsABlockedCallShort) {
    const BlockingCall& call = std::get<1>(GetParam());
    if (call.isRxWait && !caps.rxWaitBlocks)
        GTEST_SKIP() << "a received-character wait with nothing queued does not block on this system";
    ResumeAfter resume;
    // The future's destructor waits for the call to end. If the check below fails, the test
    // therefore still stays until the call has returned, and the references it captured remain
    // valid.
    auto blocked = std::async(std::launch::async, [&] { return call.call(ports(), port(), caps); });
    std::this_thread::sleep_for(300ms);  // let it block first
    platform::wait::CancelWorkerWaits();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the call did not end on the cancel";
    EXPECT_EQ(blocked.get(), comm::Status::Cancelled);

    // While cancelled, a new call ends at once; once resumed, the left-over wake-up does not end
    // the next wait: it lasts until the character that comes later.
    EXPECT_EQ(call.call(ports(), port(), caps), comm::Status::Cancelled);
    platform::wait::ResumeWorkerWaits();
    // Clears what the cancelled writes got across, so the line is quiet before the single
    // character is sent. For the other two calls nothing was sent, and the check holds with zero
    // bytes.
    EXPECT_LT(far().Receive(caps.moreThanTheLineHolds, 500ms).size(), caps.moreThanTheLineHolds);
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        far().Send({0x42});
    });
    if (caps.rxWaitBlocks) {
        ASSERT_TRUE(ports().SetEventMask(port(), comm::EV_RXCHAR));
        EXPECT_EQ(ports().WaitEvent(port(), nullptr, 10000ms), comm::Status::Ok);
    }
    ASSERT_TRUE(ports().SetTimeouts(port(), {}));
    std::uint8_t byte = 0;
    // The same single character serves both calls, since the event wait leaves it queued. Where
    // that wait is left out, this read is the one that has to last until the character comes.
    const comm::IoResult r = ports().Read(port(), &byte, 1, 10000ms);
    later.join();
    EXPECT_EQ(r.status, comm::Status::Ok);
    EXPECT_EQ(byte, 0x42);
}

// --- Lines, driver commands, counters -------------------------------------------------------

TEST_P(PortsContract, AnEscapeCodeThatIsNoLineIsRefused) {
    for (const std::uint32_t code : {8u, 99u}) {  // SETBREAK, and no code at all
        // SETBREAK is a Win32 escape code, but this contract accepts only the codes for the RTS
        // and DTR lines.
        EXPECT_FALSE(ports().EscapeFunction(port(), code)) << code;
        EXPECT_EQ(ports().LastOsError(), caps.invalidParameter) << code;
    }
}

TEST_P(PortsContract, TheOutputsReachTheFarEndsInputsAsANullModemWiresThem) {
    if (!caps.modemLines) GTEST_SKIP() << "this pair has no modem lines";
    const struct {
        std::uint32_t set;
        std::uint32_t seen;
    } wires[] = {{comm::SETRTS, comm::MS_CTS_ON}, {comm::SETDTR, comm::MS_DSR_ON}};
    for (const auto& wire : wires) {
        SCOPED_TRACE(wire.set);
        ASSERT_TRUE(ports().EscapeFunction(port(), wire.set));
        // Compares the whole status, so the other input must be off as well. That is why each line
        // is cleared again before the next one is tried. An empty optional, meaning no status,
        // does not equal 0 and fails too.
        EXPECT_EQ(far().ModemStatus(), std::optional<std::uint32_t>(wire.seen));
        // Relies on the Win32 numbering, where each clear code follows its set code: SETRTS 3 and
        // CLRRTS 4, SETDTR 5 and CLRDTR 6.
        ASSERT_TRUE(ports().EscapeFunction(port(), wire.set + 1));  // CLRRTS, CLRDTR
        EXPECT_EQ(far().ModemStatus(), std::optional<std::uint32_t>(0u));

        // The same wire in the other direction: the far end drives its output and the port reads
        // its input.
        ASSERT_TRUE(far().Escape(wire.set));
        std::uint32_t status = 0;
        ASSERT_TRUE(ports().GetModemStatus(port(), &status));
        EXPECT_EQ(status, wire.seen);
        ASSERT_TRUE(far().Escape(wire.set + 1));
        ASSERT_TRUE(ports().GetModemStatus(port(), &status));
        EXPECT_EQ(status, 0u);
    }
}

TEST_P(PortsContract, TheBridgesPortCommandIsRefusedByAPlainPort) {
    const std::uint32_t word = 0x12345678;
    // Starts at a value other than zero, so the last check proves that a refused command resets
    // the returned size.
    std::uint32_t returned = 77;
    EXPECT_FALSE(ports().DriverCommand(port(), 0x1B2000, &word, sizeof(word), nullptr, 0, &returned));
    EXPECT_NE(ports().LastOsError(), 0u);
    // The exact code is compared only where the backend names one; elsewhere any error other than
    // zero will do.
    if (caps.unknownCommand) {
        EXPECT_EQ(ports().LastOsError(), *caps.unknownCommand);
    }
    EXPECT_EQ(returned, 0u);
}

TEST_P(PortsContract, ErrorCountsAreGivenWhereTheSystemKeepsThem) {
    // Five different values, so that a refused call which still wrote into the struct is caught at
    // the end.
    comm::ErrorCounters counters{1, 2, 3, 4, 5};
    if (caps.errorCounters) {
        EXPECT_TRUE(ports().GetErrorCounters(port(), &counters)) << ports().LastOsError();
        EXPECT_FALSE(ports().GetErrorCounters(port(), nullptr));
        EXPECT_EQ(ports().LastOsError(), caps.invalidParameter);
        return;
    }
    EXPECT_FALSE(ports().GetErrorCounters(port(), &counters));
    if (caps.noCounters) {
        EXPECT_EQ(ports().LastOsError(), *caps.noCounters);
    }
    EXPECT_EQ(counters, (comm::ErrorCounters{1, 2, 3, 4, 5}));
}

// --- Handles that are no port ---------------------------------------------------------------

TEST_P(PortsContract, HandlesThatAreNoOpenPortFailWithInvalidHandle) {
    // Runs each call of the layer on one bad handle. The other arguments are usable, so the handle
    // is the only reason to fail.
    const auto everyCallFails = [&](comm::PortHandle bad) {
        SCOPED_TRACE(bad);
        comm::Dcb dcb = Framing(9600);
        comm::CommTimeouts t{};
        std::uint32_t value = 0;
        std::uint8_t byte = 0;
        comm::ErrorCounters counters{};
        // The layer call is the argument and is finished before this body runs, so the error read
        // here is the one that call left. Another layer call in between could replace it.
        const auto failsWithInvalidHandle = [&](bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(ports().LastOsError(), caps.invalidHandle);
        };
        failsWithInvalidHandle(!ports().SetState(bad, dcb));
        failsWithInvalidHandle(!ports().GetState(bad, &dcb));
        failsWithInvalidHandle(!ports().SetTimeouts(bad, t));
        failsWithInvalidHandle(!ports().GetTimeouts(bad, &t));
        failsWithInvalidHandle(!ports().SetupQueues(bad, 4096, 4096));
        failsWithInvalidHandle(!ports().SetEventMask(bad, comm::EV_RXCHAR));
        failsWithInvalidHandle(ports().WaitEvent(bad, &value, 1000ms) == comm::Status::Failed);
        failsWithInvalidHandle(ports().Write(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithInvalidHandle(ports().Read(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithInvalidHandle(!ports().EscapeFunction(bad, comm::SETRTS));
        failsWithInvalidHandle(!ports().GetModemStatus(bad, &value));
        failsWithInvalidHandle(!ports().DriverCommand(bad, 0x1B2000, &value, 4, nullptr, 0, nullptr));
        failsWithInvalidHandle(!ports().GetErrorCounters(bad, &counters));
        ports().Close(bad);  // nothing to close, nothing breaks
    };
    // While the port is open, then once it is closed (a layer may hand the same value out again
    // on the next open, so the closed handle is tried before that).
    for (const comm::PortHandle bad : {comm::InvalidPortHandle, port() + 1000, comm::PortHandle{0}}) everyCallFails(bad);
    // Keeps the old value for the calls below, while the pair's handle is marked invalid so that
    // TearDown cannot close it a second time if the case stops early.
    const comm::PortHandle closed = pair->port;
    ports().Close(pair->port);
    pair->port = comm::InvalidPortHandle;
    everyCallFails(closed);
    // The closed port opens again, and the calls on bad handles left nothing behind on it.
    pair->port = ports().Open(pair->name);
    ASSERT_NE(port(), comm::InvalidPortHandle) << ports().LastOsError();
    ASSERT_TRUE(Frame(Framing(115200)));
    const comm::IoResult w = ports().Write(port(), kMessage.data(), 12, 2000ms);
    EXPECT_EQ(w.status, comm::Status::Ok);
    EXPECT_EQ(far().Receive(12, 2000ms), kMessage);
}

const std::vector<std::uint32_t>& Rates() {
    // The rate test runs once for each of these. A port may refuse a rate, except 9600 and 115200,
    // or any of them if its backend claims to keep every rate.
    static const std::vector<std::uint32_t> rates = {1200u,  2400u,  4800u,  9600u,  14400u,
                                                     19200u, 38400u, 56000u, 57600u, 115200u};
    return rates;
}

}  // namespace contract
