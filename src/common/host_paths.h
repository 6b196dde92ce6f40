// Host path seam: every host file the agent reads or writes is named through
// HostPaths, so tests point the agent at a fixture tree instead of the machine.
#pragma once

#include <string>
#include <string_view>

namespace agent {

struct HostPaths {
  // Prefix put before every absolute host path ("" on a real host).
  std::string root;

  static HostPaths Real() { return HostPaths{}; }
  static HostPaths UnderRoot(std::string root_dir);
  // Under $AGENT_HOST_ROOT when it is set and not empty (a container that mounts the
  // host's / elsewhere, or a test tree), else the real paths.
  static HostPaths FromEnvironment();

  // An absolute host path (for example a mount point read from the mount table) under the root.
  std::string Host(std::string_view absolute) const;
  std::string Proc(std::string_view relative) const { return Host("/proc/" + std::string(relative)); }
  std::string Sys(std::string_view relative) const { return Host("/sys/" + std::string(relative)); }
  std::string Etc(std::string_view relative) const { return Host("/etc/" + std::string(relative)); }
  std::string VarLog(std::string_view relative) const { return Host("/var/log/" + std::string(relative)); }
  // The mount table that the cgroup code reads.
  std::string MountTable() const { return Proc("mounts"); }
};

}  // namespace agent
