// Random and truncated packets through every parser and into a live stack: nothing may crash or read
// out of bounds (run under the asan preset).
#include <gtest/gtest.h>

#include <random>

#include "platform/netstack/stack.h"
#include "platform/packet/ip.h"

namespace tavren::netstack {
namespace {

using packet::BuildICMPEcho;
using packet::BuildIPv4;
using packet::BuildUDP;
using packet::PacketDestination;
using packet::ParseICMPEcho;
using packet::ParseIPHeader;
using packet::ParseUDP;
using packet::kICMPEchoReply;
using packet::kICMPEchoRequest;
using packet::kProtoICMP;
using packet::kProtoTCP;

// Well-formed starting packets for both IP versions, so that mutations get past the first checks
// and reach deeper code. The TCP one carries 20 zero bytes and is sound only at the IP level.
std::vector<std::vector<uint8_t>> Seeds() {
  IPAddr a = IPAddr::V4(10, 0, 0, 1), b = IPAddr::V4(10, 0, 0, 2);
  IPAddr a6 = IPAddr::Parse("fd00::1").value(), b6 = IPAddr::Parse("fd00::2").value();
  const uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return {
      BuildUDP({a, 1000}, {b, 53}, payload),
      BuildUDP({a6, 1000}, {b6, 53}, payload),
      BuildIPv4(a, b, kProtoICMP, BuildICMPEcho(kICMPEchoRequest, 7, 1, payload)),
      BuildIPv4(a, b, kProtoICMP, BuildICMPEcho(kICMPEchoReply, 7, 1, payload)),
      BuildIPv4(a, b, kProtoTCP, std::vector<uint8_t>(20, 0)),
  };
}

// Parser results are dropped because only surviving the call matters. The variants with `false`
// skip the checksum, which would otherwise stop most damaged input early.
void Exercise(Stack& s, std::span<const uint8_t> p) {
  (void)ParseIPHeader(p);
  (void)ParseIPHeader(p, false);
  (void)ParseUDP(p);
  (void)PacketDestination(p);
  (void)ParseICMPEcho(p);
  (void)ParseICMPEcho(p, false);
  s.InjectInbound(p);
}

TEST(FuzzTest, RandomMutationsAndTruncations) {
  auto s = Stack::New();
  s->AddDefaultRoute(4);
  ASSERT_FALSE(s->AddAddress(IPAddr::V4(10, 0, 0, 2)));
  ASSERT_FALSE(s->AddAddress(IPAddr::Parse("fd00::2").value()));
  auto l = s->ListenUDP({IPAddr(), 53}).value();
  auto ping = s->NewICMPEndpoint().value();
  ASSERT_FALSE(ping->Bind(IPAddr::V4(10, 0, 0, 2)));

  // A fixed seed makes a failing run repeat exactly.
  std::mt19937 rng(12345);
  auto seeds = Seeds();
  for (const auto& seed : seeds)
    for (size_t n = 0; n <= seed.size(); n++) Exercise(*s, std::span<const uint8_t>(seed).first(n));

  for (int iter = 0; iter < 20000; iter++) {
    std::vector<uint8_t> p;
    if (iter % 4 == 0) {
      p.resize(rng() % 80);
      for (auto& x : p) x = static_cast<uint8_t>(rng());
      // Forces version 4 or 6, since other versions are refused at once; the low half stays random
      // and gives IPv4 header lengths from 0 to 60 bytes.
      if (!p.empty()) p[0] = static_cast<uint8_t>((rng() % 2 ? 0x40 : 0x60) | (rng() & 0x0f));
    } else {
      p = seeds[rng() % seeds.size()];
      int flips = 1 + rng() % 4;
      // Bytes are changed before the cut below, while `p` is sure to be non-empty; after it the
      // size may be 0 and the modulo would divide by zero.
      for (int i = 0; i < flips; i++) p[rng() % p.size()] = static_cast<uint8_t>(rng());
      if (rng() % 3 == 0) p.resize(rng() % (p.size() + 1));
    }
    Exercise(*s, p);
    // Replies and received data are emptied each round so they do not pile up over the 20000
    // rounds.
    while (s->TryReadOutbound()) {
    }
    uint8_t buf[2048];
    while (l->Readable()) (void)l->Read(buf);
    while (ping->Readable()) (void)ping->Read(buf);
  }
  // The stack still works afterwards.
  s->InjectInbound(BuildUDP({IPAddr::V4(10, 0, 0, 1), 9}, {IPAddr::V4(10, 0, 0, 2), 53}, std::vector<uint8_t>{1}));
  // The loop left the listener with nothing to read, so this can only be the datagram just
  // injected.
  EXPECT_TRUE(l->Readable());
}

}  // namespace
}  // namespace tavren::netstack
