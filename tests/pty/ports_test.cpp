// The termios port layer on pseudo-terminal pairs: settings, the data path, the read and write
// time-outs, exclusive opens, cancellation and the failures of a port without modem lines.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/wait/wait.h"
#include "platform/comm/posix.h"
#include "tests/pty/pty.h"
#include "tests/support/holder.h"

namespace {

using namespace ptytest;
namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;

// Every byte a cooked tty would change or act on: CR, LF, XON, XOFF, ^C, ^D, ^Z, DEL, a zero,
// high bytes.
const std::vector<std::uint8_t> kMessage = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04,
                                            0x1A, 0x7F, 0x00, 0xFF, 0x80, 0x55};

comm::Dcb Framing(std::uint32_t baud, std::uint8_t bits, std::uint8_t parity, std::uint8_t stopBits) {
    comm::Dcb dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return dcb;
}

// The time-outs the serial channel sets.
comm::CommTimeouts ChannelTimeouts() {
    comm::CommTimeouts t{};
    t.ReadIntervalTimeout = 100;
    t.ReadTotalTimeoutConstant = 1000;
    return t;
}

// Cancelling is process-wide: every test that cancels resumes before it ends.
struct ResumeAfter {
    ~ResumeAfter() { platform::wait::ResumeWorkerWaits(); }
};

// One pty pair with its slave open through the backend.
class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        port = ports.Open(pty.WidePath());
        ASSERT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    }
    void TearDown() override { ports.Close(port); }

    // The pty's own view of its settings, past the backend.
    termios2 Held() const {
        termios2 t{};
        EXPECT_EQ(ioctl(pty.Slave(), TCGETS2, &t), 0);
        return t;
    }

    // Waits until the port's input queue holds `count` bytes: what the master wrote reaches the
    // slave through the kernel's buffer work, a moment later.
    void WaitQueued(int count) const {
        const Clock::time_point limit = Clock::now() + 2s;
        int queued = 0;
        while (ioctl(pty.Slave(), FIONREAD, &queued) == 0 && queued < count && Clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(queued, count);
    }

    // Fills the line towards the master until the kernel takes no more (the master never reads).
    std::vector<std::uint8_t> MoreThanTheLineHolds() const { return std::vector<std::uint8_t>(1 << 20, 0x5A); }

    PtyPair pty;
    comm::PosixPorts ports;
    comm::PortHandle port = comm::InvalidPortHandle;
};

// --- Settings and the data path -------------------------------------------------------------

