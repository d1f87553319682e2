// platform/net on Windows: Winsock 2. The error codes are WSA codes where the socket gives one and
// Win32 codes for the rest, as the Win32 port layer reports its own.
#include "platform/net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/wait/wait.h"

namespace platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// The connect's waits are sliced so that a cancel is seen within one slice.
constexpr std::chrono::milliseconds kSlice{20};

// Winsock wants one WSAStartup before any socket; it is never undone, since sockets may be in
// use until the process ends.
bool Started(std::uint32_t* error) {
    // The result is kept beside the flag, so after a failed start every later call reports the
    // same code without trying again. Threads that arrive during the first call wait in call_once
    // until it is done.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0 && error != nullptr) *error = static_cast<std::uint32_t>(result);
    return result == 0;
}

// Read it straight after the failing call: the value is per thread, and a later Winsock call can
// replace it.
std::uint32_t LastSocketError() { return static_cast<std::uint32_t>(WSAGetLastError()); }

void SetError(std::uint32_t* error, std::uint32_t code) {
    if (error != nullptr) *error = code;
}

// FIONBIO takes 1 for non-blocking, hence the inversion.
bool SetBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// Small telnet commands go out at once rather than waiting for more to send with them.
void NoDelay(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// timeval for the time left, at most one slice.
timeval SliceUntil(Clock::time_point deadline) {
    // A deadline 7 ms away gives 7000 µs, one 3 s away gives 20000, and one already past gives 0,
    // which makes select() look without waiting. The slice stays below a second, so tv_sec can be
    // 0.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    const auto slice = std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(kSlice));
    timeval tv{};
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<long>(slice.count());
    return tv;
}

// One address tried within the limit: the connected socket, or INVALID_SOCKET with *error set.
SOCKET ConnectOne(const addrinfo& address, Clock::time_point deadline, std::uint32_t* error) {
    SOCKET s = socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = LastSocketError();
        return INVALID_SOCKET;
    }
    // The code is an argument, so LastSocketError() at the call is evaluated before closesocket()
    // can disturb it.
    const auto fail = [&](std::uint32_t code) {
        closesocket(s);
        *error = code;
        return INVALID_SOCKET;
    };
    // The socket is left non-blocking on success too; Receive and TrySend depend on that.
    if (!SetBlocking(s, false)) return fail(LastSocketError());
    // A connect that completes at once skips the wait loop, and with it the cancel and deadline
    // checks.
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        const int started = WSAGetLastError();
        if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) return fail(static_cast<std::uint32_t>(started));
        for (;;) {
            if (platform::wait::WorkerWaitsCancelled()) return fail(Codes().cancelled);
            if (Clock::now() >= deadline) return fail(Codes().timedOut);
            // select() overwrites its sets and timeout is per round, so they are built anew each
            // time. Winsock reports a failed connect in the exception set and a successful one in
            // the write set, so both are needed.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv = SliceUntil(deadline);
            const int ready = select(0, nullptr, &writable, &failed, &tv);
            if (ready == SOCKET_ERROR) return fail(LastSocketError());
            // The slice ran out with no outcome yet; go back and look at the cancel and the
            // deadline.
            if (ready == 0) continue;
            int soError = 0;
            int length = sizeof(soError);
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
                return fail(LastSocketError());
            if (soError != 0) return fail(static_cast<std::uint32_t>(soError));
            // Covers an attempt marked failed for which SO_ERROR gave no reason.
            if (FD_ISSET(s, &failed)) return fail(Codes().connectionRefused);
            break;
        }
    }
    NoDelay(s);
    return s;
}

std::string NumericAddress(const sockaddr* address, int length) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(address, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
    return std::string(host) + ":" + service;
}

}  // namespace

const SystemCodes& Codes() {
    // These are matched to the fields of SystemCodes by position alone: the fifth,
    // WSAECONNREFUSED, becomes connectionRefused. A field added or moved in the header must be
    // added or moved here as well.
    static const SystemCodes codes{
        ERROR_INVALID_PARAMETER, ERROR_INVALID_HANDLE, ERROR_FILE_NOT_FOUND,    ERROR_ACCESS_DENIED,
        WSAECONNREFUSED,         WSAETIMEDOUT,         ERROR_OPERATION_ABORTED, WSAECONNRESET,
        ERROR_INVALID_DATA,      ERROR_NOT_SUPPORTED,  ERROR_INVALID_FUNCTION,
    };
    return codes;
}

// The socket is non-blocking whether it came from ConnectOne or from Accept.
struct TcpStream::Socket {
    SOCKET s = INVALID_SOCKET;
    // Set by Shutdown() and read by threads inside Receive, TrySend or WaitWritable, hence atomic.
    // It never goes back to false.
    std::atomic<bool> shut{false};
};

