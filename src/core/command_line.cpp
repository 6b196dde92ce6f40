/*
 * Turns the program's arguments into an options record and builds the usage text and the default
 * configuration path. One flag table drives both parsing and the usage list. ParseCommandLine
 * looks each name up there, converts the value and hands it to Assign; an error or a help request
 * ends parsing with an exit status and a message that includes the usage text.
 */
#include "core/command_line.h"

#include <filesystem>
#include <map>
#include <system_error>

namespace agent {
namespace {

// A new flag needs an entry in kFlags and a branch in Assign, which ignores names it does not
// know.
struct FlagSpec {
  const char* name;
  bool is_bool;
  const char* help;
};

// In the order the option list prints them.
constexpr FlagSpec kFlags[] = {
    {"c", false, "configuration file, json format"},
    {"d", false, "post data"},
    {"t", true, "test the configuration file and exit"},
    {"u", true, "upload data"},
    {"v", true, "show version"},
};

const FlagSpec* FindFlag(const std::string& name) {
  for (const auto& flag : kFlags)
    if (name == flag.name) return &flag;
  return nullptr;
}

// Accepts exactly the listed spellings, so "yes" or "tRUE" fails; *value is left untouched on
// failure.
bool ParseBool(const std::string& text, bool* value) {
  static const std::map<std::string, bool> kWords = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  const auto it = kWords.find(text);
  if (it == kWords.end()) return false;
  *value = it->second;
  return true;
}

void Assign(CommandLine& options, const std::string& name, const std::string& value, bool bool_value) {
  if (name == "c")
    options.config_path = value;
  else if (name == "d")
    options.data = value;
  else if (name == "t")
    options.test_config = bool_value;
  else if (name == "u")
    options.upload = bool_value;
  else if (name == "v")
    options.show_version = bool_value;
}

// Go-style directory of a path: "." for a bare name, the path itself for "/".
std::string DirOf(const std::string& path) {
  std::filesystem::path p(path);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing slash
  // "/opt/bin/agent" gives "/opt/bin". A bare "agent" has an empty parent, which becomes ".".
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty()) return ".";
  return parent.string();
}

}  // namespace

std::string Usage(const std::string& program, const std::string& default_config) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& flag : kFlags) {
    out += "  -";
    out += flag.name;
    if (flag.is_bool) {
      out += "\t";
    } else {
      out += " string\n    \t";
    }
    out += flag.help;
    if (std::string(flag.name) == "c" && !default_config.empty()) out += " (default \"" + default_config + "\")";
    out += "\n";
  }
  return out;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& default_config) {
  ParsedCommandLine result;
  result.options.config_path = default_config;
  // Status 2 marks a usage error. Options parsed before the error stay in the returned copy.
  const auto fail = [&](const std::string& why) {
    result.exit_status = 2;
    result.message = why + "\n" + Usage(program, default_config);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a non-flag.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first "=" only: "-c=a=b" gives name "c" and value "a=b". "-d=" gives an empty
    // value but still sets has_value, so the next argument is not consumed.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagSpec* flag = FindFlag(name);
    if (flag == nullptr) {
      // Help is tested only after the table lookup fails, so it needs no entry in kFlags.
      if (name == "h" || name == "help") {
        result.exit_status = 0;
        result.message = Usage(program, default_config);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bool flag never consumes the next argument: in "-t false" the word "false" is a non-flag
    // and ends parsing.
    if (flag->is_bool) {
      bool on = true;
      if (has_value && !ParseBool(value, &on))
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      Assign(result.options, name, "", on);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-c -t" sets the path to "-t".
      value = args[++i];
    }
    Assign(result.options, name, value, false);
  }
  return result;
}

std::string DefaultConfigPath(const std::string& argv0) {
  std::error_code ec;
  // "/opt/agent/bin/agent" leads to "/opt/agent/etc/cfg.json". A bare "agent" yields "." twice,
  // hence the working directory.
  const std::filesystem::path base = std::filesystem::absolute(DirOf(DirOf(argv0)), ec);
  if (ec) return "etc/cfg.json";
  // Normalising "/work/." leaves "/work/", so trailing slashes are dropped before the suffix is
  // added. The root becomes an empty string and gives "/etc/cfg.json".
  std::string dir = base.lexically_normal().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/etc/cfg.json";
}

}  // namespace agent
