// File helpers: line readers, whole-file reads, writes that finish, directories,
// and the private files and directories the agent makes where it is configured to.
//
// Private files: the agent runs as root and writes into directories named by its
// configuration (logs, the crash file, the kernel-log record, resend files, plugin
// downloads), which may be writable by others by mistake. Every file there is opened
// through OpenPrivate or OpenNoFollow: a symbolic link in place of the file is
// refused, never followed, and the mode of a file is set exactly with fchmod on the
// open descriptor. The process umask is never changed (so commands the agent starts
// keep the umask it was given); it cannot widen or narrow these modes either.
//
// Threads: plain functions; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/fd.h"

namespace agent {

// Takes the next whole line of `rest` (without "\n" or "\r\n"), however long, and
// advances `rest` past it. Returns false at the end of input, with `line` empty.
// A last line without a newline is still returned.
bool ReadLine(std::string_view& rest, std::string_view* line);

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
// "open <dir>: <reason>" and is NotFound only when the directory does not exist.
absl::StatusOr<std::vector<std::string>> ListDirNames(const std::string& dir);

// A file-system error as the agent logs it: "<op> <path>: <reason>".
absl::Status PathError(std::string_view op, const std::string& path, int err);

// Writes all of `size` bytes to `fd`, again after an interruption. 0, or the errno
// of the write that failed (EIO when nothing could be written). It allocates
// nothing, so a signal handler may call it.
int WriteFully(int fd, const char* data, size_t size);
// The same with the error as "write <path>: <reason>".
absl::Status WriteAll(int fd, const std::string& path, std::string_view data);

// Directories the agent makes for its files: group members may read, nobody else.
inline constexpr mode_t kPrivateDirMode = 0750;

// Creates `path` and its missing parents, each with exactly `mode` (set through an
// O_DIRECTORY | O_NOFOLLOW descriptor after mkdir, whatever the umask); existing
// directories are left as they are. The error names the element that could not be
// made: "mkdir <element>: <reason>" (or "chmod <element>: <reason>").
absl::Status MkdirAll(const std::string& path, mode_t mode);

// Opens a file that is already there with `flags` (no O_CREAT) plus O_NOFOLLOW and
// O_CLOEXEC. A symbolic link is refused ("open <path>: is a symbolic link, refused",
// PermissionDenied) and so is anything else but a regular file ("open <path>: not
// a regular file, refused"; a FIFO does not block the open). Other errors read
// "open <path>: <reason>", NotFound for a missing file, AlreadyExists for O_EXCL.
absl::StatusOr<Fd> OpenNoFollow(const std::string& path, int flags);
// The same, creating the file when `flags` hold O_CREAT, then sets its mode to
// exactly `mode` with fchmod (also the mode of a file that was there before):
// "chmod <path>: <reason>" when that fails.
absl::StatusOr<Fd> OpenPrivate(const std::string& path, int flags, mode_t mode);
// The whole file as text, read through OpenNoFollow; errors as OpenNoFollow's, or
// "read <path>: <reason>".
absl::StatusOr<std::string> ToStringNoFollow(const std::string& path);
// Everything that can still be read from `fd`; the error reads "read <path>: <reason>".
absl::StatusOr<std::string> ReadToEnd(int fd, const std::string& path);

// Appends to an open file through a buffer of `capacity` bytes; larger writes go
// straight through.
class BufferedWriter {
 public:
  BufferedWriter(int fd, const std::string& path, size_t capacity) : fd_(fd), path_(path), capacity_(capacity) {}

  absl::Status Write(std::string_view data);
  // Writes what is buffered; a failed write loses it.
  absl::Status Flush();

 private:
  int fd_;
  const std::string& path_;
  size_t capacity_;
  std::string buffer_;
};

// Whole lines of an open file, however long, read in blocks of `block_size`. A last
// line without a newline (a record cut short by a crash) is returned too.
class FileLines {
 public:
  FileLines(int fd, const std::string& path, size_t block_size) : fd_(fd), path_(path), block_size_(block_size) {}

  // The next line, valid until the next call; false at the end or on a read error.
  bool Next(std::string_view* line);
  // The read error that ended the lines: "read <path>: <reason>".
  const absl::Status& status() const { return status_; }

 private:
  // Drops the lines already taken and appends the next block; false on a read error.
  bool ReadBlock();

  int fd_;
  const std::string& path_;
  size_t block_size_;
  std::string buffer_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // bytes from start_ on already searched for a newline
  bool eof_ = false;
  absl::Status status_;
};

}  // namespace agent
