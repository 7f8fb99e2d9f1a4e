/*
 * Checks the driver against a fake target that stores each configuration text instead of applying
 * it. A table runs one driver operation per case and compares the complete text, or requires an
 * error and no text at all. Separate tests cover error wrapping, logging of the private key, the
 * summing of counters, closing, and the two free functions for permissions and inherited
 * descriptors. The tests need neither a real WireGuard device nor root.
 */
#include "daemon/internal/device/wireguard_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/base/encoding.h"

namespace tavren::device {
namespace {

// Records every configuration text; answers "get" with a canned text.
class RecordingTarget : public WgConfigTarget {
 public:
  // The view is copied into a string, since the driver's text is gone once the operation returns.
  // It is recorded even when fail is set, so a test can see what a failing call tried to apply.
  Error IpcSet(std::string_view text) override {
    texts.emplace_back(text);
    return fail;
  }
  // An error that has been set wins over the canned text.
  Result<std::string> IpcGet() override {
    if (get_error) return get_error;
    return get_text;
  }
  // Takes over the descriptor and closes it at once, so a test that passes one must not close it
  // again.
  void IpcHandle(int fd) override { ::close(fd); }
  void Close() override { closed++; }

  std::vector<std::string> texts;
  // A default-constructed Error means success, so a fresh target accepts everything until a test
  // sets this.
  Error fail;
  Error get_error;
  std::string get_text;
  int closed = 0;
};

// Two valid keys: a peer's public key in Base64 and its hex form; a private key and its hex.
const std::string kPub = "PZxcRTeKdshvJhIj7mfak76Nvz1sjFOV8XRHd/VQzi0=";
// Must stay the hex form of the same 32 bytes as kPub, because the expected texts use it wherever
// the operation was given kPub.
const std::string kPubHex = "3d9c5c45378a76c86f261223ee67da93be8dbf3d6c8c5395f1744777f550ce2d";
// Decodes the same digits as kPrivHex; change both together, or the expected private_key lines no
// longer match.
tunnel::Key PrivKey() {
  auto v = base::HexDecode("50afad6554fa15f6c0b68ec89bb6a7664c2462a739718e95710cc7b9ad7c9449").value();
  tunnel::Key k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
const std::string kPrivHex = "50afad6554fa15f6c0b68ec89bb6a7664c2462a739718e95710cc7b9ad7c9449";

// One driver call and its outcome. A case that expects an error leaves want_text empty, which also
// asserts that nothing reached the target.
struct Case {
  const char* name;
  std::function<Error(WireGuardDriver&)> op;
  std::string want_text;   // empty: nothing applied
  std::string want_error;  // empty: success
};

class DriverTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(DriverTableTest, AppliesExactlyTheText) {
  auto target = std::make_shared<RecordingTarget>();
  WireGuardDriver d(target);
  const Case& c = GetParam();
  Error err = c.op(d);
  if (c.want_error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The cases need not spell out the end of the message, such as the quoted value.
    EXPECT_EQ(err.message().rfind(c.want_error, 0), 0u) << err.message();
  }
  if (c.want_text.empty()) {
    // The streamed element is evaluated only if the expectation fails, and then at least one text
    // exists.
    EXPECT_TRUE(target->texts.empty()) << target->texts[0];
  } else {
    // Exactly one text proves that the operation was applied in a single set, not in several
    // steps.
    ASSERT_EQ(target->texts.size(), 1u);
    EXPECT_EQ(target->texts[0], c.want_text);
  }
}

// Builds a peer that has kPub as its key, so the expected texts can start from kPubHex.
tunnel::WgPeerConfig Peer(std::vector<std::string> ips, std::string ep, int ka) {
  tunnel::WgPeerConfig p;
  p.PublicKey = kPub;
  p.AllowedIPs = std::move(ips);
  p.Endpoint = std::move(ep);
  p.PersistentKeepalive = ka;
  return p;
}

// The last argument names each test after its case, so case names must be unique and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverTableTest,
    ::testing::Values(
        Case{"AddAllowedIP", [](auto& d) { return d.AddAllowedIP(kPub, "10.1.2.0/24"); },
             "public_key=" + kPubHex + "\nupdate_only=true\nallowed_ip=10.1.2.0/24\n", ""},
        Case{
            "ConfigurePeerFull",
            [](auto& d) {
              // Fixes the line order with every part present: private key, public key, prefixes in
              // the order given, endpoint, keepalive.
              return d.ConfigurePeer(Peer({"10.0.0.0/8", "fd00::/8"}, "203.0.113.5:51820", 25), PrivKey());
            },
            "private_key=" + kPrivHex + "\npublic_key=" + kPubHex +
                "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n",
            ""},
        Case{"ConfigurePeerZeroKeyTrimsAndSkips",
             [](auto& d) {
               return d.ConfigurePeer(Peer({"  10.9.0.0/16 ", ""}, "", 0), tunnel::Key{});
             },
             "public_key=" + kPubHex + "\nallowed_ip=10.9.0.0/16\npersistent_keepalive_interval=0\n", ""},
        Case{"ConfigurePeerIPv6Endpoint",
             [](auto& d) { return d.ConfigurePeer(Peer({}, "[2001:db8::1]:51820", 0), tunnel::Key{}); },
             "public_key=" + kPubHex + "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=0\n", ""},
        Case{"RemovePeer", [](auto& d) { return d.RemovePeer(kPub); }, "public_key=" + kPubHex + "\nremove=true\n", ""},
        Case{"RemovePeerBadKey", [](auto& d) { return d.RemovePeer("not base64!"); }, "", "invalid peer public key: "},
        Case{"ReplaceAllowedIPs",
             [](auto& d) {
               return d.ReplaceAllowedIPs(kPub, {"10.0.0.0/24", "10.0.1.0/24"});
             },
             "public_key=" + kPubHex +
                 "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.0/24\n",
             ""},
        Case{"ReplaceAllowedIPsEmpty", [](auto& d) { return d.ReplaceAllowedIPs(kPub, {}); },
             "public_key=" + kPubHex + "\nupdate_only=true\nreplace_allowed_ips=true\n", ""},
        Case{"SetPrivateKey", [](auto& d) { return d.SetPrivateKey(PrivKey()); }, "private_key=" + kPrivHex + "\n", ""},
        Case{"UpdatePeerEndpoint", [](auto& d) { return d.UpdatePeerEndpoint(kPub, "198.51.100.7:4242"); },
             "public_key=" + kPubHex + "\nupdate_only=true\nendpoint=198.51.100.7:4242\n", ""},
        Case{"UpdatePersistentKeepalive", [](auto& d) { return d.UpdatePersistentKeepalive(kPub, 15); },
             "public_key=" + kPubHex + "\nupdate_only=true\npersistent_keepalive_interval=15\n", ""},
        // Values from the control server that would change the text are refused, never written.
        Case{"PrefixWithLineFeed", [](auto& d) { return d.AddAllowedIP(kPub, "10.0.0.0/8\nremove=true"); }, "",
             "failed to add allowed IP to WireGuard peer: invalid allowed IP"},
        Case{"PrefixNotAPrefix",
             [](auto& d) {
               // The first prefix is valid and the second is not, which shows that the good one is
               // not applied on its own.
               return d.ReplaceAllowedIPs(kPub, {"10.0.0.0/8", "example"});
             },
             "", "failed to replace allowed IPs for WireGuard peer: invalid allowed IP"},
        Case{"ReplaceDoesNotTrim", [](auto& d) { return d.ReplaceAllowedIPs(kPub, {" 10.0.0.0/8"}); }, "",
             "failed to replace allowed IPs for WireGuard peer: "},
        Case{"ConfigureBadPrefix",
             [](auto& d) { return d.ConfigurePeer(Peer({"10.0.0.0/8=1"}, "", 0), tunnel::Key{}); }, "",
             "failed to configure WireGuard peer: invalid allowed IP"},
        Case{"EndpointWithKey", [](auto& d) { return d.UpdatePeerEndpoint(kPub, "1.2.3.4:5\npublic_key=00"); }, "",
             "failed to update peer endpoint: invalid endpoint"},
        Case{"EndpointHostName",
             [](auto& d) { return d.ConfigurePeer(Peer({}, "site.example:51820", 0), tunnel::Key{}); }, "",
             "failed to configure WireGuard peer: invalid endpoint"},
        Case{"KeyWithLineFeed", [](auto& d) { return d.AddAllowedIP(kPub + "\n", "10.0.0.0/8"); }, "",
             "invalid peer public key: decode base64 wireguard key: "},
        Case{"ShortKey", [](auto& d) { return d.RemovePeer("AAAA"); }, "", "invalid peer public key: "},
        Case{"KeepaliveOutOfRange", [](auto& d) { return d.UpdatePersistentKeepalive(kPub, 70000); }, "",
             "failed to update persistent keepalive for WireGuard peer: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The device's own message must survive at the end of the wrapped one, so that the cause stays
// visible to the caller.
TEST(DriverTest, DeviceErrorsAreWrapped) {
  auto target = std::make_shared<RecordingTarget>();
  target->fail = Error::New("IPC error -22: boom");
  WireGuardDriver d(target);
  EXPECT_EQ(d.RemovePeer(kPub).message(), "failed to remove WireGuard peer: IPC error -22: boom");
  EXPECT_EQ(d.ConfigurePeer(Peer({}, "", 0), tunnel::Key{}).message(),
            "failed to configure WireGuard peer: IPC error -22: boom");
  // SetPrivateKey passes the device error on without a prefix, unlike the two calls above.
  EXPECT_EQ(d.SetPrivateKey(PrivKey()).message(), "IPC error -22: boom");
}

TEST(DriverTest, ConfigurePeerNeverLogsThePrivateKey) {
  auto target = std::make_shared<RecordingTarget>();
  WireGuardDriver d(target);
  ::testing::internal::CaptureStdout();
  // A real key and a prefix are needed here: the key creates the private_key line, and the peer
  // text is what gets logged.
  ASSERT_FALSE(d.ConfigurePeer(Peer({"10.0.0.0/8"}, "", 0), PrivKey()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("private_key="), std::string::npos) << out;
  // Looks for the digits alone as well, in case they are printed without their label.
  EXPECT_EQ(out.find(kPrivHex), std::string::npos) << out;
  ASSERT_EQ(target->texts.size(), 1u);
  // The key must still reach the device, at the very front of the text; otherwise leaving it out
  // altogether would pass the checks above.
  EXPECT_EQ(target->texts[0].rfind("private_key=" + kPrivHex + "\n", 0), 0u);
}

// The first case adds two peers, 100 + 50 = 150 and 7 + 3 = 10, and ignores the other lines. The
// second trims " rx_bytes=12 " to get 12 and counts the non-number x as 0. An empty text gives
// zeros, not an error.
TEST(DriverTest, TrafficStatsSumPeers) {
  struct {
    std::string text;
    int64_t rx, tx;
  } cases[] = {
      // clang-format off
      {"private_key=00\nlisten_port=1\npublic_key=aa\nrx_bytes=100\ntx_bytes=7\npublic_key=bb\nrx_bytes=50\ntx_bytes=3\n",
       150, 10},
      {"public_key=aa\n rx_bytes=12 \ntx_bytes=x\n", 12, 0},
      {"", 0, 0},
  };
  // clang-format on
  for (auto& c : cases) {
    auto target = std::make_shared<RecordingTarget>();
    target->get_text = c.text;
    WireGuardDriver d(target);
    auto r = d.GetTrafficStats();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, c.rx) << c.text;
    EXPECT_EQ(r->second, c.tx) << c.text;
  }
  auto target = std::make_shared<RecordingTarget>();
  target->get_error = Error::New("device closed");
  WireGuardDriver d(target);
  // A failed get is reported as an error with its message unchanged, not as zero traffic.
  EXPECT_EQ(d.GetTrafficStats().error().message(), "device closed");
}

TEST(DriverTest, CloseClosesTheDevice) {
  auto target = std::make_shared<RecordingTarget>();
  WireGuardDriver d(target);
  d.Close();
  EXPECT_EQ(target->closed, 1);
  // The pointer type is spelled out because the driver has two constructors taking shared
  // pointers, and a bare nullptr would fit both.
  WireGuardDriver empty(std::shared_ptr<WgConfigTarget>{});
  empty.Close();  // nothing to close
}

TEST(DriverTest, PermissionCheck) {
  // An Error converts to false when it holds no error, so this expects that user id 0 is allowed.
  EXPECT_FALSE(CheckNativeInterfacePermissionsFor(0));
  EXPECT_EQ(CheckNativeInterfacePermissionsFor(501).message(),
            "creating native utun interface on macOS requires root privileges (EUID != 0)");
}

// Duplicating -1 fails, so the function returns before any device is built and the test needs no
// TUN support.
TEST(DriverTest, CreateTUNFromBadDescriptorFails) { EXPECT_FALSE(CreateTUNFromFD(-1, 1420).ok()); }

}  // namespace
}  // namespace tavren::device
