// The Win32 port layer on two COM ports that wine maps onto the two ends of a pseudo-terminal
// pair (scripts/wine-serial.sh makes the pair and the mapping and names the ports in
// QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B): opening, settings read back, the data path, the
// read time-outs, the caller's wait and cancellation. What wine does not do on a pseudo-terminal
// (modem lines, exclusive opens, the received-character wait, a read that returns at once with
// nothing queued) is skipped with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait/wait.h"
#include "platform/comm/win32.h"
#include "tests/wine/wine_host.h"

// After the port layer's headers: the error codes only, none of the names comm.h defines.
#include <winerror.h>

namespace {

namespace comm = platform::comm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t M = comm::MAXDWORD;

std::uint32_t Code(long error) { return static_cast<std::uint32_t>(error); }

// Every byte a text-mode line would change or act on: CR, LF, XON, XOFF, ^C, ^D, ^Z, DEL, a
// zero, high bytes.
const std::vector<std::uint8_t> kMessage = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04,
                                            0x1A, 0x7F, 0x00, 0xFF, 0x80, 0x55};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

comm::Dcb Framing(std::uint32_t baud, std::uint8_t bits = 8, std::uint8_t parity = comm::NOPARITY,
                  std::uint8_t stopBits = comm::ONESTOPBIT) {
    comm::Dcb dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return dcb;
}

// The time-outs the serial channel sets.
constexpr comm::CommTimeouts kChannelTimeouts{100, 0, 1000, 0, 0};
// A read that returns at once with what is queued (wine: only when something is).
constexpr comm::CommTimeouts kQueuedOnly{M, 0, 0, 0, 0};
// A read that returns what comes within 50 ms.
constexpr comm::CommTimeouts kBriefly{0, 0, 50, 0, 0};

// A port name from the environment; empty when the variable is not set.
std::wstring PortName(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return {};
    const std::string name(value);
    return std::wstring(name.begin(), name.end());
}

// Cancelling is process-wide: every test that cancels resumes before it ends.
struct ResumeAfter {
    ~ResumeAfter() { platform::wait::ResumeWorkerWaits(); }
};

// Both ends of the pair open through the layer, at 115200 8N1 with nothing left on the line.
class WinePair : public ::testing::Test {
protected:
    void SetUp() override {
        nameA = PortName("QUINTARA_WINE_COM_A");
        nameB = PortName("QUINTARA_WINE_COM_B");
        if (nameA.empty() || nameB.empty())
            GTEST_SKIP() << "QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B name no ports: run scripts/wine-serial.sh";
        a = ports.Open(nameA);
        ASSERT_NE(a, comm::InvalidPortHandle) << "error " << ports.LastOsError();
        b = ports.Open(nameB);
        ASSERT_NE(b, comm::InvalidPortHandle) << "error " << ports.LastOsError();
        for (const comm::PortHandle port : {a, b}) {
            ASSERT_TRUE(ports.SetState(port, Framing(115200))) << ports.LastOsError();
            Drain(port);
            ASSERT_TRUE(ports.SetTimeouts(port, kChannelTimeouts));
        }
    }
    void TearDown() override {
        ports.Close(a);
        ports.Close(b);
    }

    // Empties a port's input: what an earlier case left on the line is not this case's.
    void Drain(comm::PortHandle port) {
        ASSERT_TRUE(ports.SetTimeouts(port, kBriefly));
        std::uint8_t buffer[4096];
        for (;;) {
            const comm::IoResult r = ports.Read(port, buffer, sizeof(buffer), 5000ms);
            ASSERT_EQ(r.status, comm::Status::Ok);
            if (r.bytes == 0) break;
        }
    }

    void Send(comm::PortHandle port, const std::vector<std::uint8_t>& bytes) {
        const comm::IoResult r = ports.Write(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 2000ms);
        ASSERT_EQ(r.status, comm::Status::Ok) << ports.LastOsError();
        ASSERT_EQ(r.bytes, bytes.size());
    }

