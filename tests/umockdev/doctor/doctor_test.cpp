// The pre-flight check of the USB bus on an emulated one: whether a bridge with the build-constant
// IDs is there, whether its /dev/bus/usb node lets the user in and is as the package's udev rule
// makes it; and what udev says of the ports: a DUT on cdc_acm, two ports with one by-id name.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridgeconstants.h"
#include "cli/doctor.h"
#include "cli/doctor_checks.h"
#include "tests/support/findings.h"
#include "tests/support/tempdir.h"
#include "testbed.h"

namespace {

using cli::DoctorFinding;
namespace doctor = cli::doctor;

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);
    return text;
}

const std::string kVendor = Hex4(BRIDGE_VENDOR_ID);
const std::string kProduct = Hex4(BRIDGE_PRODUCT_ID);

using doctortest::Saying;
using doctortest::Texts;

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("quintara-doctor-rules") {}
};

// The package's rule line for the bridge's node, as the fix writes it.
const std::string kRule = "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + kVendor +
                          "\", ATTR{idProduct}==\"" + kProduct + "\", MODE=\"0660\", GROUP=\"" +
                          std::string(BridgeDeviceGroup) + "\"";
const std::string kReload = "sudo udevadm control --reload && sudo udevadm trigger";

using DoctorOnUsb = umocktest::TestbedTest;

// The converters' ttys are made without their /dev nodes: the testbed backs a node with a pty
// that realpath() under the preload library does not survive, and a port check resolves links.
TEST_F(DoctorOnUsb, ABusWithoutTheBridgeSaysSoWithTheIds) {
    // A converter of other IDs, and one that shares only the vendor.
    testbed.AddUsbSerial(0, {}, false);
    testbed.AddUsbSerial(1, {kVendor, Hex4(BRIDGE_PRODUCT_ID ^ 1u), "Halvern", "Other", ""}, false);
    std::ostringstream out;
    const std::vector<DoctorFinding> findings = cli::RunDoctor({}, out);
    const std::string ids = kVendor + ":" + kProduct;
    const std::vector<DoctorFinding> found = Saying(findings, "no bridge with USB IDs " + ids + " is present");
    ASSERT_EQ(found.size(), 1u) << out.str();
    EXPECT_EQ(found[0].fix, "plug the DUT in (check the cable; lsusb -d " + ids + ")");
    EXPECT_NE(out.str().find("problem: " + found[0].problem + "\n  fix: " + found[0].fix + "\n"), std::string::npos)
        << out.str();
    // The ports are every one the port lists know; without its node, a port is not there to open.
    EXPECT_EQ(Saying(findings, "COM33 (/dev/ttyUSB0) is not present").size(), 1u) << out.str();
    EXPECT_EQ(Saying(findings, "COM34 (/dev/ttyUSB1) is not present").size(), 1u) << out.str();
}

TEST_F(DoctorOnUsb, NoPortsAtAllIsAProblem) {
    std::ostringstream out;
    const std::vector<DoctorFinding> findings = cli::RunDoctor({}, out);
    EXPECT_EQ(Saying(findings, "no serial ports are present").size(), 1u) << out.str();
}

TEST_F(DoctorOnUsb, ABridgeWithTheBuildIdsIsFound) {
    testbed.AddUsbSerial(0, {kVendor, kProduct, "Halvern", "Bridge", ""}, false);
    std::ostringstream out;
    const std::vector<DoctorFinding> findings = cli::RunDoctor({}, out);
    EXPECT_TRUE(Saying(findings, "no bridge").empty()) << out.str();
    // The testbed's converters have no usbfs node: the bridge is found, and its node is missed.
    const std::string bridge = "the bridge " + kVendor + ":" + kProduct + " at 1-1 (/dev/bus/usb/001/002)";
    EXPECT_EQ(Saying(findings, bridge + " has no device node").size(), 1u) << out.str();
}

