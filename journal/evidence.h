// The evidence a run's settings have on each of its ports, from the facts the run recorded: the
// ports it opened (their adapters) and what it asked of them.
#pragma once

#include <string>
#include <vector>

#include "journal/driver_table.h"
#include "journal/report_model.h"

namespace journal {

struct PortEvidence {
    std::string role;  // "DUT", "partner", "Y-cable"
    std::string port;
    std::vector<Evidence> evidence;
};

// For each port the run opened, the evidence of each setting the run asked of it: a data-path
// run's rates (those it exchanged), data bits, parity and stop bits on both its ports, and the
// error counts where it read them; a line test's inputs on the port that read them. Nothing for
// a run that asked no setting (the configuration check). `virtualBench`: the ports are the
// virtual bench's.
// `wire` is the wire check of the run's sequence (its facts; empty when it did not run): a rate,
// or the run's framing (its data bits, parity and stop bits together), that a block of it showed
// on the wire is Proof::ShownOnWire on the DUT, whatever read-back and the driver table say; the
// block's text is the reason. The wire check times what the DUT sends, so it shows nothing of
// the partner's settings.
std::vector<PortEvidence> RunEvidence(const RunModel& run, bool virtualBench,
                                      const std::vector<const Entry*>& wire = {});

// One line per setting that nothing on its adapter shows, for the text of the reports:
// "not proven: DUT COM33 even parity is not shown on this adapter (ch341: ...); the run passed or
// failed on the dialog's rule alone". Empty when read-back proves every setting.
std::vector<std::string> NotProvenLines(const std::vector<PortEvidence>& ports, const RunModel& run);

}  // namespace journal
