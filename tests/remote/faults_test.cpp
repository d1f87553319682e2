// The scripted server's faults, each ending as the matching fault of a local port ends: on the
// port layer (what the call returns and the error it leaves), and, where a run meets it, in a
// whole run of quintara-cli on the remote port beside the same fault on a virtual bench.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/comm/rfc2217.h"
#include "platform/net/socket.h"
#include "platform/wait/wait.h"
#include "tests/remote/remote_pair.h"
#ifdef QUINTARA_CLI
#include "tests/support/run_cli.h"
#endif

namespace {

namespace comm = platform::comm;
using namespace std::chrono_literals;
using namespace remotetest::telnet;
using remotetest::Script;
using remotetest::ScriptedServer;

// The checks compare the layer's errors with this one table, so each expected error is named by
// its meaning and not by a number written into the case.
const platform::net::SystemCodes& Codes() { return platform::net::Codes(); }

// Cancelling is process-wide: a case that cancels resumes before it ends.
struct ResumeAfter {
    // Being a destructor, this also runs when an ASSERT leaves the case early. Without it the
    // waits would stay cancelled for whatever runs next in the process.
    ~ResumeAfter() { platform::wait::ResumeWorkerWaits(); }
};

// A call on another thread, with the error it left there (LastOsError is per thread). A call
// that has not ended in `limit` is a hang.
template <typename Result>
struct Ended {
    bool ended = false;
    Result result{};
    std::uint32_t error = 0;
};

// Runs the call on its own thread and reads LastOsError there, straight after the call, because
// the caller's thread would not see that error. Result has to be named at the call site: it cannot
// be deduced from a lambda passed as a std::function.
template <typename Result>
Ended<Result> CallWithin(comm::Ports& ports, std::chrono::seconds limit, std::function<Result()> call) {
    // The async policy forces a real thread. A deferred task would start only in get(), and
    // wait_for would report it as not ready at once.
    auto future = std::async(std::launch::async, [&ports, call] {
        Ended<Result> e;
        e.result = call();
        e.error = ports.LastOsError();
        e.ended = true;
        return e;
    });
    // The limit is only the mark of a hang. Cases set the layer's own bound well below it, for
    // instance 500 ms against 10 s, so a slow machine does not turn a bounded wait into a failure.
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end";
        // Nothing can stop the call: cancel the waits so that it ends before the port goes away.
        platform::wait::CancelWorkerWaits();
    }
    // Waits for the thread even after a reported hang. The call holds references to the port and
    // to locals of the case, so returning before it ends would leave it working on dead objects.
    return future.get();
}

// One open remote port on its own server, at 115200 8N1 under the channel's time-outs.
struct Port {
    // Opens and frames the port without asserting, since gtest's ASSERT macros cannot be used in a
    // constructor. The outcome is left in port(), openError and framed for the test to check. With
    // open false only the layer and the name are set up, and framed stays false.
    explicit Port(Script script, comm::Rfc2217Timing timing, bool open)
        : pair(std::move(script), timing) {
        pair.ports = &pair.layer;
        pair.name = pair.server.Name();
        if (!open) return;
        pair.port = pair.layer.Open(pair.name);
        // Read right after Open, before another call on the layer can replace it. It tells
        // something only when the handle is invalid.
        openError = pair.layer.LastOsError();
        if (pair.port == comm::InvalidPortHandle) return;
        // True only when both calls succeed. The time-outs are not set if the framing is refused.
        framed = pair.layer.SetState(pair.port, contract::Framing(115200)) &&
                 pair.layer.SetTimeouts(pair.port, contract::kChannelTimeouts);
    }
    comm::Ports& ports() { return pair.layer; }
    comm::PortHandle port() const { return pair.port; }
    ScriptedServer& server() { return pair.server; }

    remotetest::RemotePortPair pair;
    std::uint32_t openError = 0;
    bool framed = false;
};

