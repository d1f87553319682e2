// The real dialog's port lists on the Linux device layer: filled from udev at start, refilled
// when udev reports a port added or removed, with the first two selections kept by index.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "cli/operator.h"
#include "platform/devices/posix.h"
#include "tests/support/combo.h"
#include "testbed.h"

namespace {

namespace devices = platform::devices;
using namespace std::chrono_literals;
using Texts = std::vector<std::wstring>;

// A tty of the testbed: which kind, and its kernel index.
struct Port {
    enum Kind { Pnp, Usb, Acm, Placeholder } kind;
    unsigned index;
};

umocktest::Tty Make(umocktest::Testbed& testbed, const Port& port) {
    switch (port.kind) {
        case Port::Pnp: return testbed.AddPnpUart(port.index);
        case Port::Usb: return testbed.AddUsbSerial(port.index);
        case Port::Acm: return testbed.AddAcm(port.index);
        case Port::Placeholder: return testbed.AddPlaceholder8250(port.index);
    }
    return {};
}

using afxtest::ItemTexts;
using afxtest::SelectedText;

struct Case {
    const char* name;
    std::vector<Port> present;           // at start
    int device1 = -1, device2 = -1;      // indexes the operator chooses before the event; -1 keeps
    std::optional<Port> plugged;         // a port then plugged in
    int unplugged = -1;                  // or the index in `present` of the port then unplugged
    Texts listed;                        // every list at the end, in its sorted order
    std::wstring device1Shows, device2Shows, yCableShows;  // the selections at the end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The real dialog on the headless framework with the udev layer installed.
class DialogOnUdev : public umocktest::TestbedTest {
protected:
    void TearDown() override {
        if (m_ui.valid()) {
            op.PressEscape();
            EXPECT_EQ(m_ui.wait_for(30s), std::future_status::ready) << "the dialog did not close";
        }
        devices::Install(nullptr);
        layer.reset();
    }

    void Open() {
        layer = std::make_unique<devices::PosixDevices>();
        ASSERT_TRUE(layer->Watching());
        devices::Install(layer.get());
        m_ui = std::async(std::launch::async, [this] { return dialog.DoModal(); });
        ASSERT_EQ(op.WaitForDialog(10s), &dialog);
    }

    // Waits for the lists to read `texts`: the notice is taken on the watching thread and
    // handled on the UI thread, which refills all three lists in one go.
    bool WaitForLists(const Texts& texts) {
        for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
            if (ItemTexts(dialog.m_cbYCableDevice) == texts) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    cli::Operator op;  // before the dialog, so that it observes it from its start
    CQuintaraDlg dialog;
    std::unique_ptr<devices::PosixDevices> layer;

    std::future<std::intptr_t> m_ui;
};

class DialogPortLists : public DialogOnUdev, public ::testing::WithParamInterface<Case> {};

TEST_P(DialogPortLists, FollowTheUdevEventsWithSelectionsKeptByIndex) {
    const Case& c = GetParam();
    std::vector<umocktest::Tty> present;
    for (const Port& port : c.present) present.push_back(Make(testbed, port));
    ASSERT_NO_FATAL_FAILURE(Open());

    if (c.device1 >= 0) {
        ASSERT_EQ(dialog.m_cbDevice1.SetCurSel(c.device1), c.device1);
    }
    if (c.device2 >= 0) {
        ASSERT_EQ(dialog.m_cbDevice2.SetCurSel(c.device2), c.device2);
    }
    if (c.plugged) Make(testbed, *c.plugged);
    if (c.unplugged >= 0) testbed.Unplug(present[static_cast<std::size_t>(c.unplugged)]);
    ASSERT_TRUE(WaitForLists(c.listed)) << "the lists never read as expected";

    for (const CComboBox* combo : {&dialog.m_cbDevice1, &dialog.m_cbDevice2, &dialog.m_cbYCableDevice})
        EXPECT_EQ(ItemTexts(*combo), c.listed);
    EXPECT_EQ(SelectedText(dialog.m_cbDevice1), c.device1Shows);
    EXPECT_EQ(SelectedText(dialog.m_cbDevice2), c.device2Shows);
    EXPECT_EQ(SelectedText(dialog.m_cbYCableDevice), c.yCableShows);
}

INSTANTIATE_TEST_SUITE_P(
    Udev, DialogPortLists,
    ::testing::Values(
        // Only a placeholder 8250 port: no serial ports at all.
        Case{"NoPorts", {{Port::Placeholder, 0}}, -1, -1, {}, -1, {}, L"", L"", L""},
        // ttyS2 is COM3: Device 1 shows it, the other two lists hold it unselected.
        Case{"OneComThree", {{Port::Pnp, 2}, {Port::Placeholder, 3}}, -1, -1, {}, -1, {L"COM3"}, L"COM3", L"", L""},
        Case{"TextOrder", {{Port::Pnp, 9}, {Port::Pnp, 0}, {Port::Pnp, 1}}, -1, -1, {}, -1,
             {L"COM1", L"COM10", L"COM2"}, L"COM1", L"COM10", L"COM2"},
        // Device 2 on COM33 at index 2, unplugged: index 2 is gone, the default index 1 stays.
        Case{"Device2Unplugged", {{Port::Pnp, 0}, {Port::Pnp, 1}, {Port::Usb, 0}}, -1, 2, {}, 2,
             {L"COM1", L"COM2"}, L"COM1", L"COM2", L""},
        // COM3 chosen at index 1 (Device 2 there too by default); COM2 plugged in before it:
        // index 1 now names COM2 in both.
        Case{"PlugBeforeDevice1", {{Port::Pnp, 0}, {Port::Pnp, 2}}, 1, -1, Port{Port::Pnp, 1}, -1,
             {L"COM1", L"COM2", L"COM3"}, L"COM2", L"COM2", L"COM3"},
        // A USB modem at COM97 chosen as Device 2 at index 1; a converter at COM33 sorts before.
        Case{"ConverterBeforeModem", {{Port::Pnp, 0}, {Port::Acm, 0}}, 0, 1, Port{Port::Usb, 0}, -1,
             {L"COM1", L"COM33", L"COM97"}, L"COM1", L"COM33", L"COM97"},
        // Device 1 on COM33 at index 0 is unplugged: index 0 is still there, now COM34.
        Case{"Device1Unplugged", {{Port::Usb, 0}, {Port::Usb, 1}, {Port::Acm, 1}}, 0, 2, {}, 0,
             {L"COM34", L"COM98"}, L"COM34", L"COM98", L""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(DialogOnUdev, ClosingWhilePortsArriveNeitherHangsNorCrashes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The notices of these ports are taken while the dialog closes, and after it has gone.
    for (unsigned index = 0; index < 8; ++index) testbed.AddUsbSerial(index);
    op.PressEscape();
    ASSERT_EQ(m_ui.wait_for(30s), std::future_status::ready) << "the dialog did not close";
    EXPECT_EQ(m_ui.get(), IDCANCEL);
    for (unsigned index = 8; index < 12; ++index) testbed.AddUsbSerial(index);
    devices::Install(nullptr);
    layer.reset();  // stops the watching thread, whatever notice it is sending
}

}  // namespace
