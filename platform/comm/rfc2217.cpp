#include "platform/comm/rfc2217.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <thread>
#include <vector>

#include "platform/net/socket.h"
#include "platform/wait/wait.h"

namespace platform::comm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::wait::WaitOutcome;

// Telnet (RFC 854) and its COM-PORT-OPTION (RFC 2217).
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// Client command codes; the server answers with the code plus 100.
constexpr std::uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5, kSetLinestateMask = 10, kSetModemstateMask = 11, kPurgeData = 12;
constexpr std::uint8_t kServer = 100;
constexpr std::uint8_t kNotifyLinestate = 106, kNotifyModemstate = 107;
constexpr std::uint8_t kCommandCodes = 13;  // 0 to 12
// SET-CONTROL values for the two outputs.
constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
// NOTIFY-LINESTATE bits the error counters come from.
constexpr std::uint8_t kOverrun = 0x02, kParityError = 0x04, kFramingError = 0x08, kBreak = 0x10;
constexpr std::uint8_t kPurgeBoth = 3;
// NOTIFY-MODEMSTATE carries CTS, DSR, RI and DCD in the bits the modem status word uses.
constexpr std::uint8_t kModemLines = 0xF0;
static_assert(MS_CTS_ON == 0x10 && MS_DSR_ON == 0x20 && MS_RING_ON == 0x40 && MS_RLSD_ON == 0x80);

// What the remote queue holds before the reader stops taking bytes from the server: TCP then
// holds the server back, and nothing is dropped.
constexpr std::size_t kInputQueueBytes = 1u << 20;
// The system's send buffer of a remote port: small, so that a server that stops taking bytes
// stops a write soon, as a line would.
constexpr int kSendBufferBytes = 64 * 1024;
// A write that waits for room looks at its deadlines and the cancellation this often.
constexpr std::chrono::milliseconds kSendSlice{10};
// A write is escaped for the telnet stream this many data bytes at a time, as it goes out.
constexpr std::uint32_t kWriteSliceBytes = 64 * 1024;
// How long after this process closed a port its server may still be letting go of it, and turn
// a new connection away as if another client held the port (ser2net 4.3 does, measured).
constexpr std::chrono::milliseconds kServerLettingGo{3000};
constexpr std::chrono::milliseconds kReconnectGap{50};
// How long a probe listens before it says anything (at most), and the silence after the server's
// first bytes that ends the listening sooner.
constexpr std::chrono::milliseconds kProbeListens{300};
constexpr std::chrono::milliseconds kProbeServerDone{50};

thread_local std::uint32_t t_lastError = 0;

const net::SystemCodes& Codes() { return net::Codes(); }

bool Fail(std::uint32_t code) {
    t_lastError = code;
    return false;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::uint8_t ParityCode(std::uint8_t dcbParity) { return static_cast<std::uint8_t>(dcbParity + 1); }
std::uint8_t StopCode(std::uint8_t dcbStop) {
    return dcbStop == ONESTOPBIT ? 1 : dcbStop == TWOSTOPBITS ? 2 : 3;  // 3: one and a half
}
std::uint8_t DcbParity(std::uint8_t code) { return static_cast<std::uint8_t>(code - 1); }
std::uint8_t DcbStop(std::uint8_t code) { return code == 1 ? ONESTOPBIT : code == 2 ? TWOSTOPBITS : ONE5STOPBITS; }

}  // namespace

bool IsRemotePortName(std::wstring_view name) {
    constexpr std::wstring_view kScheme = L"rfc2217://";
    if (name.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::towlower(static_cast<wint_t>(name[i])) != static_cast<wint_t>(kScheme[i])) return false;
    return true;
}

std::optional<RemotePortName> ParseRemotePortName(std::wstring_view name, std::string* error) {
    const auto fail = [&](const char* why) -> std::optional<RemotePortName> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (!IsRemotePortName(name)) return fail("a remote port's name starts with rfc2217://");
    const std::string rest = Narrow(name.substr(10));
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return fail("the IPv6 address has no closing bracket");
        host = rest.substr(1, close - 1);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') return fail("no port after the host");
        port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return fail("no port after the host");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) return fail("an IPv6 address goes in brackets");
    }
    if (host.empty()) return fail("no host");
    if (host.find_first_of("/?#@ ") != std::string::npos) return fail("the host holds a character a host cannot");
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return fail("the port is not a number");
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return fail("the port is outside 1-65535");
    return RemotePortName{host, static_cast<std::uint16_t>(number)};
}

// One open remote port: the connection, the reader thread that decodes what the server sends,
// and what it has learnt. The caller's calls wait on `signal` for what the reader puts there.
class Rfc2217Ports::Connection {
public:
    Connection(RemotePortName name, Rfc2217Timing timing) : m_name(std::move(name)), m_timing(timing) {}
    ~Connection() { Stop(); }

