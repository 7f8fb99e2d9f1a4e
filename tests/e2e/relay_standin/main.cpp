// A relay for test beds: opens every hole-punch datagram with its X25519 private key and records
// who punched (one JSON line per datagram: "clientId", "token", "publicKey", "from", "at"), and
// forwards WireGuard datagrams, still obfuscated, between the client and the site in both
// directions, so that a relayed site keeps carrying traffic.
//
//   tavren-relay-standin LISTEN_ADDR:PORT KEY_FILE SITE_ADDR:PORT RECORD_FILE
//
// KEY_FILE holds the private key in standard Base64 (as `wg genkey` writes it). One client at a
// time: the last address that sent WireGuard traffic receives the site's answers. A datagram that
// looks like a hole punch but does not open is recorded with "error". The diagnostics' reachability
// check {"type":"ping"} is answered with {"type":"pong"}, as a relay does. Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/bed_udp.h"

#include "platform/base/encoding.h"
#include "platform/netaddr/hostport.h"

namespace {

using tavren::bed::ParseAddr;
using tavren::bed::stop;

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return tavren::netaddr::JoinHostPort(ip, ntohs(a.sin_port));
}

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The plaintext of a hole-punch datagram, or an error text.
nlohmann::json OpenPunch(const nlohmann::json& msg, const uint8_t priv[32]) {
  auto eph = tavren::base::Base64Decode(msg.value("ephemeralPublicKey", ""));
  auto nonce = tavren::base::Base64Decode(msg.value("nonce", ""));
  auto ct = tavren::base::Base64Decode(msg.value("ciphertext", ""));
  if (!eph.ok() || !nonce.ok() || !ct.ok() || eph->size() != 32 ||
      nonce->size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      ct->size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    return {{"error", "malformed fields"}};
  }
  uint8_t shared[32];
  if (crypto_scalarmult(shared, priv, eph->data()) != 0) return {{"error", "bad ephemeral key"}};
  std::vector<uint8_t> plain(ct->size());
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct->data(), ct->size(), nullptr, 0,
                                                nonce->data(), shared) != 0) {
    return {{"error", "does not open"}};
  }
  auto j = nlohmann::json::parse(std::string(plain.begin(), plain.begin() + long(len)), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{"error", "plaintext is not a JSON object"}};
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR:PORT KEY_FILE SITE_ADDR:PORT RECORD_FILE\n", argv[0]);
    return 2;
  }
  sockaddr_in listen_addr{}, site{};
  if (!ParseAddr(argv[1], &listen_addr) || !ParseAddr(argv[3], &site)) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  std::string keyText;
  {
    std::ifstream kf(argv[2]);
    kf >> keyText;
  }
  auto key = tavren::base::Base64Decode(keyText);
  if (!key.ok() || key->size() != 32) {
    std::fprintf(stderr, "bad private key in %s\n", argv[2]);
    return 2;
  }
  std::ofstream record(argv[4], std::ios::app);
  tavren::bed::StopOnSignals();

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::fprintf(stderr, "relay stand-in: %s, site %s\n", argv[1], argv[3]);

  sockaddr_in client{};
  bool have_client = false;
  uint64_t toSite = 0, toClient = 0;
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    const size_t len = size_t(n);
    if (SameAddr(from, site)) {
      if (have_client) {
        sendto(fd, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        if (++toClient % 100 == 1)
          std::fprintf(stderr, "relay stand-in: %llu to client\n", (unsigned long long)toClient);
      }
      continue;
    }
    if (buf[0] == '{') {
      auto msg = nlohmann::json::parse(std::string(buf.begin(), buf.begin() + long(len)), nullptr, false);
      if (!msg.is_discarded() && msg.is_object() && msg.value("type", nlohmann::json()) == "ping") {
        static const char kPong[] = R"({"type":"pong"})";
        sendto(fd, kPong, sizeof kPong - 1, 0, reinterpret_cast<sockaddr*>(&from), fl);
        continue;
      }
      if (!msg.is_discarded() && msg.is_object() && msg.contains("ephemeralPublicKey")) {
        nlohmann::json line = OpenPunch(msg, key->data());
        line["from"] = AddrText(from);
        line["at"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        record << line.dump() << "\n";
        record.flush();
        continue;
      }
    }
    client = from;
    have_client = true;
    sendto(fd, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&site), sizeof site);
    if (++toSite % 100 == 1) std::fprintf(stderr, "relay stand-in: %llu to site\n", (unsigned long long)toSite);
  }
  return 0;
}