    // Reads until `count` bytes have come or a read gets nothing, under the channel's time-outs.
    std::vector<std::uint8_t> Receive(comm::PortHandle port, std::size_t count) {
        EXPECT_TRUE(ports.SetTimeouts(port, kChannelTimeouts));
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(count);
        while (got.size() < count) {
            const comm::IoResult r =
                ports.Read(port, buffer.data(), static_cast<std::uint32_t>(count - got.size()), 5000ms);
            EXPECT_EQ(r.status, comm::Status::Ok) << ports.LastOsError();
            if (r.status != comm::Status::Ok || r.bytes == 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + r.bytes);
        }
        return got;
    }

    // Waits until what the other end sent is queued at `port`: the bytes cross the pair through
    // socat a moment later. A piece of a few bytes written at once crosses in one piece, so the
    // first byte seen means all of it. Under wine a received-character wait with nothing queued
    // ends at once (see below), so this asks again until the byte is there.
    void WaitReceived(comm::PortHandle port) {
        ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
        const Clock::time_point limit = Clock::now() + 5s;
        while (ports.WaitEvent(port, nullptr, 100ms) != comm::Status::Ok) {
            ASSERT_LT(Clock::now(), limit) << "nothing crossed the pair";
            std::this_thread::sleep_for(1ms);
        }
    }

    // Reads what is still crossing the pair until the line has been quiet for half a second;
    // how many bytes came.
    std::size_t DrainUntilQuiet(comm::PortHandle port) {
        EXPECT_TRUE(ports.SetTimeouts(port, {0, 0, 500, 0, 0}));
        std::vector<std::uint8_t> buffer(1 << 16);
        std::size_t crossed = 0;
        for (;;) {
            const comm::IoResult r = ports.Read(port, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 5000ms);
            EXPECT_EQ(r.status, comm::Status::Ok);
            if (r.status != comm::Status::Ok || r.bytes == 0) return crossed;
            crossed += r.bytes;
        }
    }

    comm::Win32Ports ports;
    std::wstring nameA, nameB;
    comm::PortHandle a = comm::InvalidPortHandle;
    comm::PortHandle b = comm::InvalidPortHandle;
};

// --- Opening --------------------------------------------------------------------------------

TEST_F(WinePair, APortThatIsNotThereFailsToOpenWithTheSystemsError) {
    EXPECT_EQ(ports.Open(L"COM249"), comm::InvalidPortHandle);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_FILE_NOT_FOUND));
    // A name that the system would cut short at its NUL names another port.
    EXPECT_EQ(ports.Open(nameA.substr(0, 3) + std::wstring(1, L'\0') + nameA.substr(3)), comm::InvalidPortHandle);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_NAME));
}

TEST_F(WinePair, AClosedPortOpensAgainAndCarriesData) {
    ports.Close(a);
    a = ports.Open(nameA);
    ASSERT_NE(a, comm::InvalidPortHandle) << ports.LastOsError();
    ASSERT_TRUE(ports.SetState(a, Framing(115200)));
    Send(a, kMessage);
    EXPECT_EQ(Receive(b, kMessage.size()), kMessage);
}

TEST_F(WinePair, ASecondOpenOfAnOpenPortFails) {
    const comm::PortHandle second = ports.Open(nameA);
    if (second != comm::InvalidPortHandle) {
        ports.Close(second);
        GTEST_SKIP() << "this system opens a held COM port a second time (wine ignores share mode 0 on ports)";
    }
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_ACCESS_DENIED));
}

// --- Settings -------------------------------------------------------------------------------