    // Connects and agrees the options; false with t_lastError set. `probe` (if given) learns what
    // was found, and the port is then neither purged nor asked about its settings.
    bool Start(RemoteProbe* probe) {
        std::uint32_t error = 0;
        m_stream = net::TcpStream::Connect(m_name.host, m_name.port, m_timing.connect, &error);
        if (!m_stream) {
            if (probe != nullptr) {
                probe->result = RemoteProbe::Result::NotReached;
                probe->osError = error;
            }
            return Fail(error);
        }
        m_stream->SetSendBuffer(kSendBufferBytes);
        m_reader = std::thread([this] { ReadLoop(); });
        if (probe != nullptr && !ListenFirst()) return Fail(Codes().cancelled);

        SendCommand({IAC, WILL, kComPort, IAC, WILL, kBinary, IAC, DO, kBinary, IAC, WILL, kSuppressGoAhead, IAC,
                     DO, kSuppressGoAhead});
        auto lock = m_signal.Lock();
        const WaitOutcome agreed = m_signal.WaitFor(lock, m_timing.agree, [this] {
            return m_comPortAgreed || m_comPortRefused || m_gone;
        });
        if (agreed == WaitOutcome::Cancelled) return Fail(Codes().cancelled);
        if (!m_comPortAgreed) {
            const bool held = m_gone && !m_comPortRefused;
            if (probe != nullptr) {
                probe->result = held ? RemoteProbe::Result::Held : RemoteProbe::Result::NoComPortOption;
                probe->detail = held ? PrintableInput() : m_comPortRefused ? "the server refused COM-PORT-OPTION"
                                                                            : "the server did not agree COM-PORT-OPTION";
            }
            return Fail(held ? Codes().inUse : Codes().protocol);
        }
        lock.unlock();

        if (probe != nullptr) {
            const std::uint32_t asked = Snapshot()[kSignature];
            SendSubnegotiation(kSignature, {});
            lock.lock();
            m_signal.WaitFor(lock, m_timing.answer, [&] { return m_answers[kSignature] != asked || m_gone; });
            if (m_gone) {
                // ser2net agrees the option first, then says why it will not serve ("Port already in
                // use", "Device open failure: ...") and hangs up.
                probe->result = RemoteProbe::Result::Held;
                probe->detail = PrintableInput();
                return Fail(Codes().inUse);
            }
            probe->result = RemoteProbe::Result::Answers;
            probe->signature = m_signature;
            return true;
        }

        // Every change of the inputs and every line error is to be told; the queues start empty,
        // and the settings in force are asked for (a value of 0 asks), so that GetState has them.
        const Answers before = Snapshot();
        SendSubnegotiation(kSignature, {});
        SendSubnegotiation(kSetModemstateMask, {0xFF});
        SendSubnegotiation(kSetLinestateMask, {kOverrun | kParityError | kFramingError | kBreak});
        SendSubnegotiation(kPurgeData, {kPurgeBoth});
        SendSubnegotiation(kSetBaudRate, {0, 0, 0, 0});
        SendSubnegotiation(kSetDataSize, {0});
        SendSubnegotiation(kSetParity, {0});
        SendSubnegotiation(kSetStopSize, {0});
        lock.lock();
        const WaitOutcome answered = m_signal.WaitFor(lock, m_timing.agree, [&] {
            return m_gone || (Answered(before, kPurgeData) && Answered(before, kSetBaudRate) &&
                              Answered(before, kSetDataSize) && Answered(before, kSetParity) &&
                              Answered(before, kSetStopSize));
        });
        if (answered == WaitOutcome::Cancelled) return Fail(Codes().cancelled);
        // ser2net agrees the options before it looks at the port, and only then says "Port
        // already in use" and closes: a connection closed before its first answers was turned away.
        if (m_gone) return Fail(Codes().inUse);
        if (answered == WaitOutcome::TimedOut) return Fail(Codes().protocol);
        m_input.clear();  // what crossed before the purge was answered is from before the open
        return true;
    }

    // Ends the connection and the reader; nothing runs behind the caller afterwards.
    void Stop() {
        if (!m_stream) return;
        {
            auto lock = m_signal.Lock();
            m_closing = true;
            m_room.notify_all();
        }
        m_stream->Shutdown();
        if (m_reader.joinable()) m_reader.join();
        m_stream.reset();
    }

    // Drops DTR and RTS as a local port's close does, without waiting for the answers.
    void DropOutputs() {
        SendSubnegotiation(kSetControl, {kDtrOff});
        SendSubnegotiation(kSetControl, {kRtsOff});
    }

