// The pre-flight check of remote ports on 127.0.0.1: a port nobody listens on, servers of the
// test's own that say nothing, refuse the COM-PORT-OPTION or hang up at once, and a real ser2net
// serving socat pty pairs, one of its ports held by a first client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/doctor.h"
#include "cli/doctor_checks.h"
#include "cli/doctor_remote.h"
#include "platform/comm/rfc2217.h"
#include "platform/net/socket.h"
#include "tests/support/findings.h"
#include "tests/support/ser2net.h"

namespace {

namespace doctor = cli::doctor;
namespace net = platform::net;
using cli::DoctorFinding;
using doctortest::Saying;
using doctortest::Texts;
using platform::comm::RemoteProbe;

constexpr std::uint8_t kIac = 255, kWill = 251, kWont = 252, kDo = 253, kDont = 254, kComPort = 44;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string RemoteName(std::uint16_t port) { return "rfc2217://127.0.0.1:" + std::to_string(port); }

// A server on 127.0.0.1 that is not an RFC 2217 server: each connection gets `serve`, on a thread
// of its own; the connections are held until the server goes.
class ScriptedServer {
public:
    using Serve = std::function<void(net::TcpStream&)>;
    explicit ScriptedServer(Serve serve) : m_serve(std::move(serve)) {
        m_listener = net::TcpListener::Listen("127.0.0.1", 0);
        if (m_listener == nullptr) return;
        m_accepting = std::thread([this] {
            while (std::unique_ptr<net::TcpStream> stream = m_listener->Accept()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                net::TcpStream& client = *stream;
                m_streams.push_back(std::move(stream));
                m_threads.emplace_back([this, &client] { m_serve(client); });
            }
        });
    }
    ~ScriptedServer() {
        if (m_listener != nullptr) m_listener->Shutdown();
        if (m_accepting.joinable()) m_accepting.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& stream : m_streams) stream->Shutdown();
        for (auto& thread : m_threads) thread.join();
    }
    std::uint16_t Port() const { return m_listener != nullptr ? m_listener->Port() : 0; }

private:
    Serve m_serve;
    std::unique_ptr<net::TcpListener> m_listener;
    std::thread m_accepting;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<net::TcpStream>> m_streams;
    std::vector<std::thread> m_threads;
};

// Reads what the client sends until it goes, saying nothing.
void SaysNothing(net::TcpStream& client) {
    std::uint8_t buffer[256];
    while (client.Receive(buffer, sizeof(buffer)) > 0) {
    }
}

// A telnet server without the COM-PORT-OPTION: it refuses the option whichever way it is asked.
void RefusesComPortOption(net::TcpStream& client) {
    std::vector<std::uint8_t> seen;
    std::uint8_t buffer[256];
    std::ptrdiff_t n = 0;
    while ((n = client.Receive(buffer, sizeof(buffer))) > 0) {
        seen.insert(seen.end(), buffer, buffer + n);
        for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
            if (seen[i] != kIac || seen[i + 2] != kComPort) continue;
            if (seen[i + 1] == kWill) {
                const std::uint8_t no[] = {kIac, kDont, kComPort};
                client.Send(no, sizeof(no));
            } else if (seen[i + 1] == kDo) {
                const std::uint8_t no[] = {kIac, kWont, kComPort};
                client.Send(no, sizeof(no));
            }
            seen[i] = 0;  // answered once
        }
    }
}

// Takes the connection and closes it at once, as a server whose port another client has.
void HangsUp(net::TcpStream& client) { client.Shutdown(); }

// A loopback port nobody listens on: one the system gave a listener that is gone.
std::uint16_t PortNobodyListensOn() {
    std::unique_ptr<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1", 0);
    return listener != nullptr ? listener->Port() : 0;
}

// What the check said of one port: its findings and its lines.
struct Checked {
    std::vector<DoctorFinding> findings;
    std::string out;
};

Checked Check(const std::string& name) {
    Checked checked;
    std::ostringstream out;
    doctor::Report report(out);
    doctor::CheckRemotePort("DUT " + name, Wide(name), report);
    checked.findings = report.Findings();
    checked.out = out.str();
    return checked;
}

