#include "daemon/client/engine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/device/wireguard_driver.h"
#include "daemon/internal/network/manager.h"
#include "daemon/internal/util/util.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/netaddr/addr.h"
#include "platform/tun/tun_linux.h"

namespace tavren::client {

namespace {
// How many TUN queues and UDP sockets the packet path spreads flows over, each with a reader of its
// own: TAVREN_DATA_QUEUES (1 to 16), else min(cores, 4). Read once; a wrong value is logged once.
int DataQueues() {
  static const int n = [] {
    const char* v = std::getenv("TAVREN_DATA_QUEUES");
    if (auto q = tun::QueueSetting(v)) return *q;
    logger::Warn("TAVREN_DATA_QUEUES=%q is not a number from 1 to %d; using %d", v, tun::kMaxQueues,
                 tun::DefaultQueues());
    return tun::DefaultQueues();
  }();
  return n;
}

Result<std::shared_ptr<bind::UDPConn>> ListenData(uint16_t port) {
  return bind::UDPConn::Listen("udp4", "0.0.0.0", port, DataQueues());
}

tun::Options TUNOptions() {
  tun::Options o;
  o.queues = DataQueues();
  o.info = [](const std::string& s) { logger::Info("%s", s); };
  o.debug = [](const std::string& s) { logger::Debug("%s", s); };
  return o;
}
}  // namespace

EngineDeps DefaultEngineDeps() {
  EngineDeps d;
  d.findUnusedUTUN = [] { return network::FindUnusedUTUN(); };
  d.createTUN = [](const std::string& name, int mtu) { return tun::CreateTUN(name, mtu, TUNOptions()); };
  d.createTUNFromFD = [](int fd, const std::string& name, int mtu) {
    return tun::CreateTUNFromFile(fd, name, mtu, TUNOptions());
  };
  d.findAvailableUDPPort = [](uint16_t min, uint16_t max) { return util::FindAvailableUDPPort(min, max); };
  d.newDriver = [](std::shared_ptr<wireguard::Device> dev) -> std::shared_ptr<tunnel::WgDriver> {
    return std::make_shared<device::WireGuardDriver>(std::move(dev));
  };
  return d;
}

// The configuration-socket listener with its accept task and one task per connection. Closing it ends
// every connection too (an idle client would otherwise keep its task, and so every stop, waiting) and
// removes the socket file it created.
struct defaultTunnelEngine::Listener {
  int fd = -1;
  std::string path;   // the socket file this listener created; empty for an adopted descriptor
  dev_t fileDev = 0;  // identity of that file, so a newer socket of the same name is left alone
  ino_t fileIno = 0;
  std::mutex mu;
  bool closing = false;  // under mu
  std::set<int> conns;   // under mu: accepted descriptors, open until their task ends
  async::TaskGroup tasks;

  void Start(std::shared_ptr<wireguard::Device> wg) {
    tasks.Go([this, wg] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: wait a little instead of spinning on a pending connection.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard g(mu);
            if (closing) return;
            continue;
          }
          return;  // the listener was shut down
        }
        serve(wg, c);
      }
    });
  }

  // The handler closes the descriptor it is given; the listener keeps the accepted one open until the
  // handler returned, so that Close never shuts down a descriptor number that was reused meanwhile.
  void serve(const std::shared_ptr<wireguard::Device>& wg, int c) {
    int handed = ::fcntl(c, F_DUPFD_CLOEXEC, 0);
    {
      std::lock_guard g(mu);
      if (closing || handed < 0) {
        if (handed >= 0) ::close(handed);
        ::close(c);
        return;
      }
      conns.insert(c);
    }
    tasks.Go([this, wg, c, handed] {
      wg->IpcHandle(handed);
      std::lock_guard g(mu);
      conns.erase(c);
      ::close(c);
    });
  }

  // Ends the accept task and every connection, then closes the descriptor (never under a blocked
  // accept) and removes the socket file.
  void Close() {
    if (fd < 0) return;
    {
      std::lock_guard g(mu);
      closing = true;
      for (int c : conns) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd, SHUT_RDWR);
    tasks.Wait();
    ::close(fd);
    fd = -1;
    removeFile();
  }

  void removeFile() {
    if (path.empty()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == fileDev && st.st_ino == fileIno) ::unlink(path.c_str());
    path.clear();
  }
};

