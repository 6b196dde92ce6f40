#include "core/command_line.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(CommandLine, FlagSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version, upload;
    std::string data;
    bool test = false;
  };
  const Case cases[] = {
      {{}, "/default", false, false, ""},
      {{"-c", "a.json"}, "a.json", false, false, ""},
      {{"-c=b.json"}, "b.json", false, false, ""},
      {{"--c", "c.json"}, "c.json", false, false, ""},
      {{"-c", ""}, "", false, false, ""},
      {{"-v"}, "/default", true, false, ""},
      {{"-v=false"}, "/default", false, false, ""},
      {{"-t", "-c", "t.json"}, "t.json", false, false, "", true},
      {{"-u", "-d", "{\"a\":1}"}, "/default", false, true, "{\"a\":1}"},
      {{"-u", "-d={x}"}, "/default", false, true, "{x}"},
      {{"rest", "-v"}, "/default", false, false, ""},  // flags end at the first other argument
      {{"--", "-v"}, "/default", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommandLine(c.args, "agent", "/default");
    EXPECT_EQ(parsed.exit_status, -1);
    EXPECT_EQ(parsed.options.config_path, c.config);
    EXPECT_EQ(parsed.options.show_version, c.version);
    EXPECT_EQ(parsed.options.upload, c.upload);
    EXPECT_EQ(parsed.options.data, c.data);
    EXPECT_EQ(parsed.options.test_config, c.test);
  }
}

TEST(CommandLine, HelpAndErrorsPrintTheOptionList) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of agent:"},
      {{"-help"}, 0, "Usage of agent:"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-c"}, 2, "flag needs an argument: -c"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, 2, "bad flag syntax: ---c"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommandLine(c.args, "agent", "/d/etc/cfg.json");
    EXPECT_EQ(parsed.exit_status, c.status);
    EXPECT_EQ(parsed.message.substr(0, parsed.message.find('\n')), c.first_line);
    EXPECT_NE(parsed.message.find("  -c string\n    \tconfiguration file, json format (default \"/d/etc/cfg.json\")\n"),
              std::string::npos);
    EXPECT_NE(parsed.message.find("  -t\ttest the configuration file and exit\n  -u\tupload data\n"),
              std::string::npos);
    EXPECT_NE(parsed.message.find("  -v\tshow version\n"), std::string::npos);
  }
}

TEST(CommandLine, DefaultConfigIsTwoLevelsAboveTheProgram) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("build/bin/agent"), cwd + "/build/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("./agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("/agent"), "/etc/cfg.json");
}

}  // namespace
}  // namespace agent
