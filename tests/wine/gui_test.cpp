// The real dialog on the Win32 backend under wine: the system's dialog manager makes it from the
// templates compiled into this executable, and a driver thread works it as another program
// would, through window messages to the real windows (tests/wine/gui_driver.h). The dialog runs
// on the test's main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/quintara.h"
#include "app/quintaradlg.h"
#include "platform/afx/win32.h"
#include "sim/bench.h"
#include "sim/installation.h"
#include "tests/support/probe_dialog.h"
#include "tests/wine/gui_driver.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono_literals;
namespace win32 = platform::afx::win32;
namespace driver = guidriver;
using driver::Native;

const wchar_t* const kCaption = L"Halvern Serial Port Test Utility";
const wchar_t* const kIdleText = L"Click the Start Button to Kick Start the Test";
const wchar_t* const kPassedText = L"All Test has completed Successfully...";

// Polls `done()` until it holds; false once `timeout` has passed without it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

const BitmapResource* Bitmap(UINT id) {
    for (const BitmapResource& bitmap : AfxApplicationResources().bitmaps)
        if (bitmap.id == id) return &bitmap;
    return nullptr;
}

// A bench installed, the dialog run on this thread, and a driver on its own once the real
// dialog shows.
class WineGuiTest : public ::testing::Test {
protected:
    void UseBench(const std::string& name) {
        std::string error;
        m_bench = name.empty() ? sim::Bench::Default()
                               : sim::Bench::LoadFile(std::string(QUINTARA_BENCHES_DIR) + "/" + name + ".json", &error);
        ASSERT_NE(m_bench, nullptr) << error;
        m_installation = std::make_unique<sim::Installation>(*m_bench);
    }

