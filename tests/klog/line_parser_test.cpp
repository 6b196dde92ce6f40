#include "klog/line_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent::klog {
namespace {

TEST(AnalysisKlogStringTest, KernelLinesGiveTheirMessage) {
  struct Case {
    std::string line;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      // A one-digit day is padded with a space: every field shifts by one.
      {"Mar  7 04:05:06 host1 kernel: [5.5] Out of memory: Kill process", "Out of memory: Kill process"},
      {"Mar 17 04:05:06 host1 kernel: [12345.678901] usb 1-1: new device", "usb 1-1: new device"},
      {"Mar 17 04:05:06 host1 kernel: Out of memory", "Out of memory"},  // no machine time
      {"Mar 17 04:05:06 host1 kernel: [5] no fraction", "[5] no fraction"},
      {"Mar 17 04:05:06 host1 kernel: x[1.2]y tail", "tail"},  // machine time found inside the field
      // The kernel pads the machine time with spaces: its first field is "[" alone.
      {"Mar  7 04:05:06 host1 kernel: [    5.123456] oom", "[    5.123456] oom"},
      {"Mar 17 04:05:06 host1 kernel: a  b", "a  b"},  // inner spaces kept
      {"Mar 17 04:05:06 host1 kernel: ", ""},
      {"Mar 17 04:05:06 host1 kernel: [1.5]", ""},
      {"Mar 17 04:05:06 host1 kernel:xyz msg", "msg"},  // the tag is cut at its first ":"
      {"Mar 17 04:05:06 host1 kernel msg", "msg"},
      {"Mar 17 4:05:06 host1 kernel: msg", "msg"},
      {"Dec 31 23:59:59 host1 kernel: msg", "msg"},
      {"Feb 29 00:00:00 host1 kernel: msg", "msg"},  // 2024 is a leap year
      // Not kernel lines.
      {"Mar  7 04:05:06 host1 sshd[42]: Out of memory: Kill process", std::nullopt},
      {"Mar 17 04:05:06 host1 kernels: msg", std::nullopt},
      {"Mar 17 04:05:06 host1 kernel:", std::nullopt},  // five fields
      {"Mar  7 04:05:06 host1 kernel:", std::nullopt},  // shifted, six fields
      {"", std::nullopt},
      {"mar 17 04:05:06 host1 kernel: msg", std::nullopt},
      {"March 17 04:05:06 host1 kernel: msg", std::nullopt},
      {"Mar 32 04:05:06 host1 kernel: msg", std::nullopt},
      {"Apr 31 04:05:06 host1 kernel: msg", std::nullopt},
      {"Mar 0 04:05:06 host1 kernel: msg", std::nullopt},
      {"Mar 017 04:05:06 host1 kernel: msg", std::nullopt},
      {"Mar 17 24:00:00 host1 kernel: msg", std::nullopt},
      {"Mar 17 04:60:00 host1 kernel: msg", std::nullopt},
      {"Mar 17 04:05:6 host1 kernel: msg", std::nullopt},
      {"Mar 17 04:05 host1 kernel: msg", std::nullopt},
      {"2024-03-17T04:05:06+00:00 host1 kernel: [1.2] msg x y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AnalysisKlogString(c.line, 2024), c.message);
  }
}

TEST(AnalysisKlogStringTest, DaysFollowTheYear) {
  EXPECT_TRUE(IsSyslogDate("Feb", "29", "00:00:00", 2024));
  EXPECT_FALSE(IsSyslogDate("Feb", "29", "00:00:00", 2023));
  EXPECT_FALSE(IsSyslogDate("Feb", "29", "00:00:00", 2100));
  EXPECT_TRUE(IsSyslogDate("Feb", "29", "00:00:00", 2000));
}

TEST(AnalysisKlogStringTest, OneMegabyteLine) {
  const std::string tail(1 << 20, 'x');
  EXPECT_EQ(AnalysisKlogString("Mar 17 04:05:06 host1 kernel: [1.5] " + tail, 2024), tail);
  EXPECT_EQ(AnalysisKlogString(std::string(1 << 20, ' '), 2024), std::nullopt);
}

}  // namespace
}  // namespace agent::klog
