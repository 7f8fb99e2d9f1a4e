/*
 * Moves batches of UDP datagrams through sendmmsg and recvmmsg, packing equal-sized runs into one
 * entry on the way out and cutting coalesced buffers apart on the way in. EnableOffloads runs
 * first on a fresh socket, and its two answers decide how GsoSender and GroReader are constructed.
 * Sending goes through GroupSendBatch, whose groups index a flat iovec array, and falls back to
 * one entry per datagram after a refusal. Receiving fills a mapped area, and a cursor (entry,
 * segment) carries undelivered segments from one Read to the next.
 */
#include "platform/sys/udp_offload.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Fallbacks for C library headers that lack these names. The running kernel may still not know the
// options, which the probe in EnableOffloads finds out.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace tavren::sys::udp {

namespace {

// Process-wide and read only while probing, so changing them leaves sockets that were already
// probed as they are.
std::atomic<bool> force_no_gso{false};
std::atomic<bool> force_no_gro{false};

// Room for one control message carrying an int (UDP_GRO hands up the segment size as an int;
// UDP_SEGMENT takes a uint16_t), in 8-byte words so that the buffer is aligned for cmsghdr.
constexpr size_t kControlWords = (CMSG_SPACE(sizeof(int)) + 7) / 8;

}  // namespace

size_t GroupSendBatch(std::span<const std::span<const uint8_t>> datagrams, std::span<const uint32_t> dests,
                      std::span<SendGroup> out) {
  // A non-empty dests must have an id for each datagram, since it is indexed without a bounds
  // check.
  auto dest = [&](size_t i) { return dests.empty() ? 0u : dests[i]; };
  size_t groups = 0;
  size_t i = 0;
  while (i < datagrams.size() && groups < out.size()) {
    const size_t seg = datagrams[i].size();
    SendGroup g{i, 1, seg};
    // An empty or oversized datagram skips the scan and keeps count 1. The upper bound also keeps
    // a grouped segment size within the uint16_t that sendOnce passes to the kernel.
    if (seg > 0 && seg <= kMaxGsoBytes) {
      size_t bytes = seg;
      for (size_t j = i + 1; j < datagrams.size() && g.count < kMaxSegments; j++) {
        const size_t len = datagrams[j].size();
        if (len == 0 || len > seg || dest(j) != dest(i) || bytes + len > kMaxGsoBytes) break;
        g.count++;
        bytes += len;
        if (len < seg) break;  // a shorter datagram can only end an entry
      }
    }
    out[groups++] = g;
    i += g.count;
  }
  return groups;
}

size_t SegmentCount(size_t len, size_t gso) {
  // The gso test also guards the division below. A zero-length read still counts as 1, so drain
  // delivers it and moves on.
  if (gso == 0 || len <= gso) return 1;
  return (len + gso - 1) / gso;
}