    // Runs the dialog until it ends, with `drive(window)` on the driver thread once the real
    // window is on the screen; returns the dialog's result. A driver that failed closes it.
    std::intptr_t Run(const std::function<void(Native)>& drive) {
        if (m_installation == nullptr) UseBench("");
        std::atomic<bool> ended{false};
        std::thread other([&] {
            Native window = nullptr;
            bool visible = false;
            WaitFor([&] {
                window = driver::FindDialog(kCaption);
                visible = window != nullptr && driver::Visible(window);
                return ended.load() || visible;
            }, 30s);
            if (!visible) {
                ADD_FAILURE() << "the dialog did not show";
                m_dialog.EndDialog(IDCANCEL);
                return;
            }
            drive(window);
            if (::testing::Test::HasFailure()) m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        const std::intptr_t result = m_dialog.DoModal();
        ended = true;
        other.join();
        return result;
    }

    // The real window of a framework window, asked on the UI thread.
    Native NativeOf(CWnd& window) {
        return m_dialog.OnUiThread([&] { return win32::NativeWindowOf(window.GetSafeHwnd()); });
    }

    void TearDown() override {
        EXPECT_EQ(AfxLiveWorkerCount(), 0);
        m_installation.reset();
    }

    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<sim::Installation> m_installation;
    CQuintaraDlg m_dialog;
};

TEST_F(WineGuiTest, EveryControlIsTheTemplatesItemAtItsPlaceWithTheDialogsState) {
    const DialogTemplate* main = FindDialogTemplate(IDD_QUINTARA_DIALOG);
    ASSERT_NE(main, nullptr);
    const std::intptr_t result = Run([&](Native dialog) {
        EXPECT_EQ(NativeOf(m_dialog), dialog);
        EXPECT_EQ(driver::Text(dialog), main->caption);
        EXPECT_NE(driver::WindowThread(dialog), driver::ThisThread());
        const std::vector<CWnd*> children = m_dialog.OnUiThread([&] { return m_dialog.ChildWindows(); });
        ASSERT_EQ(children.size(), main->items.size());
        for (std::size_t i = 0; i < main->items.size(); ++i) {
            const DialogItem& item = main->items[i];
            SCOPED_TRACE("item " + std::to_string(i) + " id " + std::to_string(item.id));
            const Native control = NativeOf(*children[i]);
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(driver::ControlId(control), item.id);
            if (item.id != IDC_STATIC) {
                EXPECT_EQ(driver::Item(dialog, item.id), control);
            }
            EXPECT_EQ(win32::FrameworkWindowOf(control), children[i]->GetSafeHwnd());

            // The dialog manager placed it where the template says, in units of the dialog font.
            const driver::Rect expected = driver::ItemPlace(dialog, item.x, item.y, item.cx, item.cy);
            const driver::Rect place = driver::PlaceInDialog(control, dialog);
            EXPECT_EQ(place.left, expected.left);
            EXPECT_EQ(place.top, expected.top);

            switch (item.kind) {
                case WindowKind::ComboBox:
                    EXPECT_EQ(driver::ClassName(control), L"ComboBox");
                    EXPECT_EQ(place.Width(), expected.Width());
                    // The template's height is the dropped list's; the field is the font's.
                    EXPECT_LT(place.Height(), expected.Height());
                    // The framework's items (the bench's ports, sorted), and its selection.
                    {
                        auto* list = static_cast<CComboBox*>(children[i]);
                        std::vector<std::wstring> items;
                        for (const CString& text : list->Items()) items.push_back(text.Str());
                        EXPECT_FALSE(items.empty());
                        EXPECT_EQ(driver::ComboItems(control), items);
                        EXPECT_EQ(driver::ComboSelection(control), list->GetCurSel());
                    }
                    break;
                case WindowKind::CheckBox:
                    EXPECT_EQ(driver::ClassName(control), L"Button");
                    EXPECT_EQ(driver::Text(control), item.text);
                    EXPECT_EQ(driver::Check(control), BST_UNCHECKED);
                    EXPECT_EQ(place.Width(), expected.Width());
                    EXPECT_EQ(place.Height(), expected.Height());
                    break;
                case WindowKind::ProgressBar:
                    EXPECT_EQ(driver::ClassName(control), L"msctls_progress32");
                    EXPECT_EQ(driver::ProgressRange(control), std::make_pair(0, 100));
                    EXPECT_EQ(driver::ProgressPosition(control), 0);
                    EXPECT_EQ(place.Width(), expected.Width());
                    EXPECT_EQ(place.Height(), expected.Height());
                    break;
                case WindowKind::MfcButton:
                    EXPECT_EQ(driver::ClassName(control), L"MfcButton");
                    EXPECT_EQ(driver::Text(control), L"&Run Test");
                    EXPECT_NE(driver::ButtonIcon(control), nullptr);
                    EXPECT_EQ(place.Width(), expected.Width());
                    EXPECT_EQ(place.Height(), expected.Height());
                    break;
                case WindowKind::GroupBox:
                    EXPECT_EQ(driver::ClassName(control), L"Button");
                    EXPECT_EQ(driver::Text(control), item.text);
                    EXPECT_EQ(place.Width(), expected.Width());
                    EXPECT_EQ(place.Height(), expected.Height());
                    break;
                default:
                    EXPECT_EQ(driver::ClassName(control), L"Static");
                    if (item.id == IDC_STATUS_PICTURE) {
                        // The bitmap picture of a ready dialog: the static takes the size of its
                        // bitmap (with its border or within it, as the system sizes it), not the
                        // template's.
                        const BitmapResource* ready = Bitmap(IDB_READY);
                        ASSERT_NE(ready, nullptr);
                        void* shown = driver::StaticBitmap(control);
                        ASSERT_NE(shown, nullptr);
                        EXPECT_EQ(driver::BitmapSize(shown), std::make_pair(long{ready->width}, long{ready->height}));
                        EXPECT_GE(place.Width(), ready->width);
                        EXPECT_LE(place.Width(), ready->width + 2);
                        EXPECT_GE(place.Height(), ready->height);
                        EXPECT_LE(place.Height(), ready->height + 2);
                        EXPECT_NE(place.Width(), expected.Width());
                        break;
                    }
                    EXPECT_EQ(place.Width(), expected.Width());
                    EXPECT_EQ(place.Height(), expected.Height());
                    if (item.id == IDC_STATUS_TEXT) {
                        EXPECT_EQ(driver::Text(control), kIdleText);
                        const driver::Font font = driver::FontOf(control);
                        EXPECT_EQ(font.face, L"Arial");
                        EXPECT_EQ(font.height, 12);
                    } else {
                        EXPECT_EQ(driver::Text(control), item.text);
                    }
                    break;
            }
        }
        // Shown at start: everything but the Y-cable label and its port list.
        EXPECT_FALSE(driver::Visible(NativeOf(m_dialog.m_lblYCableDevice)));
        EXPECT_FALSE(driver::Visible(NativeOf(m_dialog.m_cbYCableDevice)));
        EXPECT_TRUE(driver::Visible(NativeOf(m_dialog.m_cbDevice2)));
        // The system menu ends with the About item the dialog added, after a separator.
        const std::vector<driver::MenuItem> menu = driver::SystemMenu(dialog);
        ASSERT_GE(menu.size(), 2u);
        EXPECT_TRUE(menu[menu.size() - 2].separator);
        EXPECT_EQ(menu.back().id, static_cast<unsigned>(IDM_ABOUTBOX));
        EXPECT_EQ(menu.back().text, L"&About Quintara...");
        driver::PressEscape(dialog);
    });
    EXPECT_EQ(result, IDCANCEL);
}

// The colours a control asks for before it paints are the dialog's colour handler's: white and
// transparent text for the labels, the status line, the check boxes and the dialog itself; the
// system's own for the lists, the bars and the button.
TEST_F(WineGuiTest, TheDialogsColourHandlerAnswersTheRealControls) {
    constexpr unsigned kWhite = 0x00FFFFFF;
    Run([&](Native dialog) {
        struct Case {
            const char* what;
            driver::ColourRequest request;
            CWnd* window;
            bool white;
        };
        CWnd* firstLabel = m_dialog.OnUiThread([&] { return m_dialog.ChildWindows().front(); });
        const Case cases[] = {
            {"the dialog", driver::ColourRequest::Dialog, &m_dialog, true},
            {"a label", driver::ColourRequest::Static, firstLabel, true},
            {"the status line", driver::ColourRequest::Static, &m_dialog.m_txtStatus, true},
            {"the loopback box", driver::ColourRequest::Static, &m_dialog.m_chkLoopback, true},
            {"the Y-cable box", driver::ColourRequest::Static, &m_dialog.m_chkYCable, true},
            {"a port list", driver::ColourRequest::Edit, &m_dialog.m_cbDevice1, false},
            {"a bar", driver::ColourRequest::Static, &m_dialog.m_progBaudRate, false},
            {"the Run button", driver::ColourRequest::Button, &m_dialog.m_btnRun, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Native control = NativeOf(*c.window);
            ASSERT_NE(control, nullptr);
            const driver::Colours colours = driver::AskColours(dialog, c.request, control);
            // The system's default answer where the handler adds nothing of its own.
            EXPECT_EQ(colours.systemBrush, !c.white);
            EXPECT_EQ(colours.transparent, c.white);
            if (c.white) {
                EXPECT_EQ(colours.brushColour, kWhite);
            }
        }
        driver::PressEscape(dialog);
    });
}

// Clicks on the real check boxes reach the dialog's handlers, which enable and show the real
// port lists.
TEST_F(WineGuiTest, CheckBoxClicksReachTheDialogAndItsAnswersReachTheScreen) {
    Run([&](Native dialog) {
        struct Step {
            const char* click;
            CButton* box;
            bool device2Enabled, yListShown;
        };
        const Step steps[] = {
            {"Y cable on", &m_dialog.m_chkYCable, true, true},
            {"loopback on", &m_dialog.m_chkLoopback, false, true},
            {"Y cable off", &m_dialog.m_chkYCable, false, false},
            {"loopback off", &m_dialog.m_chkLoopback, true, false},
        };
        const Native device2 = NativeOf(m_dialog.m_cbDevice2);
        const Native yList = NativeOf(m_dialog.m_cbYCableDevice);
        const Native yLabel = NativeOf(m_dialog.m_lblYCableDevice);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.click);
            const Native box = NativeOf(*step.box);
            const int before = driver::Check(box);
            driver::Click(box);
            EXPECT_NE(driver::Check(box), before);
            EXPECT_EQ(step.box->GetCheck(), driver::Check(box));
            EXPECT_EQ(driver::Enabled(device2), step.device2Enabled);
            EXPECT_EQ(driver::Enabled(yList), step.device2Enabled);
            EXPECT_EQ(driver::Visible(yList), step.yListShown);
            EXPECT_EQ(driver::Visible(yLabel), step.yListShown);
        }
        driver::PressEscape(dialog);
    });
}

// "Run Test" clicked through window messages from another thread: the sequence runs on the
// default bench to its end, and the workers' changes reach the real controls.
TEST_F(WineGuiTest, RunTestClickedThroughWindowMessagesPassesOnTheDefaultBench) {
    const std::intptr_t result = Run([&](Native dialog) {
        const sim::Roles& roles = m_bench->GetRoles();
        const Native device1 = NativeOf(m_dialog.m_cbDevice1);
        const Native device2 = NativeOf(m_dialog.m_cbDevice2);
        ASSERT_TRUE(driver::ChooseComboItem(dialog, device1, roles.dut));
        ASSERT_TRUE(driver::ChooseComboItem(dialog, device2, roles.partner));
        // The choice is the framework's too: the sequence opens what the operator chose.
        CString chosen;
        m_dialog.m_cbDevice2.GetLBText(m_dialog.m_cbDevice2.GetCurSel(), chosen);
        EXPECT_EQ(chosen.Str(), roles.partner);

        const Native run = NativeOf(m_dialog.m_btnRun);
        const Native picture = NativeOf(m_dialog.m_picStatus);
        const Native status = NativeOf(m_dialog.m_txtStatus);
        void* idle = driver::StaticBitmap(picture);
        driver::Click(run);
        EXPECT_TRUE(WaitFor([&] { return driver::Text(run) == L"Pause Test"; }, 10s));
        ASSERT_TRUE(WaitFor([&] { return driver::Text(status) == kPassedText; }, 150s)) << "status: "
            << platform::afx::ToUtf8(driver::Text(status));
        EXPECT_EQ(driver::Text(run), L"Run Test");
        EXPECT_NE(driver::ButtonIcon(run), nullptr);
        for (CProgressCtrl* bar : {&m_dialog.m_progBaudRate, &m_dialog.m_progDataBits, &m_dialog.m_progParity,
                                   &m_dialog.m_progStopBits, &m_dialog.m_progFlowControl})
            EXPECT_EQ(driver::ProgressPosition(NativeOf(*bar)), 100);
        // The optional stages were not chosen: their bars stay empty.
        EXPECT_EQ(driver::ProgressPosition(NativeOf(m_dialog.m_progYConnection)), 0);
        EXPECT_EQ(driver::ProgressPosition(NativeOf(m_dialog.m_progConfigMemory)), 0);
        // The passed picture, in place of the idle one.
        void* passed = driver::StaticBitmap(picture);
        EXPECT_NE(passed, idle);
        const BitmapResource* resource = Bitmap(IDB_PASSED);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(driver::BitmapSize(passed), std::make_pair(long{resource->width}, long{resource->height}));
        driver::PressEscape(dialog);
    });
    EXPECT_EQ(result, IDCANCEL);
}

// A bench without wires: the first stage fails, and the real status line and picture say so.
TEST_F(WineGuiTest, AFailingBenchShowsTheFailureTextAndPicture) {
    UseBench("no-wire");
    Run([&](Native dialog) {
        const Native status = NativeOf(m_dialog.m_txtStatus);
        const Native run = NativeOf(m_dialog.m_btnRun);
        driver::Click(run);
        ASSERT_TRUE(WaitFor([&] { return driver::Text(status) == L"DUT Failed Baud Rate Test Procedures"; }, 60s))
            << "status: " << platform::afx::ToUtf8(driver::Text(status));
        EXPECT_TRUE(WaitFor([&] { return driver::Text(run) == L"Run Test"; }, 10s));
        const BitmapResource* failed = Bitmap(IDB_FAILED);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(driver::BitmapSize(driver::StaticBitmap(NativeOf(m_dialog.m_picStatus))),
                  std::make_pair(long{failed->width}, long{failed->height}));
        driver::PressEscape(dialog);
    });
}

// The About item of the system menu runs the About box over the disabled main dialog; its OK
// ends it and gives the main dialog back its input.
TEST_F(WineGuiTest, TheSystemMenusAboutItemRunsTheAboutBox) {
    Run([&](Native dialog) {
        driver::PostSystemCommand(dialog, IDM_ABOUTBOX);
        Native about = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            about = driver::FindDialog(L"About Quintara");
            return about != nullptr && driver::Visible(about);
        }, 10s));
        EXPECT_EQ(driver::Owner(about), dialog);
        EXPECT_FALSE(driver::Enabled(dialog));
        const Native icon = driver::Item(about, IDC_STATIC);
        ASSERT_NE(icon, nullptr);
        EXPECT_NE(driver::StaticIcon(icon), nullptr);
        const Native ok = driver::Item(about, IDOK);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(driver::Text(ok), L"OK");
        driver::Click(ok);
        EXPECT_TRUE(WaitFor([&] { return !driver::Exists(about); }, 10s));
        EXPECT_TRUE(driver::Enabled(dialog));
        driver::PressEscape(dialog);
    });
}

