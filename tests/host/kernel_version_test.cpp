/*
 * Checks how a kernel release string becomes a major and a minor number, and how that pair decides
 * which row width is accepted. In the cases here versions up to 4.17 take 14 fields, 4.18 to 5.4
 * take 18, and 5.5 onwards take 20. CheckKernelRelease joins both steps and answers false when the
 * release cannot be parsed.
 */
#include "host/kernel_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "support/log_capture.h"

namespace agent::host {
namespace {

using testing::HasSubstr;

struct ReleaseCase {
  const char* release;
  absl::StatusOr<KernelVersion> want;
};

TEST(ParseKernelVersionTest, TakesMajorAndMinorOrSaysWhyNot) {
  // Text after the second dot has no effect, so "4.19.91-26.al7.x86_64" gives 4 and 19. "5" has no
  // dot and fails at the split, whereas "5." does split and then fails because its empty minor
  // part is not a number, hence the different messages.
  const ReleaseCase cases[] = {
      {"5.4.0-150-generic", KernelVersion{5, 4}},
      {"3.10.0-1160.el7.x86_64", KernelVersion{3, 10}},
      {"4.19.91-26.al7.x86_64", KernelVersion{4, 19}},
      {"6.1", KernelVersion{6, 1}},
      {"5", absl::InvalidArgumentError("InValid kernel version: 5")},
      {"abc", absl::InvalidArgumentError("InValid kernel version: abc")},
      {"", absl::InvalidArgumentError("InValid kernel version: ")},
      {"abc.def",
       absl::InvalidArgumentError("parse major version: abc.def failed, err: parsing \"abc\": invalid syntax")},
      {"4.x9.1", absl::InvalidArgumentError("parse minor version: 4.x9.1 failed, err: parsing \"x9\": invalid syntax")},
      {"5.", absl::InvalidArgumentError("parse minor version: 5. failed, err: parsing \"\": invalid syntax")},
      {"99999999999.1", absl::InvalidArgumentError("parse major version: 99999999999.1 failed, err: parsing "
                                                   "\"99999999999\": value out of range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const auto got = ParseKernelVersion(c.release);
    // Comparing the statuses first, and stopping on a difference, guarantees that c.want holds a
    // value whenever got does.
    ASSERT_EQ(got.status(), c.want.status());
    if (got.ok()) {
      EXPECT_EQ(got->ToString(), c.want->ToString());
    }
  }
}

TEST(ParseKernelVersionTest, LogsOnlyTheSplitFailure) {
  testing_support::LogCapture log;
  (void)ParseKernelVersion("5");
  (void)ParseKernelVersion("x.1");
  // Both failures return an error status, but the one for "x.1", where the split worked and the
  // number did not, leaves no trace in the log.
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][sys][CheckKernelRelease] InValid kernel version: 5, Parse failed when "
                                    "split\n"));
  EXPECT_THAT(log.Text(), testing::Not(HasSubstr("x.1")));
}

struct CompareCase {
  KernelVersion version;
  int fields;
  bool want;
};

TEST(KernelVersionCompareTest, EachKernelAcceptsItsOwnRowFormatOnly) {
  // The pairs 4.17/4.18 and 5.4/5.5 sit on either side of the two format changes. 3.99 shows that
  // the major number decides first, and 17 and 15 are widths that the tested kernels refuse.
  const CompareCase cases[] = {
      {{2, 6}, 14, true},   {{3, 99}, 14, true}, {{4, 17}, 14, true},  {{4, 17}, 18, false}, {{4, 18}, 18, true},
      {{4, 18}, 14, false}, {{5, 4}, 18, true},  {{5, 4}, 20, false},  {{5, 5}, 20, true},   {{5, 5}, 18, false},
      {{6, 0}, 20, true},   {{6, 18}, 20, true}, {{6, 18}, 17, false}, {{3, 10}, 20, false}, {{4, 19}, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.ToString() + " with " + std::to_string(c.fields));
    EXPECT_EQ(c.version.Compare(c.fields), c.want);
  }
}

TEST(KernelVersionCompareTest, MismatchIsLogged) {
  testing_support::LogCapture log;
  // The extra parentheses keep the comma inside the braces from splitting the macro argument in
  // two.
  EXPECT_FALSE((KernelVersion{4, 19}.Compare(20)));
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][util][KernelVersion][Compare] compare kernel version got false, "
                                    "version: 4.19, size: 20\n"));
}

TEST(CheckKernelReleaseTest, FollowsTheGivenRelease) {
  EXPECT_TRUE(CheckKernelRelease("4.19.91", 18));
  EXPECT_FALSE(CheckKernelRelease("4.19.91", 20));
  // A release that cannot be parsed refuses all three known widths; there is no fallback to a
  // default format.
  for (const int fields : {14, 18, 20}) EXPECT_FALSE(CheckKernelRelease("5", fields)) << "no dot: nothing accepted";
  EXPECT_FALSE(CheckKernelRelease("", 20)) << "uname failed";
}

TEST(UnameReleaseTest, ReadsUname) {
  struct utsname info;
  ASSERT_EQ(::uname(&info), 0);
  // Comparing against a StatusOr checks in one step that the call succeeded and that the text is
  // the same.
  EXPECT_EQ(UnameRelease(), absl::StatusOr<std::string>(info.release));
}

}  // namespace
}  // namespace agent::host
