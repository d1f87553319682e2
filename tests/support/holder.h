// Other processes for tests of who holds a device open: a child that holds a file open until the
// test ends it, and a child that runs a piece of the test as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace holdertest {

// A child that holds a file open until it is told to end; killed and reaped however the test ends.
class Holder {
public:
    explicit Holder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_release) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(m_release[1]);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            const char byte = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            char end = 0;
            if (read(m_release[0], &end, 1) < 0) _exit(1);  // returns once the test closes its end
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        m_holding = m_pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
        close(m_release[0]);
    }
    ~Holder() { End(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool Holding() const { return m_holding; }
    pid_t Pid() const { return m_pid; }

    // Ends the child and waits for it: the file is no longer held afterwards.
    void End() {
        if (m_release[1] >= 0) close(m_release[1]);
        m_release[1] = -1;
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        m_holding = false;
    }

private:
    int m_release[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_holding = false;
};

// The uid and gid a root test drops to: nobody's.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Runs `body` in a child that is not root (as root, the child drops to nobody, with nobody's group
// alone) and returns what it returned; nullopt when the child could not drop or died.
inline std::optional<std::string> AsUnprivileged(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(out[0]);
        if (geteuid() == 0) {
            const gid_t groups[] = {kUnprivilegedGid};
            if (setgroups(1, groups) != 0 || setgid(kUnprivilegedGid) != 0 || setuid(kUnprivilegedUid) != 0) _exit(3);
        }
        const std::string text = body();
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace holdertest
