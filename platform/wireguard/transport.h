// Transport messages on the data path: the largest packet, padding, the header in front of the
// sealed packet, and the batch buffers both directions read into (each packet at the header's
// offset, so it is sealed and opened in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/wireguard/noise.h"

namespace tavren::wireguard {

// Largest datagram or packet the data path handles, with room for the transport header in front and
// padding plus tag behind.
constexpr size_t kMaxPacketSize = 65535;
constexpr size_t kBufferSize = kMaxPacketSize + kMessageTransportHeaderSize + 2 * kAEADTagSize;

// Plaintext length after padding to a multiple of 16, but never past the MTU (nor shortened below the
// packet itself).
inline size_t PaddedSize(size_t len, int mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu > 0 && padded > size_t(mtu)) padded = len > size_t(mtu) ? len : size_t(mtu);
  return padded;
}

// Writes the header of a transport message to msg[0, kMessageTransportHeaderSize).
inline void WriteTransportHeader(uint8_t* msg, uint32_t receiver, uint64_t counter) {
  StoreLE32(msg, kMessageTransportType);
  StoreLE32(msg + 4, receiver);
  StoreLE64(msg + 8, counter);
}

// Seals the padded plaintext behind the header in place; the message is then
// kMessageTransportHeaderSize + padded + kAEADTagSize bytes long.
inline void SealTransport(const Key& key, uint64_t counter, uint8_t* msg, size_t padded) {
  Seal(key, counter, {msg + kMessageTransportHeaderSize, padded}, {}, msg + kMessageTransportHeaderSize);
}

// One anonymous mapping per batch of buffers: pages are committed only when a packet first touches
// them, so an idle device holds little memory however large the largest packet may be. Throws
// std::bad_alloc when the mapping fails.
class AlignedBuffers {
 public:
  explicit AlignedBuffers(size_t n);
  ~AlignedBuffers();
  AlignedBuffers(const AlignedBuffers&) = delete;
  AlignedBuffers& operator=(const AlignedBuffers&) = delete;

  std::span<uint8_t> operator[](size_t i) const { return spans_[i]; }
  size_t size() const { return spans_.size(); }

 private:
  uint8_t* base_ = nullptr;
  size_t bytes_ = 0;
  std::vector<std::span<uint8_t>> spans_;  // kBufferSize each
};

}  // namespace tavren::wireguard
