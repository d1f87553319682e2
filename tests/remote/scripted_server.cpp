// The scripted RFC 2217 server; see scripted_server.h.
#include "tests/remote/scripted_server.h"

#include <algorithm>

#include "platform/comm/comm.h"

namespace remotetest {

using namespace telnet;
using Clock = std::chrono::steady_clock;

namespace {

// What the far end's side of the line holds before the server stops reading from the client, as
// a serial line that cannot send faster than its rate stops a sender once its buffers are full.
constexpr std::size_t kLineHolds = 64 * 1024;

// A second client waits this long for the first to finish its close: a client that closes and
// opens again at once must not find its own old connection still holding the port.
constexpr std::chrono::milliseconds kCloseGrace{500};

// Doubles IAC bytes, since a single one in the stream starts a telnet command. For example 01 FF
// 02 goes out as 01 FF FF 02, and the receiver folds the pair back into one data byte.
std::vector<std::uint8_t> Escaped(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    return out;
}

// Frames a value as IAC SB COM_PORT code value IAC SE. Four bytes come before the value, so its
// first byte sits at index 4, which is where the modem notices are masked after they are built.
// The value is escaped here, so callers pass it raw.
std::vector<std::uint8_t> Subnegotiation(std::uint8_t code, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> raw = {IAC, SB, COM_PORT, code};
    const std::vector<std::uint8_t> escaped = Escaped(value);
    raw.insert(raw.end(), escaped.begin(), escaped.end());
    raw.push_back(IAC);
    raw.push_back(SE);
    return raw;
}

}  // namespace

// State of one accepted client, held by shared_ptr because the reader thread, its answerer thread,
// m_active and m_all refer to it at the same time. A sender that copied m_active under the mutex
// can still use the stream after the connection has ended.
struct ScriptedServer::Connection {
    std::unique_ptr<platform::net::TcpStream> stream;
    std::mutex sendMutex;  // one sender at a time, so that telnet sequences stay whole
    bool gone = false;     // guarded by the server's mutex
    // Data bytes counted before IAC doubling and without telnet sequences, compared with the
    // script's disconnectAfter. Guarded by the server's mutex.
    std::size_t dataSent = 0;
    // Options: on, or asked for by us and not yet answered. Only the reader thread touches them.
    std::set<std::uint8_t> hisOn, myOn, hisAsked, myAsked;
    // Answers on their way, each due a delay after its command came (guarded by the server's
    // mutex): the delay is the network's, so answers overtake nothing and wait for nothing.
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> late;
};

// Port 0 lets the system pick a free port, which Port() and Name() then report. Without a listener
// no thread is started, so the destructor has to check joinable() and Port() gives 0.
ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)) {
    m_listener = platform::net::TcpListener::Listen("127.0.0.1", 0);
    if (!m_listener) return;
    m_acceptor = std::thread([this] { AcceptLoop(); });
    m_poller = std::thread([this] { PollLoop(); });
}

// The order of the steps matters. The stop flag is set and announced under the mutex, then the
// listener's shutdown ends Accept. The acceptor is joined before m_servers is taken, because it is
// the thread that adds to that list. Shutting the streams down wakes readers blocked in Receive.
// The joins happen with the mutex released, since the threads need it to finish.
ScriptedServer::~ScriptedServer() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        all = m_all;
        m_changed.notify_all();
    }
    if (m_listener) m_listener->Shutdown();
    if (m_acceptor.joinable()) m_acceptor.join();
    for (const auto& connection : all) connection->stream->Shutdown();
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        servers.swap(m_servers);
    }
    for (std::thread& server : servers) server.join();
    if (m_poller.joinable()) m_poller.join();
}

std::uint16_t ScriptedServer::Port() const { return m_listener ? m_listener->Port() : 0; }

std::wstring ScriptedServer::Name() const { return L"rfc2217://127.0.0.1:" + std::to_wstring(Port()); }

// --- Connections ----------------------------------------------------------------------------

