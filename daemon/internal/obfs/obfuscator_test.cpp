#include "daemon/internal/obfs/obfuscator.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <random>
#include <set>
#include <vector>

namespace tavren::obfs {
namespace {

// The same seed gives the same bytes on every platform. The head is written over the random
// content afterwards, and the length guards allow messages shorter than a head, even empty ones.
std::vector<uint8_t> Message(uint8_t type, size_t len, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> m(len);
  for (auto& b : m) b = uint8_t(rng());
  if (len > 0) m[0] = type;
  for (size_t i = 1; i < 4 && i < len; i++) m[i] = 0;
  return m;
}

Obfuscator WithKey(std::string_view key) {
  auto c = NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(c.ok());
  return Obfuscator(std::move(*c));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

struct Shape {
  const char* name;
  std::vector<uint8_t> msg;
  size_t min_len, max_len;  // obfuscated length range
  bool unchanged;           // passes Obfuscate unchanged
  size_t deobfuscated_len;  // length Deobfuscate gives back
  bool tail_in_clear;       // bytes 16.. stay as they were (transport data)
};

TEST(Obfuscator, ShapesRoundTrip) {
  Obfuscator o = WithKey("AzqdoAxcyBvkmce9");
  auto type5 = Message(5, 32);
  auto byte2 = Message(4, 32);
  // A non-zero byte among bytes 1 to 3 is enough to make the datagram foreign, even though the
  // type is valid.
  byte2[2] = 1;
  std::vector<Shape> shapes = {
      {"15 bytes", Message(4, 15), 15, 15, true, 15, true},
      {"type 5", type5, 32, 32, true, 32, true},
      {"type 0", Message(0, 32), 32, 32, true, 32, true},
      {"byte 2 set", byte2, 32, 32, true, 32, true},
      {"handshake initiation", Message(1, 148), 164, 195, false, 148, false},
      {"handshake response", Message(2, 92), 108, 139, false, 92, false},
      {"cookie reply", Message(3, 64), 64, 64, false, 64, false},
      {"transport 32", Message(4, 32), 32, 32, false, 32, true},
      {"transport 16", Message(4, 16), 16, 16, false, 16, true},
      {"transport 1420", Message(4, 1420), 1420, 1420, false, 1420, true},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto before = s.msg;
    auto ob = o.Obfuscate(s.msg);
    EXPECT_EQ(s.msg, before) << "input modified";
    EXPECT_GE(ob.size(), s.min_len);
    EXPECT_LE(ob.size(), s.max_len);
    if (s.unchanged) {
      EXPECT_EQ(ob, s.msg);
      continue;
    }
    EXPECT_TRUE(o.IsObfuscated(ob));
    // Key and messages are fixed and the head is encrypted without random input, so this outcome
    // is the same on every run.
    for (size_t i = 0; i < 16; i++) EXPECT_NE(ob[i], s.msg[i]) << "head byte " << i << " (chance 1/256)";
    size_t tail_same = 0;
    for (size_t i = 16; i < s.msg.size(); i++) tail_same += ob[i] == s.msg[i];
    if (s.tail_in_clear) {
      EXPECT_EQ(tail_same, s.msg.size() - 16);
    } else {
      // A few bytes may match by chance: the 132 tail bytes of an initiation give about half a
      // match on average.
      EXPECT_LT(tail_same, 3u) << "tail was not encrypted";
    }
    auto copy = ob;
    size_t n = o.Deobfuscate(copy);
    EXPECT_EQ(n, s.deobfuscated_len);
    // Only the first n bytes are the message; for handshakes the decrypted padding still follows
    // them in the buffer.
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + n), s.msg);
    // The one-pass form agrees.
    auto copy2 = ob;
    auto m = o.TryDeobfuscate(copy2);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, n);
    // Compares the whole buffers, leftover padding included.
    EXPECT_EQ(copy2, copy);
  }
}

TEST(Obfuscator, EveryPaddingLengthComesBackToTheHandshakeSize) {
  // The padding length is random; obfuscate until each length 16..47 has been seen for both
  // handshake messages (about 130 tries on average; 4000 leave no realistic chance of a miss), so
  // a wrong bound on either end of the range cannot pass by luck.
  Obfuscator o = WithKey("AzqdoAxcyBvkmce9");
  for (auto [type, size] : {std::pair<uint8_t, size_t>{1, 148}, {2, 92}}) {
    SCOPED_TRACE(size);
    auto msg = Message(type, size);
    std::set<size_t> seen;
    // Stops as soon as all 47 - 16 + 1 = 32 lengths have turned up.
    for (int i = 0; i < 4000 && seen.size() < kMaxPadding - kMinPadding + 1; i++) {
      auto ob = o.Obfuscate(msg);
      size_t pad = ob.size() - size;
      ASSERT_GE(pad, kMinPadding);
      ASSERT_LE(pad, kMaxPadding);
      // A length already checked is skipped, so each one is decoded once.
      if (!seen.insert(pad).second) continue;
      ASSERT_EQ(o.Deobfuscate(ob), size) << "padding " << pad;
      EXPECT_EQ(std::vector<uint8_t>(ob.begin(), ob.begin() + size), msg) << "padding " << pad;
    }
    EXPECT_EQ(seen.size(), kMaxPadding - kMinPadding + 1);
  }
}

