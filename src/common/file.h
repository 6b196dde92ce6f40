// Line reader and small file helpers used by every reader of kernel and configuration files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent {

// Takes the next whole line of `rest` (without "\n" or "\r\n"), however long, and
// advances `rest` past it. Returns false at the end of input, with `line` empty.
// A last line without a newline is still returned.
bool ReadLine(std::string_view& rest, std::string_view* line);
// The same contract; kept as its own name for the process readers.
inline bool ReadLineNew(std::string_view& rest, std::string_view* line) { return ReadLine(rest, line); }

// True when the path's status can be read.
bool IsExist(const std::string& path);
// The whole file as text; the error reads "open <path>: <reason>" or "read <path>: <reason>".
// Replaces `content` with the whole file, reusing its capacity (a reader that
// keeps its buffer allocates nothing once it has grown); errors as ToString's,
// with `content` left empty.
absl::Status ReadFileInto(const std::string& path, std::string& content);
absl::StatusOr<std::string> ToString(const std::string& path);
// The same with leading and trailing white space removed.
absl::StatusOr<std::string> ToTrimString(const std::string& path);

// The text of an errno value, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// The fields of a line separated by runs of white space.
std::vector<std::string_view> SplitFields(std::string_view line);

// Entry names of a directory in name order, without "." and ".."; the error reads
// "open <dir>: <reason>".
absl::StatusOr<std::vector<std::string>> ListDirNames(const std::string& dir);

}  // namespace agent
