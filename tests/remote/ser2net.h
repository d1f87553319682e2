// Debian's ser2net serving socat's pty pairs on 127.0.0.1, for the remote port layer's tests: the
// test makes every piece itself, on ports it picks, and stops all of it at the end, whatever
// happens (a child that outlives a crashed test is killed by the kernel).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace remotetest {

using namespace std::chrono_literals;

// The program's path on PATH (or in the sbin folders, where Debian puts ser2net), or "".
inline std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// What keeps the remote tests from running here, or "" when nothing does.
inline std::string MissingTools() {
    if (FindProgram("ser2net").empty()) return "ser2net is not installed (scripts/install-deps.sh installs it)";
    if (FindProgram("socat").empty()) return "socat is not installed (scripts/install-deps.sh installs it)";
    return "";
}

// A folder of the test's own under /tmp, removed with everything in it.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/quintara-remote-XXXXXX";
        if (::mkdtemp(name) != nullptr) m_path = name;
    }
    ~Folder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A program the test started; ended (SIGTERM, then SIGKILL) when this goes, and killed by the
// kernel if the test process dies first.
class Child {
public:
    // Standard output and error go to `log`.
    Child(const std::vector<std::string>& words, const std::string& log) {
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the test ended before the child was set up
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (!Running()) return;
        ::kill(m_pid, SIGTERM);
        // A bound on the ending, not a measure of it: a child that ignores SIGTERM is killed.
        for (int i = 0; i < 100 && Running(); ++i) std::this_thread::sleep_for(20ms);
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

// Waits (bounded) until `ready` holds; its last answer.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return ready();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Two ptys that socat joins as a null-modem cable joins two ports (data only; a pty has no modem
// lines). Paths() are the ptys' own /dev/pts names, which the tests open and ser2net serves.
class PtyPair {
public:
    explicit PtyPair(const std::string& folder, const std::string& name = "pair") {
        const std::string a = folder + "/" + name + "-a", b = folder + "/" + name + "-b";
        m_socat = std::make_unique<Child>(
            std::vector<std::string>{FindProgram("socat"), "-d", "-d", "pty,raw,echo=0,link=" + a,
                                     "pty,raw,echo=0,link=" + b},
            folder + "/" + name + "-socat.log");
        if (!WaitUntil([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); })) return;
        m_paths = {std::filesystem::read_symlink(a).string(), std::filesystem::read_symlink(b).string()};
    }
    bool Ok() const { return m_paths.size() == 2; }
    const std::string& Path(int side) const { return m_paths.at(static_cast<std::size_t>(side)); }

private:
    std::unique_ptr<Child> m_socat;
    std::vector<std::string> m_paths;
};

// Whether a TCP port on 127.0.0.1 is free now (bound and let go at once).
inline bool PortIsFree(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(s);
    return free;
}

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp, so that the look itself
// makes no connection for ser2net to open its tty for).
inline bool Listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// ser2net serving each of `ttys` on a port of 127.0.0.1, through telnet with RFC 2217, the tty
// opened with `local` (no carrier needed), as a station's ser2net.yaml would have it.
class Ser2net {
public:
    Ser2net(const std::string& folder, const std::vector<std::string>& ttys) : m_folder(folder) {
        // Below the kernel's range for port 0 (32768 and up), so that the tests beside this one
        // that listen on any free port never take one of these between the look and ser2net's bind.
        std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<int> pick(20000, 32000);
        std::ofstream yaml(folder + "/ser2net.yaml");
        yaml << "%YAML 1.1\n---\n";
        for (std::size_t i = 0; i < ttys.size(); ++i) {
            std::uint16_t port = 0;
            do port = static_cast<std::uint16_t>(pick(random));
            while (!PortIsFree(port) || std::find(m_ports.begin(), m_ports.end(), port) != m_ports.end());
            m_ports.push_back(port);
            yaml << "connection: &port" << i << "\n"
                 << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                 << "  connector: serialdev," << ttys[i] << ",9600n81,local\n";
        }
        yaml.close();
        // -u: no UUCP lock files, which would be left in the machine's /var/lock by a killed test;
        // -P: a pid file of our own, beside the other tests' ser2nets.
        m_server = std::make_unique<Child>(
            std::vector<std::string>{FindProgram("ser2net"), "-n", "-d", "-u", "-c", folder + "/ser2net.yaml",
                                     "-P", folder + "/ser2net.pid"},
            LogPath());
        m_ready = WaitUntil([&] {
            if (!m_server->Running()) return true;
            for (const std::uint16_t port : m_ports)
                if (!Listening(port)) return false;
            return true;
        }) && m_server->Running();
    }
    // Listening on every port.
    bool Ok() const { return m_ready; }
    std::uint16_t Port(std::size_t i) const { return m_ports.at(i); }
    std::string Name(std::size_t i) const { return "rfc2217://127.0.0.1:" + std::to_string(Port(i)); }
    std::wstring WideName(std::size_t i) const {
        const std::string name = Name(i);
        return std::wstring(name.begin(), name.end());
    }
    std::string LogPath() const { return m_folder + "/ser2net.log"; }
    std::string Log() const {
        std::ifstream in(LogPath());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_folder;
    std::vector<std::uint16_t> m_ports;
    std::unique_ptr<Child> m_server;
    bool m_ready = false;
};

}  // namespace remotetest
