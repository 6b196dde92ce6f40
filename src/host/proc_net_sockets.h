// The socket tables of /proc/net (tcp, tcp6, udp, udp6), read under HostPaths: per
// socket its local port and its state, which is what the port check and the TCP
// state counts need of `ss -tlnua` and `ss -tan`.
//
// Both read the same kernel socket list that ss reads over netlink, so the counts
// are those of ss: every socket of the table, in any state.
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::host {

struct SocketRow {
  uint32_t local_port = 0;
  int state = 0;  // the kernel's TCP state number ("st" column)

  bool operator==(const SocketRow&) const = default;
};

// The rows of one table's text (the header line and lines that do not parse are
// skipped).
std::vector<SocketRow> ParseSocketTable(std::string_view table);

// The rows of the named tables ("tcp", "tcp6", …) of /proc/net. A table that does
// not exist (a kernel without IPv6) has no rows; any other read error is returned.
absl::StatusOr<std::vector<SocketRow>> ReadSocketTables(const HostPaths& paths,
                                                        const std::vector<std::string_view>& tables);

// The sockets whose local address ss prints ending in ":<port>": ss prints the
// port in decimal after the last colon, and "*" for port 0, which never matches.
int64_t CountOnLocalPort(const std::vector<SocketRow>& rows, uint32_t port);

// The state name ss prints for a TCP state number ("ESTAB", "TIME-WAIT", …).
std::string_view SsStateName(int state);

// The number of sockets per state name, as `ss -tan | awk '{++S[$1]}'` counts them.
std::map<std::string, int64_t> CountByStateName(const std::vector<SocketRow>& rows);

}  // namespace agent::host
