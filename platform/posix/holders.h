// The processes that hold a device open, found through /proc/<pid>/fd: what the port layer's open
// asks of a tty a device backs (a program that opened it without the lock), and what the port
// listing and the pre-flight check show.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::posix {

// A process with the device open.
struct Holder {
    pid_t pid = 0;
    std::string name;  // its comm ("minicom"); empty when it could not be read
};

// What one look through /proc found, and what it could not see.
struct HolderScan {
    std::vector<Holder> holders;  // in the order /proc lists them
    // Processes whose descriptors this user may not read (another user's, when not root).
    std::size_t unseen = 0;
    // The proc mount's option that hides other users' processes from this user ("hidepid=2");
    // empty when it hides none.
    std::string hiddenBy;

    bool SawEveryProcess() const { return unseen == 0 && hiddenBy.empty(); }
};

// The processes under `procRoot` other than `self` that have a descriptor open on the character
// device `device` (its st_rdev: every node and link of one tty, /dev/serial/by-id names too,
// stands for the same number). Each descriptor is one statx() of its /proc link that takes what a
// network file system has cached, so a server that does not answer does not hold the look up.
// Costs a few microseconds per descriptor of every process (docs/performance.md); safe from any
// thread. A test gives a tree of its own as `procRoot`: <pid>/fd/<n> links, <pid>/comm, and
// self/mountinfo with the line of the mount at `procRoot`.
HolderScan FindHolders(dev_t device, const std::string& procRoot = "/proc", pid_t self = ::getpid());

// The same for the device a path names, following links; no holders when it is no character
// device.
HolderScan FindHoldersOfPath(const std::string& devicePath, const std::string& procRoot = "/proc");

}  // namespace platform::posix
