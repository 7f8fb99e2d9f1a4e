// Random numbers for values that should differ between calls and not be easy to guess (DNS query ids,
// temporary file names, the order ports are probed in). Not for keys or nonces: those come from
// libsodium or OpenSSL.
//
// One engine per thread, made on the thread's first call. An engine stored in thread_local storage
// directly would put its whole state (2.5 KB for mt19937, 5 KB for mt19937_64) into the static TLS block
// that every thread of the process gets and clears at start, whether it ever draws a number or not.
#pragma once

#include <random>

namespace tavren::base {

// The calling thread's engine, seeded from std::random_device on first use. Only the calling thread may
// use the reference.
std::mt19937_64& ThreadRandom();

}  // namespace tavren::base
