// The /proc readings against the commands they replace, on the real host and at
// the same moment: each comparison takes a reading before and after the command
// and accepts a difference only for what came or went in between (a count equal
// to one of the two readings, a pid present in only one of them). The test makes
// sockets and processes of its own so that there is something to compare.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/processes.h"
#include "command/command_runner.h"
#include "common/file.h"
#include "host/dir_entries.h"
#include "host/proc_net_sockets.h"
#include "host/process_lookup.h"
#include "host/ps_columns.h"
#include "host/status_name.h"
#include "host/user_names.h"
#include "support/commands.h"
#include "support/temp_tree.h"

extern char** environ;

namespace agent::host {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 5;

bool Installed(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (std::filesystem::exists(dir + tool)) return true;
  }
  return false;
}

#define SKIP_WITHOUT(...)                                              \
  for (const std::string tool : {__VA_ARGS__}) {                       \
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed"; \
  }

std::string Shell(const std::string& command_line) {
  return testing_support::TestCommands().RunShell(command_line, 20s).out;
}

int64_t Number(std::string_view text) {
  text = TrimSpace(text);
  int64_t value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A socket closed at the end of the test.
class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int fd() const { return fd_; }
  void Close() { ::close(std::exchange(fd_, -1)); }

  // Binds to `address` (v4 or v6 text) on a port the kernel picks; false on failure.
  bool Bind(const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
    }
    return length != 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  }
  uint16_t Port() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  bool ConnectTo(uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }

 private:
  int fd_;
};

// A connected TCP pair through `listener` (listening on 127.0.0.1).
std::pair<Socket, Socket> ConnectedPair(const Socket& listener) {
  Socket client(AF_INET, SOCK_STREAM);
  EXPECT_TRUE(client.ConnectTo(listener.Port()));
  return {std::move(client), Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC))};
}

std::vector<SocketRow> NativeRows(const std::vector<std::string_view>& tables) {
  return ReadSocketTables(HostPaths::Real(), tables).value();
}

// Sockets of every kind the port check sees: kept open for the whole test.
struct OwnSockets {
  OwnSockets() {
    tcp_listener.Bind("127.0.0.1");
    ::listen(tcp_listener.fd(), 8);
    if (tcp6_listener.fd() >= 0 && tcp6_listener.Bind("::1")) ::listen(tcp6_listener.fd(), 8);
    udp.Bind("0.0.0.0");
    if (udp6_mapped.fd() >= 0) udp6_mapped.Bind("::ffff:127.0.0.1");
    udp_connected.ConnectTo(tcp_listener.Port());
    pairs.push_back(ConnectedPair(tcp_listener));  // stays ESTAB
    pairs.push_back(ConnectedPair(tcp_listener));
    pairs.back().first.Close();  // the server side waits in CLOSE-WAIT
    auto [client, server] = ConnectedPair(tcp_listener);
    client.Close();
    server.Close();  // the client side, which closed first, goes to TIME-WAIT
  }
  std::vector<uint32_t> Ports() const {
    std::vector<uint32_t> ports{tcp_listener.Port(), udp.Port(), udp_connected.Port(), 0};
    if (tcp6_listener.fd() >= 0) ports.push_back(tcp6_listener.Port());
    if (udp6_mapped.fd() >= 0) ports.push_back(udp6_mapped.Port());
    for (const auto& [client, server] : pairs) {
      if (client.fd() >= 0) ports.push_back(client.Port());
    }
    return ports;
  }

  Socket tcp_listener{AF_INET, SOCK_STREAM};
  Socket tcp6_listener{AF_INET6, SOCK_STREAM};
  Socket udp{AF_INET, SOCK_DGRAM};
  Socket udp6_mapped{AF_INET6, SOCK_DGRAM};
  Socket udp_connected{AF_INET, SOCK_DGRAM};
  std::vector<std::pair<Socket, Socket>> pairs;
};

