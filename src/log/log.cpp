#include "log/log.h"
#include "log/capped.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "absl/status/status.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/thread_name.h"

namespace agent::log {
namespace {

constexpr size_t kQueueCapacity = 1000;
// The open file's size is read on every hundredth line only; the other lines
// cost one existence test of the file name.
constexpr uint64_t kSizeCheckEvery = 100;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultSizeMiB = 50;
// Tags by level number; 5 and 6 exist for completeness, the agent writes 1 to 4.
constexpr std::array<std::string_view, 7> kLevelTags = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                                        "[ERROR]", "[PANIC]", "[FATAL]"};

bool KnownLevel(int level) { return level >= 0 && level < static_cast<int>(kLevelTags.size()); }

// Local calendar time of `t`, and the microseconds within its second.
std::tm LocalTm(Clock::SysTime t, int64_t* micros = nullptr) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (micros != nullptr) *micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t time = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&time, &tm);
  return tm;
}

std::string_view WithNewline(std::string_view message) {
  return !message.empty() && message.back() == '\n' ? "" : "\n";
}

// Optional sign, then decimal digits, fitting in 32 bits.
absl::StatusOr<int64_t> ParseInt32(const std::string& text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool digits_only = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) return absl::InvalidArgumentError(fmt::format("parse idx \"{}\": invalid syntax", text));
  std::string_view signed_text = text;
  if (signed_text[0] == '+') signed_text.remove_prefix(1);  // from_chars takes "-" but not "+"
  int32_t value = 0;
  const auto result = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (result.ec != std::errc()) {
    return absl::OutOfRangeError(fmt::format("parse idx \"{}\": value out of range", text));
  }
  return value;
}

// Where and how a rotating logger names its files, with the defaults applied.
struct Settings {
  std::string dir;
  std::string prefix;
  std::string suffix;
  int64_t size_bytes = 0;
};

Settings Normalise(const Options& options) {
  Settings s;
  s.dir = options.dir.empty() ? "log" : options.dir;
  if (s.dir.back() == '/') s.dir.pop_back();
  s.prefix = options.prefix.empty() ? "weft_" : options.prefix;
  s.suffix = options.suffix.empty() ? ".log" : options.suffix;
  const int64_t mib = options.size_mib > 0 ? options.size_mib : kDefaultSizeMiB;
  s.size_bytes = mib > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max() : mib * kMiB;
  return s;
}

// Creates the directory with its parents (kPrivateDirMode) and opens `path` for
// appending, with mode kLogFileMode; a symbolic link in its place is refused.
absl::StatusOr<Fd> OpenLogFile(const std::string& dir, const std::string& path) {
  if (!dir.empty()) {
    if (absl::Status made = MkdirAll(dir, kPrivateDirMode); !made.ok()) return made;
  }
  return OpenPrivate(path, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode);
}

// True when `path` names a regular file itself (not through a symbolic link).
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ModifiedNotBefore(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// Index to start with: that of today's newest file (on equal times the later name),
// plus one when that file is already larger than the limit; 0 without such a file.
absl::StatusOr<int64_t> StartIndex(const Settings& s, Clock::SysTime now) {
  const std::string pattern = TodayLogPrefix(s.dir, s.prefix, now) + "*";
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    ::globfree(&found);
    return absl::InvalidArgumentError(fmt::format("glob {}: syntax error in pattern", pattern));
  }
  std::string newest;
  struct stat newest_stat {};
  for (size_t i = 0; rc == 0 && i < found.gl_pathc; ++i) {  // glob lists names in sorted order
    struct stat st {};
    if (::stat(found.gl_pathv[i], &st) != 0) continue;
    if (newest.empty() || ModifiedNotBefore(st, newest_stat)) {
      newest = found.gl_pathv[i];
      newest_stat = st;
    }
  }
  ::globfree(&found);
  if (newest.empty()) return 0;
  const int64_t idx = ParseIdx(newest, s.dir, s.prefix, s.suffix).value_or(0);
  return newest_stat.st_size > s.size_bytes ? idx + 1 : idx;
}

}  // namespace

int LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string FormatHeader(Clock::SysTime t, int level) {
  int64_t micros = 0;
  const std::tm tm = LocalTm(t, &micros);
  return fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros, KnownLevel(level) ? kLevelTags[level] : "");
}

std::string FormatLine(Clock::SysTime t, int level, std::string_view message) {
  std::string line = FormatHeader(t, level);
  line += message;
  if (!message.empty()) line += WithNewline(message);
  return line;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, Clock::SysTime t,
                    int64_t idx) {
  return fmt::format("{}{}{}", TodayLogPrefix(dir, prefix, t), idx, suffix);
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, Clock::SysTime t) {
  const std::tm tm = LocalTm(t);
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                                 std::string_view suffix) {
  const bool in_dir = dir.empty() || name.find(dir) != std::string_view::npos;
  if (!in_dir || name.size() < dir.size() + 1) return absl::InvalidArgumentError("invalid log filename");
  const std::string base(name.substr(dir.size() + 1));
  // Prefix and suffix are joined into the pattern as they are, so their characters act as pattern characters.
  const RE2 pattern(fmt::format("{}[0-9]{{8}}(.*){}", prefix, suffix), RE2::Quiet);
  if (!pattern.ok()) return absl::InvalidArgumentError("parse idx failed: " + pattern.error());
  std::string idx;
  if (!RE2::PartialMatch(base, pattern, &idx)) return absl::InvalidArgumentError("parse idx failed: invalid format");
  return ParseInt32(idx);
}