// Counts up from first, so a lost, doubled or swapped byte shows. Bytes(5) is 1 to 5, the start of
// Bytes(12), which lets a cut message be compared with a shorter one. Values wrap from 255 to 0.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// What the port receives under the channel's time-outs until `count` bytes or a read that gets none.
std::vector<std::uint8_t> ReadUpTo(Port& p, std::size_t count) {
    // The buffer holds the whole count, and each read asks only for what is still missing, so the
    // result never grows past count. A count of 0 returns at once without a read.
    std::vector<std::uint8_t> got, buffer(count);
    while (got.size() < count) {
        const comm::IoResult r = p.ports().Read(p.port(), buffer.data(), static_cast<std::uint32_t>(count - got.size()), 5000ms);
        // A read can end Ok with no bytes when its time-outs run out. That has to end the loop as
        // a failure does, or a silent line would keep it going for ever.
        if (r.status != comm::Status::Ok || r.bytes == 0) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + r.bytes);
    }
    return got;
}

// A whole loopback run of quintara-cli on the remote port with the fault, and the virtual bench
// whose local fault it matches (none: the default bench, where the run passes).
struct WholeRun {
    bool whole = false;  // false: the fault is checked on the port layer only
    // A bench file's name without folder or extension; the run test adds both.
    const char* bench = nullptr;
    int exitCode = 0;
    const char* status = nullptr;  // the run's last line
};
const WholeRun kPortOnly{};