void ScriptedServer::AcceptLoop() {
    // One client holds the port at a time. The lock taken after Accept lives until the end of the
    // iteration, so a new Serve thread, which locks the same mutex first, starts its work with the
    // port defaults already in place.
    for (;;) {
        std::unique_ptr<platform::net::TcpStream> stream = m_listener->Accept();
        if (!stream) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        // The wait releases the mutex, which lets the old connection's Serve clear m_active and
        // wake this thread. A client that reopens within the grace time is therefore accepted as
        // soon as the old connection is gone.
        m_changed.wait_for(lock, kCloseGrace, [&] { return m_active == nullptr || m_stopping; });
        if (m_active != nullptr) {
            // ser2net's way with a second client: a line of text, then the close.
            ++m_refused;
            // Copied while the mutex is held, because the thread below sends it without the lock.
            const std::string text = m_script.busyText;
            // The client has likely spoken already: what it sent is read to its end, so that the
            // close does not reset the connection and lose the text on its way.
            std::shared_ptr<platform::net::TcpStream> refused(std::move(stream));
            m_servers.emplace_back([refused, text] {
                refused->Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                refused->Shutdown();
                std::uint8_t sink[256];
                while (refused->Receive(sink, sizeof(sink)) > 0) {
                }
            });
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->stream = std::move(stream);
        m_active = connection;
        m_all.push_back(connection);
        ++m_connections;
        // A fresh open of the port: its outputs up, the server's defaults in force.
        m_clientDtr = m_clientRts = true;
        m_baud = 9600;
        m_dataSize = 8;
        m_parity = PARITY_NONE;
        m_stopSize = 1;
        m_flow = 1;
        m_modemMask = 255;
        m_lineMask = 0;
        // Taken after the client's outputs are raised, since with loopback wiring they decide the
        // modem state. It is the baseline for later notices: lines that are already up at the open
        // do not count as changes.
        m_lastNotified = ClientModemState();
        m_servers.emplace_back([this, connection] { Serve(connection); });
    }
}

// Takes sendMutex and not the server's mutex. Callers release the server's mutex first, so a send
// that waits for a slow client does not stop the other threads from reading or changing the
// server's state.
bool ScriptedServer::Put(Connection& connection, const std::vector<std::uint8_t>& raw) {
    std::lock_guard<std::mutex> lock(connection.sendMutex);
    return connection.stream->Send(raw.data(), raw.size());
}

// Runs on the connection's own thread: sends the greeting, starts the answerer, then parses the
// client's bytes until the stream ends or the server stops. Data goes to DeliverData, option verbs
// to Negotiate and COM_PORT subnegotiations to HandleCommand.
void ScriptedServer::Serve(const std::shared_ptr<Connection>& connection) {
    ComPort comPort;
    std::vector<std::uint8_t> notice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        comPort = m_script.comPort;
        if (comPort == ComPort::Agree && m_script.tellsModemState)
            notice = Subnegotiation(NOTIFY_MODEMSTATE + kServer, {ClientModemState()});
    }
    // What ser2net sends at connect: its options, then the port's modem state.
    std::vector<std::uint8_t> greeting = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA};
    for (const std::uint8_t option : {BINARY, SGA}) {
        // Noted as asked before the greeting goes out, so that Negotiate takes the client's WILL
        // or DO as the answer to our request and sends no reply to it.
        connection->myAsked.insert(option);
        connection->hisAsked.insert(option);
    }
    if (comPort == ComPort::Agree) {
        greeting.insert(greeting.end(), {IAC, DO, COM_PORT});
        connection->hisAsked.insert(COM_PORT);
        greeting.insert(greeting.end(), notice.begin(), notice.end());
    }
    Put(*connection, greeting);

    // Sends delayed answers on a thread of its own, so the reader goes on taking commands while
    // answers are pending. With a 100 ms delay, commands that come at 0 and 30 ms are answered at
    // about 100 and 130 ms.
    std::thread answerer([this, connection] {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return !connection->late.empty() || connection->gone || m_stopping; });
            if (connection->gone || m_stopping) return;
            const Clock::time_point due = connection->late.front().first;
            // True means the connection or the server ended before the answer was due, and the
            // answer is dropped. False means the due time has come.
            if (m_changed.wait_until(lock, due, [&] { return connection->gone || m_stopping; })) return;
            std::vector<std::uint8_t> answer = std::move(connection->late.front().second);
            connection->late.pop_front();
            lock.unlock();
            Put(*connection, answer);
            lock.lock();
        }
    });

    // The parser's state and the collected subnegotiation live outside the read loop, because a
    // telnet sequence may be split between two Receive calls.
    enum class State { Data, Iac, Verb, Sb, SbIac } state = State::Data;
    std::uint8_t verb = 0;
    std::vector<std::uint8_t> sb;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // While the far end has 64 KiB or more unread, nothing is taken from the socket, so
            // TCP makes the client wait. Commands behind that data wait too. The limit is tested
            // before a read, so the queue can pass it by up to one buffer: 65535 bytes held plus
            // 4096 read gives 69631.
            m_changed.wait(lock, [&] { return m_fromClient.size() < kLineHolds || m_stopping || connection->gone; });
            if (m_stopping || connection->gone) break;
        }
        const std::ptrdiff_t n = connection->stream->Receive(buffer.data(), buffer.size());
        if (n <= 0) break;
        std::vector<std::uint8_t> data;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::uint8_t b = buffer[static_cast<std::size_t>(i)];
            switch (state) {
            case State::Data:
                if (b == IAC) state = State::Iac;
                else data.push_back(b);
                break;
            case State::Iac:
                if (b == IAC) {
                    data.push_back(IAC);
                    state = State::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    verb = b;
                    state = State::Verb;
                } else if (b == SB) {
                    sb.clear();
                    state = State::Sb;
                } else {
                    state = State::Data;  // NOP, a stray SE and the like
                }
                break;
            case State::Verb:
                // Data that came before the verb is handed over first, which keeps the order the
                // client sent. The clear() afterwards gives the moved-from vector a known empty
                // state for the bytes that follow; the subnegotiation case does the same.
                DeliverData(*connection, std::move(data));
                data.clear();
                Negotiate(*connection, verb, b);
                state = State::Data;
                break;
            case State::Sb:
                if (b == IAC) state = State::SbIac;
                else sb.push_back(b);
                break;
            case State::SbIac:
                if (b == IAC) {
                    sb.push_back(IAC);
                    state = State::Sb;
                    break;
                }
                state = State::Data;
                DeliverData(*connection, std::move(data));
                data.clear();
                // The first byte is the option and the second the command code; what follows is
                // the value, which may be empty. Subnegotiations of other options are dropped.
                if (sb.size() >= 2 && sb[0] == COM_PORT) {
                    Command command{sb[1], std::vector<std::uint8_t>(sb.begin() + 2, sb.end())};
                    HandleCommand(*connection, command);
                }
                break;
            }
        }
        DeliverData(*connection, std::move(data));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Has to be set and announced before the join below, since the answerer may be waiting on
        // this flag. The same notification tells AcceptLoop that the port is free and wakes
        // WaitDisconnected.
        connection->gone = true;
        if (m_active == connection) {
            m_active = nullptr;
            // A closed port drops its outputs.
            m_clientDtr = m_clientRts = false;
        }
        m_changed.notify_all();
    }
    answerer.join();
}

