// The /proc readers that stand in for command pipelines, on fixture trees: the
// socket tables, a directory's entry count, the status-file name word and the
// text a command-line look-up matches.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/dir_entries.h"
#include "host/proc_net_sockets.h"
#include "host/process_lookup.h"
#include "host/status_name.h"
#include "host/text_locale.h"
#include "support/temp_tree.h"

namespace agent::host {
namespace {

using testing::ElementsAre;
using testing_support::TempTree;

// A string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N includes the NUL that ends the literal, hence N - 1. The length must be passed, because a
  // string built from the pointer alone would stop at the first embedded NUL.
  return std::string(literal, N - 1);
}

constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr std::string_view kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue\n";

TEST(SocketTableTest, ParsesPortAndStateOfEveryRow) {
  // The port is the hexadecimal number after the colon of the local address and the state is the
  // field after the remote address: 0016 is 22, C350 is 50000 and 0A is 10. The broken line is
  // dropped without ending the parse, and the last row counts although no newline follows it.
  const std::string table = std::string(kTcpHeader) +
                            "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1\n"
                            "   1: 0100007F:C350 0100007F:0016 01 00000000:00000000 00:00000000 00000000 0 0 2\n"
                            "   2: 00000000:0000 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 3\n"
                            "   3: broken line\n"
                            "   4: 0100007F:FFFF 0100007F:0016 0C 00000000:00000000 00:00000000 00000000 0 0 4";
  EXPECT_THAT(ParseSocketTable(table),
              ElementsAre(SocketRow{22, 10}, SocketRow{50000, 1}, SocketRow{0, 7}, SocketRow{65535, 12}));
  const std::string v6 = std::string(kTcp6Header) +
                         "   0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 0 0\n";
  // 1F90 is 8080. The address has 32 digits here instead of 8, so the port cannot be taken from a
  // fixed column.
  EXPECT_THAT(ParseSocketTable(v6), ElementsAre(SocketRow{8080, 10}));
  EXPECT_THAT(ParseSocketTable(""), ElementsAre());
}

TEST(SocketTableTest, MissingTablesHaveNoRowsAndOtherFailuresAreErrors) {
  TempTree tree;
  tree.Write("proc/net/tcp", std::string(kTcpHeader) + "   0: 0100007F:0016 00000000:0000 0A 0 0\n");
  tree.Write("proc/net/udp", std::string(kTcpHeader) + "   0: 00000000:0044 00000000:0000 07 0 0\n");
  // No tcp6 nor udp6: a kernel without IPv6.
  const auto rows = ReadSocketTables(tree.paths(), {"tcp", "tcp6", "udp", "udp6"});
  ASSERT_TRUE(rows.ok()) << rows.status();
  // Rows come in the order in which the tables were asked for; 0044 is port 68.
  EXPECT_THAT(*rows, ElementsAre(SocketRow{22, 10}, SocketRow{68, 7}));

  // A directory in place of the file exists but gives no text, so it must be reported and not pass
  // for a missing table.
  std::filesystem::create_directories(tree.root() + "/proc/net/tcp6");  // a table that cannot be read
  EXPECT_FALSE(ReadSocketTables(tree.paths(), {"tcp", "tcp6"}).ok());
}

TEST(SocketTableTest, PortCountsAndStateNamesAsSsShowsThem) {
  const std::vector<SocketRow> rows{{22, 10}, {22, 1}, {2222, 1}, {0, 7}, {53, 7}, {443, 6}, {80, 8}, {81, 12}};
  struct Case {
    uint32_t port;
    int64_t want;
  };
  // ":22$" does not match ":2222"; port 0 prints as "*"; no port is above 65535.
  for (const Case& c : std::vector<Case>{{22, 2}, {2222, 1}, {222, 0}, {0, 0}, {53, 1}, {65558, 0}}) {
    // 65558 is 65536 + 22, so a port cut down to 16 bits would be found on the two rows of port
    // 22.
    EXPECT_EQ(CountOnLocalPort(rows, c.port), c.want) << c.port;
  }
  // The states are numbers in the rows and names here: the two rows with state 7 add up under
  // UNCONN and the two with state 1 under ESTAB.
  const std::map<std::string, int64_t> want{{"LISTEN", 1},    {"ESTAB", 2},      {"UNCONN", 2},
                                            {"TIME-WAIT", 1}, {"CLOSE-WAIT", 1}, {"SYN-RECV", 1}};
  EXPECT_EQ(CountByStateName(rows), want);
  EXPECT_EQ(SsStateName(99), "UNKNOWN");
}

TEST(DirEntriesTest, CountsDotEntriesAndGivesZeroForAMissingDirectory) {
  TempTree tree;
  tree.Write("proc/42/fd/0", "");
  tree.Write("proc/42/fd/1", "");
  tree.Write("proc/42/fd/255", "");
  // Three files plus "." and ".." make 5.
  EXPECT_EQ(CountDirEntries(tree.root() + "/proc/42/fd/"), 5);
  EXPECT_EQ(CountDirEntries(tree.root() + "/proc/43/fd/"), 0);
}

TEST(StatusNameTest, SecondFieldOfEveryNameLine) {
  // One expected value depends on the locale the test runs in, so the environment is asked first.
  const bool utf8 = EnvironmentLocaleIsUtf8();
  struct Case {
    std::string status;
    std::string want;
  };
  // Words from several matching lines are joined with nothing between them. A NUL anywhere empties
  // the whole result, while a byte that is not valid UTF-8 costs just its own line, and that only
  // in a UTF-8 locale; on a line without "Name:" it changes nothing.
  const std::vector<Case> cases{
      {"Name:\tcontainerd-shim\nUmask:\t0022\nState:\tS (sleeping)\n", "containerd-shim"},
      {"Name:\tmy prog\n", "my"},   // a blank ends awk's field
      {"Name:\tx\ty\n", "x"},       // so does a tab
      {"Name:\ta\vb c\n", "a\vb"},  // but not other white space
      {"Name:\tcr\r\n", "cr\r"},
      {"Name:\n", ""},
      {"  Name:   lead\n", "lead"},                       // leading blanks are skipped
      {"Name:\tfirst\nxName:\tsecond\n", "firstsecond"},  // every line holding "Name:"
      {"Name:\tnolf", "nolf"},
      {Bytes("Name:\tnul\nUmask:\t\0\n"), ""},  // a NUL makes the file binary
      {"Name:\tbad\xff\nxName:\tok\n", utf8 ? "ok"
                                            : "bad\xff"
                                              "ok"},
      {"Umask:\t\xff\nName:\tafter\n", "after"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusNameWord(c.status), c.want) << c.status;

  TempTree tree;
  tree.Write("proc/70123/status", "Name:\tphp-fpm7.4\n");
  EXPECT_EQ(ReadStatusNameWord(tree.paths(), 70123), "php-fpm7.4");
  // A process without a status file gives an empty word, not an error.
  EXPECT_EQ(ReadStatusNameWord(tree.paths(), 70124), "");
}

TEST(PgrepCommandLineTest, ArgumentsJoinedAndEscaped) {
  // The accented letter is two bytes in UTF-8. Outside such a locale each byte is escaped by
  // itself, hence two question marks.
  const std::string high = EnvironmentLocaleIsUtf8() ? "u\xc3\xa9" : "u??";
  struct Case {
    std::string cmdline;
    std::string name;
    char state;
    std::string want;
  };
  // The NUL after an argument becomes a blank, so "a", an empty argument and "b" give two blanks
  // in a row. Control characters turn into "?", except the newline, which turns into a blank. With
  // no arguments left the name stands in brackets, and state Z adds the defunct mark. One literal
  // is split after \x7f because the d behind it would otherwise be read as part of the hex escape.
  const std::vector<Case> cases{
      {Bytes("/opt/agent-update/bin/agent-update\0-c\0x.json\0"), "agent-update", 'S',
       "/opt/agent-update/bin/agent-update -c x.json"},
      {Bytes("a\0\0b\0\0\0"), "a", 'S', "a  b"},                         // empty arguments stay, trailing ones go
      {"nginx: worker process", "nginx", 'S', "nginx: worker process"},  // rewritten title, no NUL
      {Bytes("t\tx\0n\nx\0c\x01\x7f"
             "d\0"),
       "t", 'S', "t?x n x c??d"},
      {Bytes("u\xc3\xa9\0"), "u", 'S', high},
      {"", "kthreadd", 'S', "[kthreadd]"},
      {"", "kworker/0:1-events", 'I', "[kworker/0:1-events]"},
      {Bytes("\0\0"), "worker", 'Z', "[worker] <defunct>"},
  };
  for (const Case& c : cases) EXPECT_EQ(PgrepCommandLine(c.cmdline, c.name, c.state), c.want) << c.want;

  // The input is three bytes longer than the limit, so of "tail" just the "t" survives and the
  // result is exactly as long as the limit.
  const std::string long_line = std::string(kPgrepCommandLineLimit - 1, 'x') + "tail";
  EXPECT_EQ(PgrepCommandLine(long_line, "x", 'S'), std::string(kPgrepCommandLineLimit - 1, 'x') + "t");
}

TEST(FindProcessesTest, MatchesTheRegexAgainstEachProcessText) {
  TempTree tree;
  // An empty stat text means that no stat file is written, which lets a case lack that file
  // altogether.
  auto add = [&](int pid, const std::string& cmdline, const std::string& stat) {
    tree.Write("proc/" + std::to_string(pid) + "/cmdline", cmdline);
    if (!stat.empty()) tree.Write("proc/" + std::to_string(pid) + "/stat", stat);
  };
  add(1200, Bytes("/opt/agent-update/bin/agent-update\0-d\0"), "");
  add(2, "", "2 (kthreadd) S 0 0 0\n");
  // The name itself contains parentheses, so it has to run to the last ")" of the line: it is
  // "odd) name)", and the state after it is Z.
  add(31, "", "31 (odd) name)) Z 1 31 31\n");
  // An editor holding a file of that name also matches, since the pattern is searched for in the
  // whole argument text and not just in the program path.
  add(900, Bytes("/usr/bin/vim\0agent-update/bin/agent-update.go\0"), "");
  add(77, "", "");  // exited between the listing and the reads
  tree.Write("proc/self/cmdline", "not a pid");
  tree.Write("proc/net/tcp", "");

  struct Case {
    std::string pattern;
    std::vector<int32_t> want;
  };
  // Pids are expected in ascending order although 1200 was written before 900. The pattern ending
  // in "agent-update$" finds nothing, because the text of 1200 goes on with " -d" and that of 900
  // with ".go".
  const std::vector<Case> cases{
      {"agent-update/bin/agent-update", {900, 1200}}, {"agent-update/bin/agent-update$", {}},
      {"agent-update/bin/agent-update -d$", {1200}},  {"^\\[kthreadd\\]$", {2}},
      {"odd\\) name\\)\\] <defunct>$", {31}},         {"kthread|vim", {2, 900}},
  };
  for (const Case& c : cases) {
    const auto got = FindProcessesByCommandLine(tree.paths(), c.pattern);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  // A pattern that does not compile is an error, unlike one that matches nothing, which gives an
  // ok, empty list.
  EXPECT_FALSE(FindProcessesByCommandLine(tree.paths(), "a(").ok());
}

}  // namespace
}  // namespace agent::host
