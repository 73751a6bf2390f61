#pragma once
// The local user behind a loopback connection, asked of the kernel for that one socket,
// so that a connection from another user of the machine can be treated like one from
// another machine.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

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

// The uid that owns the client's socket of an accepted connection whose server end is
// `local` and client end is `remote`: the socket, open in a process of this network
// namespace, whose own local end is `remote` and whose other end is `local`. One query
// of the kernel's socket diagnostics for that socket alone, whatever else the machine
// has open. Nothing when no such socket is found (the client is on another machine, or
// has closed its socket), or when the families are not IP: the caller treats the peer
// as remote then.
std::optional<uid_t> peerUser(const sockaddr_storage& local, const sockaddr_storage& remote);

// The same for a connected socket, from its own two addresses.
std::optional<uid_t> peerUserOfSocket(int connectedFd);

}  // namespace deze
