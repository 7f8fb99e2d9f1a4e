/*
 * Drives endpoint parsing and then real UDP sockets on loopback, so the results come from the
 * running kernel and not from a fake. Sockets listen on port 0 and the test reads the number they
 * got from LocalPort, except where the port itself is under test. Data is sent before it is read,
 * so the reads find it queued; the two tests of a waiting reader use a second thread. Close and
 * the wake descriptor give the same error kind, and Closed() tells them apart.
 */
#include "daemon/internal/bind/udp_conn.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "daemon/internal/bind/loopback_endpoint_test_util.h"

namespace tavren::bind {
namespace {

using wireguard::conn::ErrNetClosing;

// A view, not a copy: the characters must stay alive until the send that takes the span has
// returned.
std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Rows with ok == false leave the remaining fields at their defaults, because the loop stops at
// the error kind for them. Accepted rows are checked in text, byte and sockaddr form.
TEST(Endpoint, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    const char* str = nullptr;   // DstToString
    const char* addr = nullptr;  // AddrString
    uint16_t port = 0;
    size_t bytes = 0;  // DstToBytes size
  } cases[] = {
      // clang-format off
      {"203.0.113.5:51820", true, "203.0.113.5:51820", "203.0.113.5", 51820, 6},
      {"[2001:db8::1]:51820", true, "[2001:db8::1]:51820", "2001:db8::1", 51820, 18},
      {"[::ffff:10.0.0.1]:7", true, "10.0.0.1:7", "10.0.0.1", 7, 6},  // mapped is stored as IPv4
      {"0.0.0.0:0", true, "0.0.0.0:0", "0.0.0.0", 0, 6},
      {"2001:db8::1:51820", false},
      {"203.0.113.5", false},
      {"203.0.113.5:65536", false},
      {"203.0.113.5:", false},
      {"203.0.113.5:x1", false},
      {"example.com:51820", false},
      {"[2001:db8::1]", false},
      {"[2001:db8::1:51820", false},
      {"", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Endpoint::Parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
      continue;
    }
    EXPECT_EQ(r->DstToString(), c.str);
    EXPECT_EQ(r->AddrString(), c.addr);
    EXPECT_EQ(r->Port(), c.port);
    auto b = r->DstToBytes();
    ASSERT_EQ(b.size(), c.bytes);
    // The port is in the last two bytes, low byte first, after a 4 or 16 byte address. 51820 is
    // 0xCA6C, so the bytes are 0x6C, 0xCA and the sum 0x6C | 0xCA << 8 gives it back.
    EXPECT_EQ(b[b.size() - 2] | (b[b.size() - 1] << 8), c.port);
    EXPECT_TRUE(*r == *Endpoint::Parse(c.str));
    EXPECT_TRUE(*r == Endpoint::FromSockaddr(r->sa(), r->sa_len()));
  }
  // Equality takes in both the port and the address: each pair differs in just one of them.
  EXPECT_FALSE(*Endpoint::Parse("1.2.3.4:5") == *Endpoint::Parse("1.2.3.4:6"));
  EXPECT_FALSE(*Endpoint::Parse("1.2.3.4:5") == *Endpoint::Parse("[::1]:5"));
  EXPECT_EQ(ErrNetClosing().message(), "use of closed network connection");
  EXPECT_TRUE(ErrNetClosing().Is(ErrorKind::kClosed));
}

TEST(UDPConn, ExchangeOnLoopbackBothFamilies) {
  for (const char* network : {"udp", "udp4"}) {
    SCOPED_TRACE(network);
    auto a = UDPConn::Listen(network, "", 0);
    auto b = UDPConn::Listen("udp4", "127.0.0.1", 0);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok());
    // Asked for port 0, the socket must report the number the kernel gave it, since the peer below
    // sends to that number.
    ASSERT_NE((*a)->LocalPort(), 0);
    ASSERT_TRUE((*b)->WriteTo(AsBytes("hello"), Loopback((*a)->LocalPort())).ok());
    uint8_t buf[64];
    Endpoint from;
    auto n = (*a)->ReadFrom(buf, &from);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "hello");
    EXPECT_TRUE(from.IsV4()) << from.DstToString();  // unmapped on the dual-stack socket
    EXPECT_EQ(from, Loopback((*b)->LocalPort()));
    ASSERT_TRUE((*a)->WriteTo(AsBytes("back"), from).ok());  // IPv4 destination from a dual-stack socket
    n = (*b)->ReadFrom(buf, &from);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4u);
  }
}