void ScriptedServer::Negotiate(Connection& connection, std::uint8_t verb, std::uint8_t option) {
    ComPort comPort;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        comPort = m_script.comPort;
        // Either verb counts as the answer to a timing mark: even a refusal shows that the client
        // has read the stream up to the mark. SendQueued waits on this counter.
        if (option == TIMING_MARK && (verb == WILL || verb == WONT)) {
            ++m_marksAnswered;
            m_changed.notify_all();
            return;
        }
    }
    if (option == COM_PORT && comPort == ComPort::Silent) return;
    const bool wanted = option == BINARY || option == SGA || (option == COM_PORT && comPort == ComPort::Agree);
    // His side (WILL/WONT) and ours (DO/DONT) each answered once per change, never in a loop.
    const bool his = verb == WILL || verb == WONT;
    const bool on = verb == WILL || verb == DO;
    std::set<std::uint8_t>& isOn = his ? connection.hisOn : connection.myOn;
    std::set<std::uint8_t>& asked = his ? connection.hisAsked : connection.myAsked;
    const std::uint8_t yes = his ? DO : WILL, no = his ? DONT : WONT;
    std::vector<std::uint8_t> reply;
    if (on) {
        if (isOn.count(option) != 0) return;
        // The client agrees to something we asked for, so a reply would be superfluous. After our
        // DO BINARY, its WILL BINARY moves the option from hisAsked to hisOn and nothing is sent.
        if (asked.erase(option) != 0) {
            isOn.insert(option);
            return;
        }
        if (wanted) {
            isOn.insert(option);
            reply = {IAC, yes, option};
        } else {
            reply = {IAC, no, option};
        }
    } else {
        // A refusal of our request ends here, as the option was not on. Switching off an option
        // that was on is confirmed once, with DONT or WONT.
        asked.erase(option);
        if (isOn.erase(option) == 0) return;
        reply = {IAC, no, option};
    }
    Put(connection, reply);
}

