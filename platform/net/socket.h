// TCP streams over loopback or the network: just what a remote serial port and its tests need.
//
// One header, one file per system (socket_posix.cpp: BSD sockets; socket_win32.cpp: Winsock 2).
// Error codes are the system's own (errno; WSA and Win32 codes), so that a port layer built on
// this reports them as the local port layer of the same system reports its own.
//
// Threads: a stream may be read by one thread while another sends on it and a third shuts it
// down; Shutdown() wakes both. The connect is the only wait in here that a worker makes: it is
// bounded and ends Cancelled when the worker waits are cancelled (platform/wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::net {

// The system's error codes for what the layers above report, as LastOsError() gives them.
struct SystemCodes {
    std::uint32_t invalidParameter;  // EINVAL, ERROR_INVALID_PARAMETER
    std::uint32_t invalidHandle;     // EBADF, ERROR_INVALID_HANDLE
    std::uint32_t notFound;          // ENOENT, ERROR_FILE_NOT_FOUND: a name that names no port
    std::uint32_t inUse;             // EBUSY, ERROR_ACCESS_DENIED: the port is held
    std::uint32_t connectionRefused; // ECONNREFUSED, WSAECONNREFUSED: nothing listens there
    std::uint32_t timedOut;          // ETIMEDOUT, WSAETIMEDOUT
    std::uint32_t cancelled;         // ECANCELED, ERROR_OPERATION_ABORTED
    std::uint32_t connectionReset;   // ECONNRESET, WSAECONNRESET: the far end went away
    std::uint32_t protocol;          // EPROTO, ERROR_INVALID_DATA: the far end does not speak the protocol
    std::uint32_t notSupported;      // ENOTSUP, ERROR_NOT_SUPPORTED
    std::uint32_t unknownCommand;    // ENOTTY, ERROR_INVALID_FUNCTION: a driver code nobody knows
};
const SystemCodes& Codes();

class TcpStream {
public:
    ~TcpStream();  // closes the socket
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects to `host` (an IPv4 or IPv6 literal without brackets, or a host name) within
    // `limit`. nullptr with *error set on failure: the system's code, Codes().timedOut when the
    // limit passed, Codes().cancelled when the worker waits were cancelled. The name lookup
    // itself is the system resolver's and is not bounded by `limit`.
    static std::unique_ptr<TcpStream> Connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::uint32_t* error);

    // Blocks until bytes arrive: how many (at most `size`), 0 when the far end closed the
    // stream, -1 on an error or after Shutdown() (*error set when given).
    std::ptrdiff_t Receive(std::uint8_t* buffer, std::size_t size, std::uint32_t* error = nullptr);

    // Sends every byte, blocking while the system's buffer is full; false on an error or after
    // Shutdown() (*error set when given).
    bool Send(const std::uint8_t* data, std::size_t size, std::uint32_t* error = nullptr);

    // Sends what the system's buffer takes now, without blocking: how many bytes (0 when it is
    // full), -1 on an error or after Shutdown() (*error set when given). With WaitWritable this is
    // how a caller sends under a deadline of its own; Send and TrySend must not be mixed on one
    // stream at the same time.
    std::ptrdiff_t TrySend(const std::uint8_t* data, std::size_t size, std::uint32_t* error = nullptr);

    // Waits at most `limit` until the system's buffer takes bytes again (or the stream fails):
    // true then, false when the limit passed. Callers keep `limit` short (a slice of their own
    // deadline) and look at the worker waits' cancellation between slices.
    bool WaitWritable(std::chrono::milliseconds limit);

    // Ends the stream both ways and wakes a blocked Receive or Send. Safe from any thread, any
    // number of times.
    void Shutdown();

    // Sizes the system's send buffer (a small one makes a far end that stops reading stop the
    // sender soon). false when the system refuses.
    bool SetSendBuffer(int bytes);

    // "HOST:PORT" of the far end as the system gives it (IPv6 in brackets).
    std::string PeerAddress() const;

    struct Socket;  // the system's socket
    explicit TcpStream(std::unique_ptr<Socket> socket);

private:
    std::unique_ptr<Socket> m_socket;
};

// A listening socket, for servers in tests and for tools.
class TcpListener {
public:
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `address` (a literal: "127.0.0.1", "::1") and `port` (0: any free port).
    static std::unique_ptr<TcpListener> Listen(const std::string& address, std::uint16_t port,
                                               std::uint32_t* error = nullptr);
    std::uint16_t Port() const;

    // Blocks until a client connects; nullptr after Shutdown() or on an error.
    std::unique_ptr<TcpStream> Accept();

    // Stops listening and wakes a blocked Accept(). Safe from any thread.
    void Shutdown();

    struct Socket;
    explicit TcpListener(std::unique_ptr<Socket> socket, std::uint16_t port);

private:
    std::unique_ptr<Socket> m_socket;
    std::uint16_t m_port = 0;
};

}  // namespace platform::net
