#include "platform/tun/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/base/format.h"
#include "platform/tun/offload_linux.h"

// Older kernel headers lack the UDP segmentation flags; the kernel refuses them when it lacks them too.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace tavren::tun {
namespace {

// The longest run of TCP segments merged into one write, and so the most iovecs one write takes.
constexpr size_t kMaxRun = 64;
// Refused packets are reported on the first and then on every this many.
constexpr uint64_t kDropReportEvery = 1000;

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
  LinuxTUN(int fd, int wake, std::string name, bool vnet, std::function<void(const std::string&)> debug)
      : fd_(fd), wake_(wake), name_(std::move(name)), vnet_(vnet), debug_(std::move(debug)) {
    events_.push_back(Event::kUp);
    // One buffer for what a read returns, made once: the hot path allocates nothing.
    if (vnet_) rx_.reset(new uint8_t[kVnetHeaderSize + kMaxOffloadPacket]);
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
    std::lock_guard rg(read_mu_);
    size_t n = std::min(bufs.size(), sizes.size());
    if (n == 0) return 0;
    size_t got = 0;
    for (;;) {
      if (closed_) return ClosedError();
      Error err = vnet_ ? FillOffload(bufs, sizes, offset, n, &got) : FillPlain(bufs, sizes, offset, n, &got);
      if (got > 0) return int(got);
      if (err) return closed_ ? ClosedError() : err;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (p[1].revents & POLLIN) return ClosedError();
    }
  }

