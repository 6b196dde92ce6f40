/*
 * Tests a record file that keeps a line of text, and the scans that count the lines of a log and
 * find a given one in it. WriteRecord replaces the whole file and ReadRecord gives its text back;
 * both log their failures and return an error status. CountLines and FindLine return plain numbers
 * instead, with lines numbered from 1 and 0 for no match.
 */
#include "klog/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "klog/klog_test_util.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_tree.h"

namespace agent::klog {
namespace {

using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ScopedUmask;
using testing_support::TempTree;
using testing_util::Replace;
using testing_util::Slurp;

TEST(RecordTest, WrittenTextReadsBackFromAPrivateFileWhateverTheUmask) {
  // With no umask to clear bits, the 0600 below can only come from WriteRecord itself.
  ScopedUmask no_umask(0);
  TempTree tree;
  const std::string path = RecordPath(tree.root());
  EXPECT_EQ(path, tree.root() + "/kernel.record");
  ASSERT_TRUE(WriteRecord(path, "a much longer first line of text").ok());
  EXPECT_EQ(ModeOf(path), 0600);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);     // as an earlier version left it
  // This write must also bring the mode back from 0666 to 0600; a mode passed when opening a file
  // applies only if the file is created.
  ASSERT_TRUE(WriteRecord(path, "short").ok());  // truncated, not overwritten in place
  EXPECT_EQ(Slurp(path), "short");
  EXPECT_EQ(ReadRecord(path).value_or(""), "short");
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST(RecordTest, ALinkInPlaceOfTheRecordIsRefusedAndItsTargetLeftAlone) {
  LogCapture logs;
  TempTree tree;
  const std::string path = RecordPath(tree.root());
  const std::string target = tree / "messages";
  // Content and mode of the target are checked at the end, since following the link could change
  // either: a write truncates, and setting the record's mode would turn 0644 into 0600.
  Replace(target, "a line the agent must not truncate\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  EXPECT_FALSE(WriteRecord(path, "line").ok());
  EXPECT_FALSE(ReadRecord(path).ok());
  const std::string refused = "open " + path + ": is a symbolic link, refused\n";
  EXPECT_TRUE(logs.Contains("[ERROR][sys][WriteDataToFile]Write data to file failed,error: " + refused));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: " + refused));
  EXPECT_EQ(Slurp(target), "a line the agent must not truncate\n");
  EXPECT_EQ(ModeOf(target), 0644);
}

TEST(RecordTest, MissingOrEmptyRecordIsAnErrorAndLogged) {
  LogCapture logs;
  TempTree tree;
  const std::string path = RecordPath(tree.root());
  EXPECT_FALSE(ReadRecord(path).ok());
  EXPECT_TRUE(logs.Contains("[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: open " + path +
                            ": no such file or directory"));
  // An existing but empty file is an error as well, so a caller does not take an empty string for
  // a record.
  Replace(path, "");
  absl::StatusOr<std::string> empty = ReadRecord(path);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), path + " is empty");
}

TEST(RecordTest, UnwritableRecordIsAnErrorAndLogged) {
  LogCapture logs;
  TempTree tree;
  // The parent directory does not exist and is not created, so the open fails.
  const std::string path = tree.root() + "/missing-dir/kernel.record";
  absl::Status status = WriteRecord(path, "line");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(logs.Contains("[ERROR][sys][WriteDataToFile]Write data to file failed,error: open " + path +
                            ": no such file or directory"));
}

TEST(LineScanTest, CountsLines) {
  TempTree tree;
  const std::string path = tree.root() + "/messages";
  struct Case {
    std::string content;
    int64_t lines;
  };
  const Case cases[] = {
      {"", 0},      {"a\n", 1},    {"a\nb", 2},                              // a last line without its end counts
      {"a\n\n", 2}, {"\n\n\n", 3}, {std::string(200000, 'x') + "\nb\n", 2},  // longer than a read block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    Replace(path, c.content);
    EXPECT_EQ(CountLines(path), c.lines);
  }
}

TEST(LineScanTest, FindsTheFirstEqualLine) {
  TempTree tree;
  const std::string path = tree.root() + "/messages";
  const std::string long_line(1 << 20, 'k');
  Replace(path, "alpha\nbeta\nalpha\n" + long_line + "\nbeta gamma\nbet\n\nlast");
  struct Case {
    std::string record;
    int64_t line;
  };
  const Case cases[] = {
      {"alpha", 1},         {"beta", 2},       {"\nbeta\n", 2},             // line feeds around the record are ignored
      {long_line, 4},                                                       // a line of 1 MB is compared whole
      {long_line + "k", 0}, {"beta gamma", 5}, {"bet", 6},      {"be", 0},  // a prefix is not the line
      {"last", 8},          {"zeta", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 20));
    EXPECT_EQ(FindLine(path, c.record), c.line);
  }
}

TEST(LineScanTest, LinesAfterALongLineAreStillCounted) {
  TempTree tree;
  const std::string path = tree.root() + "/messages";
  Replace(path, "one\n" + std::string(100000, 'x') + "\nthree\nfour\n");
  EXPECT_EQ(CountLines(path), 4);
  EXPECT_EQ(FindLine(path, "four"), 4);
}

TEST(LineScanTest, UnreadableFileIsLogged) {
  LogCapture logs;
  TempTree tree;
  const std::string path = tree.root() + "/messages";
  // Only the log tells this 0 from that of an empty file.
  EXPECT_EQ(CountLines(path), 0);
  EXPECT_EQ(FindLine(path, "x"), 0);
  EXPECT_TRUE(
      logs.Contains("[ERROR][sys][klog][filescaneof] scanner err: open " + path + ": no such file or directory"));
}

}  // namespace
}  // namespace agent::klog