TEST(UDPConn, CloseUnblocksReaderAndFreesPort) {
  auto a = UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(a.ok());
  auto conn = *a;
  uint16_t port = conn->LocalPort();
  // The lambda holds its own shared_ptr, so the connection object outlives the read whatever the
  // main thread does with its copies.
  auto reader = std::async(std::launch::async, [conn] {
    uint8_t buf[16];
    return conn->ReadFrom(buf, nullptr).error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block (the outcome is the same if not)
  EXPECT_TRUE(conn->Close().ok());
  Error err = reader.get();
  EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();
  EXPECT_TRUE(conn->Close().ok());  // idempotent
  // The closed check comes before any send, so nothing needs to listen on the destination port.
  EXPECT_TRUE(conn->WriteTo(AsBytes("x"), Loopback(9)).error().Is(ErrorKind::kClosed));
  // The port is free as soon as Close returns.
  auto again = UDPConn::Listen("udp4", "127.0.0.1", port);
  // This listener has to stay open through the next lines: it is what makes the second Listen on
  // the same port fail with kExists.
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto taken = UDPConn::Listen("udp4", "127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(ErrorKind::kExists));
}

TEST(UDPConn, WakeDescriptorEndsReadWithoutClosing) {
  auto a = UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(a.ok());
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t one = 1;
  // The counter is raised before the read starts, so the descriptor is already readable and the
  // test needs no second thread or timing.
  ASSERT_EQ(write(efd, &one, sizeof one), 8);
  uint8_t buf[16];
  EXPECT_TRUE((*a)->ReadFrom(buf, nullptr, efd).error().Is(ErrorKind::kClosed));
  // The error kind above is the one a closed socket gives; this shows that the socket itself is
  // still open.
  EXPECT_FALSE((*a)->Closed());
  close(efd);
}

// Ten datagrams are queued and taken in reads of 3, 4 and 3, which shows that a call leaves what
// it has no room for and that order holds between calls.
TEST(UDPConn, ReadBatchTakesWhatIsQueuedTruncatesAndWakes) {
  auto l = UDPConn::Listen("udp4", "127.0.0.1", 0);
  auto a = UDPConn::Listen("udp4", "127.0.0.1", 0);
  auto b = UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(l.ok() && a.ok() && b.ok());
  auto to = Endpoint::Parse("127.0.0.1:" + std::to_string((*l)->LocalPort()));
  ASSERT_TRUE(to.ok());
  // Even numbers leave from a and odd ones from b, so the source ports show whether each entry of
  // froms belongs to its datagram.
  for (int i = 0; i < 10; i++) {
    std::string m = "datagram " + std::to_string(i);
    auto& from = i % 2 ? *b : *a;
    ASSERT_TRUE(from->WriteTo(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), *to).ok());
  }
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(64));
  // Must come before the spans are built: a span keeps the size the buffer had when it was made.
  bufs[3].resize(4);  // a short buffer truncates its datagram
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(4);
  std::vector<Endpoint> froms(3);  // the smallest span bounds the batch
  auto n = (*l)->ReadBatch(spans, sizes, froms);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]), "datagram " + std::to_string(i));
    EXPECT_EQ(froms[i].Port(), (i % 2 ? *b : *a)->LocalPort());
  }
  froms.resize(4);
  n = (*l)->ReadBatch(spans, sizes, froms);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 4u);
  // Datagrams 0 to 2 went to the first batch, so this one holds 3 to 6, and "datagram 6" lands in
  // the four-byte buffer as "data".
  EXPECT_EQ(std::string(bufs[0].begin(), bufs[0].begin() + sizes[0]), "datagram 3");
  EXPECT_EQ(sizes[3], 4u);
  EXPECT_EQ(std::string(bufs[3].begin(), bufs[3].end()), "data");
  n = (*l)->ReadBatch(spans, sizes, froms);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);  // what was left

  // Nothing queued: the read waits until the wake descriptor fires.
  int efd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  // The lambda uses the buffers and efd by reference, so the result has to be collected before
  // they go away; get() below runs before efd is closed.
  auto pending = std::async(std::launch::async, [&] { return (*l)->ReadBatch(spans, sizes, froms, efd); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const uint64_t one = 1;
  ASSERT_EQ(::write(efd, &one, sizeof one), ssize_t(sizeof one));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
  ::close(efd);
}

TEST(UDPConn, WriteBatchSendsInOrderAndStopsAtTheFirstFailure) {
  for (const char* network : {"udp", "udp4"}) {  // the dual-stack socket maps IPv4 destinations
    SCOPED_TRACE(network);
    auto w = UDPConn::Listen(network, "", 0);
    auto r = UDPConn::Listen("udp4", "127.0.0.1", 0);
    ASSERT_TRUE(w.ok() && r.ok());
    auto to = Endpoint::Parse("127.0.0.1:" + std::to_string((*r)->LocalPort()));
    ASSERT_TRUE(to.ok());
    std::vector<std::string> texts;
    // Numbers 0 to 9 give 10-byte texts and 10 to 99 give 11-byte ones, so the batch holds two
    // runs of equal size and a change of size between them.
    for (int i = 0; i < 100; i++) texts.push_back("datagram " + std::to_string(i));  // more than one call
    std::vector<std::span<const uint8_t>> bufs;
    for (const auto& t : texts) bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    // An Error is true when it holds a failure, so false here means that the whole batch was sent.
    ASSERT_FALSE((*w)->WriteBatch(bufs, *to));
    std::vector<uint8_t> buf(128);
    for (const auto& t : texts) {
      auto n = (*r)->ReadFrom(buf, nullptr);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(std::string(buf.begin(), buf.begin() + *n), t);
    }
    // The second cannot be sent (larger than any UDP datagram): the first goes out, the third not.
    std::vector<uint8_t> huge(70000, 1);
    std::string first = "first", third = "third";
    std::span<const uint8_t> three[] = {{reinterpret_cast<const uint8_t*>(first.data()), first.size()},
                                        huge,
                                        {reinterpret_cast<const uint8_t*>(third.data()), third.size()}};
    // The failure is reported although the first datagram has left: a caller can't read an error
    // as "nothing was sent".
    EXPECT_TRUE((*w)->WriteBatch(three, *to));
    auto n = (*r)->ReadFrom(buf, nullptr);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "first");
    std::string after = "after";
    // A marker sent after the failed batch. Since it is the next thing received after "first", the
    // third datagram was not sent, and no wait for silence is needed.
    ASSERT_TRUE((*w)->WriteTo({reinterpret_cast<const uint8_t*>(after.data()), after.size()}, *to).ok());
    n = (*r)->ReadFrom(buf, nullptr);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "after");
    EXPECT_TRUE((*w)->WriteBatch(three, Endpoint()));  // no destination
  }
}

// One row for an unknown network name and one for a host that is not a numeric address; names are
// not resolved.
TEST(UDPConn, ListenErrors) {
  EXPECT_FALSE(UDPConn::Listen("tcp", "", 0).ok());
  EXPECT_FALSE(UDPConn::Listen("udp4", "not-an-address", 0).ok());
}

}  // namespace
}  // namespace tavren::bind
