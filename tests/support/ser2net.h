// Debian's ser2net on this computer's loopback, for tests and benchmarks: socat's pty pairs for it
// to serve, and a ser2net of the caller's own on ports it picks, each a child process that is
// stopped and reaped however the caller ends (and killed by the kernel if the caller dies first).
// Nothing here reaches beyond 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ser2nettest {

using namespace std::chrono_literals;

// The program's path: found on PATH, or in the sbin folders (where Debian puts ser2net) that a
// user's PATH often lacks.
inline std::optional<std::string> FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// What keeps a ser2net of our own from running here (the reason to skip with), or "" when nothing.
inline std::string MissingTools() {
    for (const char* tool : {"ser2net", "socat"})
        if (!FindProgram(tool)) return std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
    return "";
}

// Waits (bounded) until `ready` holds; its last answer.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return ready();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A folder of the caller's own under /tmp, removed with everything in it.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/quintara-ser2net-XXXXXX";
        if (::mkdtemp(name) != nullptr) m_path = name;
    }
    ~Folder() {
        std::error_code ignored;  // a destructor must not throw
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A program the caller started; ended (SIGTERM, then SIGKILL) when this goes, and killed by the
// kernel if the caller dies first. The kernel's "parent" is the thread that made it, so make it
// on a thread that outlives it (a test's own, the benchmark's main).
class Child {
public:
    // Standard output and error are appended to `log`.
    Child(const std::vector<std::string>& words, const std::string& log) {
        // Made before the fork: the child of a threaded process may only make system calls.
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the caller ended before the child was set up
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

    pid_t Pid() const { return m_pid; }
    // Whether it still runs (reaps it when it has ended).
    bool Running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (!Running()) return;
        ::kill(m_pid, SIGTERM);
        // A bound on the ending, not a measure of it: a child that ignores SIGTERM is killed.
        WaitUntil([&] { return !Running(); }, 2s);
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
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
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Two ptys that socat joins as a null-modem cable joins two ports (data only; a pty has no modem
// lines). Path() is each pty's own /dev/pts name, which ser2net serves and the tests open.
class PtyPair {
public:
    // socat's links and log are `folder`/`name`-a, -b and -socat.log.
    explicit PtyPair(const std::string& folder, const std::string& name = "pair") {
        const std::optional<std::string> socat = FindProgram("socat");
        if (!socat) return;
        const std::string a = folder + "/" + name + "-a", b = folder + "/" + name + "-b";
        m_socat = std::make_unique<Child>(
            std::vector<std::string>{*socat, "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
            folder + "/" + name + "-socat.log");
        if (!WaitUntil([&] {
                return !m_socat->Running() || (std::filesystem::exists(a) && std::filesystem::exists(b));
            }) ||
            !m_socat->Running())
            return;
        m_paths = {std::filesystem::read_symlink(a).string(), std::filesystem::read_symlink(b).string()};
    }
    bool Ok() const { return m_paths.size() == 2; }
    const std::string& Path(int side) const { return m_paths.at(static_cast<std::size_t>(side)); }
    pid_t Pid() const { return m_socat != nullptr ? m_socat->Pid() : -1; }

private:
    std::unique_ptr<Child> m_socat;
    std::vector<std::string> m_paths;
};

// Whether a TCP port on 127.0.0.1 is free now: bound (without SO_REUSEADDR, so that a port a
// closed connection still holds counts as taken) and let go at once.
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

// Whether something listens on 127.0.0.1:port, from /proc/net/tcp: a connection to find out would
// be taken by ser2net as a client, and ser2net lets go of a port only some milliseconds after its
// client has gone, turning the test's own first connection away meanwhile ("Port already in use").
inline bool Listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // TCP_LISTEN
    }
    return false;
}

// Ports of 127.0.0.1 that nothing listens on, held for the caller while this lives. They lie
// below the kernel's range for port 0 and for outgoing connections, so that the tests beside this
// one that listen on "any free port" never get one of them between this look and ser2net's bind;
// and each is claimed by an abstract socket named after it, so that two users of this header
// never pick the same port (the kernel drops the claim when the process ends, however it ends).
class FreePorts {
public:
    explicit FreePorts(std::size_t count) : m_wanted(count) {
        int ephemeral = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
        const int high = std::max(ephemeral, 2048), low = std::max(1024, high - 12000);
        const int span = high - low;
        // A start of this process's own, so that tests started side by side do not all try the same
        // ports first; then each port once, in turn.
        const auto seed = static_cast<unsigned long long>(::getpid()) * 7919u +
                          static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        const int start = static_cast<int>(seed % static_cast<unsigned long long>(span));
        for (int i = 0; i < span && m_ports.size() < count; ++i) {
            const auto port = static_cast<std::uint16_t>(low + (start + i) % span);
            const int claim = Claim(port);
            if (claim < 0) continue;
            if (!PortIsFree(port)) {
                ::close(claim);
                continue;
            }
            m_claims.push_back(claim);
            m_ports.push_back(port);
        }
    }
    ~FreePorts() {
        for (const int claim : m_claims) ::close(claim);
    }
    FreePorts(const FreePorts&) = delete;
    FreePorts& operator=(const FreePorts&) = delete;

    // As many as were asked for were found.
    bool Ok() const { return m_ports.size() == m_wanted; }
    std::size_t Size() const { return m_ports.size(); }
    std::uint16_t Port(std::size_t i) const { return m_ports.at(i); }

private:
    // The claim's socket, or -1 when another process holds it.
    static int Claim(std::uint16_t port) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "quintara-ser2net-port-" + std::to_string(port);
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    std::size_t m_wanted;
    std::vector<std::uint16_t> m_ports;
    std::vector<int> m_claims;
};

// The accepter a connection has unless told otherwise: telnet with RFC 2217. A rack's is
// "telnet(rfc2217),tcp(nodelay)", without which ser2net's socket keeps Nagle's algorithm.
inline const std::string kRfc2217Accepter = "telnet(rfc2217),tcp";

// One connection of ser2net.yaml: `device` served on a port of 127.0.0.1 that Ser2net picks.
struct Connection {
    // A tty alone converts, so that a list of ttys is a list of connections.
    Connection(std::string device, std::string accepter = kRfc2217Accepter, std::vector<std::string> options = {})
        : device(std::move(device)), accepter(std::move(accepter)), options(std::move(options)) {}

    std::string device;
    std::string accepter;  // before ",127.0.0.1,PORT"
    // The lines of its `options:`, such as "kickolduser: true".
    std::vector<std::string> options;
    // What the tty is set to when a client connects, as a rack's ser2net.yaml has it; `local`
    // opens it without waiting for DCD.
    std::string settings = "115200n81,local";
};

// ser2net in the foreground serving `connections`, each on a port of 127.0.0.1 it picks; Ok()
// once every port listens. It is started once: a ser2net that does not listen is the caller's
// failure to report, with Log().
class Ser2net {
public:
    Ser2net(const std::string& folder, const std::vector<Connection>& connections)
        : m_folder(folder), m_ports(connections.size()) {
        if (!m_ports.Ok()) {
            m_yaml = "# no free ports on 127.0.0.1 for " + std::to_string(connections.size()) + " connections\n";
            return;
        }
        m_yaml = "%YAML 1.1\n---\n";
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const Connection& c = connections[i];
            m_yaml += "connection: &c" + std::to_string(i) + "\n" +
                      "    accepter: " + c.accepter + ",127.0.0.1," + std::to_string(Port(i)) + "\n" +
                      "    connector: serialdev," + c.device + "," + c.settings + "\n";
            if (!c.options.empty()) m_yaml += "    options:\n";
            for (const std::string& option : c.options) m_yaml += "      " + option + "\n";
        }
        std::ofstream(folder + "/ser2net.yaml") << m_yaml;
        const std::optional<std::string> ser2net = FindProgram("ser2net");
        if (!ser2net) return;
        // -u: no UUCP lock files, which a killed test would leave in the machine's /var/lock;
        // -P: a pid file of our own, beside the other tests' ser2nets.
        m_server = std::make_unique<Child>(std::vector<std::string>{*ser2net, "-n", "-d", "-u", "-c",
                                                                    folder + "/ser2net.yaml", "-P",
                                                                    folder + "/ser2net.pid"},
                                           LogPath());
        m_ready = WaitUntil([&] {
                      if (!m_server->Running()) return true;
                      for (std::size_t i = 0; i < m_ports.Size(); ++i)
                          if (!Listening(m_ports.Port(i))) return false;
                      return true;
                  }) &&
                  m_server->Running();
    }

    // Listening on every port.
    bool Ok() const { return m_ready; }
    std::uint16_t Port(std::size_t i) const { return m_ports.Port(i); }
    std::string Name(std::size_t i) const { return "rfc2217://127.0.0.1:" + std::to_string(Port(i)); }
    std::wstring WideName(std::size_t i) const {
        const std::string name = Name(i);
        return std::wstring(name.begin(), name.end());
    }
    pid_t Pid() const { return m_server != nullptr ? m_server->Pid() : -1; }
    // Its configuration and what it wrote, for a failure's message.
    const std::string& Yaml() const { return m_yaml; }
    std::string LogPath() const { return m_folder + "/ser2net.log"; }
    std::string Log() const {
        std::ifstream in(LogPath());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_folder;
    FreePorts m_ports;  // held until ser2net has gone (declared before it, so it goes after)
    std::string m_yaml;
    std::unique_ptr<Child> m_server;
    bool m_ready = false;
};

}  // namespace ser2nettest
