// Remote ports: a serial port on another machine, reached through an RFC 2217 server (ser2net,
// a labgrid exporter) by the name "rfc2217://HOST:PORT", the form pyserial, esptool and labgrid
// use. HOST is an IPv4 literal, an IPv6 literal in brackets, or a host name.
//
// The layer is a telnet client with the COM-PORT-OPTION, written here over platform/net rather
// than taken from gensio: gensio is not built for mingw, and it runs its own event loop, which
// would put the port's waits outside platform::wait.
//
// What each call means on a remote port:
// - Open connects within Timing::connect, agrees COM-PORT-OPTION, binary both ways and suppress
//   go-ahead, asks for every modem-state and line-state change, and purges both of the server's
//   queues, so that a fresh port starts empty as a local one does. A server that refuses
//   COM-PORT-OPTION or says nothing fails the open (Codes().protocol); one that closes the
//   connection while it is being agreed holds the port for another client (Codes().inUse); a
//   second Open of a port this process holds fails the same way without connecting.
// - SetState sends the rate, data size, parity and stop size and waits for the server's answers,
//   which are the port's read-back: an answer other than what was asked (a rate off by more than
//   2 %) fails SetState with Codes().invalidParameter, as a local driver that does not keep a
//   setting does. Flow control of any kind is refused, as on the termios layer. DTR and RTS
//   follow fDtrControl and fRtsControl through SET-CONTROL. The read-back is only as true as the
//   server: ser2net 4.3 answers from its own copy of the settings, so a pty behind it, which
//   forces 8 bits without parity, is answered 7 bits when asked for them (measured).
// - GetModemStatus gives the line states as of the call: servers notify on a poll of their own
//   (ser2net once a second) and answer a request for the state from their last poll, so the read
//   waits for the server's next notice, and at most Timing::modemPoll, after which the last one
//   still holds. A read therefore takes up to a poll period where a local one takes none.
// - A port this process has just closed may still be closing on the server, which then turns a
//   new connection away as if another client held it: Open tries again for a few seconds then.
// - Data is the telnet stream with 0xFF doubled both ways. Reads and the received-character
//   wait follow the Win32 time-outs as the local layers do; a write is sent once the server's
//   connection has taken its bytes, and the write time-out ends one the server does not take.
// - Every wait of a caller is a platform::wait wait; CancelWorkerWaits() ends it Cancelled.
//   A server that goes away fails every later call with Codes().connectionReset.
// - GetErrorCounters counts the framing, parity, overrun and break notices of NOTIFY-LINESTATE
//   from the open on; it fails with Codes().notSupported until the server has sent one.
// - DriverCommand is refused (Codes().unknownCommand): no driver code reaches a remote port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/comm/comm.h"

namespace platform::comm {

// The parts of "rfc2217://HOST:PORT". host is without brackets.
struct RemotePortName {
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const RemotePortName&, const RemotePortName&) = default;
};

// Whether `name` is meant as a remote port: it starts with "rfc2217://" (any case).
bool IsRemotePortName(std::wstring_view name);

// The host and port of a remote name; nullopt (and *error, in plain words) when it is not one or
// is malformed: no host, no port, a port outside 1-65535, an unclosed bracket.
std::optional<RemotePortName> ParseRemotePortName(std::wstring_view name, std::string* error = nullptr);

// The bounds of a remote port's waits that are not the caller's own.
struct Rfc2217Timing {
    std::chrono::milliseconds connect{3000};  // TCP connect
    std::chrono::milliseconds agree{2000};    // the telnet options and the purge at open
    // An answer to a setting or a modem-state request. ser2net answers within milliseconds on
    // loopback; a rack across a busy network may take a few hundred.
    std::chrono::milliseconds answer{1500};
    // The longest a server takes to tell a change of its inputs: ser2net polls them once a
    // second. A modem-status read waits for a notice for at most this long.
    std::chrono::milliseconds modemPoll{1200};
};

// What a look at a remote port found, for the station doctor.
struct RemoteProbe {
    enum class Result {
        Answers,         // it agreed COM-PORT-OPTION
        BadName,         // the name is malformed (detail says how)
        NotReached,      // no TCP connection (osError says why)
        NoComPortOption, // connected, but the server refused COM-PORT-OPTION or said nothing
        Held,            // the server closed the connection: another client holds the port
    };
    Result result = Result::NotReached;
    std::uint32_t osError = 0;
    std::string signature;  // the server's SIGNATURE, when it sent one
    std::string detail;     // in plain words; the text the server sent before closing, if any
};
RemoteProbe ProbeRemotePort(std::wstring_view name, const Rfc2217Timing& timing = {});

class Rfc2217Ports final : public Ports {
public:
    explicit Rfc2217Ports(Rfc2217Timing timing = {});
    ~Rfc2217Ports() override;
    Rfc2217Ports(const Rfc2217Ports&) = delete;
    Rfc2217Ports& operator=(const Rfc2217Ports&) = delete;

    PortHandle Open(std::wstring_view name) override;
    void Close(PortHandle port) override;
    bool SetState(PortHandle port, const Dcb& dcb) override;
    bool GetState(PortHandle port, Dcb* dcb) override;
    bool GetTimeouts(PortHandle port, CommTimeouts* timeouts) override;
    bool SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override;
    bool SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool SetEventMask(PortHandle port, std::uint32_t mask) override;
    Status WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait) override;
    IoResult Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                   std::chrono::milliseconds wait) override;
    IoResult Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                  std::chrono::milliseconds wait) override;
    bool EscapeFunction(PortHandle port, std::uint32_t code) override;
    bool GetModemStatus(PortHandle port, std::uint32_t* status) override;
    bool DriverCommand(PortHandle port, std::uint32_t code, const void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override;
    bool GetErrorCounters(PortHandle port, ErrorCounters* counters) override;
    std::string Describe(PortHandle port) override;
    std::uint32_t LastOsError() const override;

    class Connection;  // one open remote port

private:
    std::shared_ptr<Connection> Find(PortHandle port);

    const Rfc2217Timing m_timing;
    std::mutex m_mutex;  // guards the members below
    std::map<PortHandle, std::shared_ptr<Connection>> m_ports;
    std::set<std::pair<std::string, std::uint16_t>> m_held;  // host and port of every open port
    // When this process last closed each host and port.
    std::map<std::pair<std::string, std::uint16_t>, std::chrono::steady_clock::time_point> m_closed;
    PortHandle m_nextHandle = 1;
};

}  // namespace platform::comm
