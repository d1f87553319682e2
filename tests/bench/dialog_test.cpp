// The dialog's set-up, its window-level handlers and the port lists, on virtual benches.
#include <gtest/gtest.h>

#include <thread>

#include "app/quintara.h"
#include "tests/bench/session.h"
#include "tests/support/combo.h"

namespace {

using namespace benchtest;

// A bench of just these ports, with nothing wired.
std::unique_ptr<sim::Bench> PortsOnly(const std::vector<std::string>& names) {
    // Builds the bench's JSON by hand. The names go in unescaped, so they must hold no quotes or
    // backslashes.
    std::string json = R"({"name": "ports", "ports": [)";
    // The separator goes before each entry but the first: COM1 and COM2 give {"name": "COM1"},
    // {"name": "COM2"}. No names give an empty list, which is a valid bench.
    for (std::size_t i = 0; i < names.size(); ++i) json += (i ? ", " : "") + std::string(R"({"name": ")") + names[i] + "\"}";
    json += "]}";
    std::string error;
    auto bench = sim::Bench::Parse(json, "inline", &error);
    // A fatal assertion cannot be used in a function that returns a value, so a refused bench is
    // reported here and the null pointer still goes to the caller.
    EXPECT_NE(bench, nullptr) << error;
    return bench;
}

using afxtest::ItemTexts;
using afxtest::SelectedText;

// InitInstance runs the dialog itself and returns when it has closed, so the test needs someone to
// close it from inside. The operator does that as soon as the dialog is ready.
TEST(Application, SetsUpTheFrameworkRunsTheDialogAndEndsWithIt) {
    struct Closer : cli::Operator {
        void DialogReady(CDialog& dialog) override {
            cli::Operator::DialogReady(dialog);
            // Posted, not sent: the cancel waits in the queue until DialogReady has returned and
            // the dialog serves its messages.
            dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
    } closer;
    auto bench = LoadBench("default");
    sim::Installation installation(*bench);
    EXPECT_EQ(theApp.m_dwRestartManagerSupportFlags, AFX_RESTART_MANAGER_SUPPORT_RESTART);
    EXPECT_FALSE(theApp.InitInstance());  // the framework runs no loop of its own afterwards
    EXPECT_EQ(theApp.LastDialogResult(), IDCANCEL);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    // Masked, so that further registered classes do not matter as long as the whole Windows 95 set
    // is there.
    EXPECT_EQ(RegisteredCommonControlClasses() & ICC_WIN95_CLASSES, ICC_WIN95_CLASSES);
    EXPECT_EQ(theApp.RegistryKey(), L"Local AppWizard-Generated Applications");
    EXPECT_STREQ(CMFCVisualManager::DefaultManagerName(), "CMFCVisualManagerWindows");
}

// Checks the state before anything is clicked, from the texts and pictures on the screen down to
// the resources behind them.
TEST(DialogSetUp, OpensIdleWithItsPicturesFontMenuAndHiddenYCableList) {
    Session session("default");
    CQuintaraDlg& dialog = session.Dialog();
    const cli::Screen screen = session.op.Now();
    EXPECT_EQ(screen.status, L"Click the Start Button to Kick Start the Test");
    EXPECT_EQ(screen.picture, static_cast<unsigned>(IDB_READY));
    for (int bar : screen.bars) EXPECT_EQ(bar, 0);
    EXPECT_EQ(dialog.m_nStage.load(), StageIdle);
    EXPECT_EQ(dialog.GetWindowText(), L"Halvern Serial Port Test Utility");
    // The style word holds other flags too, and the mask leaves just the kind of static control.
    EXPECT_EQ(dialog.m_picStatus.GetStyle() & SS_TYPEMASK, SS_BITMAP);
    for (const CProgressCtrl* bar : {&dialog.m_progBaudRate, &dialog.m_progDataBits, &dialog.m_progParity,
                                     &dialog.m_progStopBits, &dialog.m_progFlowControl, &dialog.m_progYConnection,
                                     &dialog.m_progConfigMemory}) {
        int lower = -1, upper = -1;
        bar->GetRange(lower, upper);
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, 100);
    }
    EXPECT_FALSE(dialog.m_lblYCableDevice.IsWindowVisible());
    EXPECT_FALSE(dialog.m_cbYCableDevice.IsWindowVisible());
    for (const CButton* box : {&dialog.m_chkLoopback, &dialog.m_chkYCable, &dialog.m_chkConfigMemory})
        EXPECT_EQ(box->GetCheck(), BST_UNCHECKED);

    GdiObject font;
    // The control gives only a handle. The lookup turns it into the font's description, and is
    // fatal on failure because the checks below read that description.
    ASSERT_TRUE(LookupGdiObject(dialog.m_txtStatus.GetFontHandle(), &font));
    EXPECT_EQ(font.faceName, L"Arial");
    EXPECT_EQ(font.height, 12);
    EXPECT_EQ(font.weight, FW_NORMAL);
    EXPECT_EQ(font.pitchAndFamily, DEFAULT_PITCH | FF_SWISS);
    EXPECT_EQ(IconResourceId(dialog.GetIcon(TRUE)), static_cast<unsigned>(IDR_MAINFRAME));
    EXPECT_EQ(IconResourceId(dialog.m_btnRun.GetIcon()), static_cast<unsigned>(IDI_RUN));
    EXPECT_EQ(dialog.m_btnRun.GetTooltip(), L"Run Test");

    CMenu* menu = dialog.GetSystemMenu(FALSE);
    ASSERT_NE(menu, nullptr);
    const std::vector<CMenu::Item> items = menu->Items();
    // Fatal, since the two items are read by index below.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].flags, MF_SEPARATOR);
    EXPECT_EQ(items[1].id, static_cast<std::uintptr_t>(IDM_ABOUTBOX));
    EXPECT_EQ(items[1].text, L"&About Quintara...");
}

// The boxes govern different things: the Y-cable box shows or hides its list, and loopback enables
// or disables both partner lists. Undoing them one at a time shows that neither disturbs the
// other.
TEST(DialogSetUp, LoopbackAndYCableBoxesGovernThePartnerLists) {
    Session session("default");
    CQuintaraDlg& dialog = session.Dialog();
    session.op.Click(dialog.m_chkYCable);
    EXPECT_TRUE(dialog.m_lblYCableDevice.IsWindowVisible());
    EXPECT_TRUE(dialog.m_cbYCableDevice.IsWindowVisible());
    session.op.Click(dialog.m_chkLoopback);
    EXPECT_EQ(dialog.m_chkLoopback.GetCheck(), BST_CHECKED);
    EXPECT_FALSE(dialog.m_cbDevice2.IsWindowEnabled());
    EXPECT_FALSE(dialog.m_cbYCableDevice.IsWindowEnabled());  // even while it is shown
    session.op.Click(dialog.m_chkLoopback);
    EXPECT_TRUE(dialog.m_cbDevice2.IsWindowEnabled());
    EXPECT_TRUE(dialog.m_cbYCableDevice.IsWindowEnabled());
    session.op.Click(dialog.m_chkYCable);
    EXPECT_FALSE(dialog.m_lblYCableDevice.IsWindowVisible());
    EXPECT_FALSE(dialog.m_cbYCableDevice.IsWindowVisible());
}

// Opens the About box through the system menu's message and closes it with its own button, while
// the main dialog stays open underneath.
TEST(DialogSetUp, TheAboutItemOpensTheAboutBoxAndOkClosesIt) {
    struct AboutWatcher : cli::Operator {
        // Atomic because the dialogs run on another thread than the test, which polls this
        // pointer.
        std::atomic<CDialog*> about{nullptr};
        void DialogReady(CDialog& dialog) override {
            // The filter on the template keeps any other dialog from being taken for the About
            // box.
            if (dialog.TemplateId() == IDD_ABOUTBOX) about = &dialog;
            cli::Operator::DialogReady(dialog);
        }
    };
    // The session's own operator stays; this one only hears of the About box.
    Session session("default");
    AboutWatcher watcher;
    CQuintaraDlg& dialog = session.Dialog();
    dialog.PostMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    // Waits up to 400 times 5 ms, about 2 s. If the box never opens, the assertion below ends the
    // test before the pointer is used.
    for (int i = 0; i < 400 && watcher.about == nullptr; ++i) std::this_thread::sleep_for(5ms);
    CDialog* about = watcher.about;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->GetWindowText(), L"About Quintara");
    CWnd* ok = about->GetDlgItem(IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetWindowText(), L"OK");
    // Sent, not posted, so the click has been handled when the call returns.
    SendMessage(ok->GetSafeHwnd(), BM_CLICK, 0, 0);
    // The main dialog is served again once the About box has ended.
    EXPECT_EQ(dialog.GetWindowText(), L"Halvern Serial Port Test Utility");
}

