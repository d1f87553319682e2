// The main dialog: set-up, window-level handlers and the About box.
#include "app/quintaradlg.h"

#include "app/quintara.h"

namespace {

// The window's erase and face colour.
constexpr COLORREF kWhite = RGB(255, 255, 255);

}  // namespace

// Without an application object there is nothing to load the icon from, and the handle stays null.
CQuintaraDlg::CQuintaraDlg(CWnd*) : CDialogEx(IDD_QUINTARA_DIALOG) {
    m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr;
}

// Covers a dialog that is destroyed without having been cancelled; after a cancel the call finds
// nothing left to release.
CQuintaraDlg::~CQuintaraDlg() { ReleaseResources(); }

// Ties each control of the dialog template to its member. The members can be used as controls only
// after this has run.
void CQuintaraDlg::DoDataExchange(CDataExchange* exchange) {
    CDialogEx::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_PROG_BAUDRATE, m_progBaudRate);
    DDX_Control(exchange, IDC_PROG_DATABITS, m_progDataBits);
    DDX_Control(exchange, IDC_PROG_FLOWCONTROL, m_progFlowControl);
    DDX_Control(exchange, IDC_PROG_PARITY, m_progParity);
    DDX_Control(exchange, IDC_PROG_STOPBITS, m_progStopBits);
    DDX_Control(exchange, IDC_DEVICE1, m_cbDevice1);
    DDX_Control(exchange, IDC_DEVICE2, m_cbDevice2);
    DDX_Control(exchange, IDC_LOOPBACK, m_chkLoopback);
    DDX_Control(exchange, IDC_STATUS_PICTURE, m_picStatus);
    DDX_Control(exchange, IDC_STATUS_TEXT, m_txtStatus);
    DDX_Control(exchange, IDC_RUN_PAUSE, m_btnRun);
    DDX_Control(exchange, IDC_PROG_CONFIGMEMORY, m_progConfigMemory);
    DDX_Control(exchange, IDC_CONFIG_MEMORY, m_chkConfigMemory);
    DDX_Control(exchange, IDC_PROG_YCONNECTION, m_progYConnection);
    DDX_Control(exchange, IDC_YCABLE, m_chkYCable);
    DDX_Control(exchange, IDC_YCABLE_DEVICE, m_cbYCableDevice);
    DDX_Control(exchange, IDC_YCABLE_LABEL, m_lblYCableDevice);
}

// The map is built on the first call and shared by all instances, which works because it holds
// member function pointers and no object. The base class map is given as the parent.
const MessageMap* CQuintaraDlg::GetMessageMap() const {
    static const MessageMap map{
        CDialogEx::GetThisMessageMap(),
        {
            msgmap::OnSysCommand(&CQuintaraDlg::OnSysCommand),
            msgmap::OnPaint(&CQuintaraDlg::OnPaint),
            msgmap::OnQueryDragIcon(&CQuintaraDlg::OnQueryDragIcon),
            msgmap::OnCtlColor(&CQuintaraDlg::OnCtlColor),
            msgmap::OnBnClicked(IDCANCEL, &CQuintaraDlg::OnBnClickedCancel),
            msgmap::OnBnClicked(IDC_RUN_PAUSE, &CQuintaraDlg::OnBnClickedRunPause),
            msgmap::OnMessage(WM_TEST_PROGRESS, &CQuintaraDlg::OnTestProgress),
            msgmap::OnMessage(WM_TEST_STEP_DONE, &CQuintaraDlg::OnTestStepDone),
            msgmap::OnBnClicked(IDC_LOOPBACK, &CQuintaraDlg::OnBnClickedLoopback),
            msgmap::OnBnClicked(IDC_YCABLE, &CQuintaraDlg::OnBnClickedYCable),
            msgmap::OnMessage(kWorkersEnded, &CQuintaraDlg::OnWorkersEnded),
        }};
    return &map;
}

BOOL CQuintaraDlg::OnInitDialog() {
    // The base call comes first because it runs the data exchange that attaches the controls used
    // below.
    CDialogEx::OnInitDialog();

    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
        CString aboutText;
        aboutText.LoadString(IDS_ABOUTBOX);
        if (!aboutText.IsEmpty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutText);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_hBackBrush = CreateSolidBrush(kWhite);

    RefreshPortLists();

    // The holder must exist before registration, which writes through it. The result is not needed
    // here: if registration fails, the dialog still opens, with the port lists as just read.
    m_pDevNotify = new platform::devices::HDEVNOTIFY(nullptr);
    RegisterForDeviceChanges();

    m_progBaudRate.SetRange(0, 100);
    m_progDataBits.SetRange(0, 100);
    m_progFlowControl.SetRange(0, 100);
    m_progParity.SetRange(0, 100);
    m_progStopBits.SetRange(0, 100);
    m_progYConnection.SetRange(0, 100);

    m_bmpReady = LoadBitmap(nullptr, IDB_READY);
    m_bmpRunning = LoadBitmap(nullptr, IDB_RUNNING);
    m_bmpFailed = LoadBitmap(nullptr, IDB_FAILED);
    m_bmpPassed = LoadBitmap(nullptr, IDB_PASSED);

    // The control's type bits are replaced as a group, since a static control shows a bitmap only
    // with the SS_BITMAP type.
    m_picStatus.ModifyStyle(SS_TYPEMASK, SS_BITMAP);
    m_picStatus.SetBitmap(m_bmpReady);
    m_picStatus.ShowWindow(SW_SHOW);

    // The Y-cable choice starts hidden and follows its check box in OnBnClickedYCable.
    m_lblYCableDevice.ShowWindow(SW_HIDE);
    m_cbYCableDevice.ShowWindow(SW_HIDE);

    // The font is a member because the control uses it without owning it, so it has to last as
    // long as the dialog.
    if (m_fontStatus.CreateFont(12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                DEFAULT_PITCH | FF_SWISS, L"Arial")) {
        m_txtStatus.SetFont(&m_fontStatus);
    }

    m_txtStatus.SetWindowText(L"Click the Start Button to Kick Start the Test");
    // The field starts as 0, which is StageBaudRate. Without this line the first click on the
    // button would be taken as a pause.
    m_nStage = StageIdle;
    return TRUE;
}

void CQuintaraDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // The system uses the low four bits of a command id itself, so they are masked off before
    // comparing: 0xF012 becomes 0xF010.
    if ((id & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialogEx::OnSysCommand(id, lParam);
    }
}

// A minimised window has no dialog face to paint, so the icon is drawn by hand; otherwise the
// framework paints.
void CQuintaraDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        RECT rect;
        GetClientRect(&rect);
        // Centres the icon, with an odd remainder rounded up: a width of 49 and an icon of 32 give
        // 18 / 2 = 9.
        const int x = static_cast<int>(rect.Width() - cxIcon + 1) / 2;
        const int y = static_cast<int>(rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

HCURSOR CQuintaraDlg::OnQueryDragIcon() { return m_hIcon; }

// The returned brush still belongs to the dialog and is freed in ReleaseResources. The dialog's
// own face is answered before the control ids are looked at; the listed controls get the same
// brush and a transparent text background, so they blend into it.
HBRUSH CQuintaraDlg::OnCtlColor(CDC* dc, CWnd* window, UINT ctlColor) {
    HBRUSH brush = CDialogEx::OnCtlColor(dc, window, ctlColor);
    if (ctlColor == CTLCOLOR_DLG) {
        dc->SetBkMode(TRANSPARENT);
        dc->SetTextColor(RGB(0, 0, 0));
        return m_hBackBrush;
    }
    const int id = window->GetDlgCtrlID();
    if (id == IDC_STATUS_TEXT || id == IDC_YCABLE_LABEL) {
        dc->SetBkMode(TRANSPARENT);
        brush = m_hBackBrush;
    }
    if (id == IDC_STATIC || id == IDC_LOOPBACK || id == IDC_CONFIG_MEMORY || id == IDC_YCABLE) {
        dc->SetBkMode(TRANSPARENT);
        brush = m_hBackBrush;
    }
    return brush;
}

// A loopback test needs no partner port, so both other port lists are disabled while the box is
// ticked.
void CQuintaraDlg::OnBnClickedLoopback() {
    const BOOL partnerUsed = m_chkLoopback.GetCheck() == BST_CHECKED ? FALSE : TRUE;
    m_cbDevice2.EnableWindow(partnerUsed);
    m_cbYCableDevice.EnableWindow(partnerUsed);
}

// Changes visibility only. Whether the Y-cable stage runs is decided in OnTestStepDone, which
// reads the box when the sequence gets there.
void CQuintaraDlg::OnBnClickedYCable() {
    const int show = m_chkYCable.GetCheck() == BST_CHECKED ? SW_SHOW : SW_HIDE;
    m_lblYCableDevice.ShowWindow(show);
    m_cbYCableDevice.ShowWindow(show);
}

void CQuintaraDlg::OnBnClickedCancel() {
    // With the stage idle, a completion post that still arrives starts no further run.
    m_nStage = StageIdle;
    // A worker still running stops at its next check point; the framework cuts its waits short
    // and keeps this object alive until it has ended.
    m_bInterrupted = 1;
    // Keeps a first run that was waiting for older workers from starting in a closing dialog.
    m_bFirstRunPending = false;
    ReleaseResources();
    CDialogEx::OnCancel();
}

// Called both on cancel and from the destructor.
void CQuintaraDlg::ReleaseResources() {
    // Each handle is released once: a second close, or the destructor after a close, finds it
    // already null.
    for (HBITMAP* bitmap : {&m_bmpReady, &m_bmpRunning, &m_bmpFailed, &m_bmpPassed}) {
        if (*bitmap != nullptr) DeleteObject(*bitmap);
        *bitmap = nullptr;
    }
    if (m_hBackBrush != nullptr) DeleteObject(m_hBackBrush);
    m_hBackBrush = nullptr;
    // The pointer is null if registration failed or was never reached. The handle is unregistered
    // before its holder is deleted, as it is read through that holder.
    if (m_pDevNotify != nullptr) {
        if (*m_pDevNotify != nullptr)
            platform::devices::Current().UnregisterDeviceNotification(*m_pDevNotify);
        delete m_pDevNotify;
        m_pDevNotify = nullptr;
    }
}

// ---- About box ----------------------------------------------------------------------------

CAboutDlg::CAboutDlg() : CDialogEx(IDD_ABOUTBOX) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* exchange) { CDialogEx::DoDataExchange(exchange); }

// The box adds no handlers of its own, so all its messages go to the base class map.
const MessageMap* CAboutDlg::GetMessageMap() const {
    static const MessageMap map{CDialogEx::GetThisMessageMap(), {}};
    return &map;
}
