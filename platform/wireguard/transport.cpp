/*
 * Maps one region for a whole batch and cuts it into equally spaced buffers that live and die with
 * it.
 */
#include "platform/wireguard/transport.h"

#include <sys/mman.h>

#include <new>

namespace tavren::wireguard {

AlignedBuffers::AlignedBuffers(size_t n) : spans_(n) {
  // Rounded up to a multiple of 64, so each buffer starts on a 64-byte boundary.
  size_t stride = (kBufferSize + 63) & ~size_t(63);
  bytes_ = stride * n;
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i++) spans_[i] = std::span<uint8_t>(base_ + i * stride, kBufferSize);
}

AlignedBuffers::~AlignedBuffers() { ::munmap(base_, bytes_); }

}  // namespace tavren::wireguard
