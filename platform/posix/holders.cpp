#include "platform/posix/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform::posix {
namespace {

bool IsPid(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The hidepid option of the proc mount at `procRoot` when it keeps other users' processes from
// this one; empty otherwise. Root sees through it (it may trace any process), and so does a member
// of the mount's gid= group.
std::string HidingOption(const std::string& procRoot) {
    std::ifstream mounts(procRoot + "/self/mountinfo");
    std::string line, options;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        fields >> id >> parent >> numbers >> root >> mountPoint;
        if (mountPoint != procRoot) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source >> options;  // the last mount at the point is the one in force
    }
    std::string hidepid;
    std::optional<gid_t> exempt;
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
        if (option.rfind("hidepid=", 0) == 0) hidepid = option;
        if (option.rfind("gid=", 0) == 0) exempt = static_cast<gid_t>(std::strtoul(option.c_str() + 4, nullptr, 10));
    }
    if (hidepid.empty() || hidepid == "hidepid=0" || hidepid == "hidepid=off") return "";
    if (geteuid() == 0 || (exempt && InGroup(*exempt))) return "";
    return hidepid;
}

// Whether the descriptor `name` in the fd folder `fdDir` is open on `device`. One statx() and no
// readlink(): the link's text is not needed, and statx() does not make the kernel write it out.
// AT_STATX_DONT_SYNC: the type and device number of a file on a network file system come from
// the cache, so that a server that does not answer does not stop the look.
bool IsOpenOn(int fdDir, const char* name, dev_t device) {
    struct statx info {};
    if (statx(fdDir, name, AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0) return false;
    return S_ISCHR(info.stx_mode) && makedev(info.stx_rdev_major, info.stx_rdev_minor) == device;
}

std::string CommOf(const std::string& procRoot, const std::string& pid) {
    std::string name;
    std::ifstream comm(procRoot + "/" + pid + "/comm");
    std::getline(comm, name);
    return name;
}

}  // namespace

HolderScan FindHolders(dev_t device, const std::string& procRoot, pid_t self) {
    HolderScan scan;
    scan.hiddenBy = HidingOption(procRoot);
    DIR* proc = opendir(procRoot.c_str());
    if (proc == nullptr) return scan;
    const std::string selfName = std::to_string(self);
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (!IsPid(pid) || pid == selfName) continue;
        const int fdDir = open((procRoot + "/" + pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) {
            // EACCES: another user's; EPERM: hidden by hidepid=1. Anything else: it has ended.
            if (errno == EACCES || errno == EPERM) ++scan.unseen;
            continue;
        }
        DIR* fds = fdopendir(fdDir);
        if (fds == nullptr) {
            close(fdDir);
            continue;
        }
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] != '.' && IsOpenOn(fdDir, fd->d_name, device)) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds) scan.holders.push_back({static_cast<pid_t>(std::stol(pid)), CommOf(procRoot, pid)});
    }
    closedir(proc);
    return scan;
}

HolderScan FindHoldersOfPath(const std::string& devicePath, const std::string& procRoot) {
    struct stat info {};
    if (stat(devicePath.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return {};
    return FindHolders(info.st_rdev, procRoot);
}

}  // namespace platform::posix