void ScriptedServer::DeliverData(Connection& connection, std::vector<std::uint8_t> data) {
    if (data.empty()) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_script.wiring == Wiring::Loopback) {
        // Send takes the same mutex, which is not recursive, so it has to be released first.
        // Looped data does not enter m_fromClient, so Receive does not see it.
        lock.unlock();
        // The plug sends back what came, to the same client.
        (void)connection;
        Send(data);
        return;
    }
    m_fromClient.insert(m_fromClient.end(), data.begin(), data.end());
    m_changed.notify_all();
}

// --- Commands -------------------------------------------------------------------------------

void ScriptedServer::HandleCommand(Connection& connection, const Command& command) {
    std::vector<std::uint8_t> answer;  // the raw telnet bytes of the answer, if any
    bool linesChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the script decides about an answer, so Commands() also shows commands
        // that stay unanswered.
        m_commands.push_back(command);
        if (m_script.comPort != ComPort::Agree) return;
        const std::uint8_t code = command.code;
        const std::vector<std::uint8_t>& v = command.value;
        // A missing value reads as 0, which the size, parity and control cases below treat as a
        // question: the setting stays and the answer tells what is in force.
        const std::uint8_t v0 = v.empty() ? 0 : v[0];
        const std::uint8_t reply = static_cast<std::uint8_t>(code + kServer);
        switch (code) {
        case SIGNATURE:
            // An empty signature asks for ours; a client's own is only taken note of.
            if (v.empty()) answer = Subnegotiation(reply, {m_script.signature.begin(), m_script.signature.end()});
            break;
        case SET_BAUDRATE: {
            if (v.size() != 4) break;
            // The rate travels as four bytes, highest first: 00 01 C2 00 is 115200. A rate of 0
            // leaves m_baud alone and asks for it. A script entry in rateAnswers replaces the
            // asked rate, and the answer carries the rate now in force, not the one asked for.
            const std::uint32_t asked = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                                        (std::uint32_t{v[2]} << 8) | v[3];
            if (asked != 0) {
                const auto found = m_script.rateAnswers.find(asked);
                m_baud = found != m_script.rateAnswers.end() ? found->second : asked;
            }
            answer = Subnegotiation(reply, {static_cast<std::uint8_t>(m_baud >> 24), static_cast<std::uint8_t>(m_baud >> 16),
                                            static_cast<std::uint8_t>(m_baud >> 8), static_cast<std::uint8_t>(m_baud)});
            break;
        }
        case SET_DATASIZE:
            // A size outside 5 to 8 changes nothing and is answered with the current one: a
            // request for 9 on a fresh port gets 8. Parity and stop size follow the same pattern.
            if (v0 >= 5 && v0 <= 8) m_dataSize = v0;
            answer = Subnegotiation(reply, {m_dataSize});
            break;
        case SET_PARITY:
            if (v0 >= PARITY_NONE && v0 <= PARITY_SPACE) {
                const auto found = m_script.parityAnswers.find(v0);
                m_parity = found != m_script.parityAnswers.end() ? found->second : v0;
            }
            answer = Subnegotiation(reply, {m_parity});
            break;
        case SET_STOPSIZE:
            if (v0 >= 1 && v0 <= 3) m_stopSize = v0;
            answer = Subnegotiation(reply, {m_stopSize});
            break;
        case SET_CONTROL: {
            // The answer starts as an echo of the request and is replaced where the request is a
            // question or the script refuses it. With m_flow at 1 and control 3 refused, a request
            // for 3 is answered with 1 and m_flow stays 1.
            std::uint8_t inForce = v0;
            const bool refused = m_script.refusedControls.count(v0) != 0;
            if (v0 == 0 || ((v0 >= 1 && v0 <= 3) && refused)) {
                inForce = m_flow;
            } else if (v0 >= 1 && v0 <= 3) {
                m_flow = v0;
            } else if (v0 == 4) {
                inForce = 6;  // no break
            } else if (v0 == 7 || ((v0 == DTR_ON || v0 == DTR_OFF) && refused)) {
                inForce = m_clientDtr ? DTR_ON : DTR_OFF;
            } else if (v0 == DTR_ON || v0 == DTR_OFF) {
                // Set only on a real change, so repeating DTR_ON causes no modem notice.
                linesChanged = m_clientDtr != (v0 == DTR_ON);
                m_clientDtr = v0 == DTR_ON;
            } else if (v0 == 10 || ((v0 == RTS_ON || v0 == RTS_OFF) && refused)) {
                inForce = m_clientRts ? RTS_ON : RTS_OFF;
            } else if (v0 == RTS_ON || v0 == RTS_OFF) {
                linesChanged = m_clientRts != (v0 == RTS_ON);
                m_clientRts = v0 == RTS_ON;
            } else if (v0 == 13) {
                inForce = 14;  // no inbound flow control
            }
            answer = Subnegotiation(reply, {inForce});
            break;
        }
        case SET_LINESTATE_MASK:
            m_lineMask = v0;
            // ser2net answers with the line state, not with the mask.
            answer = Subnegotiation(NOTIFY_LINESTATE + kServer, {0});
            break;
        case SET_MODEMSTATE_MASK:
            m_modemMask = v0;
            // ser2net answers with the modem state; one that polls answers from its last poll.
            if (!m_script.tellsModemState) break;
            if (m_script.noticePoll.count() > 0) {
                // Reports the state of the last poll without change bits and leaves m_lastNotified
                // as it is, so a change since then still goes out with the next poll.
                answer = Subnegotiation(NOTIFY_MODEMSTATE + kServer, {static_cast<std::uint8_t>(m_lastNotified & 0xF0 & m_modemMask)});
            } else {
                answer = Subnegotiation(NOTIFY_MODEMSTATE + kServer,
                                        {static_cast<std::uint8_t>(ModemNotice()[4] & m_modemMask)});
            }
            break;
        case PURGE_DATA:
            answer = Subnegotiation(reply, {v0});
            break;
        default:  // flow-control suspend and resume, notices: nothing to answer
            break;
        }
        // Comes after the switch on purpose: the command has taken effect, and just its answer is
        // held back.
        if (m_script.unanswered.count(code) != 0) answer.clear();
        if (!answer.empty() && m_script.answerDelay.count() > 0) {
            connection.late.emplace_back(Clock::now() + m_script.answerDelay, std::move(answer));
            answer.clear();
            m_changed.notify_all();
        }
    }
    // LinesChanged locks the mutex itself, so it runs after the block above. With loopback wiring
    // the modem notice it sends goes out ahead of an undelayed answer to the command.
    if (linesChanged) LinesChanged();
    if (!answer.empty()) Put(connection, answer);
}

