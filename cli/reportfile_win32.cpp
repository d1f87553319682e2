// Windows: the report through a stream, then renamed over the old one.
#include <process.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/reportfile.h"

namespace cli {

namespace fs = std::filesystem;

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    const fs::path target(path);
    const fs::path temporary = TemporaryPathFor(target, static_cast<unsigned long>(_getpid()));
    {
        // Binary mode keeps each "\n" as it is instead of writing "\r\n". The enclosing block
        // closes the stream before the rename, which Windows may refuse while the file is open.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // One test covers opening, writing and flushing, since a stream that has failed stays
        // failed.
        if (!out) {
            *error = "cannot write " + temporary.string();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code renamed;
    fs::rename(temporary, target, renamed);  // MoveFileEx with MOVEFILE_REPLACE_EXISTING
    if (renamed) {
        *error = "cannot replace " + path + ": " + renamed.message();
        std::error_code ignored;
        // A failed removal is ignored so that the caller gets the reason of the rename.
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

}  // namespace cli