class Rates : public PtyPort, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Rates, TheMessageCrossesBothWaysInEveryFramingThePortTakes) {
    const std::uint32_t baud = GetParam();
    ASSERT_TRUE(ports.SetTimeouts(port, ChannelTimeouts()));
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    for (const std::uint8_t stop : {comm::ONESTOPBIT, comm::TWOSTOPBITS}) {
        SCOPED_TRACE(stop == comm::ONESTOPBIT ? "8N1" : "8N2");
        ASSERT_TRUE(ports.SetState(port, Framing(baud, 8, comm::NOPARITY, stop))) << ports.LastOsError();
        comm::Dcb state{};
        ASSERT_TRUE(ports.GetState(port, &state));
        EXPECT_EQ(state.BaudRate, baud);
        EXPECT_EQ(state.ByteSize, 8);
        EXPECT_EQ(state.Parity, comm::NOPARITY);
        EXPECT_EQ(state.StopBits, stop);
        EXPECT_EQ(Held().c_ospeed, baud);  // set as a number, not rounded to a B constant

        const comm::IoResult written = ports.Write(port, kMessage.data(), 12, 500ms);
        EXPECT_EQ(written.status, comm::Status::Ok);
        EXPECT_EQ(written.bytes, 12u);
        EXPECT_EQ(pty.Receive(12), kMessage);

        pty.Send(kMessage);
        std::uint32_t events = 0;
        ASSERT_EQ(ports.WaitEvent(port, &events, 2000ms), comm::Status::Ok);
        EXPECT_EQ(events, comm::EV_RXCHAR);
        std::uint8_t buffer[20] = {};
        const comm::IoResult read = ports.Read(port, buffer, sizeof(buffer), 2000ms);
        EXPECT_EQ(read.status, comm::Status::Ok);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + read.bytes), kMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(PtyPort, Rates,
                         ::testing::Values(1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 56000u, 57600u,
                                           115200u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(PtyPort, AFramingIsTakenExactlyWhenTheTtyHoldsIt) {
    // The pty of this kernel forces 8 bits without parity: those framings must be refused, not
    // reported as applied; the ones it keeps must be accepted and read back.
    int refused = 0;
    for (const std::uint8_t bits : {7, 8}) {
        for (std::uint8_t parity = comm::NOPARITY; parity <= comm::SPACEPARITY; ++parity) {
            for (const std::uint8_t stop : {comm::ONESTOPBIT, comm::TWOSTOPBITS}) {
                SCOPED_TRACE(testing::Message() << int(bits) << " bits, parity " << int(parity) << ", stop " << int(stop));
                const bool taken = ports.SetState(port, Framing(9600, bits, parity, stop));
                const termios2 held = Held();
                const tcflag_t parityAsked = parity == comm::NOPARITY    ? 0
                                             : parity == comm::ODDPARITY ? PARENB | PARODD
                                             : parity == comm::EVENPARITY ? PARENB
                                             : parity == comm::MARKPARITY ? PARENB | PARODD | CMSPAR
                                                                          : PARENB | CMSPAR;
                const tcflag_t parityMask = parityAsked != 0 ? PARENB | PARODD | CMSPAR : PARENB;
                const bool holds = (held.c_cflag & CSIZE) == (bits == 7 ? CS7 : CS8) &&
                                   (held.c_cflag & parityMask) == parityAsked &&
                                   ((held.c_cflag & CSTOPB) != 0) == (stop == comm::TWOSTOPBITS);
                EXPECT_EQ(taken, holds);
                if (!taken) {
                    ++refused;
                    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
                    continue;
                }
                comm::Dcb state{};
                ASSERT_TRUE(ports.GetState(port, &state));
                EXPECT_EQ(state.ByteSize, bits);
                EXPECT_EQ(state.Parity, parity);
                EXPECT_EQ(state.StopBits, stop);
            }
        }
    }
    if (refused == 0) GTEST_SKIP() << "this kernel's pty keeps every framing: no refusal was seen";
}

TEST_F(PtyPort, SettingsTermiosCannotExpressAreRefusedAndLeaveThePortAsItWas) {
    ASSERT_TRUE(ports.SetState(port, Framing(19200, 8, comm::NOPARITY, comm::ONESTOPBIT)));
    comm::Dcb before{};
    ASSERT_TRUE(ports.GetState(port, &before));
    const std::vector<std::pair<const char*, std::function<void(comm::Dcb&)>>> refusals = {
        {"rate 0", [](comm::Dcb& d) { d.BaudRate = 0; }},
        {"4 bits", [](comm::Dcb& d) { d.ByteSize = 4; }},
        {"9 bits", [](comm::Dcb& d) { d.ByteSize = 9; }},
        {"parity code 5", [](comm::Dcb& d) { d.Parity = 5; }},
        {"1.5 stop bits with 8 bits", [](comm::Dcb& d) { d.StopBits = comm::ONE5STOPBITS; }},
        {"stop-bit code 3", [](comm::Dcb& d) { d.StopBits = 3; }},
        {"CTS output flow", [](comm::Dcb& d) { d.fOutxCtsFlow = 1; }},
        {"DSR output flow", [](comm::Dcb& d) { d.fOutxDsrFlow = 1; }},
        {"DTR handshake", [](comm::Dcb& d) { d.fDtrControl = comm::DTR_CONTROL_HANDSHAKE; }},
        {"RTS handshake", [](comm::Dcb& d) { d.fRtsControl = comm::RTS_CONTROL_HANDSHAKE; }},
        {"RTS toggle", [](comm::Dcb& d) { d.fRtsControl = comm::RTS_CONTROL_TOGGLE; }},
        {"XON/XOFF out", [](comm::Dcb& d) { d.fOutX = 1; }},
        {"XON/XOFF in", [](comm::Dcb& d) { d.fInX = 1; }},
        {"discard nulls", [](comm::Dcb& d) { d.fNull = 1; }},
    };
    for (const auto& [what, change] : refusals) {
        SCOPED_TRACE(what);
        comm::Dcb dcb = Framing(57600, 8, comm::NOPARITY, comm::ONESTOPBIT);
        change(dcb);
        EXPECT_FALSE(ports.SetState(port, dcb));
        EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
        comm::Dcb after{};
        ASSERT_TRUE(ports.GetState(port, &after));
        EXPECT_EQ(after, before);
    }
}

TEST_F(PtyPort, QueuesUpToWhatTheTtyHoldsAreAccepted) {
    EXPECT_TRUE(ports.SetupQueues(port, 4096, 4096));
    EXPECT_TRUE(ports.SetupQueues(port, 65536, 1u << 30));  // sent data waits for room, never lost
    EXPECT_FALSE(ports.SetupQueues(port, 65537, 4096));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
}

TEST_F(PtyPort, TimeoutsAreKeptPerHandle) {
    comm::CommTimeouts t{};
    ASSERT_TRUE(ports.GetTimeouts(port, &t));
    EXPECT_EQ(t, comm::CommTimeouts{});
    const comm::CommTimeouts asked{100, 7, 1000, 3, 500};
    ASSERT_TRUE(ports.SetTimeouts(port, asked));
    ASSERT_TRUE(ports.GetTimeouts(port, &t));
    EXPECT_EQ(t, asked);
}

// --- Read time-outs -------------------------------------------------------------------------

// Bytes the line delivers `after` the read has started (0: queued before it starts).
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
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Cases are named by their name alone, in gtest's output and in ctest's test names.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint32_t M = comm::MAXDWORD;

const ReadCase kReadCases[] = {
    {"CountArrived", ChannelTimeouts(), 5, 2000ms, {{0ms, Bytes(8)}}, comm::Status::Ok, 5},
    {"IntervalEndsTheFirstPieceOfATwoPieceMessage", ChannelTimeouts(), 20, 2000ms,
     {{0ms, Bytes(7)}, {400ms, Bytes(5, 8)}}, comm::Status::Ok, 7},
    {"NothingArrivesAndTheTotalEndsTheRead", ChannelTimeouts(), 12, 2000ms, {}, comm::Status::Ok, 0},
    {"TotalEndsATrickle", {0, 0, 300, 0, 0}, 20, 2000ms, {{0ms, Bytes(2)}, {800ms, Bytes(2)}}, comm::Status::Ok, 2},
    {"MultiplierCountsPerByteAsked", {0, 100, 0, 0, 0}, 3, 2000ms, {{0ms, Bytes(1)}, {800ms, Bytes(1)}},
     comm::Status::Ok, 1},
    {"MaxIntervalReturnsWhatIsQueued", {M, 0, 0, 0, 0}, 20, 2000ms, {{0ms, Bytes(3)}}, comm::Status::Ok, 3},
    {"MaxIntervalWithNothingQueuedReturnsNothing", {M, 0, 0, 0, 0}, 20, 2000ms, {}, comm::Status::Ok, 0},
    {"MaxIntervalAndMultiplierReturnOnTheFirstPiece", {M, M, 1500, 0, 0}, 20, 2000ms,
     {{100ms, Bytes(1)}, {600ms, Bytes(1)}}, comm::Status::Ok, 1},
    {"CallersWaitEndsAReadWithoutTimeOuts", {}, 20, 300ms, {{0ms, Bytes(4)}}, comm::Status::TimedOut, 0},
    {"CallersWaitBeforeTheTotal", {0, 0, 5000, 0, 0}, 20, 300ms, {}, comm::Status::TimedOut, 0},
};

class Reads : public PtyPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, EndAsTheTimeoutsSay) {
    const ReadCase& c = GetParam();
    ASSERT_TRUE(ports.SetState(port, Framing(115200, 8, comm::NOPARITY, comm::ONESTOPBIT)));
    ASSERT_TRUE(ports.SetTimeouts(port, c.timeouts));
    std::vector<std::uint8_t> expected;
    for (const Piece& piece : c.pieces) expected.insert(expected.end(), piece.bytes.begin(), piece.bytes.end());
    expected.resize(std::min<std::size_t>(expected.size(), c.bytes));

    for (const Piece& piece : c.pieces) {
        if (piece.after != 0ms) continue;
        pty.Send(piece.bytes);
        WaitQueued(static_cast<int>(piece.bytes.size()));
    }
    const Clock::time_point start = Clock::now();
    std::thread line([&] {
        for (const Piece& piece : c.pieces) {
            if (piece.after == 0ms) continue;
            std::this_thread::sleep_until(start + piece.after);
            pty.Send(piece.bytes);
        }
    });
    std::vector<std::uint8_t> buffer(c.count, 0xEE);
    const comm::IoResult r = ports.Read(port, buffer.data(), c.count, c.wait);
    line.join();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
    if (r.status == comm::Status::Ok) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.bytes), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(PtyPort, Reads, ::testing::ValuesIn(kReadCases), [](const auto& info) { return info.param.name; });

TEST_F(PtyPort, WhatTheCountLeftIsReadNext) {
    ASSERT_TRUE(ports.SetTimeouts(port, ChannelTimeouts()));
    pty.Send(Bytes(10));
    WaitQueued(10);
    std::uint8_t first[4] = {}, rest[20] = {};
    ASSERT_EQ(ports.Read(port, first, 4, 2000ms).bytes, 4u);
    const comm::IoResult r = ports.Read(port, rest, sizeof(rest), 2000ms);
    EXPECT_EQ(std::vector<std::uint8_t>(rest, rest + r.bytes), Bytes(6, 5));
}

// --- The received-character wait ------------------------------------------------------------

TEST_F(PtyPort, AQueuedCharacterEndsTheWaitWithoutConsumingIt) {
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    pty.Send({0x42});
    std::uint32_t events = 0;
    ASSERT_EQ(ports.WaitEvent(port, &events, 2000ms), comm::Status::Ok);
    EXPECT_EQ(events, comm::EV_RXCHAR);
    // Still queued: a second wait ends at once too, and the read gets the byte.
    ASSERT_EQ(ports.WaitEvent(port, &events, 2000ms), comm::Status::Ok);
    ASSERT_TRUE(ports.SetTimeouts(port, {comm::MAXDWORD, 0, 0, 0, 0}));
    std::uint8_t byte = 0;
    EXPECT_EQ(ports.Read(port, &byte, 1, 2000ms).bytes, 1u);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(PtyPort, WithNothingArrivingTheWaitRunsItsFullTime) {
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    const Clock::time_point start = Clock::now();
    std::uint32_t events = 0x99;
    EXPECT_EQ(ports.WaitEvent(port, &events, 2000ms), comm::Status::TimedOut);
    EXPECT_GE(Clock::now() - start, 2000ms);
}

TEST_F(PtyPort, OnlyTheReceivedCharacterEventCanBeWaitedFor) {
    EXPECT_FALSE(ports.SetEventMask(port, comm::EV_RXCHAR | 0x0004));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
    ASSERT_TRUE(ports.SetEventMask(port, 0));
    EXPECT_EQ(ports.WaitEvent(port, nullptr, 100ms), comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
}

// --- Writes ---------------------------------------------------------------------------------

TEST_F(PtyPort, AWriteThatOutlastsTheCallersWaitEndsAndSendsNoMore) {
    const std::vector<std::uint8_t> data = MoreThanTheLineHolds();
    const comm::IoResult r = ports.Write(port, data.data(), static_cast<std::uint32_t>(data.size()), 300ms);
    EXPECT_EQ(r.status, comm::Status::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // The write has ended: what the line still gives is less than the message, and then the
    // port is free for the next write.
    EXPECT_LT(pty.Receive(data.size(), 200ms).size(), data.size());
    const comm::IoResult next = ports.Write(port, kMessage.data(), 12, 500ms);
    EXPECT_EQ(next.status, comm::Status::Ok);
    EXPECT_EQ(pty.Receive(12), kMessage);
}

TEST_F(PtyPort, ThePortsWriteTimeoutCompletesTheWriteWithWhatWasSent) {
    ASSERT_TRUE(ports.SetTimeouts(port, {0, 0, 0, 0, 200}));
    const std::vector<std::uint8_t> data = MoreThanTheLineHolds();
    const comm::IoResult r = ports.Write(port, data.data(), static_cast<std::uint32_t>(data.size()), 5000ms);
    EXPECT_EQ(r.status, comm::Status::Ok);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, data.size());
}

TEST_F(PtyPort, EmptyAndNullRequestsDoNotTouchTheLine) {
    EXPECT_EQ(ports.Write(port, kMessage.data(), 0, 500ms).status, comm::Status::Ok);
    EXPECT_EQ(ports.Write(port, nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(ports.Read(port, nullptr, 4, 500ms).status, comm::Status::Failed);
    EXPECT_TRUE(pty.Receive(1, 100ms).empty());
}

// --- Exclusive open and names ---------------------------------------------------------------

TEST_F(PtyPort, ASecondOpenOfThePortFailsUntilItIsClosed) {
    EXPECT_EQ(ports.Open(pty.WidePath()), comm::InvalidPortHandle);
    // Root passes TIOCEXCL and meets the lock; anyone else is stopped by TIOCEXCL.
    const std::uint32_t error = ports.LastOsError();
    EXPECT_TRUE(error == EWOULDBLOCK || error == EBUSY) << error;
    comm::PosixPorts other;  // another layer in the process fares no better
    EXPECT_EQ(other.Open(pty.WidePath()), comm::InvalidPortHandle);

    // Nobody else can take the lock while the port is open.
    const int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }

    ports.Close(port);
    port = ports.Open(pty.WidePath());
    EXPECT_NE(port, comm::InvalidPortHandle);
}

TEST(PtyOpen, ALockHeldByAnotherOpenerKeepsThePortOut) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const int holder = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    comm::PosixPorts ports;
    EXPECT_EQ(ports.Open(pty.WidePath()), comm::InvalidPortHandle);
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EWOULDBLOCK));
    ::close(holder);
    const comm::PortHandle port = ports.Open(pty.WidePath());
    EXPECT_NE(port, comm::InvalidPortHandle);
    ports.Close(port);
}

// Whoever makes a pty pair usually keeps its slave open (socat does): that does not keep the port
// layer out, as another program holding a device's tty would.
TEST(PtyOpen, APtyAnotherProcessHoldsOpenStillOpens) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    holdertest::Holder holder(pty.Path());
    ASSERT_TRUE(holder.Holding());
    comm::PosixPorts ports;
    const comm::PortHandle port = ports.Open(pty.WidePath());
    EXPECT_NE(port, comm::InvalidPortHandle) << "errno " << ports.LastOsError();
    ports.Close(port);
}

TEST(PtyOpen, NamesOpenThroughTheComRuleUnderTheDeviceRoot) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    char folder[] = "/tmp/quintara-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path root(folder);
    std::filesystem::create_symlink(pty.Path(), root / "ttyUSB0");
    std::ofstream(root / "ttyS0") << "not a tty\n";

