// quintara-cli's reports as a station's MES or CI server reads them: parsed by readers that are
// not ours (Qt's XML reader; for JSON, the bench-file reader, which shares no code with the
// writer), never half written, and one process per station side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/json.h"
#include "tests/support/run_cli.h"

#if defined(QUINTARA_HAVE_QT_XML)
#include <QtCore/QXmlStreamReader>
#endif

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace because in
// there it would name another variable, one with internal linkage that nothing defines. Spawn
// hands it on, so a child station runs in the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clitest::RunCli;
using sim::json::Value;
using namespace std::chrono_literals;

const std::string kBenches = QUINTARA_BENCHES_DIR;

// A folder of its own for each test, removed after it.
class ReportTest : public ::testing::Test {
protected:
    // The folder name joins the test's name and the process id, so tests running at the same time
    // in separate processes don't share one. Ids are reused, and a test that crashed never reached
    // TearDown, so a leftover folder of that name is cleared first.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("quintara-report-" + std::string(info->name()) + "-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

// Binary mode keeps the bytes as they are, which the byte-for-byte comparison of the soak test
// needs. A file that can't be opened gives an empty string rather than an error, so a missing
// report shows up as a parse failure in ParseJson.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A parse error is recorded with EXPECT, since ASSERT can't be used in a function that returns a
// value. The caller goes on with a default Value. The name in what goes to the parser, and at most
// 2000 characters of the text are printed.
Value ParseJson(const std::string& text, const std::string& what) {
    std::string error;
    std::optional<Value> value = sim::json::Parse(text, what, &error);
    EXPECT_TRUE(value.has_value()) << error << "\n" << text.substr(0, 2000);
    return value.value_or(Value{});
}

// The result refers into object, so object has to outlive it: keep the parsed report in a named
// variable before holding on to its members. A missing key fails the test but still gives a valid
// reference, to one shared default Value, so nested lookups need no null checks.
const Value& At(const Value& object, const char* key) {
    static const Value kNull;
    const sim::json::Member* member = object.Find(key);
    EXPECT_NE(member, nullptr) << "no member " << key;
    return member != nullptr ? member->value : kNull;
}

// Neither this nor Number checks the kind of the member; each just reads its own field. A missing
// key is already a failure by way of At.
std::string Text(const Value& object, const char* key) { return At(object, key).text; }
double Number(const Value& object, const char* key) { return At(object, key).number; }

// ---- A small tree of the JUnit document, made with Qt's reader --------------------------------

struct Node {
    std::string name;
    std::map<std::string, std::string> attributes;
    // Holds the character data directly inside this element; that of a child element goes to the
    // child.
    std::string text;
    // The children are held by value, so adding one can move its siblings and leave pointers to
    // them dangling. ParseXml relies on when that can happen.
    std::vector<Node> children;

    // Looks at direct children, not deeper ones, and keeps document order, so an index into the
    // result matches the order in the report. The pointers hold as long as the tree is neither
    // changed nor destroyed.
    std::vector<const Node*> All(const std::string& child) const {
        std::vector<const Node*> found;
        for (const Node& node : children)
            if (node.name == child) found.push_back(&node);
        return found;
    }
    // An absent attribute and an empty one both come back as "".
    std::string Attribute(const std::string& key) const {
        const auto it = attributes.find(key);
        return it != attributes.end() ? it->second : "";
    }
};

#if defined(QUINTARA_HAVE_QT_XML)
// Builds the tree with a stack of the elements still open. The caller's root is a nameless holder
// at the bottom, and the document's own top element becomes its child. The pointers on the stack
// stay valid although the child vectors grow: a vector grows only while its owner is on top, and
// by then the owner's earlier children are closed and off the stack.
bool ParseXml(const std::string& text, Node* root) {
    QXmlStreamReader reader(QByteArray::fromStdString(text));
    std::vector<Node*> open{root};
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                Node node;
                node.name = reader.name().toString().toStdString();
                for (const QXmlStreamAttribute& attribute : reader.attributes())
                    node.attributes[attribute.name().toString().toStdString()] = attribute.value().toString().toStdString();
                open.back()->children.push_back(std::move(node));
                // Takes the address after the push_back, since that is where the node now lives;
                // the local one has been moved from.
                open.push_back(&open.back()->children.back());
                break;
            }
            // A stray or mismatched end tag is an error to the reader and not an EndElement, so
            // the holder at the bottom is never popped.
            case QXmlStreamReader::EndElement: open.pop_back(); break;
            // Appends, because the text of one element can arrive in several pieces, for example
            // before and after a child.
            case QXmlStreamReader::Characters: open.back()->text += reader.text().toString().toStdString(); break;
            // Comments and the document's start and end carry nothing for the tree. An error lands
            // here too, and atEnd() then ends the loop.
            default: break;
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << " at line " << reader.lineNumber();
    return !reader.hasError();
}
#endif

