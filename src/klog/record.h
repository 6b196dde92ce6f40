// The scanner's offset record and the two reads of the system log it is checked
// against.
//
// The record ("kernel.record" in the log directory) holds the full text of the
// last kernel line handled, nothing else. When the log is (re)opened, the lines up
// to the one equal to that text are skipped, so a restart or a rotation does not
// raise old alarms again.
//
// Threads: plain functions; the scanner task is the only caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::klog {

inline constexpr std::string_view kRecordName = "kernel.record";
// The record's mode, set exactly whatever the umask: only the agent reads it.
inline constexpr unsigned kRecordMode = 0600;

// logdir + "/kernel.record".
std::string RecordPath(const std::string& logdir);

// The record's text; an error (logged) when it cannot be read or is empty. A
// symbolic link in place of the record is not followed ("open <path>: is a
// symbolic link, refused").
absl::StatusOr<std::string> ReadRecord(const std::string& path);
// Replaces the record's text (create, truncate, write) and sets its mode to
// kRecordMode; a failure is logged and returned. A symbolic link in place of the
// record is refused before anything is truncated.
absl::Status WriteRecord(const std::string& path, std::string_view text);

// Both reads of the system log below go through the file once, from the start,
// without a limit on line length. A read that fails (the file cannot be opened or
// read) is logged; the figure then covers the lines read so far.

// The number of lines in the file; a last line without a line end counts.
int64_t CountLines(const std::string& path);
// The 1-based number of the first line equal to `text` (line feeds at both ends of
// `text` ignored), or 0 when there is none or the read failed before it.
int64_t FindLine(const std::string& path, std::string_view text);

}  // namespace agent::klog
