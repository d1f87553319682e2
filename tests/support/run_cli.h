// Runs quintara-cli (QUINTARA_CLI, the built program) as a station would, and collects what it
// says and how it ends.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <array>
#include <cstdio>
#include <string>

namespace clitest {

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and standard error together (see RunCli)
};

// `stdoutFile` not empty: standard output goes there, and `output` is standard error alone.
#ifndef _WIN32
inline Outcome RunCli(const std::string& arguments, const std::string& stdoutFile = "") {
    const std::string command =
        std::string(QUINTARA_CLI) + " " + arguments + " 2>&1" + (stdoutFile.empty() ? "" : " >'" + stdoutFile + "'");
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) outcome.output += chunk.data();
    const int status = pclose(pipe);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}
#else
// Under wine: the build machine's path of quintara-cli.exe as wine's drive Z: shows it, run by
// cmd.exe, which takes the outer quotes off the whole line.
inline Outcome RunCli(const std::string& arguments, const std::string& stdoutFile = "") {
    std::string program = QUINTARA_CLI;
    if (!program.empty() && program[0] == '/') {
        for (char& c : program)
            if (c == '/') c = '\\';
        program = "Z:" + program;
    }
    const std::string command = "\"\"" + program + "\" " + arguments + " 2>&1" +
                                (stdoutFile.empty() ? "" : " >\"" + stdoutFile + "\"") + "\"";
    Outcome outcome;
    FILE* pipe = _popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) outcome.output += chunk.data();
    outcome.exitCode = _pclose(pipe);
    return outcome;
}
#endif

}  // namespace clitest