TEST_F(WinePair, ARateIsTakenExactlyWhenTheDriverKeepsIt) {
    // 14400 and 56000 have no termios constant: wine sets them through a custom divisor and
    // keeps 38400 on a pseudo-terminal. A rate the port does not keep must be refused, not
    // reported as applied, and the port must take the next rate it can keep.
    int refused = 0;
    for (const std::uint32_t baud : {1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u}) {
        SCOPED_TRACE(baud);
        const bool taken = ports.SetState(a, Framing(baud));
        const std::uint32_t error = ports.LastOsError();
        comm::Dcb held{};
        ASSERT_TRUE(ports.GetState(a, &held));
        EXPECT_EQ(taken, held.BaudRate == baud) << "held " << held.BaudRate;
        if (!taken) {
            ++refused;
            EXPECT_EQ(error, Code(ERROR_INVALID_PARAMETER));
            ASSERT_TRUE(ports.SetState(a, Framing(9600)));
        }
    }
    // Every port keeps the common rates.
    for (const std::uint32_t baud : {9600u, 115200u}) EXPECT_TRUE(ports.SetState(a, Framing(baud))) << baud;
    if (refused == 0) GTEST_SKIP() << "this driver keeps every rate: no refusal was seen";
}

TEST_F(WinePair, AFramingIsTakenExactlyWhenTheDriverKeepsIt) {
    // A pseudo-terminal forces 8 bits without parity on Linux: wine refuses 7 bits itself and
    // takes a parity the terminal then drops. Both must come out refused.
    int refused = 0;
    for (const std::uint8_t bits : {7, 8}) {
        for (std::uint8_t parity = comm::NOPARITY; parity <= comm::SPACEPARITY; ++parity) {
            for (const std::uint8_t stop : {comm::ONESTOPBIT, comm::TWOSTOPBITS}) {
                SCOPED_TRACE(testing::Message()
                             << int(bits) << " bits, parity " << int(parity) << ", stop " << int(stop));
                const bool taken = ports.SetState(a, Framing(9600, bits, parity, stop));
                const std::uint32_t error = ports.LastOsError();
                comm::Dcb held{};
                ASSERT_TRUE(ports.GetState(a, &held));
                const bool holds = held.ByteSize == bits && held.Parity == parity && held.StopBits == stop;
                EXPECT_EQ(taken, holds);
                if (!taken) {
                    ++refused;
                    EXPECT_NE(error, 0u);  // the driver's own refusal, or the read-back's
                }
            }
        }
    }
    EXPECT_TRUE(ports.SetState(a, Framing(9600, 8, comm::NOPARITY, comm::ONESTOPBIT)));
    if (refused == 0) GTEST_SKIP() << "this driver keeps every framing: no refusal was seen";
}

TEST_F(WinePair, TheDcbsFieldsReachTheDriverEachInItsOwnPlace) {
    // Distinct values in the fields a driver keeps, so that one field written into another's
    // bits shows. Left out: the DTR and RTS modes (wine reports them enabled on a port without
    // lines), the event character and the XON/XOFF limits (wine keeps none of them).
    comm::Dcb dcb = Framing(57600, 8, comm::NOPARITY, comm::TWOSTOPBITS);
    dcb.fBinary = 1;
    dcb.fOutX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.EofChar = 0x1A;
    ASSERT_TRUE(ports.SetState(a, dcb)) << ports.LastOsError();
    comm::Dcb held{};
    ASSERT_TRUE(ports.GetState(a, &held));
    EXPECT_EQ(held.DCBlength, 28u);
    EXPECT_EQ(held.BaudRate, 57600u);
    EXPECT_EQ(held.ByteSize, 8);
    EXPECT_EQ(held.StopBits, comm::TWOSTOPBITS);
    EXPECT_EQ(held.fBinary, 1);
    EXPECT_EQ(held.XonChar, 0x11);
    EXPECT_EQ(held.XoffChar, 0x13);
    EXPECT_EQ(held.EofChar, 0x1A);
    EXPECT_EQ(held.fOutX, 1);
    EXPECT_EQ(held.fInX, 0);
    EXPECT_EQ(held.fOutxCtsFlow, 0);
}

TEST_F(WinePair, ModeValuesTheirFieldsCannotHoldAreRefused) {
    comm::Dcb dcb = Framing(9600);
    dcb.fDtrControl = 4;
    EXPECT_FALSE(ports.SetState(a, dcb));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    dcb = Framing(9600);
    dcb.fRtsControl = 5;
    EXPECT_FALSE(ports.SetState(a, dcb));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
}

