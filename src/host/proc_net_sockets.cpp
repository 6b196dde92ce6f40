/*
 * Turns the text of the kernel's socket tables into rows of local port and state, then counts
 * those rows by port or by state name. ReadSocketTables loads one table after another into a
 * single reused buffer, hands the text to ParseSocketTable and appends the rows it gets back. The
 * two counting functions work on rows alone and touch no file.
 */
#include "host/proc_net_sockets.h"

#include <array>
#include <cerrno>

#include "absl/strings/match.h"
#include "common/file.h"
#include "common/numeric.h"
#include "host/read_buffer.h"

namespace agent::host {

namespace {

// The states of include/net/tcp_states.h in kernel order, named as ss names them;
// a request socket (NEW_SYN_RECV) is shown by ss as SYN-RECV.
constexpr std::array<std::string_view, 13> kStateNames{
    "UNKNOWN", "ESTAB",      "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",
    "UNCONN",  "CLOSE-WAIT", "LAST-ACK", "LISTEN",   "CLOSING",    "SYN-RECV"};

// "  12: 0100007F:0016 00000000:0000 0A …": the port after the last colon of the
// local address and the state in hex.
bool ParseRow(std::string_view line, SocketRow& row) {
  (void)NextField(line);  // slot number
  const std::string_view local = NextField(line);
  (void)NextField(line);  // remote address
  const std::string_view state = NextField(line);
  const size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Both numbers are hexadecimal: 0100007F:0016 gives port 22, and state 0A gives 10, which is
  // LISTEN in kStateNames.
  const std::optional<uint32_t> port = ParseWhole<uint32_t>(local.substr(colon + 1), 16);
  const std::optional<uint32_t> st = ParseWhole<uint32_t>(state, 16);
  if (!port || !st) return false;
  row = SocketRow{.local_port = *port, .state = static_cast<int>(*st)};
  return true;
}

}  // namespace

std::vector<SocketRow> ParseSocketTable(std::string_view table) {
  std::vector<SocketRow> rows;
  std::string_view line;
  (void)ReadLine(table, &line);  // the column header
  while (ReadLine(table, &line)) {
    SocketRow row;
    if (ParseRow(line, row)) rows.push_back(row);
  }
  return rows;
}

absl::StatusOr<std::vector<SocketRow>> ReadSocketTables(const HostPaths& paths,
                                                        const std::vector<std::string_view>& tables) {
  std::vector<SocketRow> rows;
  std::string content;
  for (std::string_view table : tables) {
    const std::string path = paths.Proc("net/" + std::string(table));
    if (absl::Status read = ReadFileInto(path, content); !read.ok()) {
      // A missing table is recognised by the errno text at the end of the message, so this depends
      // on the file reader putting that text last.
      if (absl::EndsWith(read.message(), ErrnoText(ENOENT))) continue;
      return read;
    }
    const std::vector<SocketRow> more = ParseSocketTable(content);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

int64_t CountOnLocalPort(const std::vector<SocketRow>& rows, uint32_t port) {
  if (port == 0) return 0;
  int64_t count = 0;
  for (const SocketRow& row : rows) count += row.local_port == port ? 1 : 0;
  return count;
}

std::string_view SsStateName(int state) {
  // The state comes straight from the table, so it is checked before it is used as an index; a hex
  // value above INT_MAX has become negative in ParseRow's cast.
  if (state < 0 || state >= static_cast<int>(kStateNames.size())) return "UNKNOWN";
  return kStateNames[state];
}

std::map<std::string, int64_t> CountByStateName(const std::vector<SocketRow>& rows) {
  std::map<std::string, int64_t> counts;
  // States 3 and 12 share the name SYN-RECV and add up in one entry; numbers outside the table
  // gather under UNKNOWN.
  for (const SocketRow& row : rows) ++counts[std::string(SsStateName(row.state))];
  return counts;
}

}  // namespace agent::host
