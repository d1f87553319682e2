// Reading the pre-flight check's findings in tests.
#pragma once

#include <string>
#include <vector>

#include "cli/doctor.h"

namespace doctortest {

// The findings whose problem says `text`.
inline std::vector<cli::DoctorFinding> Saying(const std::vector<cli::DoctorFinding>& findings, const std::string& text) {
    std::vector<cli::DoctorFinding> found;
    for (const cli::DoctorFinding& finding : findings)
        if (finding.problem.find(text) != std::string::npos) found.push_back(finding);
    return found;
}

// All of them as text, for a failure message.
inline std::string Texts(const std::vector<cli::DoctorFinding>& findings) {
    std::string text;
    for (const cli::DoctorFinding& finding : findings) text += finding.problem + " / " + finding.fix + "\n";
    return text;
}

}  // namespace doctortest
