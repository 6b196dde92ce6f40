// Commands in tests: a runner of the test program's own for tests that start real
// children, and a fake shell with canned results for code that takes a ShellRunner.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command/command_runner.h"
#include "support/seeded_random.h"

namespace agent::testing_support {

inline command::Runner& TestCommands() {
  static auto* runner = new command::Runner(SeededRandom());  // children may outlive a test
  return *runner;
}

inline command::ShellResult ShellFailure(std::string error) {
  return {absl::UnknownError(std::move(error)), false, ""};
}

// Canned results by exact command line; any other command fails the test.
struct FakeShell {
  std::map<std::string, command::ShellResult> results;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> calls;

  command::ShellRunner Runner() {
    return [this](const std::string& command, std::chrono::nanoseconds timeout) {
      calls.emplace_back(command, timeout);
      const auto it = results.find(command);
      if (it != results.end()) return it->second;
      ADD_FAILURE() << "unexpected command: " << command;
      return ShellFailure("unexpected");
    };
  }
};

}  // namespace agent::testing_support