// The JUnit report's <testsuites> element; the test skips when no XML reader was built in.
const Node* JUnitRoot(const std::string& text, Node* document) {
#if defined(QUINTARA_HAVE_QT_XML)
    // ParseXml has already recorded a failure when it returns false, so a null from here doesn't
    // hide a broken document.
    if (!ParseXml(text, document)) return nullptr;
    const std::vector<const Node*> roots = document->All("testsuites");
    EXPECT_EQ(roots.size(), 1u);
    // The vector is local, but the pointer taken from it leads into the caller's document and
    // stays good as long as that does.
    return roots.empty() ? nullptr : roots[0];
#else
    (void)text;
    (void)document;
    return nullptr;
#endif
}

TEST_F(ReportTest, APassingSequenceInBothFormats) {
    // Nothing on the command line but the file ending tells the two formats apart. One ending is
    // in capitals, so the choice of XML must not depend on case.
    const std::string json = Path("station.json"), xml = Path("station.XML");
    const clitest::Outcome outcome =
        RunCli("--virtual-bench --y-cable --config-memory --report " + json + " --report " + xml);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;

    const Value report = ParseJson(ReadFile(json), json);
    // The command line gives --virtual-bench without a name, and the report has to say which bench
    // that came to.
    EXPECT_EQ(Text(report, "virtual_bench"), "default");
    EXPECT_EQ(Number(At(report, "summary"), "passed"), 1);
    const Value& sequences = At(report, "sequences");
    ASSERT_EQ(sequences.items.size(), 1u);
    const Value& sequence = sequences.items[0];
    EXPECT_EQ(Text(sequence, "result"), "passed");
    EXPECT_EQ(Text(sequence, "status"), "All Test has completed Successfully...");
    EXPECT_EQ(Text(At(sequence, "ports"), "dut"), "COM1");

    // Every run of the sequence, in order, by stage, number and name.
    const std::vector<std::tuple<std::string, int, std::string>> expected{
        {"Baud Rate Test", 1, "8 data bits, no parity, 1 stop bit"},
        {"Data Bits Test", 1, "8 data bits, no parity, 1 stop bit"},
        {"Data Bits Test", 2, "7 data bits, no parity, 1 stop bit"},
        {"Data Parity Test", 1, "8 data bits, no parity, 1 stop bit"},
        {"Data Parity Test", 2, "8 data bits, even parity, 1 stop bit"},
        {"Data Parity Test", 3, "8 data bits, odd parity, 1 stop bit"},
        {"Data Parity Test", 4, "8 data bits, space parity, 1 stop bit"},
        {"Data Parity Test", 5, "8 data bits, mark parity, 1 stop bit"},
        {"STOP Bits Variation Test", 1, "8 data bits, no parity, 1 stop bit"},
        {"STOP Bits Variation Test", 2, "8 data bits, no parity, 2 stop bits"},
        {"Flow Control Test", 1, "RTS/CTS and DTR/DSR lines"},
        {"Flow Control Test", 2, "8 data bits, no parity, 1 stop bit, DTR and RTS on"},
        {"Y-Connection Test", 1, "RI and DCD lines over the Y cable"},
        {"Device Memory Configuration Test", 1, "configuration memory of the bridges"},
    };
    const Value& runs = At(sequence, "runs");
    // Stops on a wrong count, because the loop and the fixed indices 10 and 13 further down rely
    // on all 14 runs being there.
    ASSERT_EQ(runs.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& run = runs.items[i];
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(Text(run, "stage_name"), std::get<0>(expected[i]));
        EXPECT_EQ(Number(run, "run"), std::get<1>(expected[i]));
        EXPECT_EQ(Text(run, "name"), std::get<2>(expected[i]));
        EXPECT_EQ(Text(run, "result"), "passed");
        EXPECT_EQ(run.Find("settings_read_back"), nullptr) << "the bench keeps every setting";
        // Runs that test lines or memory may have no rates and are passed over. Where there are
        // rates, all seven must be listed, and each has to have sent and got back the 12 bytes of
        // the message, its closing zero byte included.
        if (const sim::json::Member* rates = run.Find("rates")) {
            ASSERT_EQ(rates->value.items.size(), 7u);
            EXPECT_EQ(Number(rates->value.items[6], "baud"), 115200);
            for (const Value& rate : rates->value.items) {
                EXPECT_EQ(Number(rate, "written"), 12);
                EXPECT_EQ(Number(rate, "received"), 12);
            }
        }
    }
    // The line sub-tests carry the status words read, and the bridges their identity and sums.
    const Value& lines = At(runs.items[10], "lines");
    ASSERT_EQ(lines.items.size(), 4u);
    EXPECT_EQ(Number(lines.items[0], "status") , 0x10);  // CTS on after RTS raised
    EXPECT_EQ(Number(lines.items[1], "status"), 0);
    // Index 13 is the memory run, there because of --config-memory.
    const Value& bridges = At(runs.items[13], "bridges");
    ASSERT_EQ(bridges.items.size(), 2u);
    for (const Value& bridge : bridges.items) {
        EXPECT_EQ(Text(bridge, "usb_id"), "f0a5:5a17");
        EXPECT_FALSE(Text(bridge, "serial_number").empty());
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // is a "starts with" check. The instance id writes the same two numbers as usb_id, but in
        // capitals.
        EXPECT_EQ(Text(bridge, "instance_id").rfind("USB\\VID_F0A5&PID_5A17", 0), 0u);
        // Two missing members would compare equal, but At fails the test for each of them.
        EXPECT_EQ(Text(bridge, "stored_checksum"), Text(bridge, "computed_checksum"));
    }

    // Owns the tree that root and the suites point into, so it has to live to the end of the test.
    Node document;
    const Node* root = JUnitRoot(ReadFile(xml), &document);
    // Skips after the JSON checks, so these count in a build without Qt as well.
    if (root == nullptr) GTEST_SKIP() << "built without Qt: the JUnit report is not parsed";
    // One test case per run: 1 + 2 + 5 + 2 + 2 + 1 + 1 over the seven stages makes 14.
    EXPECT_EQ(root->Attribute("tests"), "14");
    EXPECT_EQ(root->Attribute("failures"), "0");
    const std::vector<const Node*> suites = root->All("testsuite");
    ASSERT_EQ(suites.size(), 7u) << "one suite per stage";
    EXPECT_EQ(suites[2]->Attribute("name"), "Data Parity Test");
    EXPECT_EQ(suites[2]->All("testcase").size(), 5u);
    // The case name joins the run number, counted from 1, and the run's name, so index 4 is "run
    // 5".
    EXPECT_EQ(suites[2]->All("testcase")[4]->Attribute("name"), "run 5: 8 data bits, mark parity, 1 stop bit");
    for (const Node* suite : suites)
        for (const Node* testCase : suite->All("testcase")) EXPECT_TRUE(testCase->All("failure").empty());
}

