// Real child processes under the timed runner: output capture, exit results,
// the time-out kill of the whole process group, children that outlive their kill
// (handed to the reaper), and what a run leaves behind.
#include "command/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/commands.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"

namespace agent::command {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using testing_support::TestCommands;

// The pid that Command reports is the one started as sh, so anything the script forks can be
// traced only through a pid the script prints itself.
Command Shell(const std::string& script, bool capture_stderr = false) {
  return TestCommands().Start({.argv = {"sh", "-c", script}, .capture_stderr = capture_stderr});
}

// Iterating /proc/self/fd opens a descriptor that is listed too. It adds the same one to a count
// taken before and a count taken after, so comparisons between counts still hold.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Gone, or a zombie waiting for whoever inherited it: either way no longer running.
bool ProcessEnded(pid_t pid) {
  // Signal 0 only probes for the pid. The errno check matters because a failure such as EPERM
  // would mean that the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in stat stands in parentheses and may contain a ')' of its own, so the last
  // one is searched for: "123 (sleep) Z 1" matches ") Z " from there. If the process vanished
  // after the probe, the text is empty and it counts as ended.
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0;
}

// Reaped: not even a zombie is left.
bool ReapedWithin(pid_t pid, milliseconds limit) {
  // The probe still succeeds on a zombie, so ESRCH appears only after somebody has waited for the
  // child.
  return testing_support::Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit);
}

// Stands in for a child in uninterruptible sleep (say, on a hung NFS mount): the
// kill succeeds, but the child goes on running.
int KillThatDoesNotEndTheChild(pid_t, int) { return 0; }

// The result has no line end because the two callers finish it differently: a timed run goes on
// with ",jobid:N", while a Command destroyed without a run ends the line here.
std::string HandOffLine(const std::string& tag, const Command& command) {
  return "[WARN][plugins][" + tag + "] process:" + command.path() + " pid:" + std::to_string(command.pid()) +
         " still running after the kill, handed to the reaper";
}
std::string ReapedLine(const Command& command) {
  return "[INFO][plugins][reaper] process:" + command.path() + " pid:" + std::to_string(command.pid()) +
         " reaped at last, signal: killed\n";
}

// Suited to grandchildren, which this process cannot wait for: they may stay zombies until their
// new parent collects them, so ProcessEnded is polled and not ReapedWithin.
bool EndsWithin(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!ProcessEnded(pid)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(CmdRunWithTimeoutTest, CommandEndingFirstReturnsItsOutputAndNoLogLine) {
  testing_support::LogCapture log;
  // The doubled backslashes leave \n for the shell's printf to turn into line ends.
  Command command = Shell("printf 'one\\ntwo\\n'; printf oops >&2", /*capture_stderr=*/true);
  const RunResult result = CmdRunWithTimeout(command, seconds(10), 1);
  EXPECT_TRUE(result.error.ok()) << result.error;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(command.Stdout().bytes, "one\ntwo\n");
  EXPECT_EQ(command.Stderr().bytes, "oops");
  EXPECT_FALSE(command.Stdout().truncated);
  EXPECT_THAT(log.Text(), Not(HasSubstr("CmdRunWithTimeout")));
  // Reaped before the call returned.
  EXPECT_EQ(::kill(command.pid(), 0), -1);
}

// Two commands start and end badly and two cannot be started at all. Both kinds arrive through the
// same error field, so a caller need not check for a failed start before the run.
TEST(CmdRunWithTimeoutTest, FailuresAreReturnedAsTheWaitResult) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"sh", "-c", "exit 2"}, "exit status 2"},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed"},
      {{"no-such-program-for-the-runner"},
       "exec: \"no-such-program-for-the-runner\": executable file not found in $PATH"},
      {{"/nonexistent/dir/prog"}, "exec: \"/nonexistent/dir/prog\": no such file or directory"},
  };
  for (const Case& c : cases) {
    Command command = TestCommands().Start({.argv = c.argv});
    const RunResult result = CmdRunWithTimeout(command, seconds(10), 2);
    EXPECT_EQ(result.error.message(), c.error) << c.argv.back();
    EXPECT_FALSE(result.timed_out) << c.argv.back();
  }
}

