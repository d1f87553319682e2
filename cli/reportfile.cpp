#include "cli/reportfile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>

#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cli {
namespace {

namespace fs = std::filesystem;

// The temporary file beside the report: hidden, and named for this process so that two
// stations writing side by side never share one.
fs::path TemporaryPathFor(const fs::path& path) {
#if defined(_WIN32)
    const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(pid) + ".tmp");
}

#if !defined(_WIN32)
std::string Reason(int code) { return std::strerror(code); }

bool WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
#endif

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    const fs::path target(path);
    const fs::path temporary = TemporaryPathFor(target);
#if defined(_WIN32)
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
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
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
#else
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot create " + temporary.string() + ": " + Reason(errno);
        return false;
    }
    // Flushed before the rename: a rename that reaches the disk ahead of the data would leave an
    // empty report after a power cut.
    bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 && written) written = false;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = "cannot write " + path + ": " + Reason(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is durable once the folder is flushed.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#endif
}

bool CanWriteFileAt(const std::string& path, std::string* error) {
    const fs::path target(path);
    std::error_code code;
    if (path.empty() || fs::is_directory(target, code)) {
        *error = "the report " + path + " would be a folder";
        return false;
    }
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
