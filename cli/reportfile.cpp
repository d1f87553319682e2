/*
 * Names the temporary file of a report and finds out before a run whether the report can be
 * written, by sending an empty probe file through WriteFileAtomically and removing it again.
 */
#include "cli/reportfile.h"

#include <filesystem>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

fs::path TemporaryPathFor(const fs::path& path, unsigned long processId) {
    // For out/run.xml and process 42 this gives out/.run.xml.42.tmp; staying in the same folder
    // lets a rename put it in place.
    return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(processId) + ".tmp");
}

bool CanWriteFileAt(const std::string& path, std::string* error) {
    const fs::path target(path);
    std::error_code code;
    if (path.empty() || fs::is_directory(target, code)) {
        *error = "the report " + path + " would be a folder";
        return false;
    }
    // A bare file name has an empty parent path, which means the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, code)) {
        *error = "the folder " + folder.string() + " of the report does not exist";
        return false;
    }
    // The one sure test is to make the temporary file the report will be written through.
    if (!WriteFileAtomically((folder / ("." + target.filename().string() + ".probe")).string(), "", error)) return false;
    fs::remove(folder / ("." + target.filename().string() + ".probe"), code);
    return true;
}

}  // namespace cli
