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
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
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

absl::Status ReadFileInto(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError("open " + path + ": " + ErrnoText(errno));
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      content.clear();
      return absl::InternalError("read " + path + ": " + ErrnoText(err));
    }
    break;
  }
  ::close(fd);
  return absl::OkStatus();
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
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

absl::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  const int err = WriteFully(fd, data.data(), data.size());
  return err == 0 ? absl::OkStatus() : PathError("write", path, err);
}

absl::Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? absl::OkStatus() : PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t parent_end = end;
  while (parent_end > 0 && path[parent_end - 1] != '/') --parent_end;
  if (parent_end > 1) {
    if (absl::Status parent = MkdirAll(path.substr(0, parent_end - 1)); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", path, err);
  }
  return absl::OkStatus();
}

absl::Status BufferedWriter::Write(std::string_view data) {
  if (buffer_.size() + data.size() > capacity_) {
    if (absl::Status flushed = Flush(); !flushed.ok()) return flushed;
  }
  if (data.size() >= capacity_) return WriteAll(fd_, path_, data);
  buffer_.append(data);
  return absl::OkStatus();
}

absl::Status BufferedWriter::Flush() {
  absl::Status written = WriteAll(fd_, path_, buffer_);
  buffer_.clear();
  return written;
}

bool FileLines::Next(std::string_view* line) {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos || eof_) {
      const size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
      std::string_view rest = std::string_view(buffer_).substr(start_, end - start_);
      start_ = scanned_ = end;
      return ReadLine(rest, line);
    }
    scanned_ = buffer_.size();
    if (!ReadBlock()) return false;
  }
}

bool FileLines::ReadBlock() {
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + block_size_);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old_size, block_size_);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  buffer_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    status_ = PathError("read", path_, err);
    return false;
  }
  eof_ = n == 0;
  return true;
}

}  // namespace agent
