// The remote port layer against Debian's ser2net: ser2net serves socat's pty pairs on 127.0.0.1,
// and the tests reach them by rfc2217:// names, as a station reaches a rack's ports. They skip
// where ser2net or socat is missing.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/posix.h"
#include "platform/comm/rfc2217.h"
#include "platform/net/socket.h"
#include "serial/datapath.h"
#include "tests/support/run_cli.h"
#include "tests/support/ser2net.h"

namespace {

using namespace ser2nettest;
namespace comm = platform::comm;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

comm::Dcb Framing(std::uint32_t rate, std::uint8_t bits, std::uint8_t parity, std::uint8_t stop) {
    comm::Dcb dcb;
    dcb.BaudRate = rate;
    dcb.fBinary = 1;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    dcb.fDtrControl = comm::DTR_CONTROL_ENABLE;
    dcb.fRtsControl = comm::RTS_CONTROL_ENABLE;
    return dcb;
}

// Reads wait for the whole count, up to 3 s.
constexpr comm::CommTimeouts kTimeouts{0, 0, 3000, 0, 3000};

// Everything `count` bytes long that arrives at `port` within the read's time-out.
std::vector<std::uint8_t> ReadAll(comm::Ports& ports, comm::PortHandle port, std::size_t count) {
    std::vector<std::uint8_t> got(count);
    std::size_t done = 0;
    while (done < count) {
        const comm::IoResult read =
            ports.Read(port, got.data() + done, static_cast<std::uint32_t>(count - done), 3000ms);
        if (read.status != comm::Status::Ok || read.bytes == 0) break;
        done += read.bytes;
    }
    got.resize(done);
    return got;
}

class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = MissingTools();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_FALSE(m_folder.Path().empty());
    }
    Folder m_folder;
};

// What the data path carries: the run's message, every byte value, and the byte sequences that
// mean something to telnet itself (IAC, a sub-negotiation, CR NUL and CR LF), which must pass as
// data both ways.
struct Payload {
    const char* name;
    std::vector<std::uint8_t> bytes;
};
std::vector<Payload> Payloads() {
    std::vector<std::uint8_t> every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return {
        {"the run's message", std::vector<std::uint8_t>(std::begin(DataPathPayload), std::end(DataPathPayload))},
        {"every byte value", every},
        {"telnet's own bytes", {0xFF, 0xFF, 0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xF0, 0x0D, 0x00, 0x0D, 0x0A, 0x0D, 0xFF}},
    };
}

TEST_F(Ser2netTest, TheMessageAndEveryByteValuePassBothWaysAt8N1) {
    PtyPair pair(m_folder.Path());
    ASSERT_TRUE(pair.Ok()) << "socat made no pty pair";
    Ser2net server(m_folder.Path(), {pair.Path(0)});
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen:\n" << server.Log();

    comm::Rfc2217Ports remote;
    comm::PosixPorts local;
    const comm::PortHandle far = remote.Open(server.WideName(0));
    ASSERT_NE(far, comm::InvalidPortHandle) << "error " << remote.LastOsError() << "\n" << server.Log();
    const comm::PortHandle near = local.Open(Wide(pair.Path(1)));
    ASSERT_NE(near, comm::InvalidPortHandle) << "error " << local.LastOsError();
    const comm::Dcb eightN1 = Framing(9600, 8, comm::NOPARITY, comm::ONESTOPBIT);
    ASSERT_TRUE(remote.SetState(far, eightN1)) << "error " << remote.LastOsError();
    ASSERT_TRUE(local.SetState(near, eightN1)) << "error " << local.LastOsError();
    comm::Dcb kept;
    ASSERT_TRUE(remote.GetState(far, &kept));
    EXPECT_EQ(kept.BaudRate, 9600u);
    EXPECT_EQ(kept.ByteSize, 8);
    EXPECT_EQ(kept.Parity, comm::NOPARITY);
    EXPECT_EQ(kept.StopBits, comm::ONESTOPBIT);
    ASSERT_TRUE(remote.SetTimeouts(far, kTimeouts));
    ASSERT_TRUE(local.SetTimeouts(near, kTimeouts));

    struct End {
        const char* name;
        comm::Ports& ports;
        comm::PortHandle port;
    };
    const End ends[2] = {{"the remote port", remote, far}, {"the pty", local, near}};
    for (const Payload& payload : Payloads()) {
        for (int from = 0; from < 2; ++from) {
            const End& sender = ends[from];
            const End& receiver = ends[1 - from];
            SCOPED_TRACE(std::string(payload.name) + " from " + sender.name + " to " + receiver.name);
            const comm::IoResult written = sender.ports.Write(
                sender.port, payload.bytes.data(), static_cast<std::uint32_t>(payload.bytes.size()), 3000ms);
            EXPECT_EQ(written.status, comm::Status::Ok);
            EXPECT_EQ(written.bytes, payload.bytes.size());
            EXPECT_EQ(ReadAll(receiver.ports, receiver.port, payload.bytes.size()), payload.bytes);
        }
    }
    local.Close(near);
    remote.Close(far);
}

}  // namespace

