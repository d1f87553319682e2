// The application object: sets up the framework, runs the main dialog, ends with it.
#pragma once

#include "app/framework.h"

class CQuintaraApp : public CWinApp {
public:
    CQuintaraApp();
    BOOL InitInstance() override;

    // The ending code of the last run of the main dialog (-1: it could not be created).
    std::intptr_t LastDialogResult() const { return m_lastDialogResult; }

private:
    std::intptr_t m_lastDialogResult = 0;
};

// The one application object of the program. Defined by the program (quintara, quintara-cli),
// not by this library, as each has its own entry point around it.
extern CQuintaraApp theApp;
