// The main dialog: the home of all test state, the sequencer and the port lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "app/framework.h"
#include "app/teststage.h"
#include "res/resource.h"

class CQuintaraDlg : public CDialogEx {
public:
    explicit CQuintaraDlg(CWnd* parent = nullptr);
    ~CQuintaraDlg() override;

    enum { IDD = IDD_QUINTARA_DIALOG };

    // Members in their declared order. Workers read the sequence fields and, through calls the
    // UI thread serves, the combo boxes and check boxes.
    HICON m_hIcon = nullptr;
    HBRUSH m_hBackBrush = nullptr;
    CProgressCtrl m_progBaudRate;
    CProgressCtrl m_progDataBits;
    CProgressCtrl m_progFlowControl;
    CProgressCtrl m_progParity;
    CProgressCtrl m_progStopBits;
    CComboBox m_cbDevice1;
    CComboBox m_cbDevice2;
    CButton m_chkLoopback;
    CStatic m_picStatus;
    CStatic m_txtStatus;
    HBITMAP m_bmpFailed = nullptr;
    HBITMAP m_bmpPassed = nullptr;
    HBITMAP m_bmpRunning = nullptr;
    HBITMAP m_bmpReady = nullptr;

    // The sequence fields. m_nStage and m_bInterrupted change while a worker runs and are read
    // by it; the others are written only before the worker that reads them is started.
    std::atomic<TestStage> m_nStage{0};
    std::uint8_t m_nDataBits = 0;
    std::uint8_t m_nParity = 0;    // a DCB parity code
    std::uint8_t m_nStopBits = 0;  // a DCB stop-bits code
    std::uint8_t m_bFlowControl = 0;
    std::uint8_t m_nSubStep = 0;
    std::uint8_t m_nRunsInStage = 0;
    std::uint8_t m_nProgressAtRunStart = 0;
    std::atomic<std::int32_t> m_bInterrupted{0};

    CMFCButton m_btnRun;
    CProgressCtrl m_progConfigMemory;
    platform::devices::HDEVNOTIFY* m_pDevNotify = nullptr;
    CButton m_chkConfigMemory;
    CProgressCtrl m_progYConnection;
    CButton m_chkYCable;
    CComboBox m_cbYCableDevice;
    CStatic m_lblYCableDevice;

    // The status line's font, released when the dialog is.
    CFont m_fontStatus;
    // Serial number of the first worker thread a sequence may have: posts from older threads
    // belong to an earlier sequence.
    std::uint64_t m_nSequenceFirstThread = 0;
    // "Run Test" was pressed while the worker of a paused sequence was still finishing: the
    // first run starts once it has ended.
    bool m_bFirstRunPending = false;

    // The port lists.
    void RefreshPortLists();
    bool EnumeratePorts(std::vector<std::uint32_t>& ports);
    static bool IsAllDigits(const wchar_t* text);
    bool RegisterForDeviceChanges();

    // The bar of a stage; nullptr for StageIdle.
    CProgressCtrl* StageBar(TestStage stage);

    const MessageMap* GetMessageMap() const override;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT ctlColor);
    void OnBnClickedCancel();
    void OnBnClickedRunPause();
    LRESULT OnTestProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnTestStepDone(WPARAM wParam, LPARAM lParam);
    LRESULT OnWorkersEnded(WPARAM wParam, LPARAM lParam);
    void OnBnClickedLoopback();
    void OnBnClickedYCable();

private:
    // A private message: the workers of an earlier sequence have all ended.
    static constexpr UINT kWorkersEnded = WM_USER + 102;

    void StartFirstRun();
    // Writes the fields of the stage's next data-path run, advances the sub-step and starts it.
    void StartDataPathRun(std::uint8_t dataBits, std::uint8_t parity, std::uint8_t stopBits,
                          std::uint8_t runsInStage, CProgressCtrl& bar);
    void FinishStage();
    void ShowIdleButton();
    // True for a post that an earlier sequence's worker made while a newer sequence runs.
    bool IsStalePost() const;
    void ReleaseResources();
};

class CAboutDlg : public CDialogEx {
public:
    CAboutDlg();
    ~CAboutDlg() override;
    enum { IDD = IDD_ABOUTBOX };
    const MessageMap* GetMessageMap() const override;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
};
