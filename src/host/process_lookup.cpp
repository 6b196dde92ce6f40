/*
 * Matches a regular expression against a printable one-line text built for each process.
 * FindProcessesByCommandLine compiles the pattern, lists /proc and lets ReadPgrepText fill one
 * shared buffer and string per entry; PgrepCommandLine does the formatting. The stat file is read
 * only for processes whose argument list is empty. The locale set at the start has to stay in
 * force through compiling, formatting and matching.
 */
#include "host/process_lookup.h"

#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "common/file.h"
#include "host/read_buffer.h"
#include "host/text_locale.h"

namespace agent::host {

namespace {

// Reads the first bytes of `path` into `buffer` (kPgrepCommandLineLimit bytes);
// the number read, or nothing when the file cannot be opened or read.
std::optional<size_t> ReadPrefix(const std::string& path, char* buffer) {
  // O_CLOEXEC keeps the descriptor from leaking into a child that another thread starts meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  size_t filled = 0;
  bool ok = true;
  // One read may return less than was asked for, so reading goes on until the end of the file, an
  // error or a full buffer. An interrupted read is simply repeated.
  while (filled < kPgrepCommandLineLimit) {
    const ssize_t got = ::read(fd, buffer + filled, kPgrepCommandLineLimit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return filled;
}

// The name and the state letter of a /proc/<pid>/stat text.
bool ParseNameAndState(std::string_view stat, std::string_view& name, char& state) {
  const std::optional<StatText> split = SplitStatText(stat);
  // The rest begins with the blank after the name's closing parenthesis, so the state letter is at
  // index 1 and at least two bytes are needed.
  if (!split || !split->name || split->rest.size() < 2) return false;
  name = *split->name;
  state = split->rest[1];
  return true;
}

char Shown(char c, bool utf8) {
  // The byte is compared as unsigned because plain char may be signed, which would make bytes from
  // 0x80 on negative and so less than 0x20.
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\0' || c == '\n') return ' ';
  if (byte < 0x20 || byte == 0x7f) return '?';
  if (byte >= 0x80 && !utf8) return '?';
  return c;
}

std::string ShownText(std::string_view text) {
  const bool utf8 = EnvironmentLocaleIsUtf8();
  std::string shown(text.size(), ' ');
  std::transform(text.begin(), text.end(), shown.begin(), [utf8](char c) { return Shown(c, utf8); });
  return shown;
}

struct RegexFree {
  void operator()(regex_t* regex) const {
    ::regfree(regex);
    delete regex;
  }
};
using Regex = std::unique_ptr<regex_t, RegexFree>;

absl::StatusOr<Regex> Compile(std::string_view pattern) {
  // The plain pointer owns the struct until regcomp succeeds: a failed compile must only delete
  // it, while Regex also calls regfree.
  auto regex = std::make_unique<regex_t>();
  const int error = ::regcomp(regex.get(), std::string(pattern).c_str(), REG_EXTENDED | REG_NOSUB);
  if (error != 0) {
    char message[256];
    ::regerror(error, regex.get(), message, sizeof message);
    return absl::InvalidArgumentError(message);
  }
  return Regex(regex.release());
}

// The text pgrep matches for `pid`; false when the process has gone. `buffer`
// holds kPgrepCommandLineLimit bytes.
bool ReadPgrepText(const HostPaths& paths, const std::string& pid, char* buffer, std::string& text) {
  const std::optional<size_t> length = ReadPrefix(paths.Proc(pid + "/cmdline"), buffer);
  if (!length) return false;
  const std::string_view cmdline(buffer, *length);
  if (cmdline.find_first_not_of('\0') != std::string_view::npos) {
    // The state is read only for an empty argument list, so 'R' here is just a filler.
    text = PgrepCommandLine(cmdline, "", 'R');
    return true;
  }
  absl::StatusOr<std::string> stat = ToString(paths.Proc(pid + "/stat"));
  std::string_view name;
  char state = 0;
  if (!stat.ok() || !ParseNameAndState(*stat, name, state)) return false;
  text = PgrepCommandLine("", name, state);
  return true;
}

}  // namespace

std::string PgrepCommandLine(std::string_view cmdline, std::string_view name, char state) {
  // The cut comes before the trimming, so NULs that end up last because of the cut are removed
  // too.
  cmdline = cmdline.substr(0, kPgrepCommandLineLimit);
  const size_t last = cmdline.find_last_not_of('\0');
  cmdline = last == std::string_view::npos ? std::string_view() : cmdline.substr(0, last + 1);
  if (!cmdline.empty()) return ShownText(cmdline);
  return "[" + ShownText(name) + "]" + (state == 'Z' ? " <defunct>" : "");
}

absl::StatusOr<std::vector<int32_t>> FindProcessesByCommandLine(const HostPaths& paths, std::string_view pattern) {
  ScopedEnvironmentLocale in_environment;  // multibyte characters and ranges as pgrep sees them
  absl::StatusOr<Regex> regex = Compile(pattern);
  if (!regex.ok()) return regex.status();
  absl::StatusOr<std::vector<std::string>> entries = ListDirNames(paths.Proc(""));
  if (!entries.ok()) return entries.status();
  std::vector<int32_t> pids;
  const std::unique_ptr<char[]> buffer(new char[kPgrepCommandLineLimit]);
  std::string text;
  for (const std::string& entry : *entries) {
    int32_t pid = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // Skips entries that are not wholly a number, such as "self", and numbers that do not fit a
    // pid.
    if (ec != std::errc() || end != entry.data() + entry.size()) continue;
    if (!ReadPgrepText(paths, entry, buffer.get(), text)) continue;
    // Shown has turned each NUL into a blank, so c_str() hands over the whole text.
    if (::regexec(regex->get(), text.c_str(), 0, nullptr, 0) == 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace agent::host
