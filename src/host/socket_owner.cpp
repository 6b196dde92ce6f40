/*
 * Asks the kernel over a netlink socket which uid owns the far end of a TCP connection.
 * SocketOwnerUid checks the address sizes, sends the one request that ExactLookup builds and reads
 * one reply. OwnerOf then compares that reply with the four-tuple again before its uid is used.
 * "No such socket" is an empty value, while a failure to ask is an error status, so callers can
 * tell the two apart.
 */
#include "host/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/file.h"

namespace agent::host {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Compares only as many bytes as the address has: the first 4 of the kernel's 16-byte field for
// IPv4, all 16 for IPv6. The port is converted because the kernel's is in network order.
bool SameEnd(const __be32* address, __be16 port, const SocketEnd& end) {
  return ntohs(port) == end.port && std::memcmp(address, end.address.data(), end.address.size()) == 0;
}

// Both addresses must be at most 16 bytes, the size of the fields they are copied into;
// SocketOwnerUid checks this first. For a client on port 40000 connected to local port 8080, the
// source port is 40000 and the destination port 8080.
DiagRequest ExactLookup(int family, const SocketEnd& local, const SocketEnd& peer) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  request.body.sdiag_family = static_cast<uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The socket looked for is the caller's: its own end is the peer we see.
  request.body.id.idiag_sport = htons(peer.port);
  request.body.id.idiag_dport = htons(local.port);
  std::memcpy(request.body.id.idiag_src, peer.address.data(), peer.address.size());
  std::memcpy(request.body.id.idiag_dst, local.address.data(), local.address.size());
  // No cookie is known beforehand, so this value tells the kernel not to compare one.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The owner of the socket in the reply, when it is the connected socket asked for
// and a process still holds it (a listener can answer an exact look-up that
// finds no connection, and closed sockets report uid 0).
std::optional<uint32_t> OwnerOf(const inet_diag_msg& msg, const SocketEnd& local, const SocketEnd& peer) {
  if (msg.idiag_state == TCP_LISTEN || msg.idiag_inode == 0) return std::nullopt;
  if (!SameEnd(msg.id.idiag_src, msg.id.idiag_sport, peer) || !SameEnd(msg.id.idiag_dst, msg.id.idiag_dport, local)) {
    return std::nullopt;
  }
  return msg.idiag_uid;
}

}  // namespace

absl::StatusOr<std::optional<uint32_t>> SocketOwnerUid(const SocketEnd& local, const SocketEnd& peer) {
  const size_t size = local.address.size();
  // The size alone picks the address family below, so both ends must have the same one.
  if ((size != 4 && size != 16) || peer.address.size() != size) {
    return absl::InvalidArgumentError("sock_diag: addresses of 4 or 16 bytes expected");
  }
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return absl::InternalError("sock_diag: socket: " + ErrnoText(errno));
  const DiagRequest request = ExactLookup(size == 4 ? AF_INET : AF_INET6, local, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
  if (::sendto(fd.get(), &request, sizeof(request), 0, to, sizeof(kernel)) < 0) {
    return absl::InternalError("sock_diag: send: " + ErrnoText(errno));
  }
  // Aligned because the bytes are read in place as an nlmsghdr.
  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return absl::InternalError("sock_diag: recv: " + ErrnoText(errno));
  auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  // Makes sure that the header and the length it states lie within the bytes received, before
  // anything else in the reply is read.
  if (!NLMSG_OK(header, static_cast<uint32_t>(got))) return absl::InternalError("sock_diag: short reply");
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // The kernel reports errors as negative errno values; ENOENT means that it found no such
    // socket, which is an answer and not a failure.
    if (error->error == -ENOENT) return std::nullopt;
    return absl::InternalError("sock_diag: " + ErrnoText(-error->error));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return absl::InternalError("sock_diag: unexpected reply");
  }
  return OwnerOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)), local, peer);
}

}  // namespace agent::host