    comm::PosixPorts ports(folder);
    const struct {
        const wchar_t* name;
        std::uint32_t error;  // 0: opens
    } cases[] = {
        {L"COM33", 0},           // ttyUSB0
        {L"com33", 0},           // any case
        {L"COM34", ENOENT},      // ttyUSB1: no such file
        {L"COM1", ENOTTY},       // ttyS0 exists but is no tty
        {L"ttyUSB0", ENOENT},    // neither a COM name nor a path
        {L"", ENOENT},
        {L"COM0", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::wcslen(c.name)));
        const comm::PortHandle port = ports.Open(c.name);
        if (c.error == 0) {
            EXPECT_NE(port, comm::InvalidPortHandle) << ports.LastOsError();
        } else {
            EXPECT_EQ(port, comm::InvalidPortHandle);
            EXPECT_EQ(ports.LastOsError(), c.error);
        }
        ports.Close(port);
    }
    // An absolute path opens as it stands, whatever the root.
    const comm::PortHandle byPath = ports.Open(pty.WidePath());
    EXPECT_NE(byPath, comm::InvalidPortHandle);
    ports.Close(byPath);
    std::filesystem::remove_all(root);
}

// --- Cancellation ---------------------------------------------------------------------------

struct Blocking {
    const char* name;
    std::function<comm::Status(comm::Ports&, comm::PortHandle)> call;
};

