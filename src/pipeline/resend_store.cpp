#include "pipeline/resend_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/json.h"
#include "log/log.h"
#include "metric/sample_json.h"
#include "metric/sample_text.h"
#include "pipeline/retry.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWriteBufferSize = 4096;
// Resend files hold the samples of the whole host: only the agent reads them.
constexpr mode_t kDataFileMode = 0600;
constexpr size_t kReadBlockSize = 64 * 1024;
constexpr const char* kGrayTarget = "gray";
constexpr const char* kTextTarget = "text";

// now - stamp without overflow: names come from outside and may be any integer.
int64_t Age(int64_t now, int64_t stamp) {
  int64_t age = 0;
  if (!__builtin_sub_overflow(now, stamp, &age)) return age;
  return stamp < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A file past the retention time is removed unread. Without a retention (0 or
// below: the key is missing) nothing is: a file is removed only once it was sent.
bool RemovedUnread(int64_t age, const ResenderConfig& resend) {
  return resend.retentiontime > 0 && age > resend.retentiontime;
}

// A file name read as a decimal integer (an optional sign, then digits), with the
// error texts the agent has always logged for names that are not.
absl::StatusOr<int64_t> ParseFileName(std::string_view name) {
  auto failure = [&](std::string_view why) {
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return absl::InvalidArgumentError(fmt::format("strconv.Atoi: parsing \"{}\": {}", quoted, why));
  };
  std::string_view digits = name;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return failure("value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size()) return failure("invalid syntax");
  return value;
}

// Whether the writer may still append to a file of this age: within the split time,
// and not named in the future (after the clock was set back, such a file would
// otherwise be filled, and left unread, until the clock caught up with its name).
bool Appendable(int64_t age, int64_t split_time) { return age >= 0 && age <= split_time; }

// The entries whose name is an integer; the others are logged under `func`'s tag.
std::vector<DataFile> DataFiles(const std::vector<std::string>& names, std::string_view func) {
  std::vector<DataFile> files;
  for (const std::string& name : names) {
    const absl::StatusOr<int64_t> stamp = ParseFileName(name);
    if (!stamp.ok()) {
      log::Errorf("[cache][{}] Invalid file Name: {}, err: {}\n", func, name, stamp.status());
      continue;
    }
    files.push_back({*stamp, name});
  }
  return files;
}

// True when the open file `fd` is not empty and its last byte is not a newline.
bool EndsInCutLine(int fd) {
  struct stat st {};
  char last = '\n';
  return ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The number of lines of a file (a last line without a newline counts); 0 when it
// cannot be read.
int64_t CountLines(const std::string& path) {
  const absl::StatusOr<Fd> opened = OpenNoFollow(path, O_RDONLY);
  if (!opened.ok()) return 0;
  const int fd = opened->get();
  std::string block(kReadBlockSize, '\0');
  int64_t lines = 0;
  char last = '\n';
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    lines += std::count(block.data(), block.data() + n, '\n');
    last = block[static_cast<size_t>(n) - 1];
  }
  return lines + (last != '\n' ? 1 : 0);
}

// resend.maxsize (MiB) in bytes; no cap for 0 or less.
uint64_t CapBytes(int64_t max_mib) {
  if (max_mib <= 0 || max_mib > static_cast<int64_t>(std::numeric_limits<uint64_t>::max() >> 20)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(max_mib) << 20;
}

struct SizedFile {
  DataFile file;
  uint64_t bytes = 0;
};

// The regular files of `dir` whose name is an integer, with their sizes (a symbolic
// link is not a data file).
std::vector<SizedFile> SizedDataFiles(const std::string& dir) {
  std::vector<SizedFile> files;
  const absl::StatusOr<std::vector<std::string>> names = ListDirNames(dir);
  if (!names.ok()) {  // the batch is then written without the cap rather than not at all
    log::Errorf("[cache][limitDirSize] Find data dir err: {}\n", names.status());
    return files;
  }
  for (const std::string& name : *names) {
    const absl::StatusOr<int64_t> stamp = ParseFileName(name);
    struct stat info {};
    if (!stamp.ok() || ::lstat((dir + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back({{*stamp, name}, static_cast<uint64_t>(info.st_size)});
  }
  return files;
}

// One record line. JSON has no form for a value that is not finite: such a sample
// is written as an empty line, which the reader counts as undecodable.
std::string RecordLine(const MetricValue& sample) {
  if (!std::isfinite(sample.value)) return "\n";
  return json::Encode(sample) + "\n";
}
std::string RecordLine(const StringMetricValue& sample) { return json::Encode(sample) + "\n"; }

// A sample as a failed write names it.
std::string Described(const MetricValue& sample) { return BraceText(sample); }
std::string Described(const StringMetricValue& sample) { return json::Encode(sample); }

absl::Status DecodeLine(std::string_view line, MetricValue* sample) { return DecodeSampleText(line, sample); }
absl::Status DecodeLine(std::string_view line, StringMetricValue* sample) { return json::DecodeText(line, sample); }

}  // namespace

// ---- Writer ----

ResendStore::ResendStore(ConfigStore& config, Clock& clock) : config_(config), clock_(clock) {}

void ResendStore::Store(const std::string& dir, const std::vector<MetricValue>& batch) { StoreSamples(dir, batch); }

void ResendStore::Store(const std::string& dir, const std::vector<StringMetricValue>& batch) {
  StoreSamples(dir, batch);
}

void ResendStore::OnStored(std::function<void()> stored) { stored_ = std::move(stored); }

template <class Sample>
void ResendStore::StoreSamples(const std::string& dir, const std::vector<Sample>& batch) {
  AppendBatch(dir, batch);
  if (stored_) stored_();
}

template <class Sample>
void ResendStore::AppendBatch(const std::string& dir, const std::vector<Sample>& batch) {
  std::lock_guard lock(write_mu_);
  const auto config = config_.Get();
  const std::string name = FileNameFor(dir, UnixSeconds(clock_.Now()), config->resend.splittime);
  if (name.empty()) {
    log::Errorf("[cache][startToStore] no file to store into in {}, {} samples dropped\n", dir, batch.size());
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(batch.size());
  size_t bytes = 0;
  for (const Sample& sample : batch) bytes += lines.emplace_back(RecordLine(sample)).size();
  LimitDirSize(dir, name, bytes, config->resend.maxsize);
  AppendLines(dir + "/" + name, batch, lines);
}

std::string ResendStore::FileNameFor(const std::string& dir, int64_t now, int64_t split_time) {
  if (dir.empty()) return "";  // an unset directory would put files in "/"
  // The last name was created in one directory; another one (the gray or the text
  // directory) may not exist yet, and a name there could then not be opened.
  if (store_time_stamp_ != 0 && Appendable(Age(now, store_time_stamp_), split_time) && IsExist(dir)) {
    return std::to_string(store_time_stamp_);
  }
  return GetDataFileName(dir, now, split_time);
}

// The newest file of the directory while it is within the split time; otherwise
// (also when the directory cannot be listed, holds no integer name, or its newest
// name lies in the future) a new file named by the current second. Never a name
// that was not created or found.
std::string ResendStore::GetDataFileName(const std::string& dir, int64_t now, int64_t split_time) {
  if (!IsExist(dir)) {
    if (absl::Status made = MkdirAll(dir, kPrivateDirMode); !made.ok()) {
      log::Errorf("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, made);
      return "";
    }
  }
  const absl::StatusOr<std::vector<std::string>> names = ListDirNames(dir);
  if (!names.ok()) {
    log::Errorf("[cache][getDataFileName] Find data dir err: {}\n", names.status());
    return CreateDataFile(dir, now);
  }
  const std::vector<DataFile> files = DataFiles(*names, "getDataFileName");
  const auto newest = std::max_element(files.begin(), files.end(),
                                       [](const DataFile& a, const DataFile& b) { return a.stamp < b.stamp; });
  if (newest != files.end() && Appendable(Age(now, newest->stamp), split_time)) return newest->name;
  return CreateDataFile(dir, now);
}

// A file of that name already exists only when the clock was set back past it:
// it is kept (and appended to), never truncated.
std::string ResendStore::CreateDataFile(const std::string& dir, int64_t now) {
  const std::string name = std::to_string(now);
  const std::string path = dir + "/" + name;
  if (absl::StatusOr<Fd> fd = OpenPrivate(path, O_RDWR | O_CREAT, kDataFileMode); !fd.ok()) {
    log::Errorf("[cache][getDataFileName] Create file {} err: {}\n", path, fd.status());
    return "";
  }
  store_time_stamp_ = now;
  return name;
}

void ResendStore::LimitDirSize(const std::string& dir, const std::string& current, uint64_t incoming, int64_t max_mib) {
  const uint64_t cap = CapBytes(max_mib);
  if (cap == std::numeric_limits<uint64_t>::max()) return;
  std::vector<SizedFile> files = SizedDataFiles(dir);
  uint64_t total = 0;
  for (const SizedFile& file : files) total += file.bytes;
  // Oldest first, by the time in their names; the file about to be appended to last.
  std::stable_sort(files.begin(), files.end(), [&](const SizedFile& a, const SizedFile& b) {
    return std::pair(a.file.name == current, a.file.stamp) < std::pair(b.file.name == current, b.file.stamp);
  });
  for (const SizedFile& file : files) {
    if (total + incoming <= cap) return;
    const std::string path = dir + "/" + file.file.name;
    const int64_t lines = CountLines(path);
    if (::remove(path.c_str()) != 0) {
      if (errno == ENOENT)
        total -= file.bytes;  // delivered and removed by its reader meanwhile
      else
        log::Errorf("[cache][limitDirSize] remove file err: {}\n", PathError("remove", path, errno));
      continue;
    }
    total -= file.bytes;
    maxsize_removed_lines += lines;
    log::Warnf("[cache][limitDirSize] resend.maxsize {} MiB reached in {}, removed file: {}, lines: {}\n", max_mib, dir,
               file.file.name, lines);
  }
}

template <class Sample>
void ResendStore::AppendLines(const std::string& path, const std::vector<Sample>& batch,
                              const std::vector<std::string>& lines) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!name.empty()) SetFileWriting(name, true);
  absl::Cleanup unmark = [&] {
    if (!name.empty()) SetFileWriting(name, false);
  };
  const absl::StatusOr<Fd> opened = OpenPrivate(path, O_RDWR | O_APPEND | O_CREAT, kDataFileMode);
  if (!opened.ok()) {
    log::Errorf("[cache][storeThroughBuff] failed to open write file: {}, {} samples dropped\n", opened.status(),
                batch.size());
    return;
  }
  const int fd = opened->get();
  BufferedWriter out(fd, path, kWriteBufferSize);
  if (EndsInCutLine(fd)) {
    // A process killed in the middle of a write left half a record: end it here,
    // so that it costs only itself and not the first record appended after it.
    log::Warnf("[cache][storeThroughBuff] {} ends in a cut line, closing it before appending\n", path);
    (void)out.Write("\n");
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (absl::Status written = out.Write(lines[i]); !written.ok()) {
      log::Errorf("[cache][storeThroughBuff] Write data: {} error: {}\n", Described(batch[i]), written);
    }
  }
  if (absl::Status flushed = out.Flush(); !flushed.ok()) {
    log::Errorf("[cache][storeThroughBuff] Flush data error: {}\n", flushed);
  }
}

// ---- In-use marks ----

void ResendStore::SetFileWriting(const std::string& name, bool writing) {
  std::lock_guard lock(marks_mu_);
  const Clock::SysTime now = clock_.Now();
  std::erase_if(marks_, [&](const auto& entry) { return entry.second.expires <= now; });
  marks_[name] = Mark{writing, now + kFileMarkLife};
}

bool ResendStore::IsFileWriting(const std::string& name) {
  std::lock_guard lock(marks_mu_);
  const auto it = marks_.find(name);
  return it != marks_.end() && it->second.expires > clock_.Now() && it->second.writing;
}

// ---- Listing ----

std::vector<DataFile> ResendStore::EligibleFiles(int64_t now, const std::string& dir, size_t* data_files) {
  if (data_files) *data_files = 0;
  if (!IsExist(dir)) return {};
  const absl::StatusOr<std::vector<std::string>> names = ListDirNames(dir);
  if (!names.ok()) {
    log::Errorf("[cache][getFileNameArr] Find data dir err: {}\n", names.status());
    return {};
  }
  const auto config = config_.Get();
  std::vector<DataFile> eligible;
  std::vector<DataFile> files = DataFiles(*names, "getFileNameArr");
  if (data_files) *data_files = files.size();
  for (DataFile& file : files) {
    const int64_t age = Age(now, file.stamp);
    if (RemovedUnread(age, config->resend)) {
      const std::string path = dir + "/" + file.name;
      if (::remove(path.c_str()) != 0) {
        log::Errorf("[cache][getFileNameArr]  remove file err: {}\n", PathError("remove", path, errno));
      }
    } else if ((age > config->resend.splittime || age < 0) && !IsFileWriting(file.name)) {
      // A name in the future (the clock was set back) is never appended to again.
      eligible.push_back(std::move(file));
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const DataFile& a, const DataFile& b) { return a.stamp < b.stamp; });
  return eligible;
}

std::vector<int64_t> ResendStore::EligibleFileNames(int64_t now, const std::string& dir) {
  std::vector<int64_t> stamps;
  for (const DataFile& file : EligibleFiles(now, dir)) stamps.push_back(file.stamp);
  return stamps;
}

// ---- Reader ----

ResendReader::ResendReader(ResendStore& store, ConfigStore& config, Destinations& destinations, Clock& clock,
                           Random& random, std::string dir, ResendKind kind)
    : store_(store),
      config_(config),
      destinations_(destinations),
      clock_(clock),
      random_(random),
      dir_(std::move(dir)),
      kind_(kind) {}

bool ResendReader::Tick() {
  timespec mtime;
  if (StillEmpty(&mtime)) return false;
  // A directory that does not exist holds nothing to send: a pass would find no file.
  if (mtime.tv_sec == 0 && mtime.tv_nsec == 0 && !IsExist(dir_)) return false;
  {
    std::lock_guard lock(tick_mu_);
    pass_due_ = true;
  }
  ticked_.notify_one();
  return true;
}

void ResendReader::Run(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(tick_mu_);
      if (!ticked_.wait(lock, stop, [this] { return pass_due_; })) return;
      pass_due_ = false;
    }
    PassOnce(stop);
  }
}

bool ResendReader::StillEmpty(timespec* mtime) const {
  struct stat info {};
  *mtime = {};
  if (::stat(dir_.c_str(), &info) != 0) return false;
  *mtime = info.st_mtim;
  std::lock_guard lock(tick_mu_);
  return empty_at_ && empty_at_->tv_sec == mtime->tv_sec && empty_at_->tv_nsec == mtime->tv_nsec;
}

void ResendReader::PassOnce(std::stop_token stop) {
  // Most passes find nothing to send: a stat instead of a listing then.
  timespec mtime;
  if (StillEmpty(&mtime)) {
    last_pass_idle_ = true;
    return;
  }
  size_t data_files = 0;
  const std::vector<DataFile> files = store_.EligibleFiles(UnixSeconds(clock_.Now()), dir_, &data_files);
  // A file created within the file system's timestamp granularity of the last change
  // might leave the time unchanged, so only a time more than a second old is trusted
  // (real time: it is compared with the file system's own clock).
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = mtime.tv_sec != 0 && now.tv_sec - mtime.tv_sec >= 2;
  {
    std::lock_guard lock(tick_mu_);
    empty_at_.reset();
    if (data_files == 0 && settled) empty_at_ = mtime;
  }
  if (files.empty()) {
    last_pass_idle_ = true;
    return;
  }
  store_.latest_file_name = files.back().stamp;
  if (std::exchange(last_pass_idle_, false) && !ResumePause(stop)) return;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (stop.stop_requested() || !SendFile(dir_ + "/" + file->name, stop)) return;
  }
}

bool ResendReader::ResumePause(std::stop_token stop) {
  const int64_t jitter = config_.Get()->resend.resume_jitter;
  return jitter <= 0 || RandomPause(jitter * 1000, 1ms, stop);
}

bool ResendReader::SendFile(const std::string& path, std::stop_token stop) {
  const absl::StatusOr<Fd> opened = OpenNoFollow(path, O_RDWR);
  if (!opened.ok()) {
    log::Errorf("[cache][ReadThroughBuff]  br err: {}\n", opened.status());
    return false;
  }
  if (kind_ == ResendKind::kText) return SendSamplesOf<StringMetricValue>(path, opened->get(), stop);
  return SendSamplesOf<MetricValue>(path, opened->get(), stop);
}

template <class Sample>
bool ResendReader::SendSamplesOf(const std::string& path, int fd, std::stop_token stop) {
  // The target names the destination in the log lines: "gray", "text" or empty.
  std::string target;
  if (kind_ == ResendKind::kText)
    target = kTextTarget;
  else if (destinations_.OfResendPath(path).gray())
    target = kGrayTarget;
  FileLines lines(fd, path, kReadBlockSize);
  std::vector<Sample> chunk;
  chunk.reserve(kResendChunk);
  std::string_view line;
  while (lines.Next(&line)) {
    Sample sample;
    if (absl::Status decoded = DecodeLine(line, &sample); !decoded.ok()) {
      ++store_.unmarshal_failed_num;
      log::Errorf("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", line, decoded);
      continue;
    }
    chunk.push_back(std::move(sample));
    if (chunk.size() < kResendChunk) continue;
    if (!DeliverChunk(chunk, target, stop)) return false;
    chunk.clear();
  }
  if (!lines.status().ok()) {
    // A failing read would fail again at once: the file waits for a later pass.
    log::Errorf("[cache][ReadThroughBuff]  read file err: {}\n", lines.status());
    return false;
  }
  return FinishFile(path, chunk, target, stop);
}

template <class Sample>
bool ResendReader::DeliverChunk(const std::vector<Sample>& chunk, const std::string& target, std::stop_token stop) {
  if (SendData(chunk, target, stop)) return RandomPause(kResendPauseBound, 1s, stop);
  return PersistentSend(chunk, target, kResendPauseBound, stop);
}

template <class Sample>
bool ResendReader::FinishFile(const std::string& path, const std::vector<Sample>& rest, const std::string& target,
                              std::stop_token stop) {
  if (!SendData(rest, target, stop) && !PersistentSend(rest, target, kResendPauseBound, stop)) return false;
  if (::remove(path.c_str()) != 0) {
    log::Errorf("[cache][ReadThroughBuff]  remove file err: {}\n", PathError("remove", path, errno));
  }
  if (RandomPause(kResendPauseBound, 1s, stop)) RandomPause(1000, 1ms, stop);
  return true;
}

template <class Sample>
bool ResendReader::SendData(const std::vector<Sample>& samples, const std::string& target, std::stop_token stop) {
  // Text samples go to the main service only; numeric ones by the "gray" path rule.
  Destination& destination = target == kGrayTarget ? destinations_.gray() : destinations_.main();
  return SendWithRetries(
      destination.retries, [&](int64_t bound) { return RandomPause(bound, 1s, stop); },
      [&](int attempt) {
        if constexpr (std::is_same_v<Sample, StringMetricValue>)
          return destination.SendTexts(samples);
        else
          return destination.Send(samples, attempt);
      },
      [&](int attempt) {
        log::Errorf("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt, target);
        return true;
      });
}

template <class Sample>
bool ResendReader::PersistentSend(const std::vector<Sample>& samples, const std::string& target, int64_t bound,
                                  std::stop_token stop) {
  while (!stop.stop_requested() && !CheckLatestFileChange()) {
    if (!RandomPause(bound, 1s, stop)) return false;
    if (SendData(samples, target, stop)) return true;
  }
  return false;
}

// True once a newer eligible file than the one this pass began with has appeared.
// Always the transfer service's directory, whichever directory this reader serves.
bool ResendReader::CheckLatestFileChange() {
  const std::string dir = config_.Get()->resend.datadir;
  const std::vector<DataFile> files = store_.EligibleFiles(UnixSeconds(clock_.Now()), dir);
  return !files.empty() && files.back().stamp != store_.latest_file_name.load();
}

bool ResendReader::RandomPause(int64_t bound, std::chrono::nanoseconds unit, std::stop_token stop) {
  const int64_t n = random_.Int(bound);
  if (n <= 0) return !stop.stop_requested();
  return clock_.SleepFor(unit * n, stop);
}

}  // namespace agent::pipeline