// One row serves up to two tests: check runs against the port layer, and run, when whole is set,
// compares two runs of the program. The script is a function, so each test builds a fresh Script
// and changes made during one do not reach the other.
struct Fault {
    const char* name;
    Script (*script)();             // the server from the open on
    comm::Rfc2217Timing timing;
    bool opens;                     // the case opens the port itself when false
    WholeRun run;
    void (*check)(Port&);
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it the struct
// would be shown as raw bytes.
void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

// For cases with no fault at the open: they change the script later, or need only the timing or
// the traffic to differ.
Script Plain() { return {}; }

// The list is a local static, built on the first call, because the INSTANTIATE macros below ask
// for it while the program's globals are still being set up. Designated initializers name only the
// bounds a case changes; the others keep their defaults.
const std::vector<Fault>& Faults() {
    static const std::vector<Fault> faults = {
        {"ARefusedParityFailsTheSettingWithInvalidParameter",
         [] {
             // Only mark is answered with another parity, so the even parity tried at the end
             // shows that the port still takes settings after a refusal.
             Script s;
             s.parityAnswers = {{PARITY_MARK, PARITY_NONE}};
             return s;
         },
         {}, true, {true, "dut-refuses-mark", 1, "DUT Failed Data Parity Test Procedures"},
         [](Port& p) {
             EXPECT_FALSE(p.ports().SetState(p.port(), contract::Framing(9600, 8, comm::MARKPARITY)));
             EXPECT_EQ(p.ports().LastOsError(), Codes().invalidParameter);
             comm::Dcb held{};
             ASSERT_TRUE(p.ports().GetState(p.port(), &held));
             EXPECT_NE(held.Parity, comm::MARKPARITY) << "the refused parity is not reported as held";
             EXPECT_TRUE(p.ports().SetState(p.port(), contract::Framing(9600, 8, comm::EVENPARITY)))
                 << "a parity the server keeps is taken";
         }},
        {"ARateAnsweredAsAnotherFailsTheSettingWithInvalidParameter",
         [] {
             Script s;
             // 57600 for 56000 is about 2.9 % off and must be refused; 115000 for 115200 is about
             // 0.2 % off and must pass. The second pair is already met when Port sets its first
             // framing at 115200.
             s.rateAnswers = {{56000, 57600}, {115200, 115000}};
             return s;
         },
         {}, true, {true, "dut-refuses-rate", 1, "DUT Failed Baud Rate Test Procedures"},
         [](Port& p) {
             EXPECT_FALSE(p.ports().SetState(p.port(), contract::Framing(56000)));
             EXPECT_EQ(p.ports().LastOsError(), Codes().invalidParameter);
             comm::Dcb held{};
             ASSERT_TRUE(p.ports().GetState(p.port(), &held));
             EXPECT_NE(held.BaudRate, 56000u);
             // Within 2 % of the rate asked, as a local driver's nearest divisor is.
             EXPECT_TRUE(p.ports().SetState(p.port(), contract::Framing(115200))) << p.ports().LastOsError();
         }},
        {"AnUnansweredSettingFailsTheSettingAfterTheBound",
         Plain, {.answer = 500ms}, true, kPortOnly,
         [](Port& p) {
             // The silence begins only now, so the open and Port's first framing ran against a
             // server that answers. The call should then end by the 500 ms answer bound, far
             // inside the 10 s limit.
             p.server().Change([](Script& s) { s.unanswered = {SET_PARITY}; });
             const auto e = CallWithin<bool>(p.ports(), 10s, [&] {
                 return p.ports().SetState(p.port(), contract::Framing(9600, 8, comm::EVENPARITY));
             });
             EXPECT_FALSE(e.result);
             EXPECT_EQ(e.error, Codes().timedOut);
             p.server().Change([](Script& s) { s.unanswered.clear(); });
             EXPECT_TRUE(p.ports().SetState(p.port(), contract::Framing(9600, 8, comm::EVENPARITY)))
                 << "the port takes settings again once the server answers";
         }},
        {"AServerThatNeverTellsItsLinesFailsTheReadAfterTheBound",
         [] {
             Script s;
             s.tellsModemState = false;
             return s;
         },
         {.modemPoll = 500ms}, true, kPortOnly,
         [](Port& p) {
             // A value no line state here produces, so that a failed call which still wrote to the
             // status would be noticed.
             std::uint32_t status = 0x5A5A;
             const auto e = CallWithin<bool>(p.ports(), 10s, [&] { return p.ports().GetModemStatus(p.port(), &status); });
             EXPECT_FALSE(e.result);
             EXPECT_EQ(e.error, Codes().notSupported);
             EXPECT_EQ(status, 0x5A5Au) << "the status is left untouched";
             // Once the server tells a change, the lines are read.
             p.server().Change([](Script& s) { s.tellsModemState = true; });
             ASSERT_TRUE(p.server().Escape(comm::SETDTR));
             ASSERT_TRUE(p.ports().GetModemStatus(p.port(), &status)) << p.ports().LastOsError();
             // The lines cross as in a null-modem cable: the far end's DTR arrives as DSR and its
             // RTS as CTS. Only DTR was raised, so the status must be DSR alone.
             EXPECT_EQ(status, comm::MS_DSR_ON);
         }},
        {"DelayedAnswersAreWaitedFor",
         [] {
             Script s;
             s.answerDelay = 300ms;
             return s;
         },
         {}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             // Differs from Port's 115200 8N1 in all four fields, so values left over from the
             // first framing cannot pass for the new ones.
             const comm::Dcb asked = contract::Framing(19200, 7, comm::SPACEPARITY, comm::TWOSTOPBITS);
             ASSERT_TRUE(p.ports().SetState(p.port(), asked)) << p.ports().LastOsError();
             comm::Dcb held{};
             ASSERT_TRUE(p.ports().GetState(p.port(), &held));
             EXPECT_EQ(held.BaudRate, 19200u);
             EXPECT_EQ(held.ByteSize, 7);
             EXPECT_EQ(held.Parity, comm::SPACEPARITY);
             EXPECT_EQ(held.StopBits, comm::TWOSTOPBITS);
             ASSERT_TRUE(p.server().Escape(comm::SETRTS));
             std::uint32_t status = 0;
             ASSERT_TRUE(p.ports().GetModemStatus(p.port(), &status)) << p.ports().LastOsError();
             EXPECT_EQ(status, comm::MS_CTS_ON);
         }},
        {"AStateReadAfterALineChangeIsFreshWhileTheServersNoticesLag",
         [] {
             Script s;
             // With notices a second apart, a status taken from the last notice would still show
             // the lines as they were before the change. The case reads straight after each
             // change, without sleeping.
             s.noticePoll = 1000ms;
             return s;
         },
         {}, true, {true, nullptr, 0, "All Test has completed Successfully..."},
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             // The steps build on each other, so their order matters: each status holds the lines
             // raised earlier and not yet dropped. RTS gives CTS, DTR adds DSR, RTS off leaves
             // DSR, then ring and carrier are added, and the last step drops the remaining three.
             const struct {
                 const char* change;
                 std::function<void()> make;
                 std::uint32_t status;
             } steps[] = {
                 {"far RTS on", [&] { p.server().Escape(comm::SETRTS); }, comm::MS_CTS_ON},
                 {"far DTR on", [&] { p.server().Escape(comm::SETDTR); }, comm::MS_CTS_ON | comm::MS_DSR_ON},
                 {"far RTS off", [&] { p.server().Escape(comm::CLRRTS); }, comm::MS_DSR_ON},
                 {"ring", [&] { p.server().SetRing(true); }, comm::MS_DSR_ON | comm::MS_RING_ON},
                 {"carrier", [&] { p.server().SetCarrier(true); }, comm::MS_DSR_ON | comm::MS_RING_ON | comm::MS_RLSD_ON},
                 {"all off",
                  [&] {
                      p.server().Escape(comm::CLRDTR);
                      p.server().SetRing(false);
                      p.server().SetCarrier(false);
                  },
                  0u},
             };
             for (const auto& step : steps) {
                 SCOPED_TRACE(step.change);
                 step.make();
                 // Starts with bits no step expects, so a call that succeeds without writing the
                 // status fails the comparison, even in the step that expects 0.
                 std::uint32_t status = 0xFFFF;
                 ASSERT_TRUE(p.ports().GetModemStatus(p.port(), &status)) << p.ports().LastOsError();
                 EXPECT_EQ(status, step.status);
             }
         }},
        // Two messages come back whole, the third is cut after five bytes: in a run, the third
        // rate fails, where the local DUT is pulled out at its third write.
        {"ADisconnectMidReadFailsWhatFollowsWithConnectionReset",
         [] {
             Script s;
             // 29 bytes: 1 to 24 are the two whole messages, and 25 to 29 are the first five of
             // the third.
             s.disconnectAfter = 2 * 12 + 5;
             return s;
         },
         {}, true, {true, "dut-unplugged-mid-run", 1, "DUT Failed Baud Rate Test Procedures"},
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             for (int message = 0; message < 2; ++message) {
                 p.server().Send(Bytes(12));
                 EXPECT_EQ(ReadUpTo(p, 12), Bytes(12)) << "message " << message;
             }
             p.server().Send(Bytes(12));
             // The filler 0xEE does not occur in Bytes(12), so a read that reports more bytes than
             // it stored is caught.
             std::vector<std::uint8_t> buffer(12, 0xEE);
             const auto first = CallWithin<comm::IoResult>(p.ports(), 10s, [&] {
                 return p.ports().Read(p.port(), buffer.data(), 12, 5000ms);
             });
             // The bytes before the cut may still be read; a read never returns more.
             if (first.result.status == comm::Status::Ok) {
                 EXPECT_LE(first.result.bytes, 5u);
                 EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + first.result.bytes),
                           Bytes(first.result.bytes));
             } else {
                 EXPECT_EQ(first.result.status, comm::Status::Failed);
                 EXPECT_EQ(first.error, Codes().connectionReset);
             }
             // From here on the connection is known to be down, so the calls below can be held to
             // the reset alone, where the first read could end either way.
             ASSERT_TRUE(p.server().WaitDisconnected(5s));
             const auto read = CallWithin<comm::IoResult>(p.ports(), 10s, [&] {
                 // Whatever of the five bytes is still queued comes first; then the reset.
                 comm::IoResult r;
                 // At most five bytes can be left. Even if they came one to a read, the sixth read
                 // would have nothing to return and must fail; an Ok from it reaches the status
                 // check below and fails the case.
                 for (int i = 0; i < 6; ++i) {
                     r = p.ports().Read(p.port(), buffer.data(), 12, 5000ms);
                     if (r.status != comm::Status::Ok) break;
                 }
                 return r;
             });
             EXPECT_EQ(read.result.status, comm::Status::Failed);
             EXPECT_EQ(read.error, Codes().connectionReset);
             const auto write = CallWithin<comm::IoResult>(p.ports(), 10s, [&] {
                 const std::vector<std::uint8_t> message = Bytes(12);
                 return p.ports().Write(p.port(), message.data(), 12, 5000ms);
             });
             EXPECT_EQ(write.result.status, comm::Status::Failed);
             EXPECT_EQ(write.error, Codes().connectionReset);
             std::uint32_t status = 0;
             const auto lines = CallWithin<bool>(p.ports(), 10s, [&] { return p.ports().GetModemStatus(p.port(), &status); });
             EXPECT_FALSE(lines.result);
             EXPECT_EQ(lines.error, Codes().connectionReset);
         }},
        {"CancellingCutsABlockedRequestShort",
         Plain, {.answer = 30000ms, .modemPoll = 30000ms}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             // Covers the ASSERT in the loop, which can return between the cancel and the resume.
             // The future in the loop is destroyed first and waits for its thread, so the cancel
             // still holds while a late call ends.
             ResumeAfter resume;
             const struct {
                 const char* name;
                 std::set<std::uint8_t> unanswered;
                 std::function<bool()> call;
             } calls[] = {
                 // The lines do not change, so no notice ends the read's wait for one.
                 {"GetModemStatus", {},
                  [&] {
                      std::uint32_t status = 0;
                      return p.ports().GetModemStatus(p.port(), &status);
                  }},
                 {"SetState", {SET_BAUDRATE}, [&] { return p.ports().SetState(p.port(), contract::Framing(9600)); }},
             };
             for (const auto& call : calls) {
                 SCOPED_TRACE(call.name);
                 p.server().Change([&](Script& s) { s.unanswered = call.unanswered; });
                 auto blocked = std::async(std::launch::async, [&] {
                     const bool ok = call.call();
                     // Taken on the thread that made the call, because the error is kept per
                     // thread.
                     return std::make_pair(ok, p.ports().LastOsError());
                 });
                 std::this_thread::sleep_for(300ms);  // let it wait first
                 platform::wait::CancelWorkerWaits();
                 // Both bounds are 30 s in this case, so a call that ends within 10 s was ended by
                 // the cancel and not by its own time-out.
                 ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the call did not end on the cancel";
                 const auto [ok, error] = blocked.get();
                 EXPECT_FALSE(ok);
                 EXPECT_EQ(error, Codes().cancelled);
                 // Resumed on each pass, since the next call must really block before its own
                 // cancel comes.
                 platform::wait::ResumeWorkerWaits();
                 p.server().Change([](Script& s) { s.unanswered.clear(); });
             }
         }},
        {"LineErrorsAreCountedFromTheServersNotices",
         Plain, {}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             // Starts from nines, so the zeros expected next must have been written by the call.
             comm::ErrorCounters before{9, 9, 9, 9, 9};
             ASSERT_TRUE(p.ports().GetErrorCounters(p.port(), &before)) << p.ports().LastOsError();
             EXPECT_EQ(before, comm::ErrorCounters{});
             // One notice can carry several errors, and each bit counts once: framing is in the
             // first and third notices, giving 2, while parity, overrun and break are in one each,
             // giving 1. No notice reports a buffer overrun, so that stays 0.
             p.server().SendLineState(LS_FRAMING | LS_PARITY);
             p.server().SendLineState(LS_OVERRUN | LS_BREAK);
             p.server().SendLineState(LS_FRAMING);
             // The timing mark comes after the notices, so once it is answered they have been read.
             ASSERT_TRUE(p.server().SendQueued({}));
             comm::ErrorCounters after{};
             ASSERT_TRUE(p.ports().GetErrorCounters(p.port(), &after)) << p.ports().LastOsError();
             EXPECT_EQ(after.frame, 2u);
             EXPECT_EQ(after.parity, 1u);
             EXPECT_EQ(after.overrun, 1u);
             EXPECT_EQ(after.brk, 1u);
             EXPECT_EQ(after.bufferOverrun, 0u);
         }},
        {"DescribeNamesTheHostThePortAndTheServersSignature",
         [] {
             Script s;
             s.signature = "bench rack 7, ser2net-like";
             return s;
         },
         {}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             const std::string said = p.ports().Describe(p.port());
             // Only the presence of the three parts is checked, so the wording and order of the
             // description may change freely.
             EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << said;
             EXPECT_NE(said.find(std::to_string(p.server().Port())), std::string::npos) << said;
             EXPECT_NE(said.find("bench rack 7, ser2net-like"), std::string::npos) << said;
         }},
        {"AServerThatRefusesTheComPortOptionFailsTheOpen",
         [] {
             Script s;
             s.comPort = remotetest::ComPort::Refuse;
             return s;
         },
         {}, false, kPortOnly,
         [](Port& p) {
             // The Port was built without opening, so this is the first open the server sees, and
             // the refusal answers it directly. No time bound is involved, which is why the call
             // runs on this thread.
             EXPECT_EQ(p.ports().Open(p.pair.name), comm::InvalidPortHandle);
             EXPECT_EQ(p.ports().LastOsError(), Codes().protocol);
             EXPECT_TRUE(p.server().WaitDisconnected(5s)) << "the layer closed its connection";
         }},
        {"AServerThatSaysNothingOfTheComPortOptionFailsTheOpenAfterTheBound",
         [] {
             Script s;
             s.comPort = remotetest::ComPort::Silent;
             return s;
         },
         {.agree = 500ms}, false, kPortOnly,
         [](Port& p) {
             // Here only the 500 ms agree bound can end the open, so it runs under a hang limit.
             // The error is the same protocol error as for a plain refusal, not the time-out code
             // an unanswered setting gives.
             const auto e = CallWithin<comm::PortHandle>(p.ports(), 10s, [&] { return p.ports().Open(p.pair.name); });
             EXPECT_EQ(e.result, comm::InvalidPortHandle);
             EXPECT_EQ(e.error, Codes().protocol);
             EXPECT_TRUE(p.server().WaitDisconnected(5s)) << "the layer closed its connection";
         }},
        {"ASecondClientIsTurnedAwayAsTheServerDoesAndOpensOnceTheFirstHasClosed",
         Plain, {}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             comm::Rfc2217Ports other;  // another program's layer: it does not know of ours
             EXPECT_EQ(other.Open(p.pair.name), comm::InvalidPortHandle);
             EXPECT_EQ(other.LastOsError(), Codes().inUse);
             // Shows that the second open got as far as the server and was turned away there, and
             // not stopped earlier inside the layer.
             EXPECT_EQ(p.server().Refused(), 1u);
             p.ports().Close(p.pair.port);
             // The handle is closed, so it is cleared to keep the fixture from holding a stale
             // one.
             p.pair.port = comm::InvalidPortHandle;
             const comm::PortHandle second = other.Open(p.pair.name);
             EXPECT_NE(second, comm::InvalidPortHandle) << other.LastOsError();
             other.Close(second);
         }},
        {"RunsOf0xFFCrossBothWaysWhole",
         Plain, {}, true, kPortOnly,
         [](Port& p) {
             ASSERT_TRUE(p.framed) << p.openError;
             // 0xFF is telnet's command byte and is doubled when sent as data: these 598 bytes of
             // 0xFF and two others take 1198 bytes on the wire. At a missed doubling, the 0xFF
             // before 0xF0 would be read as the start of a command, and bytes would go missing.
             std::vector<std::uint8_t> bytes(600, 0xFF);
             bytes[300] = 0xF0;  // SE amid them
             bytes[301] = 0xFA;  // SB
             const comm::IoResult w = p.ports().Write(p.port(), bytes.data(), 600, 5000ms);
             EXPECT_EQ(w.status, comm::Status::Ok);
             EXPECT_EQ(w.bytes, 600u);
             EXPECT_EQ(p.server().Receive(600, 2000ms), bytes) << "port to far end";
             p.server().Send(bytes);
             EXPECT_EQ(ReadUpTo(p, 600), bytes) << "far end to port";
         }},
    };
    return faults;
}

class RemotePortFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(RemotePortFaults, EndAsTheLocalFaultEnds) {
    const Fault& fault = GetParam();
    // The open has already been tried when the constructor returns. Listening is checked first, so
    // a server that never started is not reported as a failed open.
    Port p(fault.script(), fault.timing, fault.opens);
    ASSERT_TRUE(p.server().Listening());
    if (fault.opens) {
        ASSERT_NE(p.port(), comm::InvalidPortHandle) << "error " << p.openError;
    }
    fault.check(p);
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(Rfc2217, RemotePortFaults, ::testing::ValuesIn(Faults()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Whole runs -----------------------------------------------------------------------------

// The faults a whole run meets.
std::vector<Fault> RunFaults() {
    // Copies of the rows with whole set: the refused parity, the refused rate, the lagging notices
    // and the disconnect. A new row joins the run test just by setting it.
    std::vector<Fault> faults;
    for (const Fault& fault : Faults())
        if (fault.run.whole) faults.push_back(fault);
    return faults;
}

// Declared outside the condition because both forms of the test below, and the instantiation, need
// it.
class RemoteRunFaults : public ::testing::TestWithParam<Fault> {};

#ifdef QUINTARA_CLI
// The last `count` lines of the output: the status and the progress lines of the runs before it.
std::vector<std::string> LastLines(const std::string& output, std::size_t count) {
    // Splits at newlines, then drops empty lines at the end so that the last entry is the status.
    // For example, "a", "b" and a blank line give a and b. Output with fewer lines than asked is
    // returned whole.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // The last line may lack its newline. Going on would add 1 to npos, which wraps to 0 and
        // starts the scan again from the top.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

TEST_P(RemoteRunFaults, FailAsTheLocalFaultDoesAtTheSameRun) {
    const Fault& fault = GetParam();
    // Only the script is used here. The program gets nothing but the port's name, so a row's
    // timing has no effect on this run, and a fault that needs its own bounds belongs on the port
    // layer only.
    Script script = fault.script();
    // Both runs use the program's loopback mode, so the server has to act as a looped-back port
    // and not as a separate far end.
    script.wiring = remotetest::Wiring::Loopback;
    ScriptedServer server(std::move(script));
    ASSERT_TRUE(server.Listening());
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(server.Port());
    const clitest::Outcome remote = clitest::RunCli("--dut " + name + " --loopback");
    const WholeRun& run = fault.run;
    const std::string bench = run.bench == nullptr ? "" : std::string(QUINTARA_BENCHES_DIR) + "/" + run.bench + ".json";
    const clitest::Outcome local = clitest::RunCli("--virtual-bench " + bench + " --loopback");

    // The local run is held to the table as well. Otherwise a bench that no longer shows its fault
    // could agree with a remote run that is wrong in the same way.
    EXPECT_EQ(local.exitCode, run.exitCode) << local.output;
    EXPECT_EQ(remote.exitCode, run.exitCode) << remote.output;
    const std::vector<std::string> remoteEnd = LastLines(remote.output, 3), localEnd = LastLines(local.output, 3);
    // This has to stop the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(remoteEnd.empty()) << remote.output;
    EXPECT_EQ(remoteEnd.back(), run.status) << remote.output;
    // The same bars and texts at the end: the same run failed, after the same runs passed.
    EXPECT_EQ(remoteEnd, localEnd) << "remote:\n" << remote.output << "\nlocal:\n" << local.output;
    // Guards against a remote run that ended as expected without ever reaching the server.
    EXPECT_GE(server.Connections(), 1u);
}
#else
// Keeps the same test name in a build without the program, so the cases are still listed, as
// skipped, and the instantiation below has a test to apply to.
TEST_P(RemoteRunFaults, FailAsTheLocalFaultDoesAtTheSameRun) {
    GTEST_SKIP() << "this build makes no quintara-cli to run";
}
#endif

INSTANTIATE_TEST_SUITE_P(Rfc2217, RemoteRunFaults, ::testing::ValuesIn(RunFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