void PrintTo(const Blocking& b, std::ostream* out) { *out << b.name; }

const Blocking kBlockingCalls[] = {
    {"Read",
     [](comm::Ports& ports, comm::PortHandle port) {
         ports.SetTimeouts(port, {});
         std::uint8_t buffer[12];
         return ports.Read(port, buffer, sizeof(buffer), 10000ms).status;
     }},
    {"WaitEvent",
     [](comm::Ports& ports, comm::PortHandle port) {
         ports.SetEventMask(port, comm::EV_RXCHAR);
         return ports.WaitEvent(port, nullptr, 10000ms);
     }},
    {"Write",
     [](comm::Ports& ports, comm::PortHandle port) {
         const std::vector<std::uint8_t> data(1 << 20, 0x5A);  // more than the line holds
         return ports.Write(port, data.data(), static_cast<std::uint32_t>(data.size()), 10000ms).status;
     }},
};

class Cancel : public PtyPort, public ::testing::WithParamInterface<Blocking> {};

TEST_P(Cancel, CancellingTheWorkerWaitsCutsABlockedCallShort) {
    ResumeAfter resume;
    auto blocked = std::async(std::launch::async, [&] { return GetParam().call(ports, port); });
    std::this_thread::sleep_for(100ms);  // let it block first
    platform::wait::CancelWorkerWaits();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the call did not end on the cancel";
    EXPECT_EQ(blocked.get(), comm::Status::Cancelled);

    // While cancelled, a new call ends at once; once resumed, the left-over wake-up does not end
    // the next wait: it lasts until the character that comes later.
    EXPECT_EQ(GetParam().call(ports, port), comm::Status::Cancelled);
    platform::wait::ResumeWorkerWaits();
    pty.Receive(1 << 20, 100ms);  // empties the line after the write case
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        pty.Send({0x42});
    });
    EXPECT_EQ(ports.WaitEvent(port, nullptr, 5000ms), comm::Status::Ok);
    later.join();
}

