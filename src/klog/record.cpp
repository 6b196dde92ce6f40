/*
 * Keeps the text of the last handled line on disk and finds or counts lines in a log. CountLines
 * and FindLine both run on WalkLines, which reads fixed-size blocks and hands out line parts
 * through callbacks, so memory use does not grow with the length of a line. Failures are logged
 * here, and the record functions also return them.
 */
#include "klog/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::klog {

namespace {

constexpr size_t kBlockSize = 64 * 1024;

// Walks the file's lines in blocks: `piece` gets each part of a line (a line may
// come in several parts), `end` is called at the end of every line and returns
// false to stop. Returns the error that ended the walk early, if any.
absl::Status WalkLines(const std::string& path, const std::function<void(std::string_view)>& piece,
                       const std::function<bool()>& end) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return absl::NotFoundError(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::vector<char> block(kBlockSize);
  bool open_line = false;  // bytes seen since the last line end
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    // A read interrupted by a signal is simply repeated; it is not a failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::InternalError(fmt::format("read {}: {}", path, ErrnoText(errno)));
    if (n == 0) break;
    std::string_view rest(block.data(), static_cast<size_t>(n));
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      // Delivers the last part of the line, which is empty for a blank line or when the line feed
      // opens the block.
      piece(rest.substr(0, nl));
      open_line = false;
      // A false result means the caller has what it needs, so the walk ends early with an OK
      // status.
      if (!end()) return absl::OkStatus();
      rest.remove_prefix(nl + 1);
    }
    // Keeps an unfinished line going across blocks: "ab" at the end of one and "c\n" at the start
    // of the next arrive as piece("ab"), piece("c"), end().
    if (!rest.empty()) {
      piece(rest);
      open_line = true;
    }
  }
  // Closes a last line that has no line feed, so "a\nb" and "a\nb\n" both have two lines.
  if (open_line) end();
  return absl::OkStatus();
}

void LogScanError(const absl::Status& status) {
  if (!status.ok()) log::Errorf("[sys][klog][filescaneof] scanner err: {}", status);
}

std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string RecordPath(const std::string& logdir) { return logdir + "/" + std::string(kRecordName); }

absl::StatusOr<std::string> ReadRecord(const std::string& path) {
  absl::StatusOr<std::string> text = ToStringNoFollow(path);
  // An empty record is turned into an error because FindLine would otherwise take the first blank
  // line of the log as the match.
  if (text.ok() && text->empty()) text = absl::NotFoundError(fmt::format("{} is empty", path));
  if (!text.ok())
    log::Errorf("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", text.status());
  return text;
}

absl::Status WriteRecord(const std::string& path, std::string_view text) {
  absl::StatusOr<Fd> fd = OpenPrivate(path, O_WRONLY | O_CREAT | O_TRUNC, kRecordMode);
  // A failed open goes through the same logging and return as a failed write.
  const absl::Status status = fd.ok() ? WriteAll(fd->get(), path, text) : fd.status();
  if (!status.ok()) log::Errorf("[sys][WriteDataToFile]Write data to file failed,error: {}\n", status);
  return status;
}

int64_t CountLines(const std::string& path) {
  int64_t count = 0;
  // The line contents are ignored, and returning true keeps the walk going to the end of the file.
  LogScanError(WalkLines(
      path, [](std::string_view) {},
      [&] {
        ++count;
        return true;
      }));
  return count;
}

int64_t FindLine(const std::string& path, std::string_view text) {
  // WalkLines delivers lines without their line feeds, so the wanted text must lose its outer ones
  // to compare equal.
  const std::string_view wanted = TrimLineFeeds(text);
  int64_t number = 0;
  int64_t found = 0;
  size_t matched = 0;  // bytes of `wanted` the current line agrees with so far
  bool equal = true;
  auto piece = [&](std::string_view part) {
    if (!equal) return;
    // While `equal` holds, `matched` is at most wanted.size(), so the subtraction cannot wrap. For
    // "abcd", the parts "ab" and "cd" bring `matched` to 4, while a single part "abcde" fails on
    // its length.
    equal = part.size() <= wanted.size() - matched && wanted.compare(matched, part.size(), part) == 0;
    matched += part.size();
  };
  auto end = [&] {
    ++number;
    // Agreement so far is not enough: the line "ab" agrees with "abcd" but leaves `matched` at 2.
    if (equal && matched == wanted.size()) {
      found = number;
      return false;
    }
    equal = true;
    matched = 0;
    return true;
  };
  LogScanError(WalkLines(path, piece, end));
  return found;
}

}  // namespace agent::klog
