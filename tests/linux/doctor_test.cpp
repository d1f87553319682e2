// The pre-flight check on this computer's own layers: the permission rule of device files, ports
// that are pseudo-terminals or held by another process, a modem manager and brltty in a staged /proc
// and rules folders, ports with one by-id name, a DUT on cdc_acm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/support/holder.h"
#include "cli/linuxports.h"

namespace {

using cli::DoctorFinding;
using cli::ModeAccess;
namespace doctor = cli::doctor;
using doctortest::Saying;
using doctortest::Texts;
using holdertest::Holder;

// Gives the shared base one fixed name, so that tests and helpers here can default-construct it,
// also as a plain member.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("quintara-doctor") {}
};

// The doctor run on the given ports, with a /proc that holds no process unless `procRoot` is given.
struct DoctorRun {
    // The whole check runs inside the constructor: once a DoctorRun exists, `findings` and `out`
    // are complete, and a test may close or change the ports it passed.
    explicit DoctorRun(std::vector<cli::DoctorPort> ports, std::optional<cli::UserIds> user = std::nullopt,
                       std::string procRoot = "") {
        // Only /proc and the user are staged here. The udev rules folders keep their defaults, so
        // tests built on this pick out the findings about their own port instead of counting them
        // all.
        doctor::Surroundings around;
        around.procRoot = procRoot.empty() ? emptyProc.Path() : procRoot;
        around.user = std::move(user);
        findings = doctor::RunDoctor({std::move(ports)}, around, out);
    }
    // Members are set up before the constructor's body runs, so this folder exists by the time
    // RunDoctor reads it.
    TempDir emptyProc;
    std::ostringstream out;
    std::vector<DoctorFinding> findings;
};

// Widens byte by byte, which is right for ASCII paths only: a UTF-8 character of several bytes
// would become several wide characters.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The first three numbers are the file's mode, owner and group, the next two fields the user's uid
// and groups. `groups` stands for all the user's groups, the primary one included.
struct AccessCase {
    const char* what;
    mode_t mode;
    uid_t ownerUid;
    gid_t ownerGid;
    uid_t uid;
    std::vector<gid_t> groups;
    ModeAccess expected;
};

// Exactly one class of bits decides, as in the kernel: the owner's if the uid matches, else the
// group's if a gid matches, else the others'. Mode 0060 with owner 1000 therefore denies uid 1000,
// even as a member of group 20. JoinGroup is the answer for an outsider whose own bits fall short
// while the group's bits hold both read and write: 0664 gives it, 0640 does not.
TEST(DoctorAccessRule, TheBitsThatApplyToTheUserDecide) {
    const std::vector<AccessCase> cases{
        {"root needs no bits", 0000, 0, 0, 0, {0}, ModeAccess::ReadWrite},
        {"owner with read and write", 0600, 1000, 20, 1000, {1000}, ModeAccess::ReadWrite},
        {"owner without them, though the group has them", 0060, 1000, 20, 1000, {20}, ModeAccess::Denied},
        {"owner who may only read", 0460, 1000, 20, 1000, {20}, ModeAccess::Denied},
        {"member of the file's group", 0660, 0, 20, 1000, {1000, 20}, ModeAccess::ReadWrite},
        {"member by a later supplementary group", 0660, 0, 46, 1000, {1000, 20, 27, 46}, ModeAccess::ReadWrite},
        {"member whose group may not, though others may", 0606, 0, 20, 1000, {20}, ModeAccess::Denied},
        {"outsider to a dialout port", 0660, 0, 20, 1000, {1000}, ModeAccess::JoinGroup},
        {"outsider who may read as anyone may", 0664, 0, 46, 1000, {1000}, ModeAccess::JoinGroup},
        {"outsider to a file anyone may use", 0666, 0, 20, 1000, {1000}, ModeAccess::ReadWrite},
        {"outsider, the group only reads", 0640, 0, 20, 1000, {1000}, ModeAccess::Denied},
        {"outsider, the group only writes", 0620, 0, 20, 1000, {1000}, ModeAccess::Denied},
        {"outsider to an owner-only file", 0600, 0, 20, 1000, {1000}, ModeAccess::Denied},
        {"outsider to the root group's file", 0664, 0, 0, 1000, {1000}, ModeAccess::JoinGroup},
        {"the file type bits do not count", S_IFCHR | 0660, 0, 20, 1000, {1000}, ModeAccess::JoinGroup},
    };
    for (const AccessCase& c : cases) {
        // The first braces are the file's values and the second the user's. No file is touched, so
        // the rows give the same answer whoever runs the test.
        EXPECT_EQ(cli::ReadWriteAccess({c.mode, c.ownerUid, c.ownerGid}, {c.uid, c.groups}), c.expected) << c.what;
    }
}