INSTANTIATE_TEST_SUITE_P(PtyPort, Cancel, ::testing::ValuesIn(kBlockingCalls), [](const auto& info) { return info.param.name; });

TEST_F(PtyPort, AQueuedCharacterStillEndsTheWaitWhenCancelled) {
    ResumeAfter resume;
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    pty.Send({0x42});
    ASSERT_EQ(ports.WaitEvent(port, nullptr, 2000ms), comm::Status::Ok);
    platform::wait::CancelWorkerWaits();
    EXPECT_EQ(ports.WaitEvent(port, nullptr, 2000ms), comm::Status::Ok);
}

// --- A port without modem lines, a port that goes away, handles that are no port ------------

TEST_F(PtyPort, LineCallsFailCleanlyOnAPortWithoutModemLines) {
    for (const std::uint32_t code : {comm::SETRTS, comm::CLRRTS, comm::SETDTR, comm::CLRDTR}) {
        EXPECT_FALSE(ports.EscapeFunction(port, code)) << code;
        EXPECT_NE(ports.LastOsError(), 0u);
    }
    EXPECT_FALSE(ports.EscapeFunction(port, 99));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
    std::uint32_t status = 0xABCD;
    EXPECT_FALSE(ports.GetModemStatus(port, &status));
    EXPECT_EQ(status, 0xABCDu);
    // The settings do not depend on lines the port lacks.
    comm::Dcb held = Framing(9600, 8, comm::NOPARITY, comm::ONESTOPBIT);
    held.fDtrControl = comm::DTR_CONTROL_ENABLE;
    held.fRtsControl = comm::RTS_CONTROL_ENABLE;
    EXPECT_TRUE(ports.SetState(port, held));
}