    bool SetState(const Dcb& dcb) {
        const bool fiveBits = dcb.ByteSize == 5;
        const bool stopBitsValid = dcb.StopBits == ONESTOPBIT || (dcb.StopBits == ONE5STOPBITS && fiveBits) ||
                                   (dcb.StopBits == TWOSTOPBITS && !fiveBits);
        // What RFC 2217 carries: any rate, 5 to 8 bits, the five parities, the stop bits, DTR and
        // RTS held on or off. Flow control and the DCB's input filters are refused, as on termios.
        if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
            !stopBitsValid || dcb.fOutxCtsFlow != 0 || dcb.fOutxDsrFlow != 0 || dcb.fDsrSensitivity != 0 ||
            dcb.fOutX != 0 || dcb.fInX != 0 || dcb.fErrorChar != 0 || dcb.fNull != 0 || dcb.fAbortOnError != 0 ||
            (dcb.fDtrControl != DTR_CONTROL_ENABLE && dcb.fDtrControl != DTR_CONTROL_DISABLE) ||
            (dcb.fRtsControl != RTS_CONTROL_ENABLE && dcb.fRtsControl != RTS_CONTROL_DISABLE))
            return Fail(Codes().invalidParameter);

        const Answers before = Snapshot();
        const std::uint32_t baud = dcb.BaudRate;
        SendSubnegotiation(kSetBaudRate, {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                          static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
        SendSubnegotiation(kSetDataSize, {dcb.ByteSize});
        SendSubnegotiation(kSetParity, {ParityCode(dcb.Parity)});
        SendSubnegotiation(kSetStopSize, {StopCode(dcb.StopBits)});
        // The outputs' answers are not waited for: a port without modem lines (a pty behind the
        // server) may not answer them, and its framing is still what counts here.
        SendSubnegotiation(kSetControl, {dcb.fDtrControl == DTR_CONTROL_ENABLE ? kDtrOn : kDtrOff});
        SendSubnegotiation(kSetControl, {dcb.fRtsControl == RTS_CONTROL_ENABLE ? kRtsOn : kRtsOff});

        auto lock = m_signal.Lock();
        const WaitOutcome answered = m_signal.WaitFor(lock, m_timing.answer, [&] {
            return m_gone || (Answered(before, kSetBaudRate) && Answered(before, kSetDataSize) &&
                              Answered(before, kSetParity) && Answered(before, kSetStopSize));
        });
        if (answered == WaitOutcome::Cancelled) return Fail(Codes().cancelled);
        if (m_gone) return Fail(Codes().connectionReset);
        if (answered == WaitOutcome::TimedOut) return Fail(Codes().timedOut);

        // The answers are the port's read-back: another value than asked is a refusal.
        m_state = dcb;
        m_state.BaudRate = m_baud;
        m_state.ByteSize = m_dataSize;
        m_state.Parity = DcbParity(m_parity);
        m_state.StopBits = DcbStop(m_stopSize);
        const bool rateKept = std::llabs(static_cast<long long>(m_baud) - static_cast<long long>(baud)) * 50 <=
                              static_cast<long long>(baud);
        if (!rateKept || m_dataSize != dcb.ByteSize || m_parity != ParityCode(dcb.Parity) ||
            m_stopSize != StopCode(dcb.StopBits))
            return Fail(Codes().invalidParameter);
        return true;
    }

    Dcb State() {
        auto lock = m_signal.Lock();
        Dcb dcb = m_state;
        dcb.DCBlength = 28;
        dcb.fBinary = 1;
        dcb.BaudRate = m_baud;
        dcb.ByteSize = m_dataSize;
        dcb.Parity = m_parity >= 1 && m_parity <= 5 ? DcbParity(m_parity) : NOPARITY;
        dcb.StopBits = DcbStop(m_stopSize);
        return dcb;
    }

    CommTimeouts timeouts;   // used by the one thread that has the handle
    std::uint32_t eventMask = 0;

    Status WaitEvent(std::uint32_t* events, std::chrono::milliseconds wait) {
        if (eventMask == 0) return Fail(Codes().invalidParameter), Status::Failed;
        auto lock = m_signal.Lock();
        const bool rx = (eventMask & EV_RXCHAR) != 0;
        const WaitOutcome outcome = m_signal.WaitFor(lock, wait, [&] { return (rx && !m_input.empty()) || m_gone; });
        if (rx && !m_input.empty()) {
            if (events != nullptr) *events = EV_RXCHAR;
            return Status::Ok;
        }
        if (outcome == WaitOutcome::Cancelled) return Status::Cancelled;
        if (m_gone) return Fail(Codes().connectionReset), Status::Failed;
        return Status::TimedOut;
    }

    IoResult Read(std::uint8_t* buffer, std::uint32_t count, std::chrono::milliseconds wait) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point callerDeadline = start + wait;
        const CommTimeouts t = timeouts;
        constexpr auto kNever = Clock::time_point::max();
        const bool queuedOnly = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                                t.ReadTotalTimeoutConstant == 0;
        const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                               t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
        Clock::time_point totalDeadline = kNever;
        if (firstByte) {
            totalDeadline = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
        } else if (!queuedOnly && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)) {
            const std::uint64_t total = std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
            totalDeadline = start + std::chrono::milliseconds(total);
        }
        const bool interval = !queuedOnly && !firstByte && t.ReadIntervalTimeout != 0;