// Judged for another user, the denial names the file's group and the fix that suits the bits.
TEST(DoctorAccessRule, APortTheUserMayNotUseNamesTheGroupAndTheFix) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string device = dir.Path() + "/ttyUSB7";
    // A regular file stands in for the device, since permission bits work the same on it. Its mode
    // at creation does not matter, as chmod sets the exact one for each case below.
    const int fd = open(device.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // An owner and a group that are not root's: as root any will do, as another user only its own.
    const uid_t uid = geteuid() == 0 ? 4343 : geteuid();
    const gid_t gid = geteuid() == 0 ? 4242 : getegid();
    ASSERT_EQ(chown(device.c_str(), uid, gid), 0);
    const std::string group = cli::GroupName(gid);
    // Both ids are moved by 4000, so 4343 and 4242 become 8343 and 8242. Neither the owner nor the
    // group then matches, and the others' bits decide.
    const cli::UserIds outsider{uid + 4000, {gid + 4000}};

    struct Case {
        mode_t mode;
        std::string why, fix;
    };
    // With 0660 the group may do both, so joining it is enough. With 0640 a member could still
    // only read, so the advice has to be a udev rule that changes the mode.
    const std::vector<Case> cases{
        {0660, "only the group '" + group + "' may read and write it",
         "sudo usermod -aG " + group + " $USER), then log in again"},
        {0640, "its mode 0640 (group '" + group + "') does not let you read and write it", "MODE=\"0660\""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
        // A new run per case, because the mode is read while the run is constructed.
        DoctorRun run({{"DUT", Wide(device)}}, outsider);
        const std::vector<DoctorFinding> found = Saying(run.findings, "DUT " + device + ": ");
        ASSERT_EQ(found.size(), 1u) << Texts(run.findings);
        EXPECT_NE(found[0].problem.find(c.why), std::string::npos) << found[0].problem;
        EXPECT_NE(found[0].fix.find(c.fix), std::string::npos) << found[0].fix;
        // The printed report must carry the same words as the stored finding, with the fix on the
        // line right after its problem.
        EXPECT_NE(run.out.str().find("problem: " + found[0].problem + "\n  fix: " + found[0].fix + "\n"),
                  std::string::npos)
            << run.out.str();
    }
    // Its owner may.
    DoctorRun owner({{"DUT", Wide(device)}}, cli::UserIds{uid, {}});
    EXPECT_TRUE(Saying(owner.findings, "DUT " + device + ": ").empty()) << Texts(owner.findings);
}

TEST(DoctorPorts, PortsThatAreNotThereOrNamedByNoNameAreProblems) {
    TempDir dir;
    // A name in a fresh folder is missing on every machine, whatever is plugged in. The partner's
    // `ttyUSB0` lacks the /dev/ in front, so it fails as a name before presence can matter.
    const std::string missing = dir.Path() + "/ttyUSB9";
    DoctorRun run({{"DUT", Wide(missing)}, {"partner", L"ttyUSB0"}});
    EXPECT_EQ(Saying(run.findings, "DUT " + missing + " is not present").size(), 1u) << Texts(run.findings);
    EXPECT_EQ(Saying(run.findings, "partner ttyUSB0 is neither a COM name nor a device path").size(), 1u)
        << Texts(run.findings);
    // Nothing else is said of a port that is not there.
    EXPECT_EQ(Saying(run.findings, missing).size(), 1u) << Texts(run.findings);
}

// `mode` supplies the file type and `device` the number of the device itself, as st_mode and
// st_rdev would.
struct PtyCase {
    const char* what;
    mode_t mode;
    dev_t device;
    const char* path;
    bool pty;
};

// The decision takes plain values, so these devices need not exist. Linux gives Unix98 slaves the
// majors 136 to 143, and the rows test both ends: 143 with the largest 20-bit minor, 1048575, is
// in, and 144 is out.
TEST(DoctorPorts, PseudoTerminalsByDeviceNumberAndPath) {
    // Major 5 is shared by the multiplexer, the console and /dev/tty, so there the minor has to
    // decide. A path under /dev/pts is enough by itself for a character device, while the last two
    // rows show that no number or path counts for a block device or a regular file.
    const std::vector<PtyCase> cases{
        {"first Unix98 slave", S_IFCHR, makedev(136, 0), "/dev/pts/0", true},
        {"Unix98 slave by number alone", S_IFCHR, makedev(143, 1048575), "/dev/x", true},
        {"the multiplexer", S_IFCHR, makedev(5, 2), "/dev/ptmx", true},
        {"a BSD slave", S_IFCHR, makedev(3, 0), "/dev/ttyp0", true},
        {"under /dev/pts whatever its number", S_IFCHR, makedev(188, 0), "/dev/pts/4", true},
        {"the console", S_IFCHR, makedev(5, 1), "/dev/console", false},
        {"/dev/tty", S_IFCHR, makedev(5, 0), "/dev/tty", false},
        {"an on-board UART", S_IFCHR, makedev(4, 64), "/dev/ttyS0", false},
        {"a USB serial converter", S_IFCHR, makedev(188, 0), "/dev/ttyUSB0", false},
        {"a USB modem", S_IFCHR, makedev(166, 0), "/dev/ttyACM0", false},
        {"the next major past the slaves", S_IFCHR, makedev(144, 0), "/dev/x", false},
        {"a block device with a pty's number", S_IFBLK, makedev(136, 0), "/dev/x", false},
        {"a file that only looks like one", S_IFREG, makedev(136, 0), "/tmp/pts/0", false},
    };
    for (const PtyCase& c : cases) EXPECT_EQ(doctor::IsPseudoTerminal(c.mode, c.device, c.path), c.pty) << c.what;
}

TEST(DoctorPorts, APtyIsNamedAsAPseudoTerminalAndAnotherDeviceIsNot) {
    int master = -1, slave = -1;
    char name[128] = {};
    // openpty takes no size for the name, so the buffer must be large enough for a path such as
    // /dev/pts/12.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string path = name;
    // Both ends must stay open until the run is over: closing the master removes the slave's node
    // from /dev/pts, and the port would then be reported as missing. /dev/null is the control, a
    // character device that is no terminal.
    DoctorRun run({{"DUT", Wide(path)}, {"partner", L"/dev/ptmx"}, {"Y-cable", L"/dev/null"}});
    close(slave);
    close(master);
    // The slave and the multiplexer must get the same finding, naming the stages that cannot work
    // on them and the option to use instead.
    for (const std::string& label : {"DUT " + path, std::string("partner /dev/ptmx")}) {
        const std::vector<DoctorFinding> found = Saying(run.findings, label + " is a pseudo-terminal");
        ASSERT_EQ(found.size(), 1u) << Texts(run.findings);
        EXPECT_NE(found[0].problem.find("Flow Control and Y-Connection"), std::string::npos) << found[0].problem;
        EXPECT_NE(found[0].fix.find("--virtual-bench"), std::string::npos) << found[0].fix;
    }
    EXPECT_TRUE(Saying(run.findings, "/dev/null is a pseudo-terminal").empty()) << Texts(run.findings);
    // Silence would not be enough: the ok line shows that this port was looked at as well.
    EXPECT_NE(run.out.str().find("ok: Y-cable /dev/null is not a pseudo-terminal\n"), std::string::npos)
        << run.out.str();
}

TEST(DoctorPorts, APortHeldByAnotherProcessNamesItsPid) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string path = name;
    {
        // This process holds the slave too: only the others count.
        DoctorRun alone({{"DUT", Wide(path)}}, std::nullopt, "/proc");
        // This run has to come before the Holder starts, or the Holder would be found here too.
        EXPECT_TRUE(Saying(alone.findings, "held open").empty()) << Texts(alone.findings);
    }
    Holder holder(path);
    // Without this the run could come before the other process has the port open, and the missing
    // finding would look like a fault of the check.
    ASSERT_TRUE(holder.Holding());
    // The real /proc is read here, as the Holder is a real process with a pid not known
    // beforehand.
    DoctorRun run({{"DUT", Wide(path)}}, std::nullopt, "/proc");
    close(slave);
    close(master);
    const std::string pid = std::to_string(holder.Pid());
    // The bracket after the pid ends the number, so that pid 412 is not taken for 4123.
    const std::vector<DoctorFinding> found =
        Saying(run.findings, "DUT " + path + " is held open by process " + pid + " (");
    ASSERT_EQ(found.size(), 1u) << Texts(run.findings);
    EXPECT_NE(found[0].fix.find("(kill " + pid + ")"), std::string::npos) << found[0].fix;
}

