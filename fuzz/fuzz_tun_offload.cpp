// The TUN offload: a virtio-net header and packet as the kernel hands them over (split), and packets
// as they come out of the tunnel, from the peer (coalesced; each merged run is split back and must
// give the same packets apart from how a checksum of zero is written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/tun/offload_linux.h"

using namespace tavren::tun;

namespace {

constexpr size_t kBufs = 64, kBufSize = 2048, kOffset = 16;

struct Buffers {
  Buffers() : store(kBufs, std::vector<uint8_t>(kBufSize)), spans(kBufs), sizes(kBufs) {
    for (size_t i = 0; i < kBufs; i++) spans[i] = store[i];
  }
  std::span<const uint8_t> Packet(size_t i) const { return {store[i].data() + kOffset, sizes[i]}; }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

bool SameButChecksums(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  size_t iphl = (a[0] >> 4) == 4 ? 20 : 40;
  for (size_t i = 0; i < a.size(); i++) {
    bool csum = ((a[0] >> 4) == 4 && (i == 10 || i == 11)) || i == iphl + 16 || i == iphl + 17;
    if (!csum && a[i] != b[i]) return false;
  }
  return true;
}

void CoalesceAndSplitBack(std::span<const std::span<const uint8_t>> pkts) {
  static Buffers back;
  static std::vector<uint8_t> merged(kMaxCoalescedHeaders + 70000);
  for (size_t i = 0; i < pkts.size();) {
    auto rest = pkts.subspan(i);
    size_t run = CoalesceRun(rest, kBufs);
    if (run < 1 || run > rest.size()) std::abort();
    if (run >= 2) {
      size_t n = BuildCoalescedHeaders(rest.first(run), merged);
      size_t len = n;
      for (auto p : rest.first(run)) {
        size_t off = TCPPayloadOffset(p);
        std::memcpy(merged.data() + len, p.data() + off, p.size() - off);
        len += p.size() - off;
      }
      VnetHeader h = DecodeVnetHeader(merged);
      SplitResult r =
          SplitPacket(h, {merged.data() + kVnetHeaderSize, len - kVnetHeaderSize}, back.spans, back.sizes, kOffset);
      if (r.status != SplitStatus::kOk || r.count != run) std::abort();
      for (size_t k = 0; k < run; k++)
        if (!SameButChecksums(back.Packet(k), rest[k])) std::abort();
    }
    i += run;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Buffers out;
  if (size < kVnetHeaderSize) return 0;
  VnetHeader h = DecodeVnetHeader({data, kVnetHeaderSize});
  SplitResult r = SplitPacket(h, {data + kVnetHeaderSize, size - kVnetHeaderSize}, out.spans, out.sizes, kOffset);
  std::vector<std::span<const uint8_t>> pkts;
  if (r.status == SplitStatus::kOk) {
    for (size_t i = 0; i < r.count; i++) pkts.push_back(out.Packet(i));
  } else {
    // Otherwise the bytes after the header are packets behind 16-bit lengths, as from the tunnel.
    size_t at = kVnetHeaderSize;
    while (at + 2 <= size && pkts.size() < kBufs) {
      size_t len = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      if (len > size - at) len = size - at;
      pkts.emplace_back(data + at, len);
      at += len;
    }
  }
  CoalesceAndSplitBack(pkts);
  return 0;
}
