// The dialog framework on its headless backend: strings, controls, the loop, cross-thread calls,
// worker threads and the cancellable wait.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/afx/afx.h"
#include "platform/afx/headless.h"
#include "res/resource.h"
#include "tests/support/probe_dialog.h"

using namespace platform::afx;
using namespace platform::wait;

TEST(CString, FormatTakesWideStringsAndNumbersTheFrameworkWay) {
    CString text;
    // One CString is formatted again and again, so each call also shows that the former text is
    // replaced, not added to.
    text.Format(L"DUT Failed %s Procedures", L"Baud Rate Test");
    EXPECT_EQ(text, L"DUT Failed Baud Rate Test Procedures");
    text.Format(L"COM%u", 12u);
    EXPECT_EQ(text, L"COM12");
    text.Format(L"Successfully Completed for %d Bauds", 115200);
    EXPECT_EQ(text, L"Successfully Completed for 115200 Bauds");
    // %-5s pads on the right to five places, so ab gains three spaces; %hs takes a narrow string
    // although the format is wide; %% yields one percent sign.
    text.Format(L"%-5s|%c|%hs|100%%", L"ab", L'x', "narrow");
    EXPECT_EQ(text, L"ab   |x|narrow|100%");
    // Far longer than the other results: a formatter with a small fixed buffer would cut it or
    // fail here.
    std::wstring longText(5000, L'y');
    text.Format(L"%s", longText.c_str());
    EXPECT_EQ(text.GetLength(), 5000);
}

TEST(CString, LoadsTheApplicationsStrings) {
    CString text;
    EXPECT_TRUE(text.LoadString(IDS_ABOUTBOX));
    EXPECT_EQ(text, L"&About Quintara...");
    // The text still holds the string loaded before. A failed load must empty it, so a caller that
    // ignores the result does not show the previous text.
    EXPECT_FALSE(text.LoadString(4242));
    EXPECT_TRUE(text.IsEmpty());
}

namespace {

using afxtest::Probe;

// Carries the moment the dialog is ready from the UI thread to the test thread. A promise can be
// fulfilled only once, so each waiter serves one DoModal; a second DialogReady on it would throw
// std::future_error.
struct ReadyWaiter : headless::Observer {
    std::promise<CDialog*> ready;
    void DialogReady(CDialog& dialog) override { ready.set_value(&dialog); }
};

}  // namespace