// A bridge with its usbfs node, whose mode and owner the test sets in the testbed's /dev.
class DoctorBridgeNode : public umocktest::TestbedTest {
protected:
    void SetUp() override {
        TestbedTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(testbed.AddFromString(
            "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4\nN: bus/usb/001/005\n"
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/005\n"
            "E: BUSNUM=1\nE: DEVNUM=5\nA: idVendor=" + kVendor + "\nA: idProduct=" + kProduct +
            "\nA: busnum=1\nA: devnum=5\nA: dev=189:4\n\n"));
        gchar* root = umockdev_testbed_get_root_dir(testbed.Get());  // the caller's to free
        node = std::string(root) + "/dev/bus/usb/001/005";
        g_free(root);
        struct stat info {};
        ASSERT_EQ(stat(node.c_str(), &info), 0) << node;
        kept = info.st_mode & (S_IFMT | S_ISUID | S_ISGID | S_ISVTX);  // the emulation's own marks stay
    }

    void SetNode(mode_t mode, gid_t gid) {
        ASSERT_EQ(chmod(node.c_str(), (kept & ~S_IFMT) | mode), 0);
        ASSERT_EQ(chown(node.c_str(), 0, gid), 0);
    }

    std::string node;  // the file behind /dev/bus/usb/001/005
    mode_t kept = 0;
};