// --- Lines ----------------------------------------------------------------------------------

std::uint8_t ScriptedServer::ClientModemState() const {
    // The caller holds the mutex. With loopback wiring the client's own RTS and DTR come back as
    // its inputs, each driving two lines; otherwise the far end's outputs and the ring and carrier
    // switches do.
    std::uint8_t state = 0;
    if (m_script.wiring == Wiring::Loopback) {
        if (m_clientRts) state |= MS_CTS | MS_RI;
        if (m_clientDtr) state |= MS_DSR | MS_DCD;
    } else {
        if (m_farRts) state |= MS_CTS;
        if (m_farDtr) state |= MS_DSR;
        if (m_ring) state |= MS_RI;
        if (m_carrier) state |= MS_DCD;
    }
    return state;
}

// Builds a notice and also makes the current state the new baseline, so call it under the mutex
// and once per notice to be sent. The high four bits are the state, the low four the changes. With
// CTS up before and DSR now raised as well, 0x10 becomes 0x30 and the byte sent is 0x32. RI going
// up sets no change bit; RI going down sets 0x04.
std::vector<std::uint8_t> ScriptedServer::ModemNotice() {
    const std::uint8_t state = ClientModemState();
    const std::uint8_t changed = state ^ (m_lastNotified & 0xF0);
    std::uint8_t deltas = 0;
    if (changed & MS_CTS) deltas |= 0x01;
    if (changed & MS_DSR) deltas |= 0x02;
    if ((m_lastNotified & MS_RI) && !(state & MS_RI)) deltas |= 0x04;  // RI's trailing edge
    if (changed & MS_DCD) deltas |= 0x08;
    m_lastNotified = state;
    return Subnegotiation(NOTIFY_MODEMSTATE + kServer, {static_cast<std::uint8_t>(state | deltas)});
}