        auto lock = m_signal.Lock();
        const auto take = [&](std::size_t n) {
            n = std::min<std::size_t>(n, count);
            std::copy_n(m_input.begin(), n, buffer);
            m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n));
            ResumeReaderIfRoom();
            return IoResult{Status::Ok, static_cast<std::uint32_t>(n)};
        };
        for (;;) {
            const std::size_t queued = m_input.size();
            if (queued >= count) return take(count);
            if (m_gone) return Fail(Codes().connectionReset), IoResult{Status::Failed, 0};
            if (queuedOnly || (firstByte && queued > 0)) return take(queued);
            const Clock::time_point now = Clock::now();
            Clock::time_point readDeadline = totalDeadline;
            if (interval && queued > 0)
                readDeadline = std::min(readDeadline, std::max(m_lastArrival, start) +
                                                          std::chrono::milliseconds(t.ReadIntervalTimeout));
            if (now >= readDeadline) return take(queued);
            if (now >= callerDeadline) return IoResult{Status::TimedOut, 0};
            const WaitOutcome outcome = m_signal.WaitUntil(lock, std::min(readDeadline, callerDeadline),
                                                           [&] { return m_input.size() != queued || m_gone; });
            if (outcome == WaitOutcome::Cancelled) return IoResult{Status::Cancelled, 0};
        }
    }

    IoResult Write(const std::uint8_t* data, std::uint32_t count, std::chrono::milliseconds wait) {
        IoResult result;
        {
            std::lock_guard<std::mutex> sending(m_sendMutex);
            result = WriteLocked(data, count, wait);
        }
        FlushReplies();  // what the reader answered while the write held the stream
        return result;
    }

    IoResult WriteLocked(const std::uint8_t* data, std::uint32_t count, std::chrono::milliseconds wait) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point callerDeadline = start + wait;
        const CommTimeouts t = timeouts;
        Clock::time_point writeDeadline = Clock::time_point::max();
        if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0)
            writeDeadline = start + std::chrono::milliseconds(std::uint64_t{t.WriteTotalTimeoutMultiplier} * count +
                                                              t.WriteTotalTimeoutConstant);
        // The data is escaped for the telnet stream (0xFF doubled) one slice at a time, as it
        // goes out, so that a write costs what it sends and its deadlines and a cancel are looked
        // at between slices. Escaped whole before its first send, the contract's write of 32 MiB
        // (more than loopback's buffers hold) took 3.7 to 7.3 s under ThreadSanitizer on a busy
        // machine, and over 10 s on two cores, deaf to the cancel all that time.
        FlushRepliesLocked();
        std::vector<std::uint8_t> wire;  // the current slice as the stream carries it
        std::size_t sent = 0;            // of wire
        std::uint32_t escaped = 0;       // data bytes put into slices so far
        std::uint32_t before = 0;        // data bytes of the slices before this one
        const auto dataBytesSent = [&] {
            std::uint32_t n = before;
            for (std::size_t i = 0; i < sent; ++i, ++n)
                if (wire[i] == IAC) ++i;  // the doubled byte is one data byte
            return n;
        };
        const auto nextSlice = [&] {
            before = escaped;
            wire.clear();
            sent = 0;
            const std::uint32_t last = count - escaped > kWriteSliceBytes ? escaped + kWriteSliceBytes : count;
            for (; escaped < last; ++escaped) {
                wire.push_back(data[escaped]);
                if (data[escaped] == IAC) wire.push_back(IAC);
            }
        };
        // A stream cut between the two bytes of a doubled 0xFF would turn the next byte into a
        // telnet command: the second one goes out whatever the deadlines say (a slice never ends
        // inside a pair). Answers the reader made meanwhile go out after the write.
        const auto end = [&](IoResult result) {
            if (SplitsPair(wire, sent)) {
                SendAllLocked(&wire[sent], 1);
                ++sent;
            }
            FlushRepliesLocked();
            return result;
        };
        nextSlice();
        for (;;) {
            const std::ptrdiff_t n = m_stream->TrySend(wire.data() + sent, wire.size() - sent);
            if (n < 0) {
                MarkGone();
                return Fail(Codes().connectionReset), IoResult{Status::Failed, 0};
            }
            sent += static_cast<std::size_t>(n);
            const bool sliceGone = sent == wire.size();
            if (sliceGone && escaped == count) return end(IoResult{Status::Ok, count});
            const Clock::time_point now = Clock::now();
            if (now >= writeDeadline) {
                end({});
                return IoResult{Status::Ok, dataBytesSent()};
            }
            if (now >= callerDeadline) return end(IoResult{Status::TimedOut, 0});
            if (platform::wait::WorkerWaitsCancelled()) return end(IoResult{Status::Cancelled, 0});
            if (sliceGone) {
                nextSlice();
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(writeDeadline, callerDeadline) - now);
            m_stream->WaitWritable(std::min(kSendSlice, left + 1ms));
        }
    }

    bool Escape(std::uint32_t code) {
        std::uint8_t value = 0;
        switch (code) {
            case SETRTS: value = kRtsOn; break;
            case CLRRTS: value = kRtsOff; break;
            case SETDTR: value = kDtrOn; break;
            case CLRDTR: value = kDtrOff; break;
            default: return Fail(Codes().invalidParameter);
        }
        const Answers before = Snapshot();
        SendSubnegotiation(kSetControl, {value});
        auto lock = m_signal.Lock();
        const WaitOutcome outcome =
            m_signal.WaitFor(lock, m_timing.answer, [&] { return m_gone || Answered(before, kSetControl); });
        if (outcome == WaitOutcome::Cancelled) return Fail(Codes().cancelled);
        if (m_gone) return Fail(Codes().connectionReset);
        if (outcome == WaitOutcome::TimedOut) return Fail(Codes().timedOut);
        if (m_control != value) return Fail(Codes().notSupported);
        return true;
    }

    // The inputs' state as of now. A server tells a change of its inputs when its own poll of the
    // port sees it, and a request for the state is answered from the same poll (ser2net 4.3
    // answers with its last notice, measured): a state is known to be current only once a poll
    // later than the call has been told, or has passed without telling a change.
    bool ModemStatus(std::uint32_t* status) {
        auto lock = m_signal.Lock();
        const std::uint32_t before = m_answers.modemNotices;
        const WaitOutcome outcome = m_signal.WaitFor(
            lock, m_timing.modemPoll, [&] { return m_gone || m_answers.modemNotices != before; });
        if (outcome == WaitOutcome::Cancelled) return Fail(Codes().cancelled);
        if (m_gone) return Fail(Codes().connectionReset);
        if (m_answers.modemNotices == 0) return Fail(Codes().notSupported);  // it never told its lines
        *status = m_modemState & kModemLines;
        return true;
    }

    bool Counters(ErrorCounters* counters) {
        auto lock = m_signal.Lock();
        if (!m_linestateSeen) return Fail(Codes().notSupported);
        *counters = m_counters;
        return true;
    }

    std::string Describe() {
        auto lock = m_signal.Lock();
        const bool v6 = m_name.host.find(':') != std::string::npos;
        std::string text = "RFC 2217 server " + (v6 ? "[" + m_name.host + "]" : m_name.host) + ":" +
                           std::to_string(m_name.port);
        if (!m_signature.empty()) text += ", signature \"" + m_signature + "\"";
        return text;
    }

    bool Gone() {
        auto lock = m_signal.Lock();
        return m_gone;
    }

    const RemotePortName& Name() const { return m_name; }