TEST(NativeVsCommandTest, PortCountEqualsTheSsPipeline) {
  SKIP_WITHOUT("ss", "awk", "wc");
  const OwnSockets own;
  const std::vector<uint32_t> own_ports = own.Ports();
  std::set<uint32_t> ports(own_ports.begin(), own_ports.end());
  for (const SocketRow& row : NativeRows({"tcp", "tcp6", "udp", "udp6"})) {
    if (ports.size() < 40) ports.insert(row.local_port);  // the host's own sockets too
  }
  ports.insert(1);  // most likely unused
  const std::vector<std::string_view> tables{"tcp", "tcp6", "udp", "udp6"};
  for (const uint32_t port : ports) {
    const std::string command = fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port);
    int64_t before = -1, by_command = -2, after = -3;
    for (int attempt = 0; attempt < kAttempts && by_command != before && by_command != after; ++attempt) {
      before = CountOnLocalPort(NativeRows(tables), port);
      by_command = Number(Shell(command));
      after = CountOnLocalPort(NativeRows(tables), port);
    }
    EXPECT_TRUE(by_command == before || by_command == after)
        << command << " printed " << by_command << ", /proc gave " << before << " and " << after;
  }
  EXPECT_GT(CountOnLocalPort(NativeRows(tables), own.tcp_listener.Port()), 0);
}

std::map<std::string, int64_t> SsStateCounts() {
  std::map<std::string, int64_t> counts;
  const std::string out = Shell("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'");
  std::string_view rest = out;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() == 2) counts[std::string(fields[0])] = Number(fields[1]);
  }
  return counts;
}

TEST(NativeVsCommandTest, TcpStateCountsEqualTheSsPipeline) {
  SKIP_WITHOUT("ss", "awk");
  const OwnSockets own;
  std::map<std::string, int64_t> before, by_command, after;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    before = CountByStateName(NativeRows({"tcp", "tcp6"}));
    by_command = SsStateCounts();
    after = CountByStateName(NativeRows({"tcp", "tcp6"}));
    if (by_command == before || by_command == after) break;
  }
  EXPECT_TRUE(by_command == before || by_command == after)
      << "ss: " << testing::PrintToString(by_command) << " /proc: " << testing::PrintToString(before);
  for (const char* state : {"ESTAB", "CLOSE-WAIT", "TIME-WAIT", "LISTEN"}) EXPECT_GT(by_command[state], 0) << state;
}

// A real child process, killed and reaped at the end of the test (with its
// process group).
class Child {
 public:
  explicit Child(std::vector<std::string> args)
      : command_(testing_support::TestCommands().Start({.argv = std::move(args)})) {}
  pid_t pid() const { return command_.pid(); }

 private:
  command::Command command_;
};

// Waits (a bounded number of short polls) until the process has exec'd: its
// command line is no longer the test's.
void AwaitExec(pid_t pid, std::string_view program) {
  for (int i = 0; i < 500; ++i) {
    const absl::StatusOr<std::string> cmdline = ToString(fmt::format("/proc/{}/cmdline", pid));
    if (cmdline.ok() && cmdline->find(program) != std::string::npos) return;
    ::usleep(10000);
  }
}

TEST(NativeVsCommandTest, DescriptorCountEqualsLsPipeline) {
  SKIP_WITHOUT("ls", "wc");
  Child sleeper({"sleep", "86406"});
  AwaitExec(sleeper.pid(), "86406");
  const std::vector<int64_t> pids{sleeper.pid(), 1, ::getppid(), 4194304 * 2};
  for (const int64_t pid : pids) {
    const std::string dir = fmt::format("/proc/{}/fd/", pid);
    int64_t before = -1, by_command = -2, after = -3;
    for (int attempt = 0; attempt < kAttempts && by_command != before && by_command != after; ++attempt) {
      before = CountDirEntries(dir);
      by_command = Number(Shell(fmt::format("ls -f {}|wc -l", dir)));
      after = CountDirEntries(dir);
    }
    EXPECT_TRUE(by_command == before || by_command == after) << dir << ": ls " << by_command << ", /proc " << before;
  }
  EXPECT_EQ(CountDirEntries(fmt::format("/proc/{}/fd/", sleeper.pid())), 5);  // 0, 1, 2, "." and ".."
}

TEST(NativeVsCommandTest, StatusNameEqualsGrepAwkPipeline) {
  SKIP_WITHOUT("grep", "awk");
  testing_support::TempTree tree;
  const std::string program = tree.root() + "/my prog";  // the kernel names the process "my prog"
  std::filesystem::copy_file(::access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Child named({program, "86407"});
  AwaitExec(named.pid(), "86407");
  const std::vector<int64_t> pids{named.pid(), 1, ::getpid(), 4194304 * 2};
  for (const int64_t pid : pids) {
    std::string by_command = Shell(fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid));
    std::erase(by_command, '\n');
    EXPECT_EQ(ReadStatusNameWord(HostPaths::Real(), static_cast<uint32_t>(pid)), by_command) << pid;
  }
  EXPECT_EQ(ReadStatusNameWord(HostPaths::Real(), named.pid()), "my");
}

