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
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/netaddr/addr.h"
#include "platform/tun/flow_queue.h"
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

// One queue of the interface: its descriptor and, with the header, what its last read returned.
struct Queue {
  explicit Queue(int f, bool vnet) : fd(f) {
    // One buffer for what a read returns, made once: the hot path allocates nothing.
    if (vnet) rx.reset(new uint8_t[kVnetHeaderSize + kMaxOffloadPacket]);
  }
  int fd;
  std::mutex read_mu;  // one reader at a time: guards rx and rx_len
  std::unique_ptr<uint8_t[]> rx;
  size_t rx_len = 0;  // bytes of rx still to be handed out (header included); 0 when none
};

class LinuxTUN : public Device {
 public:
  LinuxTUN(const std::vector<int>& fds, int wake, std::string name, bool vnet,
           std::function<void(const std::string&)> debug)
      : wake_(wake), name_(std::move(name)), vnet_(vnet), debug_(std::move(debug)) {
    for (int fd : fds) queues_.push_back(std::make_unique<Queue>(fd, vnet));
    events_.push_back(Event::kUp);
  }
  ~LinuxTUN() override {
    (void)Close();  // destructor: the descriptors are released either way
    std::unique_lock g(ioMu_);
    CloseQueues();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  int Queues() override { return int(queues_.size()); }

  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return ReadFrom(0, queues_.size(), bufs, sizes, offset);
  }

  Result<int> ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override {
    if (queue < 0 || size_t(queue) >= queues_.size())
      return base::KindErrorf(ErrorKind::kInvalid, "tun %s has no queue %d", name_, queue);
    return ReadFrom(size_t(queue), size_t(queue) + 1, bufs, sizes, offset);
  }

