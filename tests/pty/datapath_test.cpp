// The real dialog's sequence on two pseudo-terminals joined by a null-modem relay, through the
// termios port layer: the data-path run at its seven rates, and the run whose framing the ttys
// refuse.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "cli/operator.h"
#include "platform/comm/posix.h"
#include "platform/devices/devices.h"
#include "tests/pty/pty.h"

namespace {

using namespace ptytest;
namespace comm = platform::comm;
namespace devices = platform::devices;

// A machine whose only serial ports are COM1 and COM2.
class TwoPortNames final : public devices::Devices {
public:
    bool IsNtPlatform() override { return true; }
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override {
        static constexpr wchar_t kNames[] = L"COM1\0COM2\0";  // and the array's own final zero
        constexpr std::uint32_t kChars = sizeof(kNames) / sizeof(wchar_t);
        if (size < kChars) {
            *error = devices::ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::copy(kNames, kNames + kChars, buffer);
        return kChars;
    }
    devices::HDEVNOTIFY RegisterDeviceNotification(platform::afx::HWND, const devices::DevBroadcastDeviceInterface&,
                                                   std::uint32_t) override {
        return reinterpret_cast<devices::HDEVNOTIFY>(&m_token);
    }
    bool UnregisterDeviceNotification(devices::HDEVNOTIFY registration) override {
        return registration == reinterpret_cast<devices::HDEVNOTIFY>(&m_token);
    }

private:
    char m_token = 0;
};

// Carries what each pty's port sends to the other's port, as a null-modem cable does.
class NullModem {
public:
    NullModem(const PtyPair& a, const PtyPair& b) : m_stop(::eventfd(0, EFD_CLOEXEC)) {
        m_relay = std::thread([this, ma = a.Master(), mb = b.Master()] { Relay(ma, mb); });
    }
    ~NullModem() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof(one));
        m_relay.join();
        ::close(m_stop);
    }

private:
    void Relay(int a, int b) {
        std::uint8_t buffer[4096];
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            if (fds[2].revents != 0) return;
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0) continue;
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof(buffer));
                if (n <= 0) continue;
                [[maybe_unused]] const ssize_t written = ::write(fds[1 - side].fd, buffer, static_cast<size_t>(n));
            }
        }
    }

    int m_stop;
    std::thread m_relay;
};

// The port and device layers of the process while it lives.
struct Installed {
    Installed(comm::Ports& ports, devices::Devices& names) {
        comm::Install(&ports);
        devices::Install(&names);
    }
    ~Installed() {
        devices::Install(nullptr);
        comm::Install(nullptr);
    }
};

// Whether this kernel's pty keeps 7 data bits (it forces 8 on the kernels this was written on).
bool PtyKeepsSevenBits(const PtyPair& pty) {
    termios2 t{};
    if (ioctl(pty.Slave(), TCGETS2, &t) < 0) return false;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
    if (ioctl(pty.Slave(), TCSETS2, &t) < 0 || ioctl(pty.Slave(), TCGETS2, &t) < 0) return false;
    return (t.c_cflag & CSIZE) == CS7;
}

TEST(PtySequence, TheBaudRateRunPassesAndTheRefusedFramingFailsItsStage) {
    PtyPair dut, partner;
    ASSERT_TRUE(dut.Ok() && partner.Ok());
    const bool sevenBitsKept = PtyKeepsSevenBits(dut);

    char folder[] = "/tmp/quintara-seq-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path root(folder);
    std::filesystem::create_symlink(dut.Path(), root / "ttyS0");      // COM1
    std::filesystem::create_symlink(partner.Path(), root / "ttyS1");  // COM2

    comm::PosixPorts ports(folder);
    TwoPortNames names;
    {
        const Installed installed(ports, names);
        NullModem cable(dut, partner);
        cli::Operator op;
        CQuintaraDlg dialog;
        auto ui = std::async(std::launch::async, [&] { return dialog.DoModal(); });
        ASSERT_EQ(op.WaitForDialog(10s), &dialog);
        ASSERT_TRUE(op.SelectPort(dialog.m_cbDevice1, L"COM1"));
        ASSERT_TRUE(op.SelectPort(dialog.m_cbDevice2, L"COM2"));
        op.SetCheck(dialog.m_chkLoopback, false);
        op.Click(dialog.m_btnRun);
        EXPECT_TRUE(op.WaitForSequenceEnd(60s)) << "the sequence did not end";

        EXPECT_EQ(op.BarPositions(StageBaudRate), (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 100}));
        std::vector<std::wstring> texts{L"BAUD RATE Test has Started..."};
        for (const wchar_t* rate : {L"9600", L"14400", L"19200", L"38400", L"56000", L"57600", L"115200"})
            texts.push_back(std::wstring(L"Successfully Completed for ") + rate + L" Bauds");
        const std::vector<std::wstring> shown = op.StatusTexts();
        ASSERT_GE(shown.size(), texts.size());
        EXPECT_EQ(std::vector<std::wstring>(shown.begin(), shown.begin() + static_cast<long>(texts.size())), texts);
        if (!sevenBitsKept) {
            // The 8-bit run passes; the 7-bit run's settings are refused, and the stage fails as
            // any failed run does.
            texts.emplace_back(L"Device 8 Bits Data Test Started...");
            texts.emplace_back(L"DUT Failed Data Bits Test Procedures");
            EXPECT_EQ(shown, texts);
            EXPECT_EQ(op.Now().picture, static_cast<unsigned>(IDB_FAILED));
            EXPECT_EQ(op.BarPositions(StageDataBits), (std::vector<int>{0, 7, 14, 21, 28, 35, 42, 50}));
        }

        op.PressEscape();
        EXPECT_EQ(ui.wait_for(30s), std::future_status::ready) << "the dialog did not close";
        ui.get();
        EXPECT_EQ(platform::afx::AfxLiveWorkerCount(), 0);
    }
    std::filesystem::remove_all(root);
    if (sevenBitsKept) GTEST_SKIP() << "this kernel's pty keeps 7 data bits: only the baud-rate run was checked";
}

}  // namespace
