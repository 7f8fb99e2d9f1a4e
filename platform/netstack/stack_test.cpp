/*
 * Checks the stack from outside, through its public calls and the packets on its link. The fixture
 * builds two stacks on one fake clock; a test carries packets between them itself, with Pump or by
 * reading one and injecting it, or injects packets it has built. Injection handles a packet on the
 * calling thread, so results can be checked right after it without waiting. Threads appear only
 * where a blocked read must be woken and in the last test, where tasks take the place of Pump and
 * the stacks run on the real clock.
 */
#include "platform/netstack/stack.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/tasks.h"
#include "platform/packet/ip.h"
#include "tests/support/addr_literal.h"

namespace tavren::netstack {
namespace {

using packet::BuildICMPEcho;
using packet::BuildIPv4;
using packet::BuildUDP;
using packet::InternetChecksum;
using packet::ParseICMPEcho;
using packet::ParseIPHeader;
using packet::ParseUDP;
using packet::Store16;
using packet::kICMPEchoReply;
using packet::kICMPEchoRequest;
using packet::kProtoICMP;

using namespace std::chrono_literals;

using tavren::testsupport::A;
// The span points into the string and owns nothing, so the string must outlive it. A temporary, as
// in Write(Bytes("query")), lives until the end of the full expression, which is long enough for
// the call.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Moves every packet queued on `from`'s link into `to`; returns how many moved.
int Pump(Stack& from, Stack& to) {
  int n = 0;
  // TryReadOutbound does not wait, so the loop ends when the queue is empty. Answers that `to`
  // produces go on its own link and need a second Pump in the other direction.
  while (auto p = from.TryReadOutbound()) {
    to.InjectInbound(*p);
    n++;
  }
  return n;
}

// Two stacks on one wire: a at 100.64.0.1, b at 100.64.0.2, both routing everything to the link.
class TwoStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&a, &b}) {
      *s = Stack::New(Options{.clock = &clock});
      (*s)->AddDefaultRoute(4);
      (*s)->AddDefaultRoute(6);
    }
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(a->AddAddress(kA));
    ASSERT_FALSE(b->AddAddress(kB));
  }
  // Declared before the stacks, which keep a pointer to it, so that it is destroyed after them.
  async::FakeClock clock;
  std::shared_ptr<Stack> a, b;
  const IPAddr kA = A("100.64.0.1");
  const IPAddr kB = A("100.64.0.2");
};

