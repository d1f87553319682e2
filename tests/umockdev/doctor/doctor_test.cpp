// The pre-flight check of the USB bus on an emulated one: whether a bridge with the build-constant
// IDs is there, and whether its /dev/bus/usb node lets the user in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridgeconstants.h"
#include "cli/doctor.h"
#include "cli/doctor_checks.h"
#include "tests/support/findings.h"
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
    const std::string label = "the bridge " + kVendor + ":" + kProduct + " at 1-4 (/dev/bus/usb/001/005)";
    const std::string rule = "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" + kVendor + "\", ATTR{idProduct}==\"" + kProduct +
                             "\", MODE=\"0660\", GROUP=\"";
    struct Case {
        const char* what;
        mode_t mode;
        gid_t gid;
        std::string fix;  // what the fix says; empty: no finding
    };
    const std::vector<Case> cases{
        {"the kernel's default", 0664, 0, rule},
        {"nobody's but root's", 0600, 4242, rule},
        {"a group the user is not in", 0660, 4242, "sudo usermod -aG " + cli::GroupName(4242) + " $USER"},
        {"open to all", 0666, 0, ""},
        {"a group the user is in", 0660, 4243, ""},
    };
    for (const Case& c : cases) {
        SetNode(c.mode, c.gid);
        doctor::Surroundings around;
        around.user = cli::UserIds{4000, {4000, 4243}};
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
        if (c.fix == rule) {
            EXPECT_NE(findings[0].fix.find("/etc/udev/rules.d/"), std::string::npos) << findings[0].fix;
            EXPECT_NE(findings[0].fix.find("sudo udevadm control --reload && sudo udevadm trigger"), std::string::npos)
                << findings[0].fix;
        }
    }
}

}  // namespace
