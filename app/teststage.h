// The stages of the test sequence, their names, and the two messages a run posts to the dialog.
#pragma once

#include <cstdint>

#include "platform/afx/types.h"

using TestStage = std::int32_t;

inline constexpr TestStage StageBaudRate = 0;
inline constexpr TestStage StageDataBits = 1;
inline constexpr TestStage StageParity = 2;
inline constexpr TestStage StageStopBits = 3;
inline constexpr TestStage StageFlowControl = 4;
inline constexpr TestStage StageYConnection = 5;
inline constexpr TestStage StageConfigMemory = 6;
inline constexpr TestStage StageIdle = 7;

// The names a failure report gives, by the run's stage (StageIdle has none).
inline constexpr const wchar_t* StageNames[7] = {
    L"Baud Rate Test",
    L"Data Bits Test",
    L"Data Parity Test",
    L"STOP Bits Variation Test",
    L"Flow Control Test",
    L"Y-Connection Test",
    L"Device Memory Configuration Test",
};

// wParam: a CString* made with new for this one post, which the dialog takes over and deletes;
// lParam: the new position of the stage's bar, or 0 when the run has failed.
inline constexpr platform::afx::UINT WM_TEST_PROGRESS = platform::afx::WM_USER + 100;
// Both parameters 0: the run has completed and the next may start.
inline constexpr platform::afx::UINT WM_TEST_STEP_DONE = platform::afx::WM_USER + 101;
