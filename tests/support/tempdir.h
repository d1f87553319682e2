// A folder of the test's own under /tmp, removed with all in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
public:
    // `prefix` names the folder for whoever finds one left behind: /tmp/<prefix>-XXXXXX.
    explicit TempDir(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) m_path = name;
    }
    ~TempDir() {
        if (!m_path.empty()) std::filesystem::remove_all(m_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace testsupport
