#pragma once
// Replacing a small file so that readers, and the file after a crash, see either
// the old content or the new one, never a mixture.

#include <string>
#include <string_view>

namespace corvin::calibration_store::detail {

// Writes `content` to a temporary file in the directory of the file `path` ends
// at (following symbolic links), flushes it to disk and renames it over that
// file. An existing file keeps its mode; a new one gets 0666 less the umask. An
// existing file that this process may not write is refused (EACCES, EROFS).
// Throws std::system_error with the failing call's errno; whatever fails, no
// temporary file is left behind and the old file is untouched. Where the file
// system allows, the temporary file has no name until it is complete, so not
// even a process killed mid-write leaves one.
void replaceFile(const std::string& path, std::string_view content);

}  // namespace corvin::calibration_store::detail
