// Runs the built agent binary as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent::testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs `args` (args[0] is the program) to completion, at most `limit`.
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A long-running child whose standard output and error go to files.
class ChildProcess {
 public:
  // `extra_env` ("NAME=value") comes before, so overrides, the test's own environment.
  ChildProcess(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;
  // Waits at most `limit` for the child to end; its exit status, or -1.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls `path` until it contains `text` or `limit` passes.
bool WaitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string ReadFile(const std::string& path);

}  // namespace agent::testing_support
