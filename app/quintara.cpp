/*
 * Sets up the common controls, control container, visual manager and registry key, then runs the
 * main dialog modally from within InitInstance and keeps its ending code for LastDialogResult.
 */
#include "app/quintara.h"

#include "app/quintaradlg.h"

CQuintaraApp::CQuintaraApp() : CWinApp(nullptr) {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

BOOL CQuintaraApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    // Exists for as long as the dialog runs and is deleted after it.
    auto* shellManager = new CShellManager;
    CMFCVisualManager::SetDefaultManager<CMFCVisualManagerWindows>();

    SetRegistryKey(L"Local AppWizard-Generated Applications");

    CQuintaraDlg dialog;
    m_pMainWnd = &dialog;
    m_lastDialogResult = dialog.DoModal();
    if (m_lastDialogResult == -1) {
        OutputDebugStringW(L"Warning: dialog creation failed, so application is terminating unexpectedly.\n");
        OutputDebugStringW(L"Warning: if you are using MFC controls on the dialog, you cannot #define _AFX_NO_MFC_CONTROLS_IN_DIALOGS.\n");
    }
    // The dialog is a local object, so the pointer must not outlive this function.
    m_pMainWnd = nullptr;

    delete shellManager;
    // No message loop of the framework's own: the dialog has run.
    return FALSE;
}