namespace {

// What the pty itself keeps, read on its own path (ser2net holds it open meanwhile).
std::string PtyFraming(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path;
    termios2 t{};
    const int got = ::ioctl(fd, TCGETS2, &t);
    ::close(fd);
    if (got < 0) return "cannot read " + path;
    const tcflag_t size = t.c_cflag & CSIZE;
    std::string text = size == CS5 ? "5" : size == CS6 ? "6" : size == CS7 ? "7" : "8";
    text += (t.c_cflag & PARENB) == 0 ? " none" : (t.c_cflag & CMSPAR) != 0 ? ((t.c_cflag & PARODD) != 0 ? " mark" : " space")
                                                 : ((t.c_cflag & PARODD) != 0 ? " odd" : " even");
    text += (t.c_cflag & CSTOPB) != 0 ? " 2" : " 1";
    return text;
}

// The server's own answer to one setting, asked on a connection of the test's own (WILL
// COM-PORT-OPTION, the SET command, its answer), so that what the port layer makes of the answers
// can be held against what the server said. ser2net lets go of a port a moment after its client
// has gone, and turns a connection away meanwhile ("Port already in use"): turned away, this asks
// again, for up to 3 s. -1 when the server gave no answer.
int ServerAnswer(std::uint16_t port, std::uint8_t command, std::uint8_t value) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (s >= 0) ::close(s);
            return -1;
        }
        const std::uint8_t ask[] = {0xFF, 0xFB, 44, 0xFF, 0xFA, 44, command, value, 0xFF, 0xF0};
        int answer = -1;
        bool turnedAway = false;
        if (::send(s, ask, sizeof(ask), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(ask))) {
            std::vector<std::uint8_t> got;
            while (answer < 0 && std::chrono::steady_clock::now() < end) {
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                std::uint8_t buffer[512];
                const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    turnedAway = true;
                    break;
                }
                got.insert(got.end(), buffer, buffer + n);
                const std::uint8_t answered[] = {0xFF, 0xFA, 44, static_cast<std::uint8_t>(command + 100)};
                const auto at = std::search(got.begin(), got.end(), std::begin(answered), std::end(answered));
                if (at != got.end() && got.end() - at > 4) answer = at[4];
            }
        }
        ::close(s);
        if (!turnedAway || std::chrono::steady_clock::now() >= end) return answer;
        std::this_thread::sleep_for(50ms);
    }
}

// A framing and the SET command whose answer tells whether the server kept it.
struct Framed {
    const char* name;
    comm::Dcb dcb;
    std::uint8_t command;  // SET-DATASIZE (2), SET-PARITY (3), SET-STOPSIZE (4)
    std::uint8_t value;    // its RFC 2217 value
};

