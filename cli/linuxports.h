// What quintara-cli adds for Linux users: the port listing, naming a port by its device path,
// and the rule of who may open a device file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// Prints every port the port lists know, one per line: COM name, device path, its
// /dev/serial/by-id name, USB vendor:product, manufacturer, product and serial number, and
// whether another process holds it open. Returns the number of ports.
int ListPorts(std::ostream& out);

// The path with every link resolved; the path as given when it cannot be resolved.
std::string RealPath(const std::string& path);

// The processes (other than this one) that have the tty `devicePath` names open, as "pid (name)"
// texts (platform::posix::FindHoldersOfPath). Only the processes this user may look into are seen.
std::vector<std::string> HoldersOf(const std::string& devicePath);

// The entry a port option names in the port lists: a COM name stands for itself; a device path
// (a /dev/serial/by-id link, /dev/ttyUSB0) whose tty has a COM number is that COM name; any other
// absolute path is taken as it stands (a pty, a tty without a COM number). nullopt when the
// name is neither a COM name nor an absolute path.
std::optional<std::wstring> PortEntryFor(const std::wstring& option);

// A device file's permission bits and owner, as stat() gives them.
struct FileOwnership {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A user as the kernel checks file access: the user ID and every group, the primary one too.
struct UserIds {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

// The real user and groups of this process, the ones access() checks.
UserIds ThisUser();

// What the permission bits say of a user reading and writing a file.
enum class ModeAccess {
    ReadWrite,  // the user may (root always may)
    JoinGroup,  // the file's group may and the user is not in it: joining the group is the fix
    Denied,     // the bits that apply to the user forbid it; joining the file's group would not help
};

// The kernel's rule on the bits alone, ACLs aside: the owner's bits apply to the owner (even when
// the group's would allow more), the group's to a member of the file's group, the others' to the
// rest.
ModeAccess ReadWriteAccess(const FileOwnership& file, const UserIds& user);

// The name of group `gid`, or its number when it has none.
std::string GroupName(gid_t gid);

// What keeps a user from reading and writing a device file, and what to do about it.
struct AccessDenial {
    ModeAccess verdict = ModeAccess::Denied;  // ReadWrite: the bits allow, an ACL or a security module refuses
    FileOwnership file;
    std::string group;  // the file's group by name
    std::string why;    // "only the group 'dialout' may read and write it, and you are not in it"
    std::string fix;    // "join the group 'dialout' (sudo usermod -aG dialout $USER), then log in again"
};

// Why the user may not open `path` for reading and writing; nullopt when they may, or when the
// file is not there. Without `user` it is this process, as access() judges it (ACLs and
// capabilities count, and only EACCES is a denial); a user given is judged by the bits alone.
std::optional<AccessDenial> ReadWriteDenial(const std::string& path, const std::optional<UserIds>& user = std::nullopt);

}  // namespace cli
