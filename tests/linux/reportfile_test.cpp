// Report files are replaced whole or not at all, even when the writer is killed in the middle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/reportfile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty folder of its own, so a test can list the folder afterwards and account
// for every file the writer left in it.
class ReportFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; clearing the folder
        // first drops what an earlier process with the same id left.
        m_dir = fs::temp_directory_path() / ("quintara-reportfile-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    // A file that cannot be opened also reads as "", so an empty result alone does not prove that
    // the file exists.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The folder holds exactly these names (no temporary file left behind).
    void ExpectFolderHolds(std::vector<std::string> names) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_dir)) found.push_back(entry.path().filename().string());
        // Directory iteration has no set order, so both lists are sorted before they are compared.
        std::sort(found.begin(), found.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(found, names);
    }

    fs::path m_dir;
};

TEST_F(ReportFile, WritesAndReplacesWhole) {
    const std::string path = Path("report.json");
    std::string error;
    ASSERT_TRUE(cli::WriteFileAtomically(path, "first\n", &error)) << error;
    EXPECT_EQ(Read(path), "first\n");
    ASSERT_TRUE(cli::WriteFileAtomically(path, "second, longer than the first\n", &error)) << error;
    EXPECT_EQ(Read(path), "second, longer than the first\n");
    // Going from 30 bytes to none would show any leftover of the longer text; the folder listing
    // below tells an empty report from a missing one.
    ASSERT_TRUE(cli::WriteFileAtomically(path, "", &error)) << error;
    EXPECT_EQ(Read(path), "");
    ExpectFolderHolds({"report.json"});
}

TEST_F(ReportFile, AWriterKilledMidWriteLeavesTheOldReport) {
    const std::string path = Path("report.json");
    std::string error;
    ASSERT_TRUE(cli::WriteFileAtomically(path, "the old report\n", &error)) << error;

    // A report large enough that the kill lands while it is being written or flushed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ignored;
        // 256u << 20 is 268,435,456 bytes.
        cli::WriteFileAtomically(path, std::string(256u << 20, 'x'), &ignored);
        // _exit keeps the forked child from running the parent's exit handlers or the remaining
        // tests. Status 0 also lets the parent tell a finished write from a killed one.
        _exit(0);
    }
    // Making the text takes a while on a busy machine: wait for the temporary file to fill.
    bool writing = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            std::error_code code;
            if (entry.path().filename() != "report.json" && fs::file_size(entry.path(), code) > 0) writing = true;
        }
        if (!writing) std::this_thread::sleep_for(200us);
    }
    // The kill and the wait come before the assertions, which return on failure: even after a
    // timeout no child outlives the test.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(writing) << "the writer never began";
    // Had the child exited by itself, the new report could already be in place and the next check
    // would say nothing about an interrupted write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before the kill";
    EXPECT_EQ(Read(path), "the old report\n");
}

TEST_F(ReportFile, WhatCannotBeWrittenIsSaidAndTouchesNothing) {
    std::string error;
    EXPECT_FALSE(cli::WriteFileAtomically(Path("missing/report.json"), "text", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;

    // A folder where the report would go is never replaced.
    fs::create_directories(m_dir / "taken");
    EXPECT_FALSE(cli::WriteFileAtomically(Path("taken"), "text", &error));
    EXPECT_TRUE(fs::is_directory(m_dir / "taken"));

    const struct {
        std::string path;
        std::string says;
    } refused[] = {
        {Path("missing/report.json"), "of the report does not exist"},
        {Path("taken"), "would be a folder"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(cli::CanWriteFileAt(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    EXPECT_TRUE(cli::CanWriteFileAt(Path("report.xml"), &error)) << error;
    // Neither the refused writes nor the checks, including the one that succeeded for report.xml,
    // may leave a file behind.
    ExpectFolderHolds({"taken"});
}

}  // namespace
