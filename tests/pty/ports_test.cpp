// The termios port layer on pseudo-terminal pairs, where it goes beyond the port layer's contract
// (ports_contract_test.cpp): the tty's own view of the settings, what termios cannot express,
// exclusive opens against other openers, the COM names, and a port without modem lines or whose
// line hangs up.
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
#include <thread>

#include "platform/comm/posix.h"
#include "tests/contract/ports_contract.h"
#include "tests/pty/pty.h"
#include "tests/support/holder.h"

namespace {

using namespace ptytest;
using contract::Framing;
using contract::kChannelTimeouts;
namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;

// Every byte a cooked tty would change or act on: CR, LF, XON, XOFF, ^C, ^D, ^Z, DEL, a zero,
// high bytes.
const std::vector<std::uint8_t> kMessage = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04,
                                            0x1A, 0x7F, 0x00, 0xFF, 0x80, 0x55};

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

    PtyPair pty;
    comm::PosixPorts ports;
    comm::PortHandle port = comm::InvalidPortHandle;
};

// --- Settings and the data path -------------------------------------------------------------

class Rates : public PtyPort, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Rates, TheMessageCrossesBothWaysInEveryFramingThePortTakes) {
    const std::uint32_t baud = GetParam();
    ASSERT_TRUE(ports.SetTimeouts(port, kChannelTimeouts));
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

// --- The received-character wait ------------------------------------------------------------

TEST_F(PtyPort, OnlyTheReceivedCharacterEventCanBeWaitedFor) {
    EXPECT_FALSE(ports.SetEventMask(port, comm::EV_RXCHAR | 0x0004));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
    ASSERT_TRUE(ports.SetEventMask(port, 0));
    EXPECT_EQ(ports.WaitEvent(port, nullptr, 100ms), comm::Status::Failed);
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(EINVAL));
}

// --- Writes ---------------------------------------------------------------------------------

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

// No device backs a pty: the journal gets no adapter facts of it, and the call says why.
TEST_F(PtyPort, APtyHasNoAdapterFacts) {
    comm::AdapterFacts facts;
    facts.driver = "untouched";
    EXPECT_FALSE(ports.GetAdapterFacts(port, &facts));
    EXPECT_EQ(ports.LastOsError(), static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(facts.driver, "untouched");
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

}  // namespace