// Sends a notice at once when the client's modem state differs from the last one told. With a poll
// period set it leaves that to PollLoop. Callers must not hold the mutex.
void ScriptedServer::LinesChanged() {
    std::shared_ptr<Connection> connection;
    std::vector<std::uint8_t> notice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
        if (m_script.noticePoll.count() > 0 || m_script.comPort != ComPort::Agree || !m_script.tellsModemState ||
            !m_active)
            return;
        if (ClientModemState() == (m_lastNotified & 0xF0) || m_modemMask == 0) return;
        notice = ModemNotice();
        // The mask is applied to the outgoing byte alone; m_lastNotified keeps the full state for
        // the next comparison. The byte cannot be FF, as the RI change bit needs RI to be down, so
        // it was not doubled and index 4 is the whole value.
        notice[4] &= m_modemMask;
        connection = m_active;
    }
    Put(*connection, notice);
}

void ScriptedServer::PollLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const std::chrono::milliseconds period = m_script.noticePoll;
        if (period.count() == 0) {
            m_changed.wait(lock, [&] { return m_stopping || m_script.noticePoll.count() > 0; });
            continue;
        }
        // The wait ends early if the script's period changes, and the loop then starts over with
        // the new one.
        m_changed.wait_for(lock, period, [&] { return m_stopping || m_script.noticePoll != period; });
        if (m_stopping || m_script.noticePoll != period) continue;
        if (!m_active || m_script.comPort != ComPort::Agree || !m_script.tellsModemState || m_modemMask == 0) continue;
        // Compares states at the poll, not events: a line that rises and falls again within one
        // period is not reported.
        if (ClientModemState() == (m_lastNotified & 0xF0)) continue;
        std::vector<std::uint8_t> notice = ModemNotice();
        notice[4] &= m_modemMask;
        const std::shared_ptr<Connection> connection = m_active;
        lock.unlock();
        Put(*connection, notice);
        lock.lock();
    }
}

// Sets the far end's outputs, which the client sees as CTS and DSR unless the wiring is loopback.
// An unknown code returns false without touching a line.
bool ScriptedServer::Escape(std::uint32_t code) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (code) {
        case platform::comm::SETRTS: m_farRts = true; break;
        case platform::comm::CLRRTS: m_farRts = false; break;
        case platform::comm::SETDTR: m_farDtr = true; break;
        case platform::comm::CLRDTR: m_farDtr = false; break;
        default: return false;
        }
    }
    LinesChanged();
    return true;
}

