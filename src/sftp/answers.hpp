#pragma once
// Small pieces the file commands share. Private to the sftp module.
#include <cstring>
#include <string>

namespace morvane::sftp {

// The JSON answer of a command that answers nothing.
inline const std::string kNull = "null";

// A local system call's failure, as the file commands word it.
inline std::string os_text(int err) { return std::strerror(err); }

}  // namespace morvane::sftp