private:
    // How many answers of each command code, and of modem-state notices, have come so far.
    struct Answers {
        std::uint32_t counts[kCommandCodes] = {};
        std::uint32_t modemNotices = 0;
        std::uint32_t& operator[](std::size_t code) { return counts[code]; }
        std::uint32_t operator[](std::size_t code) const { return counts[code]; }
    };
    Answers Snapshot() {
        auto lock = m_signal.Lock();
        return m_answers;
    }
    bool Answered(const Answers& before, std::uint8_t code) const { return m_answers[code] != before[code]; }

    static bool SplitsPair(const std::vector<std::uint8_t>& wire, std::size_t sent) {
        if (sent == 0 || sent >= wire.size()) return false;
        bool inPair = false;
        for (std::size_t i = 0; i < sent; ++i) inPair = !inPair && wire[i] == IAC;
        return inPair;
    }

    void SendSubnegotiation(std::uint8_t command, std::initializer_list<std::uint8_t> value) {
        std::vector<std::uint8_t> bytes = {IAC, SB, kComPort, command};
        for (const std::uint8_t b : value) {
            bytes.push_back(b);
            if (b == IAC) bytes.push_back(IAC);
        }
        bytes.push_back(IAC);
        bytes.push_back(SE);
        SendCommand(bytes);
    }

    // ser2net speaks first, at the accept, and on a port it will not serve it says why and hangs
    // up at once, within 0.3 ms (measured): its telnet options, then "Port already in use" or
    // "Device open failure" in a second write, which Nagle holds back until the first is acknowledged.
    // Whatever of ours it has not read when it closes makes its close a reset, which drops what is
    // still in its send queue: that reason, 1 probe in about a hundred side by side. So a probe
    // says nothing, its answers to the server's options included, until the server has hung up or
    // has been silent for a moment after its first bytes (a server that waits for the client to
    // speak costs the probe kProbeListens). False when the waits were cancelled.
    bool ListenFirst() {
        std::lock_guard<std::mutex> quiet(m_sendMutex);  // the reader's answers wait behind it
        const Clock::time_point until = Clock::now() + kProbeListens;
        auto lock = m_signal.Lock();
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (m_gone || now >= until) return true;
            if (m_lastArrival != Clock::time_point{} && now - m_lastArrival >= kProbeServerDone) return true;
            if (m_signal.WaitFor(lock, kSendSlice, [this] { return m_gone; }) == WaitOutcome::Cancelled) return false;
        }
    }

    // A command goes out whole, between data writes; a server that takes nothing for the answer
    // bound fails the connection.
    void SendCommand(const std::vector<std::uint8_t>& bytes) {
        {
            std::lock_guard<std::mutex> sending(m_sendMutex);
            FlushRepliesLocked();
            SendAllLocked(bytes.data(), bytes.size());
        }
        FlushReplies();
    }

    void SendAllLocked(const std::uint8_t* data, std::size_t size) {
        const Clock::time_point deadline = Clock::now() + m_timing.answer;
        while (size > 0) {
            const std::ptrdiff_t n = m_stream->TrySend(data, size);
            // A failed stream fails the reader's receive too, once it has read what the server sent
            // before it hung up (ser2net's "Port already in use"): the reader marks it gone.
            if (n < 0) return;
            if (n == 0 && Clock::now() >= deadline) {
                MarkGone();
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            if (size > 0 && n == 0) m_stream->WaitWritable(kSendSlice);
        }
    }

    // The reader's answers to the server's option requests wait here while a write holds the
    // stream, and go out after it, in the order they were made.
    void FlushRepliesLocked() {
        std::vector<std::uint8_t> replies;
        {
            std::lock_guard<std::mutex> lock(m_repliesMutex);
            replies.swap(m_replies);
        }
        if (!replies.empty()) SendAllLocked(replies.data(), replies.size());
    }

    // Called by the decoder, with the signal's lock held: the answer is only queued here.
    void Reply(std::uint8_t verb, std::uint8_t option) {
        std::lock_guard<std::mutex> lock(m_repliesMutex);
        m_replies.insert(m_replies.end(), {IAC, verb, option});
    }

    // The reader sends the queued answers itself unless a caller is sending, who then does.
    void FlushReplies() {
        std::unique_lock<std::mutex> sending(m_sendMutex, std::try_to_lock);
        if (sending.owns_lock()) FlushRepliesLocked();
    }

    void MarkGone() {
        {
            auto lock = m_signal.Lock();
            m_gone = true;
        }
        m_signal.Notify();
    }

    // With the signal's lock held: lets a reader that stopped on a full queue go on.
    void ResumeReaderIfRoom() {
        if (m_readerHeld && m_input.size() < kInputQueueBytes) {
            m_readerHeld = false;
            m_room.notify_all();
        }
    }

    std::string PrintableInput() const {
        std::string text;
        for (const std::uint8_t c : m_input)
            if (c >= 0x20 && c < 0x7F) text.push_back(static_cast<char>(c));
        return text;
    }

    void ReadLoop() {
        std::uint8_t buffer[4096];
        for (;;) {
            const std::ptrdiff_t n = m_stream->Receive(buffer, sizeof buffer);
            if (n <= 0) break;
            {
                auto lock = m_signal.Lock();
                for (std::ptrdiff_t i = 0; i < n; ++i) Decode(buffer[i]);
                m_lastArrival = Clock::now();
                // A full queue stops the reader until the port's reads make room; TCP then holds
                // the server back, so nothing is lost.
                if (m_input.size() >= kInputQueueBytes && !m_closing) {
                    m_readerHeld = true;
                    m_signal.Notify();
                    // Not a worker wait: this thread belongs to the connection, and Stop() ends it.
                    m_room.wait(lock, [this] { return !m_readerHeld || m_closing; });
                }
            }
            m_signal.Notify();
            FlushReplies();
        }
        MarkGone();
    }

    // The telnet decoder, one byte at a time, with the signal's lock held.
    void Decode(std::uint8_t c) {
        switch (m_decoder) {
            case Decoder::Data:
                if (c == IAC) m_decoder = Decoder::Iac;
                else m_input.push_back(c);
                return;
            case Decoder::Iac:
                if (c == IAC) {
                    m_input.push_back(IAC);
                    m_decoder = Decoder::Data;
                } else if (c >= WILL && c <= DONT) {
                    m_verb = c;
                    m_decoder = Decoder::Option;
                } else if (c == SB) {
                    m_sub.clear();
                    m_decoder = Decoder::Sub;
                } else {
                    m_decoder = Decoder::Data;  // NOP, GA and the other one-byte commands
                }
                return;
            case Decoder::Option:
                Negotiate(m_verb, c);
                m_decoder = Decoder::Data;
                return;
            case Decoder::Sub:
                if (c == IAC) m_decoder = Decoder::SubIac;
                else if (m_sub.size() < 512) m_sub.push_back(c);
                return;
            case Decoder::SubIac:
                if (c == SE) {
                    Subnegotiation();
                    m_decoder = Decoder::Data;
                } else {
                    if (m_sub.size() < 512) m_sub.push_back(c);  // IAC IAC: a 0xFF in the value
                    m_decoder = Decoder::Sub;
                }
                return;
        }
    }

    // The options this client uses were asked for at the start, so an answer needs no answer;
    // every other option is declined, in stream order, which is also what marks how far the
    // stream has been read.
    void Negotiate(std::uint8_t verb, std::uint8_t option) {
        if (option == kComPort) {
            if (verb == DO) m_comPortAgreed = true;
            else if (verb == DONT) m_comPortRefused = true;
            else if (verb == WILL) Reply(DONT, kComPort);  // only the client side of it is ours
            return;
        }
        if (option == kBinary || option == kSuppressGoAhead) return;
        if (verb == DO) Reply(WONT, option);
        else if (verb == WILL) Reply(DONT, option);
    }

    void Subnegotiation() {
        if (m_sub.size() < 2 || m_sub[0] != kComPort) return;
        const std::uint8_t command = m_sub[1];
        const std::uint8_t* value = m_sub.data() + 2;
        const std::size_t size = m_sub.size() - 2;
        if (command == kNotifyModemstate && size >= 1) {
            m_modemState = value[0];
            ++m_answers.modemNotices;
            return;
        }
        if (command == kNotifyLinestate && size >= 1) {
            m_linestateSeen = true;
            if ((value[0] & kOverrun) != 0) ++m_counters.overrun;
            if ((value[0] & kParityError) != 0) ++m_counters.parity;
            if ((value[0] & kFramingError) != 0) ++m_counters.frame;
            if ((value[0] & kBreak) != 0) ++m_counters.brk;
            return;
        }
        if (command < kServer || command >= kServer + kCommandCodes) return;
        const std::uint8_t code = command - kServer;
        switch (code) {
            case kSignature: m_signature.assign(value, value + size); break;
            case kSetBaudRate:
                if (size < 4) return;
                m_baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 | std::uint32_t{value[2]} << 8 |
                         value[3];
                break;
            case kSetDataSize: if (size >= 1) m_dataSize = value[0]; break;
            case kSetParity: if (size >= 1) m_parity = value[0]; break;
            case kSetStopSize: if (size >= 1) m_stopSize = value[0]; break;
            case kSetControl: if (size >= 1) m_control = value[0]; break;
            default: break;
        }
        ++m_answers[code];
    }

    enum class Decoder { Data, Iac, Option, Sub, SubIac };

    const RemotePortName m_name;
    const Rfc2217Timing m_timing;
    std::unique_ptr<net::TcpStream> m_stream;
    std::thread m_reader;
    std::mutex m_sendMutex;     // one sender at a time: the caller's commands and writes
    std::mutex m_repliesMutex;  // guards m_replies
    std::vector<std::uint8_t> m_replies;

    // What the reader learns; guarded by the signal's lock.
    platform::wait::WaitSignal m_signal;
    std::condition_variable m_room;  // the held reader waits here for room
    bool m_readerHeld = false;
    bool m_closing = false;
    bool m_gone = false;
    bool m_comPortAgreed = false;
    bool m_comPortRefused = false;
    Decoder m_decoder = Decoder::Data;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sub;
    std::deque<std::uint8_t> m_input;
    Clock::time_point m_lastArrival{};
    Answers m_answers;
    std::string m_signature;
    std::uint32_t m_baud = 0;
    std::uint8_t m_dataSize = 8, m_parity = 1, m_stopSize = 1, m_control = 0;
    std::uint8_t m_modemState = 0;
    bool m_linestateSeen = false;
    ErrorCounters m_counters;
    Dcb m_state;
};