// Each run's settings on the remote port: SetState keeps what the server answers and refuses what
// it does not (its read-back is the server's answer, as a local port's is the driver's). The pty
// behind the server keeps 8 data bits without parity whatever it is asked, and the local layer
// refuses those framings by its read-back; ser2net 4.3.11 answers them as kept all the same
// (gensio answers the value it set, not the one the tty kept), so the remote port cannot see
// that refusal. The test holds the port layer to the server's answers, and records the pty's.
TEST_F(Ser2netTest, EachFramingIsKeptOrRefusedAsTheServerAnswersIt) {
    PtyPair pair(m_folder.Path());
    ASSERT_TRUE(pair.Ok()) << "socat made no pty pair";
    Ser2net server(m_folder.Path(), {pair.Path(0)});
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen:\n" << server.Log();
    const Framed framings[] = {
        {"7N1", Framing(9600, 7, comm::NOPARITY, comm::ONESTOPBIT), 2, 7},
        {"8E1", Framing(9600, 8, comm::EVENPARITY, comm::ONESTOPBIT), 3, 3},
        {"8O1", Framing(9600, 8, comm::ODDPARITY, comm::ONESTOPBIT), 3, 2},
        {"8M1", Framing(9600, 8, comm::MARKPARITY, comm::ONESTOPBIT), 3, 4},
        {"8S1", Framing(9600, 8, comm::SPACEPARITY, comm::ONESTOPBIT), 3, 5},
        {"8N2", Framing(9600, 8, comm::NOPARITY, comm::TWOSTOPBITS), 4, 2},
    };
    comm::Rfc2217Ports remote;
    comm::PosixPorts local;
    for (const Framed& framing : framings) {
        SCOPED_TRACE(framing.name);
        const int answer = ServerAnswer(server.Port(0), framing.command, framing.value);
        ASSERT_GE(answer, 0) << "ser2net did not answer\n" << server.Log();
        const bool serverKeepsIt = answer == framing.value;

        const comm::PortHandle port = remote.Open(server.WideName(0));
        ASSERT_NE(port, comm::InvalidPortHandle) << "error " << remote.LastOsError();
        EXPECT_EQ(remote.SetState(port, framing.dcb), serverKeepsIt) << "ser2net answered " << answer;
        if (!serverKeepsIt) {
            EXPECT_EQ(remote.LastOsError(), platform::net::Codes().invalidParameter);
        }
        comm::Dcb readBack;
        ASSERT_TRUE(remote.GetState(port, &readBack));
        if (serverKeepsIt) {
            EXPECT_EQ(readBack.ByteSize, framing.dcb.ByteSize);
            EXPECT_EQ(readBack.Parity, framing.dcb.Parity);
            EXPECT_EQ(readBack.StopBits, framing.dcb.StopBits);
        }
        const std::string ptyKeeps = PtyFraming(pair.Path(0));
        remote.Close(port);

        // The same framing on the same pty through the local layer: its read-back is the tty's.
        const comm::PortHandle tty = local.Open(Wide(pair.Path(0)));
        ASSERT_NE(tty, comm::InvalidPortHandle) << "error " << local.LastOsError();
        const bool localKeepsIt = local.SetState(tty, framing.dcb);
        local.Close(tty);
        RecordProperty(framing.name, std::string("ser2net answers ") + (serverKeepsIt ? "kept" : "refused") +
                                         ", the pty keeps " + ptyKeeps + ", the local layer " +
                                         (localKeepsIt ? "keeps it" : "refuses it"));
    }
}

// ser2net 4.3.11's serial device never clears mark/space once set: on the same connection ODD is
// then answered MARK. The port refuses that answer, reads back what the server said, and a fresh
// connection (as every run makes) is not touched by it.
TEST_F(Ser2netTest, AParityTheServerAnswersOtherwiseIsRefused) {
    PtyPair pair(m_folder.Path());
    ASSERT_TRUE(pair.Ok()) << "socat made no pty pair";
    Ser2net server(m_folder.Path(), {pair.Path(0)});
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen:\n" << server.Log();
    comm::Rfc2217Ports remote;
    comm::PortHandle port = remote.Open(server.WideName(0));
    ASSERT_NE(port, comm::InvalidPortHandle) << "error " << remote.LastOsError();
    ASSERT_TRUE(remote.SetState(port, Framing(9600, 8, comm::MARKPARITY, comm::ONESTOPBIT)));
    EXPECT_FALSE(remote.SetState(port, Framing(9600, 8, comm::ODDPARITY, comm::ONESTOPBIT)));
    EXPECT_EQ(remote.LastOsError(), platform::net::Codes().invalidParameter);
    comm::Dcb readBack;
    ASSERT_TRUE(remote.GetState(port, &readBack));
    EXPECT_EQ(readBack.Parity, comm::MARKPARITY);
    remote.Close(port);

    port = remote.Open(server.WideName(0));
    ASSERT_NE(port, comm::InvalidPortHandle) << "error " << remote.LastOsError();
    EXPECT_TRUE(remote.SetState(port, Framing(9600, 8, comm::ODDPARITY, comm::ONESTOPBIT)));
    remote.Close(port);
}

