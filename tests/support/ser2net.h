// A real ser2net on this computer's loopback for tests and benchmarks: socat pty pairs for it to
// serve, and ser2net itself with a configuration of the caller's, each a child process that is
// stopped and reaped however the caller ends. Nothing here reaches beyond 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ser2nettest {

using namespace std::chrono_literals;

// The program's path: found on PATH, or in the sbin folders a user's PATH often lacks.
inline std::optional<std::string> FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A loopback TCP port that nothing listens on now: the system's pick, let go at once.
inline std::uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Whether something listens on 127.0.0.1:port, from /proc/net/tcp (a connection to find out would
// be taken by ser2net as a client, and it lets go of a port a few milliseconds after one leaves).
inline bool Listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // TCP_LISTEN
    }
    return false;
}

// A child process, killed and reaped when this goes.
class Child {
public:
    // Runs `argv` with its output appended to `log`.
    Child(const std::vector<std::string>& argv, const std::string& log) {
        // Made before the fork: the child of a threaded process may only make system calls.
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    // Whether it still runs.
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The user and system time of a process in seconds, from /proc/<pid>/stat.
inline double CpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');  // the name may hold spaces
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A folder of the caller's own, removed with all in it.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/quintara-ser2net-XXXXXX";
        if (mkdtemp(name) != nullptr) m_path = name;
    }
    ~Folder() {
        if (!m_path.empty()) std::filesystem::remove_all(m_path);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Two ptys joined by socat, named by links `first` and `second`: what one side writes the other
// reads, as over a cable without modem lines.
class SocatPair {
public:
    SocatPair(const std::string& socat, const std::string& first, const std::string& second, const std::string& log)
        : m_first(first), m_second(second),
          m_child({socat, "pty,raw,echo=0,link=" + first, "pty,raw,echo=0,link=" + second}, log) {
        for (int i = 0; i < 500 && !Ready(); ++i) std::this_thread::sleep_for(10ms);
    }
    // Both links are there.
    bool Ready() const {
        struct stat info {};
        return stat(m_first.c_str(), &info) == 0 && stat(m_second.c_str(), &info) == 0;
    }
    pid_t Pid() const { return m_child.Pid(); }

private:
    std::string m_first, m_second;
    Child m_child;
};

// ser2net in the foreground on the configuration `yaml`, up once every port in `ports` listens.
class Ser2net {
public:
    Ser2net(const std::string& ser2net, const std::string& yaml, const std::vector<std::uint16_t>& ports,
            const std::string& log)
        : m_log(log), m_child({ser2net, "-n", "-d", "-c", yaml}, log) {
        for (int i = 0; i < 500; ++i) {
            bool all = true;
            for (std::uint16_t port : ports) all = all && Listening(port);
            if (all) {
                m_up = true;
                return;
            }
            if (!m_child.Running()) return;
            std::this_thread::sleep_for(10ms);
        }
    }
    bool Up() const { return m_up; }
    pid_t Pid() const { return m_child.Pid(); }
    // What it wrote, for a failure's message.
    std::string Log() const {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_log;
    Child m_child;
    bool m_up = false;
};

// One ser2net connection: an RFC 2217 accepter on 127.0.0.1 (unless `accepter` says otherwise)
// serving `device` at 115200n81, as a rack's ser2net.yaml has it.
inline std::string Connection(const std::string& name, std::uint16_t port, const std::string& device,
                              const std::string& accepter = "telnet(rfc2217),tcp", const std::string& options = "") {
    std::string text = "connection: &" + name + "\n" +
                       "    accepter: " + accepter + ",127.0.0.1," + std::to_string(port) + "\n" +
                       "    connector: serialdev," + device + ",115200n81,local\n";
    if (!options.empty()) text += "    options:\n" + options;
    return text;
}

}  // namespace ser2nettest
