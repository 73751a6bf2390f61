#pragma once
// The local user behind a loopback connection, asked of the kernel for that one socket,
// so that a connection from another user of the machine can be treated like one from
// another machine.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "files/UniqueFd.h"

namespace deze {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that the two ends compare equal whichever family each socket has.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host byte order

  bool operator==(const TcpEndpoint&) const = default;
  bool isMappedIpv4() const;
};

// The endpoint of an AF_INET or AF_INET6 socket address; nothing for another family.
std::optional<TcpEndpoint> tcpEndpoint(const sockaddr_storage& address);

// What the kernel said of a loopback client's socket.
struct PeerUserAnswer {
  // False when the kernel could not be asked (no diagnostics socket, a failed send, no
  // answer): the peer's user is unknown, and nothing may be decided on it.
  bool asked = false;
  // The uid that owns the client's socket; nothing when no such socket was found (the
  // client is on another machine, or has closed its socket), or when the families are
  // not IP: the caller treats the peer as remote then.
  std::optional<uid_t> owner;
};

// Asks the kernel's socket diagnostics who owns the client's socket of an accepted
// connection: the socket, open in a process of this network namespace, whose own local
// end is the connection's remote end and whose other end is its local end. One query
// for that socket alone, whatever else the machine has open. The diagnostics socket is
// opened with the query, before anything is asked, and kept: a question then costs a
// send and a receive. Not thread-safe: one query per asking thread.
class PeerUserQuery {
 public:
  PeerUserQuery();
  PeerUserQuery(const PeerUserQuery&) = delete;
  PeerUserQuery& operator=(const PeerUserQuery&) = delete;

  // Whether the diagnostics socket is open; one that failed is opened again at the next
  // question.
  bool ready() const { return static_cast<bool>(fd_); }
  // The owner of the client's socket of the connection whose server end is `local` and
  // client end is `remote`.
  PeerUserAnswer ask(const sockaddr_storage& local, const sockaddr_storage& remote);

 private:
  // One question of one family; false in `asked` when it could not be put.
  PeerUserAnswer askFamily(int family, const TcpEndpoint& socketLocal, const TcpEndpoint& socketRemote);

  UniqueFd fd_;
  std::uint32_t lastSequence_ = 0;
};

}  // namespace deze