// The count of bad deletions is kept outside the dialog and may already be above zero, so the test
// compares it with its value from before the session. A handle released twice would raise it.
TEST(DialogSetUp, EscapeReleasesTheBrushBitmapsAndRegistrationOnce) {
    const int invalidBefore = InvalidGdiDeleteCount();
    Session session("default");
    CQuintaraDlg& dialog = session.Dialog();
    // Copies of the handles are taken while the dialog is open: they are needed to ask after the
    // close whether the objects still exist.
    const HBRUSH brush = dialog.m_hBackBrush;
    const HBITMAP bitmaps[4] = {dialog.m_bmpReady, dialog.m_bmpRunning, dialog.m_bmpFailed, dialog.m_bmpPassed};
    // Without this check the lookups after the close would also pass for a brush that had never
    // been made.
    ASSERT_TRUE(LookupGdiObject(brush, nullptr));
    ASSERT_NE(dialog.m_pDevNotify, nullptr);
    // Escape twice: the second close finds nothing left to release.
    session.op.PressEscape();
    session.Close();
    EXPECT_FALSE(LookupGdiObject(brush, nullptr));
    for (HBITMAP bitmap : bitmaps) EXPECT_FALSE(LookupGdiObject(bitmap, nullptr));
    EXPECT_EQ(InvalidGdiDeleteCount(), invalidBefore);
    EXPECT_EQ(dialog.m_pDevNotify, nullptr);
}

