// An RFC 2217 server inside the test process: one serial port, reached on 127.0.0.1 at a port of
// its own, whose far end the test holds and whose faults the test scripts. It speaks as ser2net
// does where ser2net has a habit of its own (a modem-state mask answered with the state, a
// second client turned away with a line of text), so that the remote port layer is checked
// against the server it meets in the field, and it touches nothing but its loopback sockets.
//
// The port is wired to its far end as a null-modem cable (the far end's DTR to the client's DSR,
// its RTS to the client's CTS, and the client's DTR and RTS to the far end's DSR and CTS), or
// has a loopback plug (what the client sends comes back; RTS to CTS and RI, DTR to DSR and DCD).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.h"

namespace remotetest {

// Telnet and COM-PORT-OPTION codes.
namespace telnet {
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr std::uint8_t BINARY = 0, SGA = 3, TIMING_MARK = 6, COM_PORT = 44;
// Client commands; the server answers with the code + 100.
inline constexpr std::uint8_t SIGNATURE = 0, SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                              SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7,
                              FLOWCONTROL_SUSPEND = 8, FLOWCONTROL_RESUME = 9, SET_LINESTATE_MASK = 10,
                              SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
inline constexpr std::uint8_t kServer = 100;
// Wire values.
inline constexpr std::uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5;
inline constexpr std::uint8_t DTR_ON = 8, DTR_OFF = 9, RTS_ON = 11, RTS_OFF = 12;
// Line-state bits.
inline constexpr std::uint8_t LS_BREAK = 0x10, LS_FRAMING = 0x08, LS_PARITY = 0x04, LS_OVERRUN = 0x02;
// Modem-state bits (the deltas are the low nibble).
inline constexpr std::uint8_t MS_DCD = 0x80, MS_RI = 0x40, MS_DSR = 0x20, MS_CTS = 0x10;
}  // namespace telnet

enum class Wiring { NullModem, Loopback };

// How the server answers the client's agreement of COM-PORT-OPTION.
enum class ComPort {
    Agree,   // DO 44, and every command answered
    Refuse,  // DONT 44 and WONT 44 to the client's offer
    Silent,  // nothing at all about option 44, and no command answered
};

// What the test scripts. Every field may change while the server runs (Change()).
struct Script {
    Wiring wiring = Wiring::NullModem;
    ComPort comPort = ComPort::Agree;
    std::map<std::uint32_t, std::uint32_t> rateAnswers;   // a rate asked -> the rate the port takes
    std::map<std::uint8_t, std::uint8_t> parityAnswers;   // a wire parity asked -> the one taken
    std::set<std::uint8_t> unanswered;                    // client command codes that get no answer
    // SET-CONTROL values the port does not take: answered with the value in force instead.
    std::set<std::uint8_t> refusedControls;
    std::chrono::milliseconds answerDelay{0};             // every answer this late, as over a slow network
    // 0: a modem-state change is notified at once; otherwise only on the server's own poll of
    // this period, so that between polls the client's last notice is stale, and a request for
    // the state is answered from the last poll (as ser2net 4.3 answers it).
    std::chrono::milliseconds noticePoll{0};
    // false: no NOTIFY-MODEMSTATE at all, at the connect, on a request or on a change.
    bool tellsModemState = true;
    // The connection is closed once this many data bytes have gone to the client (0: never);
    // the bytes up to the count go out first. Once, then cleared.
    std::size_t disconnectAfter = 0;
    std::string signature = "quintara scripted RFC 2217 server";
    std::string busyText = "Port already in use\r\n";  // to a second client, before the close
};

// A client command as the server parsed it.
struct Command {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> value;
};

class ScriptedServer {
public:
    explicit ScriptedServer(Script script = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool Listening() const { return m_listener != nullptr; }
    std::uint16_t Port() const;
    std::wstring Name() const;  // "rfc2217://127.0.0.1:<port>"

    // Changes the script under the server's lock.
    template <typename F>
    void Change(F&& change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_script);
        m_changed.notify_all();
    }

    // --- The far end ---
    // Bytes towards the client (0xFF doubled on the way); returns once they are sent.
    void Send(const std::vector<std::uint8_t>& bytes);
    // Send, then a timing mark: true once the client has answered it, which it does after it has
    // queued the bytes before it (at most `limit`).
    bool SendQueued(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // What the client sent: up to `count` bytes, waiting at most `quiet` for each next piece.
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet);
    // SETRTS, CLRRTS, SETDTR, CLRDTR on the far end's outputs; false for any other code.
    bool Escape(std::uint32_t code);
    // The far end's inputs as a Win32 modem status word (CTS from the client's RTS, DSR from its DTR).
    std::uint32_t FarModemStatus();
    // The client's RI and DCD, which no output drives on a null-modem cable.
    void SetRing(bool on);
    void SetCarrier(bool on);
    // A NOTIFY-LINESTATE with these bits (telnet::LS_*), as far as the client's mask lets it.
    void SendLineState(std::uint8_t bits);

    // --- What happened ---
    std::vector<Command> Commands();        // every command of every connection, in order
    std::size_t Connections();              // connections accepted as the port's client
    std::size_t Refused();                  // second clients turned away
    bool Connected();                       // a client holds the port now
    // Waits until no client holds the port (at most `limit`).
    bool WaitDisconnected(std::chrono::milliseconds limit);

private:
    struct Connection;

    void AcceptLoop();
    void Serve(const std::shared_ptr<Connection>& connection);
    void PollLoop();
    // Sends raw telnet bytes to the connection; false when it is gone.
    bool Put(Connection& connection, const std::vector<std::uint8_t>& raw);
    // The client's modem state byte as the wiring gives it (no deltas).
    std::uint8_t ClientModemState() const;  // m_mutex held
    // A NOTIFY-MODEMSTATE with deltas against the last one sent, and the state noted as sent.
    std::vector<std::uint8_t> ModemNotice();  // m_mutex held
    void LinesChanged();  // m_mutex not held
    void HandleCommand(Connection& connection, const Command& command);
    void Negotiate(Connection& connection, std::uint8_t verb, std::uint8_t option);
    void DeliverData(Connection& connection, std::vector<std::uint8_t> data);  // from the client

    std::unique_ptr<platform::net::TcpListener> m_listener;
    std::thread m_acceptor;
    std::thread m_poller;

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    Script m_script;
    bool m_stopping = false;
    std::shared_ptr<Connection> m_active;
    std::vector<std::shared_ptr<Connection>> m_all;
    std::vector<std::thread> m_servers;
    std::deque<std::uint8_t> m_fromClient;  // what the far end has received
    std::vector<Command> m_commands;
    std::size_t m_connections = 0;
    std::size_t m_refused = 0;
    // The lines.
    bool m_clientDtr = true, m_clientRts = true;  // a port's outputs are on once it is opened
    bool m_farDtr = false, m_farRts = false;
    bool m_ring = false, m_carrier = false;
    std::uint8_t m_lastNotified = 0;
    std::uint8_t m_modemMask = 255, m_lineMask = 0;  // ser2net's masks before the client sets them
    // The settings in force.
    std::uint32_t m_baud = 9600;
    std::uint8_t m_dataSize = 8, m_parity = telnet::PARITY_NONE, m_stopSize = 1, m_flow = 1;
    // Timing marks asked and answered.
    std::size_t m_marksAsked = 0, m_marksAnswered = 0;
};

}  // namespace remotetest