TEST(CmdRunWithTimeoutTest, TimeOutKillsTheWholeProcessGroupAndKeepsEarlierOutput) {
  testing_support::LogCapture log;
  // The shell starts a child of its own and prints its pid before waiting for it.
  Command command = Shell("sleep 30 & echo $!; wait");
  const auto start = steady_clock::now();
  const RunResult result = CmdRunWithTimeout(command, milliseconds(200), 7);
  // The bound lies far below the 30 seconds of the sleep, so meeting it shows that the kill ended
  // the wait.
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  EXPECT_TRUE(result.timed_out);
  // A time-out is reported by timed_out alone. The error stays ok even though the shell died of a
  // signal, unlike the "signal: killed" of a command that was killed without timing out.
  EXPECT_TRUE(result.error.ok()) << result.error;
  EXPECT_THAT(log.Text(), HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + command.path() +
                                    " will be killed,jobid:7\n"));
  EXPECT_EQ(::kill(command.pid(), 0), -1) << "the shell is reaped";
  // The output is the pid and a line end, where stoi stops reading. This also relies on output
  // from before the kill being kept.
  const pid_t sleeper = std::stoi(command.Stdout().bytes);
  EXPECT_TRUE(EndsWithin(sleeper, seconds(5))) << "the shell's child was killed with it";
}

TEST(CmdRunWithTimeoutTest, ChildInBackgroundHoldingTheOutputKeepsTheCommandRunning) {
  // The shell exits at once, but its child still holds the captured stream: the
  // output is not complete until the group is killed.
  Command command = Shell("sleep 30 & echo started");
  const RunResult result = CmdRunWithTimeout(command, milliseconds(200), 8);
  EXPECT_TRUE(result.timed_out);
  EXPECT_TRUE(result.error.ok()) << result.error;
  EXPECT_EQ(command.Stdout().bytes, "started\n");
}

TEST(CmdRunWithTimeoutTest, ChildrenLeftInTheBackgroundAreKilledWhenTheCommandEnds) {
  // With all three streams sent to /dev/null, the sleep does not hold the captured output, so the
  // run ends with the shell and well before the time-out. The kill checked below is therefore the
  // one made after a normal end.
  Command command = Shell("sleep 86425 </dev/null >/dev/null 2>&1 & echo $!");
  const RunResult result = CmdRunWithTimeout(command, seconds(10), 9);
  EXPECT_FALSE(result.timed_out);
  const pid_t child = std::stoi(command.Stdout().bytes);
  EXPECT_TRUE(EndsWithin(child, seconds(5))) << "the command's group goes with it";
}

TEST(CmdRunWithTimeoutTest, ChildThatOutlivesItsKillIsHandedToOneReaperAndTheStopStaysBounded) {
  testing_support::LogCapture log;
  // Counted before the runner exists, so any thread it starts falls within the allowance of one
  // checked below.
  const size_t threads_before = CountEntries("/proc/self/task");
  constexpr milliseconds kTimeout{100};
  // A runner of its own keeps KillRunning below to the commands started in this test.
  Runner runner(testing_support::SeededRandom());
  std::vector<Command> commands;
  for (int job = 20; job < 22; ++job) {
    // The exec makes the shell become the sleep, so the pid stays the same and no second process
    // is involved. The stubbed signal reports success without ending it, which forces the run
    // through its whole kill_grace.
    commands.push_back(runner.Start({.argv = {"sh", "-c", "echo started; exec sleep 30"},
                                     .kill_grace = milliseconds(200),
                                     .send_signal = KillThatDoesNotEndTheChild}));
    // Taken anew in each round, because push_back may move the commands and leave an earlier
    // reference dangling.
    Command& stuck = commands.back();
    const auto start = steady_clock::now();
    const RunResult result = CmdRunWithTimeout(stuck, kTimeout, job);
    // About 300 ms is expected, 100 for the time-out and 200 for the grace, against a limit of
    // 1100 ms.
    EXPECT_LT(steady_clock::now() - start, kTimeout + seconds(1)) << "the caller is not held";

    EXPECT_TRUE(result.timed_out);
    EXPECT_TRUE(result.error.ok()) << result.error;
    EXPECT_EQ(stuck.Stdout().bytes, "started\n") << "output up to the kill is kept";
    EXPECT_THAT(log.Text(), HasSubstr(HandOffLine("CmdRunWithTimeout", stuck) + ",jobid:" + std::to_string(job)));
    EXPECT_FALSE(ProcessEnded(stuck.pid())) << "the child still runs";
  }
  // Two children are stuck by now, so a reaper thread for each would give threads_before + 2 and
  // fail.
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before + 1) << "one reaper thread for every child";

  // The agent's stop kills them again (now for real) without waiting for them.
  const auto stop = steady_clock::now();
  runner.KillRunning();
  EXPECT_LT(steady_clock::now() - stop, milliseconds(500));
  for (const Command& command : commands) {
    EXPECT_TRUE(ReapedWithin(command.pid(), seconds(5))) << "the reaper reaps it once it ends";
    // The pid can be gone before the line is written, so the log is polled as well.
    EXPECT_TRUE(testing_support::Eventually([&] { return log.Contains(ReapedLine(command)); }, seconds(5)));
  }
}

