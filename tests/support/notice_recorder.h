// A window of the framework that writes down the device notices it gets, run on a UI thread of
// its own, for the tests of the device layers' notices (udev under umockdev, Win32 under wine).
// Include it before <windows.h>: its macros take the framework's names of messages and buttons.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/afx/afx.h"
#include "platform/afx/headless.h"
#include "platform/devices/devices.h"
#include "res/resource.h"

namespace noticetest {

// A WM_DEVICECHANGE as a window received it, copied while the record was alive.
struct Notice {
    platform::afx::WPARAM event = 0;
    std::uint32_t type = 0;
    std::wstring name;  // the port's name, or the interface's
    platform::Guid classGuid{};
};

// A top-level window that writes down every device notice it gets.
class Recorder : public platform::afx::CDialog {
public:
    Recorder() : CDialog(IDD_ABOUTBOX) {}

    platform::afx::BOOL OnWndMsg(platform::afx::UINT message, platform::afx::WPARAM wParam,
                                 platform::afx::LPARAM lParam, platform::afx::LRESULT* result) override {
        namespace devices = platform::devices;
        if (message == platform::afx::WM_DEVICECHANGE && lParam != 0) {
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
            if (endOnNotice) EndDialog(platform::afx::IDOK);
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }

    // The next notice, waiting at most `wait` for it.
    std::optional<Notice> Next(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, wait, [&] { return !m_notices.empty(); })) return std::nullopt;
        Notice notice = m_notices.front();
        m_notices.pop_front();
        return notice;
    }

    // How many notices it has had in all.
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

// Runs a Recorder on a UI thread of its own; closes it at the end of the scope.
class RunningRecorder : public platform::afx::headless::Observer {
public:
    explicit RunningRecorder(bool endOnNotice = false) {
        using namespace std::chrono_literals;
        recorder.endOnNotice = endOnNotice;
        platform::afx::headless::SetObserver(this);
        m_ui = std::async(std::launch::async, [this] { return recorder.DoModal(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_readyChanged.wait_for(lock, 10s, [&] { return m_ready; })) << "the window did not come up";
    }

    ~RunningRecorder() override {
        namespace afx = platform::afx;
        afx::PostMessage(recorder.GetSafeHwnd(), afx::WM_COMMAND, afx::MAKEWPARAM(afx::IDCANCEL, afx::BN_CLICKED), 0);
        EXPECT_TRUE(WaitEnded()) << "the window did not end";
        afx::headless::SetObserver(nullptr);
    }

    // Whether the window has ended (or ends within a while).
    bool WaitEnded() {
        using namespace std::chrono_literals;
        return !m_ui.valid() || (m_ui.wait_for(10s) == std::future_status::ready && (m_ui.get(), true));
    }

    void DialogReady(platform::afx::CDialog&) override {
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

}  // namespace noticetest
