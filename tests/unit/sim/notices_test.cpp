// Unplugging and plugging a bench port reaches a real top-level window as WM_DEVICECHANGE, on
// the headless framework.
#include <gtest/gtest.h>

#include <cwchar>
#include <future>
#include <string>
#include <vector>

#include "platform/afx/afx.h"
#include "platform/afx/headless.h"
#include "platform/devices/devices.h"
#include "res/resource.h"
#include "sim/bench.h"
#include "sim/installation.h"

namespace {

using namespace platform::afx;
using namespace platform::devices;

// One device notice, copied out of the message while the handler runs, so the test can look at it
// later without the sender's record. The UI thread fills these and the test thread reads them only
// once the dialog has ended.
struct Notice {
    WPARAM event = 0;
    std::uint32_t type = 0;
    std::wstring name;
    platform::Guid classGuid{};
    bool listedWhenHeard = false;  // the port was in the device list as the handler ran
};

// A window that keeps every device notice and, like the port lists, reads the device list in
// its handler.
class Listener : public CDialogEx {
public:
    Listener() : CDialogEx(IDD_ABOUTBOX) {}
    std::vector<Notice> notices;

    // Runs on the dialog's thread. The header is common to both record layouts, so its device type
    // is read first and decides which one the rest is read as. The data pointer is used without a
    // null check, so an event that carries no record must not be sent to this window.
    LRESULT OnDeviceChange(WPARAM event, LPARAM data) {
        Notice notice;
        notice.event = event;
        const auto* header = reinterpret_cast<const DevBroadcastHdr*>(data);
        notice.type = header->dbch_devicetype;
        if (notice.type == DBT_DEVTYP_PORT) {
            notice.name = reinterpret_cast<const DevBroadcastPort*>(data)->dbcp_name;
        } else {
            const auto* record = reinterpret_cast<const DevBroadcastDeviceInterface*>(data);
            notice.classGuid = record->dbcc_classguid;
            notice.name = record->dbcc_name;  // runs on past the declared array, as on Win32
        }
        // The list is a run of zero-terminated names closed by an empty one. For COM1 and COM2 the
        // index goes 0, 5, 10 and stops at the zero there. A query that returns 0 leaves the flag
        // false.
        std::vector<wchar_t> buffer(1024);
        std::uint32_t error = 0;
        const std::uint32_t n = Current().QueryDosDevice(buffer.data(), 1024, &error);
        for (std::size_t i = 0; i < n && buffer[i] != L'\0'; i += std::wcslen(&buffer[i]) + 1) {
            if (std::wstring(&buffer[i]) == L"COM2") notice.listedWhenHeard = true;
        }
        notices.push_back(notice);
        return TRUE;
    }
    const MessageMap* GetMessageMap() const override {
        // Chained to the base class's map, so messages not handled here, such as the IDCANCEL
        // command that ends the test, still reach the dialog's own handlers.
        static const MessageMap map{CDialogEx::GetThisMessageMap(),
                                    {msgmap::OnMessage(WM_DEVICECHANGE, &Listener::OnDeviceChange)}};
        return &map;
    }
};

// Good for one dialog only: a second set_value on the same promise would throw.
struct ReadyWaiter : headless::Observer {
    std::promise<void> ready;
    void DialogReady(CDialog&) override { ready.set_value(); }
};

TEST(SimNotices, UnplugAndPlugReachTopLevelWindowsAndRegisteredOnes) {
    std::string error;
    auto bench = sim::Bench::Parse(R"({"ports": [{"name": "COM1"}, {"name": "COM2"}]})", "t.json", &error);
    ASSERT_NE(bench, nullptr) << error;
    sim::Installation installation(*bench);

    Listener window;
    ReadyWaiter waiter;
    headless::SetObserver(&waiter);
    // DoModal blocks until the dialog ends, so it gets a thread of its own. The next line waits
    // for the dialog to be ready, since registration needs its window handle.
    auto ui = std::async(std::launch::async, [&] { return window.DoModal(); });
    waiter.ready.get_future().get();

    DevBroadcastDeviceInterface filter;
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HDEVNOTIFY registration =
        Current().RegisterDeviceNotification(window.GetSafeHwnd(), filter,
                                             DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(registration, nullptr);
    // From this (worker) thread: each notice waits for the window's handler, as SendMessage does.
    EXPECT_TRUE(bench->Unplug(L"COM2"));
    EXPECT_TRUE(bench->Plug(L"COM2"));
    // While registered, the window hears each change twice, first as an interface record and then
    // as a port record. Afterwards only the port record comes, which makes 2 + 2 + 1 = 5 notices.
    EXPECT_TRUE(Current().UnregisterDeviceNotification(registration));
    EXPECT_TRUE(bench->Unplug(L"COM2"));  // now only the broadcast to top-level windows

    // Posted, so it is taken from the dialog's own message queue. Waiting for the result below
    // also means the handler has finished with the notices before this thread reads them.
    window.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(ui.get(), IDCANCEL);
    // The observer is a local of this test, so the framework must let go of it before it is
    // destroyed.
    headless::SetObserver(nullptr);

    const platform::Guid comPort{0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    ASSERT_EQ(window.notices.size(), 5u);
    const struct {
        WPARAM event;
        std::uint32_t type;
        bool listed;
    } expected[] = {
        {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, false},
        {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT, false},
        {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, true},
        {DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, true},
        {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT, false},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Notice& n = window.notices[i];
        EXPECT_EQ(n.event, expected[i].event);
        EXPECT_EQ(n.type, expected[i].type);
        EXPECT_EQ(n.listedWhenHeard, expected[i].listed) << "the list changes before the notice";
        // A port record carries the bare port name. An interface record carries a longer name that
        // merely contains it, so that one is searched, not compared.
        if (n.type == DBT_DEVTYP_PORT) {
            EXPECT_EQ(n.name, L"COM2");
        } else {
            EXPECT_TRUE(n.classGuid == comPort);
            EXPECT_NE(n.name.find(L"COM2"), std::wstring::npos) << std::string(n.name.begin(), n.name.end());
        }
    }
}

}  // namespace
