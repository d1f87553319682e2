/*
 * Lists the serial ports with the processes that hold them, turns a port option into its port list
 * entry, and explains why a user may not read and write a device file. The explanation starts in
 * ReadWriteDenial, which reads the file's mode and owner, has ReadWriteAccess judge them against a
 * given user or the one ThisUser collects, and words the verdict. Nothing is cached, so each
 * answer holds only for the moment of the call.
 */
#include "cli/linuxports.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/afx/cstring.h"
#include "platform/devices/posix.h"
#include "platform/posix/holders.h"
#include "platform/posix/ttynames.h"

namespace cli {

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    // A dangling link or a missing file gives the input back unchanged, so a caller cannot tell
    // failure from a path that had no links.
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

namespace {

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: a character device with st_mode 020660 prints as 0660. It
    // also caps the text at four digits, which fits the buffer.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::vector<std::string> HoldersOf(const std::string& devicePath) {
    std::vector<std::string> holders;
    for (const platform::posix::Holder& holder : platform::posix::FindHoldersOfPath(devicePath).holders)
        holders.push_back(std::to_string(holder.pid) + " (" + holder.name + ")");
    return holders;
}

int ListPorts(std::ostream& out) {
    const std::vector<platform::devices::TtyPort> ports = platform::devices::ListTtyPorts();
    if (ports.empty()) {
        out << "no serial ports\n";
        return 0;
    }
    out << "port\tdevice\tby-id\tusb\tmanufacturer\tproduct\tserial\tin use\n";
    for (const auto& port : ports) {
        // Holders are looked up anew for each port, so a row reflects the moment it was built, not
        // the moment the listing began.
        const std::vector<std::string> holders = HoldersOf(port.devicePath);
        std::string inUse = holders.empty() ? "-" : "held by";
        // Each holder brings its own leading space, giving for example "held by 812 (minicom) 901
        // (cat)".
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
    // A slash is certain to be found: the option starts with one, and RealPath returns either an
    // absolute path or the option itself.
    const std::size_t slash = path.rfind('/');
    const std::string tty = path.substr(slash + 1);
    // Only a tty the rule numbers and that sits where the port layer looks for it is its COM name.
    if (const std::optional<unsigned> number = platform::posix::ComNumberOfTty(tty); number && path == "/dev/" + tty) {
        return L"COM" + std::to_wstring(*number);
    }
    // Returns the path as given, not the resolved one, so a link stays a link and can follow its
    // device to another tty name.
    return option;
}

UserIds ThisUser() {
    UserIds user;
    user.uid = getuid();
    // The primary group is added by hand because getgroups may leave it out. If it appears twice,
    // no harm is done, as the list is only searched for membership.
    user.groups.push_back(getgid());
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(count));
        // The first call only asked for the count. Should this one fail, the primary group alone
        // remains; otherwise only the entries really written are copied.
        const int got = getgroups(count, more.data());
        if (got > 0) user.groups.insert(user.groups.end(), more.begin(), more.begin() + got);
    }
    return user;
}

ModeAccess ReadWriteAccess(const FileOwnership& file, const UserIds& user) {
    if (user.uid == 0) return ModeAccess::ReadWrite;  // CAP_DAC_OVERRIDE: reading and writing need no bits
    auto readWrite = [&](mode_t read, mode_t write) { return (file.mode & read) != 0 && (file.mode & write) != 0; };
    // The owner's bits settle the matter with no fall through to the group: mode 0060 denies an
    // owner who is also in the file's group.
    if (file.uid == user.uid) return readWrite(S_IRUSR, S_IWUSR) ? ModeAccess::ReadWrite : ModeAccess::Denied;
    const bool member = std::find(user.groups.begin(), user.groups.end(), file.gid) != user.groups.end();
    if (member) return readWrite(S_IRGRP, S_IWGRP) ? ModeAccess::ReadWrite : ModeAccess::Denied;
    if (readWrite(S_IROTH, S_IWOTH)) return ModeAccess::ReadWrite;
    // Only a user outside the group gets here, after the others' bits have refused. Mode 0660
    // gives JoinGroup, as membership would open the file; mode 0600 gives Denied.
    return readWrite(S_IRGRP, S_IWGRP) ? ModeAccess::JoinGroup : ModeAccess::Denied;
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    // The entry lives in storage that a later group lookup may overwrite, so the name is copied
    // into the returned string at once.
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::optional<AccessDenial> ReadWriteDenial(const std::string& path, const std::optional<UserIds>& user) {
    struct stat info {};
    // Any failure of stat ends here, not just a missing file: without mode and owner there is
    // nothing to explain.
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    AccessDenial denial;
    denial.file = {info.st_mode, info.st_uid, info.st_gid};
    if (user) {
        denial.verdict = ReadWriteAccess(denial.file, *user);
        if (denial.verdict == ModeAccess::ReadWrite) return std::nullopt;
    } else {
        // errno is read only after access has failed, when it is meaningful. Errors other than
        // EACCES are not about permission and yield no denial.
        if (access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return std::nullopt;
        // The refusal is already certain here, so the bits only serve to explain it and a
        // ReadWrite verdict does not cancel it.
        denial.verdict = ReadWriteAccess(denial.file, ThisUser());
    }
    denial.group = GroupName(info.st_gid);
    const std::string& group = denial.group;
    switch (denial.verdict) {
        case ModeAccess::JoinGroup:
            denial.why = "only the group '" + group + "' may read and write it, and you are not in it";
            denial.fix = "join the group '" + group + "' (sudo usermod -aG " + group + " $USER), then log in again";
            break;
        case ModeAccess::Denied:
            denial.why = "its mode " + ModeText(info.st_mode) + " (group '" + group +
                         "') does not let you read and write it";
            denial.fix = "have a udev rule give it MODE=\"0660\", and join the group '" + group +
                         "' if you are not in it (sudo usermod -aG " + group + " $USER, then log in again)";
            break;
        // Reached only when access refused although the bits allow, since for a given user this
        // verdict has already returned nullopt.
        case ModeAccess::ReadWrite:
            denial.why = "its mode lets you read and write it, but an ACL entry or a security module refuses";
            denial.fix = "see getfacl " + path + " and the security module's log";
            break;
    }
    return denial;
}

}  // namespace cli
