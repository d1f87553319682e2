// The serial channel's write and read rules on virtual ports, with their real waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serial/serialchannel.h"
#include "sim/bench.h"
#include "sim/installation.h"

namespace {

using namespace std::chrono_literals;
namespace comm = platform::comm;

// Two ports on a null-modem cable, opened and configured as a data-path run leaves them.
class Channel : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a test can count on two open
    // ports with the same settings and time-outs.
    void SetUp() override {
        std::string error;
        bench = sim::Bench::Parse(R"({"name": "pair", "ports": [{"name": "COM1"}, {"name": "COM2"}],
                                      "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})",
                                  "pair", &error);
        ASSERT_NE(bench, nullptr) << error;
        // The ports are opened through the installed layers, so the installation has to stand
        // before the first OpenSerialPort.
        installation = std::make_unique<sim::Installation>(*bench);
        sender.Reset(OpenSerialPort(L"COM1"));
        receiver.Reset(OpenSerialPort(L"COM2"));
        ASSERT_TRUE(sender.IsOpen() && receiver.IsOpen());
        LineSettings settings;
        settings.baud = 115200;
        for (PortHandle port : {sender.Get(), receiver.Get()}) {
            ASSERT_TRUE(ApplyLineSettings(port, settings));
            ASSERT_TRUE(ApplyTestTimeouts(port));
            ASSERT_TRUE(SetPortQueues(port));
        }
    }
    // Both handles close while the layers that opened them are still installed, and the layers
    // leave before the bench they refer to, which goes with the fixture's members.
    void TearDown() override {
        sender.Close();
        receiver.Close();
        installation.reset();
    }

    static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    std::unique_ptr<sim::Bench> bench;
    std::unique_ptr<sim::Installation> installation;
    ScopedPortHandle sender, receiver;
};

// Three grounds for refusal are tried on each side: a length of zero, a null buffer and an invalid
// handle.
TEST_F(Channel, ARequestThatCannotBeServedFailsAtOnce) {
    const std::uint8_t byte = 0x55;
    std::uint8_t buffer[4];
    EXPECT_EQ(WritePort(sender.Get(), &byte, 0), 0u);
    EXPECT_EQ(WritePort(sender.Get(), nullptr, 1), 0u);
    EXPECT_EQ(WritePort(comm::InvalidPortHandle, &byte, 1), 0u);
    EXPECT_EQ(ReadPort(receiver.Get(), buffer, 0), 0u);
    EXPECT_EQ(ReadPort(receiver.Get(), nullptr, 4), 0u);
    EXPECT_EQ(ReadPort(comm::InvalidPortHandle, buffer, 4), 0u);
    // Nothing reached the wire.
    std::uint32_t received = 99;
    // Had a refused write let its byte through, this read would return 1. No 4-byte read can count
    // 99, so finding it unchanged shows that the count was not written.
    EXPECT_EQ(ReadPort(receiver.Get(), buffer, 4, &received), 0u);
    EXPECT_EQ(received, 99u);  // a read that never started stores no count
}

TEST_F(Channel, AReadWithNothingArrivingFailsAfterTheReceiveWait) {
    std::uint8_t buffer[20];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadPort(receiver.Get(), buffer, sizeof(buffer)), 0u);
    // Only a lower bound is checked, since a busy machine can make the wait longer but not
    // shorter.
    EXPECT_GE(Since(start), 2000ms);
}

TEST_F(Channel, AShortMessageEndsTheReadOnTheIntervalTimeOut) {
    const std::uint8_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(WritePort(sender.Get(), five, 5), 5u);
    std::uint8_t buffer[12] = {};
    std::uint32_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    // Five of the twelve requested bytes have come, so the read cannot end by being full. It ends
    // on the pause after them and still succeeds with 5.
    EXPECT_EQ(ReadPort(receiver.Get(), buffer, 12, &received), 5u);
    EXPECT_EQ(received, 5u);
    EXPECT_GE(Since(start), 100ms);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), std::vector<std::uint8_t>(five, five + 5));
}

TEST_F(Channel, ScopedHandlesCloseOnceAndFreeThePortForTheNextOpen) {
    EXPECT_FALSE(ScopedPortHandle(OpenSerialPort(L"COM1")).IsOpen());  // exclusive: COM1 is ours
    sender.Close();
    sender.Close();
    // COM2's handle is the one left. A second Close that released again would upset this count.
    EXPECT_EQ(bench->OpenHandleCount(), 1);
    ScopedPortHandle again(OpenSerialPort(L"COM1"));
    EXPECT_TRUE(again.IsOpen());
}

}  // namespace