// Escape and the close box are the cancel command: the dialog ends, its window goes and it gives
// back what it held.
TEST_F(WineGuiTest, EscapeAndTheCloseBoxEndTheDialog) {
    constexpr unsigned kClose = 0xF060;
    for (const char* way : {"Escape", "close box"}) {
        SCOPED_TRACE(way);
        Native window = nullptr;
        std::vector<HGDIOBJ> held;
        const std::intptr_t result = Run([&](Native dialog) {
            window = dialog;
            m_dialog.OnUiThread([&] {
                held = {reinterpret_cast<HGDIOBJ>(m_dialog.m_hBackBrush),
                        reinterpret_cast<HGDIOBJ>(m_dialog.m_bmpReady),
                        reinterpret_cast<HGDIOBJ>(m_dialog.m_bmpPassed)};
            });
            if (std::string(way) == "Escape") driver::PressEscape(dialog);
            else driver::PostSystemCommand(dialog, kClose);
        });
        EXPECT_EQ(result, IDCANCEL);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(driver::Exists(window));
        for (HGDIOBJ handle : held) {
            EXPECT_NE(handle, nullptr);
            EXPECT_FALSE(LookupGdiObject(handle, nullptr));
        }
        EXPECT_EQ(InvalidGdiDeleteCount(), 0);
    }
}

}  // namespace

