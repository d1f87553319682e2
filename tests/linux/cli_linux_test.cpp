// quintara-cli on this computer's own port layer: a port named by its device path, and the hint
// for a port this user may not open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/doctor.h"
#include "cli/linuxports.h"
#include "tests/support/holder.h"
#include "tests/support/run_cli.h"
#include "tests/support/ser2net.h"
#include "tests/support/tempdir.h"

namespace {

using clitest::Outcome;
using clitest::RunCli;

// A pseudo-terminal whose far end sends back all it gets, as a loopback plug would; `delay` late.
class EchoingPty {
public:
    explicit EchoingPty(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        char name[128] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return;
        m_path = name;
        m_echo = std::thread([this, delay] {
            std::array<unsigned char, 256> buffer{};
            while (!m_stop.load()) {
                pollfd ready{m_master, POLLIN, 0};
                if (poll(&ready, 1, 20) <= 0) continue;
                const ssize_t n = read(m_master, buffer.data(), buffer.size());
                // EIO while nobody has the far end open.
                if (n <= 0) continue;
                std::this_thread::sleep_for(delay);
                if (write(m_master, buffer.data(), static_cast<std::size_t>(n)) != n) continue;
            }
        });
    }
    ~EchoingPty() {
        m_stop.store(true);
        if (m_echo.joinable()) m_echo.join();
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }
    const std::string& Path() const { return m_path; }

private:
    int m_master = -1, m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_echo;
};

TEST(CliOnThisComputer, RunsOnAPortNamedByItsDevicePath) {
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    // A pty takes every rate but only 8 data bits: the baud-rate stage passes end to end through
    // the termios layer, and the data-bits stage fails as the port refuses 7 bits.
    const Outcome outcome = RunCli("--dut " + pty.Path() + " --loopback");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("baud 100% | data"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("DUT Failed Data Bits Test Procedures"), std::string::npos) << outcome.output;
    // A pty is no CDC-ACM port: the run starts without a warning.
    EXPECT_EQ(outcome.output.find("quintara-cli: warning:"), std::string::npos) << outcome.output;
}

TEST(CliOnThisComputer, RefusesAPortOptionThatNamesNoPort) {
    const Outcome outcome = RunCli("--dut ttyUSB0 --loopback");
    EXPECT_EQ(outcome.exitCode, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("ttyUSB0 is neither a COM name nor a device path"), std::string::npos)
        << outcome.output;
}

// A port given that is not there: the station is not ready (exit 3) and nothing is tested; the
// doctor's finding names the port as the user gave it, its COM name beside a device path.
TEST(CliOnThisComputer, APortGivenThatIsNotThereIsNotReady) {
    if (access("/dev/ttyUSB63", F_OK) == 0) GTEST_SKIP() << "this computer has a /dev/ttyUSB63";
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    const std::string byId = "/dev/serial/by-id/usb-Nobody_No_Such_Bridge_X0-if00-port0";
    struct Case {
        std::string arguments;
        std::string problem;
        std::string waited;  // the progress line's notice; empty: none
    };
    const Case cases[] = {
        {"--dut /dev/ttyUSB63 --loopback", "DUT COM96 (/dev/ttyUSB63) is not present", ""},
        {"--dut COM96 --loopback", "DUT COM96 (/dev/ttyUSB63) is not present", ""},
        {"--dut " + byId + " --loopback", "DUT " + byId + " is not present", ""},
        {"--dut " + pty.Path() + " --partner /dev/ttyUSB63", "partner COM96 (/dev/ttyUSB63) is not present", ""},
        {"--dut /dev/ttyUSB63 --loopback --wait-for-ports=1", "DUT COM96 (/dev/ttyUSB63) is not present",
         "waiting up to 1 s for DUT /dev/ttyUSB63 to arrive"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunCli(c.arguments);
        EXPECT_EQ(outcome.exitCode, 3) << c.arguments << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find("quintara-cli: " + c.problem +
                                      "\n  fix: plug the DUT in, or name a port that is there"),
                  std::string::npos)
            << c.arguments << "\n" << outcome.output;
        if (c.waited.empty())
            EXPECT_EQ(outcome.output.find("waiting up to"), std::string::npos) << c.arguments << "\n" << outcome.output;
        else
            EXPECT_NE(outcome.output.find(c.waited), std::string::npos) << c.arguments << "\n" << outcome.output;
        EXPECT_EQ(outcome.output.find("baud "), std::string::npos) << c.arguments << ": a sequence ran\n" << outcome.output;
    }
}

// A DUT plugged in after the runner has started: the device path the station gives (here a link
// to a pty) appears 3 s after the start. --wait-for-ports waits for it and the sequence runs on
// it as far as a pty lets it (every rate at 8 data bits; a pty refuses 7); without the option
// the runner does not wait.
TEST(CliOnThisComputer, WaitsForAPortThatArrivesAfterItStarts) {
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    testsupport::TempDir dir("cli-late-port");
    ASSERT_FALSE(dir.Path().empty());
    const std::string link = dir.Path() + "/dut";

    const Outcome without = RunCli("--dut " + link + " --loopback");
    EXPECT_EQ(without.exitCode, 3) << without.output;
    EXPECT_NE(without.output.find("DUT " + link + " is not present"), std::string::npos) << without.output;

    std::thread plugIn([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (symlink(pty.Path().c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink: " << std::strerror(errno);
    });
    const Outcome with = RunCli("--dut " + link + " --loopback --wait-for-ports");
    plugIn.join();
    EXPECT_EQ(with.exitCode, 1) << with.output;
    EXPECT_NE(with.output.find("waiting up to 30 s for DUT " + link + " to arrive"), std::string::npos) << with.output;
    EXPECT_NE(with.output.find("baud 100% | data"), std::string::npos) << with.output;
    EXPECT_NE(with.output.find("DUT Failed Data Bits Test Procedures"), std::string::npos) << with.output;
}

TEST(CliOnThisComputer, DevicePathsOfNumberedTtysAreTheirComNames) {
    EXPECT_EQ(cli::PortEntryFor(L"COM34"), L"COM34");
    EXPECT_EQ(cli::PortEntryFor(L"/dev/pts/3"), L"/dev/pts/3");
    EXPECT_FALSE(cli::PortEntryFor(L"ttyS0"));
}

TEST(CliOnThisComputer, APortHeldByAnotherProcessNamesThatProcess) {
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    // This process holds the port too, but a listing speaks of the others.
    EXPECT_TRUE(cli::HoldersOf(pty.Path()).empty());

    holdertest::Holder holder(pty.Path());
    ASSERT_TRUE(holder.Holding());
    const pid_t child = holder.Pid();
    const std::vector<std::string> holders = cli::HoldersOf(pty.Path());
    holder.End();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].rfind(std::to_string(child) + " (", 0), 0u) << holders[0];
}

// Why a port could not be opened names the group of the device file. Root may open anything, so
// as root the check runs in a child that has dropped to the unprivileged user.
TEST(CliOnThisComputer, APortThisUserMayNotOpenGetsTheGroupToJoin) {
    char dir[] = "/tmp/quintara-perm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string device = std::string(dir) + "/ttyUSB7";
    const int fd = open(device.c_str(), O_CREAT | O_WRONLY, 0660);
    ASSERT_GE(fd, 0);
    close(fd);
    const gid_t gid = getegid() == 0 ? 0 : getegid();
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(chmod(device.c_str(), geteuid() == 0 ? 0660 : 0000), 0);
    const group* owner = getgrgid(gid);
    const std::string groupName = owner != nullptr ? owner->gr_name : std::to_string(gid);

    const std::optional<std::string> text = holdertest::AsUnprivileged([&] {
        const std::vector<cli::DoctorFinding> findings =
            cli::CheckPortsOf({{{"DUT", std::wstring(device.begin(), device.end())}}});
        std::string found;
        for (const cli::DoctorFinding& finding : findings) found += finding.problem + "\n" + finding.fix + "\n";
        return found;
    });
    unlink(device.c_str());
    rmdir(dir);
    ASSERT_TRUE(text.has_value()) << "the child could not drop to the unprivileged user, or died";
    EXPECT_NE(text->find("DUT " + device), std::string::npos) << *text;
    EXPECT_NE(text->find("join the group '" + groupName + "'"), std::string::npos) << *text;
}

// The pre-flight check as a station runs it, on a pty this test holds open, on a computer with
// no bridge: three problems, each named, and exit code 3.
TEST(CliOnThisComputer, TheDoctorNamesWhatIsNotReady) {
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    const Outcome outcome = RunCli("--doctor --dut " + pty.Path());
    EXPECT_EQ(outcome.exitCode, 3) << outcome.output;
    for (const std::string& problem :
         {"problem: DUT " + pty.Path() + " is a pseudo-terminal with no modem lines",
          "problem: DUT " + pty.Path() + " is held open by process " + std::to_string(getpid()),
          std::string("problem: no bridge with USB IDs")}) {
        EXPECT_NE(outcome.output.find(problem), std::string::npos) << problem << "\n" << outcome.output;
    }
    EXPECT_NE(outcome.output.find("ok: DUT " + pty.Path() + ": you may read and write it"), std::string::npos)
        << outcome.output;
}

// A station against a rack whose server is not running: the doctor names the remote port with its
// fix (and looks for no bridge on this computer's bus, since the bridges are at the rack), and a
// run that cannot open it is not ready, with the same finding.
TEST(CliOnThisComputer, ARemotePortNobodyServesIsNotReady) {
    // Held for the test, so that no ser2net of a test beside this one is given it meanwhile.
    const ser2nettest::FreePorts nobody(1);
    ASSERT_TRUE(nobody.Ok());
    const std::uint16_t port = nobody.Port(0);
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
    const std::string finding = "DUT " + name + ": nothing listens at 127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string arguments;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {"the doctor", "--doctor --dut " + name, {"problem: " + finding, "  fix: start ser2net on 127.0.0.1"}},
        {"a run", "--dut " + name + " --loopback",
         {"Unable to Open Device 1 OR Device 2", "quintara-cli: " + finding, "  fix: start ser2net on 127.0.0.1"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunCli(c.arguments);
        EXPECT_EQ(outcome.exitCode, 3) << c.what << ":\n" << outcome.output;
        for (const std::string& said : c.said)
            EXPECT_NE(outcome.output.find(said), std::string::npos) << c.what << ": " << said << "\n" << outcome.output;
        EXPECT_EQ(outcome.output.find("no bridge"), std::string::npos) << c.what << ":\n" << outcome.output;
    }
}

// A run whose port another process holds is the station's problem, not the DUT's: exit code 3.
TEST(CliOnThisComputer, ARunThatCannotOpenAHeldPortIsNotReady) {
    EchoingPty pty;
    ASSERT_FALSE(pty.Path().empty());
    const int held = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Outcome outcome = RunCli("--dut " + pty.Path() + " --loopback");
    close(held);
    EXPECT_EQ(outcome.exitCode, 3) << outcome.output;
    EXPECT_NE(outcome.output.find("Unable to Open Device 1 OR Device 2"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("is held open by process " + std::to_string(getpid())), std::string::npos)
        << outcome.output;
}

// A station stops the runner with SIGINT or SIGTERM mid-run: the sequence is paused and ends as
// interrupted, its run is in the report, the exit code is the shell's, and the port is free.
TEST(CliOnThisComputer, ASignalMidRunEndsTheSequenceAsInterruptedAndWritesTheReport) {
    for (const auto& [signal, exitCode] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        // The loopback answers each message after 300 ms, so the baud-rate run lasts about 2 s.
        EchoingPty pty(std::chrono::milliseconds(300));
        ASSERT_FALSE(pty.Path().empty());
        char dir[] = "/tmp/quintara-signal-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string output = std::string(dir) + "/output", report = std::string(dir) + "/report.json";

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> words = {QUINTARA_CLI, "--dut", pty.Path(), "--loopback", "--report", report};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, QUINTARA_CLI, &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);

        auto said = [&] {
            std::ifstream in(output);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        // Mid-run: the first rate has passed, six are to come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (said().find("Successfully Completed for 9600 Bauds") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(said().find("Successfully Completed for 9600 Bauds"), std::string::npos) << said();
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << said();
        EXPECT_EQ(WEXITSTATUS(status), exitCode) << said();
        EXPECT_EQ(said().find("Successfully Completed for 115200 Bauds"), std::string::npos) << said();

        std::ifstream in(report);
        std::stringstream json;
        json << in.rdbuf();
        // The sequence and its one run, both interrupted, the run with the rates it did.
        const std::string text = json.str();
        const std::size_t sequence = text.find("\"number\":1,");
        ASSERT_NE(sequence, std::string::npos) << text;
        EXPECT_EQ(text.find("\"result\":\"interrupted\"", sequence), text.find("\"result\":", sequence)) << text;
        const std::size_t run = text.find("\"stage_name\":\"Baud Rate Test\"");
        ASSERT_NE(run, std::string::npos) << text;
        EXPECT_NE(text.find("\"result\":\"interrupted\"", run), std::string::npos) << text;
        EXPECT_NE(text.find("{\"baud\":9600,\"passed\":true", run), std::string::npos) << text;
        EXPECT_EQ(text.find("\"stage_name\":\"Data Bits Test\""), std::string::npos) << text;

        const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is still locked";
        close(fd);
        for (const std::string& file : {output, report}) unlink(file.c_str());
        rmdir(dir);
    }
}

}  // namespace