std::uint32_t ScriptedServer::FarModemStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lines are crossed as in a null modem: the client's RTS is the far end's CTS, and its DTR
    // the far end's DSR.
    return (m_clientRts ? platform::comm::MS_CTS_ON : 0u) | (m_clientDtr ? platform::comm::MS_DSR_ON : 0u);
}

void ScriptedServer::SetRing(bool on) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ring = on;
    }
    LinesChanged();
}

void ScriptedServer::SetCarrier(bool on) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_carrier = on;
    }
    LinesChanged();
}

void ScriptedServer::SendLineState(std::uint8_t bits) {
    std::shared_ptr<Connection> connection;
    std::uint8_t masked = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_active;
        // The mask is 0 after a fresh open, so nothing is sent until the client has set one. Bits
        // 0x0A under mask 0x02 go out as 0x02.
        masked = bits & m_lineMask;
    }
    if (connection && masked != 0) Put(*connection, Subnegotiation(NOTIFY_LINESTATE + kServer, {masked}));
}

// --- The data path --------------------------------------------------------------------------

void ScriptedServer::Send(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<Connection> connection;
    std::vector<std::uint8_t> part = bytes;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_active;
        if (!connection) return;
        const std::size_t after = m_script.disconnectAfter;
        if (after != 0 && connection->dataSent + part.size() >= after) {
            // Cuts the data so that exactly the scripted number of bytes goes out before the
            // shutdown. With a limit of 10 and 6 bytes sent, a block of 8 is cut to 4. The min()
            // keeps the subtraction from wrapping when more than the limit has already gone.
            part.resize(after - std::min(after, connection->dataSent));
            // Cleared so that the cut happens once and a client that connects again is not cut off
            // as well.
            m_script.disconnectAfter = 0;
            cut = true;
        }
        connection->dataSent += part.size();
    }
    if (!part.empty()) Put(*connection, Escaped(part));
    if (cut) connection->stream->Shutdown();
}

// Sends the bytes and then a telnet timing mark; the client's answer to it shows that it has read
// past the bytes. Returns false without a client or when the answer does not come within the
// limit.
bool ScriptedServer::SendQueued(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
    Send(bytes);
    std::shared_ptr<Connection> connection;
    std::size_t mark = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_active;
        if (!connection) return false;
        mark = ++m_marksAsked;
    }
    Put(*connection, {IAC, DO, TIMING_MARK});
    std::unique_lock<std::mutex> lock(m_mutex);
    // Marks are numbered, so the third call waits until three answers have been counted, and an
    // earlier answer does not satisfy it.
    return m_changed.wait_for(lock, limit, [&] { return m_marksAnswered >= mark; });
}

std::vector<std::uint8_t> ScriptedServer::Receive(std::size_t count, std::chrono::milliseconds quiet) {
    std::vector<std::uint8_t> got;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (got.size() < count) {
        // The quiet time starts anew for each piece, so it limits the gap between pieces and not
        // the whole call. When it runs out, what has come so far is returned, which may be fewer
        // than count bytes or none.
        if (!m_changed.wait_for(lock, quiet, [&] { return !m_fromClient.empty(); })) break;
        const std::size_t take = std::min(count - got.size(), m_fromClient.size());
        got.insert(got.end(), m_fromClient.begin(), m_fromClient.begin() + static_cast<std::ptrdiff_t>(take));
        m_fromClient.erase(m_fromClient.begin(), m_fromClient.begin() + static_cast<std::ptrdiff_t>(take));
        m_changed.notify_all();  // room on the line again
    }
    return got;
}

// --- What happened --------------------------------------------------------------------------

std::vector<Command> ScriptedServer::Commands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::size_t ScriptedServer::Connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::size_t ScriptedServer::Refused() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

bool ScriptedServer::Connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active != nullptr;
}

bool ScriptedServer::WaitDisconnected(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns true at once when no client is connected, including before the first one. Otherwise
    // it waits for Serve to release the port.
    return m_changed.wait_for(lock, limit, [&] { return m_active == nullptr; });
}

}  // namespace remotetest
