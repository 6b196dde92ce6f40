// User names from a passwd file as the C library's "files" service reads it, the
// table read again when the file changes, and the USER column's cut.
#include "host/user_names.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace agent::host {
namespace {

TEST(UserTableTest, NamesAsTheFilesServiceReadsThem) {
  const UserTable table(
      "huge:x:4294967296:1::/:\n"  // past 32 bits, not uid 0
      "root:x:0:0:root:/root:/bin/bash\n"
      "# comment:x:1:1::/:/bin/false\n"
      "\n"
      "  lead:x:2:2::/:/bin/false\n"
      "\ttab:x:3:3::/:/bin/false\n"
      "first:x:4:4::/:/bin/false\n"
      "second:x:4:4::/:/bin/false\n"
      "+compat:x:5:5::/:/bin/false\n"
      "-compat:x:6:6::/:/bin/false\n"
      "short:x:7\n"
      "four:x:8:8\n"
      "blank:x: 9:+9::/:\n"
      "plus:x:+10:10::/:\n"
      "hex:x:0x11:1::/:\n"
      "garbage:x:12x:1::/:\n"
      "emptyuid:x::1::/:\n"
      "minus:x:-13:1::/:\n"
      "nogid:x:14:::/:\n"
      "max:x:4294967295:1::/:\n"
      "crlf:x:15:15::/:/bin/sh\r\n"
      ":x:16:16::/:\n"
      "systemd-timesync:x:997:997::/:/usr/sbin/nologin");  // no newline at the end
  struct Case {
    uint32_t uid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "root"},
      {1, "1"},  // a comment
      {2, "lead"},
      {3, "tab"},
      {4, "first"},  // the first entry of a uid
      {5, "5"},      // compat entries are no users
      {6, "6"},
      {7, "7"},  // no gid field
      {8, "four"},
      {9, "blank"},
      {10, "plus"},
      {11, "11"},  // not decimal
      {12, "12"},
      {13, "13"},
      {14, "14"},  // an empty gid
      {4294967295u, "max"},
      {15, "crlf"},
      {16, ""},  // an empty name is a name
      {997, "systemd-timesync"},
      {12345, "12345"},
  };
  for (const Case& c : cases) EXPECT_EQ(table.Name(c.uid), c.want) << c.uid;
  EXPECT_EQ(UserTable().Name(0), "0");
}

TEST(UserNamesTest, ReadAgainOnlyWhenTheFileChanges) {
  testing_support::LogCapture log;
  testing_support::TempTree tree;
  UserNames names(tree.paths());

  EXPECT_EQ(names.Current()->Name(0), "0") << "no file: numbers";
  EXPECT_EQ(names.Current()->Name(0), "0");
  EXPECT_EQ(log.Count("user names unknown"), 1u) << "logged when it starts, not at every call";

  tree.Write("etc/passwd", "root:x:0:0::/:\n");
  const std::shared_ptr<const UserTable> first = names.Current();
  EXPECT_EQ(first->Name(0), "root");
  EXPECT_EQ(names.Current(), first) << "unchanged: not read again";

  tree.Write("etc/passwd.new", "admin:x:0:0::/:\n");  // replaced as useradd does: a new inode
  std::filesystem::rename(tree / "etc/passwd.new", tree / "etc/passwd");
  EXPECT_EQ(names.Current()->Name(0), "admin");

  tree.Write("etc/passwd", "rooted:x:0:0::/:\n");  // rewritten in place, one byte longer
  EXPECT_EQ(names.Current()->Name(0), "rooted");

  std::filesystem::remove(tree / "etc/passwd");
  EXPECT_EQ(names.Current()->Name(0), "0");
  EXPECT_EQ(log.Count("user names unknown"), 2u);
}

TEST(CutToColumnsTest, LongerTextKeepsSevenBytesAndAPlus) {
  struct Case {
    std::string text;
    size_t columns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root", 8, "root"},
      {"", 8, ""},
      {"cloudsdk", 8, "cloudsdk"},  // exactly eight
      {"systemd-timesync", 8, "systemd+"},
      {"123456789", 8, "1234567+"},  // a uid without a name is cut too
      {"abcdef", 4, "abc+"},
      {"ab", 1, "+"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutToColumns(c.text, c.columns), c.want) << c.text << " " << c.columns;
}

}  // namespace
}  // namespace agent::host