TEST_F(PtyPort, ADriverCommandThePortDoesNotKnowIsRefused) {
    const std::uint32_t word = 0x12345678;
    std::uint32_t returned = 77;
    EXPECT_FALSE(ports.DriverCommand(port, 0x1B2000, &word, sizeof(word), nullptr, 0, &returned));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(ENOTTY));
    EXPECT_EQ(returned, 0u);
}

TEST_F(PtyPort, APortWhoseLineHangsUpFailsItsCallsInsteadOfWaiting) {
    ASSERT_TRUE(ports.SetTimeouts(port, {}));
    ASSERT_TRUE(ports.SetEventMask(port, comm::EV_RXCHAR));
    pty.CloseMaster();
    std::uint8_t buffer[4];
    EXPECT_EQ(ports.Read(port, buffer, sizeof(buffer), 10000ms).status, comm::Status::Failed);
    EXPECT_EQ(ports.WaitEvent(port, nullptr, 10000ms), comm::Status::Failed);
    EXPECT_EQ(ports.Write(port, kMessage.data(), 12, 10000ms).status, comm::Status::Failed);
}

TEST_F(PtyPort, HandlesThatAreNoOpenPortFailWithBadHandle) {
    PtyPair another;
    const comm::PortHandle closed = ports.Open(another.WidePath());  // opened and closed at once
    ASSERT_NE(closed, comm::InvalidPortHandle) << ports.LastOsError();
    ports.Close(closed);
    for (const comm::PortHandle bad : {comm::InvalidPortHandle, closed, port + 1000, comm::PortHandle{0}}) {
        SCOPED_TRACE(bad);
        comm::Dcb dcb = Framing(9600, 8, comm::NOPARITY, comm::ONESTOPBIT);
        comm::CommTimeouts t{};
        std::uint32_t value = 0;
        std::uint8_t byte = 0;
        const auto failsWithBadHandle = [&](bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EBADF));
        };
        failsWithBadHandle(!ports.SetState(bad, dcb));
        failsWithBadHandle(!ports.GetState(bad, &dcb));
        failsWithBadHandle(!ports.SetTimeouts(bad, t));
        failsWithBadHandle(!ports.GetTimeouts(bad, &t));
        failsWithBadHandle(!ports.SetupQueues(bad, 4096, 4096));
        failsWithBadHandle(!ports.SetEventMask(bad, comm::EV_RXCHAR));
        failsWithBadHandle(ports.WaitEvent(bad, &value, 1000ms) == comm::Status::Failed);
        failsWithBadHandle(ports.Write(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithBadHandle(ports.Read(bad, &byte, 1, 1000ms).status == comm::Status::Failed);
        failsWithBadHandle(!ports.EscapeFunction(bad, comm::SETRTS));
        failsWithBadHandle(!ports.GetModemStatus(bad, &value));
        failsWithBadHandle(!ports.DriverCommand(bad, 0x1B2000, &value, 4, nullptr, 0, nullptr));
        ports.Close(bad);  // nothing to close, nothing breaks
    }
    // The open port is untouched by all of it.
    EXPECT_TRUE(ports.Write(port, kMessage.data(), 12, 500ms).status == comm::Status::Ok);
    EXPECT_EQ(pty.Receive(12), kMessage);
}

}  // namespace
