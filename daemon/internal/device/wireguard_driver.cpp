/*
 * Turns peer and key changes into newline-terminated key=value lines and hands each finished text
 * to a WgConfigTarget in a single IpcSet call. Keys pass through KeyToHex, prefixes and endpoints
 * through their check functions, all before that call, so a refused value leaves the device as it
 * was. Traffic counters take the other direction: the text from IpcGet is split into lines and
 * summed. Apart from Close, the driver's methods need a non-null target.
 */
#include "daemon/internal/device/wireguard_driver.h"

#include <charconv>

#include "daemon/internal/logger/logger.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/device.h"

namespace tavren::device {

namespace {

// Adapts the real device to the driver's interface by plain forwarding. The shared pointer keeps
// the device alive as long as the adapter exists.
class DeviceTarget : public WgConfigTarget {
 public:
  explicit DeviceTarget(std::shared_ptr<wireguard::Device> d) : d_(std::move(d)) {}
  Error IpcSet(std::string_view text) override { return d_->IpcSet(text); }
  Result<std::string> IpcGet() override { return d_->IpcGet(); }
  void IpcHandle(int fd) override { d_->IpcHandle(fd); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<wireguard::Device> d_;
};

bool IsZeroKey(const tunnel::Key& k) {
  for (uint8_t b : k)
    if (b != 0) return false;
  return true;
}

// Goes through Base64 so that private keys take the same path, length check included, as the
// public keys that arrive as text.
Result<std::string> PrivateKeyHex(const tunnel::Key& k) {
  return KeyToHex(base::Base64Encode(std::span<const uint8_t>(k.data(), k.size())));
}

// A prefix from the control server as it may appear in an allowed_ip line.
Error CheckPrefix(const std::string& prefix) {
  if (!wireguard::Prefix::Parse(prefix).ok()) return Errorf("invalid allowed IP %q", prefix);
  return Error();
}

// An endpoint as address:port (IPv6 in brackets), numeric only.
Error CheckEndpoint(const std::string& endpoint) {
  // Line breaks and '=' are refused before parsing, so an endpoint that passes cannot start
  // another configuration line, whatever the parser would accept.
  if (endpoint.find_first_of("\n\r=") != std::string::npos || !wireguard::conn::Endpoint::Parse(endpoint).ok())
    return Errorf("invalid endpoint %q", endpoint);
  return Error();
}

}  // namespace

std::shared_ptr<WgConfigTarget> WgTargetFor(std::shared_ptr<wireguard::Device> dev) {
  // A null device gives a null target instead of an adapter around null, which is what lets Close
  // detect it.
  if (!dev) return nullptr;
  return std::make_shared<DeviceTarget>(std::move(dev));
}

WireGuardDriver::WireGuardDriver(std::shared_ptr<wireguard::Device> dev) : dev_(WgTargetFor(std::move(dev))) {}

Result<std::string> KeyToHex(std::string_view base64Key) {
  auto raw = base::Base64Decode(base64Key);
  if (!raw.ok()) return Errorf("decode base64 wireguard key: %w", raw.error());
  // Only a 32-byte key may reach a configuration line.
  if (raw->size() != 32)
    return Errorf("decode base64 wireguard key: %w",
                  Errorf("key has %d bytes, want 32", static_cast<int>(raw->size())));
  // Hex digits contain neither '=' nor a line break, so callers can put the result into a text as
  // it is. The 32 bytes become 64 digits.
  return base::HexEncode(*raw);
}

Error WireGuardDriver::AddAllowedIP(const std::string& publicKey, const std::string& prefix) {
  auto k = KeyToHex(publicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  if (Error e = CheckPrefix(prefix); e) return Errorf("failed to add allowed IP to WireGuard peer: %w", e);
  // With update_only the device changes the peer only if it already exists and does not create it.
  // Without replace_allowed_ips the prefix is added to those the peer has.
  std::string text = "public_key=" + *k + "\nupdate_only=true\nallowed_ip=" + prefix + "\n";
  logger::Debug("Adding allowed IP to peer: %s", text);
  if (Error e = dev_->IpcSet(text); e) return Errorf("failed to add allowed IP to WireGuard peer: %w", e);
  return Error();
}

void WireGuardDriver::Close() {
  if (dev_) dev_->Close();
}

// Has no update_only line, so an unknown peer is created. On a known peer the prefixes are added
// to the present ones, because replace_allowed_ips is not sent either.
Error WireGuardDriver::ConfigurePeer(const tunnel::WgPeerConfig& peer, const tunnel::Key& privateKey) {
  // Kept apart from the peer text because that text is logged below; the two are joined only in
  // the IpcSet call.
  std::string keyLine;
  if (!IsZeroKey(privateKey)) {
    auto p = PrivateKeyHex(privateKey);
    if (!p.ok()) return Errorf("invalid private key: %w", p.error());
    keyLine = "private_key=" + *p + "\n";
  }
  auto k = KeyToHex(peer.PublicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  std::string text = "public_key=" + *k + "\n";
  for (const auto& entry : peer.AllowedIPs) {
    // Entries are trimmed and blank ones skipped here, unlike in ReplaceAllowedIPs, which takes
    // its prefixes as they are.
    std::string ip = base::TrimSpace(entry);
    if (ip.empty()) continue;
    if (Error e = CheckPrefix(ip); e) return Errorf("failed to configure WireGuard peer: %w", e);
    text += "allowed_ip=" + ip + "\n";
  }
  // An empty endpoint writes no line, which leaves any endpoint the device already knows in place.
  if (!peer.Endpoint.empty()) {
    if (Error e = CheckEndpoint(peer.Endpoint); e) return Errorf("failed to configure WireGuard peer: %w", e);
    text += "endpoint=" + peer.Endpoint + "\n";
  }
  // The interval is a 16-bit number of seconds in the protocol, and 0 turns keepalives off. The
  // line is written for 0 too, so an earlier interval is cleared.
  if (peer.PersistentKeepalive < 0 || peer.PersistentKeepalive > 65535)
    return Errorf("failed to configure WireGuard peer: %w",
                  Errorf("invalid persistent keepalive %d", peer.PersistentKeepalive));
  text += "persistent_keepalive_interval=" + std::to_string(peer.PersistentKeepalive) + "\n";
  logger::Debug("Configuring WireGuard peer: %s", text);
  // The private key line must come first: it is a device setting, and lines after public_key
  // belong to that peer.
  if (Error e = dev_->IpcSet(keyLine + text); e) return Errorf("failed to configure WireGuard peer: %w", e);
  return Error();
}

// Returns received bytes first and sent bytes second, each summed over the peers in the text:
// rx_bytes lines of 100 and 50 give 150.
Result<std::pair<int64_t, int64_t>> WireGuardDriver::GetTrafficStats() {
  auto r = dev_->IpcGet();
  if (!r.ok()) return r.error();
  int64_t rx = 0, tx = 0;
  // The whole value must be a number; trailing characters, an empty value or an overflow count as
  // 0 instead of failing the call.
  auto parse = [](std::string_view v) -> int64_t {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
  };
  for (const auto& raw : base::Split(*r, "\n")) {
    std::string line = base::TrimSpace(raw);
    // 9 is the length of "rx_bytes=" and of "tx_bytes=".
    if (base::HasPrefix(line, "rx_bytes=")) rx += parse(std::string_view(line).substr(9));
    if (base::HasPrefix(line, "tx_bytes=")) tx += parse(std::string_view(line).substr(9));
  }
  return std::make_pair(rx, tx);
}

void WireGuardDriver::IpcHandle(int fd) { dev_->IpcHandle(fd); }

Error WireGuardDriver::RemovePeer(const std::string& publicKey) {
  auto k = KeyToHex(publicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  std::string text = "public_key=" + *k + "\nremove=true\n";
  logger::Debug("Removing WireGuard peer: %s", text);
  if (Error e = dev_->IpcSet(text); e) return Errorf("failed to remove WireGuard peer: %w", e);
  return Error();
}

Error WireGuardDriver::ReplaceAllowedIPs(const std::string& publicKey, const std::vector<std::string>& prefixes) {
  auto k = KeyToHex(publicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  // The replace line must precede the prefixes, as it applies to the allowed_ip lines after it.
  // With no prefixes it still goes out and clears the peer's list.
  std::string text = "public_key=" + *k + "\nupdate_only=true\nreplace_allowed_ips=true\n";
  for (const auto& p : prefixes) {
    // One bad prefix rejects the whole list, so the old list is never half replaced.
    if (Error e = CheckPrefix(p); e) return Errorf("failed to replace allowed IPs for WireGuard peer: %w", e);
    text += "allowed_ip=" + p + "\n";
  }
  logger::Debug("Replacing allowed IPs for peer: %s", text);
  if (Error e = dev_->IpcSet(text); e) return Errorf("failed to replace allowed IPs for WireGuard peer: %w", e);
  return Error();
}

Error WireGuardDriver::SetPrivateKey(const tunnel::Key& privateKey) {
  auto p = PrivateKeyHex(privateKey);
  if (!p.ok()) return Errorf("invalid private key: %w", p.error());
  // Neither the text nor the key is logged, and a device error is returned without added context.
  return dev_->IpcSet("private_key=" + *p + "\n");
}

Error WireGuardDriver::UpdatePeerEndpoint(const std::string& publicKey, const std::string& endpoint) {
  auto k = KeyToHex(publicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  if (Error e = CheckEndpoint(endpoint); e) return Errorf("failed to update peer endpoint: %w", e);
  std::string text = "public_key=" + *k + "\nupdate_only=true\nendpoint=" + endpoint + "\n";
  if (Error e = dev_->IpcSet(text); e) return Errorf("failed to update peer endpoint: %w", e);
  return Error();
}

Error WireGuardDriver::UpdatePersistentKeepalive(const std::string& publicKey, int seconds) {
  auto k = KeyToHex(publicKey);
  if (!k.ok()) return Errorf("invalid peer public key: %w", k.error());
  if (seconds < 0 || seconds > 65535)
    return Errorf("failed to update persistent keepalive for WireGuard peer: %w",
                  Errorf("invalid persistent keepalive %d", seconds));
  std::string text =
      "public_key=" + *k + "\nupdate_only=true\npersistent_keepalive_interval=" + std::to_string(seconds) + "\n";
  logger::Debug("Updating persistent keepalive for peer: %s", text);
  if (Error e = dev_->IpcSet(text); e) return Errorf("failed to update persistent keepalive for WireGuard peer: %w", e);
  return Error();
}

}  // namespace tavren::device
