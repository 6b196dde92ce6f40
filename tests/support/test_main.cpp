// Main of every test program: the process-wide logger writes into a temp directory,
// so no test leaves log files in the directory it was started from.
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "log/log.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string dir = (std::filesystem::temp_directory_path() / "agent_test_log_XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  agent::log::InitLogger({.dir = dir, .prefix = "test", .suffix = ".log", .size_mib = 50, .level = "DEBUG"},
                         agent::RealClock());
  const int result = RUN_ALL_TESTS();
  agent::log::Global().Flush();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}
