// The run journal: what the runs did, fact by fact, for the reports and station controllers of
// quintara-cli. Nothing in it is shown in the dialog, and the runs behave the same with or
// without it: the facts are what the runs already know, plus readings that cost no wait (the
// settings read back, the ports' error counters).
//
// The runs record facts; a front end installs a recorder that receives them. While none is
// installed, Recording() is false and every call here returns at once.
//
// Threads: facts are recorded on the workers' threads and the front end's; the recorder gets one
// entry at a time, in the order they were recorded. A run's facts carry the run: RunScope
// marks the calling thread as being in that run until it goes out of scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/comm/comm.h"
#include "platform/comm/line_settings.h"

namespace journal {

using WallClock = std::chrono::system_clock;

// The line settings of a data-path exchange, with the DCB's codes.
using Settings = platform::comm::LineSettings;

enum class Result { Passed, Failed, Interrupted };

// The word the reports and the runner's summary give a result: "passed", "failed", "interrupted".
const char* ResultName(Result result);

// A sequence begins: the operator pressed "Run Test".
struct SequenceStarted {
    std::string dut, partner, yCablePort;  // empty when not used
    bool loopback = false, yCable = false, configMemory = false;
};

// A sequence has ended: the status line as it then stands.
struct SequenceEnded {
    Result result = Result::Failed;
    std::string status;
};

// A run begins (its stage and number are the entry's).
struct RunStarted {
    std::string name;          // "8 data bits, even parity, 1 stop bit", "RI and DCD lines", ...
    bool dataPath = false;     // the settings below apply
    Settings settings;         // baud 0: the run sweeps the seven rates
};

// A run has ended; `text` is the status it posted last (the failure text on a failure).
struct RunEnded {
    Result result = Result::Failed;
    std::string text;
};

// A port of the run was opened, or could not be.
struct PortOpened {
    std::string role;  // "DUT", "partner", "Y-cable"
    std::string port;  // the name as the list shows it
    bool opened = false;
    std::uint32_t osError = 0;  // the system's code when it could not be opened
    std::string where;          // a remote port's server and address, as the port layer tells it
    // What the system says of an opened local port's adapter (driver, USB identity, names);
    // nullopt when it says nothing (a pty, a remote port, the virtual bench) or the port is closed.
    std::optional<platform::comm::AdapterFacts> adapter{};
};

// The error counters of one of the run's ports, read after it was opened and before it closed.
struct CountersRead {
    std::string role;
    bool before = true;  // false: the reading when the port was about to be closed
    platform::comm::ErrorCounters counters;
};

// Settings a port refused, or reported differently after accepting them.
struct SettingsReadBack {
    std::string role;
    Settings asked;
    bool accepted = false;  // the port took the settings without complaint
    bool readBack = false;  // `got` holds what the port reported afterwards
    Settings got;
    std::string finding;    // in plain words: "the driver silently ignores mark parity"
};

// One rate of a data-path run.
struct RateExchanged {
    std::uint32_t baud = 0;
    bool passed = false;
    std::string failure;                  // which step failed, in plain words; empty on a pass
    std::uint32_t written = 0;            // bytes the DUT wrote
    std::vector<std::uint8_t> expected;   // the message
    std::vector<std::uint8_t> received;   // what the receiving port gave, in order
    std::chrono::microseconds settingsTime{0}, writeTime{0}, receiveTime{0};
};

// One line sub-test: a line was raised or dropped and the modem status read.
struct LineChecked {
    std::string test;          // "Set RTS - CTS Test", ...
    bool raised = false;       // the line was raised (else dropped)
    std::uint32_t bit = 0;     // the status bit that must follow it
    bool statusRead = false;   // the port reported its status (a failed read counts as all off)
    std::uint32_t status = 0;  // the modem status word
    bool passed = false;
};

// The search for the bridges to check.
struct BridgesFound {
    std::uint32_t interfaces = 0;   // bridge interfaces present
    // Of them, the bridges with the build's vendor and product IDs: by their device descriptors,
    // or, for one that could not be described, by its instance ID.
    std::uint32_t matching = 0;
    std::uint32_t undescribed = 0;  // of the matching, those that could not be described (not read)
};

// One bridge's configuration memory check.
struct BridgeChecked {
    std::uint16_t vendorId = 0, productId = 0;
    std::string manufacturer, product, serialNumber, location, instanceId;
    // False: the bridge could not be described, so it is known by its instance ID and location
    // alone (no strings), and it failed without being read.
    bool described = true;
    bool passed = false;
    std::string failure;           // which step failed; empty on a pass
    bool checksums = false;        // the block was read: the two sums below hold
    std::uint32_t stored = 0, computed = 0;
};

// What the wire check of quintara-cli made of a block, or of the check as a whole.
enum class WireVerdict {
    Shown,     // the wire shows what was asked
    Failed,    // the wire shows something else
    NotShown,  // the wire could not tell (no line timing, too wide a spread, a length two framings share)
};

// A block's verdict: "shown", "failed", "not shown".
const char* WireVerdictName(WireVerdict verdict);
// The check's: "passed", "failed", "not shown".
const char* WireResultName(WireVerdict verdict);

// The wire check after a sequence begins (outside any run of the dialog).
struct WireCheckStarted {
    std::string dut;
    std::string receiver;  // the port that times the blocks: the partner, or the DUT behind its plug
    bool loopback = false;
};

// One block of the wire check, sent by the DUT and timed at the receiving port.
struct WireMeasured {
    std::string name;     // "115200 baud", "8 data bits, even parity, 1 stop bit at 115200 baud"
    bool framing = false;  // false: a rate block at 8 data bits, no parity, 1 stop bit
    Settings asked;
    std::uint32_t sent = 0, received = 0, pieces = 0;
    double seconds = 0;    // from the first piece received to the last
    bool measurable = false;
    double measured = 0, spread = 0;  // bits a character (framing) or baud (rate), ± spread
    WireVerdict verdict = WireVerdict::NotShown;
    std::string text;      // in plain words
};

// The wire check has ended; `text` is its own, never the dialog's.
struct WireCheckEnded {
    WireVerdict verdict = WireVerdict::NotShown;
    std::string text;
};

using Fact = std::variant<SequenceStarted, SequenceEnded, RunStarted, RunEnded, PortOpened, CountersRead,
                          SettingsReadBack, RateExchanged, LineChecked, BridgesFound, BridgeChecked, WireCheckStarted,
                          WireMeasured, WireCheckEnded>;

// A fact as the recorder receives it.
struct Entry {
    WallClock::time_point at;
    int sequence = 0;       // 1 for the first sequence since the recorder was installed; 0 before
    int stage = -1;         // the run's stage (0 Baud Rate ... 6 configuration memory); -1 outside
    std::string stageName;  // the stage's name as a failure shows it; empty outside a run
    int run = 0;            // the run's number within its stage, from 1; 0 outside a run
    Fact fact;
};

class Recorder {
public:
    virtual ~Recorder() = default;
    // Receives one entry; never called for two entries at once.
    virtual void Record(const Entry& entry) = 0;
};

// Installs `recorder` (nullptr: none) and starts the sequence count again. The caller keeps it
// alive while it is installed; install before a sequence starts, remove after the last ends.
void Install(Recorder* recorder);
bool Recording();

// Records a fact, stamped with the time, the sequence and the calling thread's run.
void Record(Fact fact);

// A sequence begins or ends; the facts in between carry its number.
void BeginSequence(SequenceStarted started);
void EndSequence(SequenceEnded ended);

// Marks the calling thread as being in one run for its lifetime and records RunStarted. The run
// ends with End() (the first call counts) or, when the scope closes without one, as interrupted.
//
// The run's state lives in the scope, on the worker's stack; the thread keeps only a pointer to
// it. A thread_local with a destructor is not safe on the Windows build: mingw-w64's GCC (emutls)
// frees a thread's thread_local storage before it runs their destructors at thread exit, so such
// a destructor works on freed memory (see docs/reliability.md).
class RunScope {
public:
    RunScope(int stage, std::string stageName, int run, RunStarted started);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    struct RunState {
        bool ended = false;
        int stage = -1;
        std::string stageName;
        int run = 0;
    };

private:
    RunState m_state;
    bool m_active = false;        // this scope is the thread's current run
    RunState* m_outer = nullptr;  // the thread's run before this one (none, in practice)
};

// Ends the calling thread's run, if it is in one that has not ended.
void EndRun(Result result, std::string text);

// The calling thread is in a run that records (a recorder is installed and the run has begun).
bool InRun();

}  // namespace journal