// A /proc of the test's own: a directory per process with its comm, its descriptors as links, and
// the mount's line in self/mountinfo. Open to every user, so that an unprivileged child reads it.
class StagedProc {
public:
    StagedProc() { chmod(m_dir.Path().c_str(), 0755); }
    // The destructor's body runs before the members are destroyed, so the modes are back before
    // m_dir goes.
    ~StagedProc() {
        for (const std::string& dir : m_hidden) chmod(dir.c_str(), 0755);  // so that it can be removed
    }
    // A copy would change and remove the same folder a second time.
    StagedProc(const StagedProc&) = delete;
    StagedProc& operator=(const StagedProc&) = delete;
    // The pid is text, so that a test can also add entries that are no process number, such as
    // `self`. The line break after the name is there because the kernel writes one too.
    void Add(const std::string& pid, const std::string& comm) {
        std::filesystem::create_directories(m_dir.Path() + "/" + pid);
        std::ofstream(m_dir.Path() + "/" + pid + "/comm") << comm << "\n";
    }
    // Descriptor `fd` of process `pid` open on `target`.
    void AddDescriptor(const std::string& pid, int fd, const std::string& target) {
        // The layout is the kernel's: the link's name is the descriptor's number and its target is
        // the open file. The process's folder is created if needed, but without a comm, so call
        // Add as well.
        const std::string dir = m_dir.Path() + "/" + pid + "/fd";
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(target, dir + "/" + std::to_string(fd));
    }
    // The process's descriptors as another user's are: not to be read.
    void HideDescriptors(const std::string& pid) {
        // Call this after the process's last AddDescriptor: with mode 0 an ordinary user can
        // neither list the folder nor add links to it. Root is not stopped by the mode, so a check
        // run as root would still see the descriptors.
        m_hidden.push_back(m_dir.Path() + "/" + pid + "/fd");
        chmod(m_hidden.back().c_str(), 0);
    }
    // The line follows /proc/self/mountinfo: the mount point is the fifth field, and the file
    // system's own options come last, after the dash. The staged folder is given as its own mount
    // point, so a search for the line of procRoot finds it, and hidepid= and gid= belong in
    // `superOptions`.
    void Mount(const std::string& superOptions) {
        std::filesystem::create_directories(m_dir.Path() + "/self");
        std::ofstream(m_dir.Path() + "/self/mountinfo")
            << "21 27 0:20 / " << m_dir.Path() << " rw,relatime - proc proc " << superOptions << "\n";
    }
    const std::string& Root() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    // The descriptor folders set to mode 0, kept so that the destructor can open them again.
    std::vector<std::string> m_hidden;
};