TEST(KillForGoodTest, CommandStartedOnTheWayOutIsKilledAtOnceAndOtherRunnersAreLeftAlone) {
  Runner leaving(testing_support::SeededRandom());
  // Called before anything has started, which shows that the order to kill persists and applies to
  // later starts.
  leaving.KillForGood();
  Command late = leaving.Start({.argv = {"sleep", "30"}});
  // The time-out is shorter than the 30-second sleep, so a missed kill would show up as timed_out
  // and not as a slow success.
  const RunResult result = CmdRunWithTimeout(late, seconds(20), 1);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.error.message(), "signal: killed");

  Command other = TestCommands().Start({.argv = {"true"}});
  EXPECT_TRUE(CmdRunWithTimeout(other, seconds(20), 2).error.ok());
}

TEST(CommandTest, CommandNeverWaitedForWhoseChildOutlivesItsKillIsHandedToTheReaper) {
  testing_support::LogCapture log;
  pid_t pid = 0;
  std::string line;
  const auto start = steady_clock::now();
  {
    // This command is never passed to CmdRunWithTimeout. Leaving the block destroys it, and the
    // destructor has to kill, wait out the 200 ms grace and hand the child over.
    Command command = TestCommands().Start(
        {.argv = {"sleep", "30"}, .kill_grace = milliseconds(200), .send_signal = KillThatDoesNotEndTheChild});
    pid = command.pid();
    // Built while the command still exists, since its path and pid are needed after the block has
    // ended.
    line = HandOffLine("Command", command) + "\n";
  }
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  EXPECT_THAT(log.Text(), HasSubstr(line));
  EXPECT_FALSE(ProcessEnded(pid));
  ::kill(pid, SIGKILL);  // it finally ends
  // The test itself never waits for this pid, so its disappearance shows that the reaper did.
  EXPECT_TRUE(ReapedWithin(pid, seconds(5)));
}

TEST(CmdRunWithTimeoutTest, OutputBeyondTheCapIsDiscardedWithoutBlockingTheChild) {
  // Asks for 1 MiB more than the cap. If reading stopped at the cap, head would block on a full
  // pipe and the run would end in the time-out.
  Command command =
      TestCommands().Start({.argv = {"head", "-c", std::to_string(kMaxCapturedBytes + (1 << 20)), "/dev/zero"}});
  const RunResult result = CmdRunWithTimeout(command, seconds(30), 3);
  EXPECT_TRUE(result.error.ok()) << result.error;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(command.Stdout().bytes.size(), kMaxCapturedBytes);
  EXPECT_TRUE(command.Stdout().truncated);
}

