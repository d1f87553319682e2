// Linux: the report through open, write, fsync and rename, and the folder flushed after.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/reportfile.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    const fs::path target(path);
    const fs::path temporary = TemporaryPathFor(target, static_cast<unsigned long>(getpid()));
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
}

}  // namespace cli