defaultTunnelEngine::defaultTunnelEngine(std::shared_ptr<bind::SharedBind> sharedBind, EngineDeps deps)
    : deps_(std::move(deps)), sharedBind_(std::move(sharedBind)) {}

// A destructor: Release always succeeds, and what it closes logs its own failures.
defaultTunnelEngine::~defaultTunnelEngine() { (void)Release(); }

Result<std::string> defaultTunnelEngine::AddDevice(uint32_t, int) {
  return Error::New("adding a device to a running engine is not supported", ErrorKind::kUnavailable);
}

std::shared_ptr<defaultTunnelEngine::Listener> defaultTunnelEngine::openUAPI(
    const tunnel::TunnelSetupConfig& config, const std::string& name, const std::shared_ptr<wireguard::Device>& wg) {
  auto l = std::make_shared<Listener>();
  if (config.FileDescriptorUAPI != 0) {
    l->fd = static_cast<int>(config.FileDescriptorUAPI);
    if (::listen(l->fd, SOMAXCONN) != 0) {
      logger::Warn("Failed to listen on uapi socket (continuing without UAPI): %v",
                   base::Errorf("listen: %s", std::strerror(errno)));
      ::close(l->fd);
      return nullptr;
    }
  } else {
    // The location WireGuard's tools look in: <dir>/<interface>.sock.
    ::mkdir(deps_.uapiDir.c_str(), 0755);
    const std::string path = deps_.uapiDir + "/" + name + ".sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
      logger::Warn("UAPI open error (continuing without UAPI): %v", Error::New("socket path too long: " + path));
      return nullptr;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) ::unlink(path.c_str());  // a stale socket of an earlier interface of that name
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Error err = base::Errorf("open %s: %s", path, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      logger::Warn("UAPI open error (continuing without UAPI): %v", err);
      return nullptr;
    }
    ::chmod(path.c_str(), 0600);  // the configuration carries the private key
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
      l->path = path;
      l->fileDev = st.st_dev;
      l->fileIno = st.st_ino;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      Error err = base::Errorf("listen %s: %s", path, std::strerror(errno));
      ::close(fd);
      ::unlink(path.c_str());
      logger::Warn("Failed to listen on uapi socket (continuing without UAPI): %v", err);
      return nullptr;
    }
    l->fd = fd;
  }
  l->Start(wg);
  logger::Info("UAPI listener started");
  return l;
}

namespace {
Error ErrEngineReleased() { return Error::New("tunnel engine was released", ErrorKind::kCanceled); }
}  // namespace