struct TcpListener::Socket {
    SOCKET s = INVALID_SOCKET;
    std::atomic<bool> shut{false};
};

TcpStream::TcpStream(std::unique_ptr<Socket> socket) : m_socket(std::move(socket)) {}

// Threads using the stream must have left it by now, since they read both the handle and the flag
// through m_socket. Shutdown() gets them out.
TcpStream::~TcpStream() {
    if (m_socket && m_socket->s != INVALID_SOCKET) closesocket(m_socket->s);
}

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::uint32_t* error) {
    std::uint32_t ignored = 0;
    // From here on `error` can be written and compared without null checks, in ConnectOne as well.
    if (error == nullptr) error = &ignored;
    if (!Started(error)) return nullptr;
    // Looked at before the lookup, which can't be interrupted once it has begun.
    if (platform::wait::WorkerWaitsCancelled()) {
        *error = Codes().cancelled;
        return nullptr;
    }
    // Set before the lookup, so the time the resolver takes is lost to the connects; all addresses
    // share this one deadline.
    const Clock::time_point deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int looked = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (looked != 0) {
        // A host the resolver does not know names no port, as on the BSD side.
        *error = looked == WSAHOST_NOT_FOUND || looked == WSANO_DATA ? Codes().notFound : static_cast<std::uint32_t>(looked);
        return nullptr;
    }
    *error = Codes().connectionRefused;
    SOCKET s = INVALID_SOCKET;
    // Stops at the first address that connects. After a success *error may still hold
    // connectionRefused or an earlier address's failure, so it means something only when nullptr
    // is returned.
    for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = ConnectOne(*a, deadline, error);
        // Neither a cancel nor a spent deadline would spare the next address, so the loop ends and
        // that code is the one reported.
        if (*error == Codes().cancelled || *error == Codes().timedOut) break;
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return nullptr;
    auto socket = std::make_unique<Socket>();
    socket->s = s;
    return std::make_unique<TcpStream>(std::move(socket));
}

// The stream's socket stays non-blocking: a blocked call waits in select() slices and looks at
// the shutdown between them, which also gives TrySend its meaning.
namespace {

// Waits one slice at most for the socket to be readable (or writable); false on a select error.
bool WaitSlice(SOCKET s, bool write, std::chrono::milliseconds limit) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    // A limit of 5 ms gives 5000 µs, anything over 20 ms gives 20000, and a negative one ends as 0
    // on the next line.
    const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(std::min(limit, kSlice));
    timeval tv{0, static_cast<long>(std::max<std::int64_t>(slice.count(), 0))};
    // A timeout counts as true as well, so the caller must try its call again rather than take
    // true for readiness.
    return select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv) != SOCKET_ERROR;
}

}  // namespace

std::ptrdiff_t TcpStream::Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t* error) {
    // recv() takes an int length, so a larger buffer is offered only up to 1 GiB. The caller has
    // to expect short reads anyway.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    for (;;) {
        // Seen at the top of each round, so an idle reader notices Shutdown() within about one 20
        // ms slice, even if the system doesn't wake its select().
        if (m_socket->shut.load()) {
            SetError(error, Codes().cancelled);
            return -1;
        }
        const int n = recv(m_socket->s, reinterpret_cast<char*>(buffer), chunk, 0);
        if (n != SOCKET_ERROR) {
            // A stream shut down here ends the read as the shutdown's, whatever the system made of it.
            if (n == 0 && m_socket->shut.load()) continue;
            return n;
        }
        const std::uint32_t code = LastSocketError();
        if (code != WSAEWOULDBLOCK) {
            // When Shutdown() races with the read, the system's code is only a side effect of it,
            // so the caller is given cancelled instead.
            SetError(error, m_socket->shut.load() ? Codes().cancelled : code);
            return -1;
        }
        if (!WaitSlice(m_socket->s, false, kSlice)) {
            SetError(error, LastSocketError());
            return -1;
        }
    }
}

std::ptrdiff_t TcpStream::TrySend(const std::uint8_t* data, std::size_t size, std::uint32_t* error) {
    if (m_socket->shut.load()) {
        SetError(error, Codes().cancelled);
        return -1;
    }
    // send() takes an int length. The 1 MiB cap means Send needs at least three calls for 3 MiB; a
    // direct caller sees a short count and must offer the rest again.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int n = send(m_socket->s, reinterpret_cast<const char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    const std::uint32_t code = LastSocketError();
    // A full buffer is not an error: 0 tells the caller to wait with WaitWritable and come back.
    if (code == WSAEWOULDBLOCK) return 0;
    SetError(error, m_socket->shut.load() ? Codes().cancelled : code);
    return -1;
}

