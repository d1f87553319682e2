// TCP streams on BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/socket.h"
#include "platform/wait/wait.h"

namespace platform::net {

// One table serves the whole process: the static is built on the first call, which the language
// makes thread-safe, so callers may keep the reference. ConnectOne, Connect and Listen below use
// the errno names directly, and those must stay equal to the values here for callers that compare
// against Codes().
const SystemCodes& Codes() {
    static const SystemCodes codes{.invalidParameter = EINVAL,
                                   .invalidHandle = EBADF,
                                   .notFound = ENOENT,
                                   .inUse = EBUSY,
                                   .connectionRefused = ECONNREFUSED,
                                   .timedOut = ETIMEDOUT,
                                   .cancelled = ECANCELED,
                                   .connectionReset = ECONNRESET,
                                   .protocol = EPROTO,
                                   .notSupported = ENOTSUP,
                                   .unknownCommand = ENOTTY};
    return codes;
}

// Owns nothing by itself: the stream's destructor closes the descriptor. It is blocking by the
// time a stream holds it, which Receive and Send rely on to wait inside the system call.
struct TcpStream::Socket {
    int fd = -1;
};
struct TcpListener::Socket {
    int fd = -1;
};

namespace {

using Clock = std::chrono::steady_clock;

// How often a connect in progress looks whether the worker waits were cancelled: a connect has no
// descriptor of ours to wake it, and this is its only wait.
constexpr std::chrono::milliseconds kConnectSlice{20};

// Lets callers pass nullptr when they don't want the code. Pass errno before any close(), which
// may overwrite it.
void Set(std::uint32_t* error, int value) {
    if (error != nullptr) *error = static_cast<std::uint32_t>(value);
}

// One address's connect within the deadline: the connected descriptor, or -1 with *error.
int ConnectOne(const addrinfo& ai, Clock::time_point deadline, std::uint32_t* error) {
    // Non-blocking from birth so that connect() returns at once and the loop below can keep the
    // deadline. SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        Set(error, errno);
        return -1;
    }
    // EINPROGRESS is the normal answer here. An immediate success also goes through the loop,
    // where poll() finds the socket writable straight away.
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
        Set(error, errno);
        close(fd);
        return -1;
    }
    for (;;) {
        // Checked ahead of the deadline, so a wait that is both cancelled and late reports
        // ECANCELED.
        if (platform::wait::WorkerWaitsCancelled()) {
            Set(error, ECANCELED);
            close(fd);
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            Set(error, ETIMEDOUT);
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        // The added millisecond makes up for the truncation in `left`: with 5.7 ms to go, left is
        // 5 and poll waits up to 6, past the deadline rather than just short of it. With plenty of
        // time left the wait is 21 ms. EINTR just starts another round.
        const int n = poll(&p, 1, static_cast<int>(std::min(left, kConnectSlice).count()) + 1);
        if (n < 0 && errno != EINTR) {
            Set(error, errno);
            close(fd);
            return -1;
        }
        if (n > 0) break;
    }
    // Writable means only that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, 0 for a connection.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
        Set(error, soError);
        close(fd);
        return -1;
    }
    // Blocking from here on: the reader and the sender each block in their own thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a port's bytes go out as written
    return fd;
}

std::string Format(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

}  // namespace

TcpStream::TcpStream(std::unique_ptr<Socket> socket) : m_socket(std::move(socket)) {}

// No other thread may still be inside a call on this stream: once closed, the descriptor number
// can be given to an unrelated file. Shut the stream down and join its threads first.
TcpStream::~TcpStream() {
    if (m_socket && m_socket->fd >= 0) close(m_socket->fd);
}

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::uint32_t* error) {
    // Taken before the lookup, so a slow lookup eats into the connect's time: with a 3000 ms limit
    // and a 2000 ms lookup, all the addresses together have 1000 ms left.
    const Clock::time_point deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // Only EAI_SYSTEM leaves its reason in errno; the other resolver codes are numbers of
        // their own, not errno values, and are reported as ENOENT.
        Set(error, rc == EAI_SYSTEM ? errno : ENOENT);
        return nullptr;
    }
    std::uint32_t last = ECONNREFUSED;
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects. If none does, the caller
    // gets the last attempt's error.
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectOne(*ai, deadline, &last);
        // A cancel or a spent deadline applies to the whole call, so the remaining addresses are
        // not tried.
        if (last == ECANCELED || last == ETIMEDOUT) break;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        Set(error, static_cast<int>(last));
        return nullptr;
    }
    auto socket = std::make_unique<Socket>();
    socket->fd = fd;
    return std::make_unique<TcpStream>(std::move(socket));
}

