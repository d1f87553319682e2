// The program's resources: the two dialog templates with the main dialog's initial data, the
// About item's string, and the icons and status bitmaps.
#include "platform/afx/afx.h"
#include "res/resource.h"

namespace platform::afx {
namespace {

using K = WindowKind;

// Common style sets of the main dialog's controls.
constexpr DWORD kCombo = CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kSmoothBar = PBS_SMOOTH | WS_BORDER;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

ResourceTable MakeResources() {
    ResourceTable table;
    table.strings = {{IDS_ABOUTBOX, L"&About Quintara..."}};
    table.icons = {
        {IDR_MAINFRAME, 32, 32, L"application: a plug and a serial connector"},
        {IDI_RUN, 32, 32, L"run: a white play symbol in a blue disc"},
        {IDI_PAUSE, 32, 32, L"pause: a white pause symbol in a blue disc"},
    };
    table.bitmaps = {
        {IDB_FAILED, 79, 79, 24, L"red cross"},
        {IDB_PASSED, 91, 91, 24, L"green check mark"},
        {IDB_RUNNING, 90, 90, 24, L"magnifying glass"},
        {IDB_READY, 92, 92, 24, L"yellow speech bubble"},
    };

    DialogTemplate main;
    main.id = IDD_QUINTARA_DIALOG;
    main.caption = L"Halvern Serial Port Test Utility";
    main.fontFace = L"Microsoft Sans Serif";
    main.fontPoints = 8;
    main.cx = 328;
    main.cy = 300;
    main.items = {
        {K::Static, IDC_STATIC, L"Device 1 (DUT)", 12, 10, 51, 8, SS_LEFT},
        {K::Static, IDC_STATIC, L"Device 2", 33, 31, 30, 8, SS_LEFT},
        {K::ComboBox, IDC_DEVICE1, L"", 69, 8, 68, 57, kCombo},
        {K::ComboBox, IDC_DEVICE2, L"", 69, 28, 68, 57, kCombo},
        {K::CheckBox, IDC_LOOPBACK, L"Enable Loopback", 143, 10, 69, 10, kCheck | BS_LEFTTEXT},
        {K::GroupBox, IDC_STATIC, L"Device Functionality Check", 12, 65, 307, 196, BS_CENTER},
        {K::Static, IDC_STATIC, L"Baud Rate Integrity Check", 67, 82, 86, 8, SS_RIGHT},
        {K::Static, IDC_STATIC, L"UART Data Bits Check", 79, 109, 74, 8, SS_RIGHT},
        {K::Static, IDC_STATIC, L"UART Data Parity Functionality Check", 31, 136, 122, 8, SS_RIGHT},
        {K::Static, IDC_STATIC, L"UART Transaction STOP Duration Test", 35, 163, 118, 8, SS_RIGHT},
        {K::Static, IDC_STATIC, L"Data Flow Control Check", 73, 189, 80, 8, SS_RIGHT},
        {K::MfcButton, IDC_RUN_PAUSE, L"&Run Test", 243, 266, 78, 29, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {K::ProgressBar, IDC_PROG_BAUDRATE, L"", 168, 79, 134, 14, kSmoothBar},
        {K::ProgressBar, IDC_PROG_STOPBITS, L"", 168, 159, 134, 14, kSmoothBar},
        {K::ProgressBar, IDC_PROG_PARITY, L"", 168, 132, 134, 14, kSmoothBar},
        {K::ProgressBar, IDC_PROG_DATABITS, L"", 168, 105, 134, 14, kSmoothBar},
        {K::ProgressBar, IDC_PROG_FLOWCONTROL, L"", 168, 186, 134, 14, kSmoothBar},
        {K::Static, IDC_STATUS_PICTURE, L"", 221, 6, 88, 59, WS_BORDER},
        {K::Static, IDC_STATUS_TEXT, L"", 10, 275, 217, 12, SS_CENTER},
        {K::CheckBox, IDC_YCABLE, L"Enable Y Cable Check for DCD and RI", 18, 213, 135, 14, kCheck},
        {K::ProgressBar, IDC_PROG_YCONNECTION, L"", 168, 212, 134, 14, WS_BORDER},
        {K::ProgressBar, IDC_PROG_CONFIGMEMORY, L"", 168, 239, 134, 14, kSmoothBar},
        {K::CheckBox, IDC_CONFIG_MEMORY, L"Device Flash Memory Integrity Check", 24, 240, 128, 14, kCheck},
        {K::Static, IDC_YCABLE_LABEL, L"Y Cable Device", 13, 50, 50, 8, SS_LEFT},
        {K::ComboBox, IDC_YCABLE_DEVICE, L"", 69, 48, 68, 57, kCombo},
    };
    for (int combo : {IDC_DEVICE1, IDC_DEVICE2, IDC_YCABLE_DEVICE}) {
        main.comboItems.emplace_back(combo, L"COM2");
        main.comboItems.emplace_back(combo, L"COM1");
    }
    CMFCButton::Look runLook;
    runLook.imageOnLeft = true;
    runLook.autoSize = false;
    runLook.tooltipShowsFullText = true;
    runLook.style = 4;
    runLook.cursorType = 11;
    main.buttonLooks = {{IDC_RUN_PAUSE, runLook}};
    main.buttonTooltips = {{IDC_RUN_PAUSE, L"Run Test"}};
    main.buttonIcons = {{IDC_RUN_PAUSE, IDI_RUN}};

    DialogTemplate about;
    about.id = IDD_ABOUTBOX;
    about.caption = L"About Quintara";
    about.fontFace = L"MS Shell Dlg";
    about.fontPoints = 8;
    about.cx = 170;
    about.cy = 62;
    about.items = {
        {K::Static, IDC_STATIC, L"", 14, 14, 21, 20, 0x03 /* SS_ICON */},
        {K::Static, IDC_STATIC, L"Quintara, Version 1.0", 42, 14, 114, 8, SS_LEFT},
        {K::Static, IDC_STATIC, L"Serial port test utility for USB-to-UART bridges", 42, 26, 114, 8, SS_LEFT},
        {K::Button, IDOK, L"OK", 113, 41, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    };

    table.dialogs = {main, about};
    return table;
}

}  // namespace

const ResourceTable& AfxApplicationResources() {
    static const ResourceTable table = MakeResources();
    return table;
}

}  // namespace platform::afx
