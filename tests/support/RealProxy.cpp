#include "support/RealProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/FakeHttpServer.h"
#include "support/RawConnection.h"

extern char** environ;

namespace deze::test {
namespace {

constexpr const char* kLoginHelper = "/usr/lib/squid/basic_fake_auth";  // takes any password

void writeTinyproxyConfig(const std::string& path, const std::string& folder, int port, RealProxyRules rules) {
  std::ofstream config(path);
  config << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
         << "LogFile \"" << folder << "/tinyproxy.log\"\nLogLevel Info\n";
  // Its client rule is the only refusal tinyproxy has that touches no outside name: a
  // client outside the allowed range is refused whatever it asks for.
  config << (rules.refuse ? "Allow 192.0.2.0/24\n" : "Allow 127.0.0.1\n");
  if (rules.requireLogin) config << "BasicAuth user secret\n";
}

void writeSquidConfig(const std::string& path, int port, RealProxyRules rules) {
  std::ofstream config(path);
  // Nothing written to disk (a squid started as root writes as its own user), no cache.
  config << "http_port 127.0.0.1:" << port << "\npid_filename none\naccess_log none\ncache_log /dev/null\n"
         << "coredump_dir none\ncache deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n";
  if (rules.requireLogin) {
    config << "auth_param basic program " << kLoginHelper << "\nacl login proxy_auth REQUIRED\n"
           << "http_access deny !login\n";
  }
  if (rules.refuse) config << "http_access deny to_localhost\n";
  config << "http_access allow localhost\nhttp_access deny all\n";
}

constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

// Apache as a forward proxy with the modules it needs and nothing else, its files in
// `folder`. Like the others it adds no Via of its own (ProxyVia is off by default).
void writeApacheConfig(const std::string& path, const std::string& folder, int port, RealProxyRules rules) {
  std::ofstream config(path);
  config << "ServerRoot \"" << folder << "\"\nDefaultRuntimeDir \"" << folder << "\"\nListen 127.0.0.1:" << port
         << "\nPidFile \"" << folder << "/apache.pid\"\nErrorLog \"" << folder << "/apache-error.log\"\n"
         << "ServerName 127.0.0.1\n";
  for (const char* module : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user",
                             "proxy", "proxy_http"}) {
    config << "LoadModule " << module << "_module " << kApacheModules << "/mod_" << module << ".so\n";
  }
  // Started as root it must hand its workers to a user of their own.
  if (::geteuid() == 0) config << "User nobody\nGroup nogroup\n";
  config << "ProxyRequests On\n<Proxy \"*\">\n";
  if (rules.requireLogin) {
    std::ofstream(folder + "/apache-users") << "user:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n";  // "secret"
    config << "  AuthType Basic\n  AuthName proxy\n  AuthBasicProvider file\n  AuthUserFile \"" << folder
           << "/apache-users\"\n  Require valid-user\n";
  } else {
    config << (rules.refuse ? "  Require all denied\n" : "  Require all granted\n");
  }
  config << "</Proxy>\n";
}

}  // namespace

std::string machineName() {
  char name[256] = "";
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

const char* RealProxy::program(RealProxyKind kind) {
  switch (kind) {
    case RealProxyKind::Squid: return "/usr/sbin/squid";
    case RealProxyKind::Apache: return "/usr/sbin/apache2";
    case RealProxyKind::Tinyproxy: break;
  }
  return "/usr/bin/tinyproxy";
}

const char* RealProxy::name(RealProxyKind kind) {
  switch (kind) {
    case RealProxyKind::Squid: return "squid";
    case RealProxyKind::Apache: return "apache";
    case RealProxyKind::Tinyproxy: break;
  }
  return "tinyproxy";
}

bool RealProxy::installed(RealProxyKind kind) {
  if (!std::filesystem::exists(program(kind))) return false;
  if (kind == RealProxyKind::Apache) return std::filesystem::exists(std::string(kApacheModules) + "/mod_proxy_http.so");
  return kind != RealProxyKind::Squid || std::filesystem::exists(kLoginHelper);
}

RealProxy::RealProxy(RealProxyKind kind, const std::string& folder, RealProxyRules rules) {
  port_ = FakeHttpServer::unusedPort();
  const std::string config = folder + "/" + name(kind) + ".conf";
  const char* tinyproxyArgs[] = {program(kind), "-d", "-c", config.c_str(), nullptr};
  const char* squidArgs[] = {program(kind), "-N", "-d0", "-f", config.c_str(), nullptr};
  const char* apacheArgs[] = {program(kind), "-f", config.c_str(), "-DFOREGROUND", nullptr};
  const char** argv = tinyproxyArgs;
  if (kind == RealProxyKind::Squid) {
    writeSquidConfig(config, port_, rules);
    argv = squidArgs;
  } else if (kind == RealProxyKind::Apache) {
    writeApacheConfig(config, folder, port_, rules);
    argv = apacheArgs;
  } else {
    writeTinyproxyConfig(config, folder, port_, rules);
  }
  // What the proxy says on its own outputs goes to a file beside its configuration.
  const std::string output = folder + "/" + name(kind) + ".out";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawn(&pid_, program(kind), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
  ::posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; pid_ && i < 1000 && !RawConnection(port_).connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RealProxy::~RealProxy() {
  if (!pid_) return;
  ::kill(pid_, SIGTERM);
  // squid takes a moment to end; the test does not wait for it beyond two seconds.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool RealProxy::running() const { return pid_ != 0 && RawConnection(port_).connected(); }

std::string RealProxy::url(bool withLogin) const {
  return std::string("http://") + (withLogin ? "user:secret@" : "") + hostPort();
}

}  // namespace deze::test
