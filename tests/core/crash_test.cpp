// The crash file: standard error appended to a private fatal.log whatever the
// umask, and a symbolic link in its place refused without being followed.
#include "core/crash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/scoped_umask.h"
#include "support/stderr_capture.h"
#include "support/temp_tree.h"

namespace agent {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ModeOf;
using testing_support::ScopedUmask;
using testing_support::StderrCapture;
using testing_support::TempTree;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CrashFileTest, StandardErrorIsAppendedToAPrivateFatalLogWhateverTheUmask) {
  // A zero umask removes nothing from the mode given at creation, so the 0640 expected of the
  // fresh file below has to come from the redirect itself and not from the environment.
  ScopedUmask no_umask(0);
  TempTree tree;
  const std::string fatal = tree / "fatal.log";
  tree.Write("fatal.log", "an earlier crash\n");
  ASSERT_EQ(::chmod(fatal.c_str(), 0666), 0);  // left by an earlier, careless version
  {
    StderrCapture restore;  // puts the test program's standard error back
    ASSERT_TRUE(RedirectStderrToCrashFile(tree.root()).ok());
    AGENT_STDERR("written after the redirect");
  }
  const std::string text = ReadText(fatal);
  // The old line must still come first, which rules out truncation, and the start time line must
  // follow it directly.
  EXPECT_THAT(text, StartsWith("an earlier crash\nagent start time: "));
  EXPECT_THAT(text, HasSubstr("written after the redirect\n"));
  // The mode argument of open counts only when the file is created, so going from 0666 to 0640
  // shows that an existing file is tightened as well.
  EXPECT_EQ(ModeOf(fatal), 0640);

  TempTree fresh;
  {
    StderrCapture restore;
    ASSERT_TRUE(RedirectStderrToCrashFile(fresh.root()).ok());
  }
  EXPECT_EQ(ModeOf(fresh / "fatal.log"), 0640);
}

TEST(CrashFileTest, ALinkInPlaceOfFatalLogIsRefusedOnStandardErrorAndNeverFollowed) {
  TempTree tree;
  const std::string fatal = tree / "fatal.log";
  const std::string target = tree / "target";
  tree.Write("target", "keep");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The target exists and can be written, so an open that followed the link would succeed; it
  // would then show up as text after "keep" or as a mode other than 0644.
  ASSERT_EQ(::symlink(target.c_str(), fatal.c_str()), 0);

  StderrCapture stderr_log;
  const absl::Status status = RedirectStderrToCrashFile(tree.root());
  // Written after the refusal to show that descriptor 2 still leads to the capture, which was
  // started before the call.
  AGENT_STDERR("still on the old standard error");
  const std::string text = stderr_log.Text();

  EXPECT_EQ(status.message(), "open " + fatal + ": is a symbolic link, refused");
  EXPECT_THAT(text, HasSubstr("[ERROR][main][catchFatalInfo] open " + fatal +
                              ": is a symbolic link, refused, standard error stays where it is\n"));
  EXPECT_THAT(text, HasSubstr("still on the old standard error"));
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_EQ(ModeOf(target), 0644);
}

}  // namespace
}  // namespace agent
