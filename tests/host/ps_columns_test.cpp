// The USER and COMMAND texts of `ps aux` built from /proc texts. The expected
// texts are what ps (procps-ng 4.0.2) printed for the same names, argument lists
// and process names, under LC_ALL=C and LC_ALL=C.UTF-8.
#include "host/ps_columns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace agent::host {
namespace {

using enum PsCharset;

TEST(PsEscapeTest, BytesOneByOneOrUtf8ByCharacter) {
  struct Case {
    std::string text;
    std::string bytes;  // as shown with kBytes
    std::string utf8;   // as shown with kUtf8
    size_t utf8_columns;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\x80" directly before "ab" would be read as one oversized number.
  const std::vector<Case> cases = {
      {"", "", "", 0},
      {"sleep 86400", "sleep 86400", "sleep 86400", 11},
      {"t\tx", "t.x", "t?x", 3},
      {"d\x7fx", "d.x", "d?x", 3},
      {"u\xc3\xa9u", "u??u", "u\xc3\xa9u", 3},
      {"c\xc2\x85x", "c??x", "c?x", 3},                                      // a C1 control: not printable
      {"z\xe2\x80\x8bx", "z???x", "z\xe2\x80\x8bx", 2},                      // zero width
      {"\xe4\xb8\xad", "???", "\xe4\xb8\xad", 2},                            // double width
      {"h\xf4\x90\x80\x80x", "h????x", "h?x", 3},                            // decoded, not printable
      {"x\xc3", "x?", "x?", 2},                                              // incomplete at the end
      {"ab\0cd", "ab", "ab", 2},                                             // a NUL ends the text
      {"u\xc3\xa9u x\x80y t\tx", "u??u x?y t.x", "u\xc3\xa9u x?y t.x", 11},  // bytes from the invalid one on
      {"s\xed\xa0\x80x\tq", "s???x.q", "s???x.q", 7},                        // a surrogate is invalid
      {"\xc3\xa9\x80"
       "ab\tc",
       "???ab.c", "\xc3\xa9?ab.c", 6},
  };
  for (const Case& c : cases) {
    size_t bytes_columns = 0, utf8_columns = 0;
    EXPECT_EQ(PsEscape(c.text, kBytes, &bytes_columns), c.bytes) << c.text;
    // With kBytes the output is plain ASCII, so its length in bytes is also its width.
    EXPECT_EQ(bytes_columns, c.bytes.size()) << c.text;
    EXPECT_EQ(PsEscape(c.text, kUtf8, &utf8_columns), c.utf8) << c.text;
    EXPECT_EQ(utf8_columns, c.utf8_columns) << c.text;
  }
}

// The width is measured in columns but the cut is made in bytes. Four double-width characters are
// 12 bytes and 8 columns and stay whole; "j\xc3\xb6hnathan" is 9 columns wide and keeps 7 bytes,
// j, the two of \xc3\xb6, h, n, a and t, before the "+".
TEST(PsUserTest, EscapedThenCutToEightColumns) {
  struct Case {
    std::string name;
    uint32_t uid;
    PsCharset charset;
    std::string want;
  };
  // The 8th byte decides between cut and uid. "abcdefg" followed by \xc3\xa9 and x could be cut
  // cleanly after 7 bytes, yet it gives the uid because byte 8 starts a two-byte character; in
  // "abcdefgh\xc3\xa9" byte 8 is the h, so the name is cut to "abcdefg+".
  const std::vector<Case> cases = {
      {"root", 0, kBytes, "root"},
      {"root", 0, kUtf8, "root"},
      {"cloudsdk", 1000, kUtf8, "cloudsdk"},
      {"systemd-timesync", 997, kBytes, "systemd+"},
      {"systemd-timesync", 997, kUtf8, "systemd+"},
      {"123456789", 123456789, kUtf8, "1234567+"},  // a uid without a name
      {"", 5007, kBytes, ""},
      {"c\x01tl", 6010, kBytes, "c.tl"},
      {"c\x01tl", 6010, kUtf8, "c?tl"},
      {"abcdef\tgh", 6016, kUtf8, "abcdef?+"},
      {"j\xc3\xb6hnatha", 5001, kBytes, "j??hnat+"},
      {"j\xc3\xb6hnatha", 5001, kUtf8, "j\xc3\xb6hnatha"},  // 8 columns in 9 bytes
      {"j\xc3\xb6hnathan", 5002, kUtf8, "j\xc3\xb6hnat+"},  // 7 bytes and "+"
      {"abcdef\xc3\xa9", 6012, kBytes, "abcdef??"},
      {"abcdefgh\xc3\xa9", 6008, kUtf8, "abcdefg+"},
      {"a\xc3\xa9\x80"
       "bcdefghi",
       6009, kUtf8, "a\xc3\xa9?bcd+"},
      {"ab\xe2\x80\x8b"
       "cdefgh",
       6010, kUtf8,
       "ab\xe2\x80\x8b"
       "cdefgh"},  // zero width: 8 columns
      {"ab\xe2\x80\x8b"
       "cdefghi",
       6011, kUtf8,
       "ab\xe2\x80\x8b"
       "cd+"},
      // Wider than 8 with the 8th byte inside a character of several bytes: the uid.
      {"\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6\xc3\xb6", 6001, kUtf8, "6001"},
      {"abcdefg\xe4\xb8\xad", 6005, kUtf8, "6005"},
      {"abcdefg\xc3\xa9x", 6007, kUtf8, "6007"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d\xe5\xad\x97", 6003, kUtf8,
       "\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d\xe5\xad\x97"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d\xe5\xad\x97x", 6004, kUtf8, "6004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PsUser(c.name, c.uid, c.charset), c.want) << c.name << (c.charset == kUtf8 ? " utf8" : " bytes");
  }
}

// The choice hangs on whether cmdline is empty, not on whether it says anything: a lone NUL gives
// "?", and only an empty cmdline falls back to comm in brackets. There state 'Z' adds the defunct
// mark, while 'S' and 'I' add nothing. Both sources are escaped like user names.
TEST(PsCommandTest, ArgumentsOrBracketedName) {
  struct Case {
    std::string cmdline;
    std::string comm;
    char state;
    PsCharset charset;
    std::string want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the texts, where a plain literal converted to std::string
  // would end at the first one.
  const std::vector<Case> cases = {
      {"sleep\0"
       "86400\0"s,
       "sleep", 'S', kBytes, "sleep 86400"},
      {"sh\0\0mid\0\0\0"s, "sh", 'S', kBytes, "sh  mid"},  // empty arguments inside stay, trailing ones go
      {"n\nx\0"s, "sh", 'S', kBytes, "n x"},
      {"a b \0"s, "a", 'S', kBytes, "a b "},
      {"a b "s, "a", 'S', kBytes, "a b"},  // rewritten without a NUL: the last blank goes
      {"ab\n"s, "a", 'S', kBytes, "ab"},
      {"\0"s, "perl", 'S', kBytes, "?"},  // arguments overwritten with NULs
      {"\0\0"s, "perl", 'S', kUtf8, "?"},
      {"u\xc3\xa9u\0t\tx\0"s, "sh", 'S', kUtf8, "u\xc3\xa9u t?x"},
      {"u\xc3\xa9u\0t\tx\0"s, "sh", 'S', kBytes, "u??u t.x"},
      {"", "kthreadd", 'S', kBytes, "[kthreadd]"},
      {"", "kworker/0:1-events", 'I', kUtf8, "[kworker/0:1-events]"},
      {"", "true", 'Z', kBytes, "[true] <defunct>"},
      {"", "z\tq\x01\xc3\xa9 (x) \n", 'Z', kBytes, "[z.q.?? (x) .] <defunct>"},
      {"", "z\tq\x01\xc3\xa9 (x) \n", 'Z', kUtf8, "[z?q?\xc3\xa9 (x) ?] <defunct>"},
      {"",
       "\xc3\xa9\x80"
       "ab\tc",
       'Z', kUtf8, "[\xc3\xa9?ab.c] <defunct>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PsCommand(c.cmdline, c.comm, c.state, c.charset, kPsLineLimit), c.want) << c.cmdline << "|" << c.comm;
  }
}

// The limit counts the finished text, brackets included, so a cut name loses its closing bracket.
TEST(PsCommandTest, CutWhereTheLineOrTheReadEnds) {
  EXPECT_EQ(PsCommand("abcdef", "", 'S', kBytes, 4), "abcd");
  EXPECT_EQ(PsCommand("", "kthreadd", 'S', kBytes, 4), "[kth");
  // Longer than kPsCmdlineLimit, so two limits meet and the smaller one wins: first the cmdline
  // limit, then the width left for the column. With a pid width of 5 the header has 65 columns
  // before COMMAND, and 131007 + 65 is 131072.
  const std::string long_line = std::string(kPsCmdlineLimit + 10, 'x') + '\0';
  EXPECT_EQ(PsCommand(long_line, "", 'S', kBytes, kPsLineLimit), std::string(kPsCmdlineLimit, 'x'));
  EXPECT_EQ(PsCommand(long_line, "", 'S', kBytes, PsLayout{.pid_width = 5}.CommandWidth()), std::string(131007, 'x'));
}

TEST(PsLayoutTest, PidColumnAsWideAsPidMax) {
  struct Case {
    std::string pid_max;
    std::string header;
  };
  // The PID column is as wide as pid_max has digits, so 100000 gives 6 although the largest pid
  // below it has 5. USER and a blank take 9 columns, so PID ends in column 16 for 4194304 and in
  // column 12 for 301. An empty text counts as 5 digits.
  const std::vector<Case> cases = {
      {"4194304\n", "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"},
      {"32768\n", "USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"},
      {"100000\n", "USER        PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"},
      {"301\n", "USER     PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"},
      {"", "USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"},  // unreadable
  };
  for (const Case& c : cases) EXPECT_EQ(PsLayoutOf(c.pid_max).Header(), c.header) << c.pid_max;
}

// The pids have different lengths to tell number order from text order, which would give 10, 100,
// 11, 9.
TEST(ReadPsTableTest, EveryProcessInPidOrder) {
  testing_support::TempTree tree;
  tree.Write("proc/sys/kernel/pid_max", "4194304\n");
  // The stat text breaks off after the flags field, so the table has to get by with the name and
  // the state, passed here as one string such as "(nginx) S".
  const auto process = [&](const std::string& pid, const std::string& cmdline, const std::string& stat,
                           const std::string& uids) {
    tree.Write("proc/" + pid + "/cmdline", cmdline);
    tree.Write("proc/" + pid + "/stat", pid + " " + stat + " 1 1 1 0 -1 4194304\n");
    // The Uid line lists the real, effective, saved and filesystem uid, and the table shows the
    // owner of the second.
    tree.Write("proc/" + pid + "/status", "Name:\tx\nUmask:\t0022\nUid:\t" + uids + "\nGid:\t0\t0\t0\t0\n");
  };
  using namespace std::string_literals;
  process("10", "/usr/sbin/nginx\0-g\0daemon off;\0"s, "(nginx) S", "0\t33\t33\t33");  // effective uid 33
  process("9", "", "(kworker/0:1 (x)) I", "0\t0\t0\t0");
  process("100", "", "(true) Z", "4242\t4242\t4242\t4242");
  process("11", "/bin/sh"s, "(sh) S", "0\t0\t0\t0");
  tree.Write("proc/12/cmdline", "gone");  // ended before its status was read
  tree.Write("proc/self/cmdline", "not a pid");
  // There is no entry for 4242, so that row shows the number.
  const UserTable users("root:x:0:0::/:\nwww-data:x:33:33::/:\n");

  const PsTable table = ReadPsTable(tree.paths(), users, kBytes).value();

  EXPECT_EQ(table.header, "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND");
  // Pid 12 has no status file and "self" is no number, so neither makes a row. The size is
  // asserted because the loop below indexes rows by the length of want.
  ASSERT_EQ(table.rows.size(), 4u);
  const std::vector<std::vector<std::string>> want = {
      {"9", "root", "[kworker/0:1 (x)]"},
      {"10", "www-data", "/usr/sbin/nginx -g daemon off;"},
      {"11", "root", "/bin/sh"},
      {"100", "4242", "[true] <defunct>"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::to_string(table.rows[i].pid), want[i][0]);
    EXPECT_EQ(table.rows[i].user, want[i][1]) << want[i][0];
    EXPECT_EQ(table.rows[i].command, want[i][2]) << want[i][0];
  }
  // A root without a proc directory is an error, not an empty table.
  EXPECT_FALSE(ReadPsTable(HostPaths::UnderRoot(tree / "nowhere"), users, kBytes).ok());
}

}  // namespace
}  // namespace agent::host
