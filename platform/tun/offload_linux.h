// Segmentation offloads of a Linux TUN opened with IFF_VNET_HDR: every packet crossing the descriptor
// is preceded by a virtio-net header. Reading, the kernel may hand over one large TCP (or UDP)
// segment of up to 64 KiB with a header asking us to cut it into wire-sized packets, or a packet
// whose transport checksum it left for us to complete. Writing, we may hand the kernel one large TCP
// segment built from a run of consecutive segments of one flow, so its stack processes one packet
// instead of dozens.
//
// Pure functions over byte spans: no system calls, no allocation, no shared state; callable from any
// thread. The checksums come from platform/packet's RFC 1071 helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavren::tun {

inline constexpr size_t kVnetHeaderSize = 10;  // struct virtio_net_hdr
inline constexpr uint8_t kVnetFlagNeedsCsum = 1;
inline constexpr uint8_t kGSONone = 0;
inline constexpr uint8_t kGSOTCPv4 = 1;
inline constexpr uint8_t kGSOTCPv6 = 4;
inline constexpr uint8_t kGSOUDPL4 = 5;
inline constexpr uint8_t kGSOECN = 0x80;
// The largest packet one read can return: a 64 KiB segment behind its header.
inline constexpr size_t kMaxOffloadPacket = 65535;

// The header's fields in host byte order (the TUN uses the host's order for them).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = kGSONone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
VnetHeader DecodeVnetHeader(std::span<const uint8_t> bytes);         // bytes.size() >= kVnetHeaderSize
void EncodeVnetHeader(const VnetHeader& h, std::span<uint8_t> out);  // out.size() >= kVnetHeaderSize

enum class SplitStatus {
  kOk,
  kMalformed,        // header and packet disagree, unknown type, gso_size 0, bad lengths
  kTooManySegments,  // more segments than buffers given; `count` says how many are needed
  kBufferTooSmall,   // a resulting packet does not fit its buffer
};
struct SplitResult {
  SplitStatus status = SplitStatus::kOk;
  size_t count = 0;
};

// Turns what one read returned (`h`, then `pkt`) into whole packets: packet i goes to
// bufs[i][offset...], its length to sizes[i]. Without segmentation that is the packet itself, its
// transport checksum completed at csum_start/csum_offset when the kernel left it partial. With TCP
// segmentation each packet carries gso_size bytes of payload (the last the rest) with its IPv4
// total length, identification (counting up), header checksum, or IPv6 payload length, its TCP
// sequence number, FIN/PSH only on the last (CWR only on the first when ECN is flagged) and a full
// TCP checksum; UDP segmentation sets the UDP length and checksum (0 sent as 0xffff). IPv6
// extension headers ride along with every segment when csum_start points past them.
// `pkt` is left as it is, so a call refused with kTooManySegments can be repeated with more buffers.
// On a status other than kOk the buffers hold nothing usable.
SplitResult SplitPacket(const VnetHeader& h, std::span<const uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                        std::span<size_t> sizes, size_t offset);

// How many packets from pkts[0] on the kernel may receive as one TCP segment (at least 1; 1 means
// "write pkts[0] on its own"). A run is TCP over IPv4 without options or fragmentation, or over
// IPv6 without extension headers; every member has valid checksums, the same addresses, ports,
// IP fields (TOS/traffic class, TTL, DF, flow label), TCP header apart from the sequence number and
// flags (ACK, window, options), the ACK flag alone (the last may add PSH), IPv4 identifications
// counting up by one, sequence numbers following on without gap, the same payload size (the last
// may be smaller, and then ends the run), and the merged packet stays within 64 KiB and `max_count`.
size_t CoalesceRun(std::span<const std::span<const uint8_t>> pkts, size_t max_count);

// For a run of n >= 2 found by CoalesceRun: writes the virtio-net header and the merged packet's
// IP and TCP headers (the first packet's, with lengths, IPv4 checksum, the PSH flag of the last and
// the partial pseudo-header checksum the kernel completes) into `out` and returns how many bytes
// that took (kVnetHeaderSize + IP header + TCP header, at most kVnetHeaderSize + 120; `out` must
// hold that). The merged packet is those bytes followed by each member's payload, in order:
// TCPPayloadOffset(pkt) gives where a member's payload starts.
size_t BuildCoalescedHeaders(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out);
size_t TCPPayloadOffset(std::span<const uint8_t> pkt);
inline constexpr size_t kMaxCoalescedHeaders = kVnetHeaderSize + 60 + 60;

}  // namespace tavren::tun
