#include "common/file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace agent {
namespace {

std::vector<std::string> AllLines(std::string_view content) {
  std::vector<std::string> lines;
  std::string_view line;
  while (ReadLine(content, &line)) lines.emplace_back(line);
  return lines;
}

TEST(ReadLine, ReturnsWholeLinesWithoutTheirEndings) {
  const std::string long_line(10000, 'x');  // longer than any reader buffer
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\nc", {"", "", "c"}},
      {long_line + "\nend\n", {long_line, "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllLines(c.content), c.lines) << c.content.substr(0, 20);
}

TEST(FileHelpers, ReadTrimAndReportMissingFiles) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "file_helpers";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "value").string();
  std::ofstream(path) << "  42\n\t";
  EXPECT_TRUE(IsExist(path));
  EXPECT_EQ(*ToString(path), "  42\n\t");
  EXPECT_EQ(*ToTrimString(path), "42");

  const std::string missing = (dir / "missing").string();
  EXPECT_FALSE(IsExist(missing));
  EXPECT_EQ(ToString(missing).status().message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(ToTrimString(missing).ok());
}

}  // namespace
}  // namespace agent