std::vector<int32_t> Pgrep(const std::string& pattern) {
  command::Command command = testing_support::TestCommands().Start({.argv = {"pgrep", "-f", pattern}});
  (void)command::CmdRunWithTimeout(command, 20s, 0);
  std::vector<int32_t> pids;
  std::string_view rest = command.Stdout().bytes;
  std::string_view line;
  while (ReadLine(rest, &line)) pids.push_back(static_cast<int32_t>(Number(line)));
  return pids;
}

std::vector<int32_t> Native(const std::string& pattern) {
  return FindProcessesByCommandLine(HostPaths::Real(), pattern).value_or(std::vector<int32_t>{});
}

bool Gone(int32_t pid) { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }

// The command's pids are all in one of the two readings or have come and gone
// since the first (the command itself), and every pid in both is in the command's.
testing::AssertionResult SameProcesses(const std::vector<int32_t>& before, const std::vector<int32_t>& by_command,
                                       const std::vector<int32_t>& after) {
  const std::set<int32_t> b(before.begin(), before.end()), a(after.begin(), after.end());
  const std::set<int32_t> p(by_command.begin(), by_command.end());
  for (int32_t pid : p) {
    if (!b.contains(pid) && !a.contains(pid) && !Gone(pid)) {
      return testing::AssertionFailure() << "the command alone found " << pid;
    }
  }
  for (int32_t pid : b) {
    if (a.contains(pid) && !p.contains(pid)) return testing::AssertionFailure() << "the command missed " << pid;
  }
  return testing::AssertionSuccess();
}

TEST(NativeVsCommandTest, CommandLineLookupEqualsPgrep) {
  SKIP_WITHOUT("pgrep");
  // A shell that stays (its command runs in a child), so that its arguments stay
  // as given: control bytes, UTF-8, empty and trailing empty arguments.
  Child odd({"sh", "-c", "sleep 600; :", "nv86404", "", "t\tx", "n\nx", "u\xc3\xa9u", "marker-86404", "", ""});
  Child long_line({"sh", "-c", "sleep 600; :", "nv86405", std::string(131060, 'x'), "marker-86405"});
  Child plain({"sleep", "86408"});
  pid_t zombie = 0;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(posix_spawnp(&zombie, "true", nullptr, nullptr, argv, environ), 0);
  AwaitExec(odd.pid(), "nv86404");
  AwaitExec(long_line.pid(), "nv86405");
  AwaitExec(plain.pid(), "86408");
  for (int i = 0; i < 500 && Native("^\\[true\\] <defunct>$").empty(); ++i) ::usleep(10000);

  const std::vector<std::string> patterns{
      "agent-update/bin/agent-update",
      "nv8640[45]",
      "marker-86404$",
      "nv86404  t.x n x u",
      "u\xc3\xa9u",
      "u..u",
      "marker-86405",
      "x{100}$",
      "^sleep 8640[8]$",
      "kthreadd",
      "^\\[kthreadd\\]$",
      "^\\[true\\] <defunct>$",
      "sleep|sh -c",
      "[[:upper:]]{3}",
      "a(",
  };
  for (const std::string& pattern : patterns) {
    std::vector<int32_t> before, by_pgrep, after;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      before = Native(pattern);
      by_pgrep = Pgrep(pattern);
      after = Native(pattern);
      if (SameProcesses(before, by_pgrep, after)) break;
    }
    EXPECT_TRUE(SameProcesses(before, by_pgrep, after)) << pattern;
  }
  EXPECT_THAT(Native("marker-86404$"), testing::ElementsAre(odd.pid()));
  EXPECT_THAT(Native("^\\[true\\] <defunct>$"), testing::ElementsAre(zombie));
  EXPECT_THAT(Native("marker-86405"), testing::IsEmpty()) << "past what pgrep reads of a command line";
  ::waitpid(zombie, nullptr, 0);
}

// The USER and COMMAND columns of a `ps aux` line, and its pid. The nine fields
// between them hold no blanks, and USER holds none on a host whose passwd names
// none: COMMAND is all that follows the blank after the tenth field.
struct PsLine {
  int32_t pid = 0;
  std::string user;
  std::string command;
};