// Where the processes of other users cannot be seen, the check says so and how to see them, instead
// of saying that no other process holds the port. The check runs as a user who is not root, since
// root sees every process.
TEST(DoctorPorts, HoldersThisUserCannotSeeAreSaidToBeUnknown) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string path = name;
    // CheckPort is called directly here, so the port is filled in by hand: label, path, present,
    // and no USB IDs.
    const doctor::Port port{"DUT " + path, path, true, ""};
    // The group the child will run in: a root parent drops to the unprivileged one, any other user
    // keeps their own. The row with gid= needs exactly this number for the child to be exempt from
    // hiding.
    const gid_t childGid = geteuid() == 0 ? holdertest::kUnprivilegedGid : getegid();
    // Ends at the opening bracket because the reason inside it differs from case to case.
    const std::string unknown = "unknown: DUT " + path + ": whether a process of another user holds it open cannot be seen (";
    const std::string fix = "  fix: run the check as root (sudo quintara-cli --doctor) to see every process";
    const std::string noneHold = "ok: DUT " + path + ": no other process holds it open\n";
    struct Case {
        const char* what;
        bool othersProcess;        // a process whose descriptors may not be read holds the port
        std::string mountOptions;  // of the staged /proc
        std::string said;          // in the output
    };
    // A process that can be seen but not read is counted in the answer, while hidepid leaves
    // nothing to count, so there the mount option itself is the evidence. Only then does the
    // advice go on to gid=, since a mount option would not open another user's descriptors. The
    // values 2 and invisible are two spellings of one setting.
    const std::vector<Case> cases{
        {"another user's process", true, "rw", unknown + "you may not read the open files of 1 process)\n" + fix + "\n"},
        {"/proc hides other users' processes", false, "rw,hidepid=2",
         unknown + "/proc is mounted with hidepid=2, which hides them from you)\n" + fix +
             ", or mount /proc with gid= of a group you are in\n"},
        {"/proc hides them by name", false, "rw,hidepid=invisible", "mounted with hidepid=invisible"},
        {"hidden, but not from the mount's group", false, "rw,hidepid=2,gid=" + std::to_string(childGid), noneHold},
        {"hidepid off", false, "rw,hidepid=0", noneHold},
        {"every process seen", false, "rw", noneHold},
    };
    for (const Case& c : cases) {
        StagedProc proc;
        proc.Mount(c.mountOptions);
        // A process that may be read and holds something else. It must not be counted among the
        // unreadable ones, which is why the first case expects `1 process`.
        proc.Add("4343", "bash");
        proc.AddDescriptor("4343", 0, "/dev/null");
        if (c.othersProcess) {
            proc.Add("4242", "minicom");
            proc.AddDescriptor("4242", 3, path);
            proc.HideDescriptors("4242");
        }
        // The report is created and turned into text inside the callback, because the returned
        // string is what the test gets back from the unprivileged run.
        const std::optional<std::string> out = holdertest::AsUnprivileged([&] {
            doctor::Surroundings around;
            around.procRoot = proc.Root();
            std::ostringstream text;
            doctor::Report report(text);
            doctor::CheckPort(port, around, report);
            return text.str();
        });
        // No value means that the callback did not run, which is different from a check that
        // printed nothing.
        ASSERT_TRUE(out) << c.what << ": the unprivileged check did not run";
        EXPECT_NE(out->find(c.said), std::string::npos) << c.what << ":\n" << *out;
        // The two answers exclude each other: a report that says `unknown` must not also say that
        // nobody holds the port.
        if (c.said != noneHold) {
            EXPECT_EQ(out->find(noneHold), std::string::npos) << c.what << ":\n" << *out;
        }
        // Not even the hidden process that does hold the port may be named, since this user has no
        // way to know it.
        EXPECT_EQ(out->find("held open by process"), std::string::npos) << c.what << ":\n" << *out;
    }
    // Closed after the last case, as the slave's node in /dev/pts lasts only as long as the pair.
    close(slave);
    close(master);
}