  // With the header, runs of one TCP flow go as one large segment and the rest one by one behind an
  // empty header; without it, one packet per write. Returns the number of packets written.
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock g(io_mu_);
    if (closed_) return ClosedError();
    static constexpr uint8_t kNoOffload[kVnetHeaderSize] = {};
    std::array<std::span<const uint8_t>, kMaxRun> pkts;
    std::array<iovec, kMaxRun + 1> iov;
    uint8_t hdr[kMaxCoalescedHeaders];
    int written = 0;
    Error last;
    size_t i = 0;
    while (i < bufs.size()) {
      // A chunk of non-empty packets, in order.
      size_t m = 0;
      for (; i < bufs.size() && m < kMaxRun; i++)
        if (bufs[i].size() > offset) pkts[m++] = bufs[i].subspan(offset);
      for (size_t j = 0; j < m;) {
        std::span<const std::span<const uint8_t>> rest(pkts.data() + j, m - j);
        size_t run = vnet_ ? CoalesceRun(rest, kMaxRun) : 1;
        size_t cnt = 0;
        if (run == 1) {
          if (vnet_) iov[cnt++] = {const_cast<uint8_t*>(kNoOffload), kVnetHeaderSize};
          iov[cnt++] = {const_cast<uint8_t*>(rest[0].data()), rest[0].size()};
        } else {
          auto members = rest.first(run);
          iov[cnt++] = {hdr, BuildCoalescedHeaders(members, hdr)};
          for (auto p : members) {
            size_t off = TCPPayloadOffset(p);
            iov[cnt++] = {const_cast<uint8_t*>(p.data() + off), p.size() - off};
          }
        }
        j += run;
        if (Error e = WriteVec(iov.data(), int(cnt)); e) {
          if (e.Is(ErrorKind::kClosed)) return e;
          last = e;
          continue;
        }
        written += int(run);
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
  // One read: bytes, 0 when nothing is waiting, or -1 with errno set.
  ssize_t ReadOnce(uint8_t* p, size_t cap) {
    for (;;) {
      ssize_t r = ::read(fd_, p, cap);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  // The Fill functions read packets into bufs[*got...] until n are there or nothing is waiting.
  Error FillPlain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n,
                  size_t* got) {
    while (*got < n) {
      auto& b = bufs[*got];
      if (b.size() <= offset) return Error::New("buffer too small", ErrorKind::kInvalid);
      ssize_t r = ReadOnce(b.data() + offset, b.size() - offset);
      if (r < 0) return Errno("read");
      if (r == 0) break;
      sizes[(*got)++] = size_t(r);
    }
    return Error();
  }

  // With the header each read may give many packets. A large segment that does not fit the buffers
  // left in this batch stays in rx_ for the next call.
  Error FillOffload(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n,
                    size_t* got) {
    while (*got < n) {
      if (rx_len_ == 0) {
        ssize_t r = ReadOnce(rx_.get(), kVnetHeaderSize + kMaxOffloadPacket);
        if (r < 0) return Errno("read");
        if (r == 0) break;
        if (size_t(r) <= kVnetHeaderSize) {
          Dropped("short read");
          continue;
        }
        rx_len_ = size_t(r);
      }
      VnetHeader h = DecodeVnetHeader({rx_.get(), kVnetHeaderSize});
      SplitResult res = SplitPacket(h, {rx_.get() + kVnetHeaderSize, rx_len_ - kVnetHeaderSize},
                                    bufs.subspan(*got, n - *got), sizes.subspan(*got, n - *got), offset);
      if (res.status == SplitStatus::kTooManySegments && *got > 0 && res.count <= n) break;
      rx_len_ = 0;
      if (res.status == SplitStatus::kOk) {
        *got += res.count;
      } else {
        Dropped(res.status == SplitStatus::kMalformed         ? "malformed offload header or packet"
                : res.status == SplitStatus::kTooManySegments ? "more segments than buffers"
                                                              : "segment larger than its buffer");
      }
    }
    return Error();
  }

  void Dropped(const char* why) {
    uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (debug_ && (n == 1 || n % kDropReportEvery == 0))
      debug_(base::Sprintf("tun %s: dropped a packet from the kernel (%s), %d so far", name_, why, n));
  }

  Error WriteVec(const iovec* iov, int cnt) {
    for (;;) {
      if (::writev(fd_, iov, cnt) >= 0) return Error();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        ::poll(p, 2, 100);
        if (closed_) return ClosedError();
        continue;
      }
      return Errno("write");
    }
  }

  std::shared_mutex io_mu_;
  int fd_;
  int wake_;
  std::string name_;
  const bool vnet_;  // every packet on fd_ has a virtio-net header
  std::function<void(const std::string&)> debug_;
  std::mutex read_mu_;  // one reader at a time: guards rx_ and rx_len_
  std::unique_ptr<uint8_t[]> rx_;
  size_t rx_len_ = 0;  // bytes of rx_ still to be handed out (header included); 0 when none
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::mutex ev_mu_;
  std::condition_variable_any ev_cv_;
  std::deque<Event> events_;
};


// Runs an offload request, unless the test seam refuses it.
int OffloadIoctl(const Options& opts, int fd, unsigned long request, unsigned long arg) {
  if (opts.refuse_request && opts.refuse_request(request, arg)) {
    errno = EINVAL;
    return -1;
  }
  return ::ioctl(fd, request, arg);
}

// Asks for the header size and the offloads (UDP segmentation only where the kernel knows it).
// Returns what was refused, or nothing when offload is on; *uso tells whether UDP is included.
std::optional<std::string> EnableOffload(const Options& opts, int fd, bool* uso) {
  int size = int(kVnetHeaderSize);
  if (OffloadIoctl(opts, fd, TUNSETVNETHDRSZ, reinterpret_cast<unsigned long>(&size)) != 0)
    return base::Sprintf("TUNSETVNETHDRSZ: %s", std::strerror(errno));
  const unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  *uso = OffloadIoctl(opts, fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0;
  if (!*uso && OffloadIoctl(opts, fd, TUNSETOFFLOAD, tcp) != 0)
    return base::Sprintf("TUNSETOFFLOAD: %s", std::strerror(errno));
  return std::nullopt;
}

Result<int> OpenTUN(const Options& opts, const std::string& name, bool vnet, std::string* real) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = vnet ? OffloadIoctl(opts, fd, TUNSETIFF, reinterpret_cast<unsigned long>(&ifr))
               : ::ioctl(fd, TUNSETIFF, &ifr);
  if (r != 0) {
    Error e = Errno("TUNSETIFF");
    ::close(fd);
    return e;
  }
  *real = ifr.ifr_name;
  return fd;
}

void Say(const std::function<void(const std::string&)>& f, const std::string& line) {
  if (f) f(line);
}

Result<std::shared_ptr<Device>> Wrap(int fd, const std::string& name, int mtu, bool vnet, const Options& opts);

}  // namespace

Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, const Options& opts) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::KindErrorf(ErrorKind::kInvalid, "invalid interface name %q", name);
  std::string real;
  if (opts.offload) {
    auto fd = OpenTUN(opts, name, true, &real);
    std::optional<std::string> refused;
    bool uso = false;
    if (!fd.ok()) {
      refused = fd.error().message();
    } else if ((refused = EnableOffload(opts, *fd, &uso))) {
      // The header cannot be switched off on this descriptor: start again without it (the interface
      // is new and not configured yet, so nothing is lost).
      ::close(*fd);
    } else {
      Say(opts.info, base::Sprintf("tun %s: segmentation offload on (TCP%s)", real, uso ? ", UDP" : ""));
      return Wrap(*fd, real, mtu, true, opts);
    }
    Say(opts.info, base::Sprintf("tun %s: segmentation offload off (%s refused); one packet per read and write", name,
                                 *refused));
  }
  auto fd = OpenTUN(opts, name, false, &real);
  if (!fd.ok()) return fd.error();
  return Wrap(*fd, real, mtu, false, opts);
}

Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, const std::string& name, int mtu, const Options& opts) {
  std::string real = name;
  bool vnet = false;
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0) {
    if (ifr.ifr_name[0] != 0) real = ifr.ifr_name;
    vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  }
  if (vnet && opts.offload) {
    // The header stays either way; without offloads the kernel just leaves it empty.
    bool uso = false;
    auto refused = EnableOffload(opts, fd, &uso);
    Say(opts.info, refused ? base::Sprintf("tun %s: segmentation offload off (%s refused)", real, *refused)
                           : base::Sprintf("tun %s: segmentation offload on (TCP%s)", real, uso ? ", UDP" : ""));
  }
  return Wrap(fd, real, mtu, vnet, opts);
}

namespace {

Result<std::shared_ptr<Device>> Wrap(int fd, const std::string& real, int mtu, bool vnet, const Options& opts) {
  int flags = ::fcntl(fd, F_GETFL);  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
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
  return std::shared_ptr<Device>(std::make_shared<LinuxTUN>(fd, wake, real, vnet, opts.debug));
}

}  // namespace

}  // namespace tavren::tun