// ---- RotatingLogger ----

struct RotatingLogger::Impl {
  Impl(Settings s, Clock& c, int initial_level, int64_t start_idx, Fd start_fd, std::string start_path)
      : settings(std::move(s)),
        clock(c),
        level(initial_level),
        fd(std::move(start_fd)),
        idx(start_idx),
        path(std::move(start_path)) {}

  void Start() {
    writer = NamedThread("log", [this](std::stop_token stop) { WriterLoop(stop); });
  }
  void Push(std::string line);
  void Flush();
  void Close();

  // Writer thread: takes lines in queue order until stopped with an empty queue.
  void WriterLoop(std::stop_token stop);
  bool NextLine(std::stop_token stop, std::string* line);
  void CheckRotation();
  void SwitchTo(const std::string& name);
  void ReportRefused(const std::string& name, const absl::Status& status);
  std::string CurrentPath() const {
    std::lock_guard lock(path_mu);
    return path;
  }

  const Settings settings;
  Clock& clock;
  std::atomic<int> level;
  std::array<std::atomic<int64_t>, kLevelTags.size()> lines_at{};

  // The queue between callers and the writer thread.
  std::mutex mu;
  std::condition_variable not_full;       // callers wait here while 1000 lines are queued
  std::condition_variable_any not_empty;  // the writer waits here
  std::condition_variable drained;        // Flush waits here
  std::deque<std::string> queue;
  int64_t queued = 0;
  int64_t written = 0;
  bool closed = false;

  // Owned by the writer thread; `path` is also read by CurrentFile under `path_mu`.
  Fd fd;
  std::string refused;  // the last name that could not be opened, reported once
  int64_t idx;
  uint64_t count = 0;
  mutable std::mutex path_mu;
  std::string path;

  std::mutex close_mu;
  std::jthread writer;
};

void RotatingLogger::Impl::Push(std::string line) {
  std::unique_lock lock(mu);
  not_full.wait(lock, [&] { return closed || queue.size() < kQueueCapacity; });
  if (closed) return;  // a retired logger drops what still reaches it
  queue.push_back(std::move(line));
  ++queued;
  lock.unlock();
  not_empty.notify_one();
}

void RotatingLogger::Impl::Flush() {
  std::unique_lock lock(mu);
  drained.wait(lock, [&] { return written == queued; });
}

void RotatingLogger::Impl::Close() {
  std::lock_guard close_lock(close_mu);
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  not_full.notify_all();
  writer.request_stop();
  if (writer.joinable()) writer.join();
}

bool RotatingLogger::Impl::NextLine(std::stop_token stop, std::string* line) {
  std::unique_lock lock(mu);
  not_empty.wait(lock, stop, [&] { return !queue.empty(); });
  if (queue.empty()) return false;  // stopped and drained
  *line = std::move(queue.front());
  queue.pop_front();
  not_full.notify_one();
  return true;
}

void RotatingLogger::Impl::WriterLoop(std::stop_token stop) {
  std::string line;
  while (NextLine(stop, &line)) {
    CheckRotation();
    (void)WriteFully(fd.get(), line.data(), line.size());  // a logger cannot report its own failure
    {
      std::lock_guard lock(mu);
      ++written;
    }
    drained.notify_all();
  }
  fd.Close();
}

// Every hundredth line: move to the next index once the open file reached the limit.
// Other lines: when today's name for the current index is missing (removed, or the
// date changed), open it; a name that is not a regular file (a link put in its
// place) is tried too, and refused. The index is kept across days.
void RotatingLogger::Impl::CheckRotation() {
  ++count;
  if (count % kSizeCheckEvery != 0) {
    const std::string name = LogName(settings.dir, settings.prefix, settings.suffix, clock.Now(), idx);
    if (!IsRegularFile(name)) SwitchTo(name);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < settings.size_bytes) return;
  ++idx;
  SwitchTo(LogName(settings.dir, settings.prefix, settings.suffix, clock.Now(), idx));
}

void RotatingLogger::Impl::SwitchTo(const std::string& name) {
  absl::StatusOr<Fd> opened = OpenLogFile(settings.dir, name);
  if (!opened.ok()) {
    ReportRefused(name, opened.status());
    return;  // writing goes on into the current file
  }
  fd = *std::move(opened);
  refused.clear();
  std::lock_guard lock(path_mu);
  path = name;
}

// A logger cannot log its own failure: the standard-error log (the crash file
// after start-up) gets one line per name that cannot be opened.
void RotatingLogger::Impl::ReportRefused(const std::string& name, const absl::Status& status) {
  if (name == refused) return;
  refused = name;
  StderrLine(__FILE__, __LINE__,
             fmt::format("[ERROR][log][switchFile] {}; lines go on into {}", status.message(), CurrentPath()));
}