PsLine SplitPsLine(std::string_view line) {
  PsLine split;
  size_t at = 0;
  for (int field = 0; field < 10; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return split;
    const size_t end = std::min(line.find(' ', at), line.size());
    if (field == 0) split.user = std::string(line.substr(at, end - at));
    if (field == 1) split.pid = static_cast<int32_t>(Number(line.substr(at, end - at)));
    at = end;
  }
  split.command = std::string(line.substr(std::min(at + 1, line.size())));
  return split;
}

struct PsAux {
  std::string header;
  std::map<int32_t, PsLine> lines;
};

PsAux RunPsAux(const std::string& locale) {
  command::Command command = testing_support::TestCommands().Start({.argv = {"env", "LC_ALL=" + locale, "ps", "aux"}});
  (void)command::CmdRunWithTimeout(command, 20s, 0);
  PsAux ps;
  std::string_view rest = command.Stdout().bytes;
  std::string_view line;
  if (ReadLine(rest, &line)) ps.header = std::string(line);
  while (ReadLine(rest, &line)) {
    PsLine split = SplitPsLine(line);
    ps.lines[split.pid] = std::move(split);
  }
  return ps;
}

// A reading of /proc, `ps aux`, and another reading, all in one locale.
struct PsReadings {
  PsTable before;
  PsAux ps;
  PsTable after;
};

PsReadings ReadAround(const std::string& locale, PsCharset charset) {
  UserNames names(HostPaths::Real());
  PsReadings readings;
  readings.before = ReadPsTable(HostPaths::Real(), *names.Current(), charset).value();
  readings.ps = RunPsAux(locale);
  readings.after = ReadPsTable(HostPaths::Real(), *names.Current(), charset).value();
  return readings;
}

const PsRow* RowOf(const PsTable& table, int32_t pid) {
  const auto it = std::lower_bound(table.rows.begin(), table.rows.end(), pid,
                                   [](const PsRow& row, int32_t wanted) { return row.pid < wanted; });
  return it != table.rows.end() && it->pid == pid ? &*it : nullptr;
}

// A uid of this host's passwd whose name is longer than USER's column.
std::optional<uint32_t> UidOfALongName() {
  const UserTable users(ToString("/etc/passwd").value_or(""));
  for (uint32_t uid = 1; uid < 70000; ++uid) {
    if (users.Name(uid).size() > kUserColumns) return uid;
  }
  return std::nullopt;
}