// The bench delivers 11 of the 12 bytes, so the very first rate fails. Both reports must then hold
// one run with one rate and nothing for what was not reached.
TEST_F(ReportTest, AFailedRateNamesStageRunRateAndBytes) {
    const std::string json = Path("failed.json"), xml = Path("failed.xml");
    const clitest::Outcome outcome =
        RunCli("--virtual-bench " + kBenches + "/zero-byte-missing.json --report " + json + " --report " + xml);
    ASSERT_EQ(outcome.exitCode, 1) << outcome.output;

    const Value report = ParseJson(ReadFile(json), json);
    // at() throws on an empty list, which gtest reports as a failure of this test instead of
    // reading past the end.
    const Value& sequence = At(report, "sequences").items.at(0);
    EXPECT_EQ(Text(sequence, "result"), "failed");
    EXPECT_EQ(Text(sequence, "status"), "DUT Failed Baud Rate Test Procedures");
    const Value& runs = At(sequence, "runs");
    ASSERT_EQ(runs.items.size(), 1u);
    const Value& run = runs.items[0];
    EXPECT_EQ(Text(run, "stage_name"), "Baud Rate Test");
    EXPECT_EQ(Number(run, "run"), 1);
    EXPECT_EQ(Text(run, "result"), "failed");
    EXPECT_EQ(Text(run, "text"), "DUT Failed Baud Rate Test Procedures");
    const Value& rates = At(run, "rates");
    ASSERT_EQ(rates.items.size(), 1u);
    const Value& rate = rates.items[0];
    EXPECT_EQ(Number(rate, "baud"), 9600);
    EXPECT_FALSE(At(rate, "passed").boolean);
    EXPECT_EQ(Text(rate, "failure"), "no further byte arrived within 2000 ms after 11 of 12");
    EXPECT_EQ(Text(rate, "expected_hex"), "48 56 55 53 42 53 45 52 49 41 4C 00");
    // Eleven bytes against twelve: the one that is missing is the closing 00.
    EXPECT_EQ(Text(rate, "received_hex"), "48 56 55 53 42 53 45 52 49 41 4C");
    EXPECT_GE(Number(rate, "receive_ms"), 2000) << "the receive step waited out its 2000 ms";

    Node document;
    const Node* root = JUnitRoot(ReadFile(xml), &document);
    if (root == nullptr) GTEST_SKIP() << "built without Qt: the JUnit report is not parsed";
    EXPECT_EQ(root->Attribute("failures"), "1");
    const std::vector<const Node*> suites = root->All("testsuite");
    // Stages that never ran get no suite, so a reader can't take them for passed.
    ASSERT_EQ(suites.size(), 1u);
    EXPECT_EQ(suites[0]->Attribute("name"), "Baud Rate Test");
    const std::vector<const Node*> cases = suites[0]->All("testcase");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]->Attribute("name"), "run 1: 8 data bits, no parity, 1 stop bit");
    // The class name is the stage name with its spaces dropped, behind a fixed prefix.
    EXPECT_EQ(cases[0]->Attribute("classname"), "quintara.BaudRateTest");
    const std::vector<const Node*> failures = cases[0]->All("failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]->Attribute("message"), "DUT Failed Baud Rate Test Procedures");
    std::vector<std::string> body;
    std::istringstream text(failures[0]->text);
    for (std::string line; std::getline(text, line);) body.push_back(line);
    ASSERT_EQ(body.size(), 3u) << failures[0]->text;
    // Compares the start of the line alone, so that more may follow the reason.
    EXPECT_EQ(body[0].rfind("9600 baud: failed: no further byte arrived within 2000 ms after 11 of 12", 0), 0u);
    EXPECT_EQ(body[1], "  expected: 48 56 55 53 42 53 45 52 49 41 4C 00");
    EXPECT_EQ(body[2], "  received: 48 56 55 53 42 53 45 52 49 41 4C");
}

