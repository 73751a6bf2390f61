#include "http/AccessControl.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr const char* kTokenFileName = "access_token";

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The name part of a Host header: "[::1]:8080" -> "::1", "localhost:80" -> "localhost".
std::string hostName(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
    return host.substr(0, colon);
  return host;
}

// An origin or "http://" + Host in comparable form: lower case, no trailing "/", no
// default port (browsers leave ":80" out of the Origin they send).
std::string normalizedOrigin(std::string origin) {
  origin = asciiLowered(origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

bool isLoopbackLiteral(const std::string& name) {
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string hexOf(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// A Host value that no browser sends: percent signs (a name that some resolver or proxy
// decodes, so "localhost%00.evil" could end as "localhost") and control bytes.
bool isMalformedHost(std::string_view host) {
  return std::any_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '%' || byte < 0x20 || byte == 0x7f;
  });
}

std::string tokenFilePath(const std::string& home) {
  return (std::filesystem::path(stateDirectoryPath(home)) / kTokenFileName).string();
}

}  // namespace

int AccessDecision::status() const {
  switch (verdict) {
    case AccessVerdict::Allowed: return 200;
    case AccessVerdict::BadHost: return 400;
    case AccessVerdict::ForeignOrigin:
    case AccessVerdict::ForeignHost: return 403;
    case AccessVerdict::TokenRequired: return 401;
  }
  return 403;
}

std::string AccessDecision::error() const {
  switch (verdict) {
    case AccessVerdict::Allowed: return "";
    case AccessVerdict::BadHost: return "bad Host header";
    case AccessVerdict::ForeignOrigin: return "origin not allowed";
    case AccessVerdict::ForeignHost: return "host not allowed";
    case AccessVerdict::TokenRequired: return "access token required";
  }
  return "forbidden";
}

AccessPolicy::AccessPolicy(std::string token, std::string allowedOrigin, std::string machineHostName)
    : token_(std::move(token)),
      // Kept in the form browsers send (they compare Access-Control-Allow-Origin exactly).
      allowedOrigin_(normalizedOrigin(std::move(allowedOrigin))),
      machineHostName_(asciiLowered(machineHostName)) {}

AccessDecision AccessPolicy::decide(const AccessRequest& request) const {
  AccessDecision decision;
  const bool severalHosts = request.hostHeaders.size() > 1;
  const bool malformed = isMalformedHost(request.host) ||
                         std::any_of(request.hostHeaders.begin(), request.hostHeaders.end(), isMalformedHost);
  if (severalHosts || malformed) {
    decision.verdict = AccessVerdict::BadHost;
    return decision;
  }
  if (request.origin && !originAllowed(*request.origin, request.host)) {
    decision.verdict = AccessVerdict::ForeignOrigin;
    return decision;
  }
  if (isLoopbackAddress(request.peerAddress) && request.peerIsServerUser && !request.toolRequestMarked) {
    if (!hostAllowedForLoopback(request.host)) decision.verdict = AccessVerdict::ForeignHost;
    return decision;
  }
  bool fromQuery = false;
  if (!tokenPresented(request, fromQuery)) {
    decision.verdict = AccessVerdict::TokenRequired;
    return decision;
  }
  decision.setTokenCookie = fromQuery;
  return decision;
}

bool AccessPolicy::originAllowed(const std::string& origin, const std::string& host) const {
  const std::string presented = normalizedOrigin(origin);
  if (!host.empty() && presented == normalizedOrigin("http://" + host)) return true;
  return !allowedOrigin_.empty() && presented == allowedOrigin_;
}

bool AccessPolicy::hostAllowedForLoopback(const std::string& host) const {
  // Browsers always send Host; only a non-browser client can leave it out, and such a
  // client is not the target of a rebound name.
  if (host.empty()) return true;
  const std::string name = asciiLowered(hostName(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (isLoopbackLiteral(name)) return true;
  return !machineHostName_.empty() && name == machineHostName_;
}

bool AccessPolicy::tokenPresented(const AccessRequest& request, bool& fromQuery) const {
  fromQuery = false;
  if (accessTokensEqual(request.tokenHeader, token_)) return true;
  if (accessTokensEqual(cookieValue(request.cookieHeader, kAccessTokenCookie), token_)) return true;
  // Only opening a page may carry the token in its address; the answer then moves it
  // into the cookie.
  if ((request.method == "GET" || request.method == "HEAD") &&
      accessTokensEqual(request.queryToken, token_)) {
    fromQuery = true;
    return true;
  }
  return false;
}

std::string AccessPolicy::tokenCookie() const {
  return std::string(kAccessTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool isLoopbackAddress(const std::string& address) { return isLoopbackLiteral(address); }

bool isLoopbackHost(const std::string& host) {
  const std::string name = asciiLowered(hostName(host));
  return name == "localhost" || isLoopbackLiteral(name);
}

bool accessTokensEqual(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return false;
  unsigned int difference = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    difference |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::string generateAccessToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < bytes.size()) {
    // getrandom is missing only on very old kernels; random_device reads the same pool.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xff);
  }
  return hexOf(bytes.data(), bytes.size());
}

namespace {

// The token stored in the file at `path` below `home`, when it is one.
std::optional<std::string> storedAccessToken(const std::string& home, const std::string& path) {
  if (!stateDirectoryTrusted(home)) return std::nullopt;
  std::optional<std::string> stored = readRegularFile(path, 1024, LinkPolicy::NoFollow);
  if (!stored) return std::nullopt;
  while (!stored->empty() && (stored->back() == '\n' || stored->back() == '\r')) stored->pop_back();
  if (stored->size() != kTokenBytes * 2 || !isLowerHex(*stored)) return std::nullopt;
  return stored;
}

}  // namespace

std::string loadOrCreateAccessToken(const std::string& home) {
  const std::string path = tokenFilePath(home);
  if (auto stored = storedAccessToken(home, path)) return *stored;
  std::string token = generateAccessToken();
  if (!ensureStateDirectory(home)) {
    spdlog::warn("[Server] Could not store the access token in {}; it is valid for this run only", path);
    return token;
  }
  // Created only where there is none, so that of two servers starting at once the one
  // that stores its token first decides the token both use (and print).
  std::string whyNot;
  switch (createFileExclusive(path, token, FileAccess::OwnerOnly, &whyNot)) {
    case CreateOutcome::Created: return token;
    case CreateOutcome::Exists:
      if (auto stored = storedAccessToken(home, path)) return *stored;
      break;  // a damaged file: replaced below
    case CreateOutcome::Failed: break;  // a file system without links: replaced below
  }
  if (!writeFileAtomic(path, token, FileAccess::OwnerOnly))
    spdlog::warn("[Server] Could not store the access token in {}; it is valid for this run only", path);
  return token;
}

std::string cookieValue(const std::string& cookieHeader, std::string_view name) {
  std::size_t pos = 0;
  while (pos < cookieHeader.size()) {
    auto end = cookieHeader.find(';', pos);
    if (end == std::string::npos) end = cookieHeader.size();
    std::string_view pair(cookieHeader.data() + pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    pos = end + 1;
  }
  return "";
}

std::string machineHostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
  return asciiLowered(buffer);
}

}  // namespace deze
