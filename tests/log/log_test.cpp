/*
 * Checks log lines from their text format to the files they end up in. The first tests cover pure
 * functions for lines, levels and file names; the rotating logger is then run in temporary
 * directories on a manual clock, so stamps and names are exact. Write() only queues a line, so
 * tests call Flush() or destroy the logger before they read a file. The last tests cover the
 * process-wide logger, which they replace and put back, and the macros that write to standard
 * error, where exits are checked in child processes.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/log_test_util.h"
#include "support/manual_clock.h"
#include "support/scoped_umask.h"
#include "support/stderr_capture.h"

namespace agent::log {
namespace {

using ::agent::log::testing::LocalTime;
using ::agent::log::testing::ReadAll;
using ::agent::log::testing::SetModTime;
using ::agent::log::testing::TempDir;
using ::agent::log::testing::WriteSized;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::ModeOf;
using testing_support::ScopedUmask;
using testing_support::StderrCapture;

constexpr size_t kMiB = 1024 * 1024;

// Splits at newlines without an empty entry for a final newline: "a\nb\n" and "a\nb" both give "a"
// and "b", while "a\n\n" gives "a" and an empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Lines without their time stamps: "[INFO]message".
std::vector<std::string> WithoutTimes(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  // Removes the text up to and including the first "] ", which ends the time stamp, so each line
  // must have one. The level tag is followed by the message without a blank and stays.
  for (std::string& line : lines) line.erase(0, line.find("] ") + 2);
  return lines;
}

// ---- Line format ----

struct LineCase {
  const char* name;
  Clock::SysTime t;
  int level;
  std::string message;
  std::string want;
};

TEST(LogFormatTest, LinesHaveHeaderTagAndOneNewline) {
  // The number after the dot is a plain count of microseconds without leading zeros, so ".45"
  // stands for 45 microseconds and not for 45 hundredths of a second.
  const std::vector<LineCase> cases = {
      {"microseconds 4312", LocalTime(2024, 3, 2, 9, 5, 7, 4312), kInfo, "[main] logger init succeed",
       "[2024-03-02 09:05:07.4312] [INFO][main] logger init succeed\n"},
      {"microseconds 45, newline kept single", LocalTime(2024, 3, 2, 9, 5, 7, 45), kDebug, "ready\n",
       "[2024-03-02 09:05:07.45] [DEBUG]ready\n"},
      {"zero microseconds", LocalTime(2024, 12, 31, 23, 59, 59), kWarn, "w", "[2024-12-31 23:59:59.0] [WARN]w\n"},
      {"largest microseconds", LocalTime(2024, 1, 5, 0, 0, 1, 999999), kError, "e",
       "[2024-01-05 00:00:01.999999] [ERROR]e\n"},
      {"empty message gets no newline", LocalTime(2024, 3, 2, 9, 5, 7, 1), kInfo, "", "[2024-03-02 09:05:07.1] [INFO]"},
      {"unknown level has no tag", LocalTime(2024, 3, 2, 9, 5, 7, 1), 9, "x", "[2024-03-02 09:05:07.1] x\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(FormatLine(c.t, c.level, c.message), c.want) << c.name;
  }
}

// Empty operands keep their blanks, so "x", "" and "y" come out with two blanks between the
// letters. No operands at all still give a newline.
TEST(LogFormatTest, JoinOperandsPutsOneBlankBetweenEveryPair) {
  EXPECT_EQ(JoinOperands("a", 1, 2.5, true), "a 1 2.5 true\n");
  EXPECT_EQ(JoinOperands("", "x"), " x\n");
  EXPECT_EQ(JoinOperands("x", "", "y"), "x  y\n");
  EXPECT_EQ(JoinOperands(), "\n");
}

// A level name counts when it is wholly upper or wholly lower case. Mixed case, "warning", an
// empty name or a leading blank fall back to kInfo and give no error.
TEST(LogFormatTest, LevelNames) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"DEBUG", kDebug}, {"debug", kDebug},  {"INFO", kInfo},   {"info", kInfo},   {"WARN", kWarn},
      {"warn", kWarn},   {"ERROR", kError},  {"error", kError}, {"Info", kInfo},   {"Debug", kInfo},
      {"Error", kInfo},  {"warning", kInfo}, {"", kInfo},       {" DEBUG", kInfo},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(LevelFromName(name), level) << '"' << name << '"';
}

// The index follows the date with no separator and no padding: 20240302 and 12 give "2024030212".
// Sorting names as text therefore does not sort them by index.
TEST(LogFormatTest, FileNames) {
  const auto t = LocalTime(2024, 3, 2, 23, 59, 59);
  EXPECT_EQ(LogName("log", "agent", ".log", t, 12), "log/agent2024030212.log");
  EXPECT_EQ(LogName("/var/x", "weft_", ".txt", LocalTime(2024, 11, 25, 0, 0, 0), 0), "/var/x/weft_202411250.txt");
  EXPECT_EQ(TodayLogPrefix("log", "agent", t), "log/agent20240302");
}

struct ParseIdxCase {
  std::string name;
  std::string dir;
  std::string prefix;
  int64_t want;       // when `error` is empty
  std::string error;  // a part of the expected error message
};

// Eight digits after the prefix are the date and the rest is the index, so seven digits fail the
// format while eight with nothing after them fail as a number. 3000000000 would fit the int64_t
// result but is refused, being above the 32-bit maximum of 2147483647. The prefix becomes part of
// a pattern, which is why "agent(" fails.
TEST(LogFormatTest, ParseIdx) {
  const std::vector<ParseIdxCase> cases = {
      {"dir/agent2024030212.log", "dir", "agent", 12, ""},
      {"dir/agent202403020.log", "dir", "agent", 0, ""},
      {"/var/log/x/agent2024030231.log", "/var/log/x", "agent", 31, ""},
      {"/agent202403027.log", "", "agent", 7, ""},  // without a directory the first character is dropped
      {"dir/weft_20240302-3.log", "dir", "weft_", -3, ""},
      {"dir/agent2024030.log", "dir", "agent", 0, "parse idx failed: invalid format"},
      {"dir/other2024030212.log", "dir", "agent", 0, "parse idx failed: invalid format"},
      {"elsewhere/agent2024030212.log", "dir", "agent", 0, "invalid log filename"},
      {"dir", "dir", "agent", 0, "invalid log filename"},
      {"dir/agent20240302x.log", "dir", "agent", 0, "invalid syntax"},
      {"dir/agent20240302.log", "dir", "agent", 0, "invalid syntax"},
      {"dir/agent202403023000000000.log", "dir", "agent", 0, "out of range"},
      {"dir/agent20240302(1.log", "dir", "agent(", 0, "parse idx failed"},  // not a valid pattern
  };
  for (const ParseIdxCase& c : cases) {
    const absl::StatusOr<int64_t> idx = ParseIdx(c.name, c.dir, c.prefix, ".log");
    if (c.error.empty()) {
      ASSERT_TRUE(idx.ok()) << c.name << ": " << idx.status();
      EXPECT_EQ(*idx, c.want) << c.name;
    } else {
      ASSERT_FALSE(idx.ok()) << c.name;
      EXPECT_THAT(std::string(idx.status().message()), HasSubstr(c.error)) << c.name;
    }
  }
}

// ---- Rotating logger ----

class RotatingLoggerTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test moves it, so lines written in these tests share the stamp
  // 09:00:00.0.
  RotatingLoggerTest() : clock_(LocalTime(2024, 3, 2, 9, 0, 0)) {}

  std::unique_ptr<RotatingLogger> Open(const std::string& level = "DEBUG") {
    auto logger = RotatingLogger::Open(
        {.dir = dir_.path(), .prefix = "agent", .suffix = ".log", .size_mib = 1, .level = level}, clock_);
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed open is noted here
    // and the caller gets a null pointer.
    EXPECT_TRUE(logger.ok()) << logger.status();
    return logger.ok() ? *std::move(logger) : nullptr;
  }
  // The day has two digits and the index has none added: FileOf(3, 3) ends in
  // "agent202403033.log", day 03 and index 3.
  std::string FileOf(int64_t idx, int day = 2) const {
    return dir_ / ("agent202403" + Two(day) + std::to_string(idx) + ".log");
  }
  static std::string Two(int n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

  TempDir dir_;
  ManualClock clock_;
};

struct StartCase {
  const char* name;
  struct File {
    std::string name;
    // Seconds before the clock's time; a smaller age means a newer file.
    int age_s;
    size_t size;
  };
  std::vector<File> files;
  int64_t want_idx;
};

// The file of today with the latest modification time decides. It is kept up to and including the
// limit of 1 MiB, and one byte more moves on to the next index. If its name has no readable index,
// or there is no file of today, the start is at 0.
TEST_F(RotatingLoggerTest, StartsWithTodaysNewestFile) {
  const std::vector<StartCase> cases = {
      {"newest smaller than the limit",
       {{"agent202403020.log", 400, 10},
        {"agent202403021.log", 300, 10},
        {"agent202403023.log", 100, 10},
        {"agent202403022.log", 200, 10}},
       3},
      {"newest larger than the limit", {{"agent202403022.log", 200, 10}, {"agent202403023.log", 100, kMiB + 1}}, 4},
      {"newest exactly at the limit", {{"agent202403023.log", 100, kMiB}}, 3},
      {"newest by time, not by index", {{"agent2024030210.log", 300, 10}, {"agent202403022.log", 100, 10}}, 2},
      // "agent202403022.log" sorts after "agent2024030210.log".
      {"equal times: the later name", {{"agent2024030210.log", 100, 10}, {"agent202403022.log", 100, 10}}, 2},
      {"only yesterday's files", {{"agent202403015.log", 100, 10}}, 0},
      {"newest without an index", {{"agent202403024.log", 300, 10}, {"agent20240302x.log", 100, 10}}, 0},
  };
  for (const StartCase& c : cases) {
    // A directory for each case keeps the files of one from deciding the start of the next.
    TempDir dir;
    for (const auto& f : c.files) {
      WriteSized(dir / f.name, f.size);
      // The times are set explicitly because files written in quick succession would otherwise
      // have nearly the same age, in an order the case does not intend.
      SetModTime(dir / f.name, clock_.Now() - std::chrono::seconds(f.age_s));
    }
    auto logger =
        RotatingLogger::Open({.dir = dir.path() + "/", .prefix = "agent", .suffix = ".log", .size_mib = 1}, clock_);
    ASSERT_TRUE(logger.ok()) << c.name << ": " << logger.status();
    EXPECT_EQ((*logger)->CurrentFile(), dir / ("agent20240302" + std::to_string(c.want_idx) + ".log")) << c.name;
  }
}

TEST_F(RotatingLoggerTest, MovesToNextIndexAtHundredthLineOnceFull) {
  // The 99th line fills file 0 exactly to the limit; "at least the limit" then
  // moves the hundredth line on to file 1.
  const std::string header = "[2024-03-02 09:00:00.0] [INFO]";
  size_t first_99 = 0;
  for (int i = 1; i <= 99; ++i) first_99 += header.size() + ("line " + std::to_string(i) + "\n").size();
  // Each line has a header of 30 characters. The messages with their newlines add 9 * 7 + 90 * 8 =
  // 783, so the 99 lines take 2970 + 783 = 3753 bytes and the file starts with 1048576 - 3753 =
  // 1044823.
  WriteSized(FileOf(0), kMiB - first_99);
  auto logger = Open();
  for (int i = 1; i <= 99; ++i) logger->Write(kInfo, "line " + std::to_string(i));
  logger->Flush();
  ASSERT_EQ(std::filesystem::file_size(FileOf(0)), kMiB);
  EXPECT_FALSE(std::filesystem::exists(FileOf(1))) << "the size is read on the hundredth line only";

  for (int i = 100; i <= 150; ++i) logger->Write(kInfo, "line " + std::to_string(i));
  logger->Flush();
  EXPECT_EQ(logger->CurrentFile(), FileOf(1));
  EXPECT_THAT(ReadAll(FileOf(0)), HasSubstr("[INFO]line 99\n"));
  EXPECT_THAT(ReadAll(FileOf(0)), ::testing::Not(HasSubstr("line 100")));
  EXPECT_THAT(ReadAll(FileOf(1)), StartsWith("[2024-03-02 09:00:00.0] [INFO]line 100\n"));
  EXPECT_THAT(ReadAll(FileOf(1)), EndsWith("[INFO]line 150\n"));
}

TEST_F(RotatingLoggerTest, RecreatesRemovedFileUnderSameName) {
  auto logger = Open();
  logger->Write(kInfo, "one");
  // The flush puts "one" into the file before it is removed. That line is gone with the file, and
  // the new file must hold "two" alone.
  logger->Flush();
  ASSERT_TRUE(std::filesystem::remove(FileOf(0)));

  logger->Write(kInfo, "two");
  logger->Flush();
  EXPECT_EQ(ReadAll(FileOf(0)), "[2024-03-02 09:00:00.0] [INFO]two\n");
}

// The index is carried over midnight instead of going back to 0: day 2 with index 3 is followed by
// day 3 with index 3. The earlier line stays in the old file.
TEST_F(RotatingLoggerTest, NewDayKeepsIndex) {
  clock_.Set(LocalTime(2024, 3, 2, 23, 59, 59));
  WriteSized(FileOf(3), 10);
  auto logger = Open();
  logger->Write(kInfo, "before");
  logger->Flush();

  clock_.Advance(std::chrono::seconds(2));
  logger->Write(kInfo, "after");
  logger->Flush();
  EXPECT_EQ(logger->CurrentFile(), FileOf(3, 3));
  EXPECT_EQ(ReadAll(FileOf(3, 3)), "[2024-03-03 00:00:01.0] [INFO]after\n");
  EXPECT_THAT(ReadAll(FileOf(3)), EndsWith("[INFO]before\n"));
}

TEST_F(RotatingLoggerTest, DestructionWritesEveryQueuedLine) {
  constexpr int kLines = 2500;  // more than the queue holds, so writers also block
  auto logger = Open();
  for (int i = 0; i < kLines; ++i) logger->Write(kDebug, std::to_string(i));
  // Read before anything is flushed, so the count covers lines that Write() has accepted, whether
  // or not they are in the file yet.
  EXPECT_EQ(logger->LinesAt(kDebug), kLines);
  // Destruction must wait until the queue is empty, because the file is read straight after it.
  logger.reset();

  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("[DEBUG]" + std::to_string(i));
  EXPECT_EQ(WithoutTimes(ReadAll(FileOf(0))), want);
  // A line takes at most 36 bytes, so 2500 lines stay under 90000 bytes, far below the limit, and
  // no second file is due.
  EXPECT_FALSE(std::filesystem::exists(FileOf(1)));
}

TEST_F(RotatingLoggerTest, LevelFilterDropsAndCounts) {
  auto logger = Open("warn");
  EXPECT_EQ(logger->level(), kWarn);
  logger->Write(kDebug, "d");
  logger->Write(kInfo, "i");
  logger->Write(kWarn, "w");
  logger->Write(kError, "e");
  // The new level applies to later lines. "d" was dropped when it was written and is not brought
  // back, so the debug count ends at 1.
  logger->SetLevel(kDebug);
  logger->Write(kDebug, "d2");
  logger->Flush();

  EXPECT_EQ(ReadAll(FileOf(0)),
            "[2024-03-02 09:00:00.0] [WARN]w\n"
            "[2024-03-02 09:00:00.0] [ERROR]e\n"
            "[2024-03-02 09:00:00.0] [DEBUG]d2\n");
  EXPECT_EQ(logger->LinesAt(kDebug), 1);
  EXPECT_EQ(logger->LinesAt(kInfo), 0);
  EXPECT_EQ(logger->LinesAt(kWarn), 1);
  EXPECT_EQ(logger->LinesAt(kError), 1);
}

TEST_F(RotatingLoggerTest, OpenFailsWhenDirectoryCannotBeMade) {
  // A plain file in the place of a parent directory makes the creation of "plain/sub" fail.
  WriteSized(dir_ / "plain", 1);
  auto logger = RotatingLogger::Open({.dir = dir_ / "plain/sub"}, clock_);
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.status().message(), "mkdir " + (dir_ / "plain/sub") + ": not a directory");
}

// ---- Modes and symbolic links ----

TEST_F(RotatingLoggerTest, MadeDirectoriesAndLogFilesHaveTheirModesWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so the narrow modes checked below
  // must come from the logger itself.
  ScopedUmask no_umask(0);
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);  // an operator's directory, left as it is
  const std::string log_dir = shared + "/made/log";
  auto logger = RotatingLogger::Open({.dir = log_dir, .prefix = "agent", .suffix = ".log", .size_mib = 1}, clock_);
  ASSERT_TRUE(logger.ok()) << logger.status();
  const std::string file = (*logger)->CurrentFile();
  // Removing the file makes the next write create it again, so the mode checked below is that of
  // the second creation and not of the first.
  ASSERT_TRUE(std::filesystem::remove(file));
  (*logger)->Write(kInfo, "made again");
  (*logger)->Flush();
  EXPECT_EQ(ModeOf(shared), 0777);
  EXPECT_EQ(ModeOf(shared + "/made"), 0750);
  EXPECT_EQ(ModeOf(log_dir), 0750);
  EXPECT_EQ(ModeOf(file), 0640);

  // A file left by an earlier, careless version is narrowed when it is opened.
  WriteSized(FileOf(0), 10);
  ASSERT_EQ(::chmod(FileOf(0).c_str(), 0666), 0);
  // The logger is destroyed at the end of this statement. Opening it is enough to narrow the mode
  // from 0666 to 0640.
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(ModeOf(FileOf(0)), 0640);
}

// A file that stands for the target of a link planted by another user.
class LinkTarget {
 public:
  explicit LinkTarget(const std::string& path) : path_(path) {
    WriteSized(path_, 5);
    ::chmod(path_.c_str(), 0644);
  }
  // A followed link would show in either check: appended lines change the content, and the
  // narrowing done at an open would change the mode from 0644 to 0640.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadAll(path_), "xxxxx");
    EXPECT_EQ(ModeOf(path_), 0644);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory holds no log of today but the link, so the logger settles on index 0 and meets it.
// It reports an error and does not move to another index.
TEST_F(RotatingLoggerTest, ALinkInPlaceOfTodaysFileFailsTheOpenAndIsNeverFollowed) {
  const LinkTarget target(dir_ / "target");
  ASSERT_EQ(::symlink(target.path().c_str(), FileOf(0).c_str()), 0);
  auto logger = RotatingLogger::Open({.dir = dir_.path(), .prefix = "agent", .suffix = ".log"}, clock_);
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.status().message(), "open " + FileOf(0) + ": is a symbolic link, refused");
  target.ExpectUntouched();
}

TEST_F(RotatingLoggerTest, ALinkInPlaceOfTheNextFileIsReportedOnceAndLinesGoOnIntoTheCurrentFile) {
  const LinkTarget target(dir_ / "target");
  SetModTime(target.path(), clock_.Now() - std::chrono::hours(1));  // file 0 is today's newest
  WriteSized(FileOf(0), kMiB);                                      // full: the hundredth line moves on to file 1
  ASSERT_EQ(::symlink(target.path().c_str(), FileOf(1).c_str()), 0);
  // File 0 is exactly at the limit, which an open still accepts; the move to file 1 is first tried
  // at the hundredth line.
  auto logger = Open();
  // Set up after the open and before the writes, so it takes in the report made while the lines
  // are being written.
  StderrCapture stderr_log;
  for (int i = 1; i <= 150; ++i) logger->Write(kInfo, "line " + std::to_string(i));
  logger->Flush();
  const std::string text = stderr_log.Text();

  EXPECT_EQ(logger->CurrentFile(), FileOf(0));
  EXPECT_THAT(ReadAll(FileOf(0)), EndsWith("[INFO]line 150\n"));
  const std::string refusal = "[ERROR][log][switchFile] open " + FileOf(1) +
                              ": is a symbolic link, refused; lines go on into " + FileOf(0) + "\n";
  EXPECT_THAT(text, HasSubstr(refusal));
  // Equal first and last positions mean a single occurrence. Both searches would also agree if the
  // text were missing, which the check before this one rules out.
  EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << "reported once per name";
  target.ExpectUntouched();
}

TEST_F(RotatingLoggerTest, DefaultsFillMissingOptions) {
  const auto cwd = std::filesystem::current_path();
  // The default directory "log" is relative, so the working directory is moved to keep the files
  // in the temporary tree. It is put back before the first assertion, which could leave the test
  // early.
  std::filesystem::current_path(dir_.path());
  auto logger = RotatingLogger::Open({}, clock_);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(logger.ok()) << logger.status();
  EXPECT_EQ((*logger)->CurrentFile(), "log/weft_202403020.log");
  EXPECT_EQ((*logger)->prefix(), "weft_");
  EXPECT_EQ((*logger)->level(), kDebug);
}

// ---- Process-wide logger ----

TEST(GlobalLoggerTest, PackageFunctionsWriteThroughGlobalLogger) {
  // Keeps the directory of the shared logger so that the last call of the test can install that
  // logger again for other tests in the process.
  const std::string dir = testing::UseTempGlobalLogger();
  TempDir own;
  InitLogger({.dir = own.path(), .prefix = "agent", .size_mib = 1, .level = "info"}, RealClock());
  EXPECT_EQ(Prefix(), "agent");
  EXPECT_EQ(Global().level(), kInfo);

  Debugf("hidden {}", 1);
  Debug("hidden");
  Infof("formatted {}\n", 2);
  // The empty last operand still gets its blank, so the expected line ends in "joined 3 " with a
  // blank at the end.
  Info("joined", 3, "");
  SetLogLevel("ERROR");
  Warn("dropped");
  Error("kept");
  // The real clock is used here, so the test asks the logger for the name instead of building it
  // from a fixed date.
  const std::string file = Global().CurrentFile();
  Global().Flush();
  EXPECT_THAT(WithoutTimes(ReadAll(file)), ElementsAre("[INFO]formatted 2", "[INFO]joined 3 ", "[ERROR]kept"));

  // A reload retires the logger, which writes its queue first, and appends to the same file.
  RotatingLogger& retired = Global();
  // Left unflushed, so the line reaches the file only if the reload writes out the old queue. It
  // must also come before the first line of the new logger.
  Errorf("queued before reload");
  InitLogger({.dir = own.path(), .prefix = "agent", .size_mib = 1}, RealClock());
  EXPECT_EQ(Global().CurrentFile(), file);
  retired.Write(kError, "after retirement");  // dropped, and harmless
  retired.Flush();                            // nothing of it stays queued
  Error("after reload");
  Global().Flush();
  EXPECT_THAT(WithoutTimes(ReadAll(file)), ElementsAre("[INFO]formatted 2", "[INFO]joined 3 ", "[ERROR]kept",
                                                       "[ERROR]queued before reload", "[ERROR]after reload"));

  InitLogger({.dir = dir, .prefix = "global", .size_mib = 1}, RealClock());  // leave the shared one in place
}

TEST(GlobalLoggerDeathTest, InitFailureExits255) {
  // This style runs the test again in a fresh process instead of going on from a plain fork, which
  // matters when the parent may have other threads, such as a logger's writer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test compares its pattern with standard error, so standard output is pointed there
  // first. "/dev/null" is not a directory, so nothing can be created under it.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
        InitLogger({.dir = "/dev/null/agent-log"}, RealClock());
      },
      ExitedWithCode(255), "Init Logger fail: mkdir /dev/null/agent-log: not a directory");
}

// ---- Standard-error logs ----

TEST(StderrLogTest, PlainLineFormat) {
  // The microseconds are cut off and not rounded: 999999 still prints as second 07. A path is
  // reduced to its last part, and an empty message gets a newline here, unlike in FormatLine().
  const auto t = LocalTime(2024, 3, 2, 9, 5, 7, 999999);
  EXPECT_EQ(FormatStderrLine(t, "/work/src/main.cpp", 123, "hello"), "2024/03/02 09:05:07 main.cpp:123: hello\n");
  EXPECT_EQ(FormatStderrLine(t, "main.cpp", 9, "done\n"), "2024/03/02 09:05:07 main.cpp:9: done\n");
  EXPECT_EQ(FormatStderrLine(t, "a/b.cpp", 1, ""), "2024/03/02 09:05:07 b.cpp:1: \n");
}

TEST(StderrLogTest, WritesToFileDescriptorTwo) {
  StderrCapture capture;
  AGENT_STDERR("[main]", "ip is", 7);
  AGENT_STDERRF("port {}\n", 8080);
  const std::string text = capture.Text();
  EXPECT_THAT(text, EndsWith("\n"));
  const std::string when = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The source line number is matched as a run of digits, so moving this test within the file does
  // not break it. MatchesRegex covers the whole line, and ElementsAre allows exactly two lines.
  EXPECT_THAT(Lines(text), ElementsAre(MatchesRegex(when + "log_test\\.cpp:[0-9]+: \\[main\\] ip is 7"),
                                       MatchesRegex(when + "log_test\\.cpp:[0-9]+: port 8080")));
}

TEST(StderrLogDeathTest, FatalWritesLineAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status is 1 here, while a failed InitLogger() exits with 255. The pattern has to
  // match just a part of the output, so the time in front can be left out.
  EXPECT_EXIT(AGENT_FATAL("load config failed:", "bad json"), ExitedWithCode(1),
              R"(log_test\.cpp:[0-9]+: load config failed: bad json)");
}

}  // namespace
}  // namespace agent::log
