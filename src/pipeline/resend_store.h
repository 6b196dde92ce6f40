// The resend store: batches that could not be delivered are appended, as JSON
// lines, to files named by their creation second in a data directory (one for the
// transfer service, one for the gray service, one for the text samples of plugins,
// <resend.datadir>_text, whose lines carry a text "Value"). A reader per directory picks up
// files no longer being filled, sends them again in chunks of 1000, removes each
// file once all of it was delivered, and removes files older than the retention
// time unread (none while resend.retentiontime is 0: a file is then removed only
// once it was sent). With resend.maxsize set, a directory never holds more than that
// many MiB of data files (unless one batch alone is larger): the oldest files are
// removed first to make room, the file being appended to last of all. With
// resend.resume_jitter set, a reader's first chunk after a pass that had nothing to
// send waits a random pause, so that a fleet does not replay in one instant.
//
// Directories are made with mode 0750 and data files opened with mode 0600, set
// exactly whatever the umask; a symbolic link in place of a data file is refused
// by the writer (the batch is dropped with an ERROR line) and by the reader.
//
// Threads: Store() is called by the send queue (under its batch lock) and by the
// courier; it takes a lock of its own, so one batch is written at a time. One reader
// task runs per directory. Shared
// state (the last file created, the in-use marks, the newest eligible name, the
// undecodable-line count) lives here and is safe for that use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/metric_value.h"
#include "pipeline/destinations.h"

namespace agent::pipeline {

inline constexpr size_t kResendChunk = 1000;
// Pauses between delivered chunks and files are drawn from 0 to 32 seconds.
inline constexpr int64_t kResendPauseBound = 33;
// An in-use mark lives this long after its last change.
inline constexpr std::chrono::hours kFileMarkLife{1};

// One entry of a data directory whose name reads as an integer.
struct DataFile {
  int64_t stamp = 0;  // the name as a number: the second the file was created
  std::string name;   // the entry's name as listed
};

class ResendStore {
 public:
  // The writer draws nothing at random: only the readers take a Random.
  ResendStore(ConfigStore& config, Clock& clock);

  // Appends the batch to the current file of `dir` (a new file once the split time
  // has passed, or when the clock was set back before the current file's name).
  // A batch that finds no file is dropped with an ERROR line. With resend.maxsize
  // set, older files are removed first (each with a WARN line) until it fits.
  void Store(const std::string& dir, const std::vector<MetricValue>& batch);
  // The same for text samples (their own directory, TextResendDir).
  void Store(const std::string& dir, const std::vector<StringMetricValue>& batch);
  // `stored` runs after every Store (the readers' timer wakes on it); set before
  // the writers start.
  void OnStored(std::function<void()> stored);

  // In-use marks, keyed by file name (shared by both directories); entries expire after an hour.
  void SetFileWriting(const std::string& name, bool writing);
  bool IsFileWriting(const std::string& name);

  // Eligible files of `dir`, oldest first: older than the split time (or named in
  // the future: the clock was set back, and the writer no longer appends to them)
  // and not being written. Files past the retention time are removed unread on the way; entries
  // whose name is not an integer are logged and left alone.
  // `data_files` (when given) receives how many data files the directory held.
  std::vector<DataFile> EligibleFiles(int64_t now, const std::string& dir, size_t* data_files = nullptr);
  // The same as creation seconds.
  std::vector<int64_t> EligibleFileNames(int64_t now, const std::string& dir);

  // Newest eligible name seen by the last reader pass (both readers share it).
  std::atomic<int64_t> latest_file_name{0};
  // Lines of resend files that did not decode.
  std::atomic<int64_t> unmarshal_failed_num{0};
  // Lines of the files removed unsent to keep a directory within resend.maxsize.
  std::atomic<int64_t> maxsize_removed_lines{0};

 private:
  struct Mark {
    bool writing = false;
    Clock::SysTime expires{};
  };

