// The listener of the local API: a unix socket (normally) or a TCP address, never both; the peer
// check on every unix connection; the bounded HTTP/1.1 server of http_server.h serving it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon/api/api.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/netaddr/hostport.h"

namespace tavren::api {

namespace {

// Brings the API's listening socket up and down and passes the requests it receives to Handle.
// Start opens the socket through createSocketListener or ListenTCP, parks the descriptor in
// listenFd_ and gives it to a new HttpServer, with an admission callback built on
// checkUnixPeerCred in socket mode. Stop cancels serverCtx_, stops the server and moves it to
// retired_, which the destructor empties. serverMu_ guards this state, so a repeated Start or Stop
// succeeds without doing anything. Errors are built from errno, so they must be made before
// another call can overwrite it.
Error ErrnoError(const char* what) { return base::Errorf("%s: %s", what, std::string(std::strerror(errno))); }

}  // namespace

// Root and the daemon's own user pass; others pass only from 500 to 65533, both ends included. So
// 1000 is let in, while 33 and 65534 are refused unless the daemon runs as that user.
bool peerUIDAllowed(uid_t uid, uid_t daemonEUID) {
  return uid == 0 || uid == daemonEUID || (uid >= 500 && uid <= 65533);
}

// On failure the uid returned is 0, which is also root's, so callers must decide by the flag and
// not by the uid.
std::pair<uid_t, bool> checkUnixPeerCred(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {0, false};
  uid_t uid = cred.uid;
#else
  xucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, 0, LOCAL_PEERCRED, &cred, &len) != 0) return {0, false};
  uid_t uid = cred.cr_uid;
#endif
  return {uid, peerUIDAllowed(uid, geteuid())};
}

API::API(std::string addr, std::string socketPath, async::Clock& clock)
    : addr_(std::move(addr)), socketPath_(std::move(socketPath)), clock_(clock) {
  // From here on, whether socketPath_ is empty decides the mode in both Start and Stop.
  if (!socketPath_.empty()) addr_.clear();  // the socket wins
}

API::~API() {
  (void)Stop();  // nothing a destructor could do about a failed stop; Stop logs its own failures
  // Handlers that outlived Stop's grace still use this object: wait for them here.
  retired_.clear();
  exitTasks_.Wait();
}

// As root, the socket goes to the first candidate group that exists and for which chown succeeds,
// TAVREN_SOCKET_GROUP being tried before the built-in names. Without root, the file keeps its
// owner and group and only the mode changes.
Error API::applyUnixSocketPermissions(const std::string& path) {
  if (geteuid() != 0) {
    if (chmod(path.c_str(), 0660) != 0) return ErrnoError("chmod");
    return {};
  }
  std::vector<std::string> candidates;
  if (const char* g = getenv("TAVREN_SOCKET_GROUP"); g && *g) candidates.emplace_back(g);
  for (const char* g : {"staff", "admin", "wheel", "sudo"}) candidates.emplace_back(g);
  bool assigned = false;
  for (const auto& name : candidates) {
    group grp{};
    group* result = nullptr;
    std::vector<char> buf(16384);
    // getgrnam_r returns 0 with a null result for a group that does not exist, so both are tested
    // before gr_gid is used.
    if (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &result) != 0 || result == nullptr) continue;
    int rc;
    do {
      rc = chown(path.c_str(), 0, grp.gr_gid);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      logger::Debug("Assigned Unix socket %s group to %s (gid=%d)", path, name, int(grp.gr_gid));
      assigned = true;
      break;
    }
  }
  // With no group assigned, 0660 would keep ordinary users out, so the mode becomes 0666 and the
  // peer check on each connection decides who is served.
  if (chmod(path.c_str(), assigned ? 0660 : 0666) != 0) return ErrnoError("chmod");
  return {};
}

