/*
 * Runs the manager against real loopback sockets while a fake clock drives its schedule. FakeRelay
 * receives and decrypts what the manager sends, and the fixture supplies a shared bind and a
 * resolver whose failures can be switched off. Since the punch task runs on its own thread, the
 * schedule tests read a datagram and then wait for the next timer to be armed before they advance
 * the clock again.
 */
#include "daemon/internal/holepunch/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "tests/support/log_capture.h"

namespace tavren::holepunch {
namespace {

using namespace std::chrono_literals;

// A relay on loopback: holds an X25519 key pair, reads datagrams and opens them.
struct FakeRelay {
  FakeRelay() {
    EXPECT_EQ(sodium_init() >= 0, true);
    // crypto_box key pairs are X25519 keys, so the same pair works with crypto_scalarmult in Open.
    crypto_box_keypair(pub, priv);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    // The socket was bound to port 0, so the kernel chose a free port; it is read back here for
    // the tests to put into their relays.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~FakeRelay() { close(fd); }
  std::string PublicKey() const { return base::Base64Encode(std::span<const uint8_t>(pub, sizeof pub)); }
  // The next datagram, or "" after the (real) time-out.
  std::string Read(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  // Counts what is queued and returns after the first 50 ms of silence.
  size_t Drain() {
    size_t n = 0;
    while (!Read(50ms).empty()) n++;
    return n;
  }
  // The plaintext of a datagram, or nothing when it does not open.
  std::optional<nlohmann::json> Open(const std::string& datagram) {
    auto j = nlohmann::json::parse(datagram, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    auto eph = base::Base64Decode(j.value("ephemeralPublicKey", ""));
    auto nonce = base::Base64Decode(j.value("nonce", ""));
    auto ct = base::Base64Decode(j.value("ciphertext", ""));
    // Exact key and nonce sizes matter because libsodium reads them through bare pointers. The
    // 16-byte minimum is the tag, and it keeps the subtraction below from wrapping around.
    if (!eph.ok() || !nonce.ok() || !ct.ok() || eph->size() != 32 || nonce->size() != 12 || ct->size() < 16) {
      return std::nullopt;
    }
    uint8_t shared[32];
    if (crypto_scalarmult(shared, priv, eph->data()) != 0) return std::nullopt;
    std::vector<uint8_t> plain(ct->size() - 16);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct->data(), ct->size(), nullptr, 0,
                                                  nonce->data(), shared) != 0) {
      return std::nullopt;
    }
    // Parsing into plain json sorts the keys, so this result cannot show the order they were sent
    // in.
    return nlohmann::json::parse(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len)));
  }

  int fd = -1;
  uint16_t port = 0;
  uint8_t pub[32], priv[32];
};

struct LoopbackBind {
  LoopbackBind() {
    auto c = bind::UDPConn::Listen("udp4", "127.0.0.1", 0);
    EXPECT_TRUE(c.ok());
    sb = *bind::SharedBind::New(*c, std::make_shared<obfs::Obfuscator>(std::nullopt));
  }
  // Gives back the references still counted on the bind, one at a time, until none is left.
  ~LoopbackBind() {
    while (sb->RefCount() > 0) (void)sb->Release();
  }
  std::shared_ptr<bind::SharedBind> sb;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> Make(async::Clock& clock) {
    auto m = Manager::NewManager(
        lb.sb, "client-7", "CLIENTPUBKEY=", {"10.9.9.9:53"}, clock,
        [this](const std::string& ep, const std::vector<std::string>& servers) -> Result<std::string> {
          EXPECT_EQ(servers, std::vector<std::string>{"10.9.9.9:53"});
          if (ep == "bad.relay" && !badResolves) return Error::New("no such host");
          return std::string("127.0.0.1");
        });
    m->SetToken("tok-1");
    return m;
  }
  Relay R(const std::string& ep, const FakeRelay& r, std::vector<int64_t> sites = {}) {
    return Relay{ep, r.port, r.PublicKey(), std::move(sites)};
  }
  // Advances to one tick before the next burst (asserting none came), then to it, and waits until
  // the task has sent it and armed the next one.
  void ExpectBurstAfter(async::FakeClock& clock, Duration gap, FakeRelay& relay) {
    clock.Advance(gap - 1ms);
    // For a 1 s gap this is 999 ms in: a timer still pending shows that the burst is not due yet,
    // without waiting in real time for silence.
    ASSERT_EQ(clock.PendingTimers(), 1u) << "burst before " << gap.count() << "ns";
    clock.Advance(1ms);
    ASSERT_FALSE(relay.Read().empty()) << "no burst at " << gap.count() << "ns";
    // Without this wait the next Advance could run before the task has armed its timer, which
    // would then count from too late a moment.
    ASSERT_TRUE(clock.WaitForTimers(1));
  }

