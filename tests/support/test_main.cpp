// Main of every test program: the process-wide logger writes into a temp directory,
// so no test leaves log files in the directory it was started from. A death test's
// child (the program started again) writes into its parent's directory, which the
// parent removes at its end.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {
constexpr const char* kLogDirVariable = "AGENT_TEST_LOG_DIR";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* inherited = std::getenv(kLogDirVariable);
  std::string dir;
  if (inherited != nullptr && *inherited != '\0') {
    dir = inherited;
  } else {
    dir = (std::filesystem::temp_directory_path() / "agent_test_log_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    ::setenv(kLogDirVariable, dir.c_str(), 1);
  }
  agent::log::InitLogger({.dir = dir, .prefix = "test", .suffix = ".log", .size_mib = 50, .level = "DEBUG"},
                         agent::RealClock());
  const int result = RUN_ALL_TESTS();
  agent::log::Global().Flush();
  if (inherited == nullptr || *inherited == '\0') {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return result;
}