  // With the header, runs of one TCP flow go as one large segment and the rest one by one behind an
  // empty header; without it, one packet per write. Each goes on its flow's queue (flow_queue.h).
  // Returns the number of packets written.
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock g(ioMu_);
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
        const int fd = queues_[FlowQueue(rest[0], queues_.size())]->fd;  // a run is one flow
        if (Error e = WriteVec(fd, iov.data(), int(cnt)); e) {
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
    std::unique_lock g(evMu_);
    evCv_.wait(g, stop, [&] { return closed_ || !events_.empty(); });
    if (closed_ || events_.empty()) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

  int BatchSize() override { return 128; }

  Error Close() override {
    {
      std::lock_guard g(evMu_);
      if (closed_.exchange(true)) return Error();
    }
    evCv_.notify_all();
    uint64_t one = 1;
    // An eventfd write fails only when its counter is full, and then the readers are awake anyway.
    (void)!::write(wake_, &one, sizeof one);
    // Wait for reads and writes in progress, then release the interface.
    std::unique_lock g(ioMu_);
    CloseQueues();
    return Error();
  }

 private:
  void CloseQueues() {
    for (auto& q : queues_) {
      if (q->fd >= 0) ::close(q->fd);
      q->fd = -1;
    }
  }

  // Reads from the queues [first, last): the first that has packets gives them.
  Result<int> ReadFrom(size_t first, size_t last, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       size_t offset) {
    std::shared_lock g(ioMu_);
    if (closed_) return ClosedError();
    size_t n = std::min(bufs.size(), sizes.size());
    if (n == 0) return 0;
    std::array<pollfd, kMaxQueues + 1> p;
    for (;;) {
      if (closed_) return ClosedError();
      for (size_t q = first; q < last; q++) {
        Queue& qu = *queues_[q];
        std::lock_guard rg(qu.read_mu);
        size_t got = 0;
        Error err = vnet_ ? FillOffload(qu, bufs, sizes, offset, n, &got) : FillPlain(qu, bufs, sizes, offset, n, &got);
        if (got > 0) return int(got);
        if (err) return closed_ ? ClosedError() : err;
      }
      size_t np = 0;
      for (size_t q = first; q < last; q++) p[np++] = {queues_[q]->fd, POLLIN, 0};
      p[np++] = {wake_, POLLIN, 0};
      int r = ::poll(p.data(), nfds_t(np), -1);
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (p[np - 1].revents & POLLIN) return ClosedError();
    }
  }

  // One read: bytes, 0 when nothing is waiting, or -1 with errno set.
  static ssize_t ReadOnce(int fd, uint8_t* p, size_t cap) {
    for (;;) {
      ssize_t r = ::read(fd, p, cap);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  // The Fill functions read packets of one queue into bufs[*got...] until n are there or nothing is
  // waiting.
  Error FillPlain(Queue& q, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n,
                  size_t* got) {
    while (*got < n) {
      auto& b = bufs[*got];
      if (b.size() <= offset) return Error::New("buffer too small", ErrorKind::kInvalid);
      ssize_t r = ReadOnce(q.fd, b.data() + offset, b.size() - offset);
      if (r < 0) return Errno("read");
      if (r == 0) break;
      sizes[(*got)++] = size_t(r);
    }
    return Error();
  }

  // With the header each read may give many packets. A large segment that does not fit the buffers
  // left in this batch stays in the queue's rx for the next call.
  Error FillOffload(Queue& q, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                    size_t n, size_t* got) {
    while (*got < n) {
      if (q.rx_len == 0) {
        ssize_t r = ReadOnce(q.fd, q.rx.get(), kVnetHeaderSize + kMaxOffloadPacket);
        if (r < 0) return Errno("read");
        if (r == 0) break;
        if (size_t(r) <= kVnetHeaderSize) {
          Dropped("short read");
          continue;
        }
        q.rx_len = size_t(r);
      }
      VnetHeader h = DecodeVnetHeader({q.rx.get(), kVnetHeaderSize});
      SplitResult res = SplitPacket(h, {q.rx.get() + kVnetHeaderSize, q.rx_len - kVnetHeaderSize},
                                    bufs.subspan(*got, n - *got), sizes.subspan(*got, n - *got), offset);
      if (res.status == SplitStatus::kTooManySegments && *got > 0 && res.count <= n) break;
      q.rx_len = 0;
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

  Error WriteVec(int fd, const iovec* iov, int cnt) {
    for (;;) {
      if (::writev(fd, iov, cnt) >= 0) return Error();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        ::poll(p, 2, 100);
        if (closed_) return ClosedError();
        continue;
      }
      return Errno("write");
    }
  }

  std::shared_mutex ioMu_;                      // shared by reads and writes; Close takes it alone to close the queues
  std::vector<std::unique_ptr<Queue>> queues_;  // fixed at creation
  int wake_;
  std::string name_;
  const bool vnet_;  // every packet on the queues has a virtio-net header
  std::function<void(const std::string&)> debug_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::mutex evMu_;
  std::condition_variable_any evCv_;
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

// Opens one descriptor on the interface; with `multi` it is (or joins) a multi-queue interface. The
// test seam sees the TUNSETIFF of the header and of multi-queue.
Result<int> OpenTUN(const Options& opts, const std::string& name, bool vnet, bool multi, std::string* real) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = vnet || multi ? OffloadIoctl(opts, fd, TUNSETIFF, reinterpret_cast<unsigned long>(&ifr))
                        : ::ioctl(fd, TUNSETIFF, &ifr);
  if (r != 0) {
    Error e = Errno("TUNSETIFF");
    ::close(fd);
    return e;
  }
  *real = ifr.ifr_name;
  return fd;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// Opens the interface with opts.queues queues. Where the kernel refuses multi-queue (an old kernel,
// an existing single-queue interface of that name) the interface gets one queue, and *note says
// why; where it stops attaching queues part way, the interface keeps those it has.
Result<std::vector<int>> OpenQueues(const Options& opts, const std::string& name, bool vnet, std::string* real,
                                    std::optional<std::string>* note) {
  const int want = std::clamp(opts.queues, 1, kMaxQueues);
  if (want == 1) {
    auto fd = OpenTUN(opts, name, vnet, false, real);
    if (!fd.ok()) return fd.error();
    return std::vector<int>{*fd};
  }
  auto first = OpenTUN(opts, name, vnet, true, real);
  if (!first.ok()) {
    auto single = OpenTUN(opts, name, vnet, false, real);
    if (!single.ok()) return single.error();  // refused for another reason (the header): the caller's to handle
    *note = base::Sprintf("multi-queue refused: %s", first.error().message());
    return std::vector<int>{*single};
  }
  std::vector<int> fds{*first};
  for (int i = 1; i < want; i++) {
    std::string attached;
    auto fd = OpenTUN(opts, *real, vnet, true, &attached);
    if (!fd.ok()) {
      *note = base::Sprintf("queue %d of %d refused: %s", i + 1, want, fd.error().message());
      break;
    }
    fds.push_back(*fd);
  }
  return fds;
}

void Say(const std::function<void(const std::string&)>& f, const std::string& line) {
  if (f) f(line);
}

// The queue count as the creation lines tell it: nothing for the one queue that was asked for.
std::string QueuesSaid(size_t n, const std::optional<std::string>& note) {
  if (note) return base::Sprintf("%d queue%s (%s)", n, n == 1 ? "" : "s", *note);
  return n > 1 ? base::Sprintf("%d queues", n) : std::string();
}

Result<std::shared_ptr<Device>> Wrap(std::vector<int> fds, const std::string& name, int mtu, bool vnet,
                                     const Options& opts);

}  // namespace

int DefaultQueues() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

std::optional<int> QueueSetting(const char* text) {
  if (text == nullptr || *text == 0) return DefaultQueues();
  const int n = netaddr::ParseSmallDecimal(text, kMaxQueues);
  if (n < 1) return std::nullopt;
  return n;
}

Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, const Options& opts) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return base::KindErrorf(ErrorKind::kInvalid, "invalid interface name %q", name);
  std::string real;
  std::optional<std::string> note;
  if (opts.offload) {
    auto fds = OpenQueues(opts, name, true, &real, &note);
    std::optional<std::string> refused;
    bool uso = false;
    if (!fds.ok()) {
      refused = fds.error().message();
    } else if ((refused = EnableOffload(opts, fds->front(), &uso))) {
      // The header cannot be switched off on these descriptors: start again without it (the
      // interface is new and not configured yet, so nothing is lost).
      CloseAll(*fds);
    } else {
      std::string queues = QueuesSaid(fds->size(), note);
      Say(opts.info, base::Sprintf("tun %s: segmentation offload on (TCP%s)%s", real, uso ? ", UDP" : "",
                                   queues.empty() ? "" : "; " + queues));
      return Wrap(std::move(*fds), real, mtu, true, opts);
    }
    note.reset();
    Say(opts.info,
        base::Sprintf("tun %s: segmentation offload off (%s refused); one packet per read and write", name, *refused));
  }
  auto fds = OpenQueues(opts, name, false, &real, &note);
  if (!fds.ok()) return fds.error();
  if (std::string queues = QueuesSaid(fds->size(), note); !queues.empty())
    Say(opts.info, base::Sprintf("tun %s: %s", real, queues));
  return Wrap(std::move(*fds), real, mtu, false, opts);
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
  // One queue: the descriptor is the owner's, and so is the decision to add queues to its interface.
  return Wrap({fd}, real, mtu, vnet, opts);
}

namespace {

Result<std::shared_ptr<Device>> Wrap(std::vector<int> fds, const std::string& real, int mtu, bool vnet,
                                     const Options& opts) {
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      Error e = Errno("failed to set non-blocking mode");
      CloseAll(fds);
      return e;
    }
  }
  if (mtu > 0) {
    if (Error e = SetMTU(real, mtu); e) {
      CloseAll(fds);
      return e;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = Errno("eventfd");
    CloseAll(fds);
    return e;
  }
  return std::shared_ptr<Device>(std::make_shared<LinuxTUN>(fds, wake, real, vnet, opts.debug));
}

}  // namespace

}  // namespace tavren::tun
