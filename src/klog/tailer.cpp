#include "klog/tailer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "log/log.h"

namespace agent::klog {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
// Events on the directory that concern the followed name.
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events on the open file, wherever it has been moved.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

std::string DirectoryOf(const std::string& path) {
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  return directory.empty() ? std::string(".") : directory.string();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One run of the tailer: the descriptors, the open file and the position in it.
class Follower {
 public:
  Follower(std::string path, Clock& clock, const LineHandler& handler, std::stop_token stop)
      : path_(std::move(path)),
        directory_(DirectoryOf(path_)),
        name_(std::filesystem::path(path_).filename().string()),
        clock_(clock),
        handler_(handler),
        stop_(std::move(stop)) {}
  ~Follower() {
    CloseFd(file_);
    CloseFd(inotify_);
    CloseFd(wake_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  absl::Status Setup() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return absl::InternalError(fmt::format("inotify_init1: {}", ErrnoText(errno)));
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return absl::InternalError(fmt::format("eventfd: {}", ErrnoText(errno)));
    return absl::OkStatus();
  }

  void Run() {
    // A stop request wakes the wait below.
    std::stop_callback wake_on_stop(stop_, [this] {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof(one));
    });
    while (!stop_.stop_requested()) {
      if (directory_watch_ < 0) WatchDirectory();
      Check();
      if (directory_watch_ < 0) {
        if (!clock_.SleepFor(FileTailer::kDirectoryRetry, stop_)) return;
        continue;
      }
      if (!WaitForChange()) return;
    }
  }

 private:
  void WatchDirectory() {
    directory_watch_ = ::inotify_add_watch(inotify_, directory_.c_str(), kDirectoryEvents | IN_ONLYDIR);
    if (directory_watch_ >= 0) {
      directory_missing_logged_ = false;
      return;
    }
    if (!directory_missing_logged_) {
      log::Warnf("[sys][CollectKernelLog] Tail file, watch {} failed, retry every second: {}\n", directory_,
                 ErrnoText(errno));
      directory_missing_logged_ = true;
    }
  }

  // Reads what is new, and moves to a new file when the path names another one.
  void Check() {
    if (file_ < 0 && !Open()) return;
    ReadAvailable();
    struct stat open_file {};
    if (::fstat(file_, &open_file) != 0 || open_file.st_size < offset_) {
      Reopen();  // truncated
      return;
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) return;  // moved away or deleted: wait for the next file
    if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) Reopen();
  }

  bool Open() {
    file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_ < 0) {
      // Written once per kind of failure: every write to the file would repeat it.
      const int error = errno;
      if (error != ENOENT && error != last_open_error_) {
        log::Warnf("[sys][CollectKernelLog] Tail file, open {} failed: {}\n", path_, ErrnoText(error));
      }
      last_open_error_ = error;
      return false;
    }
    last_open_error_ = 0;
    offset_ = 0;
    line_number_ = 0;
    pending_.clear();
    if (file_watch_ >= 0) ::inotify_rm_watch(inotify_, file_watch_);
    file_watch_ = ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
    return true;
  }

  // Finishes the current file (its last line too) and opens the path again.
  void Reopen() {
    ReadAvailable();
    if (!pending_.empty()) {
      std::string last = std::move(pending_);
      pending_.clear();
      Deliver(last);
    }
    CloseFd(file_);
    if (Open()) ReadAvailable();
  }

  void ReadAvailable() {
    while (!stop_.stop_requested()) {
      const ssize_t n = ::read(file_, block_.data(), block_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) log::Warnf("[sys][CollectKernelLog] Tail file, read {} failed: {}\n", path_, ErrnoText(errno));
      if (n <= 0) return;
      offset_ += n;
      Consume(std::string_view(block_.data(), static_cast<size_t>(n)));
    }
  }

  void Consume(std::string_view data) {
    for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      if (pending_.empty()) {
        Deliver(data.substr(0, nl));
      } else {
        pending_.append(data.substr(0, nl));
        std::string line = std::move(pending_);
        pending_.clear();
        Deliver(line);
      }
      data.remove_prefix(nl + 1);
    }
    pending_.append(data);
  }

  void Deliver(std::string_view line) { handler_(line, ++line_number_); }

  // Blocks until an event that may concern the file; false when stopped.
  bool WaitForChange() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (stop_.stop_requested()) return false;
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        log::Errorf("[sys][CollectKernelLog] Tail file, wait failed: {}\n", ErrnoText(errno));
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (DrainEvents()) return true;
    }
  }

  // Reads every queued event; true when one of them may concern the file.
  bool DrainEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return relevant;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        relevant |= Concerns(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  bool Concerns(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;  // events were lost: look anyway
    if (event.wd == file_watch_) {
      if (event.mask & IN_IGNORED) file_watch_ = -1;
      return true;
    }
    if (event.wd != directory_watch_) return false;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The directory itself went away: watch the path's directory again.
      if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, directory_watch_);
      directory_watch_ = -1;
      return true;
    }
    return event.len > 0 && name_ == event.name;
  }

  const std::string path_;
  const std::string directory_;
  const std::string name_;
  Clock& clock_;
  const LineHandler& handler_;
  std::stop_token stop_;

  int inotify_ = -1;
  int wake_ = -1;
  int directory_watch_ = -1;
  int file_watch_ = -1;
  bool directory_missing_logged_ = false;
  int last_open_error_ = 0;

  int file_ = -1;
  off_t offset_ = 0;         // bytes read from the open file
  int64_t line_number_ = 0;  // lines delivered since it was opened
  std::string pending_;      // the start of a line whose end has not been read yet
  std::vector<char> block_ = std::vector<char>(kReadBlock);
};

}  // namespace

FileTailer::FileTailer(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

absl::Status FileTailer::Run(const LineHandler& handler, std::stop_token stop) {
  Follower follower(path_, clock_, handler, std::move(stop));
  if (absl::Status status = follower.Setup(); !status.ok()) return status;
  follower.Run();
  return absl::OkStatus();
}

}  // namespace agent::klog
