#include "command/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "common/random.h"
#include "common/thread_name.h"
#include "log/log.h"

extern char** environ;

namespace agent::command {

// Process groups of the commands a runner started and not reaped yet. Shared by
// the runner, its commands and the reaper, so a command may outlive its runner.
struct LiveGroups {
  std::timed_mutex mu;
  std::set<pid_t> groups;
  bool closed = false;  // the agent is on its way out: a command that starts now is killed at once

  void Add(pid_t group) {
    std::lock_guard lock(mu);
    groups.insert(group);
    if (closed) ::kill(-group, SIGKILL);
  }
  void Remove(pid_t group) {
    std::lock_guard lock(mu);
    groups.erase(group);
  }
};

namespace {

using std::chrono::steady_clock;

// KillRunning gives up on a list that stays locked this long.
constexpr auto kStopLockWait = std::chrono::seconds(1);

// Longest single poll wait; also the pace of the wait when pidfds are unavailable.
constexpr int kMaxPollMs = 60 * 60 * 1000;
constexpr int kNoPidfdPollMs = 10;
// Longer time-outs are treated as "no time-out" (keeps the deadline from overflowing).
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path as the shell would find it.
absl::StatusOr<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return absl::NotFoundError(fmt::format("exec: \"{}\": {}", name, ErrnoText(IsExist(name) ? EACCES : ENOENT)));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return absl::NotFoundError(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// The text of a wait status: "exit status 2", "signal: killed (core dumped)".
absl::Status WaitStatusError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return absl::OkStatus();
    return absl::UnknownError(fmt::format("exit status {}", info.si_status));
  }
  const char* description = ::sigdescr_np(info.si_status);
  std::string name = description != nullptr ? description : fmt::format("signal {}", info.si_status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  const char* core = info.si_code == CLD_DUMPED ? " (core dumped)" : "";
  return absl::UnknownError(fmt::format("signal: {}{}", name, core));
}

// A killed child that did not end within the caller's grace.
struct Orphan {
  pid_t pid = 0;
  int pidfd = -1;  // -1: looked at once a second instead
  std::string path;
  std::shared_ptr<LiveGroups> live;
};

// One thread that reaps the orphans whenever they end. It starts with the first
// orphan and then lives as long as the process; a wake-up descriptor tells it of
// new orphans. Never destroyed, like the live groups.
class Reaper {
 public:
  void Adopt(Orphan orphan) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(orphan));
    if (!started_) started_ = Start();
    if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  }

 private:
  static constexpr int kNoPidfdCheckMs = 1000;