absl::StatusOr<std::unique_ptr<RotatingLogger>> RotatingLogger::Open(const Options& options, Clock& clock) {
  Settings settings = Normalise(options);
  const auto now = clock.Now();
  const absl::StatusOr<int64_t> idx = StartIndex(settings, now);
  if (!idx.ok()) return idx.status();
  std::string path = LogName(settings.dir, settings.prefix, settings.suffix, now, *idx);
  absl::StatusOr<Fd> fd = OpenLogFile(settings.dir, path);
  if (!fd.ok()) return fd.status();
  const int level = LevelFromName(options.level.empty() ? "DEBUG" : options.level);
  auto impl = std::make_unique<Impl>(std::move(settings), clock, level, *idx, *std::move(fd), std::move(path));
  impl->Start();
  return std::unique_ptr<RotatingLogger>(new RotatingLogger(std::move(impl)));
}

RotatingLogger::RotatingLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RotatingLogger::~RotatingLogger() { Close(); }

void RotatingLogger::Close() { impl_->Close(); }

void RotatingLogger::Write(int level, std::string_view message) {
  if (level < impl_->level.load(std::memory_order_relaxed)) return;
  const auto now = impl_->clock.Now();
  if (KnownLevel(level)) impl_->lines_at[level].fetch_add(1, std::memory_order_relaxed);
  impl_->Push(FormatLine(now, level, message));
}

void RotatingLogger::SetLevel(int level) { impl_->level.store(level, std::memory_order_relaxed); }

int RotatingLogger::level() const { return impl_->level.load(std::memory_order_relaxed); }

const std::string& RotatingLogger::prefix() const { return impl_->settings.prefix; }

int64_t RotatingLogger::LinesAt(int level) const {
  return KnownLevel(level) ? impl_->lines_at[level].load(std::memory_order_relaxed) : 0;
}

void RotatingLogger::Flush() { impl_->Flush(); }

std::string RotatingLogger::CurrentFile() const { return impl_->CurrentPath(); }

// ---- The process-wide logger ----

namespace {

// Every logger InitLogger ever made, the current one last. Retired loggers are
// closed but never freed, and the state itself is never destroyed: other threads
// may log up to the last instant of the process.
struct GlobalState {
  std::mutex mu;
  std::atomic<RotatingLogger*> current{nullptr};
  std::vector<std::unique_ptr<RotatingLogger>> all;
};

GlobalState& Globals() {
  static auto* state = new GlobalState;
  return *state;
}

void InstallLocked(GlobalState& g, std::unique_ptr<RotatingLogger> logger) {
  g.all.push_back(std::move(logger));
  g.current.store(g.all.back().get(), std::memory_order_release);
}

[[noreturn]] void ExitWithoutLogger(const absl::Status& status) {
  fmt::print("Init Logger fail: {}\n", std::string(status.message()));
  std::fflush(nullptr);
  std::_Exit(255);
}

}  // namespace

absl::Status ReplaceLogger(const Options& options, Clock& clock) {
  GlobalState& g = Globals();
  std::lock_guard lock(g.mu);
  // The retired logger writes what it has queued before the new one picks
  // today's newest file again, so a reload keeps appending in order.
  RotatingLogger* old = g.current.load();
  if (old) old->Flush();
  auto logger = RotatingLogger::Open(options, clock);
  if (!logger.ok()) return logger.status();
  InstallLocked(g, *std::move(logger));
  if (old) old->Close();
  return absl::OkStatus();
}

void InitLogger(const Options& options, Clock& clock) {
  if (const absl::Status status = ReplaceLogger(options, clock); !status.ok()) ExitWithoutLogger(status);
}

RotatingLogger& Global() {
  GlobalState& g = Globals();
  if (RotatingLogger* current = g.current.load(std::memory_order_acquire)) return *current;
  std::lock_guard lock(g.mu);
  if (g.current.load() == nullptr) {
    auto logger = RotatingLogger::Open(Options{}, RealClock());
    if (!logger.ok()) ExitWithoutLogger(logger.status());
    InstallLocked(g, *std::move(logger));
  }
  return *g.current.load();
}

void SetLogLevel(std::string_view name) { Global().SetLevel(LevelFromName(name)); }

std::string Prefix() { return Global().prefix(); }

void Output(int level, std::string_view message) { Global().Write(level, message); }

// ---- Standard-error logs ----

namespace {

std::mutex& StderrMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(StderrMutex());
  (void)WriteFully(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string FormatStderrLine(Clock::SysTime t, std::string_view file, int line, std::string_view message) {
  const std::tm tm = LocalTm(t);
  const size_t slash = file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, base, line, message, WithNewline(message));
}

void StderrLine(const char* file, int line, std::string_view message) {
  WriteStderr(FormatStderrLine(RealClock().Now(), file, line, message));
}

void StderrFatal(const char* file, int line, std::string_view message) {
  StderrLine(file, line, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string Capped(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  return fmt::format("{} ...({} bytes cut)", text.substr(0, kLoggedTextLimit), text.size() - kLoggedTextLimit);
}

}  // namespace agent::log
