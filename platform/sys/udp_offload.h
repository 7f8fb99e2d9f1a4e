// UDP segmentation offload (UDP_SEGMENT, "GSO") and receive coalescing (UDP_GRO) for the sockets that
// carry WireGuard datagrams. A tunnel sends runs of equal-sized datagrams to one peer; with GSO such a
// run leaves in one sendmmsg entry (the kernel or the NIC cuts it into datagrams), and with GRO the
// kernel hands a run from one source up as one buffer plus its segment size. The pieces:
//   - EnableOffloads probes a socket once (and turns GRO on); a test can force "not supported".
//   - GroupSendBatch / SegmentCount are the pure rules (which datagrams share an entry, how a coalesced
//     buffer splits), tested on their own.
//   - GsoSender builds and sends the sendmmsg entries and turns GSO off for its socket when the kernel
//     refuses it (a device without checksum offload answers EIO), resending without it.
//   - GroReader reads with recvmmsg into a preallocated per-socket area and splits coalesced buffers
//     into the caller's datagram buffers, keeping what does not fit for the next call.
// Both classes work on a descriptor they do not own; neither blocks (the caller waits for the socket).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavren::sys::udp {

// The most datagrams in one GSO entry (UDP_MAX_SEGMENTS of the oldest kernels that have GSO).
inline constexpr size_t kMaxSegments = 64;
// The most payload bytes in one GSO entry: one IPv4 datagram's worth (65535 - 20 - 8).
inline constexpr size_t kMaxGsoBytes = 65507;
// The largest coalesced read UDP_GRO hands up (the kernel caps a GRO run at 64 KiB).
inline constexpr size_t kMaxCoalescedRead = 65536;

// ---- the pure rules ----

// Datagrams [first, first + count) of a send batch in one entry; segment is their size (the last may be
// shorter). count == 1: an entry without the UDP_SEGMENT control message.
struct SendGroup {
  size_t first = 0;
  size_t count = 0;
  size_t segment = 0;
  bool operator==(const SendGroup&) const = default;
};

// Cuts a send batch into entries: consecutive datagrams to the same destination (dests[i]: any id of
// datagram i's destination; empty: all to one) whose size equals the first one's share an entry, the
// last of a run may be shorter and ends it, at most kMaxSegments datagrams and kMaxGsoBytes bytes each.
// Empty datagrams and datagrams over kMaxGsoBytes go alone. Writes at most out.size() groups (the rest
// of the batch is then not covered) and returns how many it wrote.
size_t GroupSendBatch(std::span<const std::span<const uint8_t>> datagrams, std::span<const uint32_t> dests,
                      std::span<SendGroup> out);

// How many datagrams a read of len bytes holds when the kernel reported segment size gso (0: the read
// was not coalesced, one datagram). Segment k starts at k * gso and the last may be shorter.
size_t SegmentCount(size_t len, size_t gso);

// ---- probing ----

struct Support {
  bool gso = false;  // UDP_SEGMENT accepted on sends
  bool gro = false;  // UDP_GRO is now on for the socket: reads may be coalesced
};

// Probes the socket (getsockopt UDP_SEGMENT; setsockopt UDP_GRO, which turns it on). Once per socket,
// right after it is created and before it is read.
Support EnableOffloads(int fd);

// Test seam: sockets probed afterwards report the offload as not supported (and GRO is not turned on).
void ForceUnsupported(bool gso, bool gro);

// ---- sending ----

using OffloadLog = std::function<void(const std::string&)>;

// The GSO state of one socket. Thread-safe: any number of threads may send through it at once.
class GsoSender {
 public:
  // log receives the one line written when GSO is turned off (may be empty).
  GsoSender(bool enabled, OffloadLog log);

  // The most datagrams one Send takes.
  static constexpr size_t kMaxDatagrams = 128;

  // One sendmmsg of the front of bufs (at most kMaxDatagrams) to one destination, grouped into GSO
  // entries while GSO is on; each entry's iovecs point at the caller's buffers (no copy). Returns how
  // many datagrams were sent (> 0), or -errno when the first entry failed (then none of it was sent).
  // When the kernel refuses GSO (EIO or EINVAL on a grouped entry) GSO is turned off for good, the
  // line is logged once and the same datagrams are sent again without it in this call.
  ssize_t Send(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t to_len, int flags);

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  ssize_t sendOnce(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t to_len,
                   int flags, bool gso, bool* refused);

  std::atomic<bool> enabled_;
  std::atomic<bool> logged_{false};
  OffloadLog log_;
};

// ---- receiving ----

// Where a datagram came from: points into the reader's storage, valid until its next Read.
struct Source {
  const sockaddr* sa = nullptr;
  socklen_t len = 0;
};

// The receive side of one socket. Not thread-safe: one reader at a time (callers that share a socket
// between threads hold a lock around Read).
class GroReader {
 public:
  // gro: the socket has UDP_GRO on (EnableOffloads said so). Without it datagrams are read straight
  // into the caller's buffers as plain recvmmsg does.
  explicit GroReader(bool gro);
  ~GroReader();
  GroReader(const GroReader&) = delete;
  GroReader& operator=(const GroReader&) = delete;

  // The most datagrams (without GRO) or coalesced buffers (with GRO) one system call takes.
  static constexpr size_t kMaxBatch = 128;
  static constexpr size_t kGroEntries = 32;

  // One non-blocking read: datagrams left over from the previous read come first (no system call),
  // else one recvmmsg(MSG_DONTWAIT). Datagram i goes to bufs[i] (truncated to it), its length to
  // sizes[i], its source to srcs[i]; the segments of one coalesced buffer all carry its source. Returns
  // how many (> 0, at most the smallest span), or -errno (-EAGAIN: nothing queued).
  ssize_t Read(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Source> srcs);

  bool HasPending() const { return entry_ < entries_; }
  bool gro() const { return gro_; }

 private:
  size_t drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Source> srcs);

  const bool gro_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> addrs_;
  // With GRO: kGroEntries areas of kMaxCoalescedRead bytes, mapped on first use (pages become
  // resident only when the kernel writes them), their control buffers and the split state.
  uint8_t* area_ = nullptr;
  std::vector<uint64_t> control_;  // per entry, aligned for cmsghdr
  std::vector<size_t> lens_;
  std::vector<size_t> gso_;
  size_t entries_ = 0;  // entries of the last read
  size_t entry_ = 0;    // next entry to hand out
  size_t segment_ = 0;  // next segment of that entry
};

}  // namespace tavren::sys::udp
