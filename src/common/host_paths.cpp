/*
 * Names host files by putting a root prefix, from the environment or a given directory, before
 * absolute paths.
 */
#include "common/host_paths.h"

#include <cstdlib>

namespace agent {

HostPaths HostPaths::FromEnvironment() {
  const char* root = std::getenv("AGENT_HOST_ROOT");
  return root == nullptr || *root == '\0' ? Real() : UnderRoot(root);
}

HostPaths HostPaths::UnderRoot(std::string root_dir) {
  while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
  // A root of "/" is stored as "", else Host("/proc") would give "//proc".
  if (root_dir == "/") root_dir.clear();
  return HostPaths{std::move(root_dir)};
}

std::string HostPaths::Host(std::string_view absolute) const {
  std::string path = root;
  if (absolute.empty() || absolute.front() != '/') path += '/';
  path += absolute;
  return path;
}

}  // namespace agent