  template <class Sample>
  void StoreSamples(const std::string& dir, const std::vector<Sample>& batch);
  template <class Sample>
  void AppendBatch(const std::string& dir, const std::vector<Sample>& batch);
  // The file the batch goes to: the last one created while the split time lasts
  // (when `dir` exists: the name may have been created in another directory),
  // else one chosen in (or created in) the directory; empty when none can be had.
  std::string FileNameFor(const std::string& dir, int64_t now, int64_t split_time);
  std::string GetDataFileName(const std::string& dir, int64_t now, int64_t split_time);
  // Creates dir/<now> and makes it the current file; empty on failure.
  std::string CreateDataFile(const std::string& dir, int64_t now);
  // Removes the oldest data files of `dir` until `incoming` more bytes fit within
  // `max_mib` MiB (no cap when 0); `current`, the file about to be appended to, goes
  // last. Each removal is logged and its lines counted.
  void LimitDirSize(const std::string& dir, const std::string& current, uint64_t incoming, int64_t max_mib);
  // Appends `lines`, the encoded records of `batch`.
  template <class Sample>
  void AppendLines(const std::string& path, const std::vector<Sample>& batch, const std::vector<std::string>& lines);

  ConfigStore& config_;
  Clock& clock_;

  std::function<void()> stored_;  // set before the writers start
  std::mutex write_mu_;
  int64_t store_time_stamp_ = 0;  // the last file created by this process, 0 before the first

  std::mutex marks_mu_;
  std::map<std::string, Mark> marks_;
};

// The reader of one directory: every second, the eligible files from the newest to
// the oldest, stopping at the first that cannot be delivered in full. A stop
// request ends a pass at its next pause or send and leaves the file in place.
// The seconds come from Tick (the readers' timer, ResendTicker), so an idle reader
// costs no wake of its own.
class ResendReader {
 public:
  // Numeric files go to the destination of their path (a path that contains
  // "gray" to the gray service); text files to the main service with StringUpdate.
  ResendReader(ResendStore& store, ConfigStore& config, Destinations& destinations, Clock& clock, Random& random,
               std::string dir, ResendKind kind = ResendKind::kNumeric);

  // Asks the reader task for a pass unless the directory is still empty or does
  // not exist; never blocks (ticks that come while a pass runs ask for one more
  // pass). True when a pass was asked for: the directory may hold files.
  bool Tick();
  // The reader task: a pass after every Tick that asked for one, until `stop`.
  void Run(std::stop_token stop);
  // One pass over the directory (tests).
  void PassOnce(std::stop_token stop = {});
  // Sends one file; true when all of it was delivered and the file removed.
  bool SendFile(const std::string& path, std::stop_token stop = {});

 private:
  template <class Sample>
  bool SendSamplesOf(const std::string& path, int fd, std::stop_token stop);
  // Up to three attempts, with the retry counter raised and a pause before each repeat.
  template <class Sample>
  bool SendData(const std::vector<Sample>& samples, const std::string& target, std::stop_token stop);
  // Retries a chunk without end while no newer eligible file appears in the transfer directory.
  template <class Sample>
  bool PersistentSend(const std::vector<Sample>& samples, const std::string& target, int64_t bound,
                      std::stop_token stop);
  bool CheckLatestFileChange();
  // True when the last listing found no data file and the directory has not changed
  // since; `mtime` receives the directory's modification time (zero when unknown).
  bool StillEmpty(timespec* mtime) const;
  // Sleeps a random whole number of `unit`s below `bound`; false when stopped.
  bool RandomPause(int64_t bound, std::chrono::nanoseconds unit, std::stop_token stop);
  // The pause of resend.resume_jitter before the first chunk after an idle pass;
  // false when stopped.
  bool ResumePause(std::stop_token stop);
  // Sends a full chunk; false when the file must be given up for this pass.
  template <class Sample>
  bool DeliverChunk(const std::vector<Sample>& chunk, const std::string& target, std::stop_token stop);
  // Sends the rest of a file, removes it and pauses; false when the rest was not delivered.
  template <class Sample>
  bool FinishFile(const std::string& path, const std::vector<Sample>& rest, const std::string& target,
                  std::stop_token stop);

  ResendStore& store_;
  ConfigStore& config_;
  Destinations& destinations_;
  Clock& clock_;
  Random& random_;
  const std::string dir_;
  const ResendKind kind_;
  mutable std::mutex tick_mu_;
  std::condition_variable_any ticked_;
  bool pass_due_ = false;  // under tick_mu_
  // Modification time of the directory when a listing last found it without data
  // files; passes and ticks skip it while it stays the same. Under tick_mu_.
  std::optional<timespec> empty_at_;
  // The last pass found nothing to send (so does the reader's start); the reader's thread only.
  bool last_pass_idle_ = true;
};

}  // namespace agent::pipeline