TEST_F(ReportTest, EventsAreOneJsonObjectPerLineOnStandardOutput) {
    const std::string out = Path("events.out");
    // With a file as second argument, standard output goes there, and outcome.output is left with
    // what the program wrote to standard error.
    const clitest::Outcome outcome =
        RunCli("--virtual-bench " + kBenches + "/zero-byte-missing.json --events", out);
    ASSERT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.output.find("DUT Failed Baud Rate Test Procedures"), std::string::npos)
        << "the progress and status go to standard error";

    std::ifstream in(out);
    std::vector<std::string> events;
    // Each line is parsed by itself, so an object spread over two lines, or a status text among
    // the events, fails here.
    for (std::string line; std::getline(in, line);) {
        const Value event = ParseJson(line, "event");
        events.push_back(Text(event, "event"));
        if (events.back() == "rate") {
            EXPECT_EQ(Text(event, "stage_name"), "Baud Rate Test");
            EXPECT_EQ(Text(event, "received_hex"), "48 56 55 53 42 53 45 52 49 41 4C");
        }
    }
    // The order is part of the check. After the failed rate the run and the sequence still get
    // their closing events, so a reader isn't left waiting for an end.
    const std::vector<std::string> expected{"sequence_started", "run_started", "port_opened", "counters",
                                            "port_opened", "counters", "rate", "counters", "counters",
                                            "run_ended", "sequence_ended"};
    EXPECT_EQ(events, expected);
}