// Each way a server on this computer can fail the station is one finding, with its fix.
TEST(DoctorRemotePorts, EachServerThatWouldFailTheRunIsAProblemWithItsFix) {
    ScriptedServer silent(SaysNothing);
    ScriptedServer refusing(RefusesComPortOption);
    ScriptedServer hangingUp(HangsUp);
    const std::uint16_t nobody = PortNobodyListensOn();
    ASSERT_NE(silent.Port(), 0);
    ASSERT_NE(refusing.Port(), 0);
    ASSERT_NE(hangingUp.Port(), 0);
    ASSERT_NE(nobody, 0);
    struct Case {
        const char* what;
        std::string name;
        std::string problem;  // what the one finding says
        std::vector<std::string> fix;
    };
    const std::vector<Case> cases{
        {"nobody listens", RemoteName(nobody), "nothing listens at 127.0.0.1:" + std::to_string(nobody),
         {"start ser2net on 127.0.0.1", "accepter: telnet(rfc2217),tcp," + std::to_string(nobody)}},
        {"a plain TCP server that says nothing", RemoteName(silent.Port()), "does not speak RFC 2217",
         {"accepter must be telnet(rfc2217),tcp,", "telnet(rfc2217),tcp," + std::to_string(silent.Port())}},
        {"a telnet server that refuses option 44", RemoteName(refusing.Port()), "does not speak RFC 2217",
         {"accepter must be telnet(rfc2217),tcp,"}},
        {"a server that hangs up at once", RemoteName(hangingUp.Port()), "another client holds it, or the server",
         {"close the other client", "kickolduser: true", "plug the bridge in at the rack"}},
        {"no port", "rfc2217://127.0.0.1", "is not a remote port name", {"rfc2217://HOST:PORT"}},
        {"no host", "rfc2217://:4001", "is not a remote port name", {"rfc2217://HOST:PORT"}},
        {"a port past 65535", "rfc2217://127.0.0.1:65536", "is not a remote port name", {"rfc2217://HOST:PORT"}},
        {"an unclosed bracket", "rfc2217://[::1:4001", "is not a remote port name", {"in brackets"}},
    };
    for (const Case& c : cases) {
        const Checked checked = Check(c.name);
        ASSERT_EQ(checked.findings.size(), 1u) << c.what << ":\n" << checked.out;
        const DoctorFinding& finding = checked.findings[0];
        EXPECT_EQ(finding.problem.rfind("DUT " + c.name, 0), 0u) << c.what << ": " << finding.problem;
        EXPECT_NE(finding.problem.find(c.problem), std::string::npos) << c.what << ": " << finding.problem;
        for (const std::string& fix : c.fix)
            EXPECT_NE(finding.fix.find(fix), std::string::npos) << c.what << ": " << finding.fix;
        EXPECT_NE(checked.out.find("problem: " + finding.problem + "\n  fix: " + finding.fix + "\n"), std::string::npos)
            << c.what << ":\n" << checked.out;
        EXPECT_EQ(checked.out.find("ok: "), std::string::npos) << c.what << ":\n" << checked.out;
    }
}