  // Managers are locals of the test bodies and are joined there, before the fixture members that
  // their resolver and sends use are destroyed.
  LoopbackBind lb;
  // Atomic because the punch task's thread reads it while the test body sets it.
  std::atomic<bool> badResolves{false};
};

TEST_F(ManagerTest, DatagramIsSealedToTheRelayWithFreshKeysEachTime) {
  async::FakeClock clock;
  FakeRelay relay;
  auto m = Make(clock);
  // The port in the endpoint text is not the punch port.
  ASSERT_TRUE(m->AddRelay("relay-a:9", relay.port, relay.PublicKey(), {1}));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(m->TriggerHolePunch());
  ASSERT_FALSE(m->TriggerHolePunch());
  std::string d1 = relay.Read(), d2 = relay.Read();
  ASSERT_FALSE(d1.empty());
  ASSERT_FALSE(d2.empty());
  // Neither compact JSON nor Base64 contains spaces, so one in the datagram would mean that the
  // encoding had changed.
  EXPECT_EQ(d1.find(' '), std::string::npos);
  EXPECT_EQ(d1.rfind("{\"ephemeralPublicKey\":\"", 0), 0u) << d1;
  auto j1 = nlohmann::json::parse(d1), j2 = nlohmann::json::parse(d2);
  // 32 bytes in padded Base64 take 44 characters: eleven groups of four.
  EXPECT_EQ(j1["ephemeralPublicKey"].get<std::string>().size(), 44u);
  EXPECT_NE(j1["ephemeralPublicKey"], j2["ephemeralPublicKey"]);
  EXPECT_NE(j1["nonce"], j2["nonce"]);
  for (const auto& d : {d1, d2}) {
    auto plain = relay.Open(d);
    ASSERT_TRUE(plain) << d;
    // dump shows the keys sorted, with publicKey ahead of token; the order on the wire is checked
    // in the next test.
    EXPECT_EQ(plain->dump(), R"({"clientId":"client-7","publicKey":"CLIENTPUBKEY=","token":"tok-1"})");
  }
}

TEST_F(ManagerTest, PlaintextKeepsItsKeyOrder) {
  FakeRelay relay;
  // An empty plaintext is valid input and seals to the tag alone.
  auto sealed = Manager::encryptPayload(std::span<const uint8_t>(), relay.PublicKey());
  ASSERT_TRUE(sealed.ok());
  async::FakeClock clock;
  auto m = Make(clock);
  ASSERT_TRUE(m->AddRelay("relay-a", relay.port, relay.PublicKey(), {}));
  ASSERT_FALSE(m->TriggerHolePunch());
  auto d = nlohmann::json::parse(relay.Read());
  uint8_t shared[32];
  auto eph = base::Base64Decode(d["ephemeralPublicKey"].get<std::string>());
  auto nonce = base::Base64Decode(d["nonce"].get<std::string>());
  auto ct = base::Base64Decode(d["ciphertext"].get<std::string>());
  // Decrypts by hand instead of through Open, because the raw bytes are needed to see the key
  // order.
  ASSERT_EQ(crypto_scalarmult(shared, relay.priv, eph->data()), 0);
  std::string plain(ct->size() - 16, '\0');
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &len, nullptr,
                                                      ct->data(), ct->size(), nullptr, 0, nonce->data(), shared),
            0);
  EXPECT_EQ(plain, R"({"clientId":"client-7","token":"tok-1","publicKey":"CLIENTPUBKEY="})");
}