  // A failure (no thread to be had) is tried again with the next orphan.
  bool Start() {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      std::thread([this] {
        NameThisThread("reaper");
        Run();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  [[noreturn]] void Run() {
    std::vector<Orphan> orphans;
    for (;;) {
      TakeIncoming(orphans);
      ReapEnded(orphans);
      WaitForChange(orphans);
    }
  }

  void TakeIncoming(std::vector<Orphan>& orphans) {
    std::lock_guard lock(mu_);
    for (Orphan& orphan : incoming_) orphans.push_back(std::move(orphan));
    incoming_.clear();
  }

  static void ReapEnded(std::vector<Orphan>& orphans) {
    std::erase_if(orphans, [](Orphan& orphan) {
      if (!Ended(orphan.pid)) return false;
      Reap(orphan);
      return true;
    });
  }

  // Ended (or reaped by someone else) without reaping it yet.
  static bool Ended(pid_t pid) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc != 0 ? errno == ECHILD : info.si_pid == pid;
  }

  static void Reap(Orphan& orphan) {
    orphan.live->Remove(orphan.pid);  // before the pid is released
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    const absl::Status status = rc == 0 ? WaitStatusError(info) : absl::UnknownError("wait: " + ErrnoText(errno));
    log::Infof("[plugins][reaper] process:{} pid:{} reaped at last, {}", orphan.path, orphan.pid,
               status.ok() ? "exit status 0" : status.message());
    CloseFd(orphan.pidfd);
  }

  // Sleeps until an orphan ends or a new one comes.
  void WaitForChange(const std::vector<Orphan>& orphans) const {
    std::vector<pollfd> fds;
    if (wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
    int wait_ms = wake_fd_ >= 0 ? -1 : kNoPidfdCheckMs;
    for (const Orphan& orphan : orphans) {
      if (orphan.pidfd >= 0) fds.push_back({orphan.pidfd, POLLIN, 0});
      if (orphan.pidfd < 0) wait_ms = kNoPidfdCheckMs;
    }
    if (::poll(fds.data(), fds.size(), wait_ms) > 0 && wake_fd_ >= 0 && fds[0].revents != 0) {
      eventfd_t ignored;
      (void)::eventfd_read(wake_fd_, &ignored);
    }
  }

  std::mutex mu_;
  std::vector<Orphan> incoming_;
  bool started_ = false;
  int wake_fd_ = -1;
};

Reaper& TheReaper() {
  static auto* reaper = new Reaper;
  return *reaper;
}

}  // namespace

struct Command::State {
  // One output pipe: the read end in the agent and what came through it.
  struct Pipe {
    int fd = -1;
    size_t limit = 0;
    Captured captured;

    // Reads what is there; closes the pipe at its end.
    void ReadAvailable() {
      std::array<char, 65536> buf;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        CloseFd(fd);
        return;
      }
      const size_t room = limit - std::min(limit, captured.bytes.size());
      const size_t kept = std::min(room, static_cast<size_t>(n));
      captured.bytes.append(buf.data(), kept);
      if (kept < static_cast<size_t>(n)) captured.truncated = true;
    }
  };

  std::string path;
  absl::Status start_error;
  pid_t pid = 0;
  int pidfd = -1;
  bool exited = false;  // ended, kept unreaped until its output has ended too
  bool reaped = false;
  bool orphaned = false;  // handed to the reaper
  bool waited = false;
  absl::Status exit_error;
  Pipe out;
  Pipe err;
  std::chrono::nanoseconds kill_grace = kKillGrace;
  SignalSender send_signal = ::kill;
  std::shared_ptr<LiveGroups> live;  // of the runner that started it

  // A command never waited for: its output is not wanted, the child is killed.
  ~State() {
    CloseFd(out.fd);
    CloseFd(err.fd);
    if (pid > 0 && !reaped && !orphaned) {
      Kill();
      if (!FinishAfterKill(steady_clock::now() + kill_grace)) {
        log::Warnf("[plugins][Command] process:{} pid:{} still running after the kill, handed to the reaper", path,
                   pid);
        HandToReaper();
      }
    }
    CloseFd(pidfd);
  }

  bool Ended() const { return reaped && out.fd < 0 && err.fd < 0; }

  // Kills what an ended child left running in its process group (children sent
  // to the background). Only while the child is an unreaped zombie: its pid, and so
  // the group id, cannot have been reused yet.
  void KillStragglers() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ::kill(-pid, SIGKILL);
    }
  }

  // Collects the exit status of a child known to have ended (blocks otherwise).
  void Reap() {
    if (out.fd < 0 && err.fd < 0) KillStragglers();
    live->Remove(pid);  // before the pid is released
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    // ECHILD: someone else reaped it (SIGCHLD ignored, say); it is gone all the same.
    exit_error = rc == 0 ? WaitStatusError(info) : absl::UnknownError("wait: " + ErrnoText(errno));
    reaped = true;
    CloseFd(pidfd);
  }

  // SIGKILL for the child's process group, and for the child itself in case it
  // left the group; the error is the group kill's.
  absl::Status Kill() const {
    absl::Status error;
    if (send_signal(-pid, SIGKILL) != 0) error = absl::InternalError(ErrnoText(errno));
    (void)send_signal(pid, SIGKILL);
    return error;
  }

  // Without a pidfd, asks without blocking whether the child has ended.
  void CheckExited() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
      Reap();
    }
  }

  // One poll round of at most `wait_ms`: reads the streams, reaps an ended child.
  void PollOnce(int wait_ms) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    Pipe* streams[3] = {};
    for (Pipe* stream : {&out, &err}) {
      if (stream->fd < 0) continue;
      streams[n] = stream;
      fds[n++] = {stream->fd, POLLIN, 0};
    }
    const bool watch_child = !reaped && !exited && pidfd >= 0;
    if (watch_child) fds[n++] = {pidfd, POLLIN, 0};
    if (!reaped && pidfd < 0) wait_ms = std::min(wait_ms, kNoPidfdPollMs);
    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready <= 0) {
      if (!reaped && pidfd < 0) CheckExited();
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (streams[i] != nullptr) {
        streams[i]->ReadAvailable();
      } else {
        exited = true;
      }
    }
    if (!reaped && pidfd < 0) CheckExited();
    if (exited && !reaped && out.fd < 0 && err.fd < 0) Reap();
  }

  // Runs poll rounds until the command has ended or `deadline` passes.
  bool PumpUntil(steady_clock::time_point deadline) {
    while (!Ended()) {
      const auto remaining = deadline - steady_clock::now();
      if (remaining <= steady_clock::duration::zero()) return false;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
      PollOnce(static_cast<int>(std::min<int64_t>(ms, kMaxPollMs)));
    }
    return true;
  }

  // After the kill: collects the rest of the output and reaps the child, until
  // `deadline` at the latest (a descendant that left the process group may hold
  // the streams; they are closed unread then). False when the child is still
  // there at the deadline.
  bool FinishAfterKill(steady_clock::time_point deadline) {
    PumpUntil(deadline);
    CloseFd(out.fd);
    CloseFd(err.fd);
    if (exited && !reaped) Reap();
    if (!reaped) PumpUntil(deadline);
    if (!reaped) PollOnce(0);  // one last look when the deadline has passed
    return reaped;
  }

  void HandToReaper() {
    TheReaper().Adopt({.pid = pid, .pidfd = std::exchange(pidfd, -1), .path = path, .live = live});
    orphaned = true;
  }
};