TEST_F(TwoStacks, UDPExchangeBoundAndConnected) {
  auto server = b->ListenUDP({kB, 53}).value();
  auto client = a->DialUDP({}, {kB, 53}).value();
  EXPECT_EQ(client->LocalAddr().addr, kA);
  EXPECT_GE(client->LocalAddr().port, 49152);
  EXPECT_EQ(client->RemoteAddr(), (AddrPort{kB, 53}));

  // The result counts payload bytes only, 5 for "query", not the IP and UDP headers added on the
  // wire.
  ASSERT_EQ(client->Write(Bytes("query")).value(), 5u);
  auto wire = a->TryReadOutbound().value();
  auto h = ParseIPHeader(wire).value();
  EXPECT_EQ(h.ttl, 64);
  EXPECT_EQ(h.src, kA);
  EXPECT_EQ(h.dst, kB);
  ASSERT_TRUE(ParseUDP(wire)) << "checksums valid";
  b->InjectInbound(wire);

  uint8_t buf[64];
  AddrPort from;
  ASSERT_EQ(server->ReadFrom(buf, &from).value(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "query");
  EXPECT_EQ(from, client->LocalAddr());

  ASSERT_TRUE(server->WriteTo(Bytes("answer"), from).ok());
  ASSERT_EQ(Pump(*b, *a), 1);
  ASSERT_EQ(client->Read(buf).value(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "answer");
}

TEST_F(TwoStacks, ConnectedEndpointIgnoresOtherRemotes) {
  auto client = a->DialUDP({}, {kB, 53}).value();
  // The stack chose this port, so the packets built below have to ask for it to reach the
  // endpoint.
  uint16_t port = client->LocalAddr().port;
  struct Case {
    const char* name;
    AddrPort src;
    bool delivered;
  } cases[] = {
      // clang-format off
      {"other port", {kB, 54}, false},
      {"other address", {A("100.64.0.9"), 53}, false},
      {"the remote", {kB, 53}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    a->InjectInbound(BuildUDP(c.src, {kA, port}, Bytes("x")));
    EXPECT_EQ(client->Readable(), c.delivered) << c.name;
    // Takes the datagram out, so that Readable in a following case would speak for that case
    // alone.
    if (client->Readable()) {
      uint8_t buf[8];
      ASSERT_TRUE(client->Read(buf).ok());
    }
  }
}

TEST_F(TwoStacks, ICMPEchoBetweenStacks) {
  auto ep = a->NewICMPEndpoint().value();
  ASSERT_FALSE(ep->Bind(kA));
  uint16_t ident = ep->Ident();
  EXPECT_NE(ident, 0);
  ASSERT_FALSE(ep->Connect(kB));
  const std::string payload = "tavrenping";
  // The stack fills in identifier and checksum.
  auto req = BuildICMPEcho(kICMPEchoRequest, 0, 1, Bytes(payload));
  // Clears the checksum bytes, so a valid one on the wire can only have come from the stack.
  req[2] = req[3] = 0;
  ASSERT_TRUE(ep->Write(req).ok());

  auto wire = a->TryReadOutbound().value();
  auto h = ParseIPHeader(wire).value();
  // The echo message starts after the IP header, whose length is taken from the parsed header.
  auto echo = ParseICMPEcho(std::span<const uint8_t>(wire).subspan(h.header_len)).value();
  EXPECT_EQ(echo.type, kICMPEchoRequest);
  EXPECT_EQ(echo.ident, ident);
  b->InjectInbound(wire);  // b answers echo requests to its address
  ASSERT_EQ(Pump(*b, *a), 1);

  uint8_t buf[1500];
  IPAddr from;
  auto n = ep->ReadFrom(buf, &from);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // ReadFrom hands over the message with its ICMP header but without the IP header, so it is
  // parsed from the first byte of buf.
  auto reply = ParseICMPEcho(std::span<const uint8_t>(buf, *n)).value();
  EXPECT_EQ(reply.type, kICMPEchoReply);
  EXPECT_EQ(reply.ident, ident);
  EXPECT_EQ(reply.seq, 1);
  EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), payload);
  EXPECT_EQ(from, kB);
}

TEST_F(TwoStacks, EchoRepliesFilteredByIdentAndRemote) {
  auto ep = a->NewICMPEndpoint().value();
  ASSERT_FALSE(ep->Bind(kA));
  ASSERT_FALSE(ep->Connect(kB));
  uint16_t ident = ep->Ident();
  // The delivered case comes last because nothing reads the endpoint between cases; earlier it
  // would leave Readable true for those after it. The cast in the first case keeps ident + 1
  // within 16 bits: 65535 would become 0, which still differs.
  struct Case {
    const char* name;
    IPAddr src;
    uint16_t ident;
    uint8_t type;
    bool delivered;
  } cases[] = {
      // clang-format off
      {"other identifier", kB, static_cast<uint16_t>(ident + 1), kICMPEchoReply, false},
      {"other source", A("100.64.0.7"), ident, kICMPEchoReply, false},
      {"request, not reply", kB, ident, kICMPEchoRequest, false},
      {"the reply", kB, ident, kICMPEchoReply, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    a->InjectInbound(BuildIPv4(c.src, kA, kProtoICMP, BuildICMPEcho(c.type, c.ident, 1, {})));
    EXPECT_EQ(ep->Readable(), c.delivered) << c.name;
    // The echo request case makes the stack queue an answer on its link; this discards it.
    while (a->TryReadOutbound()) {
    }
  }
}

TEST_F(TwoStacks, ReadDeadlineTimesOutOnFakeClock) {
  auto conn = a->DialUDP({}, {kB, 7}).value();
  conn->SetReadDeadline(clock.Now() + 500ms);
  // Starts as a success, so the failure checked after the join must come from the reader.
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    uint8_t buf[16];
    r = conn->Read(buf);
  });
  // Waits until the blocked read has its timer on the fake clock. Advancing sooner could let the
  // read start after its deadline and fail at once, and the wake-up would go untested.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Moves exactly to the deadline, so reaching it already counts as passed.
  clock.Advance(500ms);
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  // A deadline in the past fails at once even with data waiting.
  a->InjectInbound(BuildUDP({kB, 7}, conn->LocalAddr(), Bytes("late")));
  uint8_t buf[16];
  EXPECT_TRUE(conn->Read(buf).error().Is(ErrorKind::kTimeout));
  // A default time point clears the deadline. The failed read above left the datagram queued, so
  // its 4 bytes are still there.
  conn->SetReadDeadline({});
  EXPECT_EQ(conn->Read(buf).value(), 4u);
}