TEST(DoctorModemManager, ARunningModemManagerIsAProblemForTheUsbPortsItProbes) {
    // One port with USB IDs, one USB port without them and one that is not USB at all: the first
    // can get a rule of its own, the second cannot, and the third gives no reason to complain.
    const doctor::Port acm{"DUT COM97 (/dev/ttyACM0)", "/dev/ttyACM0", true, "2e8a:000a"};
    const doctor::Port usb{"partner COM33 (/dev/ttyUSB0)", "/dev/ttyUSB0", true, ""};
    const doctor::Port pts{"DUT /dev/pts/7", "/dev/pts/7", true, ""};
    // Four digits, a colon and four digits make nine characters, so 16 bytes leave room for the
    // closing zero.
    char bridgeIds[16];
    std::snprintf(bridgeIds, sizeof(bridgeIds), "%04x:%04x", BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);
    const doctor::Port bridge{"DUT COM34 (/dev/ttyUSB1)", "/dev/ttyUSB1", true, bridgeIds};
    // Cuts the IDs at the colon, so `2e8a:000a` would give 2e8a from position 0 and 000a from
    // position 5.
    const std::string bridgeRule = "ATTRS{idVendor}==\"" + std::string(bridgeIds).substr(0, 4) +
                                   "\", ATTRS{idProduct}==\"" + std::string(bridgeIds).substr(5) + "\"";
    // Where the package's rule is: in no folder, in the packages' folder, in the station's own.
    enum class Rule { None, Package, StationsOwn };
    struct Case {
        const char* what;
        bool modemManager;
        std::vector<doctor::Port> ports;
        std::vector<std::string> named;  // what the finding names; empty: no finding
        Rule rule = Rule::None;
        std::vector<std::string> unnamed{};  // what it does not name
    };
    // Without the package's rule the advice includes the bridge's IDs even when no port has them,
    // so it also helps before the bridge is plugged in. With the rule installed the bridge is
    // covered, and rules for other ports go to a 61- file that leaves the package's own alone. A
    // file of the same name in the station's folder does not count as the package's.
    const std::vector<Case> cases{
        {"over a USB modem and a converter", true, {acm, usb},
         {"ModemManager (pid 412)", acm.label, usb.label, "ATTRS{idVendor}==\"2e8a\", ATTRS{idProduct}==\"000a\"",
          bridgeRule, "/etc/udev/rules.d/60-quintara.rules"}},
        {"before the DUT is plugged in", true, {}, {"ModemManager (pid 412)", "the DUT's port", bridgeRule}},
        {"over a pty only", true, {pts}, {}},
        {"not running", false, {acm}, {}},
        {"the package's rule installed, over a USB modem", true, {acm, bridge},
         {"ATTRS{idVendor}==\"2e8a\", ATTRS{idProduct}==\"000a\"", "/etc/udev/rules.d/61-quintara-local.rules"},
         Rule::Package, {bridgeRule, "60-quintara.rules"}},
        {"the package's rule installed, over the bridge's port", true, {bridge}, {}, Rule::Package},
        {"the package's rule installed, before the DUT is plugged in", true, {}, {}, Rule::Package},
        {"the station's own rule of that name, over the bridge's port", true, {bridge},
         {bridgeRule, "/etc/udev/rules.d/60-quintara.rules"}, Rule::StationsOwn},
    };
    for (const Case& c : cases) {
        StagedProc proc;
        proc.Add("1", "systemd");
        proc.Add("77", "ModemManagerd");  // not the name
        proc.Add("self", "ModemManager");  // not a pid
        if (c.modemManager) proc.Add("412", "ModemManager");
        TempDir etc, usr;
        // A bare line break is enough content, since the file's name and folder are what these
        // cases vary.
        if (c.rule != Rule::None) std::ofstream((c.rule == Rule::Package ? usr : etc).Path() + "/60-quintara.rules") << "\n";
        doctor::Surroundings around;
        around.procRoot = proc.Root();
        // The order carries meaning: the station's folder comes first and the packages' folder
        // second, as in udev's own precedence.
        around.udevRulesDirs = {etc.Path(), usr.Path()};
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckModemManager(c.ports, around, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        if (c.named.empty()) {
            EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
            // rfind with position 0 can match only at the start, so this asks whether the output
            // begins with `ok: `.
            EXPECT_EQ(out.str().rfind("ok: ", 0), 0u) << c.what << ": " << out.str();
            // The rule is given as the reason only while ModemManager runs. When it does not run
            // there is nothing for the rule to keep away.
            if (c.rule == Rule::Package && c.modemManager) {
                EXPECT_NE(out.str().find("the package's udev rule (" + usr.Path() + "/60-quintara.rules) keeps it"),
                          std::string::npos)
                    << c.what << ": " << out.str();
            }
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what;
        // Joined so that a row can list words from either part without saying which.
        const std::string text = findings[0].problem + " / " + findings[0].fix;
        for (const std::string& named : c.named)
            EXPECT_NE(text.find(named), std::string::npos) << c.what << ": " << text;
        for (const std::string& unnamed : c.unnamed)
            EXPECT_EQ(text.find(unnamed), std::string::npos) << c.what << ": " << text;
        // Whatever the ports, the finding must offer both ways out: stopping the service, or a
        // udev rule that makes it ignore the device.
        EXPECT_NE(findings[0].fix.find("sudo systemctl stop ModemManager"), std::string::npos) << c.what;
        EXPECT_NE(findings[0].fix.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos) << c.what;
    }
}

namespace brltty {

// Compared as a whole with every brltty finding below, whether the cause is a running process or a
// rules file, so a change of wording must be made here too.
const std::string kFix =
    "sudo systemctl stop brltty-udev.service brltty.service && sudo systemctl mask brltty-udev.service, or sudo apt "
    "remove brltty";

// The bridge's IDs as brltty's rules write USB IDs: hex without leading zeros.
std::string BridgeProduct() {
    char text[16];
    std::snprintf(text, sizeof(text), "%x/%x/*", BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);
    return text;
}

std::string BridgeIds() {
    // The same IDs padded to four digits, as the doctor prints them: 0x0403 becomes `0403` here
    // and `403` in BridgeProduct. The check has to treat both forms as one number.
    char text[16];
    std::snprintf(text, sizeof(text), "%04x:%04x", BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);
    return text;
}

// A rules folder of the test's own with the given files (name, text).
struct RulesFolder {
    // `dir` is created before this body runs, even though it is declared below it.
    explicit RulesFolder(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [name, text] : files) std::ofstream(dir.Path() + "/" + name) << text;
    }
    TempDir dir;
};

}  // namespace brltty

TEST(DoctorBrltty, ARunningBrlttyOrItsRulesOverTheConvertersItTakesAreProblems) {
    using namespace brltty;
    // Lines as brltty's generated rules write them.
    const std::string converters =
        "# Device: 1A86:7523\nENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", "
        "GOTO=\"brltty_usb_run\"\n# Device: 10C4:EA60\nENV{PRODUCT}==\"10c4/ea60/*\", "
        "ENV{BRLTTY_BRAILLE_DRIVER}=\"sk\", GOTO=\"brltty_usb_run\"\n";
    const doctor::Port ch340{"DUT COM33 (/dev/ttyUSB0)", "/dev/ttyUSB0", true, "1a86:7523"};
    // The IDs are in capitals while the rules use small letters, and the expected text is in small
    // letters: the comparison must ignore case.
    const doctor::Port cp210x{"DUT COM33 (/dev/ttyUSB0)", "/dev/ttyUSB0", true, "10C4:EA60"};
    const doctor::Port ftdi{"partner COM34 (/dev/ttyUSB1)", "/dev/ttyUSB1", true, "0403:6001"};
    // RULES in an expected text stands for the folder of the case, whose path is not known until
    // the case runs.
    struct Case {
        const char* what;
        bool running;
        std::vector<std::pair<std::string, std::string>> rules;  // in the second rules folder
        std::vector<doctor::Port> ports;
        std::string said;  // the problem says it; empty: no problem, and the ok line says `ok`
        std::string ok;
    };
    const std::vector<Case> cases{
        {"running, over any ports", true, {}, {ftdi}, "brltty (pid 733) is running: it takes CH340 (1a86:7523)", ""},
        {"its rules and a CH340 port", false, {{"85-brltty.rules", converters}}, {ch340, ftdi},
         "brltty's udev rules are present (RULES/85-brltty.rules) and claim USB 1a86:7523: ", ""},
        {"its rules and a CP210x port written in capitals", false, {{"85-brltty.rules", converters}}, {cp210x},
         "claim USB 10c4:ea60: ", ""},
        {"rules naming a port's IDs by attribute", false,
         {{"90-brltty-local.rules", "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", GOTO=\"brltty_usb_run\"\n"}},
         {ftdi}, "claim USB 0403:6001: ", ""},
        {"rules naming the bridge, before it is plugged in", false,
         {{"85-brltty.rules", "ENV{PRODUCT}==\"" + BridgeProduct() + "\", GOTO=\"brltty_usb_run\"\n"}}, {},
         "claim USB the bridge " + BridgeIds() + ": ", ""},
        {"its rules over other converters only", false, {{"85-brltty.rules", converters}}, {ftdi}, "",
         "ok: brltty's udev rules are present (RULES/85-brltty.rules), but name none of these ports' USB IDs"},
        {"a vendor's number alone is no match", false,
         {{"85-brltty.rules", "ENV{PRODUCT}==\"403/6010/*\", GOTO=\"brltty_usb_run\"\n"}}, {ftdi}, "",
         "ok: brltty's udev rules are present"},
        {"another package's rules that name a CH340", false, {{"60-other.rules", converters}}, {ftdi}, "",
         "ok: no brltty is running and no brltty udev rules are present"},
        {"nothing of brltty", false, {}, {ch340}, "", "ok: no brltty is running and no brltty udev rules are present"},
    };
    for (const Case& c : cases) {
        StagedProc proc;
        proc.Add("1", "systemd");
        proc.Add("80", "brlttyd");  // not the name
        if (c.running) proc.Add("733", "brltty");
        TempDir empty;
        RulesFolder rules(c.rules);
        doctor::Surroundings around;
        around.procRoot = proc.Root();
        // The search has to go on past a folder without rules and put up with one that does not
        // exist.
        around.udevRulesDirs = {empty.Path(), rules.dir.Path(), empty.Path() + "/missing"};
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckBrltty(c.ports, around, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        // Puts the real folder in place of the five letters of RULES, and returns a text without
        // them unchanged.
        auto placed = [&](std::string text) {
            if (const std::size_t at = text.find("RULES"); at != std::string::npos) text.replace(at, 5, rules.dir.Path());
            return text;
        };
        if (c.said.empty()) {
            EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
            EXPECT_EQ(out.str().rfind(placed(c.ok), 0), 0u) << c.what << ": " << out.str();
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what << ": " << out.str();
        EXPECT_NE(findings[0].problem.find(placed(c.said)), std::string::npos) << c.what << ": " << findings[0].problem;
        // The problem quotes the kernel's message in each case, so that a user can recognise it in
        // their own log.
        EXPECT_NE(findings[0].problem.find("usbfs: interface 0 claimed by ch341 while 'brltty' sets config #1"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(findings[0].fix, kFix) << c.what;
    }
}

doctor::Port UdevPort(const std::string& label, const std::string& byId, const std::string& byPath,
                      const std::string& serial, const std::string& interface, bool present = true) {
    // The path is what stands between the brackets: in `COM33 (/dev/ttyUSB0)` the bracket is at 6
    // of 20 characters, so 20 - 6 - 2 = 12 characters are taken from position 7. The label must
    // therefore end with the closing bracket.
    const std::size_t open = label.find('(');
    doctor::Port port{label, label.substr(open + 1, label.size() - open - 2), present, "0403:6001"};
    port.byIdPath = byId;
    port.byPathPath = byPath;
    port.udevSerial = serial;
    port.usbInterface = interface;
    return port;
}

// Two ports clash when both are present and share serial number and interface, since udev builds
// the by-id name from these and can point it at one device only. The by-path name comes from the
// socket used, so it still tells them apart.
TEST(DoctorByIdNames, PortsOfDevicesWithOneSerialNumberAreNamedByTheirPathsInstead) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_A10K1234-if00-port0";
    const std::string pathA = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";
    const std::string pathB = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    const doctor::Port a = UdevPort("COM33 (/dev/ttyUSB0)", byId, pathA, "FTDI_FT232R_A10K1234", "00");
    const doctor::Port b = UdevPort("COM34 (/dev/ttyUSB1)", byId, pathB, "FTDI_FT232R_A10K1234", "00");
    const doctor::Port other = UdevPort("COM35 (/dev/ttyUSB2)", "/dev/serial/by-id/usb-FTDI_FT232R_B77-if00-port0",
                                        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0", "FTDI_FT232R_B77", "00");
    // A dual converter: one serial number, a link per interface.
    const doctor::Port dual0 = UdevPort("COM36 (/dev/ttyUSB3)", "/dev/serial/by-id/usb-FTDI_Dual_D1-if00-port0",
                                        "/dev/serial/by-path/x-4:1.0-port0", "FTDI_Dual_D1", "00");
    // Same serial number as dual0 but interface 01, which gives it a link of its own. Comparing
    // serial numbers alone would report this pair.
    const doctor::Port dual1 = UdevPort("COM37 (/dev/ttyUSB4)", "/dev/serial/by-id/usb-FTDI_Dual_D1-if01-port0",
                                        "/dev/serial/by-path/x-4:1.1-port0", "FTDI_Dual_D1", "01");
    // The same device as `b` without either link. The clash must still be found, so it cannot
    // depend on comparing the links themselves.
    const doctor::Port noLinkB = UdevPort("COM34 (/dev/ttyUSB1)", "", "", "FTDI_FT232R_A10K1234", "00");
    const doctor::Port goneB = UdevPort("COM34 (/dev/ttyUSB1)", byId, pathB, "FTDI_FT232R_A10K1234", "00", false);
    // Ports without a serial number agree in having none, which must not count as sharing one.
    const doctor::Port uart0 = UdevPort("COM1 (/dev/ttyS0)", "", "", "", "");
    const doctor::Port uart1 = UdevPort("COM2 (/dev/ttyS1)", "", "", "", "");
    struct Case {
        const char* what;
        std::vector<doctor::Port> ports;
        std::vector<std::string> named;  // what the one finding names; empty: no finding
        std::vector<std::string> unnamed{};
    };
    // The first row puts the unrelated port between the two that clash, so neighbours are not the
    // only ones compared, and COM35 must stay out of the text. A port without a by-path link gets
    // the command that shows its ID_PATH in place of a name.
    const std::vector<Case> cases{
        {"two converters with one serial number, and another", {a, other, b},
         {"COM33 (/dev/ttyUSB0) and COM34 (/dev/ttyUSB1) have the same serial number (udev ID_SERIAL "
          "FTDI_FT232R_A10K1234), so " + byId + " names only one of them",
          pathA + " for COM33 (/dev/ttyUSB0), " + pathB + " for COM34 (/dev/ttyUSB1)"},
         {"COM35"}},
        {"one without its link in udev's record", {a, noLinkB},
         {"COM33 (/dev/ttyUSB0) and COM34 (/dev/ttyUSB1) have the same serial number", pathA + " for COM33",
          "(udev made no /dev/serial/by-path/ link: udevadm info /dev/ttyUSB1 shows its ID_PATH) for COM34"}},
        {"one of them unplugged", {a, goneB}, {}},
        {"the interfaces of one dual converter", {dual0, dual1}, {}},
        {"serial numbers of their own", {a, other}, {}},
        {"ports udev knows no serial of", {uart0, uart1}, {}},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckByIdNames(c.ports, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        if (c.named.empty()) {
            EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
            // Compared in full, so nothing else may be printed beside the ok line.
            EXPECT_EQ(out.str(), "ok: no two ports share a /dev/serial/by-id/ name\n") << c.what;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what << ": " << out.str();
        const std::string text = findings[0].problem + " / " + findings[0].fix;
        for (const std::string& named : c.named) EXPECT_NE(text.find(named), std::string::npos) << c.what << ": " << text;
        for (const std::string& unnamed : c.unnamed)
            EXPECT_EQ(text.find(unnamed), std::string::npos) << c.what << ": " << text;
        // The advice has to begin with the by-path links, as the by-id name is the one that cannot
        // be relied on here.
        EXPECT_EQ(findings[0].fix.rfind("name each port by its /dev/serial/by-path/ link", 0), 0u) << findings[0].fix;
    }
}

// Only the DUT is judged, because it is the one whose CTS the Flow Control stage reads as a
// result. A port given no role gets the same fact as an ok line, as it might become the DUT later.
TEST(DoctorCdcAcm, ADutOnCdcAcmCannotPassTheFlowControlStage) {
    auto port = [](const std::string& role, const std::string& path, const std::string& driver, bool present = true) {
        // The space is added only after a role, so a port without one is labelled by its bare
        // path.
        doctor::Port p{role + (role.empty() ? "" : " ") + path, path, present, "2e8a:000a"};
        p.role = role;
        p.usbDriver = driver;
        return p;
    };
    // Begins with a space because each row puts the port's label in front of it.
    const std::string problem = " is a CDC-ACM port (cdc_acm), which reports CTS always on: the Flow Control stage "
                                "cannot pass on it";
    const std::string fix = "test a bridge whose driver reports CTS (the bridge's own driver), or expect \"DUT Failed "
                            "Flow Control Test Procedures\"";
    struct Case {
        const char* what;
        doctor::Port port;
        std::string said;  // the problem, or the ok line; empty: nothing said
        bool problem;
    };
    // The driver decides where udev names one. Without it the ttyACM name is taken as the sign, so
    // ttyACM3 is a problem and ttyUSB0 is not.
    const std::vector<Case> cases{
        {"the DUT on cdc_acm", port("DUT", "/dev/ttyACM0", "cdc_acm"), "DUT /dev/ttyACM0" + problem, true},
        {"a DUT udev names no driver of, by its ttyACM name", port("DUT", "/dev/ttyACM3", ""),
         "DUT /dev/ttyACM3" + problem, true},
        {"the DUT on a converter's driver", port("DUT", "/dev/ttyUSB0", "ftdi_sio"), "", false},
        {"a DUT udev names no driver of, by another name", port("DUT", "/dev/ttyUSB0", ""), "", false},
        {"the partner on cdc_acm", port("partner", "/dev/ttyACM0", "cdc_acm"), "", false},
        {"a DUT that is not there", port("DUT", "/dev/ttyACM0", "cdc_acm", false), "", false},
        {"a port in no role", port("", "/dev/ttyACM0", "cdc_acm"),
         "ok: /dev/ttyACM0 is a CDC-ACM port (cdc_acm), which reports CTS always on: as the DUT it would fail the "
         "Flow Control stage\n",
         false},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        doctor::Report report(out);
        doctor::CheckCdcAcm({c.port}, report);
        const std::vector<DoctorFinding>& findings = report.Findings();
        if (c.problem) {
            ASSERT_EQ(findings.size(), 1u) << c.what << ": " << out.str();
            EXPECT_EQ(findings[0].problem, c.said) << c.what;
            EXPECT_EQ(findings[0].fix, fix) << c.what;
            continue;
        }
        EXPECT_TRUE(findings.empty()) << c.what << ": " << Texts(findings);
        // For rows where nothing is to be said this also demands silence: not even an ok line may
        // appear.
        EXPECT_EQ(out.str(), c.said) << c.what;
    }
}

// The steps build on each other in the same two folders, so their order matters. The packages'
// file is still there when the station's is added, which shows that the earlier folder wins and
// not the only one with the file.
TEST(DoctorPackageRule, TheFirstRulesFolderWithTheRuleIsNamed) {
    TempDir etc, usr;
    doctor::Surroundings around;
    around.udevRulesDirs = {etc.Path(), usr.Path()};
    EXPECT_EQ(doctor::PackageRuleFile(around), std::nullopt);
    std::ofstream(usr.Path() + "/60-quintara-other.rules") << "\n";  // not its name
    EXPECT_EQ(doctor::PackageRuleFile(around), std::nullopt);
    std::ofstream(usr.Path() + "/60-quintara.rules") << "\n";
    EXPECT_EQ(doctor::PackageRuleFile(around), usr.Path() + "/60-quintara.rules");
    std::ofstream(etc.Path() + "/60-quintara.rules") << "\n";
    EXPECT_EQ(doctor::PackageRuleFile(around), etc.Path() + "/60-quintara.rules");
}

}  // namespace
