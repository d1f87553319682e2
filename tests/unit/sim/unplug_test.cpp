// The unplug fault on the running bench: a port whose device is pulled out at one of its writes,
// with the removal notice late as on Linux, and its return as a fresh port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "sim/backends.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;
using Clock = platform::wait::WaitClock;

struct Heard {
    std::wstring port;
    bool arrived = false;
    bool listed = false;  // the port was in the device list as the notice was told
    Clock::time_point at;
};

struct UnplugCase {
    const char* name;
    unsigned noticeLagMs;
    unsigned forMs;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

// The bench's ports installed, and its notices heard by the test itself: with no clock running,
// what comes due goes out only when the test looks.
class UnplugBench : public ::testing::Test {
protected:
    void Load(const UnplugCase& c) {
        const std::string json = R"({"ports": [{"name": "COM1"}, {"name": "COM2"}],
            "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}],
            "faults": [{"type": "unplug", "port": "COM1", "atWrite": 3, "forMs": )" +
                                 std::to_string(c.forMs) + R"(, "noticeLagMs": )" + std::to_string(c.noticeLagMs) +
                                 R"(}], "bridges": [{"port": "COM1"}]})";
        std::string error;
        m_bench = sim::Bench::Parse(json, "t.json", &error);
        ASSERT_NE(m_bench, nullptr) << error;
        m_ports = platform::comm::MakeSimPorts(Model());
        platform::comm::Install(m_ports.get());
        // The handler reads the list back, as the port lists do; a lock held across it would hang.
        Model().SetHotplugListener([this](std::wstring_view port, bool arrived) {
            const auto names = Model().DosDeviceNames();
            heard.push_back({std::wstring(port), arrived, std::find(names.begin(), names.end(), port) != names.end(),
                             Clock::now()});
        });
    }
    void TearDown() override {
        if (m_bench) Model().SetHotplugListener(nullptr);
        platform::comm::Install(nullptr);
    }
    sim::Model& Model() { return m_bench->GetModel(); }
    bool Listed(const wchar_t* port) {
        const auto names = Model().DosDeviceNames();
        return std::find(names.begin(), names.end(), port) != names.end();
    }
    // Looks at the device list until `count` notices have been told, for at most 30 s.
    bool HeardAtLeast(std::size_t count) {
        for (int i = 0; i < 1500 && heard.size() < count; ++i) {
            Model().DosDeviceNames();
            std::this_thread::sleep_for(20ms);
        }
        return heard.size() >= count;
    }

    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<platform::comm::Ports> m_ports;
    std::vector<Heard> heard;
};

class Unplugged : public UnplugBench, public ::testing::WithParamInterface<UnplugCase> {
protected:
    void SetUp() override { Load(GetParam()); }
};

TEST_P(Unplugged, TheThirdWriteFailsTheNoticeWaitsItsLagAndAFreshPortReturns) {
    const UnplugCase& c = GetParam();
    {
        // The writes count across opens, and the port keeps its settings from one to the next.
        Port first(L"COM1");
        ASSERT_TRUE(Configure(*first, LineDcb(19200, 7, platform::comm::EVENPARITY, platform::comm::TWOSTOPBITS)));
        EXPECT_EQ(Send(*first, Payload()).status, Status::Ok);
    }
    Port port(L"COM1");
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(Send(*port, Payload()).status, Status::Ok);
    const Clock::time_point before = Clock::now();
    const auto third = Send(*port, Payload());
    EXPECT_EQ(third.status, Status::Failed);
    EXPECT_EQ(Ports().LastOsError(), sim::kErrorBadCommand);
    std::uint32_t status = 0;
    EXPECT_FALSE(Ports().GetModemStatus(*port, &status)) << "the handle outlived its device";
    EXPECT_EQ(Send(*port, Payload()).status, Status::Failed);

    // The driver's view changes at once: the port and its bridge are gone.
    EXPECT_FALSE(Listed(L"COM1"));
    EXPECT_TRUE(Listed(L"COM2"));
    EXPECT_TRUE(Model().PresentBridgeInterfaces().empty());
    EXPECT_EQ(Port(L"COM1").IsOpen(), false);
    if (c.noticeLagMs == 0) {
        ASSERT_EQ(heard.size(), 1u) << "a notice without lag goes out from the failing write";
        EXPECT_FALSE(heard[0].arrived);
    }
    port.Close();

    ASSERT_TRUE(HeardAtLeast(2));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].port, L"COM1");
    EXPECT_FALSE(heard[0].arrived);
    EXPECT_FALSE(heard[0].listed);
    EXPECT_GE(heard[0].at - before, std::chrono::milliseconds(c.noticeLagMs)) << "the removal was told early";
    EXPECT_EQ(heard[1].port, L"COM1");
    EXPECT_TRUE(heard[1].arrived);
    EXPECT_TRUE(heard[1].listed);
    EXPECT_GE(heard[1].at - before, std::chrono::milliseconds(c.forMs)) << "the port came back early";
    EXPECT_EQ(Model().PresentBridgeInterfaces().size(), 1u) << "the bridge came back with its port";

    // A fresh port, and the fault is spent: the writes go on.
    Port back(L"COM1");
    ASSERT_TRUE(back.IsOpen());
    Dcb dcb;
    ASSERT_TRUE(Ports().GetState(*back, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, platform::comm::NOPARITY);
    EXPECT_EQ(dcb.StopBits, platform::comm::ONESTOPBIT);
    ASSERT_TRUE(Configure(*back, LineDcb(115200)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(*back, Payload()).status, Status::Ok) << i;
    EXPECT_TRUE(Listed(L"COM1"));
    EXPECT_EQ(heard.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, Unplugged,
                         ::testing::Values(UnplugCase{"NoticeLate", 300, 2000}, UnplugCase{"NoticeAtOnce", 0, 2000}),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) { return std::string(info.param.name); });

// A port back sooner than its notice was due: the removal is still told, and first.
TEST_F(UnplugBench, TheRemovalIsToldBeforeAnEarlyReturn) {
    Load({"BackBeforeItsLateNotice", 10000, 0});
    Port port(L"COM1");
    ASSERT_TRUE(Configure(*port, LineDcb(115200)));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Send(*port, Payload()).status, Status::Ok) << i;
    EXPECT_EQ(Send(*port, Payload()).status, Status::Failed);
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(Listed(L"COM1")) << "the first look brings it back";
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[0].arrived);
    EXPECT_TRUE(heard[1].arrived);
    Model().Settle();
    EXPECT_EQ(heard.size(), 2u) << "the removal was told twice";
}

}  // namespace
