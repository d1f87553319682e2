// A small dialog on the About template for tests of a framework backend's loop: it records the
// values of the WM_USER + 1 posts it gets, with the thread that sent each, and counts three
// ticks of timer 7 before it kills it. The test's own thread plays a worker.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/afx/afx.h"
#include "res/resource.h"

namespace afxtest {

class Probe : public platform::afx::CDialogEx {
public:
    Probe() : CDialogEx(IDD_ABOUTBOX) {}
    std::vector<platform::afx::LPARAM> received;
    std::vector<std::uint64_t> senders;
    int timerTicks = 0;

    platform::afx::LRESULT OnProbe(platform::afx::WPARAM, platform::afx::LPARAM value) {
        received.push_back(value);
        senders.push_back(GetCurrentMessage()->senderThread);
        return 0;
    }
    void OnTimer(std::uintptr_t) {
        if (++timerTicks == 3) KillTimer(7);
    }
    const platform::afx::MessageMap* GetMessageMap() const override {
        namespace msgmap = platform::afx::msgmap;
        static const platform::afx::MessageMap map{
            CDialogEx::GetThisMessageMap(),
            {msgmap::OnMessage(platform::afx::WM_USER + 1, &Probe::OnProbe), msgmap::OnTimer(&Probe::OnTimer)}};
        return &map;
    }
};

}  // namespace afxtest
