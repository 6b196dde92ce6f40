// A host tree in a fresh temp directory, removed with its contents at the end of
// the test: the root that HostPaths points a collector at.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/host_paths.h"

namespace agent::testing_support {

class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "agent_tree_XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `content` at `relative` ("proc/loadavg" or "/proc/loadavg": always under
  // the root), creating its directories.
  void Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = (*this) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  const std::string& root() const { return root_; }
  // The path of `relative` under the root.
  std::string operator/(const std::string& relative) const {
    const size_t start = relative.find_first_not_of('/');
    return root_ + "/" + (start == std::string::npos ? std::string() : relative.substr(start));
  }
  HostPaths paths() const { return HostPaths::UnderRoot(root_); }

 private:
  std::string root_;
};

}  // namespace agent::testing_support