TEST_F(ManagerTest, RefusalsOfEncryptionAndTrigger) {
  struct Case {
    const char* key;
    const char* wantPrefix;
  } cases[] = {{"not base64!", "failed to parse server public key"},
               {"AAAA", "failed to parse server public key"},
               // The all-zero point gives an all-zero secret.
               {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "failed to perform X25519 key exchange"}};
  // Four Base64 characters hold three bytes, so the second key gets past decoding and is refused
  // for its length. The prefixes tell a key that cannot be parsed from one that fails in the
  // exchange.
  for (const auto& c : cases) {
    auto r = Manager::encryptPayload(std::span<const uint8_t>(), c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
  }

  async::FakeClock clock;
  FakeRelay relay;
  auto m = Make(clock);
  EXPECT_EQ(m->TriggerHolePunch().message(), "no relays configured");
  // sendHolePunch refuses an empty token before it encrypts or writes, so the trigger counts no
  // successful send and the relay hears nothing.
  m->SetToken("");
  ASSERT_TRUE(m->AddRelay("relay-a", relay.port, relay.PublicKey(), {}));
  EXPECT_EQ(m->TriggerHolePunch().message(), "failed to send hole punch to any relay");
  EXPECT_EQ(relay.Read(200ms), "");
}

TEST_F(ManagerTest, ScheduleDoublesToSixtySecondsAndUnresolvedRelaysAreRetriedEveryBurst) {
  async::FakeClock clock;
  FakeRelay good, late;
  auto m = Make(clock);
  ASSERT_FALSE(m->StartMultipleRelays({R("relay-a", good), R("bad.relay", late)}));
  ASSERT_FALSE(good.Read().empty()) << "the first burst goes out at once";
  // The task arms its timer only after the first burst, so the clock must not move before that
  // timer exists.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(late.Read(100ms), "");
  for (Duration gap : {1s, 2s, 4s}) ExpectBurstAfter(clock, gap, good);

  // The name resolves now: the next burst reaches it without any refresh.
  badResolves = true;
  // After gaps of 1, 2 and 4 s the next is 8 s. That burst looks up the missing name before it
  // sends, so the late relay is reached in the same round.
  ExpectBurstAfter(clock, 8s, good);
  EXPECT_FALSE(late.Read().empty());
  // Doubling 32 s would give 64 s, which is capped at 60; the second 60 s gap shows that it stays
  // there.
  for (Duration gap : {16s, 32s, 60s, 60s}) ExpectBurstAfter(clock, gap, good);
  EXPECT_EQ(m->CurrentInterval(), 60s);

  EXPECT_EQ(m->StartMultipleRelays({R("other", good)}).message(), "hole punch already running");
  // Still the two original relays: the refused start did not replace the rotation.
  EXPECT_EQ(m->GetRelays().size(), 2u);
}

TEST_F(ManagerTest, RotationChangesAndPowerModesRestartTheScheduleWithABurst) {
  async::FakeClock clock;
  FakeRelay a, b;
  auto m = Make(clock);
  ASSERT_FALSE(m->StartMultipleRelays({R("relay-a", a, {1, 2})}));
  ASSERT_FALSE(a.Read().empty());
  ASSERT_TRUE(clock.WaitForTimers(1));
  ExpectBurstAfter(clock, 1s, a);
  ExpectBurstAfter(clock, 2s, a);

  // A new relay: every relay at once, then 1 s again.
  ASSERT_TRUE(m->AddRelay("relay-b", b.port, b.PublicKey(), {3}));
  // The second add is refused, so the site list stays {3} and removing site 3 further down can
  // empty it.
  EXPECT_FALSE(m->AddRelay("relay-b", b.port, b.PublicKey(), {4}));
  ASSERT_FALSE(a.Read().empty());
  ASSERT_FALSE(b.Read().empty());
  ASSERT_TRUE(clock.WaitForTimers(1));
  ExpectBurstAfter(clock, 1s, a);
  // Clears the bursts relay-b received while in the rotation, so that the silence checked at the
  // end means something.
  b.Drain();

  // A site sharing relay-a only shortens its list: no refresh, the schedule goes on.
  EXPECT_EQ(m->RemoveRelaysByPeer(1), 0);
  // The burst after 1 s doubled the interval to 2 s; a refresh would have put it back to 1 s.
  EXPECT_EQ(m->CurrentInterval(), 2s);
  auto relays = m->GetRelays();
  ASSERT_EQ(relays.size(), 2u);
  // Relays come back in endpoint order, so index 0 is relay-a.
  EXPECT_EQ(relays[0].SiteIds, std::vector<int64_t>{2});
  EXPECT_EQ(m->RemoveRelaysByPeer(3), 1);
  ASSERT_FALSE(a.Read().empty()) << "a removal refreshes";
  ASSERT_TRUE(clock.WaitForTimers(1));

  // Low power: every 10 minutes; back to normal: a burst and 1 s.
  m->SetServerHolepunchInterval(10min, 10min);
  ASSERT_FALSE(a.Read().empty());
  ASSERT_TRUE(clock.WaitForTimers(1));
  // With both bounds at 10 minutes, min(10, 20) keeps the gap at 10 however many bursts go out.
  ExpectBurstAfter(clock, 10min, a);
  ExpectBurstAfter(clock, 10min, a);
  m->ResetServerHolepunchInterval();
  ASSERT_FALSE(a.Read().empty());
  ASSERT_TRUE(clock.WaitForTimers(1));
  ExpectBurstAfter(clock, 1s, a);
  // Relay-b left the rotation with its last site, so none of the later bursts went to it.
  EXPECT_EQ(b.Read(100ms), "");

  m->Stop();
  EXPECT_FALSE(m->Running());
  // Stopped: the rotation still answers, the task sends nothing more.
  EXPECT_TRUE(m->RemoveRelay("relay-a"));
  EXPECT_FALSE(m->RemoveRelay("relay-a"));
}

// With the socket's send queue full of datagrams for silent neighbours, the send gate refuses every
// hole punch; triggered every 200 ms, that must not write a line each time.
TEST_F(ManagerTest, RefusedSendsAreLoggedOncePerRelayAndInterval) {
  testsupport::LogCapture log;
  // The probe reports 900 of 1000, a level at which the gate refuses to send; setting it to 0 near
  // the end lets sends through again.
  std::atomic<size_t> queued{900};
  lb.sb->SetSendQueueProbe([&](bind::UDPConn&) { return std::optional<bind::SendQueueLevel>({queued.load(), 1000}); });
  async::FakeClock clock;
  FakeRelay a, b;
  auto m = Make(clock);
  ASSERT_TRUE(m->AddRelay("relay-a", a.port, a.PublicKey(), {1}));
  ASSERT_TRUE(m->AddRelay("relay-b", b.port, b.PublicKey(), {2}));
  auto lines = [&](const FakeRelay& r) {
    // The text searched for ends in the port and a colon, so port 4000 does not also match 40001.
    const std::string text = log.Text(),
                      want = "Failed to send on-demand hole punch to 127.0.0.1:" + std::to_string(r.port) + ": ";
    size_t n = 0;
    for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) n++;
    return n;
  };
  // 100 rounds of 200 ms stay inside the default 30 s log interval, so only the first refusal for
  // each relay may be logged.
  for (int i = 0; i < 100; i++) {  // 20 s
    EXPECT_EQ(m->TriggerHolePunch().message(), "failed to send hole punch to any relay");
    clock.Advance(200ms);
  }
  EXPECT_EQ(lines(a), 1u);
  EXPECT_EQ(lines(b), 1u);
  EXPECT_NE(log.Text().find("send queue busy"), std::string::npos) << "the line says why";
  clock.Advance(10s);  // 30 s after the first lines
  // The send still fails here; what has changed is that the interval has passed, which allows one
  // more line for each relay.
  EXPECT_TRUE(m->TriggerHolePunch());
  EXPECT_EQ(lines(a), 2u);
  EXPECT_EQ(lines(b), 2u);

  queued = 0;
  EXPECT_FALSE(m->TriggerHolePunch());
  EXPECT_FALSE(a.Read().empty());
  EXPECT_FALSE(b.Read().empty());
}

}  // namespace
}  // namespace tavren::holepunch