// Starts a program without waiting for it and returns its process id, or -1. The first argument
// must be a path, as posix_spawn does not search PATH. The caller has to collect the child with
// waitpid.
pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which outlive the call. The cast is needed
    // because argv is declared without const; the strings are not written to.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child before the program starts, so its output doesn't mix with that of the
    // test.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and may leave pid undefined on failure, hence
    // the reset to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST_F(ReportTest, AKilledStationLeavesThePreviousReportOrAWholeOne) {
    const std::string report = Path("soak.json");
    // Valid JSON but nothing a station would write, so any rewrite of the file shows.
    const std::string previous = "{\"previous\": true}\n";
    // The temporary stream is closed at the end of this statement, so the text is on file before a
    // station starts.
    std::ofstream(report) << previous;

    // Killed before its first sequence ends: the report of before stands, byte for byte.
    const std::vector<std::string> command{QUINTARA_CLI, "--virtual-bench", kBenches + "/zero-byte-missing.json",
                                           "--repeat", "1000", "--report", report};
    pid_t pid = Spawn(command);
    ASSERT_GT(pid, 0);
    // On this bench a sequence waits at least 2000 ms for the missing byte, so after one second
    // the first has not ended yet.
    std::this_thread::sleep_for(1s);
    kill(pid, SIGKILL);
    // Collects the dead process before the file is read; from then on nothing can write to it.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(ReadFile(report), previous);

    // Killed at moments spread over several rewrites: always a whole report, never a torn one.
    pid = Spawn(command);
    ASSERT_GT(pid, 0);
    int reportsSeen = 0;
    std::string last;
    // At 2 seconds or more per sequence, 9 seconds leave room for a few rewrites, of which at
    // least two must be seen.
    const auto until = std::chrono::steady_clock::now() + 9s;
    while (std::chrono::steady_clock::now() < until) {
        // Reads while the station may be writing. A file that is missing, empty or half written at
        // that moment would fail to parse.
        const std::string now = ReadFile(report);
        if (now != previous && now != last) {
            ++reportsSeen;
            last = now;
            const Value parsed = ParseJson(now, report);
            // Holds only if no rewrite is missed, which the 5 ms polling ensures with sequences
            // over 2 seconds apart.
            EXPECT_EQ(Number(At(parsed, "summary"), "sequences"), reportsSeen) << "one rewrite per sequence";
        }
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_GE(reportsSeen, 2);
    // ParseJson records the failure itself, so its result isn't needed.
    ParseJson(ReadFile(report), report);
}

TEST_F(ReportTest, TwoStationsSideBySide) {
    // One process per DUT, each on its own bench and report, at the same time.
    std::vector<std::string> reports{Path("station1.json"), Path("station2.json")};
    std::vector<pid_t> stations;
    for (const std::string& report : reports) {
        // Both are started before either is waited for; otherwise they could not overlap.
        stations.push_back(Spawn({QUINTARA_CLI, "--virtual-bench", kBenches + "/default.json", "--report", report}));
        ASSERT_GT(stations.back(), 0);
    }
    for (pid_t pid : stations) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit status means something only after a normal exit, so WIFEXITED is asked first; a
        // station ended by a signal fails too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a station failed";
    }
    std::vector<std::pair<std::string, std::string>> spans;
    for (const std::string& report : reports) {
        const Value parsed = ParseJson(ReadFile(report), report);
        const Value& sequence = At(parsed, "sequences").items.at(0);
        EXPECT_EQ(Text(sequence, "result"), "passed");
        spans.emplace_back(Text(sequence, "started"), Text(sequence, "ended"));
    }
    // ISO times in UTC compare as text: each sequence began before the other ended.
    EXPECT_LT(spans[0].first, spans[1].second);
    // Had the stations run one after the other, the second would have started after the first
    // ended, and this line would fail.
    EXPECT_LT(spans[1].first, spans[0].second);
}

}  // namespace