// What loopback cannot make (a host that does not answer, a name nobody resolves), read from the
// probe's findings as they would come.
TEST(DoctorRemotePorts, WhatTheProbeFoundReadsAsItsFix) {
    const net::SystemCodes& codes = net::Codes();
    auto probe = [](RemoteProbe::Result result, std::uint32_t osError, std::string detail = "",
                    std::string signature = "") {
        RemoteProbe found;
        found.result = result;
        found.osError = osError;
        found.detail = std::move(detail);
        found.signature = std::move(signature);
        return found;
    };
    struct Case {
        const char* what;
        std::string name;
        RemoteProbe probe;
        std::string said;  // the line printed, from its start
        std::vector<std::string> fix;  // empty: no finding
    };
    const std::vector<Case> cases{
        {"a host that does not answer", "rfc2217://[fd00::5]:4001", probe(RemoteProbe::Result::NotReached, codes.timedOut),
         "problem: P rfc2217://[fd00::5]:4001: [fd00::5]:4001 does not answer", {"firewall", "TCP port 4001"}},
        {"a host name nobody knows", "rfc2217://rack7:4001", probe(RemoteProbe::Result::NotReached, codes.notFound),
         "problem: P rfc2217://rack7:4001: the host name rack7 is not known here", {"getent hosts rack7"}},
        {"another network error", "rfc2217://rack7:4001", probe(RemoteProbe::Result::NotReached, codes.connectionReset),
         "problem: P rfc2217://rack7:4001: rack7:4001 cannot be reached", {"ping rack7"}},
        {"the rack's bridge is gone", "rfc2217://rack7:4001",
         probe(RemoteProbe::Result::Held, 0, "Device open failure: Value or file not found"),
         "problem: P rfc2217://rack7:4001: the server at rack7:4001 cannot open its serial device (it said \"Device "
         "open failure",
         {"plug the bridge in at the rack", "serialdev,/dev/serial/by-id/"}},
        {"in use, as ser2net says it", "rfc2217://rack7:4001", probe(RemoteProbe::Result::Held, 0, "Port already in use"),
         "problem: P rfc2217://rack7:4001: another client holds it: the server at rack7:4001 closed the connection (it "
         "said \"Port already in use\")",
         {"kickolduser: true"}},
        {"a hang-up without a word", "rfc2217://rack7:4001", probe(RemoteProbe::Result::Held, 0),
         "problem: P rfc2217://rack7:4001: another client holds it, or the server cannot open its device",
         {"kickolduser: true", "plug the bridge in at the rack"}},
        {"a server that answers", "rfc2217://rack7:4001", probe(RemoteProbe::Result::Answers, 0, "", "ser2net"),
         "ok: P rfc2217://rack7:4001: the server at rack7:4001 answers and speaks RFC 2217 (ser2net)", {}},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        doctor::Report report(out);
        doctor::ReportRemoteProbe("P " + c.name, Wide(c.name), c.probe, report);
        EXPECT_EQ(out.str().rfind(c.said, 0), 0u) << c.what << ":\n" << out.str();
        if (c.fix.empty()) {
            EXPECT_TRUE(report.Findings().empty()) << c.what << ": " << Texts(report.Findings());
            continue;
        }
        ASSERT_EQ(report.Findings().size(), 1u) << c.what << ":\n" << out.str();
        for (const std::string& fix : c.fix)
            EXPECT_NE(report.Findings()[0].fix.find(fix), std::string::npos) << c.what << ": " << report.Findings()[0].fix;
    }
}

// The station's own ports decide what else is looked at: with every port remote the bridges are at
// the rack and this computer's USB bus is not searched; with a local port among them it is.
TEST(DoctorRemotePorts, TheBridgesAreLookedForOnlyWhenAPortIsLocal) {
    const std::uint16_t nobody = PortNobodyListensOn();
    ASSERT_NE(nobody, 0);
    const std::wstring remote = Wide(RemoteName(nobody));
    doctor::Surroundings around;
    ser2nettest::Folder emptyProc;
    around.procRoot = emptyProc.Path();
    struct Case {
        const char* what;
        std::vector<cli::DoctorPort> ports;
        bool bridgesLookedFor;
        std::size_t unreached;  // findings of the remote port
    };
    const std::vector<Case> cases{
        {"every port remote", {{"DUT", remote}, {"partner", remote}}, false, 2},
        {"a local port among them", {{"DUT", remote}, {"partner", L"/dev/null"}}, true, 1},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        const std::vector<DoctorFinding> findings = doctor::RunDoctor({c.ports}, around, out);
        EXPECT_EQ(Saying(findings, "nothing listens at 127.0.0.1:" + std::to_string(nobody)).size(), c.unreached)
            << c.what << ": " << Texts(findings);
        const bool said = out.str().find("ok: every port is remote: the bridges are at the rack") != std::string::npos;
        // Without a bridge on this computer the look ends in a problem; with one, in an ok line.
        const bool looked = out.str().find("bridge with USB IDs") != std::string::npos ||
                            out.str().find("the bridge ") != std::string::npos ||
                            out.str().find("the USB devices cannot be listed") != std::string::npos;
        EXPECT_EQ(said, !c.bridgesLookedFor) << c.what << ":\n" << out.str();
        EXPECT_EQ(looked, c.bridgesLookedFor) << c.what << ":\n" << out.str();
    }
}

// A real ser2net serving ptys that socat joins in pairs, as a rack serves its bridges.
class DoctorAgainstSer2net : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ser2nettest::MissingTools();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_FALSE(folder.Path().empty());
    }

    ser2nettest::Folder folder;
};

// `text` with each "PORT" made `port`: the lines the check prints name the port ser2net was given.
std::string WithPort(std::string text, std::uint16_t port) {
    for (std::size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at))
        text.replace(at, 4, std::to_string(port));
    return text;
}