RemoteProbe ProbeRemotePort(std::wstring_view name, const Rfc2217Timing& timing) {
    RemoteProbe probe;
    std::string error;
    const std::optional<RemotePortName> parsed = ParseRemotePortName(name, &error);
    if (!parsed) {
        probe.result = RemoteProbe::Result::BadName;
        probe.detail = error;
        return probe;
    }
    Rfc2217Ports::Connection connection(*parsed, timing);
    connection.Start(&probe);
    connection.Stop();
    return probe;
}

Rfc2217Ports::Rfc2217Ports(Rfc2217Timing timing) : m_timing(timing) {}

Rfc2217Ports::~Rfc2217Ports() {
    std::map<PortHandle, std::shared_ptr<Connection>> ports;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ports.swap(m_ports);
        m_held.clear();
    }
    for (auto& [handle, connection] : ports) connection->Stop();
}

std::shared_ptr<Rfc2217Ports::Connection> Rfc2217Ports::Find(PortHandle port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_ports.find(port);
    if (it == m_ports.end()) {
        t_lastError = Codes().invalidHandle;
        return nullptr;
    }
    return it->second;
}

PortHandle Rfc2217Ports::Open(std::wstring_view name) {
    const std::optional<RemotePortName> parsed = ParseRemotePortName(name);
    if (!parsed) return Fail(Codes().notFound), InvalidPortHandle;
    const auto key = std::make_pair(parsed->host, parsed->port);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held.insert(key).second) return Fail(Codes().inUse), InvalidPortHandle;
    }
    Clock::time_point closed = Clock::time_point::min();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const auto it = m_closed.find(key); it != m_closed.end()) closed = it->second;
    }
    std::shared_ptr<Connection> connection;
    for (;;) {
        connection = std::make_shared<Connection>(*parsed, m_timing);
        if (connection->Start(nullptr)) break;
        const std::uint32_t error = t_lastError;
        connection->Stop();
        // A port this process has just closed may still be closing on the server: turned away
        // then, the open tries again for a while.
        const bool lettingGo = error == Codes().inUse && Clock::now() < closed + kServerLettingGo;
        if (!lettingGo || platform::wait::Sleep(kReconnectGap) == WaitOutcome::Cancelled) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.erase(key);
            t_lastError = lettingGo ? Codes().cancelled : error;
            return InvalidPortHandle;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const PortHandle handle = m_nextHandle++;
    m_ports[handle] = std::move(connection);
    return handle;
}

