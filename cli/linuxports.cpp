#include "cli/linuxports.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/afx/cstring.h"
#include "platform/devices/posix.h"
#include "platform/posix/ttynames.h"

namespace cli {
namespace {

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

std::vector<std::string> HoldersOf(const std::string& devicePath) {
    std::vector<std::string> holders;
    const std::string target = RealPath(devicePath);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return holders;
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or another user's
        bool holds = false;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char link[PATH_MAX];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), link, sizeof(link) - 1);
            if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        holders.push_back(pid + " (" + name + ")");
    }
    closedir(proc);
    return holders;
}

int ListPorts(std::ostream& out) {
    const std::vector<platform::devices::posix::TtyPort> ports = platform::devices::posix::ListTtyPorts();
    if (ports.empty()) {
        out << "no serial ports\n";
        return 0;
    }
    out << "port\tdevice\tby-id\tusb\tmanufacturer\tproduct\tserial\tin use\n";
    for (const auto& port : ports) {
        const std::vector<std::string> holders = HoldersOf(port.devicePath);
        std::string inUse = holders.empty() ? "-" : "held by";
        for (const std::string& holder : holders) inUse += " " + holder;
        out << port.comName << '\t' << port.devicePath << '\t' << OrDash(port.byIdPath) << '\t'
            << OrDash(port.usbVendorProduct) << '\t' << OrDash(port.manufacturer) << '\t' << OrDash(port.product)
            << '\t' << OrDash(port.serial) << '\t' << inUse << '\n';
    }
    return static_cast<int>(ports.size());
}

std::optional<std::wstring> PortEntryFor(const std::wstring& option) {
    if (platform::posix::ParseComName(option)) return option;
    if (option.empty() || option[0] != L'/') return std::nullopt;
    const std::string path = RealPath(platform::afx::ToUtf8(option));
    const std::size_t slash = path.rfind('/');
    const std::string tty = path.substr(slash + 1);
    // Only a tty the rule numbers and that sits where the port layer looks for it is its COM name.
    if (const std::optional<unsigned> number = platform::posix::ComNumberOfTty(tty); number && path == "/dev/" + tty) {
        return L"COM" + std::to_wstring(*number);
    }
    return option;
}

std::optional<std::string> PermissionHint(const std::wstring& portName) {
    const std::optional<std::string> path = platform::posix::DevicePathOfPortName(portName);
    if (!path) return std::nullopt;
    struct stat info {};
    if (stat(path->c_str(), &info) != 0) return std::nullopt;
    if (access(path->c_str(), R_OK | W_OK) == 0 || errno != EACCES) return std::nullopt;
    const group* owner = getgrgid(info.st_gid);
    const std::string group = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    return "you may not open " + *path + ": join the group '" + group + "' (sudo usermod -aG " + group +
           " $USER), then log in again";
}

}  // namespace cli
