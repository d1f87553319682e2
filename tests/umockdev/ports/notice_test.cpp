// The notices of the Linux device layer: which udev events become WM_DEVICECHANGE, what they
// carry to top-level and registered windows, and that a notice with no window to take it, or a
// window that goes away, neither hangs nor crashes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/afx/afx.h"
#include "platform/afx/headless.h"
#include "platform/devices/posix.h"
#include "res/resource.h"
#include "testbed.h"

namespace {

namespace afx = platform::afx;
namespace devices = platform::devices;
using namespace std::chrono_literals;

// A WM_DEVICECHANGE as a window received it, copied while the record was alive.
struct Notice {
    afx::WPARAM event = 0;
    std::uint32_t type = 0;
    std::wstring name;  // the port's name, or the interface's
    platform::Guid classGuid{};
};

// A top-level window that writes down every device notice it gets.
class Recorder : public afx::CDialog {
public:
    Recorder() : CDialog(IDD_ABOUTBOX) {}

    afx::BOOL OnWndMsg(afx::UINT message, afx::WPARAM wParam, afx::LPARAM lParam, afx::LRESULT* result) override {
        if (message == afx::WM_DEVICECHANGE && lParam != 0) {
            Notice notice;
            notice.event = wParam;
            notice.type = reinterpret_cast<const devices::DevBroadcastHdr*>(lParam)->dbch_devicetype;
            if (notice.type == devices::DBT_DEVTYP_PORT) {
                notice.name = reinterpret_cast<const devices::DevBroadcastPort*>(lParam)->dbcp_name;
            } else if (notice.type == devices::DBT_DEVTYP_DEVICEINTERFACE) {
                const auto* record = reinterpret_cast<const devices::DevBroadcastDeviceInterface*>(lParam);
                notice.name = record->dbcc_name;
                notice.classGuid = record->dbcc_classguid;
            }
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_notices.push_back(notice);
                ++m_count;
            }
            m_arrived.notify_all();
            if (endOnNotice) EndDialog(afx::IDOK);
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }

    // The next notice, waiting a little for it.
    std::optional<Notice> Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, 3s, [&] { return !m_notices.empty(); })) return std::nullopt;
        Notice notice = m_notices.front();
        m_notices.pop_front();
        return notice;
    }

    int Count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }

    bool endOnNotice = false;  // ends the dialog from its handler of the first notice

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Notice> m_notices;
    int m_count = 0;
};

