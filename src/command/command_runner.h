// Child commands waited for under a time-out: the shell pipelines of the
// collectors and the plugin scripts.
//
// A Command is started with posix_spawn (nothing runs in the child between fork
// and exec) in a new process group whose id is its own pid, with standard input
// on /dev/null and its output streams captured in memory through O_CLOEXEC pipes;
// the child gets no other descriptor of the agent. CmdRunWithTimeout then waits in
// the calling thread with poll on the child's pidfd and its pipes: no helper
// thread, and the output is read while the child runs (so it never blocks on a
// full pipe). At the time-out the whole process group is killed with SIGKILL, and
// when the command ends first (exit and end of its output), whatever it left
// running in its group is killed just before the child is reaped, so a pipeline
// or a script that started children leaves nothing running behind.
//
// A killed child is normally reaped before the call returns, but SIGKILL only
// ends a process once it leaves an uninterruptible sleep (say, `df` on a hung NFS
// mount). So the caller waits at most `kill_grace` after the kill; a child still
// there then is handed to the reaper, one background thread of the runner
// (started at the first such child) that reaps each one whenever it finally ends.
//
// Commands are started through a Runner, which keeps the process groups of its
// commands until they are reaped, so that the agent's stop can kill them all, and
// draws the job numbers of its shell runs from the generator it is given. The
// agent has one; tests make their own.
//
// Threads: any number of threads may run commands at once; one Command belongs to
// one thread at a time. The reaper's own thread (one for the process, shared by
// every runner) only waits for and reaps the children handed to it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/random.h"

namespace agent::command {

// Each captured stream keeps at most this much; the rest is read and discarded.
inline constexpr size_t kMaxCapturedBytes = size_t{16} << 20;
// How long a caller waits, after the kill, for the rest of the output and the reap.
inline constexpr std::chrono::nanoseconds kKillGrace = std::chrono::seconds(1);

// Sends a signal to a pid (negative: a process group), as kill(2) does.
using SignalSender = int (*)(pid_t pid, int signal);

struct CommandOptions {
  // argv[0] is the program, looked up in PATH when it holds no "/".
  std::vector<std::string> argv{};
  bool capture_stdout = true;
  bool capture_stderr = false;  // an uncaptured stream goes to /dev/null
  size_t capture_limit = kMaxCapturedBytes;
  std::chrono::nanoseconds kill_grace = kKillGrace;
  // How the command is killed; tests substitute one that leaves the child running.
  SignalSender send_signal = ::kill;
};

// One captured output stream.
struct Captured {
  std::string bytes{};
  bool truncated = false;  // more was written than the capture limit
};

struct RunResult {
  // The command ended first: none for exit status 0, else "exit status N",
  // "signal: killed" or the start failure. Timed out: only a failure of the kill.
  absl::Status error{};
  bool timed_out = false;
};

struct LiveGroups;

class Command {
 public:
  // A command that was never waited for is killed with its group and reaped.
  // A moved-from Command may only be destroyed or assigned to.
  ~Command();
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The program's resolved path (argv[0] when the lookup failed).
  const std::string& path() const;
  // The child's pid and process-group id; 0 when the start failed.
  pid_t pid() const;
  const absl::Status& start_error() const;
  // Complete once CmdRunWithTimeout has returned.
  const Captured& Stdout() const;
  const Captured& Stderr() const;

  struct State;  // the child, its pipes and its result; private to the .cpp

 private:
  explicit Command(std::unique_ptr<State> state);
  // Starts the command in `live`; a failure is kept and returned by CmdRunWithTimeout.
  static Command Start(CommandOptions options, std::shared_ptr<LiveGroups> live);
  friend RunResult CmdRunWithTimeout(Command& command, std::chrono::nanoseconds timeout, int64_t job_id);
  friend class Runner;

  std::unique_ptr<State> state_;
};

// Waits for the command to end (exit and end of its captured streams) or for the
// time-out, whichever comes first; at the time-out logs a warning with `job_id`
// and kills the command's process group. Returns after the child is reaped and
// its output collected, or, after a kill, at most `kill_grace` later with the
// child handed to the reaper (logged with its pid). Call once per command.
RunResult CmdRunWithTimeout(Command& command, std::chrono::nanoseconds timeout, int64_t job_id);

// What a shell command line gave.
struct ShellResult {
  absl::Status error{};
  bool timed_out = false;
  std::string out{};  // standard output, also what a killed command wrote
};

// Runs `sh -c command_line` under `timeout`: Runner::RunShell in the agent, canned
// output in tests.
using ShellRunner = std::function<ShellResult(const std::string& command_line, std::chrono::nanoseconds timeout)>;

class Runner {
 public:
  explicit Runner(Random& random);
  ~Runner();  // its commands may outlive it: they are reaped as usual
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a command; a failure is kept and returned by CmdRunWithTimeout.
  Command Start(CommandOptions options);

  // Runs `sh -c command_line` with standard output captured (standard error is
  // dropped) under CmdRunWithTimeout with a random job number from 0 to 999.
  ShellResult RunShell(const std::string& command_line, std::chrono::nanoseconds timeout);
  // RunShell of this runner, which must outlive the function.
  ShellRunner Shell();

  // Kills the process group of every command started and not reaped yet (those
  // with the reaper included). Only sends signals: it never waits for a child, and
  // for the list of commands at most a second.
  void KillRunning();
  // The same, and every command started from now on is killed as soon as it is
  // started, so that no plugin or pipeline outlives the agent, not even one a task
  // starts while the agent is on its way out. Called once, on the way out.
  void KillForGood();

 private:
  std::shared_ptr<LiveGroups> live_;
  Random& random_;
};

// The standard output of `sh -c command_line`. A time-out (logged) gives the error
// "[sys][getCmdOutBytes] exec cmd timeout, killed.", a failure (logged) gives
// "[sys][getCmdOutBytes] exec cmd failed, error.".
absl::StatusOr<std::string> GetCmdOutBytes(const ShellRunner& run, const std::string& command_line,
                                           std::chrono::nanoseconds timeout = std::chrono::seconds(3));

}  // namespace agent::command
