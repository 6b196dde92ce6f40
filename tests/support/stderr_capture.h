// Sends file descriptor 2 into a temp file while alive, and puts the previous
// standard error back afterwards (also when the code under test moved fd 2
// elsewhere meanwhile, as the crash file does).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_tree.h"

namespace agent::testing_support {

class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written to the capture; standard error is put back first.
  std::string Text() {
    Restore();
    std::ifstream in(dir_ / "stderr", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  TempTree dir_;
  int saved_;
};

}  // namespace agent::testing_support