// Processes whose USER and COMMAND are worth comparing: odd arguments, a uid
// without a name (with an argument list longer than a line of ps), a long user
// name, an effective uid that is not the real one, a zombie.
class OddProcesses {
 public:
  OddProcesses() {
    const std::string sleeper = "sleep 600; :";
    Start({"sh", "-c", sleeper, "ps86410", "a b", "t\tx", "n\nx", "", "u\xc3\xa9u", "c\xc2\x85x", "e\x1bx", "", ""},
          "ps86410");
    Start({"sh", "-c", sleeper, "ps86411", "z\xe2\x80\x8bx", "x\x80y", "t\tx", "u\xc3\xa9u"}, "ps86411");
    Start({"setpriv", "--reuid=4242420", "--regid=4242420", "--clear-groups", "sh", "-c", sleeper, "ps86412",
           std::string(100000, 'x'), std::string(100000, 'y'), "tailmark86412"},
          "ps86412");
    Start({"setpriv", "--ruid=0", "--euid=33", "sleep", "86413"}, "86413");  // a shell would drop the euid
    if (const std::optional<uint32_t> uid = UidOfALongName()) {
      const std::string id = std::to_string(*uid);
      Start({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-c", sleeper, "ps86414"}, "ps86414");
    }
    // "false", not "true": the pgrep comparison counts the "[true] <defunct>" zombies of its own.
    char* const argv[] = {const_cast<char*>("false"), nullptr};
    if (::posix_spawnp(&zombie_, "false", nullptr, nullptr, argv, environ) != 0) zombie_ = 0;
    for (int i = 0; i < 500 && zombie_ != 0 && !IsZombie(zombie_); ++i) ::usleep(10000);
  }
  ~OddProcesses() {
    if (zombie_ != 0) ::waitpid(zombie_, nullptr, 0);
  }
  pid_t zombie() const { return zombie_; }
  // The children that stay (not their own children) and the zombie.
  std::vector<int32_t> Pids() const {
    std::vector<int32_t> pids{zombie_};
    for (const std::unique_ptr<Child>& child : children_) pids.push_back(child->pid());
    return pids;
  }

 private:
  static bool IsZombie(pid_t pid) {
    const std::string stat = ToString(fmt::format("/proc/{}/stat", pid)).value_or("");
    return stat.find(") Z ") != std::string::npos;
  }
  void Start(std::vector<std::string> args, std::string_view marker) {
    children_.push_back(std::make_unique<Child>(std::move(args)));
    AwaitExec(children_.back()->pid(), marker);
  }

  std::vector<std::unique_ptr<Child>> children_;
  pid_t zombie_ = 0;
};

TEST(NativeVsCommandTest, UserAndCommandEqualPsAux) {
  SKIP_WITHOUT("ps", "env", "setpriv");
  const OddProcesses odd;
  for (const auto& [locale, charset] : {std::pair{"C", PsCharset::kBytes}, std::pair{"C.UTF-8", PsCharset::kUtf8}}) {
    const PsReadings readings = ReadAround(locale, charset);
    EXPECT_EQ(readings.before.header, readings.ps.header) << locale;
    std::set<int32_t> compared;
    for (const auto& [pid, line] : readings.ps.lines) {
      const PsRow* before = RowOf(readings.before, pid);
      const PsRow* after = RowOf(readings.after, pid);
      if (before == nullptr && after == nullptr) {
        EXPECT_TRUE(Gone(pid)) << locale << " pid " << pid << " never read";
      }
      if (before == nullptr || after == nullptr || before->user != after->user || before->command != after->command) {
        continue;  // came, went or changed around ps's reading
      }
      // A kernel worker's name says what it works on now ("[kworker/1:0-events]"), and it can
      // change and change back between the readings.
      if (before->command.starts_with("[kworker/")) continue;
      EXPECT_EQ(before->user, line.user) << locale << " pid " << pid;
      EXPECT_EQ(before->command, line.command) << locale << " pid " << pid;
      compared.insert(pid);
    }
    EXPECT_GT(compared.size(), 10u) << locale;
    for (const int32_t pid : odd.Pids()) EXPECT_TRUE(compared.contains(pid)) << locale << " own child " << pid;
    if (const auto zombie = readings.ps.lines.find(odd.zombie()); zombie != readings.ps.lines.end()) {
      EXPECT_EQ(zombie->second.command, "[false] <defunct>");
    }
  }
}

// The pids of ps's lines whose USER or COMMAND holds `name`.
std::vector<int32_t> PsPidsNamedBy(const PsAux& ps, const std::string& name) {
  std::vector<int32_t> pids;
  for (const auto& [pid, line] : ps.lines) {
    if (line.user.find(name) != std::string::npos || line.command.find(name) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

TEST(NativeVsCommandTest, WatchedNamesFindThePsAuxProcesses) {
  SKIP_WITHOUT("ps", "env", "setpriv");
  const OddProcesses odd;
  const std::vector<std::string> names{
      "",       "root",          "4242420",  "+",     "sleep",      "kthreadd", "[kworker", "<defunct>",
      "ps8641", "n x  u",        "t.x",      "t?x",   "u\xc3\xa9u", "u??u",     "x?y t.x",  "sh -c",
      "yyyy",   "tailmark86412", "-c sleep", "agent", "PID",        "0:00",
  };
  for (const auto& [locale, charset] : {std::pair{"C", PsCharset::kBytes}, std::pair{"C.UTF-8", PsCharset::kUtf8}}) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const PsReadings readings = ReadAround(locale, charset);
      bool same = true;
      for (const std::string& name : names) {
        const std::vector<int32_t> before = collectors::PidsNamedBy(readings.before.rows, name);
        const std::vector<int32_t> after = collectors::PidsNamedBy(readings.after.rows, name);
        const testing::AssertionResult result = SameProcesses(before, PsPidsNamedBy(readings.ps, name), after);
        same = same && result;
        if (attempt + 1 == kAttempts) {
          EXPECT_TRUE(result) << locale << " name \"" << name << "\"";
        }
      }
      if (same) break;
    }
  }
}

}  // namespace
}  // namespace agent::host
