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
#include "tests/support/notice_recorder.h"
#include "testbed.h"

namespace {

namespace afx = platform::afx;
namespace devices = platform::devices;
using namespace std::chrono_literals;

using noticetest::Notice;
using noticetest::RunningRecorder;

// How long a notice may take to come.
constexpr auto kNoticeWait = 3s;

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
    ExpectInterfaceNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"ttyUSB0");
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM33");

    // No notice for ttys that are no ports of the rule: events are taken in order, so the next
    // notice is the removal below.
    testbed.AddPlaceholder8250(3);
    testbed.AddVirtualTty("tty5");
    testbed.AddVirtualTty("ttyS6");
    testbed.AddUsbSerial(64);
    testbed.Unplug(converter);
    ExpectInterfaceNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEREMOVECOMPLETE, L"ttyUSB0");
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEREMOVECOMPLETE, L"COM33");

    // Once unregistered, only the broadcast to top-level windows comes.
    EXPECT_TRUE(layer->UnregisterDeviceNotification(registration));
    EXPECT_FALSE(layer->UnregisterDeviceNotification(registration));
    testbed.AddAcm(0);
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM97");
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
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM2");
}

TEST_F(Notices, APortGoesFromTheListAtItsRemoveEventThoughSysfsLingers) {
    RunningRecorder window;
    umocktest::Tty converter = testbed.AddUsbSerial(2);
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM35");
    auto names = [&] {
        wchar_t buffer[64] = {};
        std::uint32_t error = 0;
        const std::uint32_t stored = layer->QueryDosDevice(buffer, 64, &error);
        return std::wstring(buffer, stored);
    };
    EXPECT_EQ(names(), std::wstring(L"COM35\0\0", 7));

    testbed.Uevent(converter, "remove");  // the device stays in sysfs
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEREMOVECOMPLETE, L"COM35");
    EXPECT_EQ(names(), std::wstring(1, L'\0'));
    EXPECT_EQ(devices::ListTtyPorts().size(), 1u);  // what sysfs alone says

    testbed.Uevent(converter, "add");
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM35");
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
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEREMOVECOMPLETE, L"COM4");
    testbed.AddPnpUart(3, 4, /*node=*/false);
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM4");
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
    ExpectPortNotice(window.recorder.Next(kNoticeWait), devices::DBT_DEVICEARRIVAL, L"COM35");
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
