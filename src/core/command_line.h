// The command line: -c, -t, -v, -u, -d with single-dash flag syntax
// ("-c path", "-c=path", "--c path"; a bool flag takes "=value" only).
#pragma once

#include <string>
#include <vector>

namespace agent {

inline constexpr const char* kVersion = "2.4.8";

struct CommandLine {
  std::string config_path;    // -c
  bool test_config = false;   // -t
  bool show_version = false;  // -v
  bool upload = false;        // -u
  std::string data;           // -d
};

struct ParsedCommandLine {
  CommandLine options;
  // -1 to go on; otherwise the process exits with this status after printing `message`.
  int exit_status = -1;
  std::string message;  // for standard error
};

// Parses the arguments after argv[0]. `default_config` is the default of -c.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& default_config);

// The default of -c: two directory levels above the program as written in argv[0],
// made absolute, plus "/etc/cfg.json"; "etc/cfg.json" when no absolute path can be formed.
std::string DefaultConfigPath(const std::string& argv0);

// The list of options, as printed for -h and for an unknown option.
std::string Usage(const std::string& program, const std::string& default_config);

}  // namespace agent
