#include "daemon/internal/device/middle_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/packet/ip.h"
#include "platform/netstack/stack.h"
#include "platform/async/tasks.h"
#include "tests/support/fake_tun.h"
#include "tests/support/addr_literal.h"

namespace tavren::device {
namespace {

using namespace std::chrono_literals;
using netstack::AddrPort;
using packet::BuildIPv4;
using packet::BuildIPv6;
using packet::BuildUDP;
using testing::FakeTun;

using tavren::testsupport::A;

std::vector<uint8_t> Payload(std::string_view s) { return {s.begin(), s.end()}; }

// WireGuard's side of the device: buffers with room for an offset, as WireGuard hands them over.
struct WgBuffers {
  static constexpr size_t kOffset = 16;
  explicit WgBuffers(size_t n = 1, size_t len = 2048) : store(n, std::vector<uint8_t>(len)), sizes(n) {
    for (auto& s : store) spans.emplace_back(s);
  }
  std::vector<uint8_t> Packet(size_t i) const {
    return {store[i].begin() + kOffset, store[i].begin() + static_cast<std::ptrdiff_t>(kOffset + sizes[i])};
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

// One packet per buffer at the offset, as WireGuard's receive path writes them.
struct WriteBatch {
  explicit WriteBatch(const std::vector<std::vector<uint8_t>>& packets, size_t offset = WgBuffers::kOffset) {
    for (const auto& p : packets) {
      std::vector<uint8_t> b(offset);
      b.insert(b.end(), p.begin(), p.end());
      store.push_back(std::move(b));
    }
    for (auto& s : store) spans.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
};

class MiddleDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun = std::make_shared<FakeTun>();
    md = MiddleDevice::NewMiddleDevice(tun);
  }
  // The system sends one packet; WireGuard reads it. Returns what WireGuard got (nullopt: dropped).
  std::optional<std::vector<uint8_t>> Outbound(std::vector<uint8_t> packet) {
    tun->Inject(std::move(packet));
    WgBuffers b;
    auto n = md->Read(b.spans, b.sizes, WgBuffers::kOffset);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return std::nullopt;
    return b.Packet(0);
  }
  // WireGuard delivers one packet; returns what reached the system device (nullopt: nothing).
  std::optional<std::vector<uint8_t>> Inbound(std::vector<uint8_t> packet) {
    size_t before = tun->Written().size();
    WriteBatch w({packet});
    auto n = md->Write(w.spans, WgBuffers::kOffset);
    EXPECT_TRUE(n.ok());
    auto written = tun->Written();
    if (written.size() == before) return std::nullopt;
    return written.back();
  }

  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<MiddleDevice> md;
  const IPAddr kLocal = A("100.64.0.5");
  const IPAddr kSite = A("10.20.0.1");
};

std::vector<uint8_t> WithMarker(std::string_view marker, size_t payload_len, bool v6 = false) {
  std::vector<uint8_t> payload(marker.begin(), marker.end());
  payload.resize(payload_len, 0xab);
  if (v6) return BuildUDP({A("fd00::1"), 4000}, {A("fd00::2"), 51820}, payload);
  return BuildUDP({A("192.0.2.1"), 4000}, {A("198.51.100.7"), 51820}, payload);
}

TEST_F(MiddleDeviceTest, LeakedPathTestDatagramsAreDroppedBothWays) {
  auto v6ext = WithMarker("TAVREN_TEST_REQ", 23, true);
  v6ext[6] = 0;  // hop-by-hop options header in front of UDP
  auto tcp = WithMarker("TAVREN_TEST_REQ", 23);
  tcp[9] = packet::kProtoTCP;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool dropped;
  } cases[] = {
      // clang-format off
      {"request, 23 bytes", WithMarker("TAVREN_TEST_REQ", 23), true},
      {"response, 23 bytes", WithMarker("TAVREN_TEST_RSP", 23), true},
      {"request, longer", WithMarker("TAVREN_TEST_REQ", 64), true},
      {"request, 22 bytes", WithMarker("TAVREN_TEST_REQ", 22), false},
      {"other marker", WithMarker("TAVREN_TEST_XXX", 23), false},
      {"IPv6 request", WithMarker("TAVREN_TEST_RSP", 23, true), true},
      {"IPv6 behind an extension header", v6ext, false},
      {"TCP carrying a marker", tcp, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(IsLeakedPathTestDatagram(c.packet), c.dropped) << c.name;
    EXPECT_EQ(!Outbound(c.packet).has_value(), c.dropped) << "outbound: " << c.name;
    EXPECT_EQ(!Inbound(c.packet).has_value(), c.dropped) << "inbound: " << c.name;
  }
}

TEST_F(MiddleDeviceTest, RulesRunInOrderUntilOneConsumes) {
  for (bool outbound : {true, false}) {
    std::vector<int> calls;
    md->AddRule(kLocal, [&](std::span<uint8_t>) {
      calls.push_back(1);
      return false;
    });
    md->AddRule(kLocal, [&](std::span<uint8_t>) {
      calls.push_back(2);
      return true;
    });
    md->AddRule(kLocal, [&](std::span<uint8_t>) {
      calls.push_back(3);
      return true;
    });
    auto pkt = BuildUDP({kSite, 53}, {kLocal, 40000}, Payload("x"));
    auto got = outbound ? Outbound(pkt) : Inbound(pkt);
    EXPECT_FALSE(got.has_value()) << "consumed";
    EXPECT_EQ(calls, (std::vector<int>{1, 2})) << (outbound ? "outbound" : "inbound");
    md->RemoveRule(kLocal);
  }
}

TEST_F(MiddleDeviceTest, RuleMatchingIsByExactAddress) {
  std::atomic<int> v4{0}, mapped{0};
  md->AddRule(kLocal, [&](std::span<uint8_t>) {
    v4++;
    return true;
  });
  md->AddRule(A("::ffff:100.64.0.5"), [&](std::span<uint8_t>) {
    mapped++;
    return false;
  });
  // An IPv6 packet to the mapped form is not the IPv4 rule's.
  auto v6 = BuildIPv6(A("fd00::9"), A("::ffff:100.64.0.5"), packet::kProtoUDP, {});
  EXPECT_TRUE(Outbound(v6).has_value());
  EXPECT_EQ(v4, 0);
  EXPECT_EQ(mapped, 1);
  // Other destinations pass untouched; packets without a readable destination pass too.
  EXPECT_TRUE(Inbound(BuildUDP({kSite, 1}, {A("100.64.0.6"), 2}, Payload("y"))).has_value());
  EXPECT_TRUE(Outbound(std::vector<uint8_t>(12, 0x45)).has_value());
  EXPECT_EQ(v4, 0);
  EXPECT_FALSE(Inbound(BuildUDP({kSite, 1}, {kLocal, 2}, Payload("z"))).has_value());
  EXPECT_EQ(v4, 1);
}

TEST_F(MiddleDeviceTest, RemoveRuleRemovesEveryPartsRules) {
  std::atomic<int> calls{0};
  auto count = [&](std::span<uint8_t>) {
    calls++;
    return false;
  };
  md->AddRule(kLocal, count);  // e.g. the DNS proxy's tunnel rule
  md->AddRule(kLocal, count);  // the probe stack's
  md->AddRule(kSite, count);
  md->RemoveRule(kLocal);
  EXPECT_TRUE(Inbound(BuildUDP({kSite, 1}, {kLocal, 2}, Payload("a"))).has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Outbound(BuildUDP({kLocal, 1}, {kSite, 2}, Payload("a"))).has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(MiddleDeviceTest, HandlersMayRewriteInPlace) {
  md->AddRule(kSite, [](std::span<uint8_t> p) {
    p[8] = 7;  // TTL
    return false;
  });
  auto got = Outbound(BuildUDP({kLocal, 1}, {kSite, 2}, Payload("a")));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[8], 7);
}

// The owner of a handler may be destroyed as soon as RemoveRule returns: RemoveRule waits for a
// handler that a pass on another task is still running, also when that pass began on a rule list
// that other changes have replaced since. Under ASan a handler touching its freed owner would be
// reported.
TEST_F(MiddleDeviceTest, RemoveRuleWaitsForRunningHandlers) {
  for (int changesBetween : {0, 1, 3}) {
    SCOPED_TRACE(changesBetween);
    auto dev = MiddleDevice::NewMiddleDevice(std::make_shared<FakeTun>());
    struct Owner {
      int handled = 0;
    };
    auto* owner = new Owner;
    std::latch entered(1);
    std::atomic<bool> release{false};
    dev->AddRule(kLocal, [owner, &entered, &release](std::span<uint8_t>) {
      entered.count_down();
      while (!release) std::this_thread::yield();
      owner->handled++;
      return true;
    });
    std::thread writer([&] {
      WriteBatch w({BuildUDP({kSite, 1}, {kLocal, 2}, Payload("a"))});
      (void)dev->Write(w.spans, WgBuffers::kOffset);
    });
    entered.wait();
    for (int i = 0; i < changesBetween; i++)
      dev->AddRule(A(("10.99.0." + std::to_string(i + 1)).c_str()), [](std::span<uint8_t>) { return false; });
    std::atomic<bool> removed{false};
    std::thread remover([&] {
      dev->RemoveRule(kLocal);
      removed = true;
      delete owner;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(removed) << "RemoveRule returned while its handler still ran";
    release = true;
    remover.join();
    writer.join();
    EXPECT_TRUE(removed);
  }
}

TEST_F(MiddleDeviceTest, HandlerMayRemoveRules) {
  md->AddRule(kLocal, [this](std::span<uint8_t>) {
    md->RemoveRule(kLocal);  // must not wait for its own pass
    md->AddRule(kSite, [](std::span<uint8_t>) { return true; });
    return true;
  });
  EXPECT_FALSE(Inbound(BuildUDP({kSite, 1}, {kLocal, 2}, Payload("a"))).has_value());
  EXPECT_TRUE(Inbound(BuildUDP({kSite, 1}, {kLocal, 2}, Payload("a"))).has_value()) << "rule removed";
  EXPECT_FALSE(Inbound(BuildUDP({kLocal, 1}, {kSite, 2}, Payload("a"))).has_value()) << "rule added";
}

TEST_F(MiddleDeviceTest, InjectedPackets) {
  // Injected packets go to WireGuard and pass the rules like any other.
  std::atomic<int> seen{0};
  md->AddRule(kSite, [&](std::span<uint8_t>) {
    seen++;
    return false;
  });
  auto pkt = BuildUDP({kLocal, 1}, {kSite, 2}, Payload("probe"));
  md->InjectOutbound(pkt);
  WgBuffers b;
  ASSERT_EQ(md->Read(b.spans, b.sizes, WgBuffers::kOffset).value(), 1);
  EXPECT_EQ(b.Packet(0), pkt);
  EXPECT_EQ(seen, 1);

  // Larger than the first buffer's room after the offset: 0 packets, no error, lost.
  WgBuffers small(1, WgBuffers::kOffset + pkt.size() - 1);
  md->InjectOutbound(pkt);
  auto n = md->Read(small.spans, small.sizes, WgBuffers::kOffset);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  // The 101st packet while WireGuard reads nothing is dropped.
  for (int i = 0; i < 101; i++) md->InjectOutbound(BuildUDP({kLocal, 1}, {kSite, static_cast<uint16_t>(i + 1)}, {}));
  for (int got = 0; got < 100; got++) {
    WgBuffers r;
    ASSERT_EQ(md->Read(r.spans, r.sizes, WgBuffers::kOffset).value(), 1);
    EXPECT_EQ(packet::ParseUDP(r.Packet(0))->dst.port, got + 1);
  }
  tun->Inject(BuildUDP({kLocal, 1}, {kSite, 9999}, {}));  // only this is left to read
  WgBuffers r;
  ASSERT_EQ(md->Read(r.spans, r.sizes, WgBuffers::kOffset).value(), 1);
  EXPECT_EQ(packet::ParseUDP(r.Packet(0))->dst.port, 9999);
}

TEST_F(MiddleDeviceTest, BatchesFromThePump) {
  auto p = [&](uint16_t port, size_t len = 0) {
    auto pkt = BuildUDP({kLocal, 1}, {kSite, port}, {});
    if (len) pkt.resize(len, 0);
    return pkt;
  };
  // Caller buffers 0 and 2 are large, buffer 1 has room for 100 bytes.
  auto buffers = [] {
    WgBuffers b(3, 2048);
    b.store[1].resize(WgBuffers::kOffset + 100);
    b.spans[1] = b.store[1];
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::vector<uint8_t>> want;
  } cases[] = {
      // clang-format off
      // A packet too long for its buffer is dropped and the next packet takes that buffer; packets
      // beyond the caller's buffers are dropped.
      {"fit and overflow", {p(1), p(2, 300), p(3), p(4), p(5)}, {p(1), p(3), p(4)}},
      // Survivors of the filter pass move to the front, in order.
      {"compaction", {WithMarker("TAVREN_TEST_REQ", 23), p(6), p(7)}, {p(6), p(7)}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Queued before the device exists, so that the pump reads them as one batch.
    auto dev_tun = std::make_shared<FakeTun>("utun4", 1420, 8);
    for (const auto& pkt : c.batch) dev_tun->Inject(pkt);
    auto dev = MiddleDevice::NewMiddleDevice(dev_tun);
    EXPECT_EQ(dev->BatchSize(), 8);
    auto b = buffers();
    auto n = dev->Read(b.spans, b.sizes, WgBuffers::kOffset);
    ASSERT_TRUE(n.ok()) << c.name;
    ASSERT_EQ(static_cast<size_t>(*n), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(b.Packet(i), c.want[i]) << c.name << " slot " << i;
  }
}

TEST_F(MiddleDeviceTest, ReadErrorIsHandedOverOnce) {
  tun->InjectReadError(Error::New("read: i/o error", ErrorKind::kIO));
  WgBuffers b;
  auto n = md->Read(b.spans, b.sizes, WgBuffers::kOffset);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrorKind::kIO));
  // The pump has ended: injected packets still flow.
  md->InjectOutbound(BuildUDP({kLocal, 1}, {kSite, 2}, {}));
  EXPECT_EQ(md->Read(b.spans, b.sizes, WgBuffers::kOffset).value(), 1);
}

TEST_F(MiddleDeviceTest, WritePaths) {
  md->AddRule(kLocal, [](std::span<uint8_t>) { return true; });
  // Every packet consumed: the count given, no error, nothing written.
  WriteBatch all({BuildUDP({kSite, 1}, {kLocal, 2}, {}), BuildUDP({kSite, 1}, {kLocal, 3}, {})});
  EXPECT_EQ(md->Write(all.spans, WgBuffers::kOffset).value(), 2);
  EXPECT_EQ(tun->WriteCalls(), 0);

  // A buffer exactly as long as the offset is dropped; the others keep their order.
  auto p1 = BuildUDP({kSite, 1}, {A("100.64.0.9"), 1}, {});
  auto p2 = BuildUDP({kSite, 1}, {A("100.64.0.9"), 2}, {});
  WriteBatch mixed({p1, {}, BuildUDP({kSite, 1}, {kLocal, 2}, {}), p2});
  EXPECT_EQ(md->Write(mixed.spans, WgBuffers::kOffset).value(), 2);
  EXPECT_EQ(tun->Written(), (std::vector<std::vector<uint8_t>>{p1, p2}));

  // WriteToTun bypasses rules and the leak check.
  auto leak = WithMarker("TAVREN_TEST_REQ", 23);
  WriteBatch direct({BuildUDP({kSite, 1}, {kLocal, 2}, {}), leak});
  EXPECT_EQ(md->WriteToTun(direct.spans, WgBuffers::kOffset).value(), 2);
  EXPECT_EQ(tun->Written().size(), 4u);

  tun->FailWrites(Error::New("write: no buffer space", ErrorKind::kIO));
  WriteBatch one({p1});
  EXPECT_TRUE(md->Write(one.spans, WgBuffers::kOffset).error().Is(ErrorKind::kIO));
}

TEST_F(MiddleDeviceTest, AfterClose) {
  tun->FailClose(Error::New("close failed", ErrorKind::kIO));
  EXPECT_TRUE(md->Close().Is(ErrorKind::kIO));
  EXPECT_TRUE(tun->IsClosed());
  WgBuffers b;
  EXPECT_TRUE(md->Read(b.spans, b.sizes, WgBuffers::kOffset).error().Is(ErrEOF()));
  WriteBatch w({BuildUDP({kSite, 1}, {kLocal, 2}, {})});
  EXPECT_TRUE(md->Write(w.spans, WgBuffers::kOffset).error().Is(ErrEOF()));
  EXPECT_TRUE(md->WriteToTun(w.spans, WgBuffers::kOffset).error().Is(ErrEOF()));
  EXPECT_TRUE(md->MTU().error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(md->Name().error().Is(ErrorKind::kClosed));
  md->InjectOutbound(BuildUDP({kLocal, 1}, {kSite, 2}, {}));
  EXPECT_EQ(md->BatchSize(), 1);
  EXPECT_FALSE(md->Close());
  EXPECT_FALSE(md->NextEvent({}).has_value());
  auto late = std::make_shared<FakeTun>();
  md->AddDevice(late);
  EXPECT_TRUE(late->IsClosed());
}

TEST_F(MiddleDeviceTest, CloseWakesABlockedRead) {
  Result<int> r = 0;
  std::thread reader([&] {
    WgBuffers b;
    r = md->Read(b.spans, b.sizes, WgBuffers::kOffset);
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(md->Close());
  reader.join();
  EXPECT_TRUE(r.error().Is(ErrEOF()));
}

TEST_F(MiddleDeviceTest, DownEventsNeverReachWireGuard) {
  tun->PushEvent(tun::Event::kUp);
  tun->PushEvent(tun::Event::kDown);
  tun->PushEvent(tun::Event::kMTUUpdate);
  EXPECT_EQ(md->NextEvent({}), tun::Event::kUp);
  EXPECT_EQ(md->NextEvent({}), tun::Event::kMTUUpdate);
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(md->NextEvent(stop.get_token()).has_value()) << "no down event queued";
  t.join();
}

TEST(MiddleDeviceNoDevice, MTUWaitsForAddDevice) {
  auto md = MiddleDevice::NewMiddleDevice(nullptr);
  EXPECT_EQ(md->BatchSize(), 1);
  std::atomic<bool> done{false};
  Result<int> mtu = 0;
  std::thread t([&] {
    mtu = md->MTU();
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "MTU answered without a device";
  md->AddDevice(std::make_shared<FakeTun>("utun3", 1280));
  t.join();
  EXPECT_EQ(mtu.value(), 1280);
  EXPECT_EQ(md->Name().value(), "utun3");
}

TEST(MiddleDeviceExchange, NewDeviceTakesOverAndOldErrorsStayHidden) {
  auto first = std::make_shared<FakeTun>("utun1");
  auto md = MiddleDevice::NewMiddleDevice(first);
  auto second = std::make_shared<FakeTun>("utun2");
  md->AddDevice(second);
  EXPECT_TRUE(first->IsClosed()) << "the previous device is closed after the exchange";
  EXPECT_EQ(md->Name().value(), "utun2");
  auto pkt = BuildUDP({A("100.64.0.5"), 1}, {A("10.0.0.1"), 2}, {});
  second->Inject(pkt);
  WgBuffers b;
  auto n = md->Read(b.spans, b.sizes, WgBuffers::kOffset);
  ASSERT_TRUE(n.ok()) << "the closed device's read error is not WireGuard's";
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(b.Packet(0), pkt);
  WriteBatch w({pkt});
  EXPECT_EQ(md->Write(w.spans, WgBuffers::kOffset).value(), 1);
  EXPECT_EQ(second->Written().size(), 1u);
  EXPECT_TRUE(first->Written().empty());
}

// Concurrent readers, writers, injectors and rule changes (run under the sanitizers).
TEST(MiddleDeviceConcurrency, TrafficWhileRulesChange) {
  auto tun = std::make_shared<FakeTun>("utun7", 1420, 8);
  auto md = MiddleDevice::NewMiddleDevice(tun);
  IPAddr local = A("100.64.0.5"), site = A("10.0.0.1");
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    WgBuffers b(8);
    while (!stop) {
      auto n = md->Read(b.spans, b.sizes, WgBuffers::kOffset);
      if (!n.ok()) return;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      tun->Inject(BuildUDP({local, 1}, {site, 2}, Payload("out")));
      md->InjectOutbound(BuildUDP({local, 1}, {site, 3}, Payload("inj")));
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&] {
      while (!stop) {
        WriteBatch batch({BuildUDP({site, 2}, {local, 1}, Payload("in")), BuildUDP({site, 2}, {site, 1}, {})});
        (void)md->Write(batch.spans, WgBuffers::kOffset);
      }
    });
  }
  for (int i = 0; i < 300; i++) {
    auto owner = std::make_shared<std::atomic<int>>(0);  // handlers run concurrently
    md->AddRule(local, [owner = owner.get(), &handled](std::span<uint8_t>) {
      ++*owner;
      handled++;
      return false;
    });
    md->AddRule(site, [](std::span<uint8_t>) { return false; });
    std::this_thread::yield();
    md->RemoveRule(local);
    md->RemoveRule(site);
    owner.reset();  // freed right after RemoveRule: no handler may still use it
  }
  stop = true;
  (void)md->Close();
  for (auto& t : threads) t.join();
  SUCCEED() << handled << " handler calls";
}

// A user-space stack attached to the device the way the probe stack and the tunnel DNS path are: a
// rule on its address hands datagrams for its open ports to the stack, a sender task injects what
// the stack sends. WireGuard's side is played by the test.
TEST(MiddleDeviceWithStack, UDPThroughTheTunnel) {
  auto tun = std::make_shared<FakeTun>();
  auto md = MiddleDevice::NewMiddleDevice(tun);
  IPAddr local = A("100.64.0.5"), site = A("10.20.0.1");
  auto stack = netstack::Stack::New();
  ASSERT_FALSE(stack->AddAddress(local));
  stack->AddDefaultRoute(4);
  std::mutex ports_mu;
  std::set<uint16_t> ports;
  md->AddRule(local, [&](std::span<uint8_t> p) {
    auto d = packet::ParseUDP(p);
    if (!d) return false;
    {
      std::lock_guard lk(ports_mu);
      if (!ports.count(d->dst.port)) return false;
    }
    stack->InjectInbound(p);
    return true;
  });
  async::TaskGroup sender;
  sender.Go([&](std::stop_token st) {
    while (auto p = stack->ReadOutbound(st)) md->InjectOutbound(std::move(*p));
  });

  auto conn = stack->DialUDP({local, 0}, {site, 51821}).value();
  {
    std::lock_guard lk(ports_mu);
    ports.insert(conn->LocalAddr().port);
  }
  const uint8_t request[13] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  ASSERT_TRUE(conn->Write(request).ok());

  WgBuffers b;
  ASSERT_EQ(md->Read(b.spans, b.sizes, WgBuffers::kOffset).value(), 1);
  auto wire = b.Packet(0);
  auto sent = packet::ParseUDP(wire).value();
  EXPECT_EQ(sent.src, conn->LocalAddr());
  EXPECT_EQ(sent.dst, (AddrPort{site, 51821}));

  std::vector<uint8_t> reply(sent.payload.begin(), sent.payload.end());
  reply[4] = 0x02;
  WriteBatch in({BuildUDP({site, 51821}, conn->LocalAddr(), reply),
                 BuildUDP({site, 51821}, {local, static_cast<uint16_t>(conn->LocalAddr().port + 1)}, reply)});
  EXPECT_EQ(md->Write(in.spans, WgBuffers::kOffset).value(), 1) << "only the untracked port reaches the system";
  uint8_t buf[64];
  conn->SetReadDeadline(async::RealClock().Now() + 5s);
  ASSERT_EQ(conn->Read(buf).value(), 13u);
  EXPECT_EQ(buf[4], 0x02);
  EXPECT_EQ(tun->Written().size(), 1u);

  sender.Stop();
  sender.Wait();
  md->RemoveRule(local);
  stack->Close();
}

// Random and truncated packets both ways through a device carrying the NAT's rules and a stack's
// rule: no crash, no access out of bounds (asan).
TEST(MiddleDeviceFuzz, RandomPacketsThroughTheRules) {
  auto tun = std::make_shared<FakeTun>("utun5", 1420, 4);
  auto md = MiddleDevice::NewMiddleDevice(tun);
  IPAddr local = A("100.64.0.5"), relay = A("203.0.113.10"), secondary = A("100.90.1.2");
  md->ConfigureExitNodeNAT(relay, secondary, local);
  auto stack = netstack::Stack::New();
  ASSERT_FALSE(stack->AddAddress(local));
  stack->AddDefaultRoute(4);
  auto l = stack->ListenUDP({local, 53}).value();
  md->AddRule(local, [&](std::span<uint8_t> p) {
    stack->InjectInbound(p);
    return (p.size() & 1) != 0;
  });
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> seeds = {
      BuildUDP({relay, 53}, {secondary, 40000}, Payload("reply")),
      BuildUDP({local, 40000}, {relay, 53}, Payload("query")),
      BuildUDP({A("10.0.0.1"), 53}, {local, 53}, Payload("to the stack")),
      WithMarker("TAVREN_TEST_RSP", 23),
      BuildIPv6(A("fd00::1"), A("fd00::2"), packet::kProtoUDP, std::vector<uint8_t>(30, 1)),
  };
  auto mutate = [&] {
    auto p = seeds[rng() % seeds.size()];
    for (int f = 0; f < 3; f++) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    if (rng() % 2) p.resize(rng() % (p.size() + 1));
    if (p.empty()) p.push_back(0x45);
    return p;
  };
  for (int i = 0; i < 3000; i++) {
    std::vector<std::vector<uint8_t>> batch;
    for (int k = 0; k < 4; k++) batch.push_back(mutate());
    WriteBatch w(batch);
    ASSERT_TRUE(md->Write(w.spans, WgBuffers::kOffset).ok());
    for (auto& p : batch) tun->Inject(p);
    md->InjectOutbound(mutate());
    while (tun->Pending() > 0) {
      WgBuffers r(4);
      ASSERT_TRUE(md->Read(r.spans, r.sizes, WgBuffers::kOffset).ok());
    }
    uint8_t buf[2048];
    while (l->Readable()) (void)l->Read(buf);
    while (stack->TryReadOutbound()) {
    }
  }
}

}  // namespace
}  // namespace tavren::device