TEST_F(DoctorAgainstSer2net, EachConnectionOfARackIsFoundAsItIs) {
    const std::string dir = folder.Path();
    std::vector<std::unique_ptr<ser2nettest::PtyPair>> pairs;
    for (const char* pair : {"1", "2", "3"}) {
        pairs.push_back(std::make_unique<ser2nettest::PtyPair>(dir, pair));
        ASSERT_TRUE(pairs.back()->Ok()) << "socat made no pty pair";
    }
    auto pty = [&](int pair, int side) { return pairs[static_cast<std::size_t>(pair)]->Path(side); };
    struct Case {
        const char* what;
        ser2nettest::Connection connection;  // in ser2net.yaml, for the port
        std::string said;                    // the line the check prints, after the label
        std::vector<std::string> fix;        // empty: no finding
    };
    const std::string rfc2217 = ser2nettest::kRfc2217Accepter;
    const std::vector<Case> cases{
        {"a free port", {pty(0, 0)}, ": the server at 127.0.0.1:PORT answers and speaks RFC 2217", {}},
        {"a port a first client holds", {pty(0, 1)}, ": another client holds it",
         {"close the other client", "kickolduser: true"}},
        {"a port a first client holds, with kickolduser", {pty(1, 0), rfc2217, {"kickolduser: true"}},
         ": the server at 127.0.0.1:PORT answers and speaks RFC 2217", {}},
        {"a telnet accepter without rfc2217", {pty(1, 1), "telnet,tcp"},
         ": the server at 127.0.0.1:PORT does not speak RFC 2217", {"telnet(rfc2217),tcp,PORT"}},
        {"a plain tcp accepter", {pty(2, 0), "tcp"}, ": the server at 127.0.0.1:PORT does not speak RFC 2217",
         {"telnet(rfc2217),tcp,PORT"}},
        {"a bridge gone from the rack", {dir + "/gone"},
         ": the server at 127.0.0.1:PORT cannot open its serial device", {"plug the bridge in at the rack"}},
    };
    std::vector<ser2nettest::Connection> connections;
    for (const Case& c : cases) connections.push_back(c.connection);
    ser2nettest::Ser2net server(dir, connections);
    ASSERT_TRUE(server.Ok()) << "ser2net did not listen on its ports:\n" << server.Log() << "\n" << server.Yaml();
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < cases.size(); ++i) ports.push_back(server.Port(i));

    // The first clients, on the ports that are held: this program's own remote port layer.
    platform::comm::Rfc2217Ports firstClients;
    const platform::comm::PortHandle held = firstClients.Open(Wide(RemoteName(ports[1])));
    ASSERT_NE(held, platform::comm::InvalidPortHandle) << "error " << firstClients.LastOsError() << "\n" << server.Log();
    const platform::comm::PortHandle kicked = firstClients.Open(Wide(RemoteName(ports[2])));
    ASSERT_NE(kicked, platform::comm::InvalidPortHandle) << "error " << firstClients.LastOsError() << "\n" << server.Log();

    std::vector<cli::DoctorPort> station;
    for (std::size_t i = 0; i < cases.size(); ++i) station.push_back({"port" + std::to_string(i), Wide(RemoteName(ports[i]))});
    doctor::Surroundings around;
    around.procRoot = folder.Path();  // no processes: only the remote checks speak
    std::ostringstream out;
    const std::vector<DoctorFinding> findings = doctor::RunDoctor({station}, around, out);
    const std::string text = out.str();

    std::size_t problems = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string label = "port" + std::to_string(i) + " " + RemoteName(ports[i]);
        const std::string line = (c.fix.empty() ? "ok: " : "problem: ") + label + WithPort(c.said, ports[i]);
        EXPECT_NE(text.find(line), std::string::npos) << c.what << ": " << line << "\n" << text << server.Log();
        if (c.fix.empty()) continue;
        ++problems;
        const std::vector<DoctorFinding> found = Saying(findings, label + ":");
        ASSERT_EQ(found.size(), 1u) << c.what << ":\n" << text;
        for (const std::string& fix : c.fix)
            EXPECT_NE(found[0].fix.find(WithPort(fix, ports[i])), std::string::npos) << c.what << ": " << found[0].fix;
    }
    EXPECT_EQ(findings.size(), problems) << Texts(findings);
    // ser2net says why it hung up, and the check passes it on.
    EXPECT_NE(text.find("(it said \"Port already in use\")"), std::string::npos) << text;

    // kickolduser: the check's own connection took the port from the first client, whose port is gone.
    std::uint32_t status = 0;
    EXPECT_FALSE(firstClients.GetModemStatus(kicked, &status)) << "the first client still has the port";
    EXPECT_TRUE(firstClients.GetModemStatus(held, &status)) << "error " << firstClients.LastOsError();
    firstClients.Close(held);
    firstClients.Close(kicked);
}

}  // namespace