TEST_F(DoctorBridgeNode, TheNodeIsJudgedForTheUserWithTheFixThatSuitsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "setting the node's owner needs root";
    const struct group* bridgeGroup = getgrnam(BridgeDeviceGroup);
    if (bridgeGroup == nullptr) GTEST_SKIP() << "this system has no group '" << BridgeDeviceGroup << "'";
    const gid_t dialout = bridgeGroup->gr_gid;
    const std::string label = "the bridge " + kVendor + ":" + kProduct + " at 1-4 (/dev/bus/usb/001/005)";
    struct Case {
        const char* what;
        mode_t mode;
        gid_t gid;
        std::string fix;  // what the fix says; empty: no finding
    };
    const std::vector<Case> cases{
        {"the kernel's default", 0664, 0, kRule},
        {"nobody's but root's", 0600, 4242, kRule},
        {"a group the user is not in", 0660, 4242, "sudo usermod -aG " + cli::GroupName(4242) + " $USER"},
        {"open to all", 0666, 0, ""},
        {"the package's group, which the user is in", 0660, dialout, ""},
    };
    TempDir noRules;
    for (const Case& c : cases) {
        SetNode(c.mode, c.gid);
        doctor::Surroundings around;
        around.user = cli::UserIds{4000, {4000, 4243, dialout}};
        around.udevRulesDirs = {noRules.Path()};
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckBridges(around, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        if (c.fix.empty()) {
            EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
            EXPECT_EQ(out.str(), "ok: " + label + " is present and you may read and write it\n") << c.what;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what << ": " << out.str();
        EXPECT_EQ(findings[0].problem.rfind(label + ": ", 0), 0u) << c.what << ": " << findings[0].problem;
        EXPECT_NE(findings[0].fix.find(c.fix), std::string::npos) << c.what << ": " << findings[0].fix;
        if (c.fix == kRule) {
            EXPECT_NE(findings[0].fix.find("/etc/udev/rules.d/60-quintara.rules"), std::string::npos) << findings[0].fix;
            EXPECT_NE(findings[0].fix.find(kReload), std::string::npos) << findings[0].fix;
        }
    }
}

// A node the package's rule has not reached: the fix is udev reading the rules again when the rule
// is installed, the package (or the rule line) when it is not; and joining the group when needed.
TEST_F(DoctorBridgeNode, ANodeThePackagesRuleHasNotReachedSaysHowToPutItInForce) {
    if (geteuid() != 0) GTEST_SKIP() << "setting the node's owner needs root";
    const struct group* bridgeGroup = getgrnam(BridgeDeviceGroup);
    if (bridgeGroup == nullptr) GTEST_SKIP() << "this system has no group '" << BridgeDeviceGroup << "'";
    const gid_t dialout = bridgeGroup->gr_gid;
    const std::string group = BridgeDeviceGroup;
    const std::string label = "the bridge " + kVendor + ":" + kProduct + " at 1-4 (/dev/bus/usb/001/005)";
    const std::string join = "sudo usermod -aG " + group + " $USER";
    const cli::UserIds outsider{4000, {4000}};
    const cli::UserIds member{4000, {4000, dialout}};
    const cli::UserIds root{0, {0}};
    const cli::UserIds otherGroup{4000, {4000, 4243}};
    enum class Rule { None, Package, Override };
    struct Case {
        const char* what;
        mode_t mode;
        gid_t gid;
        cli::UserIds user;
        Rule rule;
        std::vector<std::string> said;     // in the problem and its fix; empty: no finding
        std::vector<std::string> notSaid{};  // in neither
    };
    const std::string kernelState = "is group 'root', mode 0664, not group '" + group + "', mode 0660";
    const std::vector<Case> cases{
        {"the kernel's node, no rule installed", 0664, 0, outsider, Rule::None,
         {kernelState, "no udev rule 60-quintara.rules is installed", "install the quintara package",
          kRule + " into /etc/udev/rules.d/60-quintara.rules; then " + kReload, join}},
        {"the kernel's node, the package's rule installed", 0664, 0, outsider, Rule::Package,
         {kernelState, "the udev rule in USR/60-quintara.rules is not in force",
          kReload + ", then run the check again (or plug the DUT in again); and join the group"},
         {"install the quintara package", "overrides"}},
        {"the kernel's node, for a member of the group", 0664, 0, member, Rule::Package, {kReload}, {join}},
        {"a rule of the station's own that overrides the package's", 0664, 0, outsider, Rule::Override,
         {"the udev rule in ETC/60-quintara.rules is not in force",
          "ETC/60-quintara.rules is the station's own, which overrides the package's: see that it says MODE=\"0660\", GROUP=\"" + group + "\""}},
        {"root, who may use any node, on the kernel's", 0664, 0, root, Rule::Package,
         {kernelState, "you may read and write it, but the group '" + group + "' may not", kReload}, {join}},
        {"another group's node, whose member the user is", 0660, 4243, otherGroup, Rule::Package,
         {"is group '" + cli::GroupName(4243) + "', mode 0660, not group '" + group + "'", kReload}},
        {"the rule in force, root", 0660, dialout, root, Rule::Package, {}},
        {"the rule in force, a member", 0660, dialout, member, Rule::None, {}},
        {"a group mode that lets the group in too", 0664, dialout, member, Rule::Package, {}},
        {"the rule in force, an outsider joins", 0660, dialout, outsider, Rule::Package,
         {"only the group '" + group + "' may read and write it", join}, {"udevadm"}},
    };
    for (const Case& c : cases) {
        SetNode(c.mode, c.gid);
        TempDir etc, usr;
        if (c.rule == Rule::Package || c.rule == Rule::Override) std::ofstream(usr.Path() + "/60-quintara.rules") << kRule;
        if (c.rule == Rule::Override) std::ofstream(etc.Path() + "/60-quintara.rules") << "\n";
        doctor::Surroundings around;
        around.user = c.user;
        around.udevRulesDirs = {etc.Path(), usr.Path()};
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckBridges(around, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        if (c.said.empty()) {
            EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
            EXPECT_EQ(out.str(), "ok: " + label + " is present and you may read and write it\n") << c.what;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what << ": " << out.str();
        EXPECT_EQ(findings[0].problem.rfind(label, 0), 0u) << c.what << ": " << findings[0].problem;
        auto placed = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair{"USR", usr.Path()}, std::pair{"ETC", etc.Path()}})
                if (const std::size_t at = text.find(mark); at != std::string::npos) text.replace(at, 3, path);
            return text;
        };
        const std::string text = findings[0].problem + " / " + findings[0].fix;
        for (const std::string& said : c.said)
            EXPECT_NE(text.find(placed(said)), std::string::npos) << c.what << ": " << text;
        for (const std::string& notSaid : c.notSaid)
            EXPECT_EQ(text.find(placed(notSaid)), std::string::npos) << c.what << ": " << text;
    }
}

// What udev says of the ports reaches the checks: the driver of the DUT's port, and the by-id and
// by-path links of two converters with one serial number.
TEST_F(DoctorOnUsb, ADutOnCdcAcmIsSaidBeforeARun) {
    testbed.AddAcm(0, {"2e8a", "000a", "Board Works", "Pico", "E66"});
    testbed.AddUsbSerial(0, {"0403", "6001", "Halvern", "UART", "HV1"});
    const std::vector<DoctorFinding> acm = cli::CheckBeforeRun({{{"DUT", L"COM97"}, {"partner", L"COM33"}}});
    ASSERT_EQ(acm.size(), 1u) << Texts(acm);
    EXPECT_EQ(acm[0].problem,
              "DUT COM97 (/dev/ttyACM0) is a CDC-ACM port (cdc_acm), which reports CTS always on: the Flow Control "
              "stage cannot pass on it");
    const std::vector<DoctorFinding> converter = cli::CheckBeforeRun({{{"DUT", L"COM33"}, {"partner", L"COM97"}}});
    EXPECT_TRUE(converter.empty()) << Texts(converter);
}

TEST_F(DoctorOnUsb, TwoConvertersWithOneSerialAreToldApartByTheirPaths) {
    const umocktest::UsbIdentity twin{"0403", "6001", "FTDI", "FT232R USB UART", "A10K1234"};
    testbed.AddUsbSerial(0, twin, false);
    testbed.AddUsbSerial(1, twin, false);
    testbed.AddUsbSerial(2, {"0403", "6001", "FTDI", "FT232R USB UART", "B77"}, false);
    std::vector<doctor::Port> ports = doctor::PortsToCheck({});
    ASSERT_EQ(ports.size(), 3u);
    for (doctor::Port& port : ports) port.present = true;  // the nodes are left out, see above
    std::ostringstream out;
    doctor::Report report(out);
    doctor::CheckByIdNames(ports, report);
    const std::vector<DoctorFinding>& findings = report.Findings();
    ASSERT_EQ(findings.size(), 1u) << out.str();
    EXPECT_EQ(findings[0].problem,
              "COM33 (/dev/ttyUSB0) and COM34 (/dev/ttyUSB1) have the same serial number (udev ID_SERIAL "
              "FTDI_FT232R_USB_UART_A10K1234), so /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0 names "
              "only one of them");
    EXPECT_NE(findings[0].fix.find("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 for COM33 (/dev/ttyUSB0), "
                                   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 for COM34 (/dev/ttyUSB1)"),
              std::string::npos)
        << findings[0].fix;
}

// Each port's driver rows, as the doctor prints them before a run: the rows of an ftdi_sio
// converter and of a CDC-ACM modem, and what it says of a port whose driver the table does not know.
TEST_F(DoctorOnUsb, EachPortShowsWhatItsDriverKeepsMayIgnoreAndCannotReport) {
    testbed.AddUsbSerial(0, {"0403", "6001", "FTDI", "FT232R USB UART", "A10K1234"}, false);
    testbed.AddAcm(0, {"2e8a", "000a", "Board Works", "Pico", "E66"}, false);
    umocktest::UsbIdentity other{"0451", "3410", "TI", "UMP", "T1"};
    other.driver = "ti_usb_3410_5052";
    testbed.AddUsbSerial(1, other, false);
    std::ostringstream out;
    doctor::Report report(out);
    doctor::CheckDriverRows(doctor::PortsToCheck({}), report);
    EXPECT_TRUE(report.Findings().empty()) << "the rows are no problem: the run is judged as the dialog judges it";
    const std::string ftdi = "driver: COM33 (/dev/ttyUSB0) (driver ftdi_sio): ftdi_sio: ";
    const std::string acm = "driver: COM97 (/dev/ttyACM0) (driver cdc_acm): cdc_acm: ";
    const std::string expected =
        ftdi + "5 data bits: may be accepted and not put on the wire: it accepts 5 data bits and sends 8 (the 'CS5 "
               "quirk' sets no data-bits value), while the read-back says 5 (drivers/usb/serial/ftdi_sio.c:2692, "
               "ftdi_set_termios() (case CS5))\n" +
        ftdi + "6 data bits: kept and read back: it refuses 6 data bits and writes back the previous setting (8 on the "
               "first) (drivers/usb/serial/ftdi_sio.c:2645, ftdi_set_termios() (C_CSIZE(tty) == CS6))\n" +
        ftdi + "error counts: never reported: it flags parity, framing and break errors from the status bytes of each "
               "USB packet, for the packet, not for the character that had the error (drivers/usb/serial/ftdi_sio.c:2434, "
               "ftdi_process_packet())\n" +
        "driver: COM34 (/dev/ttyUSB1) (driver ti_usb_3410_5052): not in the driver table: read-back is all a run has, "
        "and nothing is known of what ti_usb_3410_5052 ignores\n";
    const std::string said = out.str();
    EXPECT_EQ(said.substr(0, expected.size()), expected) << said;
    for (const char* setting : {"rate", "data bits", "parity", "stop bits"})
        EXPECT_NE(said.find(acm + setting + ": may be accepted and not put on the wire: it sends the line coding to the "
                                 "device and never checks the answer"),
                  std::string::npos)
            << setting << ":\n" << said;
    EXPECT_NE(said.find(acm + "CTS: never reported: it reports CTS always on (drivers/usb/class/cdc-acm.c:940, "
                              "acm_tty_tiocmget() (| TIOCM_CTS))\n"),
              std::string::npos)
        << said;
}

// What quintara-cli says on standard error up to the start of its first sequence (its first event
// on standard output), stopped there as a station's SIGTERM would. The program inherits the
// emulation: the preload library and the testbed's folder are in the environment.
std::string StderrUntilTheSequenceStarts(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (pipe(out) != 0) return "no pipe";
    if (pipe(err) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (const int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words{QUINTARA_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, QUINTARA_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return std::string("not started: ") + std::strerror(spawned);
    }
    // The first event is the sequence's start: everything said before it is on standard error by then.
    for (char c = 0; read(out[0], &c, 1) == 1 && c != '\n';) {
    }
    kill(pid, SIGTERM);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

TEST_F(DoctorOnUsb, ARunOnACdcAcmDutStartsWithAWarning) {
    testbed.AddAcm(0, {"2e8a", "000a", "Board Works", "Pico", "E66"});
    testbed.AddUsbSerial(0, {"0403", "6001", "Halvern", "UART", "HV1"});
    struct Case {
        const char* dut;
        bool warned;
    };
    for (const Case c : {Case{"COM97", true}, Case{"COM33", false}}) {
        const std::string said = StderrUntilTheSequenceStarts({"--dut", c.dut, "--loopback", "--events"});
        const std::string warning =
            "quintara-cli: warning: DUT COM97 (/dev/ttyACM0) is a CDC-ACM port (cdc_acm), which reports CTS always on: "
            "the Flow Control stage cannot pass on it\n  fix: test a bridge whose driver reports CTS";
        EXPECT_EQ(said.find(warning) != std::string::npos, c.warned) << c.dut << ":\n" << said;
        EXPECT_EQ(said.find("warning:") != std::string::npos, c.warned) << c.dut << ":\n" << said;
    }
}

}  // namespace
