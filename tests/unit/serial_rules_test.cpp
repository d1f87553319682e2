// The pure rules of the runs and the port lists: progress positions, status texts, the DCB, and
// the walk of the device-name list.
#include <gtest/gtest.h>

#include <vector>

#include "app/quintaradlg.h"
#include "app/sequencetime.h"
#include "bridge/configmemory.h"
#include "lines/linetests.h"
#include "serial/datapath.h"
#include "serial/serialchannel.h"

namespace {

namespace comm = platform::comm;
namespace devices = platform::devices;

// The position is the bar's value at the start of the run plus the percentage divided by the
// number of runs in the stage, rounded down. With a start of 20, five runs and 57 percent, 57 / 5
// gives 11 and the position is 31.
TEST(RunProgressPosition, OffsetsTheRunsShareOfTheBarAndTruncates) {
    struct Case {
        std::uint8_t start, runs;
        std::uint32_t percent, position;
    } cases[] = {
        {0, 1, 14, 14}, {0, 2, 14, 7}, {0, 5, 14, 2},   {50, 2, 100, 100}, {0, 5, 85, 17},
        {20, 5, 57, 31}, {0, 2, 75, 37}, {50, 2, 57, 78}, {80, 5, 100, 100}, {0, 1, 100, 100},
    };
    CQuintaraDlg dialog;
    for (const Case& c : cases) {
        dialog.m_nProgressAtRunStart = c.start;
        dialog.m_nRunsInStage = c.runs;
        // The function reads its start and run count from the dialog, so both fields have to be
        // set before each call.
        EXPECT_EQ(RunProgressPosition(&dialog, c.percent), c.position)
            << int(c.start) << " + " << c.percent << "% of 1/" << int(c.runs);
    }
}

// Parity sub-steps 0, 1 and 7 lie just outside the ones with a text and must give an empty string,
// as must a stage that has no text of its own, such as the baud-rate stage.
TEST(BuildRunStatusText, ChoosesByStageAndRunAndNeverReadsPastTheParityTable) {
    struct Case {
        TestStage stage;
        std::uint8_t subStep;
        const wchar_t* text;
    } cases[] = {
        {StageDataBits, 2, L"Device 8 Bits Data Test Started..."},
        {StageDataBits, 3, L"Device 7 Bits Data Test Started..."},
        {StageParity, 2, L"\"NO Parity\" Test has Started ..."},
        {StageParity, 4, L"\"ODD Parity\" Test has Started ..."},
        {StageParity, 5, L"\"SPACE parity\" Test has Started ..."},
        {StageParity, 6, L"\"MARK Parity\" Test has Started ..."},
        {StageParity, 1, L""},
        {StageParity, 7, L""},
        {StageParity, 0, L""},
        {StageStopBits, 2, L"Device 1 STOP Bit Data Test Started..."},
        {StageStopBits, 3, L"Device 2 STOP Bits Data Test Started..."},
        {StageFlowControl, 3, L"Flow Control Test Started..."},
        {StageBaudRate, 1, L""},
        {StageIdle, 3, L""},
    };
    CQuintaraDlg dialog;
    for (const Case& c : cases) {
        dialog.m_nStage = c.stage;
        dialog.m_nSubStep = c.subStep;
        EXPECT_EQ(BuildRunStatusText(&dialog), c.text) << "stage " << c.stage << " sub-step " << int(c.subStep);
    }
}

TEST(LongestSequence, AddsTheLongestRunOfEveryTickedStage) {
    using std::chrono::milliseconds;
    // A rate: the 500 ms write, 12 reads of one byte each waiting 2000 ms for it and 2000 ms for
    // the read, and the 10 ms pause; seven rates.
    const milliseconds dataPath = 7 * milliseconds(500 + 12 * (2000 + 2000) + 10);
    // Worked out, one rate takes 500 + 48,000 + 10 = 48,510 ms, and seven rates take 339,570 ms.
    EXPECT_EQ(LongestDataPathRun(), dataPath);
    EXPECT_EQ(LongestLineTestRun(), milliseconds(4 * 500));
    // The wait for the bridge (its 240th presence test at 598,500 ms finding it, then 10 s), and
    // per bridge 21 requests to describe it and 15 to check it, of 5 s each, and the configuration
    // access of up to 60 s.
    const milliseconds perBridge = milliseconds((21 + 15) * 5000 + 60000);
    // One bridge adds 36 * 5000 + 60,000 = 240,000 ms to the wait, which makes 848,500 ms.
    EXPECT_EQ(LongestConfigMemoryRun(1), milliseconds(608500) + perBridge);
    // The wait for the bridges to come back is counted once; only the share per bridge doubles,
    // which makes 1,088,500 ms.
    EXPECT_EQ(LongestConfigMemoryRun(2), milliseconds(608500) + 2 * perBridge);

    // Eleven data-path runs (1 baud rate, 2 data bits, 5 parity, 2 stop bits, 1 flow control) and
    // the flow-control line test; the Y-cable line test and the configuration run when ticked.
    struct Case {
        // Each flag adds its own term to a fixed base of 11 * 339,570 + 2000 = 3,737,270 ms: the
        // Y-cable test adds 2000 ms, the configuration run adds its wait and the share of each
        // bridge.
        bool yConnection, configMemory;
        unsigned bridges;
        milliseconds longest;
    } cases[] = {
        {false, false, 0, 11 * dataPath + milliseconds(2000)},
        {true, false, 0, 11 * dataPath + milliseconds(4000)},
        {false, true, 1, 11 * dataPath + milliseconds(2000) + milliseconds(608500) + perBridge},
        {true, true, 2, 11 * dataPath + milliseconds(4000) + milliseconds(608500) + 2 * perBridge},
        {false, false, 5, 11 * dataPath + milliseconds(2000)},  // bridges count only when checked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LongestSequence(c.yConnection, c.configMemory, c.bridges), c.longest)
            << c.yConnection << c.configMemory << c.bridges;
    }
}

TEST(MakeDcb, BuildsFromZeroWithNoFlowControlAndTheLinesAsAsked) {
    LineSettings settings;
    settings.baud = 56000;
    settings.dataBits = 7;
    settings.parity = comm::MARKPARITY;
    settings.stopBits = comm::TWOSTOPBITS;
    // The expected block starts zeroed and the whole structure is compared, so a flag that MakeDcb
    // sets without being asked makes the test fail.
    comm::Dcb expected{};
    expected.DCBlength = 28;
    expected.BaudRate = 56000;
    expected.ByteSize = 7;
    expected.Parity = comm::MARKPARITY;
    expected.StopBits = comm::TWOSTOPBITS;
    EXPECT_EQ(MakeDcb(settings), expected);
    // Asking for the control lines may change the DTR and RTS fields and nothing else; the
    // remaining expectations carry over from the first comparison.
    settings.controlLines = true;
    expected.fDtrControl = comm::DTR_CONTROL_ENABLE;
    expected.fRtsControl = comm::RTS_CONTROL_ENABLE;
    EXPECT_EQ(MakeDcb(settings), expected);
}

// Signs, spaces and digits of other scripts are refused, so a text that passes consists of the
// characters 0 to 9 alone. Empty and null texts are refused as well.
TEST(IsAllDigits, NeedsAtLeastOneDigitAndNothingElse) {
    EXPECT_TRUE(CQuintaraDlg::IsAllDigits(L"0"));
    EXPECT_TRUE(CQuintaraDlg::IsAllDigits(L"0123456789"));
    for (const wchar_t* text : {L"", L"3A", L"A3", L" 3", L"3 ", L"-3", L"+3", L"\x0663" /* Arabic-Indic 3 */})
        EXPECT_FALSE(CQuintaraDlg::IsAllDigits(text)) << platform::afx::ToUtf8(text);
    EXPECT_FALSE(CQuintaraDlg::IsAllDigits(nullptr));
}

// A device layer that holds a fixed list of names and, like the system, refuses a buffer that
// cannot hold them all.
class NameList final : public devices::Devices {
public:
    // Builds the list in the layout QueryDosDevice uses: each name ends with a NUL, and one more
    // NUL closes the list. A single "COM1" thus takes 4 + 1 + 1 = 6 characters.
    explicit NameList(std::vector<std::wstring> names, bool nt = true) : m_nt(nt) {
        for (const std::wstring& name : names) m_block.insert(m_block.end(), name.begin(), name.end()), m_block.push_back(0);
        m_block.push_back(0);
    }
    bool IsNtPlatform() override { return m_nt; }
    // The size is recorded before any refusal, so failed attempts show up in sizesAsked too. A set
    // failWith wins over the size check, which lets a test report a failure whatever the buffer's
    // size. Success returns the character count with the closing NUL included.
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override {
        sizesAsked.push_back(size);
        if (failWith != 0) {
            *error = failWith;
            return 0;
        }
        if (size < m_block.size()) {
            *error = devices::ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::copy(m_block.begin(), m_block.end(), buffer);
        return static_cast<std::uint32_t>(m_block.size());
    }
    devices::HDEVNOTIFY RegisterDeviceNotification(platform::afx::HWND, const devices::DevBroadcastDeviceInterface&,
                                                   std::uint32_t) override {
        return nullptr;
    }
    bool UnregisterDeviceNotification(devices::HDEVNOTIFY) override { return false; }

    std::vector<std::uint32_t> sizesAsked;
    std::uint32_t failWith = 0;

private:
    bool m_nt;
    std::vector<wchar_t> m_block;
};

// Puts a device layer in place for one scope and takes it out again at the end. It does not own
// the layer, so it must be declared after it: locals are destroyed in reverse order, and the layer
// then outlives its installation.
struct Installed {
    explicit Installed(devices::Devices* layer) { devices::Install(layer); }
    ~Installed() { devices::Install(nullptr); }
};

TEST(EnumeratePorts, TakesComNamesWithDigitsOnlyInListOrder) {
    // The mix shows the rule: case does not matter (com12, Com7), a leading zero is dropped (COM05
    // gives 5), and names with no digits or with anything after the digits are passed over.
    NameList names({L"COM3", L"com12", L"C:", L"COM", L"COMX", L"COM3A", L"COMMAND", L"COM05", L"PhysicalDrive0", L"Com7"});
    Installed installed(&names);
    CQuintaraDlg dialog;
    // The stale 99 proves that the list is replaced, not appended to.
    std::vector<std::uint32_t> ports{99};
    EXPECT_TRUE(dialog.EnumeratePorts(ports));
    EXPECT_EQ(ports, (std::vector<std::uint32_t>{3, 12, 5, 7}));
    EXPECT_EQ(names.sizesAsked, (std::vector<std::uint32_t>{4096}));
}

TEST(EnumeratePorts, DoublesTheBufferUntilTheListFits) {
    std::vector<std::wstring> many;
    // Each name takes 10 letters, its digits and a NUL, so the names alone come to 16,500 + 4890 =
    // 21,390 characters. That is too many for 16,384 and fits in 32,768, hence four attempts.
    for (int i = 0; i < 1500; ++i) many.push_back(L"GLOBALROOT" + std::to_wstring(i));  // ~ 20000 characters
    many.push_back(L"COM9");
    NameList names(many);
    Installed installed(&names);
    CQuintaraDlg dialog;
    std::vector<std::uint32_t> ports;
    EXPECT_TRUE(dialog.EnumeratePorts(ports));
    EXPECT_EQ(ports, (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(names.sizesAsked, (std::vector<std::uint32_t>{4096, 8192, 16384, 32768}));
}

TEST(EnumeratePorts, AFailedListOrAnotherPlatformGivesNoPorts) {
    CQuintaraDlg dialog;
    std::vector<std::uint32_t> ports{1};
    {
        NameList names({L"COM1"});
        // Only a buffer that is too small is worth a retry. Any other error ends the enumeration
        // after a single query, and the old contents of the list are still cleared.
        names.failWith = 5;  // access denied
        Installed installed(&names);
        EXPECT_FALSE(dialog.EnumeratePorts(ports));
        EXPECT_TRUE(ports.empty());
        EXPECT_EQ(names.sizesAsked.size(), 1u);
    }
    {
        // With the second argument false the layer reports another platform, and the enumeration
        // must give up before it queries the device list at all.
        NameList names({L"COM1"}, false);
        Installed installed(&names);
        // Filled again because the block above left the list empty, which would make the check
        // below prove nothing.
        ports = {1};
        EXPECT_FALSE(dialog.EnumeratePorts(ports));
        EXPECT_TRUE(ports.empty());
        EXPECT_TRUE(names.sizesAsked.empty());
        EXPECT_EQ(platform::afx::GetLastError(), devices::ERROR_CALL_NOT_IMPLEMENTED);
    }
}

TEST(EnumeratePorts, AListThatNeverFitsEndsInsteadOfGrowingForever) {
    NameList names({L"COM1"});
    // Every size is now answered with "too small", so the doubling alone would never stop. The
    // last request allowed is 2^24, or 16,777,216 characters, after which the failure is reported
    // as lack of memory.
    names.failWith = devices::ERROR_INSUFFICIENT_BUFFER;
    Installed installed(&names);
    CQuintaraDlg dialog;
    std::vector<std::uint32_t> ports;
    EXPECT_FALSE(dialog.EnumeratePorts(ports));
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(names.sizesAsked.back(), 1u << 24);
    EXPECT_EQ(platform::afx::GetLastError(), devices::ERROR_OUTOFMEMORY);
}

}  // namespace
