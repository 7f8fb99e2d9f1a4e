// The site side of the obfuscation, for test beds: a UDP relay that sits in front of a standard
// WireGuard peer. Datagrams from the client arrive obfuscated and leave toward the peer plain; the
// peer's answers leave obfuscated toward the client. Path-test requests are answered on the spot, as
// a site does.
//
//   tavren-obfs-shim LISTEN_ADDR:PORT UPSTREAM_ADDR:PORT
//
// One client at a time: the last address that sent anything receives the peer's answers. It runs
// until SIGTERM or SIGINT. SIGUSR1 turns a slow link on and off: while on, the peer's answers leave
// 150 ms late (what a slow site looks like to the client, where the kernel has no netem).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/e2e/bed_udp.h"

#include "daemon/internal/obfs/obfuscator.h"

namespace {

using tavren::bed::ParseAddr;
using tavren::bed::stop;

constexpr char kReq[] = "TAVREN_TEST_REQ";
constexpr char kRsp[] = "TAVREN_TEST_RSP";
constexpr size_t kMarker = 15, kTestLen = 23;
constexpr auto kSlowDelay = std::chrono::milliseconds(150);
constexpr size_t kMaxLate = 4096;  // datagrams held back at most; more are dropped

volatile sig_atomic_t slow = 0;
void toggleSlow(int) { slow = !slow; }

// An answer held back by the slow link.
struct Late {
  std::chrono::steady_clock::time_point due;
  std::vector<uint8_t> data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR:PORT UPSTREAM_ADDR:PORT\n", argv[0]);
    return 2;
  }
  sockaddr_in listen_addr{}, upstream{};
  if (!ParseAddr(argv[1], &listen_addr) || !ParseAddr(argv[2], &upstream)) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  tavren::bed::StopOnSignals();
  signal(SIGUSR1, toggleSlow);
  auto obfs = tavren::obfs::Obfuscator::NewDefault();

  int front = socket(AF_INET, SOCK_DGRAM, 0);
  int back = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(front, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0) {
    std::perror("bind");
    return 1;
  }
  if (connect(back, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
    std::perror("connect upstream");
    return 1;
  }
  std::fprintf(stderr, "obfs shim: %s -> %s\n", argv[1], argv[2]);

  sockaddr_in client{};
  bool have_client = false;
  std::vector<uint8_t> buf(65536), out(65536 + tavren::obfs::kMaxPadding);
  std::deque<Late> late;
  while (!stop) {
    const auto now = std::chrono::steady_clock::now();
    while (!late.empty() && late.front().due <= now) {
      sendto(front, late.front().data.data(), late.front().data.size(), 0, reinterpret_cast<sockaddr*>(&client),
             sizeof client);
      late.pop_front();
    }
    int wait = 500;
    if (!late.empty()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late.front().due - now).count();
      wait = static_cast<int>(std::min<long long>(wait, std::max<long long>(ms, 1)));
    }
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(fds, 2, wait) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        size_t len = size_t(n);
        if (len >= kTestLen && std::memcmp(buf.data(), kReq, kMarker) == 0) {
          std::memcpy(buf.data(), kRsp, kMarker);
          sendto(front, buf.data(), kTestLen, 0, reinterpret_cast<sockaddr*>(&from), fl);
        } else if (len >= kTestLen && std::memcmp(buf.data(), kRsp, kMarker) == 0) {
          // a response to nothing we asked: drop
        } else {
          client = from;
          have_client = true;
          if (auto plain = obfs->TryDeobfuscate(std::span<uint8_t>(buf.data(), len))) len = *plain;
          send(back, buf.data(), len, 0);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = recv(back, buf.data(), buf.size(), 0);
      if (n > 0 && have_client) {
        std::span<const uint8_t> in(buf.data(), size_t(n));
        size_t m = obfs->ObfuscateTo(in, out);
        const uint8_t* data = m == 0 ? buf.data() : out.data();
        const size_t len = m == 0 ? size_t(n) : m;
        if (slow) {
          if (late.size() < kMaxLate)
            late.push_back({std::chrono::steady_clock::now() + kSlowDelay, std::vector<uint8_t>(data, data + len)});
        } else {
          sendto(front, data, len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }
  return 0;
}
