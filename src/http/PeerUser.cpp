#include "http/PeerUser.h"

#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace deze {
namespace {

constexpr std::array<const char*, 2> kSocketTables = {"/proc/net/tcp", "/proc/net/tcp6"};

TcpEndpoint mappedIpv4(const void* addressBytes, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, addressBytes, 4);
  endpoint.port = port;
  return endpoint;
}

bool parseHex(std::string_view text, std::uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "ADDRESS:PORT" as the kernel writes it: the address as 32-bit words, each the number
// that its four bytes in network order make when read as a native integer, and the port
// as a plain number.
std::optional<TcpEndpoint> parseTableEndpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!parseHex(text.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    std::uint32_t value = 0;
    if (!parseHex(address.substr(word * 8, 8), value)) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  if (address.size() == 8) return mappedIpv4(bytes.data(), static_cast<std::uint16_t>(port));
  return TcpEndpoint{bytes, static_cast<std::uint16_t>(port)};
}

struct TableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  uid_t uid = 0;
  unsigned long inode = 0;
};

constexpr std::string_view kFieldBlanks = " \t\r\v\f";
constexpr std::size_t kRowFields = 10;

// The first fields of `line`, separated by blanks; false when it has fewer.
bool leadingFields(std::string_view line, std::array<std::string_view, kRowFields>& fields) {
  std::size_t from = 0;
  for (std::string_view& field : fields) {
    from = line.find_first_not_of(kFieldBlanks, from);
    if (from == std::string_view::npos) return false;
    const std::size_t end = std::min(line.find_first_of(kFieldBlanks, from), line.size());
    field = line.substr(from, end - from);
    from = end;
  }
  return true;
}

// One line of the table: "sl: local remote state tx:rx timer retransmits uid timeout inode ...".
std::optional<TableRow> parseTableRow(std::string_view line) {
  std::array<std::string_view, kRowFields> parts;
  if (!leadingFields(line, parts)) return std::nullopt;
  const auto local = parseTableEndpoint(parts[1]);
  const auto remote = parseTableEndpoint(parts[2]);
  if (!local || !remote) return std::nullopt;
  TableRow row{*local, *remote};
  const auto uidEnd = std::from_chars(parts[7].data(), parts[7].data() + parts[7].size(), row.uid);
  const auto inodeEnd = std::from_chars(parts[9].data(), parts[9].data() + parts[9].size(), row.inode);
  if (uidEnd.ec != std::errc() || inodeEnd.ec != std::errc()) return std::nullopt;
  return row;
}

std::string readTable(const char* path) {
  std::ifstream file(path);
  if (!file) {
    spdlog::warn("[Server] Cannot read {}: peers on loopback count as remote", path);
    return {};
  }
  // In one go: the table grows with every open socket of the machine.
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

}  // namespace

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

std::optional<uid_t> socketOwnerInTable(std::string_view table, const TcpEndpoint& socketLocal,
                                        const TcpEndpoint& socketRemote) {
  while (!table.empty()) {
    const std::size_t newline = std::min(table.find('\n'), table.size());
    const auto row = parseTableRow(table.substr(0, newline));
    table.remove_prefix(std::min(newline + 1, table.size()));
    // A socket without an inode belongs to no process any more (closed, or in TIME_WAIT,
    // where the table shows uid 0 whoever made it).
    if (row && row->inode != 0 && row->local == socketLocal && row->remote == socketRemote) return row->uid;
  }
  return std::nullopt;
}

std::optional<uid_t> peerUser(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const auto serverEnd = tcpEndpoint(local);
  const auto clientEnd = tcpEndpoint(remote);
  if (!serverEnd || !clientEnd) return std::nullopt;
  // Either table may hold the client's socket: an IPv4 client of a listener on an IPv6
  // socket is in the IPv4 table, and the other way round.
  for (const char* path : kSocketTables)
    if (const auto uid = socketOwnerInTable(readTable(path), *clientEnd, *serverEnd)) return uid;
  return std::nullopt;
}

std::optional<uid_t> peerUserOfSocket(int connectedFd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
    spdlog::warn("[Server] Cannot read the ends of a connection: {}", std::strerror(errno));
    return std::nullopt;
  }
  return peerUser(local, remote);
}

}  // namespace deze
