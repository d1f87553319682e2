// The data-path run: the 12-byte message at seven baud rates with the stage's settings.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/framework.h"
#include "serial/baudrates.h"

class CQuintaraDlg;

// "HVUSBSERIAL" and a zero byte, which is sent and compared like the others. Every byte is below
// 0x80, so the message passes unchanged with 7 data bits.
inline constexpr std::uint8_t DataPathPayload[12] = {0x48, 0x56, 0x55, 0x53, 0x42, 0x53,
                                                     0x45, 0x52, 0x49, 0x41, 0x4C, 0x00};

// The status texts of the parity runs, by run number (entry 0 is never shown).
inline constexpr const wchar_t* ParityRunMessages[6] = {
    L"",
    L"\"NO Parity\" Test has Started ...",
    L"\"EVEN Parity\" Test has Started ...",
    L"\"ODD Parity\" Test has Started ...",
    L"\"SPACE parity\" Test has Started ...",
    L"\"MARK Parity\" Test has Started ...",
};

// The longest one data-path run can take while it passes, each bounded wait running out but the
// last: at every rate the write's wait, and a read per byte of the message, each waiting for its
// first character and then for the read itself; then the pause between rates. A run that fails
// ends sooner. Operations without a wait of their own (opening, settings) are not counted.
std::chrono::milliseconds LongestDataPathRun();

// The worker of one data-path run; its parameter is the dialog.
UINT DataPathTestThread(void* parameter);

// The text posted after each passing rate outside the baud-rate stage.
CString BuildRunStatusText(CQuintaraDlg* dialog);