Result<std::string> defaultTunnelEngine::SetupTunnel(const tunnel::TunnelSetupConfig& config) {
  (void)CloseTunnel();  // always succeeds: it only closes what a previous set-up left
  {
    std::lock_guard g(mu_);
    if (released_) return ErrEngineReleased();
  }

  Result<std::shared_ptr<tun::Device>> tdev = Error::New("no TUN device factory", ErrorKind::kUnavailable);
  if (config.FileDescriptorTun != 0) {
    if (deps_.createTUNFromFD)
      tdev = deps_.createTUNFromFD(static_cast<int>(config.FileDescriptorTun), config.InterfaceName, config.MTU);
  } else {
    if (!deps_.findUnusedUTUN) return Error::New("no utun device finder", ErrorKind::kUnavailable);
    auto name = deps_.findUnusedUTUN();
    if (!name.ok()) return name.error();
    if (deps_.createTUN) tdev = deps_.createTUN(*name, config.MTU);
  }
  if (!tdev.ok()) return base::Errorf("failed to create TUN device: %w", tdev.error());

  std::string name = config.InterfaceName;
  if (auto n = (*tdev)->Name(); n.ok() && !n->empty()) name = *n;

  auto middle = device::MiddleDevice::NewMiddleDevice(*tdev);

  std::shared_ptr<bind::SharedBind> sb;
  {
    // The hold is taken under the lock that Release takes the bind under, so a Release racing this
    // set-up never closes the socket between the read and the hold (the hold is a counter only).
    std::lock_guard g(mu_);
    if (released_) {
      (void)middle->Close();  // thrown away unused; nothing is left to undo if its close fails
      return ErrEngineReleased();
    }
    sb = sharedBind_;
    if (sb) sb->AddRef();
  }
  auto wl = logger::GetLogger().GetWireGuardLogger();
  wireguard::Logger wgLog{[wl](const std::string& m) { wl.Verbosef("%s", m); },
                          [wl](const std::string& m) { wl.Errorf("%s", m); }};
  std::shared_ptr<wireguard::conn::Bind> wgBind = sb;
  auto wg = wireguard::Device::NewDevice(middle, wgBind, wgLog);
  std::shared_ptr<tunnel::WgDriver> driver = deps_.newDriver ? deps_.newDriver(wg) : nullptr;

  std::shared_ptr<Listener> listener;
  if (config.EnableUAPI) listener = openUAPI(config, name, wg);

  bool released = false;
  {
    std::lock_guard g(mu_);
    released = released_;
    if (!released) {
      tdev_ = *tdev;
      middleDev_ = middle;
      wgDevice_ = wg;
      wgDriver_ = driver;
      uapiListener_ = listener;
    }
  }
  if (released) {
    // Released while the devices were being made: nobody will close them but this set-up.
    if (listener) listener->Close();
    (void)middle->Close();  // thrown away unused; nothing is left to undo if its close fails
    wg->Close();
    return ErrEngineReleased();
  }

  if (Error err = wg->Up()) logger::Error("Failed to bring up WireGuard device: %v", err);
  Error keyErr =
      driver
          ? driver->SetPrivateKey(config.PrivateKey)
          : wg->IpcSet("private_key=" +
                       base::HexEncode(std::span<const uint8_t>(config.PrivateKey.data(), config.PrivateKey.size())) +
                       "\n");
  if (keyErr) logger::Error("Failed to set private key on WireGuard device: %v", keyErr);
  return name;
}

Error defaultTunnelEngine::CloseTunnel() {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<device::MiddleDevice> middle;
  std::shared_ptr<tun::Device> tdev;
  std::shared_ptr<wireguard::Device> wg;
  {
    std::lock_guard g(mu_);
    listener = std::move(uapiListener_);
    middle = std::move(middleDev_);
    tdev = std::move(tdev_);
    wg = std::move(wgDevice_);
    wgDriver_.reset();
  }
  if (listener) listener->Close();
  if (middle) {
    logger::Debug("Closing MiddleDevice");
    (void)middle->Close();  // the tunnel is going away; a failed close leaves nothing to retry
  } else if (tdev) {
    logger::Debug("Closing TUN device directly (no MiddleDevice)");
    (void)tdev->Close();  // the tunnel is going away; a failed close leaves nothing to retry
  }
  if (wg) {
    // Closing the device closes its binding, which gives back the hold taken at set-up.
    logger::Debug("Closing WireGuard device");
    wg->Close();
  }
  return Error();
}

Error defaultTunnelEngine::Release() {
  {
    std::lock_guard g(mu_);
    released_ = true;  // a set-up in progress closes what it made instead of storing it
  }
  (void)CloseTunnel();  // always succeeds
  std::shared_ptr<bind::SharedBind> sb;
  {
    std::lock_guard g(mu_);
    sb = std::move(sharedBind_);
  }
  if (sb) {
    logger::Debug("Releasing shared bind (refcount before release: %d)", sb->RefCount());
    // Fails only on a count gone negative, a fault of the holders that releasing cannot mend.
    (void)sb->Release();
    logger::Info("Released shared UDP bind");
  }
  return Error();
}