namespace {

// Sets the child's standard streams; every other descriptor is closed in it.
absl::Status PrepareFileActions(posix_spawn_file_actions_t& actions, int out_w, int err_w) {
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out_w >= 0 ? posix_spawn_file_actions_adddup2(&actions, out_w, 1)
                    : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = err_w >= 0 ? posix_spawn_file_actions_adddup2(&actions, err_w, 2)
                    : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (rc != 0) return absl::InternalError("posix_spawn_file_actions: " + ErrnoText(rc));
  return absl::OkStatus();
}

// A new process group of its own, default signal handling and an empty signal
// mask (the agent's own settings, such as an ignored SIGPIPE, are not inherited).
absl::Status PrepareAttributes(posix_spawnattr_t& attr) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  int rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return absl::InternalError("posix_spawnattr: " + ErrnoText(rc));
  return absl::OkStatus();
}

// A pipe whose both ends close on exec; the child gets the write end by dup2.
absl::Status OpenPipe(bool wanted, int& read_end, int& write_end) {
  if (!wanted) return absl::OkStatus();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return absl::InternalError("pipe: " + ErrnoText(errno));
  read_end = fds[0];
  write_end = fds[1];
  return absl::OkStatus();
}

absl::Status Spawn(Command::State& state, const std::vector<std::string>& argv, int out_w, int err_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  absl::Status status = PrepareFileActions(actions, out_w, err_w);
  if (status.ok()) status = PrepareAttributes(attr);
  if (status.ok()) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&state.pid, state.path.c_str(), &actions, &attr, args.data(), environ);
    if (rc != 0) {
      state.pid = 0;
      status = absl::InternalError(fmt::format("fork/exec {}: {}", state.path, ErrnoText(rc)));
    }
    if (rc == 0) state.live->Add(state.pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

absl::Status StartInto(Command::State& state, const CommandOptions& options) {
  if (options.argv.empty()) return absl::InvalidArgumentError("exec: no command");
  absl::StatusOr<std::string> path = LookPath(options.argv[0]);
  if (!path.ok()) return path.status();
  state.path = *std::move(path);
  int out_w = -1;
  int err_w = -1;
  absl::Status status = OpenPipe(options.capture_stdout, state.out.fd, out_w);
  if (status.ok()) status = OpenPipe(options.capture_stderr, state.err.fd, err_w);
  if (status.ok()) status = Spawn(state, options.argv, out_w, err_w);
  CloseFd(out_w);
  CloseFd(err_w);
  if (!status.ok()) return status;
  // The pid stays ours until it is reaped, so opening the pidfd after the spawn is safe.
  state.pidfd = OpenPidfd(state.pid);
  return absl::OkStatus();
}

}  // namespace

