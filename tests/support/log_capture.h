// Points the process-wide logger at a fresh temp directory for one test, so the
// test can read back the lines the code under test wrote.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "log/log.h"

namespace agent::testing_support {

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "DEBUG") {
    std::string templ = (std::filesystem::temp_directory_path() / "agent_log_capture_XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    log::InitLogger({.dir = dir_, .prefix = "agent", .suffix = ".log", .size_mib = 50, .level = level}, RealClock());
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far.
  std::string Text() const {
    log::Global().Flush();
    std::ifstream in(log::Global().CurrentFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  // How often `fragment` stands in the lines so far.
  size_t Count(const std::string& fragment) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
  }

 private:
  std::string dir_;
};

}  // namespace agent::testing_support