TEST_F(WinePair, TimeoutsQueuesAndTheEventMaskAreTaken) {
    const comm::CommTimeouts asked{100, 7, 1000, 3, 500};
    ASSERT_TRUE(ports.SetTimeouts(a, asked));
    comm::CommTimeouts t{};
    ASSERT_TRUE(ports.GetTimeouts(a, &t));
    EXPECT_EQ(t, asked);
    EXPECT_TRUE(ports.SetupQueues(a, 4096, 4096));
    EXPECT_TRUE(ports.SetEventMask(a, comm::EV_RXCHAR));
}

// --- The data path --------------------------------------------------------------------------

TEST_F(WinePair, EveryByteValueCrossesThePairBothWays) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        SCOPED_TRACE(from == a ? "A to B" : "B to A");
        Send(from, kMessage);
        EXPECT_EQ(Receive(to, kMessage.size()), kMessage);
        Send(from, all);
        EXPECT_EQ(Receive(to, all.size()), all);
    }
}

TEST_F(WinePair, WhatTheCountLeftIsReadNext) {
    Send(a, Bytes(10));
    std::uint8_t first[4] = {};
    ASSERT_EQ(ports.Read(b, first, sizeof(first), 2000ms).bytes, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(first, first + 4), Bytes(4));
    EXPECT_EQ(Receive(b, 6), Bytes(6, 5));
}

