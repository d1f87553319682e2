// The bench used from several threads at once, and waits cut short by CancelWorkerWaits().
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/wait/wait.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using namespace simtest;

// Runs the simulated bench under real threads: two cabled pairs carry traffic in parallel while
// another thread queries the device list, and a process-wide cancel ends blocked reads, event
// waits and writes. Each test installs its bench before opening ports, and that order matters
// because locals are destroyed in reverse: ports close before Installed checks for open handles.
// Threads leave their results in the test's locals, which are read only after join().
constexpr const char* kTwoPairs = R"({
  "ports": [{"name": "COM1"}, {"name": "COM2"}, {"name": "COM3"}, {"name": "COM4"}],
  "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]},
             {"type": "null-modem", "ports": ["COM3", "COM4"]}]})";

// Cancelling is process-wide: every test that cancels resumes before it ends.
struct ResumeAfter {
    // Being a destructor, this also runs when a failed ASSERT_ returns early, so later tests don't
    // start cancelled.
    ~ResumeAfter() { platform::wait::ResumeWorkerWaits(); }
};

TEST(SimThreads, PairsOnTwoThreadsWhileTheDeviceListIsRead) {
    Installed bench(kTwoPairs);
    std::atomic<bool> done{false};
    // Loops without a pause until both pairs have been joined, so the queries overlap the traffic.
    std::thread lister([&] {
        std::vector<wchar_t> buffer(256);
        std::uint32_t error = 0;
        while (!done) platform::devices::Current().QueryDosDevice(buffer.data(), 256, &error);
    });
    // A refused configuration returns early and leaves the count below 5, which the checks after
    // the joins report. Each thread has its own counter, so a plain int is enough.
    auto run = [](const wchar_t* from, const wchar_t* to, std::uint32_t baud, int* passed) {
        Port dut(from), partner(to);
        for (int i = 0; i < 5; ++i) {
            if (!Configure(*dut, LineDcb(baud)) || !Configure(*partner, LineDcb(baud))) return;
            // The receiver waits on its own thread before the message is written.
            Received got;
            std::thread receiver([&] { got = ReceiveLikeDataPath(*partner); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Send(*dut, Payload());
            receiver.join();
            if (got.complete && got.bytes == Payload()) ++*passed;
        }
    };
    int first = 0, second = 0;
    std::thread a(run, L"COM1", L"COM2", 9600, &first);
    std::thread b(run, L"COM3", L"COM4", 115200, &second);
    a.join();
    b.join();
    done = true;
    lister.join();
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 5);
}

TEST(SimThreads, CancelCutsEveryBlockingCallShort) {
    Installed bench(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}, {"name": "COM3", "writeNeverCompletes": true}],
                        "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})");
    ResumeAfter resume;
    Port reader(L"COM2"), eventer(L"COM1"), writer(L"COM3");
    ASSERT_TRUE(Ports().SetTimeouts(*reader, CommTimeouts{}));  // a read with no time-out
    ASSERT_TRUE(Ports().SetEventMask(*eventer, platform::comm::EV_RXCHAR));
    // Nothing is sent to COM1 or COM2 and COM3 never completes a write, so cancelling is what
    // should end these calls before 60 s. Starting from Ok means an unset result fails.
    Status read = Status::Ok, event = Status::Ok, write = Status::Ok;
    std::thread r([&] {
        std::uint8_t buffer[4];
        read = Ports().Read(*reader, buffer, 4, 60'000ms).status;
    });
    std::thread e([&] { event = Ports().WaitEvent(*eventer, nullptr, 60'000ms); });
    std::thread w([&] { write = Send(*writer, Payload(), 60'000ms).status; });
    // Gives the three threads time to block before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::wait::CancelWorkerWaits();
    r.join();
    e.join();
    w.join();
    EXPECT_EQ(read, Status::Cancelled);
    EXPECT_EQ(event, Status::Cancelled);
    EXPECT_EQ(write, Status::Cancelled);
    // While cancelled, a wait that would block ends at once.
    std::uint8_t byte = 0;
    EXPECT_EQ(Ports().Read(*reader, &byte, 1, 60'000ms).status, Status::Cancelled);
}

TEST(SimThreads, CancelledWriteTakesBackWhatHadNotStarted) {
    Installed bench(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}],
                        "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})");
    ResumeAfter resume;
    Port dut(L"COM1"), partner(L"COM2");
    ASSERT_TRUE(Configure(*dut, LineDcb(9600)));
    ASSERT_TRUE(Configure(*partner, LineDcb(9600)));
    // With 10 bits a character, 9600 baud carries 960 bytes a second, so the cancel at 50 ms comes
    // after roughly 48 bytes.
    std::vector<std::uint8_t> block(1000, 'x');  // about a second at 9600
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::wait::CancelWorkerWaits();
    });
    EXPECT_EQ(Send(*dut, block, 60'000ms).status, Status::Cancelled);
    canceller.join();
    // Drain gives an empty vector unless its read returns Ok, so the cancel is lifted first; the
    // second resume at scope end still covers early exits.
    platform::wait::ResumeWorkerWaits();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t arrived = Drain(*partner).size();
    EXPECT_GT(arrived, 0u);
    EXPECT_LT(arrived, 1000u);
}

}  // namespace
