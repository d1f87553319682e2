// Who holds a device open, from a /proc the test stages (descriptors as links into /dev) and from
// the computer's own /proc, with a pseudo-terminal for the device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/holders.h"
#include "tests/pty/pty.h"
#include "tests/support/holder.h"

namespace {

namespace posix = platform::posix;
using ptytest::PtyPair;

// A /proc of the test's own, open to every user, removed with all in it.
class StagedProc {
public:
    StagedProc() {
        char name[] = "/tmp/quintara-proc-XXXXXX";
        if (mkdtemp(name) != nullptr) m_root = name;
        chmod(m_root.c_str(), 0755);
    }
    ~StagedProc() {
        for (const std::string& dir : m_hidden) chmod(dir.c_str(), 0755);
        if (!m_root.empty()) std::filesystem::remove_all(m_root);
    }
    StagedProc(const StagedProc&) = delete;
    StagedProc& operator=(const StagedProc&) = delete;

    // Process `pid` named `comm` with descriptors 0, 1, ... open on `targets`; its descriptors
    // readable by nobody else when `hidden`.
    void Add(const std::string& pid, const std::string& comm, const std::vector<std::string>& targets,
             bool hidden = false) {
        const std::string fds = m_root + "/" + pid + "/fd";
        std::filesystem::create_directories(fds);
        std::ofstream(m_root + "/" + pid + "/comm") << comm << "\n";
        for (std::size_t fd = 0; fd < targets.size(); ++fd)
            std::filesystem::create_symlink(targets[fd], fds + "/" + std::to_string(fd));
        if (hidden) {
            m_hidden.push_back(fds);
            chmod(fds.c_str(), 0);
        }
    }
    void AddFile(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(m_root + "/" + relative).parent_path());
        std::ofstream(m_root + "/" + relative) << text;
    }
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
    std::vector<std::string> m_hidden;
};

std::string Pids(const posix::HolderScan& scan) {
    std::string text;
    for (const posix::Holder& holder : scan.holders) text += std::to_string(holder.pid) + "(" + holder.name + ") ";
    return text;
}

TEST(Holders, OnlyProcessesWithADescriptorOnTheDeviceHoldIt) {
    PtyPair pty, other;
    ASSERT_TRUE(pty.Ok() && other.Ok());
    struct stat device {};
    ASSERT_EQ(stat(pty.Path().c_str(), &device), 0);
    StagedProc proc;
    proc.Add("100", "minicom", {"/dev/null", "socket:[4711]", pty.Path()});
    proc.Add("101", "picocom", {other.Path()});              // another tty
    proc.Add("102", "cat", {"pipe:[12]", "anon_inode:[eventfd]"});
    proc.Add("103", "quintara-cli", {pty.Path()});          // the caller itself
    proc.Add("104", "kworker", {});                          // no descriptors
    proc.Add("self", "bash", {pty.Path()});                  // not a pid
    proc.Add("105x", "bash", {pty.Path()});                  // not a pid
    proc.Add("106", "screen", {"/dev/null", pty.Path(), pty.Path()});
    const posix::HolderScan scan = posix::FindHolders(device.st_rdev, proc.Root(), 103);
    std::vector<pid_t> pids;
    for (const posix::Holder& holder : scan.holders) pids.push_back(holder.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<pid_t>{100, 106})) << Pids(scan);
    for (const posix::Holder& holder : scan.holders)
        EXPECT_EQ(holder.name, holder.pid == 100 ? "minicom" : "screen");
    EXPECT_TRUE(scan.SawEveryProcess());
}

// What this user cannot see is counted, never taken for "not held". Run as a user who is not root:
// root may read every process's descriptors and sees through hidepid.
TEST(Holders, ProcessesThisUserMayNotLookIntoAreCountedAsUnseen) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    struct stat device {};
    ASSERT_EQ(stat(pty.Path().c_str(), &device), 0);
    const gid_t childGid = geteuid() == 0 ? holdertest::kUnprivilegedGid : getegid();
    struct Case {
        const char* what;
        int hiddenProcesses;
        std::string mountLine;  // self/mountinfo; empty: none
        std::size_t unseen;
        std::string hiddenBy;
    };
    const std::string mount = "22 27 0:20 / ROOT rw,nosuid - proc proc ";
    const std::vector<Case> cases{
        {"every process readable", 0, "", 0, ""},
        {"two processes of another user", 2, "", 2, ""},
        {"hidepid=2", 0, mount + "rw,hidepid=2", 0, "hidepid=2"},
        {"hidepid=1 with a process it lists", 1, mount + "rw,hidepid=1", 1, "hidepid=1"},
        {"hidepid by its name", 0, mount + "rw,hidepid=invisible", 0, "hidepid=invisible"},
        {"hidepid off", 0, mount + "rw,hidepid=0", 0, ""},
        {"hidepid, the user in the mount's group", 0, mount + "rw,hidepid=2,gid=" + std::to_string(childGid), 0, ""},
        {"hidepid on another mount", 0, "23 27 0:21 / /elsewhere rw - proc proc rw,hidepid=2", 0, ""},
        {"the last mount at the point counts", 0, mount + "rw,hidepid=2\n" + mount + "rw", 0, ""},
    };
    for (const Case& c : cases) {
        StagedProc proc;
        proc.Add("200", "bash", {"/dev/null"});
        for (int i = 0; i < c.hiddenProcesses; ++i) proc.Add(std::to_string(300 + i), "getty", {pty.Path()}, true);
        std::string lines = c.mountLine;
        for (std::size_t at; (at = lines.find("ROOT")) != std::string::npos;) lines.replace(at, 4, proc.Root());
        if (!lines.empty()) proc.AddFile("self/mountinfo", lines + "\n");
        const std::optional<std::string> seen = holdertest::AsUnprivileged([&] {
            const posix::HolderScan scan = posix::FindHolders(device.st_rdev, proc.Root(), 1);
            return Pids(scan) + "|" + std::to_string(scan.unseen) + "|" + scan.hiddenBy;
        });
        ASSERT_TRUE(seen) << c.what << ": the unprivileged scan did not run";
        EXPECT_EQ(*seen, "|" + std::to_string(c.unseen) + "|" + c.hiddenBy) << c.what;
    }
}

// The computer's own /proc: a child that opens the tty holds it; this process, which holds it too,
// is not its own holder; a by-id style link to the tty names the same device.
TEST(Holders, AChildHoldingTheTtyIsFoundThroughAnyNameOfIt) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    EXPECT_TRUE(posix::FindHoldersOfPath(pty.Path()).holders.empty());

    char dir[] = "/tmp/quintara-byid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/usb-Halvern_Bridge_DUT1-if00-port0";
    std::filesystem::create_symlink(pty.Path(), link);
    holdertest::Holder holder(link);
    ASSERT_TRUE(holder.Holding());
    for (const std::string& name : {pty.Path(), link}) {
        const posix::HolderScan scan = posix::FindHoldersOfPath(name);
        ASSERT_EQ(scan.holders.size(), 1u) << name << ": " << Pids(scan);
        EXPECT_EQ(scan.holders[0].pid, holder.Pid()) << name;
    }
    holder.End();
    EXPECT_TRUE(posix::FindHoldersOfPath(link).holders.empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