// The title bar's close command must end in the same result and the same released resources as
// Cancel, with the stage back at idle.
TEST(DialogSetUp, TheCloseBoxEndsTheDialogThroughItsCancelHandler) {
    Session session("default");
    CQuintaraDlg& dialog = session.Dialog();
    dialog.PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(session.WaitClosed(), IDCANCEL);
    EXPECT_EQ(dialog.m_hBackBrush, nullptr);
    EXPECT_EQ(dialog.m_pDevNotify, nullptr);
    EXPECT_EQ(dialog.m_nStage.load(), StageIdle);
}

// Asks the dialog for the brush of each control, as Windows does before a control is painted, and
// compares it with the dialog's own background brush.
TEST(DialogSetUp, LabelsCheckBoxesAndTheStatusLineAreDrawnOnWhite) {
    Session session("default");
    CQuintaraDlg& dialog = session.Dialog();
    // The question is put on the dialog's own thread, with a fresh device context each time, so a
    // background mode set for one control cannot pass for the next one's.
    auto brushFor = [&](CWnd* child, int* bkMode) {
        return dialog.OnUiThread([&] {
            CDC dc;
            HBRUSH brush = dialog.CtlColorFor(child, &dc);
            *bkMode = dc.BkMode();
            return brush;
        });
    };
    int mode = 0;
    EXPECT_EQ(brushFor(&dialog, &mode), dialog.m_hBackBrush);
    for (CWnd* white : {static_cast<CWnd*>(&dialog.m_txtStatus), static_cast<CWnd*>(&dialog.m_lblYCableDevice),
                        static_cast<CWnd*>(&dialog.m_chkLoopback), static_cast<CWnd*>(&dialog.m_chkYCable),
                        static_cast<CWnd*>(&dialog.m_chkConfigMemory)}) {
        EXPECT_EQ(brushFor(white, &mode), dialog.m_hBackBrush) << white->GetDlgCtrlID();
        // With a transparent background mode the text is drawn without a box of its own colour,
        // and the brush shows through.
        EXPECT_EQ(mode, TRANSPARENT);
    }
    // The combo box, progress bar, picture and button must get some other brush; which one is left
    // open.
    for (CWnd* own : {static_cast<CWnd*>(&dialog.m_cbDevice1), static_cast<CWnd*>(&dialog.m_progBaudRate),
                      static_cast<CWnd*>(&dialog.m_picStatus), static_cast<CWnd*>(&dialog.m_btnRun)})
        EXPECT_NE(brushFor(own, &mode), dialog.m_hBackBrush) << own->GetDlgCtrlID();
    GdiObject white;
    // The checks above compare handles only. This one ties the shared brush to its colour.
    ASSERT_TRUE(LookupGdiObject(dialog.m_hBackBrush, &white));
    EXPECT_EQ(white.color, RGB(255, 255, 255));
}

// ---- Port lists ---------------------------------------------------------------------------------

