#include "platform/tun/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "platform/base/format.h"

namespace tavren::tun {
namespace {

Error Errno(const char* what) {
  int e = errno;
  ErrorKind kind = e == EPERM || e == EACCES ? ErrorKind::kPermission : ErrorKind::kIO;
  return base::KindErrorf(kind, "%s: %s", what, std::strerror(e));
}

Error ClosedError() { return Error::New("tun device closed", ErrorKind::kClosed); }

Error SetMTU(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errno("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int r = ::ioctl(s, SIOCSIFMTU, &ifr);
  Error err = r != 0 ? Errno("failed to set MTU") : Error();
  ::close(s);
  return err;
}

class LinuxTUN : public Device {
 public:
  LinuxTUN(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {
    events_.push_back(Event::kUp);
  }
  ~LinuxTUN() override {
    (void)Close();  // destructor: the descriptor is released either way
    std::unique_lock g(io_mu_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }

  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::shared_lock g(io_mu_);
    if (closed_) return ClosedError();
    size_t n = std::min(bufs.size(), sizes.size());
    if (n == 0) return 0;
    size_t got = 0;
    for (;;) {
      if (closed_) return ClosedError();
      while (got < n) {
        auto& b = bufs[got];
        if (b.size() <= offset) return Error::New("buffer too small", ErrorKind::kInvalid);
        ssize_t r = ::read(fd_, b.data() + offset, b.size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (got > 0) return int(got);
          if (closed_) return ClosedError();
          return Errno("read");
        }
        sizes[got++] = size_t(r);
      }
      if (got > 0) return int(got);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (p[1].revents & POLLIN) return ClosedError();
    }
  }

  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock g(io_mu_);
    if (closed_) return ClosedError();
    int written = 0;
    Error last;
    for (auto& b : bufs) {
      if (b.size() <= offset) continue;
      for (;;) {
        ssize_t r = ::write(fd_, b.data() + offset, b.size() - offset);
        if (r >= 0) {
          written++;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
          ::poll(p, 2, 100);
          if (closed_) return ClosedError();
          continue;
        }
        last = Errno("write");
        break;
      }
    }
    if (written == 0 && last) return last;
    return written;
  }

  Result<int> MTU() override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Errno("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int r = ::ioctl(s, SIOCGIFMTU, &ifr);
    Error err = r != 0 ? Errno("failed to get MTU") : Error();
    ::close(s);
    if (err) return err;
    return ifr.ifr_mtu;
  }

  Result<std::string> Name() override { return name_; }

  std::optional<Event> NextEvent(std::stop_token stop) override {
    std::unique_lock g(ev_mu_);
    ev_cv_.wait(g, stop, [&] { return closed_ || !events_.empty(); });
    if (closed_ || events_.empty()) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

  int BatchSize() override { return 128; }

  Error Close() override {
    {
      std::lock_guard g(ev_mu_);
      if (closed_.exchange(true)) return Error();
    }
    ev_cv_.notify_all();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Wait for reads and writes in progress, then release the interface.
    std::unique_lock g(io_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Error();
  }

 private:
  std::shared_mutex io_mu_;
  int fd_;
  int wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex ev_mu_;
  std::condition_variable_any ev_cv_;
  std::deque<Event> events_;
};

}  // namespace

Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::KindErrorf(ErrorKind::kInvalid, "invalid interface name %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error e = Errno("TUNSETIFF");
    ::close(fd);
    return e;
  }
  return CreateTUNFromFile(fd, ifr.ifr_name, mtu);
}

Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, const std::string& name, int mtu) {
  std::string real = name;
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0 && ifr.ifr_name[0] != 0) real = ifr.ifr_name;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Error e = Errno("failed to set non-blocking mode");
    ::close(fd);
    return e;
  }
  if (mtu > 0) {
    if (Error e = SetMTU(real, mtu); e) {
      ::close(fd);
      return e;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = Errno("eventfd");
    ::close(fd);
    return e;
  }
  return std::shared_ptr<Device>(std::make_shared<LinuxTUN>(fd, wake, real));
}

}  // namespace tavren::tun
