// What every test run shares: acquiring its ports, the line settings and waits of the data path,
// and the protocol by which it reports to the dialog.
#pragma once

#include <cstdint>
#include <string>

#include "app/framework.h"
#include "app/teststage.h"
#include "platform/comm/line_settings.h"
#include "serial/channeljournal.h"

class CQuintaraDlg;

using platform::comm::LineSettings;  // the settings of one data-path exchange
using platform::comm::PortHandle;

// Owns one port for the length of a run; closes it on every way out.
class ScopedPortHandle {
public:
    ScopedPortHandle() = default;
    explicit ScopedPortHandle(PortHandle port) : m_port(port) {}
    ~ScopedPortHandle() { Close(); }
    ScopedPortHandle(const ScopedPortHandle&) = delete;
    ScopedPortHandle& operator=(const ScopedPortHandle&) = delete;

    PortHandle Get() const { return m_port; }
    bool IsOpen() const { return m_port != platform::comm::InvalidPortHandle; }
    void Reset(PortHandle port) {
        Close();
        m_port = port;
    }
    // Closes the port if one is held; the holder is empty afterwards, so nothing closes twice.
    void Close();

private:
    PortHandle m_port = platform::comm::InvalidPortHandle;
};

// The fixed waits, in milliseconds.
inline constexpr std::uint32_t WriteWaitMs = 500;
inline constexpr std::uint32_t ReceiveWaitMs = 2000;
inline constexpr std::uint32_t ReadIntervalTimeoutMs = 100;
inline constexpr std::uint32_t ReadTotalTimeoutConstantMs = 1000;
inline constexpr std::uint32_t PortQueueBytes = 4096;

// Reads the DUT's name and the partner's (from combo box `partnerComboId`: IDC_DEVICE2 or
// IDC_YCABLE_DEVICE), checks and opens them. On failure the failure is already posted and both
// holders are empty. In loopback the partner stays empty.
bool OpenTestPorts(CQuintaraDlg* dialog, int partnerComboId, ScopedPortHandle& dut,
                   ScopedPortHandle& partner);
PortHandle OpenSerialPort(const CString& name);

// The DCB the settings stand for, built from zero.
platform::comm::Dcb MakeDcb(const LineSettings& settings);
bool ApplyLineSettings(PortHandle port, const LineSettings& settings);
bool ApplyTestTimeouts(PortHandle port);
bool SetPortQueues(PortHandle port);

// Bytes written within the write wait; 0 means failure.
std::uint32_t WritePort(PortHandle port, const std::uint8_t* bytes, std::uint32_t count);
// Bytes read: 0 when no character arrives within the receive wait of arming, or the read failed.
std::uint32_t ReadPort(PortHandle port, std::uint8_t* buffer, std::uint32_t count,
                       std::uint32_t* received = nullptr);

// The run-reporting protocol.
void PostRunProgress(CQuintaraDlg* dialog, const CString& text, std::uint32_t position);
std::uint32_t RunProgressPosition(CQuintaraDlg* dialog, std::uint32_t percent);
void ReportRunFailure(CQuintaraDlg* dialog, TestStage stage);
void FinishRun(CQuintaraDlg* dialog, ScopedPortHandle& dut, ScopedPortHandle& partner);
