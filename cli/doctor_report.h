// How the pre-flight check's pieces print what they find: one line per check passed, per problem
// (with its fix) and per thing a check could not see. Portable, since the check of a remote port
// is the same on every system.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/doctor.h"

namespace cli::doctor {

// Prints each check's outcome as it comes and keeps the problems.
class Report {
public:
    explicit Report(std::ostream& out) : m_out(out) {}

    void Ok(const std::string& what) { m_out << "ok: " << what << "\n"; }
    // What the check could not see for itself: said, with how to see it, but no finding.
    void Unknown(const std::string& what, const std::string& fix) {
        m_out << "unknown: " << what << "\n  fix: " << fix << "\n";
    }
    // What the port's driver keeps, may ignore and cannot report: one row of the driver table.
    void DriverRow(const std::string& what) { m_out << "driver: " << what << "\n"; }
    void Problem(const std::string& problem, const std::string& fix) {
        m_out << "problem: " << problem << "\n  fix: " << fix << "\n";
        m_findings.push_back({problem, fix});
    }

    const std::vector<DoctorFinding>& Findings() const { return m_findings; }

private:
    std::ostream& m_out;
    std::vector<DoctorFinding> m_findings;
};

}  // namespace cli::doctor
