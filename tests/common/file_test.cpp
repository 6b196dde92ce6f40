#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_umask.h"
#include "support/temp_tree.h"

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

// ---- Private files and directories ----

using testing_support::ModeOf;
using testing_support::ScopedUmask;
using testing_support::TempTree;

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MkdirAll, MakesMissingDirectoriesWithTheModeAndLeavesExistingOnesAlone) {
  ScopedUmask no_umask(0);
  TempTree tree;
  const std::string shared = tree / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_TRUE(MkdirAll(shared + "/a/b/", 0750).ok());
  EXPECT_EQ(ModeOf(shared), 0777);
  EXPECT_EQ(ModeOf(shared + "/a"), 0750);
  EXPECT_EQ(ModeOf(shared + "/a/b"), 0750);
  EXPECT_TRUE(MkdirAll(shared + "/a/b", 0700).ok());
  EXPECT_EQ(ModeOf(shared + "/a/b"), 0750) << "an existing directory keeps its mode";

  tree.Write("file", "");
  EXPECT_EQ(MkdirAll(tree / "file/sub/dir", 0750).message(), "mkdir " + (tree / "file/sub/dir") + ": not a directory");
}

TEST(OpenPrivate, SetsTheModeExactlyOnANewAndOnAnExistingFile) {
  TempTree tree;
  const std::string path = tree / "private";
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {  // neither widens nor narrows the mode
    ScopedUmask umask(mask);
    std::filesystem::remove(path);
    ASSERT_TRUE(OpenPrivate(path, O_WRONLY | O_CREAT, 0640).ok());
    EXPECT_EQ(ModeOf(path), 0640) << "umask " << mask;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  absl::StatusOr<Fd> fd = OpenPrivate(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok()) << fd.status();
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

// Another user plants something where the agent keeps a file: a link to a file of
// the tree, a FIFO that would block the open. Nothing is followed or changed.
TEST(OpenPrivate, RefusesWhatIsNotARegularFileOfItsOwn) {
  TempTree tree;
  const std::string target = tree / "target";
  tree.Write("target", "keep");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  struct Case {
    std::string what;
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "is a symbolic link, refused"},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink((tree / "none").c_str(), p.c_str()), 0); },
       "is a symbolic link, refused"},
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "not a regular file, refused"},
  };
  for (const Case& c : cases) {
    const std::string path = tree / c.what;
    c.plant(path);
    const auto opens = std::vector<std::function<absl::Status()>>{
        [&] { return OpenPrivate(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).status(); },
        [&] { return OpenPrivate(path, O_RDWR | O_APPEND | O_CREAT, 0600).status(); },
        [&] { return OpenNoFollow(path, O_RDONLY).status(); },
        [&] { return ToStringNoFollow(path).status(); },
    };
    for (const auto& open : opens) EXPECT_EQ(open().message(), "open " + path + ": " + c.reason) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(tree / "none"));
  EXPECT_EQ(Text(target), "keep");
  EXPECT_EQ(ModeOf(target), 0644);
}

TEST(OpenPrivate, OtherErrorsKeepTheirReasonAndKind) {
  TempTree tree;
  const std::string missing = tree / "missing";
  EXPECT_TRUE(absl::IsNotFound(OpenNoFollow(missing, O_RDONLY).status()));
  EXPECT_EQ(ToStringNoFollow(missing).status().message(), "open " + missing + ": no such file or directory");
  tree.Write("there", "text");
  EXPECT_TRUE(absl::IsAlreadyExists(OpenPrivate(tree / "there", O_RDWR | O_CREAT | O_EXCL, 0600).status()));
  EXPECT_EQ(*ToStringNoFollow(tree / "there"), "text");
}

}  // namespace
}  // namespace agent
