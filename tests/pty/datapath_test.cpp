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
#include "tests/pty/nullmodem.h"
#include "tests/pty/pty.h"

namespace {

using namespace ptytest;
namespace comm = platform::comm;
namespace devices = platform::devices;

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
        NullModem cable(dut.Master(), partner.Master());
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