TEST_F(WinePair, EmptyAndNullRequestsDoNotTouchTheLine) {
    EXPECT_EQ(ports.Write(a, kMessage.data(), 0, 500ms).status, comm::Status::Ok);
    EXPECT_EQ(ports.Write(a, nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ports.Read(b, nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    std::uint8_t byte = 0;
    EXPECT_EQ(ports.Read(b, &byte, 0, 500ms).status, comm::Status::Ok);
    ASSERT_TRUE(ports.SetTimeouts(b, {0, 0, 300, 0, 0}));
    const comm::IoResult r = ports.Read(b, &byte, 1, 2000ms);
    EXPECT_EQ(r.status, comm::Status::Ok);
    EXPECT_EQ(r.bytes, 0u);
}

// --- Read time-outs -------------------------------------------------------------------------

// Bytes the other end sends `after` the read has started (0: before it starts).
struct Piece {
    std::chrono::milliseconds after;
    std::vector<std::uint8_t> bytes;
};

struct ReadCase {
    const char* name;
    comm::CommTimeouts timeouts;
    std::uint32_t count;
    std::chrono::milliseconds wait;
    std::vector<Piece> pieces;
    comm::Status status;
    std::uint32_t bytes;
    bool wineLeavesPending = false;  // wine 8 leaves this read pending until it is cancelled
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

const ReadCase kReadCases[] = {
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
     {{200ms, Bytes(1)}, {1000ms, Bytes(1)}}, comm::Status::Ok, 1, true},
    {"CallersWaitEndsAReadWithoutTimeOuts", {}, 20, 300ms, {{0ms, Bytes(4)}}, comm::Status::TimedOut, 0},
    {"CallersWaitBeforeTheTotal", {0, 0, 5000, 0, 0}, 20, 300ms, {}, comm::Status::TimedOut, 0},
};

class Reads : public WinePair, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, EndAsTheTimeoutsSay) {
    const ReadCase& c = GetParam();
    std::vector<std::uint8_t> expected;
    for (const Piece& piece : c.pieces) expected.insert(expected.end(), piece.bytes.begin(), piece.bytes.end());
    expected.resize(std::min<std::size_t>(expected.size(), c.bytes));

    // The bytes sent before the read are in the port's queue when it starts.
    for (const Piece& piece : c.pieces) {
        if (piece.after != 0ms) continue;
        Send(a, piece.bytes);
        WaitReceived(b);
    }
    ASSERT_TRUE(ports.SetTimeouts(b, c.timeouts));
    const Clock::time_point start = Clock::now();
    std::thread line([&] {
        for (const Piece& piece : c.pieces) {
            if (piece.after == 0ms) continue;
            std::this_thread::sleep_until(start + piece.after);
            const comm::IoResult sent =
                ports.Write(a, piece.bytes.data(), static_cast<std::uint32_t>(piece.bytes.size()), 2000ms);
            EXPECT_EQ(sent.status, comm::Status::Ok);
        }
    });
    std::vector<std::uint8_t> buffer(c.count, 0xEE);
    const comm::IoResult r = ports.Read(b, buffer.data(), c.count, c.wait);
    line.join();
    if (c.wineLeavesPending && r.status == comm::Status::TimedOut && winetest::UnderWine())
        GTEST_SKIP() << "wine 8 keeps a read with ReadIntervalTimeout MAXDWORD pending while nothing is queued";
    EXPECT_EQ(r.status, c.status) << ports.LastOsError();
    EXPECT_EQ(r.bytes, c.bytes);
    if (r.status == comm::Status::Ok) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.bytes), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(WinePair, Reads, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

// --- The caller's wait and cancellation -----------------------------------------------------

TEST_F(WinePair, AReadTheCallersWaitEndedWritesNothingIntoTheBufferAfterwards) {
    ASSERT_TRUE(ports.SetTimeouts(b, {}));
    std::vector<std::uint8_t> abandoned(12, 0xEE);
    const comm::IoResult r = ports.Read(b, abandoned.data(), 12, 200ms);
    EXPECT_EQ(r.status, comm::Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // Bytes that come now go to the next read, or nowhere: never into the abandoned buffer.
    Send(a, kMessage);
    const std::vector<std::uint8_t> next = Receive(b, kMessage.size());
    EXPECT_EQ(abandoned, std::vector<std::uint8_t>(12, 0xEE));
    EXPECT_EQ(next, kMessage);
}

TEST_F(WinePair, CancellingTheWorkerWaitsCutsABlockedReadShort) {
    ResumeAfter resume;
    ASSERT_TRUE(ports.SetTimeouts(b, {}));
    std::vector<std::uint8_t> buffer(12, 0xEE);
    auto blocked = std::async(std::launch::async, [&] { return ports.Read(b, buffer.data(), 12, 30000ms).status; });
    std::this_thread::sleep_for(200ms);  // let it block first
    platform::wait::CancelWorkerWaits();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the read did not end on the cancel";
    EXPECT_EQ(blocked.get(), comm::Status::Cancelled);

    // While cancelled, a read that would wait ends at once; once resumed, the left-over cancel
    // does not end the next read: it lasts until the bytes that come later.
    EXPECT_EQ(ports.Read(b, buffer.data(), 12, 30000ms).status, comm::Status::Cancelled);
    platform::wait::ResumeWorkerWaits();
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        Send(a, kMessage);
    });
    const comm::IoResult r = ports.Read(b, buffer.data(), 12, 30000ms);
    later.join();
    EXPECT_EQ(r.status, comm::Status::Ok);
    EXPECT_EQ(buffer, kMessage);
}

TEST_F(WinePair, AQueuedCharacterEndsTheReceivedCharacterWaitWithoutBeingConsumed) {
    ResumeAfter resume;
    Send(a, {0x42});
    WaitReceived(b);
    // Queued now: a wait ends at once, again and again, even once the waits are cancelled, and
    // the read still gets the character.
    std::uint32_t events = 0;
    ASSERT_EQ(ports.WaitEvent(b, &events, 2000ms), comm::Status::Ok) << ports.LastOsError();
    EXPECT_EQ(events, comm::EV_RXCHAR);
    platform::wait::CancelWorkerWaits();
    EXPECT_EQ(ports.WaitEvent(b, &events, 2000ms), comm::Status::Ok);
    platform::wait::ResumeWorkerWaits();
    ASSERT_TRUE(ports.SetTimeouts(b, kQueuedOnly));
    std::uint8_t byte = 0;
    EXPECT_EQ(ports.Read(b, &byte, 1, 2000ms).bytes, 1u);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(WinePair, TheReceivedCharacterWaitEndsOnACharacterThatComesLater) {
    ASSERT_TRUE(ports.SetEventMask(b, comm::EV_RXCHAR));
    std::uint32_t events = 0;
    const comm::Status empty = ports.WaitEvent(b, &events, 300ms);
    if (empty == comm::Status::Failed && ports.LastOsError() == Code(ERROR_OPERATION_ABORTED))
        GTEST_SKIP() << "wine ends WaitCommEvent(EV_RXCHAR) on a pseudo-terminal at once with ERROR_OPERATION_ABORTED";
    EXPECT_EQ(empty, comm::Status::TimedOut);
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        Send(a, {0x42});
    });
    EXPECT_EQ(ports.WaitEvent(b, &events, 10000ms), comm::Status::Ok);
    later.join();
    EXPECT_EQ(events, comm::EV_RXCHAR);
}

TEST_F(WinePair, AWaitWithoutAnEventToWaitForFails) {
    ASSERT_TRUE(ports.SetEventMask(b, 0));
    EXPECT_EQ(ports.WaitEvent(b, nullptr, 100ms), comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
}

// More than the pair holds while nobody reads the other end: a write of it cannot end by itself.
std::vector<std::uint8_t> MoreThanThePairHolds() { return std::vector<std::uint8_t>(4 << 20, 0x5A); }

TEST_F(WinePair, AWriteThatOutlastsTheCallersWaitEndsAndSendsNoMore) {
    const std::vector<std::uint8_t> data = MoreThanThePairHolds();
    const comm::IoResult r = ports.Write(a, data.data(), static_cast<std::uint32_t>(data.size()), 300ms);
    EXPECT_EQ(r.status, comm::Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // The write has ended: less than the message crosses, and the port takes the next write.
    EXPECT_LT(DrainUntilQuiet(b), data.size());
    Send(a, kMessage);
    EXPECT_EQ(Receive(b, kMessage.size()), kMessage);
}

TEST_F(WinePair, ThePortsWriteTimeoutCompletesTheWriteWithWhatWasSent) {
    ASSERT_TRUE(ports.SetTimeouts(a, {0, 0, 0, 0, 300}));
    const std::vector<std::uint8_t> data = MoreThanThePairHolds();
    const comm::IoResult r = ports.Write(a, data.data(), static_cast<std::uint32_t>(data.size()), 10000ms);
    EXPECT_EQ(r.status, comm::Status::Ok) << ports.LastOsError();
    EXPECT_LT(r.bytes, data.size());
    DrainUntilQuiet(b);
}

TEST_F(WinePair, CancellingTheWorkerWaitsCutsABlockedWriteShort) {
    ResumeAfter resume;
    const std::vector<std::uint8_t> data = MoreThanThePairHolds();
    auto blocked = std::async(std::launch::async, [&] {
        return ports.Write(a, data.data(), static_cast<std::uint32_t>(data.size()), 30000ms).status;
    });
    std::this_thread::sleep_for(300ms);  // let it fill the pair first
    platform::wait::CancelWorkerWaits();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the write did not end on the cancel";
    EXPECT_EQ(blocked.get(), comm::Status::Cancelled);
    platform::wait::ResumeWorkerWaits();
    EXPECT_LT(DrainUntilQuiet(b), data.size());
}

// --- Lines, driver commands, counters, handles ----------------------------------------------

TEST_F(WinePair, LineCallsFailCleanlyWhereThePortHasNoLines) {
    EXPECT_FALSE(ports.EscapeFunction(a, 8));  // SETBREAK: no line code of this layer
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    const bool escaped = ports.EscapeFunction(a, comm::SETRTS);
    const std::uint32_t escapeError = ports.LastOsError();
    std::uint32_t status = 0xABCD;
    const bool read = ports.GetModemStatus(b, &status);
    if (escaped && read) GTEST_SKIP() << "this port has modem lines: a pair without wires shows nothing of them";
    if (!escaped) {
        EXPECT_NE(escapeError, 0u);
    }
    if (!read) {
        EXPECT_NE(ports.LastOsError(), 0u);
        EXPECT_EQ(status, 0xABCDu);
    }
}

TEST_F(WinePair, DriverCommandsReachTheDriverWithTheirBlocks) {
    // IOCTL_SERIAL_GET_BAUD_RATE: the driver fills a 4-byte block with the rate in force.
    constexpr std::uint32_t kGetBaudRate = 0x1B0050;
    ASSERT_TRUE(ports.SetState(a, Framing(19200)));
    std::uint32_t rate = 0;
    std::uint32_t returned = 77;
    ASSERT_TRUE(ports.DriverCommand(a, kGetBaudRate, nullptr, 0, &rate, sizeof(rate), &returned))
        << ports.LastOsError();
    EXPECT_EQ(rate, 19200u);
    EXPECT_EQ(returned, sizeof(rate));

    // The bridge's port command is not this driver's: refused, with nothing returned.
    const std::uint32_t word = 0x12345678;
    returned = 77;
    EXPECT_FALSE(ports.DriverCommand(a, 0x1B2000, &word, sizeof(word), nullptr, 0, &returned));
    EXPECT_NE(ports.LastOsError(), 0u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(WinePair, TheSystemKeepsNoLineErrorCounts) {
    comm::ErrorCounters counters{1, 2, 3, 4, 5};
    EXPECT_FALSE(ports.GetErrorCounters(a, &counters));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(counters, (comm::ErrorCounters{1, 2, 3, 4, 5}));
}

TEST_F(WinePair, HandlesThatAreNoOpenPortFailWithInvalidHandle) {
    const comm::PortHandle closed = b;
    ports.Close(b);
    b = comm::InvalidPortHandle;
    for (const comm::PortHandle bad : {comm::InvalidPortHandle, closed, a + 1000, comm::PortHandle{0}}) {
        SCOPED_TRACE(bad);
        comm::Dcb dcb = Framing(9600);
        comm::CommTimeouts t{};
        std::uint32_t value = 0;
        std::uint8_t byte = 0;
        const auto failsWithInvalidHandle = [&](bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_HANDLE));
        };
        failsWithInvalidHandle(!ports.SetState(bad, dcb));
        failsWithInvalidHandle(!ports.GetState(bad, &dcb));
        failsWithInvalidHandle(!ports.SetTimeouts(bad, t));
        failsWithInvalidHandle(!ports.GetTimeouts(bad, &t));
        failsWithInvalidHandle(!ports.SetupQueues(bad, 4096, 4096));
        failsWithInvalidHandle(!ports.SetEventMask(bad, comm::EV_RXCHAR));
        failsWithInvalidHandle(ports.WaitEvent(bad, &value, 1000ms) == comm::Status::Failed);
        failsWithInvalidHandle(ports.Write(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithInvalidHandle(ports.Read(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithInvalidHandle(!ports.EscapeFunction(bad, comm::SETRTS));
        failsWithInvalidHandle(!ports.GetModemStatus(bad, &value));
        failsWithInvalidHandle(!ports.DriverCommand(bad, 0x1B2000, &value, 4, nullptr, 0, nullptr));
        failsWithInvalidHandle(!ports.GetErrorCounters(bad, nullptr));
        ports.Close(bad);  // nothing to close, nothing breaks
    }
    // The open port is untouched by all of it, and the closed one opens again.
    b = ports.Open(nameB);
    ASSERT_NE(b, comm::InvalidPortHandle) << ports.LastOsError();
    ASSERT_TRUE(ports.SetState(b, Framing(115200)));
    Send(a, kMessage);
    EXPECT_EQ(Receive(b, kMessage.size()), kMessage);
}

}  // namespace