std::shared_ptr<tunnel::WgDriver> defaultTunnelEngine::Driver() {
  std::lock_guard g(mu_);
  return wgDriver_;
}

std::shared_ptr<device::MiddleDevice> defaultTunnelEngine::MiddleDevice() {
  std::lock_guard g(mu_);
  return middleDev_;
}

std::shared_ptr<bind::SharedBind> defaultTunnelEngine::SharedBind() {
  std::lock_guard g(mu_);
  return sharedBind_;
}

namespace {
netaddr::Addr ParseOrNone(const std::string& text) {
  auto a = netaddr::Addr::Parse(text);
  return a.ok() ? *a : netaddr::Addr();
}
}  // namespace

void defaultTunnelEngine::ConfigureExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP,
                                               const std::string& primaryTunnelIP) {
  auto middle = MiddleDevice();
  if (!middle) return;
  middle->ConfigureExitNodeNAT(ParseOrNone(relayServerIP), ParseOrNone(relayTunnelIP), ParseOrNone(primaryTunnelIP));
}

void defaultTunnelEngine::ClearExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP) {
  auto middle = MiddleDevice();
  if (!middle) return;
  middle->ClearExitNodeNAT(ParseOrNone(relayServerIP), ParseOrNone(relayTunnelIP));
}

Result<tunnel::RebindResult> defaultTunnelEngine::RebindSocket() {
  auto sb = SharedBind();
  if (!sb) return Error::New("shared bind is not initialized");
  auto released = sb->CloseSocket();
  if (!released.ok()) return base::Errorf("failed to close old socket: %w", released.error());
  const uint16_t oldPort = *released;
  logger::Info("Rebinding UDP socket (released port: %d)", oldPort);

  auto listen = [this](uint16_t p) { return deps_.listenUDP ? deps_.listenUDP(p) : ListenData(p); };
  uint16_t port = oldPort;
  auto conn = listen(port);
  if (!conn.ok()) {
    logger::Warn("Could not rebind to port %d, finding new port: %v", oldPort, conn.error());
    Result<uint16_t> next = deps_.findAvailableUDPPort
                                ? deps_.findAvailableUDPPort(deps_.portRangeMin, deps_.portRangeMax)
                                : Result<uint16_t>(Error::New("no port finder", ErrorKind::kUnavailable));
    if (!next.ok()) {
      sb->AbortRebind();
      return base::Errorf("failed to find available UDP port: %w", next.error());
    }
    port = *next;
    conn = listen(port);
    if (!conn.ok()) {
      sb->AbortRebind();
      return base::Errorf("failed to create new UDP socket: %w", conn.error());
    }
  }
  if (Error err = sb->Rebind(*conn)) {
    (void)(*conn)->Close();
    sb->AbortRebind();
    return base::Errorf("failed to rebind shared bind: %w", err);
  }
  if (port == oldPort) {
    logger::Info("Successfully rebound UDP socket on port %d", port);
  } else {
    logger::Info("UDP socket rebound on changed port %d -> %d", oldPort, port);
  }
  return tunnel::RebindResult{port, port != oldPort};
}

Result<EngineBuild> NewRunEngine(uint16_t port, EngineDeps deps) {
  auto conn = ListenData(port);
  if (!conn.ok()) return base::Errorf("failed to create UDP socket: %w", conn.error());
  auto sb = bind::SharedBind::New(*conn);
  if (!sb.ok()) {
    (void)(*conn)->Close();
    return base::Errorf("failed to create shared bind: %w", sb.error());
  }
  int refs = (*sb)->RefCount();
  return EngineBuild{std::make_shared<defaultTunnelEngine>(*sb, std::move(deps)), refs};
}

}  // namespace tavren::client
