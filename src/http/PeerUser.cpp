#include "http/PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "files/UniqueFd.h"

namespace deze {
namespace {

// The kernel answers a query for one socket at once; the bound only guards against a
// kernel that never does.
constexpr suseconds_t kAnswerWaitMicros = 500'000;

TcpEndpoint mappedIpv4(const void* addressBytes, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, addressBytes, 4);
  endpoint.port = port;
  return endpoint;
}

// Where one end goes in a socket id: the port in network order, the address as the
// family writes it (four bytes for IPv4, sixteen for IPv6).
void putEnd(const TcpEndpoint& end, int family, __be16& port, __be32 (&address)[4]) {
  port = htons(end.port);
  if (family == AF_INET)
    std::memcpy(address, end.address.data() + 12, 4);
  else
    std::memcpy(address, end.address.data(), 16);
}

struct DiagQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagQuery queryFor(int family, const TcpEndpoint& socketLocal, const TcpEndpoint& socketRemote) {
  DiagQuery query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
  query.request.sdiag_family = static_cast<__u8>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  inet_diag_sockid& id = query.request.id;
  putEnd(socketLocal, family, id.idiag_sport, id.idiag_src);
  putEnd(socketRemote, family, id.idiag_dport, id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return query;
}

UniqueFd openDiagSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    spdlog::warn("[Server] Cannot open the kernel's socket diagnostics: {}", std::strerror(errno));
    return {};
  }
  const timeval wait{0, kAnswerWaitMicros};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// The owner in one answer message, when it describes a socket that a process still holds
// with exactly the ends asked for. A socket without an inode belongs to no process any
// more (closed, or in TIME_WAIT, where the kernel shows uid 0 whoever made it); a
// listening socket is what the kernel falls back to when no connection matches.
std::optional<uid_t> ownerIn(const nlmsghdr& message, const inet_diag_req_v2& asked) {
  if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY || message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(&message), sizeof found);
  if (found.idiag_inode == 0 || found.idiag_state == TCP_LISTEN) return std::nullopt;
  if (found.id.idiag_sport != asked.id.idiag_sport || found.id.idiag_dport != asked.id.idiag_dport)
    return std::nullopt;
  return static_cast<uid_t>(found.idiag_uid);
}

}  // namespace

bool TcpEndpoint::isMappedIpv4() const {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix.data(), kPrefix.size()) == 0;
}

std::optional<TcpEndpoint> tcpEndpoint(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof ipv4);
    return mappedIpv4(&ipv4.sin_addr, ntohs(ipv4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof ipv6);
    TcpEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &ipv6.sin6_addr, 16);
    endpoint.port = ntohs(ipv6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

PeerUserQuery::PeerUserQuery() : fd_(openDiagSocket()) {}

PeerUserAnswer PeerUserQuery::ask(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const auto serverEnd = tcpEndpoint(local);
  const auto clientEnd = tcpEndpoint(remote);
  if (!serverEnd || !clientEnd) return PeerUserAnswer{true, std::nullopt};
  // The client's socket has the server's ends swapped. Between IPv4 addresses it may be
  // an IPv4 socket or an IPv6 one with mapped addresses, whichever family the server's
  // own socket has: the IPv4 query finds both, as both are kept by their IPv4 addresses;
  // the IPv6 query is asked as well should a kernel keep them apart.
  if (serverEnd->isMappedIpv4() && clientEnd->isMappedIpv4()) {
    const PeerUserAnswer answer = askFamily(AF_INET, *clientEnd, *serverEnd);
    if (!answer.asked || answer.owner) return answer;
  }
  return askFamily(AF_INET6, *clientEnd, *serverEnd);
}

PeerUserAnswer PeerUserQuery::askFamily(int family, const TcpEndpoint& socketLocal, const TcpEndpoint& socketRemote) {
  if (!fd_) fd_ = openDiagSocket();
  if (!fd_) return {};
  DiagQuery query = queryFor(family, socketLocal, socketRemote);
  query.header.nlmsg_seq = ++lastSequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    spdlog::warn("[Server] Cannot ask the kernel for a socket's owner: {}", std::strerror(errno));
    fd_.reset();  // made again for the next question
    return {};
  }
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(fd_.get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      spdlog::warn("[Server] No answer from the kernel for a socket's owner: {}", std::strerror(errno));
      fd_.reset();  // a late answer must not be taken for the next question's
      return {};
    }
    // Only the answer to this question counts (an unknown socket is answered with an
    // error message, ENOENT: no owner); anything else is left over from an earlier one.
    bool answered = false;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
      answered = true;
      if (const auto owner = ownerIn(*message, query.request)) return PeerUserAnswer{true, owner};
    }
    if (answered) return PeerUserAnswer{true, std::nullopt};
  }
}

}  // namespace deze
