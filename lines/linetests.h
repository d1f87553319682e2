// The two modem-control line tests: RTS/CTS and DTR/DSR of the flow-control stage, RI and DCD
// over the Y cable.
#pragma once

#include <chrono>

#include "app/framework.h"

inline constexpr const wchar_t* FlowControlLineTestNames[4] = {
    L"Set RTS - CTS Test",
    L"Clear RTS - CTS Test",
    L"Set DTR - DSR Test",
    L"Clear DTR - DSR Test",
};

inline constexpr const wchar_t* YConnectionLineTestNames[4] = {
    L"Set RI Test",
    L"Clear RI Test",
    L"Set DCD Test",
    L"Clear DCD Test",
};

// The longest one line-test run can take: the settling wait after each of its four line changes.
std::chrono::milliseconds LongestLineTestRun();

// Workers; the parameter is the dialog.
UINT FlowControlLineThread(void* parameter);
UINT YConnectionLineThread(void* parameter);
