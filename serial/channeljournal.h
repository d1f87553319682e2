// The run journal's hooks in the serial port channel: what a run's ports, settings and status
// texts tell the journal. The channel calls them; nothing of it reaches the dialog.
#pragma once

#include <cstdint>
#include <string>

#include "app/framework.h"
#include "journal/journal.h"
#include "platform/comm/line_settings.h"

class CQuintaraDlg;

using platform::comm::LineSettings;
using platform::comm::PortHandle;

// The journal of the calling worker's run, for the reports of a test station (nothing of it
// reaches the dialog): the run's stage and number are the dialog's when it is made. The ports
// OpenTestPorts opens are the run's, named by their roles; their error counters are read after
// opening and before closing, and settings a port refuses or does not keep are recorded.
// What the run keeps for the journal lives here, on the worker's stack; the thread reaches it
// through a thread_local pointer, not a thread_local with a destructor (see journal::RunScope).
class RunJournal : public journal::RunScope {
public:
    RunJournal(CQuintaraDlg* dialog, journal::RunStarted started);
    ~RunJournal();

    struct Port {
        PortHandle port = platform::comm::InvalidPortHandle;
        const char* role = "";
    };
    struct State {
        Port ports[2];           // the run's ports and their roles
        std::string lastPosted;  // the status text the run posted last
    };

private:
    State m_state;
    State* m_outer = nullptr;
};

// The journal's name and settings of the dialog's current data-path run.
journal::RunStarted DataPathRunStarted(CQuintaraDlg* dialog);


// --- the hooks the channel calls ---

// Records the opening of one of the run's ports (`slot` 0 the DUT, 1 the partner) and, when it
// is open, adopts it and reads its error counters. Call only in a recording run.
void JournalPortOpened(int slot, const char* role, const CString& name, PortHandle port, std::uint32_t osError);
// Reads the settings back after SetState and records them when the port refused them or does
// not report what was asked. Call only in a recording run.
void JournalSettingsApplied(PortHandle port, const LineSettings& settings, bool accepted, std::uint32_t osError);
// A port is about to close: one of the run's has its error counters read and is let go.
void JournalPortClosing(PortHandle port);
// A status text is posted: position 0 ends the run as failed (or interrupted), any other text is
// kept as the run's last.
void JournalStatusPosted(CQuintaraDlg* dialog, const CString& text, std::uint32_t position);
// The run has passed (or was interrupted), with the status text it posted last.
void JournalRunFinished(CQuintaraDlg* dialog);