void Rfc2217Ports::Close(PortHandle port) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_ports.find(port);
        if (it == m_ports.end()) return;
        connection = it->second;
        m_ports.erase(it);
    }
    if (!connection->Gone()) connection->DropOutputs();
    connection->Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto key = std::make_pair(connection->Name().host, connection->Name().port);
    m_held.erase(key);
    m_closed[key] = Clock::now();
}

bool Rfc2217Ports::SetState(PortHandle port, const Dcb& dcb) {
    const auto c = Find(port);
    return c && c->SetState(dcb);
}

bool Rfc2217Ports::GetState(PortHandle port, Dcb* dcb) {
    const auto c = Find(port);
    if (!c) return false;
    if (dcb == nullptr) return Fail(Codes().invalidParameter);
    *dcb = c->State();
    return true;
}

bool Rfc2217Ports::GetTimeouts(PortHandle port, CommTimeouts* timeouts) {
    const auto c = Find(port);
    if (!c) return false;
    if (timeouts == nullptr) return Fail(Codes().invalidParameter);
    *timeouts = c->timeouts;
    return true;
}

bool Rfc2217Ports::SetTimeouts(PortHandle port, const CommTimeouts& timeouts) {
    const auto c = Find(port);
    if (!c) return false;
    c->timeouts = timeouts;
    return true;
}