TEST_F(TwoStacks, CloseAndStopWakeBlockedReads) {
  auto conn = a->DialUDP({}, {kB, 7}).value();
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    uint8_t buf[16];
    r = conn->Read(buf);
  });
  std::this_thread::sleep_for(10ms);  // let it block; correctness does not depend on it
  ASSERT_FALSE(conn->Close());
  reader.join();
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));

  auto conn2 = a->DialUDP({}, {kB, 7}).value();
  std::stop_source stop;
  std::thread reader2([&] {
    uint8_t buf[16];
    r = conn2->Read(buf, stop.get_token());
  });
  // The request may come before or after reader2 blocks; the read has to end with kCanceled either
  // way.
  stop.request_stop();
  reader2.join();
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  // conn2 was canceled but not closed, so the kClosed it reports next comes from closing the
  // stack.
  a->Close();
  uint8_t buf[16];
  EXPECT_TRUE(conn2->Read(buf).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(a->ReadOutbound().error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(a->ListenUDP({kA, 0}).ok());
}

TEST_F(TwoStacks, ReadableNotification) {
  auto conn = a->ListenUDP({kA, 5000}).value();
  std::atomic<int> calls{0};
  // The callback runs on the injecting thread before InjectInbound returns, so calls can be
  // compared right after each injection.
  uint64_t id = conn->NotifyReadable([&] { calls++; });
  a->InjectInbound(BuildUDP({kB, 1}, {kA, 5000}, Bytes("1")));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(conn->WaitReadable());
  conn->StopNotify(id);
  a->InjectInbound(BuildUDP({kB, 1}, {kA, 5000}, Bytes("2")));
  EXPECT_EQ(calls, 1);
  // A callback that unregisters itself.
  uint64_t self = 0;
  // The id is known only once NotifyReadable returns, so the callback captures self by reference
  // and reads it when the next datagram arrives. Datagrams "1" and "2", still queued, do not
  // trigger it: "3" raises calls from 1 to 2, and "4" finds no callback left.
  self = conn->NotifyReadable([&] {
    calls++;
    // StopNotify waits on the mutex held while callbacks run; that mutex is recursive, so calling
    // it from inside the callback does not deadlock.
    conn->StopNotify(self);
  });
  a->InjectInbound(BuildUDP({kB, 1}, {kA, 5000}, Bytes("3")));
  a->InjectInbound(BuildUDP({kB, 1}, {kA, 5000}, Bytes("4")));
  EXPECT_EQ(calls, 2);
}

TEST_F(TwoStacks, AddressesAndRoutes) {
  EXPECT_TRUE(a->AddAddress(kA).Is(ErrorKind::kExists));
  EXPECT_NE(a->AddAddress(kA).message().find("duplicate address"), std::string::npos);
  EXPECT_TRUE(a->AddAddress(A("::ffff:100.64.0.1")).Is(ErrorKind::kExists)) << "mapped form is the IPv4 address";
  EXPECT_TRUE(a->AddAddress(IPAddr()).Is(ErrorKind::kInvalid));
  EXPECT_TRUE(a->AddAddress(A("0.0.0.0")).Is(ErrorKind::kInvalid));
  ASSERT_FALSE(a->AddAddress(A("100.90.0.5")));
  // Two, because the refused duplicates and invalid addresses above added nothing.
  EXPECT_EQ(a->Addresses().size(), 2u);

  // Datagrams to an address the stack does not hold are dropped.
  auto any = a->ListenUDP({IPAddr::Unspecified4(), 6000}).value();
  a->InjectInbound(BuildUDP({kB, 1}, {A("100.64.0.99"), 6000}, Bytes("x")));
  EXPECT_FALSE(any->Readable());
  // The same port at an address the stack does hold reaches the endpoint bound to the unspecified
  // address.
  a->InjectInbound(BuildUDP({kB, 1}, {A("100.90.0.5"), 6000}, Bytes("x")));
  EXPECT_TRUE(any->Readable());

  ASSERT_FALSE(a->RemoveAddress(A("100.90.0.5")));
  EXPECT_TRUE(a->RemoveAddress(A("100.90.0.5")).Is(ErrorKind::kNotFound));
  auto icmp = a->NewICMPEndpoint().value();
  EXPECT_TRUE(icmp->Bind(A("100.90.0.5")).Is(ErrorKind::kInvalid)) << "removed address cannot be bound";
  EXPECT_TRUE(icmp->Bind(A("fd00::1")).Is(ErrorKind::kInvalid));

  // This stack has an address but no route, while `a` has an IPv6 route but no IPv6 address.
  // Either lack alone makes DialUDP fail with kUnavailable.
  auto noroute = Stack::New();
  ASSERT_FALSE(noroute->AddAddress(kA));
  EXPECT_TRUE(noroute->DialUDP({}, {kB, 53}).error().Is(ErrorKind::kUnavailable));
  EXPECT_TRUE(a->DialUDP({}, {A("fd00::1"), 53}).error().Is(ErrorKind::kUnavailable)) << "no IPv6 address";
}

TEST_F(TwoStacks, PortsAreExclusive) {
  auto l = a->ListenUDP({kA, 53}).value();
  EXPECT_TRUE(a->ListenUDP({kA, 53}).error().Is(ErrorKind::kExists));
  // The unspecified address covers kA too, so it conflicts with the endpoint already on that port.
  EXPECT_TRUE(a->ListenUDP({IPAddr::Unspecified4(), 53}).error().Is(ErrorKind::kExists));
  ASSERT_FALSE(l->Close());
  EXPECT_TRUE(a->ListenUDP({kA, 53}).ok()) << "Close releases the port";
  { auto dropped = a->ListenUDP({kA, 54}).value(); }
  EXPECT_TRUE(a->ListenUDP({kA, 54}).ok()) << "an endpoint dropped without Close releases its port";
  std::set<uint16_t> ports;
  // Keeps the endpoints alive. Dropped at the end of each pass, they would release their ports,
  // and a port could then be chosen again.
  std::vector<std::shared_ptr<UDPConn>> conns;
  for (int i = 0; i < 50; i++) {
    conns.push_back(a->DialUDP({}, {kB, 53}).value());
    ports.insert(conns.back()->LocalAddr().port);
  }
  EXPECT_EQ(ports.size(), 50u);
}

TEST_F(TwoStacks, LocalDeliveryStaysInsideTheStack) {
  ASSERT_FALSE(a->AddAddress(A("100.90.0.1")));
  auto server = a->ListenUDP({A("100.90.0.1"), 53}).value();
  auto client = a->DialUDP({kA, 0}, {A("100.90.0.1"), 53}).value();
  ASSERT_TRUE(client->Write(Bytes("q")).ok());
  // The stack's own addresses take precedence over the default route, so nothing is queued on the
  // link.
  EXPECT_EQ(a->OutboundQueued(), 0u);
  uint8_t buf[8];
  AddrPort from;
  ASSERT_EQ(server->ReadFrom(buf, &from).value(), 1u);
  ASSERT_TRUE(server->WriteTo(Bytes("r"), from).ok());
  EXPECT_EQ(client->Read(buf).value(), 1u);

  auto ping = a->NewICMPEndpoint().value();
  ASSERT_FALSE(ping->Bind(kA));
  ASSERT_FALSE(ping->Connect(A("100.90.0.1")));
  ASSERT_TRUE(ping->Write(BuildICMPEcho(kICMPEchoRequest, 0, 1, {})).ok());
  EXPECT_TRUE(ping->Readable());
  EXPECT_EQ(a->OutboundQueued(), 0u);
}

TEST_F(TwoStacks, HandBuiltPacketsThatAreDropped) {
  auto l = a->ListenUDP({kA, 53}).value();
  // The offsets used below follow from a 20-byte IPv4 header and an 8-byte UDP header: IP checksum
  // at 10, destination port at 22, UDP checksum at 26, payload at 28. With "ok" the packet is 30
  // bytes long.
  auto good = BuildUDP({kB, 1000}, {kA, 53}, Bytes("ok"));
  struct Case {
    const char* name;
    // Each change should leave one reason to drop the packet. The "other port" case therefore also
    // zeroes the UDP checksum, which over IPv4 means none was computed; otherwise the stale
    // checksum could be the cause.
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool delivered;
  } cases[] = {
      // clang-format off
      {"valid", [](auto&) {}, true},
      {"bad IP checksum", [](auto& p) { p[10] ^= 0x10; }, false},
      {"bad UDP checksum", [](auto& p) { p[28] ^= 0x10; }, false},
      {"no UDP checksum", [](auto& p) { Store16(&p[26], 0); }, true},
      {"first fragment",
       [](auto& p) {
         // Sets the more-fragments flag while the offset stays 0.
         p[6] = 0x20;
         // The checksum covers its own field, so that is zeroed before the sum is taken. Without a
         // correct new checksum the packet would be dropped for that and not as a fragment.
         Store16(&p[10], 0);
         Store16(&p[10], InternetChecksum(std::span<const uint8_t>(p).first(20)));
       },
       false},
      {"later fragment",
       [](auto& p) {
         // The low byte of the fragment offset, counted in units of 8 bytes: 8 puts this fragment
         // 64 bytes into the datagram.
         p[7] = 0x08;
         Store16(&p[10], 0);
         Store16(&p[10], InternetChecksum(std::span<const uint8_t>(p).first(20)));
       },
       false},
      {"other port", [](auto& p) { Store16(&p[22], 54); Store16(&p[26], 0); }, false},
      {"truncated", [](auto& p) { p.resize(p.size() - 1); }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    auto p = good;
    c.mutate(p);
    a->InjectInbound(p);
    EXPECT_EQ(l->Readable(), c.delivered) << c.name;
    uint8_t buf[8];
    if (l->Readable()) {
      ASSERT_TRUE(l->Read(buf).ok());
    }
  }
  // Six of the eight cases are dropped; the valid packet and the one without a UDP checksum get
  // through.
  EXPECT_GE(a->GetStats().inbound_dropped, 6u);
}

TEST_F(TwoStacks, LinkQueueIsBoundedAndReadCancels) {
  auto s = Stack::New(Options{.outbound_queue = 4});
  s->AddDefaultRoute(4);
  ASSERT_FALSE(s->AddAddress(kA));
  auto c = s->DialUDP({}, {kB, 9}).value();
  for (int i = 0; i < 6; i++) ASSERT_TRUE(c->Write(Bytes("x")).ok()) << "a full link drops silently";
  EXPECT_EQ(s->OutboundQueued(), 4u);
  EXPECT_EQ(s->GetStats().outbound_dropped, 2u);
  // Empties the queue, so that the read in the thread below has nothing to return and can end only
  // by the cancel.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(s->ReadOutbound().ok());

  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  Result<std::vector<uint8_t>> r = std::vector<uint8_t>{};
  std::thread reader([&, ctx = ctx] { r = s->ReadOutbound(ctx); });
  cancel();
  reader.join();
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  // The largest payload is 1420 - 20 (IPv4) - 8 (UDP) = 1392 bytes. This one has 1393 and fails;
  // one byte less fits exactly.
  auto big = std::vector<uint8_t>(1420 - 28 + 1, 0);
  EXPECT_TRUE(c->Write(big).error().Is(ErrorKind::kInvalid)) << "no fragmentation";
  big.pop_back();
  EXPECT_TRUE(c->Write(big).ok());
}

TEST_F(TwoStacks, IPv6UDP) {
  ASSERT_FALSE(a->AddAddress(A("fd00::1")));
  ASSERT_FALSE(b->AddAddress(A("fd00::2")));
  auto server = b->ListenUDP({A("fd00::2"), 53}).value();
  auto client = a->DialUDP({}, {A("fd00::2"), 53}).value();
  // The source is picked from the remote's family, although the IPv4 address was added first.
  EXPECT_EQ(client->LocalAddr().addr, A("fd00::1"));
  ASSERT_TRUE(client->Write(Bytes("six")).ok());
  ASSERT_EQ(Pump(*a, *b), 1);
  uint8_t buf[8];
  AddrPort from;
  ASSERT_EQ(server->ReadFrom(buf, &from).value(), 3u);
  ASSERT_TRUE(server->WriteTo(Bytes("ok"), from).ok());
  ASSERT_EQ(Pump(*b, *a), 1);
  EXPECT_EQ(client->Read(buf).value(), 2u);
  // IPv6 with an extension header before UDP is not followed.
  auto udp = BuildUDP({A("fd00::2"), 53}, client->LocalAddr(), Bytes("x"));
  // Byte 6 of an IPv6 header names the next header. IPv6 has no header checksum, so nothing else
  // needs to be recomputed.
  udp[6] = 0;  // hop-by-hop
  a->InjectInbound(udp);
  EXPECT_FALSE(client->Readable());
}

// Two stacks wired with real sender tasks, many concurrent exchanges: the threaded paths (blocking
// reads, concurrent writers, inbound delivery) under the sanitizers.
TEST(StackConcurrency, ParallelEchoes) {
  auto a = Stack::New(), b = Stack::New();
  a->AddDefaultRoute(4);
  b->AddDefaultRoute(4);
  IPAddr ka = A("10.0.0.1"), kb = A("10.0.0.2");
  ASSERT_FALSE(a->AddAddress(ka));
  ASSERT_FALSE(b->AddAddress(kb));
  async::TaskGroup tasks;
  // One sender task for each direction. The tasks hold their own shared_ptr copies, and each loop
  // ends when ReadOutbound fails, on stop or close.
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    tasks.Go([from, to](std::stop_token st) {
      while (auto p = from->ReadOutbound(st)) to->InjectInbound(*p);
    });
  }
  // Bound before any client starts, since a request that finds no endpoint would be dropped and
  // its client would time out.
  auto server = b->ListenUDP({kb, 7}).value();
  tasks.Go([server](std::stop_token st) {
    uint8_t buf[64];
    AddrPort from;
    while (true) {
      auto n = server->ReadFrom(buf, &from, st);
      if (!n.ok()) return;
      (void)server->WriteTo(std::span<const uint8_t>(buf, *n), from);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      auto c = a->DialUDP({}, {kb, 7}).value();
      // Each client waits for its answer before sending again, so about 8 messages are under way
      // at once, far below the queue limits of 256, and none should be lost to a full queue.
      for (int i = 0; i < 50; i++) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        ASSERT_TRUE(c->Write(Bytes(msg)).ok());
        // These stacks use the real clock, so the deadline must too. It turns a lost packet into a
        // failure instead of a hang.
        c->SetReadDeadline(async::RealClock().Now() + 5s);
        uint8_t buf[64];
        auto n = c->Read(buf);
        // A failed ASSERT leaves only this lambda, not the test; the missing echoes then also show
        // in the total of 8 * 50 = 400.
        ASSERT_TRUE(n.ok()) << n.error().message();
        if (std::string(reinterpret_cast<char*>(buf), *n) == msg) ok++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok, 400);
  // Comes after the clients are joined, because they need the sender tasks and the echo task for
  // their answers.
  tasks.Stop();
  a->Close();
  b->Close();
  tasks.Wait();
}

}  // namespace
}  // namespace tavren::netstack