bool TcpStream::WaitWritable(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (m_socket->shut.load()) return true;  // the next send fails at once
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(m_socket->s, &writable);
        FD_SET(m_socket->s, &failed);
        timeval tv = SliceUntil(deadline);
        const int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready != 0) return true;  // writable, failed, or a select error: the send says which
        // Tested after the select, so even a limit of 0 gets one look at the socket. Slices that
        // end early or without news are repeated until the whole limit has passed.
        if (Clock::now() >= deadline) return false;
    }
}

// Built on TrySend and WaitWritable, so it blocks in slices and a Shutdown() from another thread
// ends it: WaitWritable returns, and the next TrySend fails with cancelled. Bytes sent before a
// failure are not reported. A size of 0 succeeds without looking at the socket.
bool TcpStream::Send(const std::uint8_t* data, std::size_t size, std::uint32_t* error) {
    std::size_t sent = 0;
    while (sent < size) {
        const std::ptrdiff_t n = TrySend(data + sent, size - sent, error);
        if (n < 0) return false;
        if (n == 0) {
            // The result is ignored on purpose: after a timeout or a failure alike, the next
            // TrySend decides.
            WaitWritable(kSlice);
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void TcpStream::Shutdown() {
    // exchange() lets only the first caller reach the system call, which makes repeated calls
    // harmless. The flag is set before the shutdown, so a thread woken by it already finds the
    // flag and reports cancelled.
    if (!m_socket->shut.exchange(true)) shutdown(m_socket->s, SD_BOTH);
}

bool TcpStream::SetSendBuffer(int bytes) {
    return setsockopt(m_socket->s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof(bytes)) == 0;
}

std::string TcpStream::PeerAddress() const {
    sockaddr_storage address{};
    int length = sizeof(address);
    if (getpeername(m_socket->s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return NumericAddress(reinterpret_cast<sockaddr*>(&address), length);
}

TcpListener::TcpListener(std::unique_ptr<Socket> socket, std::uint16_t port)
    : m_socket(std::move(socket)), m_port(port) {}

TcpListener::~TcpListener() {
    if (m_socket && m_socket->s != INVALID_SOCKET) closesocket(m_socket->s);
}

std::unique_ptr<TcpListener> TcpListener::Listen(const std::string& address, std::uint16_t port,
                                                 std::uint32_t* error) {
    std::uint32_t ignored = 0;
    if (error == nullptr) error = &ignored;
    if (!Started(error)) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICHOST accepts address literals only, so no name lookup takes place and a host name
    // fails here.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int looked = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (looked != 0) {
        *error = static_cast<std::uint32_t>(looked);
        return nullptr;
    }
    // A literal names a single address, so only the first result is used.
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = LastSocketError();
        freeaddrinfo(found);
        return nullptr;
    }
    // No other program may take the same port beside this one.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    const bool bound = bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 && listen(s, SOMAXCONN) == 0;
    freeaddrinfo(found);
    // Reading the address back gives the port actually bound: asked for 0, the system may have
    // picked 50123, and that is what Port() then returns. sockaddr_storage has room for either
    // family.
    sockaddr_storage local{};
    int length = sizeof(local);
    if (!bound || getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        *error = LastSocketError();
        closesocket(s);
        return nullptr;
    }
    const std::uint16_t actual = local.ss_family == AF_INET6
                                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    auto socket = std::make_unique<Socket>();
    socket->s = s;
    return std::make_unique<TcpListener>(std::move(socket), actual);
}

std::uint16_t TcpListener::Port() const { return m_port; }

std::unique_ptr<TcpStream> TcpListener::Accept() {
    // Windows does not wake a blocked accept() on shutdown(), so the wait is sliced and the
    // shutdown flag looked at between slices.
    for (;;) {
        // Shutdown() sets this flag, so a waiting Accept returns within about one 20 ms slice.
        if (m_socket->shut.load()) return nullptr;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket->s, &readable);
        timeval tv{0, static_cast<long>(std::chrono::microseconds(kSlice).count())};
        const int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) return nullptr;
        if (ready == 0) continue;
        SOCKET s = accept(m_socket->s, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return nullptr;
        }
        // A client may have been accepted just as the listener was shut down; it is closed so that
        // no stream is handed out after Shutdown().
        if (m_socket->shut.load()) {
            closesocket(s);
            return nullptr;
        }
        // The stream's methods expect a non-blocking socket. On a blocking one, Receive would sit
        // in recv() and never get to look at its shutdown flag.
        if (!SetBlocking(s, false)) {
            closesocket(s);
            return nullptr;
        }
        NoDelay(s);
        auto socket = std::make_unique<TcpStream::Socket>();
        socket->s = s;
        return std::make_unique<TcpStream>(std::move(socket));
    }
}

void TcpListener::Shutdown() {
    // The flag is what ends Accept; the handle stays open until the destructor, so the accepting
    // thread can finish its slice on a valid socket.
    if (!m_socket->shut.exchange(true)) shutdown(m_socket->s, SD_BOTH);
}

}  // namespace platform::net
