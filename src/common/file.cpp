/*
 * Reads, writes and opens files by system calls, turning errno into status messages that name the
 * operation and the path. Whole-file reads share one read loop, and status-returning writes share
 * WriteFully, so interrupted calls and short transfers are dealt with in one place for each. The
 * no-follow and private opens go through OpenRegular, which judges the descriptor it opened and
 * not the path. BufferedWriter and FileLines borrow both descriptor and path: they close neither,
 * and both must outlive them.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace agent {

bool ReadLine(std::string_view& rest, std::string_view* line) {
  if (rest.empty()) {
    *line = {};
    return false;
  }
  const size_t end = rest.find('\n');
  std::string_view taken = rest.substr(0, end);
  // With "a\nb" the first call leaves "b" and the second leaves nothing. A final newline therefore
  // yields no extra empty line.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  // A carriage return goes only as part of "\r\n": "a\r\nb\r" gives "a" and then "b\r".
  if (!taken.empty() && taken.back() == '\r' && end != std::string_view::npos) taken.remove_suffix(1);
  *line = taken;
  return true;
}

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// Appends everything that can be read from `fd` to `content`; on a read error
// `content` is emptied.
absl::Status ReadAllFrom(int fd, const std::string& path, std::string& content) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // A signal that interrupts the read before any data arrives is no error; the read is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      content.clear();
      return absl::InternalError("read " + path + ": " + ErrnoText(err));
    }
    return absl::OkStatus();
  }
}

}  // namespace

absl::Status ReadFileInto(const std::string& path, std::string& content) {
  content.clear();
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return absl::NotFoundError("open " + path + ": " + ErrnoText(errno));
  return ReadAllFrom(fd.get(), path, content);
}

absl::StatusOr<std::string> ToString(const std::string& path) {
  std::string content;
  if (absl::Status read = ReadFileInto(path, content); !read.ok()) return read;
  return content;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  auto content = ToString(path);
  if (!content.ok()) return content.status();
  return std::string(TrimSpace(*content));
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  for (size_t start = line.find_first_not_of(kSpace); start != std::string_view::npos;
       start = line.find_first_not_of(kSpace, start)) {
    // The last field may run to the end of the line, where the search returns npos; clamping it to
    // the size makes the next search start at the end and stop the loop.
    const size_t end = std::min(line.find_first_of(kSpace, start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

absl::StatusOr<std::vector<std::string>> ListDirNames(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    const int err = errno;  // before the message's allocations
    const std::string message = "open " + dir + ": " + ErrnoText(err);
    return err == ENOENT ? absl::NotFoundError(message) : absl::InternalError(message);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  // readdir returns entries in no set order, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

absl::Status PathError(std::string_view op, const std::string& path, int err) {
  return absl::InternalError(std::string(op) + " " + path + ": " + ErrnoText(err));
}

int WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    // A write may take only part of the data: if 3 of 10 bytes went out, the next round offers the
    // remaining 7.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

absl::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  const int err = WriteFully(fd, data.data(), data.size());
  return err == 0 ? absl::OkStatus() : PathError("write", path, err);
}

namespace {

// The refusal of what is found at `path` in place of a regular file.
absl::Status NotRegular(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return absl::PermissionDeniedError("open " + path + ": is a symbolic link, refused");
  return absl::FailedPreconditionError("open " + path + ": not a regular file, refused");
}

// The error of an open of `path` that failed with `err`: a refusal when something
// other than a regular file is there (ELOOP for a link under O_NOFOLLOW, ENXIO for
// a FIFO without a reader, EISDIR...), else the system's reason.
absl::Status OpenError(const std::string& path, int err) {
  struct stat st;
  // The type check comes before the EEXIST case, so an exclusive create that meets a symbolic link
  // reports PermissionDenied, while one that meets a regular file reports AlreadyExists.
  if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  const std::string message = "open " + path + ": " + ErrnoText(err);
  if (err == ENOENT) return absl::NotFoundError(message);
  if (err == EEXIST) return absl::AlreadyExistsError(message);
  return absl::InternalError(message);
}

// O_NONBLOCK keeps a FIFO from blocking the open; for the regular file that is
// kept it is cleared again.
absl::StatusOr<Fd> OpenRegular(const std::string& path, int flags, mode_t create_mode) {
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, create_mode));
  if (fd.get() < 0) return OpenError(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  // The type is taken from the open descriptor, so replacing the path after the open cannot change
  // the answer.
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  // Reading the flags first keeps the others, such as O_APPEND, since F_SETFL replaces the whole
  // set.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  return fd;
}

// Sets the mode of the directory just made, through a descriptor that cannot
// have followed a link put in its place meanwhile.
absl::Status SetDirMode(const std::string& path, mode_t mode) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return PathError("chmod", path, errno);
  // mkdir's mode is narrowed by the umask: 0750 under umask 077 gives 0700. fchmod ignores the
  // umask and restores 0750.
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  return absl::OkStatus();
}

// Makes the one directory `path`; OK when a directory is found there instead.
absl::Status MakeDir(const std::string& path, mode_t mode, int* err) {
  *err = 0;
  if (::mkdir(path.c_str(), mode) == 0) return SetDirMode(path, mode);
  *err = errno;
  struct stat st;
  // Covers another process making the directory first; its mode is then left alone. `*err` was
  // saved beforehand because stat may overwrite errno.
  if (*err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
  return PathError("mkdir", path, *err);
}

}  // namespace

// Tries the full path first and climbs only when a parent is missing. For "/a/b/c" with just "/a"
// present, mkdir fails with ENOENT, the recursive call makes "/a/b", and the second attempt makes
// "/a/b/c".
absl::Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? absl::OkStatus() : PathError("mkdir", path, ENOTDIR);
  }
  int err = 0;
  absl::Status made = MakeDir(path, mode, &err);
  const size_t slash = path.rfind('/');
  // Recursion stops at a single relative element or directly below the root. A failed chmod leaves
  // `err` at 0, so it is returned here and not mistaken for a missing parent.
  if (err != ENOENT || slash == std::string::npos || slash == 0) return made;
  if (absl::Status parent = MkdirAll(path.substr(0, slash), mode); !parent.ok()) return parent;
  return MakeDir(path, mode, &err);
}

absl::StatusOr<Fd> OpenNoFollow(const std::string& path, int flags) { return OpenRegular(path, flags, 0); }

absl::StatusOr<Fd> OpenPrivate(const std::string& path, int flags, mode_t mode) {
  absl::StatusOr<Fd> fd = OpenRegular(path, flags, mode);
  // The mode given to open applies only to a newly created file and is subject to the umask, so it
  // is set again on the descriptor.
  if (fd.ok() && ::fchmod(fd->get(), mode) != 0) return PathError("chmod", path, errno);
  return fd;
}

absl::StatusOr<std::string> ToStringNoFollow(const std::string& path) {
  absl::StatusOr<Fd> fd = OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  return ReadToEnd(fd->get(), path);
}

absl::StatusOr<std::string> ReadToEnd(int fd, const std::string& path) {
  std::string content;
  if (absl::Status read = ReadAllFrom(fd, path, content); !read.ok()) return read;
  return content;
}

absl::Status BufferedWriter::Write(std::string_view data) {
  // With a capacity of 10 and 6 bytes held, 5 more would make 11, so the 6 are written first and
  // the 5 are then buffered.
  if (buffer_.size() + data.size() > capacity_) {
    if (absl::Status flushed = Flush(); !flushed.ok()) return flushed;
  }
  // The buffer is empty whenever this branch is taken, so a direct write cannot overtake earlier
  // data.
  if (data.size() >= capacity_) return WriteAll(fd_, path_, data);
  buffer_.append(data);
  return absl::OkStatus();
}

// Callers must flush before letting the writer go: it has no destructor that writes out what is
// still buffered.
absl::Status BufferedWriter::Flush() {
  absl::Status written = WriteAll(fd_, path_, buffer_);
  buffer_.clear();
  return written;
}

// Searches the buffer for a newline and reads another block until one turns up or the file ends.
// With blocks of 4, "ab\ncdef" first loads "ab\nc" and yields "ab"; the next call keeps "c",
// appends "def", meets the end of the file and yields "cdef". The call after that has an empty
// remainder, for which ReadLine returns false.
bool FileLines::Next(std::string_view* line) {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos || eof_) {
      const size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
      std::string_view rest = std::string_view(buffer_).substr(start_, end - start_);
      start_ = scanned_ = end;
      return ReadLine(rest, line);
    }
    // Remembers how far the search got, so a line spanning many blocks is not searched again from
    // its start.
    scanned_ = buffer_.size();
    if (!ReadBlock()) return false;
  }
}

bool FileLines::ReadBlock() {
  // Shifts the unfinished line to the front, which is why a view returned earlier stops being
  // valid; both offsets index the buffer and must move with it.
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + block_size_);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old_size, block_size_);
  } while (n < 0 && errno == EINTR);
  // Saved before the resize and the message, which could change errno.
  const int err = errno;
  buffer_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    status_ = PathError("read", path_, err);
    return false;
  }
  // Only a read of zero bytes means the end; a short block does not.
  eof_ = n == 0;
  return true;
}

}  // namespace agent