std::ptrdiff_t TcpStream::Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t* error) {
    for (;;) {
        const ssize_t n = recv(m_socket->fd, buffer, size, 0);
        // 0 is the end of the stream and is passed on as it is; only a negative result is an
        // error.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        Set(error, errno);
        return -1;
    }
}

// Sends in as many pieces as the system takes: if 4000 of 10000 bytes are accepted, the next round
// starts at byte 4000 with 6000 to go. On failure the caller isn't told how many bytes went out. A
// size of 0 succeeds without touching the socket.
bool TcpStream::Send(const std::uint8_t* data, std::size_t size, std::uint32_t* error) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the far end has closed would raise
        // SIGPIPE, which by default ends the process.
        const ssize_t n = send(m_socket->fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            Set(error, errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::ptrdiff_t TcpStream::TrySend(const std::uint8_t* data, std::size_t size, std::uint32_t* error) {
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking while the descriptor itself stays blocking
        // for the reader.
        const ssize_t n = send(m_socket->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        Set(error, errno);
        return -1;
    }
}

// A failed socket also makes poll() return above 0, so true is no promise of room; the next
// TrySend tells which it was.
bool TcpStream::WaitWritable(std::chrono::milliseconds limit) {
    pollfd p{m_socket->fd, POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Leaves the descriptor open, so a thread still in Receive or Send never sees its number reused.
// Only the destructor closes it.
void TcpStream::Shutdown() { shutdown(m_socket->fd, SHUT_RDWR); }

bool TcpStream::SetSendBuffer(int bytes) {
    return setsockopt(m_socket->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

std::string TcpStream::PeerAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // An empty string means the system no longer knows a peer, for example after the connection
    // was lost.
    if (getpeername(m_socket->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return Format(reinterpret_cast<const sockaddr*>(&ss));
}

TcpListener::TcpListener(std::unique_ptr<Socket> socket, std::uint16_t port)
    : m_socket(std::move(socket)), m_port(port) {}

TcpListener::~TcpListener() {
    if (m_socket && m_socket->fd >= 0) close(m_socket->fd);
}

std::unique_ptr<TcpListener> TcpListener::Listen(const std::string& address, std::uint16_t port,
                                                 std::uint32_t* error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // `in` and `in6` view the same storage. The address is tried as IPv4 first and then as IPv6,
    // and the family is filled in by the branch that matched. A host name matches neither and ends
    // as EINVAL.
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        len = sizeof *in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof *in6;
    } else {
        Set(error, EINVAL);
        return nullptr;
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Set(error, errno);
        return nullptr;
    }
    const int one = 1;
    // Must come before bind(). It lets a restarted server take its port again while old
    // connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0) {
        Set(error, errno);
        close(fd);
        return nullptr;
    }
    // With port 0 the system picks the port during bind(), so the real number has to be read back
    // for Port() to report.
    socklen_t got = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
    const std::uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(in6->sin6_port) : ntohs(in->sin_port);
    auto socket = std::make_unique<Socket>();
    socket->fd = fd;
    return std::make_unique<TcpListener>(std::move(socket), bound);
}

std::uint16_t TcpListener::Port() const { return m_port; }

std::unique_ptr<TcpStream> TcpListener::Accept() {
    for (;;) {
        const int fd = accept4(m_socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto socket = std::make_unique<TcpStream::Socket>();
            socket->fd = fd;
            return std::make_unique<TcpStream>(std::move(socket));
        }
        // ECONNABORTED means a client gave up before it was accepted; that concerns this client
        // alone, so the listener goes on waiting.
        if (errno != EINTR && errno != ECONNABORTED) return nullptr;
    }
}

// shutdown() on a listening socket wakes a blocked accept() on Linux, which then fails EINVAL.
void TcpListener::Shutdown() { shutdown(m_socket->fd, SHUT_RDWR); }

}  // namespace platform::net