TEST(Obfuscator, PaddingOnlyRemovedAtHandshakeSizes) {
  Obfuscator o = WithKey("0123456789abcdef");
  // Has the type of an initiation but not its size of 148 bytes.
  auto msg = Message(1, 150);
  auto ob = o.Obfuscate(msg);
  ASSERT_GE(ob.size(), 166u);
  size_t pad = ob.size() - 150;
  size_t n = o.Deobfuscate(ob);
  // Taking the padding off would leave 150, which is no handshake size, so the decoder reports the
  // full length.
  EXPECT_EQ(n, 150 + pad) << "a 150-byte initiation keeps its padding";
  EXPECT_EQ(std::vector<uint8_t>(ob.begin(), ob.begin() + 150), msg);
  // The datagram is still decrypted, so its last byte shows the padding length in clear.
  EXPECT_EQ(ob.back(), pad);
}

TEST(Obfuscator, HandshakesVaryTransportIsDeterministic) {
  Obfuscator o = WithKey("0123456789abcdef");
  auto hs = Message(1, 148);
  std::set<std::vector<uint8_t>> seen;
  // The first 148 bytes come out the same each time; the padding's length and content make the
  // four results differ.
  for (int i = 0; i < 4; i++) seen.insert(o.Obfuscate(hs));
  EXPECT_EQ(seen.size(), 4u);
  auto tr = Message(4, 80);
  EXPECT_EQ(o.Obfuscate(tr), o.Obfuscate(tr));
}

TEST(Obfuscator, PlainWireGuardRejectedExceptByChance) {
  Obfuscator o = WithKey("0123456789abcdef");
  int accepted = 0;
  for (uint32_t seed = 0; seed < 2000; seed++) {
    // Cycles through the four message types, each with different content.
    auto m = Message(uint8_t(1 + seed % 4), 148, seed);
    if (o.IsObfuscated(m)) accepted++;
    auto copy = m;
    if (!o.IsObfuscated(m)) {
      // A rejected datagram must keep both its length and its bytes.
      EXPECT_EQ(o.Deobfuscate(copy), m.size());
      EXPECT_EQ(copy, m);
    }
  }
  // Expects about 2000 * 4 / 2^32 hits, practically none; one is tolerated.
  EXPECT_LE(accepted, 1);  // 4 heads in 2^32
}

TEST(Obfuscator, WrongKeyDoesNotRecognise) {
  Obfuscator a = WithKey("0123456789abcdef"), b = WithKey("fedcba9876543210");
  EXPECT_FALSE(b.IsObfuscated(a.Obfuscate(Message(4, 64))));
}

TEST(Obfuscator, NoCipherPassesThrough) {
  Obfuscator o(std::nullopt);
  // An initiation, which a cipher would have encrypted and padded, shows that nothing happens
  // without one.
  auto m = Message(1, 148);
  EXPECT_EQ(o.Obfuscate(m), m);
  EXPECT_FALSE(o.IsObfuscated(m));
  auto copy = m;
  EXPECT_EQ(o.Deobfuscate(copy), 148u);
  EXPECT_EQ(copy, m);
  EXPECT_EQ(o.getCipher(), nullptr);
}

TEST(Obfuscator, ObfuscateToWithoutAllocation) {
  Obfuscator o = WithKey("0123456789abcdef");
  std::vector<uint8_t> out(2048);
  // Type 7 is not a WireGuard message, so the result is 0 and the caller would send the input
  // itself.
  EXPECT_EQ(o.ObfuscateTo(Message(7, 40), out), 0u);
  auto m = Message(2, 92);
  size_t n = o.ObfuscateTo(m, out);
  ASSERT_GE(n, 108u);
  // The buffer must be cut to the datagram first: the decoder finds the padding length in the last
  // byte of the span it gets.
  out.resize(n);
  EXPECT_EQ(o.Deobfuscate(out), 92u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 92), m);
}