Command::Command(std::unique_ptr<State> state) : state_(std::move(state)) {}
Command::~Command() = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Command Command::Start(CommandOptions options, std::shared_ptr<LiveGroups> live) {
  auto state = std::make_unique<State>();
  state->live = std::move(live);
  state->path = options.argv.empty() ? std::string() : options.argv[0];
  state->out.limit = options.capture_limit;
  state->err.limit = options.capture_limit;
  state->kill_grace = options.kill_grace;
  state->send_signal = options.send_signal;
  state->start_error = StartInto(*state, options);
  if (!state->start_error.ok()) {
    CloseFd(state->out.fd);
    CloseFd(state->err.fd);
  }
  return Command(std::move(state));
}

const std::string& Command::path() const { return state_->path; }
pid_t Command::pid() const { return state_->pid; }
const absl::Status& Command::start_error() const { return state_->start_error; }
const Captured& Command::Stdout() const { return state_->out.captured; }
const Captured& Command::Stderr() const { return state_->err.captured; }

RunResult CmdRunWithTimeout(Command& command, std::chrono::nanoseconds timeout, int64_t job_id) {
  Command::State& state = *command.state_;
  if (!state.start_error.ok()) return {state.start_error, false};
  if (state.waited) return {absl::FailedPreconditionError("exec: Wait was already called"), false};
  state.waited = true;
  const auto limited = std::min<std::chrono::nanoseconds>(timeout, kLongestTimeout);
  if (state.PumpUntil(steady_clock::now() + limited)) return {state.exit_error, false};

  log::Warnf("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", state.path, job_id);
  const auto deadline = steady_clock::now() + state.kill_grace;
  absl::Status kill_error = state.Kill();
  if (!kill_error.ok()) {
    log::Errorf("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", state.path,
                kill_error.message(), job_id);
  }
  if (!state.FinishAfterKill(deadline)) {
    log::Warnf(
        "[plugins][CmdRunWithTimeout] process:{} pid:{} still running after the kill, handed to the reaper,"
        "jobid:{}",
        state.path, state.pid, job_id);
    state.HandToReaper();
  }
  return {kill_error, true};
}

namespace {
void KillLiveGroups(LiveGroups& live, bool and_later_ones) {
  std::unique_lock lock(live.mu, std::defer_lock);
  if (!lock.try_lock_for(kStopLockWait)) {
    log::Error("[plugins][KillRunningCommands] running commands not killed: their list stayed locked");
    return;
  }
  live.closed = live.closed || and_later_ones;
  for (pid_t group : live.groups) ::kill(-group, SIGKILL);
}
}  // namespace

Runner::Runner(Random& random) : live_(std::make_shared<LiveGroups>()), random_(random) {}
Runner::~Runner() = default;

Command Runner::Start(CommandOptions options) { return Command::Start(std::move(options), live_); }

void Runner::KillRunning() { KillLiveGroups(*live_, /*and_later_ones=*/false); }

void Runner::KillForGood() { KillLiveGroups(*live_, /*and_later_ones=*/true); }

ShellResult Runner::RunShell(const std::string& command_line, std::chrono::nanoseconds timeout) {
  Command command = Start({.argv = {"sh", "-c", command_line}});
  RunResult run = CmdRunWithTimeout(command, timeout, random_.Int(1000));
  return {std::move(run.error), run.timed_out, command.Stdout().bytes};
}

ShellRunner Runner::Shell() {
  return [this](const std::string& command_line, std::chrono::nanoseconds timeout) {
    return RunShell(command_line, timeout);
  };
}

absl::StatusOr<std::string> GetCmdOutBytes(const ShellRunner& run, const std::string& command_line,
                                           std::chrono::nanoseconds timeout) {
  ShellResult result = run(command_line, timeout);
  if (result.timed_out) {
    log::Errorf("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", command_line);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!result.error.ok()) {
    log::Errorf("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", command_line, result.error.message());
    return absl::InternalError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(result.out);
}

}  // namespace agent::command
