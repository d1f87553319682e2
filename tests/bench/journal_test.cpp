// What the runs record in the journal on benches with faults: the facts that explain each failure
// are there, carried by the run they belong to.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "journal/report.h"
#include "tests/bench/session.h"

namespace {

using namespace benchtest;
using journal::Entry;

// The facts of one kind, in the order recorded.
template <typename T>
std::vector<std::pair<const Entry*, const T*>> All(const std::vector<Entry>& entries) {
    std::vector<std::pair<const Entry*, const T*>> found;
    for (const Entry& entry : entries)
        if (const T* fact = std::get_if<T>(&entry.fact)) found.emplace_back(&entry, fact);
    return found;
}

// Installs a collector for the test's length.
class Recording {
public:
    Recording() { journal::Install(&m_collector); }
    ~Recording() { journal::Install(nullptr); }
    std::vector<Entry> Entries() const { return m_collector.Entries(); }

private:
    journal::Collector m_collector;
};

struct JournalCase {
    const char* bench;
    bool configMemory;
    std::function<void(const std::vector<Entry>&)> check;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.bench; }

class JournalOnBench : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalOnBench, RecordsWhatExplainsTheFailure) {
    const JournalCase& c = GetParam();
    Recording recording;
    {
        Session session(c.bench);
        session.Choose({});
        if (c.configMemory) session.op.Click(session.Dialog().m_chkConfigMemory);
        journal::BeginSequence({});
        session.RunToEnd(120s);
        journal::EndSequence({journal::Result::Failed, platform::afx::ToUtf8(session.op.Now().status)});
        EXPECT_EQ(session.op.Now().picture, static_cast<unsigned>(IDB_FAILED));
    }
    const std::vector<Entry> entries = recording.Entries();
    // Every run that began has ended, and the last one failed with the text the dialog showed.
    const auto started = All<journal::RunStarted>(entries);
    const auto ended = All<journal::RunEnded>(entries);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(started.size(), ended.size());
    EXPECT_EQ(ended.back().second->result, journal::Result::Failed);
    EXPECT_EQ(ended.back().second->text, All<journal::SequenceEnded>(entries).at(0).second->status);
    c.check(entries);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JournalOnBench,
    ::testing::Values(
        // The partner's UART is wired for 8E1 whatever it is asked: its driver is named for it, its
        // counters show the errors, and the rate shows what arrived.
        JournalCase{"partner-wrong-framing", false,
                    [](const std::vector<Entry>& entries) {
                        const auto readBacks = All<journal::SettingsReadBack>(entries);
                        ASSERT_FALSE(readBacks.empty());
                        EXPECT_EQ(readBacks[0].second->role, "partner");
                        EXPECT_TRUE(readBacks[0].second->accepted);
                        EXPECT_EQ(readBacks[0].second->finding,
                                  "the driver silently ignores no parity (even parity is in force)");
                        const auto rates = All<journal::RateExchanged>(entries);
                        ASSERT_EQ(rates.size(), 1u);
                        EXPECT_FALSE(rates[0].second->passed);
                        EXPECT_EQ(rates[0].second->expected.size(), 12u);
                        EXPECT_NE(rates[0].second->received, rates[0].second->expected);
                        const auto counters = All<journal::CountersRead>(entries);
                        const journal::CountersRead* after = nullptr;
                        for (const auto& [entry, read] : counters)
                            if (read->role == "partner" && !read->before) after = read;
                        ASSERT_NE(after, nullptr);
                        EXPECT_GT(after->counters.parity + after->counters.frame, 0u);
                    }},
        // The DUT's driver reads back the framing it was asked for while its UART keeps 8N1: the
        // read-back finds nothing to say, and the rate that fails is the even-parity run's first.
        JournalCase{"dut-ignores-framing", false,
                    [](const std::vector<Entry>& entries) {
                        EXPECT_TRUE(All<journal::SettingsReadBack>(entries).empty());
                        const auto rates = All<journal::RateExchanged>(entries);
                        ASSERT_FALSE(rates.empty());
                        EXPECT_FALSE(rates.back().second->passed);
                        EXPECT_EQ(rates.back().second->baud, 9600u);
                        EXPECT_EQ(rates.back().first->stageName, "Data Parity Test");
                        EXPECT_EQ(rates.back().first->run, 2);
                        for (std::size_t i = 0; i + 1 < rates.size(); ++i) EXPECT_TRUE(rates[i].second->passed);
                    }},
        // CTS stays on when RTS drops: the second sub-test reads the word with CTS still set.
        JournalCase{"cts-stuck-on", false,
                    [](const std::vector<Entry>& entries) {
                        const auto lines = All<journal::LineChecked>(entries);
                        ASSERT_EQ(lines.size(), 2u);
                        EXPECT_TRUE(lines[0].second->passed);
                        EXPECT_EQ(lines[1].second->test, "Clear RTS - CTS Test");
                        EXPECT_FALSE(lines[1].second->raised);
                        EXPECT_TRUE(lines[1].second->statusRead);
                        EXPECT_EQ(lines[1].second->status & platform::comm::MS_CTS_ON, platform::comm::MS_CTS_ON);
                        EXPECT_FALSE(lines[1].second->passed);
                        EXPECT_EQ(lines[1].first->stageName, "Flow Control Test");
                        EXPECT_EQ(lines[1].first->run, 1);
                    }},
        // The DUT cannot be opened: the system's reason is kept.
        JournalCase{"dut-cannot-open", false,
                    [](const std::vector<Entry>& entries) {
                        const auto opened = All<journal::PortOpened>(entries);
                        ASSERT_FALSE(opened.empty());
                        EXPECT_EQ(opened[0].second->role, "DUT");
                        EXPECT_FALSE(opened[0].second->opened);
                        EXPECT_NE(opened[0].second->osError, 0u);
                        EXPECT_EQ(All<journal::RunEnded>(entries).back().second->text,
                                  "Unable to Open Device 1 OR Device 2");
                    }},
        // Of two bridges one carries a bad checksum: both are named, with their sums.
        JournalCase{"config-two-bridges-one-fails", true,
                    [](const std::vector<Entry>& entries) {
                        const auto found = All<journal::BridgesFound>(entries);
                        ASSERT_EQ(found.size(), 1u);
                        EXPECT_EQ(found[0].second->matching, 2u);
                        const auto bridges = All<journal::BridgeChecked>(entries);
                        ASSERT_EQ(bridges.size(), 2u);
                        int failed = 0;
                        for (const auto& [entry, bridge] : bridges) {
                            EXPECT_EQ(entry->stageName, "Device Memory Configuration Test");
                            EXPECT_FALSE(bridge->serialNumber.empty());
                            EXPECT_FALSE(bridge->instanceId.empty());
                            ASSERT_TRUE(bridge->checksums);
                            EXPECT_EQ(bridge->passed, bridge->stored == bridge->computed);
                            if (!bridge->passed) ++failed;
                        }
                        EXPECT_EQ(failed, 1);
                        EXPECT_NE(bridges[0].second->instanceId, bridges[1].second->instanceId);
                    }},
        // A composite CDC-ACM bridge beside a good one: the good one is read and passes, the
        // composite one is named by its instance ID and location, and why it was not read.
        JournalCase{"config-composite-bridge", true,
                    [](const std::vector<Entry>& entries) {
                        const auto found = All<journal::BridgesFound>(entries);
                        ASSERT_EQ(found.size(), 1u);
                        EXPECT_EQ(found[0].second->interfaces, 2u);
                        EXPECT_EQ(found[0].second->matching, 2u);
                        EXPECT_EQ(found[0].second->undescribed, 1u);
                        const auto bridges = All<journal::BridgeChecked>(entries);
                        ASSERT_EQ(bridges.size(), 2u);
                        const journal::BridgeChecked* good = nullptr;
                        const journal::BridgeChecked* composite = nullptr;
                        for (const auto& [entry, bridge] : bridges) {
                            EXPECT_EQ(entry->stageName, "Device Memory Configuration Test");
                            (bridge->described ? good : composite) = bridge;
                        }
                        ASSERT_NE(good, nullptr);
                        ASSERT_NE(composite, nullptr);
                        EXPECT_TRUE(good->passed);
                        EXPECT_TRUE(good->checksums);
                        EXPECT_EQ(good->serialNumber, "SIM1001");
                        EXPECT_FALSE(composite->passed);
                        EXPECT_FALSE(composite->checksums);
                        const std::string tail = "&MI_00\\1-4";  // COM4's bridge, at 1-4
                        ASSERT_GE(composite->instanceId.size(), tail.size());
                        EXPECT_EQ(composite->instanceId.substr(composite->instanceId.size() - tail.size()), tail);
                        EXPECT_EQ(composite->instanceId.rfind("USB\\VID_", 0), 0u) << composite->instanceId;
                        EXPECT_EQ(composite->location, "Port_#1-4.Hub_#0001");
                        EXPECT_NE(composite->failure.find("its configuration could not be described"),
                                  std::string::npos)
                            << composite->failure;
                        EXPECT_NE(composite->failure.find("interface association"), std::string::npos)
                            << composite->failure;
                        EXPECT_EQ(All<journal::RunEnded>(entries).back().second->text,
                                  "Device Configuration Checksum Error ....");
                    }}),
    [](const ::testing::TestParamInfo<JournalCase>& info) {
        std::string name = info.param.bench;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A pause ends the run that is going as interrupted, not failed.
TEST(JournalOnBench, APausedRunIsInterrupted) {
    Recording recording;
    {
        Session session("default");
        session.Choose({});
        journal::BeginSequence({});
        session.op.Click(session.Dialog().m_btnRun);
        ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.bars[StageBaudRate] >= 28; }, 10s));
        session.op.Click(session.Dialog().m_btnRun);  // "Pause Test"
        ASSERT_TRUE(session.op.WaitFor([](const cli::Screen& s) { return s.button == L"Run Test"; }, 10s));
    }
    const std::vector<Entry> entries = recording.Entries();
    const auto ended = All<journal::RunEnded>(entries);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].second->result, journal::Result::Interrupted);
    EXPECT_EQ(ended[0].first->stageName, "Baud Rate Test");
}

}  // namespace