bool Rfc2217Ports::SetupQueues(PortHandle port, std::uint32_t inQueue, std::uint32_t) {
    const auto c = Find(port);
    if (!c) return false;
    if (inQueue > kInputQueueBytes) return Fail(Codes().invalidParameter);
    return true;
}

bool Rfc2217Ports::SetEventMask(PortHandle port, std::uint32_t mask) {
    const auto c = Find(port);
    if (!c) return false;
    if ((mask & ~EV_RXCHAR) != 0) return Fail(Codes().invalidParameter);
    c->eventMask = mask;
    return true;
}

Status Rfc2217Ports::WaitEvent(PortHandle port, std::uint32_t* events, std::chrono::milliseconds wait) {
    const auto c = Find(port);
    return c ? c->WaitEvent(events, wait) : Status::Failed;
}

IoResult Rfc2217Ports::Write(PortHandle port, const std::uint8_t* data, std::uint32_t count,
                             std::chrono::milliseconds wait) {
    const auto c = Find(port);
    if (!c) return {};
    if (count == 0) return {Status::Ok, 0};
    if (data == nullptr) return Fail(Codes().invalidParameter), IoResult{};
    if (c->Gone()) return Fail(Codes().connectionReset), IoResult{};
    return c->Write(data, count, wait);
}

IoResult Rfc2217Ports::Read(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                            std::chrono::milliseconds wait) {
    const auto c = Find(port);
    if (!c) return {};
    if (count == 0) return {Status::Ok, 0};
    if (buffer == nullptr) return Fail(Codes().invalidParameter), IoResult{};
    return c->Read(buffer, count, wait);
}

bool Rfc2217Ports::EscapeFunction(PortHandle port, std::uint32_t code) {
    const auto c = Find(port);
    return c && c->Escape(code);
}

bool Rfc2217Ports::GetModemStatus(PortHandle port, std::uint32_t* status) {
    const auto c = Find(port);
    if (!c) return false;
    if (status == nullptr) return Fail(Codes().invalidParameter);
    return c->ModemStatus(status);
}

bool Rfc2217Ports::DriverCommand(PortHandle port, std::uint32_t, const void*, std::uint32_t, void*,
                                 std::uint32_t, std::uint32_t* returned) {
    const auto c = Find(port);
    if (!c) return false;
    if (returned != nullptr) *returned = 0;
    return Fail(Codes().unknownCommand);
}

bool Rfc2217Ports::GetErrorCounters(PortHandle port, ErrorCounters* counters) {
    const auto c = Find(port);
    if (!c) return false;
    if (counters == nullptr) return Fail(Codes().invalidParameter);
    return c->Counters(counters);
}

std::string Rfc2217Ports::Describe(PortHandle port) {
    const auto c = Find(port);
    return c ? c->Describe() : std::string();
}

std::uint32_t Rfc2217Ports::LastOsError() const { return t_lastError; }

}  // namespace platform::comm