// The batch forms against the one-datagram forms, on a mixed batch longer than one pass of the kernel
// (transport data of many sizes, handshakes, cookies, short and foreign datagrams), with every SM4
// kernel this CPU has.
TEST(Obfuscator, BatchFormsMatchOneAtATime) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> msgs;
  // Makes 3 * 32 + 5 = 101 datagrams. Roughly three in eight are long transport messages, enough
  // to fill one encryption pass and start another.
  for (int i = 0; i < 3 * int(Obfuscator::kBatchBlocks) + 5; i++) {
    switch (rng() % 8) {
      case 0: msgs.push_back(Message(1, 148, rng())); break;
      case 1: msgs.push_back(Message(2, 92, rng())); break;
      case 2: msgs.push_back(Message(3, 64, rng())); break;
      case 3: msgs.push_back(Message(9, 16 + rng() % 60, rng())); break;  // not WireGuard
      case 4: msgs.push_back(Message(4, rng() % 16, rng())); break;       // too short to carry a head
      default: msgs.push_back(Message(4, 16 + rng() % 1500, rng())); break;
    }
  }
  for (SM4Impl impl : SupportedSM4Impls()) {
    SCOPED_TRACE(std::string(SM4ImplName(impl)));
    std::string_view key = "0123456789abcdef";
    Obfuscator o(*NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(key.data()), 16), impl));
    std::vector<std::span<const uint8_t>> ins(msgs.begin(), msgs.end());
    std::vector<std::vector<uint8_t>> outBufs;
    // Each buffer has exactly the room the batch function asks for.
    for (auto& m : msgs) outBufs.emplace_back(m.size() + kMaxPadding, 0xee);
    // The spans are taken only once outBufs is complete, so that they refer to its final buffers.
    std::vector<std::span<uint8_t>> outs(outBufs.begin(), outBufs.end());
    std::vector<size_t> lens(msgs.size());
    o.ObfuscateBatch(ins, outs, lens);

    std::vector<std::vector<uint8_t>> wire;
    for (size_t i = 0; i < msgs.size(); i++) {
      std::vector<uint8_t> one(msgs[i].size() + kMaxPadding);
      size_t n1 = o.ObfuscateTo(msgs[i], one);
      // Both forms must agree on which datagrams pass unchanged.
      ASSERT_EQ(lens[i] == 0, n1 == 0) << i;
      if (lens[i] == 0) {
        // What passes unchanged goes on the wire as it is, so the decoding batch also sees short
        // and foreign datagrams.
        wire.push_back(msgs[i]);
        continue;
      }
      wire.emplace_back(outBufs[i].begin(), outBufs[i].begin() + lens[i]);
      // Reading the first byte is possible because empty messages have already left through the
      // branch above.
      if (msgs[i][0] != 1 && msgs[i][0] != 2) {  // no random padding: byte for byte the same
        ASSERT_EQ(wire.back(), std::vector<uint8_t>(one.begin(), one.begin() + n1)) << i;
      }
    }
    // Decoding works in place, so the single-datagram form needs its own copy of the wire data.
    auto copy = wire;
    std::vector<std::span<uint8_t>> ds(wire.begin(), wire.end());
    // The starting value 123 would show up wherever the batch failed to write a result.
    std::vector<std::optional<size_t>> back(wire.size(), 123u);
    o.TryDeobfuscateBatch(ds, back);
    for (size_t i = 0; i < msgs.size(); i++) {
      auto want = o.TryDeobfuscate(copy[i]);
      ASSERT_EQ(back[i], want) << i;
      // Whole buffers are compared, so datagrams that were not recognised must also be equally
      // untouched.
      ASSERT_EQ(wire[i], copy[i]) << i;
      if (lens[i] != 0) {
        ASSERT_EQ(std::vector<uint8_t>(wire[i].begin(), wire[i].begin() + *back[i]), msgs[i]) << i;
      }
    }
  }
  Obfuscator none(std::nullopt);
  std::vector<std::span<const uint8_t>> ins(msgs.begin(), msgs.begin() + 10);
  std::vector<std::vector<uint8_t>> outBufs(10, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> outs(outBufs.begin(), outBufs.end());
  // Starts at 7 so that the zeros expected below must have been written by the call.
  std::vector<size_t> lens(10, 7);
  none.ObfuscateBatch(ins, outs, lens);
  EXPECT_EQ(lens, std::vector<size_t>(10, 0));
}

TEST(ObfuscatorKey, ResolvedFromEnvironment) {
  // Computes the expected key with OpenSSL, independently of the libsodium hash used by the code
  // under test.
  auto sha16 = [](std::string_view s) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<const char*>(d), 16);
  };
  struct Case {
    const char* value;  // nullptr = unset
    std::string want;
  } cases[] = {
      // clang-format off
      {nullptr, DefaultKey()},
      {"", DefaultKey()},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {"00112233445566778899aabbccddeeff", sha16("00112233445566778899aabbccddeeff")},  // hashed, not decoded
      {"short", sha16("short")},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 8 characters, 16 bytes
  };
  // clang-format on
  EXPECT_EQ(DefaultKey(), TAVREN_OBFS_DEFAULT_KEY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Lives for one iteration, covering both the direct key lookup and the one inside NewDefault,
    // then restores the variable.
    ScopedEnv env(kKeyEnv, c.value);
    EXPECT_EQ(resolveDefaultKey(), c.want);
    // NewDefault uses that key: a datagram obfuscated with it is recognised.
    auto o = Obfuscator::NewDefault();
    ASSERT_NE(o->getCipher(), nullptr);
    // The cipher does not reveal its key, so recognising a datagram made with the expected key
    // stands in for comparing the two.
    EXPECT_TRUE(o->IsObfuscated(WithKey(c.want).Obfuscate(Message(4, 32))));
  }
}

}  // namespace
}  // namespace tavren::obfs