// ---- The loop under the window: posts, cross-thread calls, timers, closing with workers ------

namespace {

using afxtest::Probe;

// Runs `probe` on this thread and `worker` on another once its real window shows.
std::intptr_t RunProbe(Probe& probe, const std::function<void()>& worker) {
    std::atomic<bool> ended{false};
    std::thread other([&] {
        bool visible = false;
        WaitFor([&] {
            const Native window = driver::FindDialog(L"About Quintara");
            visible = window != nullptr && driver::Visible(window);
            return ended.load() || visible;
        }, 30s);
        if (!visible) {
            ADD_FAILURE() << "the dialog did not show";
            probe.EndDialog(IDCANCEL);
            return;
        }
        worker();
    });
    const std::intptr_t result = probe.DoModal();
    ended = true;
    other.join();
    return result;
}

TEST(Win32Loop, ServesPostsInOrderAnswersWorkersRunsTimersAndEndsTheDialog) {
    Probe probe;
    const std::intptr_t result = RunProbe(probe, [&] {
        for (LPARAM i = 1; i <= 50; ++i) ASSERT_TRUE(probe.PostMessage(WM_USER + 1, 0, i));
        EXPECT_EQ(probe.GetWindowText(), L"About Quintara");
        probe.SetTimer(7, 5);
        while (probe.OnUiThread([&] { return probe.timerTicks; }) < 3) std::this_thread::sleep_for(5ms);
        auto* ok = static_cast<CButton*>(probe.GetDlgItem(IDOK));
        ASSERT_NE(ok, nullptr);
        SendMessage(ok->GetSafeHwnd(), BM_CLICK, 0, 0);
    });
    EXPECT_EQ(result, IDOK);
    ASSERT_EQ(probe.received.size(), 50u);
    for (LPARAM i = 0; i < 50; ++i) EXPECT_EQ(probe.received[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(probe.senders.front(), 0u);  // the test's thread is not one of the framework's workers
    EXPECT_EQ(probe.timerTicks, 3);        // killed after its third tick
    // Nothing serves the window any more: calls give the empty value at once, posts are refused.
    EXPECT_FALSE(probe.PostMessage(WM_USER + 1));
    std::thread late([&] { EXPECT_EQ(probe.GetWindowText(), L""); });
    late.join();
    EXPECT_EQ(driver::FindDialog(L"About Quintara"), nullptr);
}

TEST(Win32Loop, ClosingCutsWorkerWaitsShortAndServesThemUntilTheyEnd) {
    Probe probe;
    static std::atomic<int> outcome{-1};
    static std::atomic<bool> answered{false};
    static Probe* target = nullptr;
    target = &probe;
    const std::intptr_t result = RunProbe(probe, [&] {
        CWinThread* worker = AfxBeginThread(
            [](void*) -> UINT {
                outcome = static_cast<int>(platform::wait::Sleep(std::chrono::seconds(30)));
                // The window has closed, yet its calls and posts are served until this ends.
                answered = target->GetWindowText() == L"About Quintara";
                target->PostMessage(WM_USER + 1, 0, 99);
                return 0;
            },
            nullptr);
        ASSERT_NE(worker, nullptr);
        probe.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(AfxLiveWorkerCount(), 0);
    EXPECT_EQ(outcome.load(), static_cast<int>(WaitOutcome::Cancelled));
    EXPECT_TRUE(answered.load());
    ASSERT_FALSE(probe.received.empty());
    EXPECT_EQ(probe.received.back(), 99);
    EXPECT_GT(probe.senders.back(), 0u);
}

}  // namespace
