// Who owns the other end of a TCP connection to this host: the kernel's socket
// table, asked over NETLINK_SOCK_DIAG for the one socket of a four-tuple, gives
// the uid that opened it. TCP has no SO_PEERCRED; this is how the local API tells
// root's own programs from other users and from callers on other machines.
//
// Only a socket that a process still holds open is believed: a socket its owner
// closed (kept by the kernel for a while, in a time-wait form that reports uid 0)
// counts as not found.
//
// Threads: stateless; any thread may call. Each call opens and closes one
// netlink socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace agent::host {

// One end of a TCP connection: an address (4 bytes for IPv4, 16 for IPv6, in
// network order) and a port in host order.
struct SocketEnd {
  std::string address;
  uint16_t port = 0;
};

// The uid owning the socket whose own end is `peer` and whose remote end is
// `local` (the client's side of a connection accepted on `local`); nullopt when no
// open socket of this host has that four-tuple (the caller is on another machine,
// or in another network namespace, or has closed its socket). An error when the
// socket table cannot be asked.
absl::StatusOr<std::optional<uint32_t>> SocketOwnerUid(const SocketEnd& local, const SocketEnd& peer);

}  // namespace agent::host