// A port another client holds: ser2net agrees the option, says "Port already in use" and hangs up.
// The second client's open fails as held, and the doctor's probe says so with the server's words.
TEST_F(Ser2netTest, APortAnotherClientHoldsIsHeld) {
    PtyPair pair(m_folder.Path());
    ASSERT_TRUE(pair.Ok()) << "socat made no pty pair";
    Ser2net server(m_folder.Path(), {pair.Path(0)});
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen:\n" << server.Log();
    comm::Rfc2217Ports station, other;
    const comm::PortHandle held = station.Open(server.WideName(0));
    ASSERT_NE(held, comm::InvalidPortHandle) << "error " << station.LastOsError();

    EXPECT_EQ(other.Open(server.WideName(0)), comm::InvalidPortHandle);
    EXPECT_EQ(other.LastOsError(), platform::net::Codes().inUse);
    const comm::RemoteProbe probe = comm::ProbeRemotePort(server.WideName(0));
    EXPECT_EQ(probe.result, comm::RemoteProbe::Result::Held) << probe.detail;
    EXPECT_NE(probe.detail.find("Port already in use"), std::string::npos) << probe.detail;
    station.Close(held);
}

// The last line of quintara-cli's output (the dialog's status text at the end) and the progress
// line before it (the bars where the sequence stopped).
struct Ending {
    std::string last;
    std::string bars;
};
Ending EndingOf(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    Ending ending;
    if (lines.empty()) return ending;
    ending.last = lines.back();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t bars = line->rfind(" | ");
        if (bars != std::string::npos) {
            ending.bars = line->substr(0, bars);
            break;
        }
    }
    return ending;
}

// quintara-cli on one pty pair twice: the ptys named by their paths, then served by ser2net and
// named rfc2217://. Where the server reports every setting as the pty keeps it, the two runs end
// alike: the same exit code, status text and bars. ser2net 4.3.11 answers the 7-bit run's setting
// as kept on a pty that keeps 8 bits, so there the remote run goes past the local run's failure
// (the data-bits stage) through every data stage, and fails where a pty cannot pass either way:
// the flow-control stage, since a pty has no modem lines.
TEST_F(Ser2netTest, TheCliEndsOnRemotePortsWhereItEndsOnTheSamePtysLocally) {
    PtyPair pair(m_folder.Path());
    ASSERT_TRUE(pair.Ok()) << "socat made no pty pair";
    const clitest::Outcome local = clitest::RunCli("--dut " + pair.Path(0) + " --partner " + pair.Path(1));
    Ser2net server(m_folder.Path(), {pair.Path(0), pair.Path(1)});
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen:\n" << server.Log();
    const clitest::Outcome remote = clitest::RunCli("--dut " + server.Name(0) + " --partner " + server.Name(1));
    const Ending localEnd = EndingOf(local.output), remoteEnd = EndingOf(remote.output);

    // The local run: a pty refuses 7 bits.
    EXPECT_EQ(local.exitCode, 1) << local.output;
    EXPECT_EQ(localEnd.last, "DUT Failed Data Bits Test Procedures") << local.output;
    EXPECT_EQ(remote.exitCode, local.exitCode) << remote.output;

    const int answer = ServerAnswer(server.Port(0), 2, 7);
    ASSERT_GE(answer, 0) << "ser2net did not answer\n" << server.Log();
    if (answer != 7 || PtyFraming(pair.Path(0)).rfind("7", 0) == 0) {
        EXPECT_EQ(remoteEnd.last, localEnd.last) << remote.output;
        EXPECT_EQ(remoteEnd.bars, localEnd.bars) << remote.output;
    } else {
        RecordProperty("server", "answers 7 data bits on a pty that keeps 8");
        EXPECT_EQ(remoteEnd.last, "DUT Failed Flow Control Test Procedures") << remote.output;
        EXPECT_EQ(remoteEnd.bars,
                  "baud 100% | data 100% | parity 100% | stop 100% | flow   0% | y-cable   0% | memory   0%")
            << remote.output;
    }
}

}  // namespace
