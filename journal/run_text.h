// A run told in lines of plain text, as a JUnit body or a log shows it.
#pragma once

#include <string>
#include <vector>

#include "journal/report_model.h"

namespace journal {

// The lines that tell what a run did, in order; `failedOnly` keeps the facts that explain a failure.
std::vector<std::string> RunLines(const RunModel& run, bool failedOnly);

// One block of the wire check in a line: its name, its verdict and what the wire showed.
std::string WireLine(const WireMeasured& measured);

// The lines one below the other.
std::string Joined(const std::vector<std::string>& lines);

}  // namespace journal