Support EnableOffloads(int fd) {
  Support s;
  if (!force_no_gso.load()) {
    int v = 0;
    socklen_t len = sizeof v;
    // Reading the option changes nothing on the socket; success alone shows that the kernel knows
    // it, and the value is ignored.
    s.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  }
  if (!force_no_gro.load()) {
    int one = 1;
    // This one does change the socket: from here on a read may return several datagrams joined, so
    // its reader must be a GroReader built with gro true.
    s.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  return s;
}

void ForceUnsupported(bool gso, bool gro) {
  force_no_gso.store(gso);
  force_no_gro.store(gro);
}

// ---- sending ----

GsoSender::GsoSender(bool enabled, OffloadLog log) : enabled_(enabled), log_(std::move(log)) {}

ssize_t GsoSender::Send(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t to_len,
                        int flags) {
  bool refused = false;
  // The flag is read without a lock, so a thread may still try GSO just after another turned it
  // off; it then gets its own refusal and resends below.
  ssize_t r = sendOnce(fd, bufs, to, to_len, flags, enabled(), &refused);
  if (!refused) return r;
  // The device (or a path to it) cannot segment: the kernel checked before sending anything of the
  // entry, so the same datagrams go again one entry each.
  if (enabled_.exchange(false) && !logged_.exchange(true) && log_) {
    log_("UDP segmentation offload refused by the kernel (" + std::string(std::strerror(int(-r))) +
         "); sending without it on this socket");
  }
  return sendOnce(fd, bufs, to, to_len, flags, false, &refused);
}

ssize_t GsoSender::sendOnce(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to,
                            socklen_t to_len, int flags, bool gso, bool* refused) {
  const size_t n = std::min(bufs.size(), kMaxDatagrams);
  if (n == 0) return 0;
  // All working arrays are locals, so concurrent sends share nothing but the two atomics and the
  // log callback.
  std::array<SendGroup, kMaxDatagrams> groups;
  std::array<mmsghdr, kMaxDatagrams> msgs;
  std::array<iovec, kMaxDatagrams> iov;
  std::array<std::array<uint64_t, kControlWords>, kMaxDatagrams> control;
  size_t ng;
  if (gso) {
    ng = GroupSendBatch(bufs.first(n), {}, groups);
  } else {
    for (size_t i = 0; i < n; i++) groups[i] = {i, 1, bufs[i].size()};
    ng = n;
  }
  for (size_t i = 0; i < n; i++) iov[i] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
  for (size_t g = 0; g < ng; g++) {
    msgs[g] = {};
    msghdr& h = msgs[g].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = to_len;
    // A group covers consecutive datagrams, so its iovecs are a contiguous slice of iov and need
    // no copying.
    h.msg_iov = &iov[groups[g].first];
    h.msg_iovlen = groups[g].count;
    if (groups[g].count > 1) {
      h.msg_control = control[g].data();
      // Must be set before CMSG_FIRSTHDR, which returns null when the control length cannot hold a
      // header.
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = uint16_t(groups[g].segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
  }
  const int r = ::sendmmsg(fd, msgs.data(), unsigned(ng), flags);
  if (r > 0) {
    size_t sent = 0;
    // The kernel counts entries while callers count datagrams. With 50 datagrams of 1472 bytes the
    // groups hold 44 and 6; if r is 1, the result is 44 and the caller resumes at datagram 44.
    for (size_t g = 0; g < size_t(r); g++) sent += groups[g].count;
    return ssize_t(sent);
  }
  // errno is saved at once. A result of 0 becomes EAGAIN, so a non-empty batch never reports 0
  // sent.
  const int e = r < 0 ? errno : EAGAIN;
  *refused = gso && groups[0].count > 1 && (e == EIO || e == EINVAL);
  return -e;
}

// ---- receiving ----

GroReader::GroReader(bool gro) : gro_(gro) {
  const size_t n = gro ? kGroEntries : kMaxBatch;
  // Sized once and never resized, which keeps the addresses handed out in Source from moving.
  msgs_.resize(n);
  iovs_.resize(n);
  addrs_.resize(n);
  if (gro) {
    control_.resize(n * kControlWords);
    lens_.resize(n);
    gso_.resize(n);
  }
}

GroReader::~GroReader() {
  if (area_) ::munmap(area_, kGroEntries * kMaxCoalescedRead);
}

ssize_t GroReader::Read(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        std::span<Source> srcs) {
  const size_t want = std::min({bufs.size(), sizes.size(), srcs.size()});
  if (want == 0) return 0;
  // Leftovers must go out before another recvmmsg, which would overwrite the area, lengths and
  // addresses they still refer to.
  if (HasPending()) return ssize_t(drain(bufs.first(want), sizes, srcs));
  if (!gro_) {
    const size_t n = std::min(want, kMaxBatch);
    for (size_t i = 0; i < n; i++) {
      iovs_[i] = {bufs[i].data(), bufs[i].size()};
      // Rebuilt for each read because the kernel writes the actual name length and flags back into
      // the header.
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::recvmmsg(fd, msgs_.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (r < 0) return -errno;
    if (r == 0) return -EAGAIN;
    for (size_t i = 0; i < size_t(r); i++) {
      sizes[i] = msgs_[i].msg_len;
      srcs[i] = {reinterpret_cast<const sockaddr*>(&addrs_[i]), msgs_[i].msg_hdr.msg_namelen};
    }
    return r;
  }
  if (!area_) {
    void* p =
        ::mmap(nullptr, kGroEntries * kMaxCoalescedRead, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -ENOMEM;
    area_ = static_cast<uint8_t*>(p);
  }
  // Every entry holds at least one datagram: no more entries than the caller has room for.
  const size_t n = std::min(want, kGroEntries);
  for (size_t i = 0; i < n; i++) {
    // Entry i owns a fixed slot of the area; drain finds it again by the same multiplication.
    iovs_[i] = {area_ + i * kMaxCoalescedRead, kMaxCoalescedRead};
    msgs_[i] = {};
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &addrs_[i];
    h.msg_namelen = sizeof addrs_[i];
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_control = &control_[i * kControlWords];
    // The kernel replaces this with the length it used, so the full capacity is restored before
    // each read.
    h.msg_controllen = kControlWords * 8;
  }
  const int r = ::recvmmsg(fd, msgs_.data(), unsigned(n), MSG_DONTWAIT, nullptr);
  if (r < 0) return -errno;
  if (r == 0) return -EAGAIN;
  for (size_t i = 0; i < size_t(r); i++) {
    msghdr& h = msgs_[i].msg_hdr;
    lens_[i] = msgs_[i].msg_len;
    // Cleared first: without a UDP_GRO message the entry is a single datagram, and a size left
    // from an earlier read would split it wrongly.
    gso_[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) gso_[i] = size_t(seg);
      }
    }
  }
  // The cursor is reset only after a successful read; on the error returns above HasPending stays
  // false.
  entries_ = size_t(r);
  entry_ = 0;
  segment_ = 0;
  return ssize_t(drain(bufs.first(want), sizes, srcs));
}

// Hands out segments from the cursor until the buffers or the entries run out. The cursor lives in
// members, so the next call continues mid-entry.
size_t GroReader::drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Source> srcs) {
  size_t out = 0;
  while (out < bufs.size() && entry_ < entries_) {
    const size_t len = lens_[entry_];
    const size_t gso = gso_[entry_];
    const size_t count = SegmentCount(len, gso);
    const size_t off = gso == 0 ? 0 : segment_ * gso;
    // With len 4300 and gso 1400 there are 4 segments; the last starts at 4200 and is min(1400,
    // 100) = 100 bytes long.
    const size_t seg_len = gso == 0 ? len : std::min(gso, len - off);
    // Truncation affects just this datagram: the next offset comes from segment_ * gso, not from
    // the bytes copied.
    const size_t copy = std::min(seg_len, bufs[out].size());
    if (copy > 0) std::memcpy(bufs[out].data(), area_ + entry_ * kMaxCoalescedRead + off, copy);
    sizes[out] = copy;
    srcs[out] = {reinterpret_cast<const sockaddr*>(&addrs_[entry_]), msgs_[entry_].msg_hdr.msg_namelen};
    out++;
    if (++segment_ >= count) {
      entry_++;
      segment_ = 0;
    }
  }
  return out;
}

}  // namespace tavren::sys::udp