struct ListCase {
    // Ports in the order the bench names them, against what the lists show. An empty selection
    // text means that nothing is selected.
    const char* name;
    std::vector<std::string> ports;
    std::vector<std::wstring> listed;           // every list, in its sorted order
    std::wstring device1, device2, yCableDevice;  // default selections
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class PortLists : public ::testing::TestWithParam<ListCase> {};

// The three lists hold the same items and differ in their default: index 0 for device 1, index 1
// for device 2 and index 2 for the Y-cable device.
TEST_P(PortLists, ListSortedWithDefaultSelections) {
    const ListCase& c = GetParam();
    Session session(PortsOnly(c.ports));
    CQuintaraDlg& dialog = session.Dialog();
    for (const CComboBox* combo : {&dialog.m_cbDevice1, &dialog.m_cbDevice2, &dialog.m_cbYCableDevice})
        EXPECT_EQ(ItemTexts(*combo), c.listed);
    EXPECT_EQ(SelectedText(dialog.m_cbDevice1), c.device1);
    EXPECT_EQ(SelectedText(dialog.m_cbDevice2), c.device2);
    EXPECT_EQ(SelectedText(dialog.m_cbYCableDevice), c.yCableDevice);
}

// With COM3 alone only index 0 exists, so the second and third lists select nothing. Sorting is by
// text, not by number: COM10 comes before COM2 because 1 sorts before 2, and so COM10 is the
// default for device 2.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortLists,
    ::testing::Values(ListCase{"None", {}, {}, L"", L"", L""},
                      ListCase{"One", {"COM3"}, {L"COM3"}, L"COM3", L"", L""},
                      ListCase{"TextOrder", {"COM2", "COM10", "COM1"}, {L"COM1", L"COM10", L"COM2"}, L"COM1", L"COM10", L"COM2"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(PortLists, TheDeviceNameWalkKeepsOnlyComNumbersAndReadsALongList) {
    // Nothing is selected or run here: the names are read while the dialog sets itself up, and the
    // list shows which of them were taken as ports.
    Session session("dos-names");
    // COM05 lists as COM5 and com12 as COM12; COM, COMX, COM3A and COMMAND are no ports. The
    // list of names is longer than the first 4096-character buffer.
    EXPECT_EQ(ItemTexts(session.Dialog().m_cbDevice1),
              (std::vector<std::wstring>{L"COM1", L"COM12", L"COM2", L"COM3", L"COM4", L"COM5"}));
}

TEST(PortLists, ASystemOutsideTheNtFamilyListsNothing) {
    Session session("not-nt-platform");
    EXPECT_TRUE(ItemTexts(session.Dialog().m_cbDevice1).empty());
    // CB_ERR is the combo box's answer for no selection, so an empty list must not claim an index.
    EXPECT_EQ(session.Dialog().m_cbDevice1.GetCurSel(), CB_ERR);
}

TEST(PortLists, ARemovedSelectionFallsBackToTheDefault) {
    Session session(PortsOnly({"COM1", "COM2", "COM3"}));
    CQuintaraDlg& dialog = session.Dialog();
    // Index 2 is COM3, the port that is about to leave. The default for this list would be index
    // 1, so the two can be told apart afterwards.
    dialog.m_cbDevice2.SetCurSel(2);
    ASSERT_TRUE(session.Bench().Unplug(L"COM3"));
    EXPECT_EQ(ItemTexts(dialog.m_cbDevice2), (std::vector<std::wstring>{L"COM1", L"COM2"}));
    EXPECT_EQ(SelectedText(dialog.m_cbDevice2), L"COM2");  // index 2 is gone: the default, index 1
    // This list's default is index 2, which two remaining ports do not reach, so it ends with no
    // selection.
    EXPECT_EQ(SelectedText(dialog.m_cbYCableDevice), L"");
}

TEST(PortLists, ASelectionIsKeptByIndexNotByName) {
    Session session(PortsOnly({"COM1", "COM2", "COM3"}));
    CQuintaraDlg& dialog = session.Dialog();
    // With COM2 out the list is COM1, COM3, so index 1 is COM3 until the port comes back.
    ASSERT_TRUE(session.Bench().Unplug(L"COM2"));
    dialog.m_cbDevice1.SetCurSel(1);  // COM3
    // Set away from its default on purpose, so that a kept selection would show COM1 after the
    // refresh.
    dialog.m_cbYCableDevice.SetCurSel(0);
    ASSERT_TRUE(session.Bench().Plug(L"COM2"));
    EXPECT_EQ(ItemTexts(dialog.m_cbDevice1), (std::vector<std::wstring>{L"COM1", L"COM2", L"COM3"}));
    // COM2 returns to its sorted place at index 1 and pushes COM3 to index 2. The kept index now
    // names another port than the one chosen, and code that relies on a selection across a refresh
    // has to allow for that.
    EXPECT_EQ(SelectedText(dialog.m_cbDevice1), L"COM2");
    EXPECT_EQ(SelectedText(dialog.m_cbYCableDevice), L"COM3");  // no memory: its default, index 2
}

}  // namespace