TEST(HeadlessLoop, ServesPostsInOrderAnswersWorkersAndEndsTheDialog) {
    Probe probe;
    ReadyWaiter waiter;
    // The observer goes in before the UI thread starts. Set later, it could miss DialogReady, and
    // the get() below would wait forever.
    headless::SetObserver(&waiter);
    auto ui = std::async(std::launch::async, [&] { return probe.DoModal(); });
    waiter.ready.get_future().get();

    // Posts from one thread arrive in order; a control call from this thread is answered by the
    // UI thread.
    for (LPARAM i = 1; i <= 50; ++i) ASSERT_TRUE(probe.PostMessage(WM_USER + 1, 0, i));
    EXPECT_EQ(probe.GetWindowText(), L"About Quintara");
    probe.SetTimer(7, 5);
    CButton* ok = static_cast<CButton*>(probe.GetDlgItem(IDOK));
    ASSERT_NE(ok, nullptr);
    while (probe.OnUiThread([&] { return probe.timerTicks; }) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SendMessage(ok->GetSafeHwnd(), BM_CLICK, 0, 0);

    // get() waits until DoModal has returned. From here the probe's fields are read directly,
    // without OnUiThread, since the dialog's loop has ended.
    EXPECT_EQ(ui.get(), IDOK);
    headless::SetObserver(nullptr);
    ASSERT_EQ(probe.received.size(), 50u);
    for (LPARAM i = 0; i < 50; ++i) EXPECT_EQ(probe.received[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(probe.senders.front(), 0u);  // this thread is not one of the framework's workers
    EXPECT_EQ(probe.timerTicks, 3);
    // The window is gone: calls on it do nothing and posts are refused.
    EXPECT_FALSE(probe.PostMessage(WM_USER + 1));
    EXPECT_EQ(probe.GetWindowText(), L"");
}

TEST(HeadlessLoop, ClosingWaitsForWorkersAndCutsTheirWaitsShort) {
    Probe probe;
    ReadyWaiter waiter;
    headless::SetObserver(&waiter);
    auto ui = std::async(std::launch::async, [&] { return probe.DoModal(); });
    waiter.ready.get_future().get();

    // Static, because the worker function below is a lambda without captures and can reach no
    // local variable. The -1 stays until the worker has stored the outcome of its wait.
    static std::atomic<int> outcome{-1};
    static Probe* target = nullptr;
    target = &probe;
    CWinThread* worker = AfxBeginThread(
        [](void*) -> UINT {
            // A control call while the dialog closes is still answered; the long sleep is cut.
            const WaitOutcome slept = Sleep(std::chrono::seconds(30));
            outcome = static_cast<int>(slept);
            target->PostMessage(WM_USER + 1, 0, 99);
            return 0;
        },
        nullptr);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(AfxLiveWorkerCount(), 1);
    const auto start = std::chrono::steady_clock::now();
    probe.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(ui.get(), IDCANCEL);
    // Five seconds is far below the worker's 30 second sleep. Together with the worker count of 0
    // below, this holds only if closing cut the sleep instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    headless::SetObserver(nullptr);
    EXPECT_EQ(AfxLiveWorkerCount(), 0);
    EXPECT_EQ(outcome.load(), static_cast<int>(WaitOutcome::Cancelled));
    // The worker's last post was still handled, by the closed dialog, before DoModal returned.
    ASSERT_FALSE(probe.received.empty());
    EXPECT_EQ(probe.received.back(), 99);
    EXPECT_GT(probe.senders.back(), 0u);
    // The next wait waits again.
    EXPECT_EQ(Sleep(std::chrono::milliseconds(1)), WaitOutcome::TimedOut);
}

TEST(Controls, SortedComboKeepsTextOrderAndSelectionRules) {
    // A combo box outside any dialog has no window: its calls do nothing, as on Win32.
    CComboBox loose;
    EXPECT_EQ(loose.AddString(L"COM1"), 0);
    EXPECT_EQ(loose.GetCount(), 0);

    // The combo box has items and a selection only while its window exists, so OnInitDialog does
    // the work, keeps the results in fields and ends the dialog itself. DoModal then returns
    // without any input, and the expectations run afterwards.
    struct Check : CDialogEx {
        Check() : CDialogEx(IDD_QUINTARA_DIALOG) {}
        CComboBox combo;
        CProgressCtrl bar;
        void DoDataExchange(CDataExchange* dx) override {
            CDialogEx::DoDataExchange(dx);
            DDX_Control(dx, 1000, combo);
            DDX_Control(dx, 1005, bar);
        }
        BOOL OnInitDialog() override {
            CDialogEx::OnInitDialog();
            // The template's initial items, sorted.
            initial = combo.Items();
            combo.ResetContent();
            for (const wchar_t* name : {L"COM2", L"COM10", L"COM1", L"com11", L"COM3"}) combo.AddString(name);
            items = combo.Items();
            // Five items have the indexes 0 to 4, so 5 is the first invalid one. It gives CB_ERR
            // and leaves nothing selected.
            outOfRange = combo.SetCurSel(5);
            selAfterOutOfRange = combo.GetCurSel();
            combo.SetCurSel(1);
            combo.GetLBText(1, selectedText);
            bar.SetRange(0, 100);
            // The comma operator sets first and reads after: 250 lies above the range 0 to 100 and
            // comes back as 100.
            clampedHigh = (bar.SetPos(250), bar.GetPos());
            EndDialog(IDOK);
            return TRUE;
        }
        std::vector<CString> initial, items;
        int outOfRange = 0, selAfterOutOfRange = 0, clampedHigh = 0;
        CString selectedText;
    } check;
    ASSERT_EQ(check.DoModal(), IDOK);
    ASSERT_EQ(check.initial.size(), 2u);
    EXPECT_EQ(check.initial[0], L"COM1");
    EXPECT_EQ(check.initial[1], L"COM2");
    // The order goes character by character without regard to case: COM10 comes before COM2
    // because 1 sorts before 2, and com11 keeps its spelling but sits between them.
    const std::vector<CString> expected{L"COM1", L"COM10", L"com11", L"COM2", L"COM3"};
    EXPECT_EQ(check.items, expected);
    EXPECT_EQ(check.outOfRange, CB_ERR);
    EXPECT_EQ(check.selAfterOutOfRange, CB_ERR);
    EXPECT_EQ(check.selectedText, L"COM10");
    EXPECT_EQ(check.clampedHigh, 100);
}

TEST(Gdi, ObjectsAreReleasedOnceAndADoubleReleaseIsCounted) {
    const int invalidBefore = InvalidGdiDeleteCount();
    HBRUSH brush = CreateSolidBrush(RGB(255, 255, 255));
    GdiObject info;
    ASSERT_TRUE(LookupGdiObject(brush, &info));
    EXPECT_EQ(info.color, RGB(255, 255, 255));
    HBITMAP bitmap = LoadBitmap(nullptr, IDB_PASSED);
    ASSERT_TRUE(LookupGdiObject(bitmap, &info));
    EXPECT_EQ(info.width, 91);
    EXPECT_EQ(LoadBitmap(nullptr, 4242), nullptr);
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_TRUE(DeleteObject(bitmap));
    // The second release of the same brush is refused and adds one to the counter; the two valid
    // releases above add nothing.
    EXPECT_FALSE(DeleteObject(brush));
    EXPECT_EQ(InvalidGdiDeleteCount(), invalidBefore + 1);
}
