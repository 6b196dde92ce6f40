#include "collectors/host/read_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace agent::collectors::host {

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

namespace {

// The white space of SplitFields, tested without the per-character memchr of
// string_view::find_first_of.
bool IsFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view NextField(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && IsFieldSpace(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !IsFieldSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

}  // namespace agent::collectors::host