Error API::createSocketListener(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("failed to create socket directory: %w", Error::New(ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL: where it has 108 bytes, as on Linux, the longest path
  // is 107. The copy below relies on this, taking size plus one.
  if (path.size() >= sizeof sun.sun_path)
    return base::Errorf("failed to listen on Unix socket: %w", Error::New("socket path too long"));
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);

  struct stat st {};
  // A leftover file would make bind fail with EADDRINUSE. A connect that succeeds shows a daemon
  // still listening there, and its socket is left alone. lstat looks at a symbolic link itself, so
  // even one that points nowhere is found.
  if (lstat(path.c_str(), &st) == 0) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      bool live = connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
      close(probe);
      if (live) return base::Errorf("active tavren-client daemon is already listening on %s", path);
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("failed to listen on Unix socket: %w", ErrnoError("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || listen(fd, 128) != 0) {
    // Built before close, which may change errno.
    Error e = ErrnoError("listen unix");
    close(fd);
    return base::Errorf("failed to listen on Unix socket: %w", e);
  }
  if (Error e = applyUnixSocketPermissions(path)) {
    close(fd);
    return base::Errorf("failed to set socket permissions: %w", e);
  }
  logger::Debug("Created Unix socket at %s", path);
  listenFd_ = fd;
  return {};
}

namespace {

Result<int> ListenTCP(const std::string& addr, uint16_t* bound) {
  auto split = netaddr::SplitHostPort(addr);
  if (!split.ok()) return base::Errorf("listen tcp: %v", split.error());
  const std::string& host = split->host;
  const std::string& port = split->port;
  addrinfo hints{};
  // An empty host, as in ":8080", asks for the IPv6 wildcard; turning IPV6_V6ONLY off below lets
  // that one socket take IPv4 clients too.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("listen tcp %s: %s", addr, std::string(gai_strerror(rc)));
  int fd = -1;
  Error last;
  // The first address that both binds and listens wins. A failed one is closed and fd goes back to
  // -1, so a negative fd after the loop means that none worked.
  for (auto* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0) break;
    last = base::Errorf("listen tcp %s: %s", addr, std::string(std::strerror(errno)));
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return last ? last : base::Errorf("listen tcp %s: no usable address", addr);
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

}  // namespace

Error API::Start() {
  if (socketPath_.empty() && addr_.empty())
    return Error::New("either socketPath or addr must be provided to start the API server");
  std::lock_guard g(serverMu_);
  if (started_) return {};
  if (!socketPath_.empty()) {
    if (Error e = createSocketListener(socketPath_)) return base::Errorf("failed to create socket listener: %w", e);
    logger::Info("Starting HTTP server on socket %s", socketPath_);
  } else {
    auto fd = ListenTCP(addr_, &boundPort_);
    if (!fd.ok()) return base::Errorf("failed to create TCP listener: %w", fd.error());
    listenFd_ = *fd;
    logger::Info("Starting HTTP server on %s", addr_);
  }
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  serverCtx_ = ctx;
  cancelServer_ = cancel;
  // Stays empty for TCP, which has no peer credentials to check.
  HttpServer::Admit admit;
  if (!socketPath_.empty()) {
    admit = [](int fd) {
      auto [uid, allowed] = checkUnixPeerCred(fd);
      if (!allowed) logger::Warn("Rejected unauthorized Unix socket connection from peer UID %d", int(uid));
      return allowed;
    };
  }
  auto server = std::make_unique<HttpServer>(
      listenFd_, [this](const HttpRequest& req) { return Handle(req); }, std::move(admit), serverLimits_, clock_);
  listenFd_ = -1;  // the server owns it now
  // started_ is still false here, so a later Stop would return early; the socket file has to be
  // removed on this path.
  if (Error e = server->Start()) {
    server.reset();
    if (!socketPath_.empty()) cleanupSocket(socketPath_);
    return e;
  }
  server_ = std::move(server);
  started_ = true;
  return {};
}

void API::cleanupSocket(const std::string& path) {
  // A file that is already gone counts as removed.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    logger::Debug("Removed Unix socket at %s", path);
  } else {
    logger::Error("Failed to remove socket file %s: %v", path, ErrnoError("remove"));
  }
}

Error API::Stop() {
  std::lock_guard g(serverMu_);
  if (!started_) return {};
  logger::Info("Stopping api server");
  if (cancelServer_) cancelServer_();
  // Open connections are closed at once; requests in progress get a short grace, not more.
  if (server_) {
    server_->Stop();
    // Destroying the server here could hold up Stop until the last handler ends; retired_ puts
    // that wait off to the destructor.
    retired_.push_back(std::move(server_));
  }
  if (!socketPath_.empty()) cleanupSocket(socketPath_);
  started_ = false;
  return {};
}

// Start passes the limits on when it builds the server, so they belong before Start.
void API::SetServerLimits(const ServerLimits& limits) {
  std::lock_guard g(serverMu_);
  serverLimits_ = limits;
}

// Gives 0 before Start and after Stop, even while a retired server still has handlers running.
size_t API::OpenConnections() {
  std::lock_guard g(serverMu_);
  return server_ ? server_->OpenConnections() : 0;
}

}  // namespace tavren::api