TEST(CommandTest, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor the agent forgot to mark close-on-exec, and an ignored SIGPIPE.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  // An ignored signal stays ignored across exec, while a handler is reset to the default, so
  // SIG_IGN is the setting that could leak into a child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  // ls looks at its own descriptor table, so the leaked descriptor would appear as an extra
  // number.
  Command listing = TestCommands().Start({.argv = {"ls", "/proc/self/fd"}});
  EXPECT_TRUE(CmdRunWithTimeout(listing, seconds(10), 4).error.ok());
  Command status = Shell("grep -E '^Sig(Ign|Blk):' /proc/self/status");
  EXPECT_TRUE(CmdRunWithTimeout(status, seconds(10), 5).error.ok());

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaky);
  // 3 is the descriptor ls opened to read the directory.
  EXPECT_EQ(listing.Stdout().bytes, "0\n1\n2\n3\n");
  // The standard signals; the shell may set the C library's internal real-time ones itself.
  unsigned long long blocked = 1;
  // Both values start nonzero so that a field left unread cannot pass for an empty mask.
  unsigned long long ignored = 1;
  ASSERT_EQ(std::sscanf(status.Stdout().bytes.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2);
  EXPECT_EQ(blocked, 0u);
  // The mask keeps bits 0 to 30, which are signals 1 to 31. An inherited ignored SIGPIPE, signal
  // 13, would show as bit 12, or 0x1000.
  EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << status.Stdout().bytes;
}

// The agent sets the modes of its own files explicitly and never changes the
// process umask: a command gets the umask the agent was started with.
TEST(CommandTest, ChildGetsTheUmaskOfTheProcess) {
  // Two different masks are tried, so a child given a fixed umask would fail one of the rounds.
  for (const mode_t mask : {mode_t{027}, mode_t{0}}) {
    testing_support::ScopedUmask umask(mask);
    Command command = Shell("umask");
    EXPECT_TRUE(CmdRunWithTimeout(command, seconds(10), 6).error.ok());
    EXPECT_EQ(command.Stdout().bytes, mask == 0 ? "0000\n" : "0027\n");
  }
}

TEST(CommandTest, CommandNeverWaitedForIsKilledAndReaped) {
  pid_t pid = 0;
  {
    Command command = TestCommands().Start({.argv = {"sleep", "30"}});
    ASSERT_TRUE(command.start_error().ok());
    pid = command.pid();
  }
  // Checked once without polling: when the child does die of the kill, the destructor must have
  // reaped it before returning.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CommandTest, ThousandCommandsLeaveNoThreadDescriptorOrZombie) {
  const size_t fds_before = CountEntries("/proc/self/fd");
  const size_t threads_before = CountEntries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) {
    // Each command is destroyed at the end of its round, so whatever a run or a destructor left
    // behind would add up.
    Command command = i % 2 == 0 ? TestCommands().Start({.argv = {"true"}}) : Shell("echo $$");
    const RunResult result = CmdRunWithTimeout(command, seconds(10), i % 1000);
    ASSERT_TRUE(result.error.ok()) << i << ": " << result.error;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  siginfo_t info{};
  // With no children at all, waitid fails with ECHILD; a running child or a zombie would make it
  // return 0. It looks at every child of the process, including any left by an earlier test.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
}

TEST(GetCmdOutBytesTest, OutputTimeOutAndFailure) {
  testing_support::LogCapture log;
  EXPECT_EQ(GetCmdOutBytes(TestCommands().Shell(), "echo a | tr a b").value(), "b\n");

  const absl::StatusOr<std::string> slow = GetCmdOutBytes(TestCommands().Shell(), "sleep 0.3", milliseconds(100));
  EXPECT_EQ(slow.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:sleep 0.3 timeout, killed\n"));

  // The partial output is not returned, and the status holds only a general message. The exit
  // status is found in the log line alone.
  const absl::StatusOr<std::string> failing = GetCmdOutBytes(TestCommands().Shell(), "echo partial; exit 3");
  EXPECT_EQ(failing.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR][sys][getCmdOutBytes] exec cmd:echo partial; exit 3 failed, error:exit status 3\n"));
}

}  // namespace
}  // namespace agent::command
