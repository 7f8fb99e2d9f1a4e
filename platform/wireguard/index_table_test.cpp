// Receiver indices: fresh ones avoid 0 and those in use; an index names a handshake, then its keypair,
// until it is deleted.
#include "platform/wireguard/index_table.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavren::wireguard {
namespace {

// Candidates in a fixed order.
struct Sequence {
  // Shared, because std::function may copy its callable: the copies draw from one deque, and the
  // test can see what is left.
  std::shared_ptr<std::deque<uint32_t>> next;
  uint32_t operator()() {
    uint32_t v = next->front();
    next->pop_front();
    return v;
  }
};

TEST(IndexTableTest, NewIndicesSkipZeroAndIndicesInUse) {
  // The first index skips 0 and takes 7; the second skips 7, in use, and 0 and takes 9. After the
  // delete 7 is free again, and 11 comes last.
  auto seq = std::make_shared<std::deque<uint32_t>>(std::deque<uint32_t>{0, 7, 7, 0, 9, 7, 11});
  IndexTableT<int> table(Sequence{seq});
  auto peer = std::make_shared<int>(1);
  EXPECT_EQ(table.NewHandshake(peer), 7u);
  EXPECT_EQ(table.NewHandshake(peer), 9u);
  table.Delete(7);
  EXPECT_EQ(table.NewHandshake(peer), 7u) << "a deleted index may come again";
  EXPECT_EQ(table.NewHandshake(peer), 11u);
  // Empty means every candidate was needed; one draw more would have called front on an empty
  // deque.
  EXPECT_TRUE(seq->empty());
}

TEST(IndexTableTest, AnIndexNamesAHandshakeThenItsKeypair) {
  IndexTableT<int> table;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  uint32_t ia = table.NewHandshake(a), ib = table.NewHandshake(b);
  ASSERT_NE(ia, ib);
  EXPECT_EQ(table.Lookup(ia).peer, a);
  EXPECT_EQ(table.Lookup(ia).keypair, nullptr) << "a handshake in flight has no keypair";
  EXPECT_EQ(table.Lookup(ib).peer, b);

  auto kp = std::make_shared<Keypair>();
  // The entry is replaced under the same number, so the index the peer knows stays valid across
  // the change.
  table.SetKeypair(ia, a, kp);
  EXPECT_EQ(table.Lookup(ia).peer, a);
  EXPECT_EQ(table.Lookup(ia).keypair, kp);

  table.Delete(ia);
  EXPECT_EQ(table.Lookup(ia).peer, nullptr);
  EXPECT_EQ(table.Lookup(ia).keypair, nullptr);
  EXPECT_EQ(table.Lookup(ib).peer, b) << "deleting one index leaves the others";
}

}  // namespace
}  // namespace tavren::wireguard
