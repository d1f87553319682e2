// Report files that are never seen half written: a station's MES or CI server may pick a report
// up at any moment, and a run may be killed at any moment.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

// Replaces the file at `path` with `text` so that, whatever happens meanwhile (a crash, a kill,
// a full disk), the file holds either its old contents or all of the new: the text goes to a
// temporary file in the same folder, is flushed to the disk, and is renamed over `path`.
// false with the reason in *error when it could not be written; `path` is then untouched.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

// Whether a report can be written at `path`: its folder exists and takes new files, and `path`
// is not a folder. Checked before a run so that an hour of soak does not end in a lost report.
bool CanWriteFileAt(const std::string& path, std::string* error);

// The temporary file a report at `path` is written through: hidden, beside it, and named for the
// process `processId` so that two stations writing side by side never share one.
std::filesystem::path TemporaryPathFor(const std::filesystem::path& path, unsigned long processId);

}  // namespace cli