// Runs a Recorder on a UI thread of its own.
class RunningRecorder : public afx::headless::Observer {
public:
    explicit RunningRecorder(bool endOnNotice = false) {
        recorder.endOnNotice = endOnNotice;
        afx::headless::SetObserver(this);
        m_ui = std::async(std::launch::async, [this] { return recorder.DoModal(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_readyChanged.wait_for(lock, 10s, [&] { return m_ready; })) << "the window did not come up";
    }

    ~RunningRecorder() override {
        afx::PostMessage(recorder.GetSafeHwnd(), afx::WM_COMMAND, afx::MAKEWPARAM(afx::IDCANCEL, afx::BN_CLICKED), 0);
        WaitEnded();
        afx::headless::SetObserver(nullptr);
    }

    bool WaitEnded() { return !m_ui.valid() || (m_ui.wait_for(10s) == std::future_status::ready && (m_ui.get(), true)); }

    void DialogReady(afx::CDialog&) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ready = true;
        m_readyChanged.notify_all();
    }

    Recorder recorder;

private:
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    bool m_ready = false;
    std::future<std::intptr_t> m_ui;
};

devices::DevBroadcastDeviceInterface ComPortFilter() {
    devices::DevBroadcastDeviceInterface filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = devices::DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = devices::GUID_DEVINTERFACE_COMPORT;
    return filter;
}

void ExpectPortNotice(const std::optional<Notice>& notice, afx::WPARAM event, const std::wstring& name) {
    ASSERT_TRUE(notice.has_value()) << "no notice for " << std::string(name.begin(), name.end());
    EXPECT_EQ(notice->type, devices::DBT_DEVTYP_PORT);
    EXPECT_EQ(notice->event, event);
    EXPECT_EQ(notice->name, name);
}

void ExpectInterfaceNotice(const std::optional<Notice>& notice, afx::WPARAM event, const std::wstring& tty) {
    ASSERT_TRUE(notice.has_value()) << "no interface notice";
    EXPECT_EQ(notice->type, devices::DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(notice->event, event);
    EXPECT_EQ(notice->classGuid, devices::GUID_DEVINTERFACE_COMPORT);
    EXPECT_NE(notice->name.find(L"#" + tty + L"#"), std::wstring::npos) << std::string(notice->name.begin(), notice->name.end());
}

class Notices : public umocktest::TestbedTest {
protected:
    void SetUp() override {
        TestbedTest::SetUp();
        if (IsSkipped()) return;
        layer = std::make_unique<devices::PosixDevices>();
        ASSERT_TRUE(layer->Watching());
    }

    std::unique_ptr<devices::PosixDevices> layer;  // made after the testbed, to watch it
};

TEST_F(Notices, PortsThatCountArriveAndLeaveAtTopLevelAndRegisteredWindows) {
    RunningRecorder window;
    const devices::HDEVNOTIFY registration = layer->RegisterDeviceNotification(
        window.recorder.GetSafeHwnd(), ComPortFilter(),
        devices::DEVICE_NOTIFY_WINDOW_HANDLE | devices::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(registration, nullptr);

    umocktest::Tty converter = testbed.AddUsbSerial(0);
    ExpectInterfaceNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"ttyUSB0");
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM33");

    // No notice for ttys that are no ports of the rule: events are taken in order, so the next
    // notice is the removal below.
    testbed.AddPlaceholder8250(3);
    testbed.AddVirtualTty("tty5");
    testbed.AddVirtualTty("ttyS6");
    testbed.AddUsbSerial(64);
    testbed.Unplug(converter);
    ExpectInterfaceNotice(window.recorder.Next(), devices::DBT_DEVICEREMOVECOMPLETE, L"ttyUSB0");
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEREMOVECOMPLETE, L"COM33");

    // Once unregistered, only the broadcast to top-level windows comes.
    EXPECT_TRUE(layer->UnregisterDeviceNotification(registration));
    EXPECT_FALSE(layer->UnregisterDeviceNotification(registration));
    testbed.AddAcm(0);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM97");
}

TEST_F(Notices, ARegistrationForAnotherClassGetsOnlyTheBroadcast) {
    RunningRecorder window;
    devices::DevBroadcastDeviceInterface filter = ComPortFilter();
    filter.dbcc_classguid.Data1 ^= 1;
    ASSERT_NE(layer->RegisterDeviceNotification(window.recorder.GetSafeHwnd(), filter,
                                                devices::DEVICE_NOTIFY_WINDOW_HANDLE),
              nullptr);
    EXPECT_EQ(layer->RegisterDeviceNotification(nullptr, ComPortFilter(), 0), nullptr);
    testbed.AddPnpUart(1);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM2");
}

TEST_F(Notices, APortGoesFromTheListAtItsRemoveEventThoughSysfsLingers) {
    RunningRecorder window;
    umocktest::Tty converter = testbed.AddUsbSerial(2);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM35");
    auto names = [&] {
        wchar_t buffer[64] = {};
        std::uint32_t error = 0;
        const std::uint32_t stored = layer->QueryDosDevice(buffer, 64, &error);
        return std::wstring(buffer, stored);
    };
    EXPECT_EQ(names(), std::wstring(L"COM35\0\0", 7));

    testbed.Uevent(converter, "remove");  // the device stays in sysfs
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEREMOVECOMPLETE, L"COM35");
    EXPECT_EQ(names(), std::wstring(1, L'\0'));
    EXPECT_EQ(devices::ListTtyPorts().size(), 1u);  // what sysfs alone says

    testbed.Uevent(converter, "add");
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM35");
    EXPECT_EQ(names(), std::wstring(L"COM35\0\0", 7));
}

TEST_F(Notices, ATtyNameThatComesBackAsAnotherDeviceIsReadAgain) {
    RunningRecorder window;
    // Read once (and kept) as a placeholder port, then unplugged, then back as a real UART.
    umocktest::Tty placeholder = testbed.AddPlaceholder8250(3, /*node=*/false);
    wchar_t buffer[64] = {};
    std::uint32_t error = 0;
    EXPECT_EQ(layer->QueryDosDevice(buffer, 64, &error), 1u);
    testbed.Unplug(placeholder);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEREMOVECOMPLETE, L"COM4");
    testbed.AddPnpUart(3, 4, /*node=*/false);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM4");
    ASSERT_EQ(layer->QueryDosDevice(buffer, 64, &error), 6u);
    EXPECT_EQ(std::wstring(buffer, 6), std::wstring(L"COM4\0\0", 6));
}

TEST_F(Notices, NoticesWithNoWindowUpAreDroppedWithoutWaiting) {
    umocktest::Tty first = testbed.AddUsbSerial(0);
    testbed.Unplug(first);
    umocktest::Tty second = testbed.AddUsbSerial(1);
    testbed.Unplug(second);
    // The layer takes its events in order: if the earlier notices had hung, none would come.
    RunningRecorder window;
    testbed.AddUsbSerial(2);
    ExpectPortNotice(window.recorder.Next(), devices::DBT_DEVICEARRIVAL, L"COM35");
}

TEST_F(Notices, AWindowThatEndsOnANoticeLeavesTheLaterOnesHarmless) {
    {
        RunningRecorder window(/*endOnNotice=*/true);
        ASSERT_NE(layer->RegisterDeviceNotification(window.recorder.GetSafeHwnd(), ComPortFilter(),
                                                    devices::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES),
                  nullptr);
        for (unsigned index = 0; index < 4; ++index) testbed.AddUsbSerial(index);
        ASSERT_TRUE(window.WaitEnded()) << "the window did not end";
        EXPECT_GE(window.recorder.Count(), 1);
    }
    // The rest go to a window that is gone (its registration left behind); the layer still
    // stops and joins its thread.
    layer.reset();
}

}  // namespace
