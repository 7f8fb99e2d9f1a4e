// A DNS server on a loopback UDP socket for tests: answers every A query with one fixed address
// (TTL 60), or stays silent, or answers with a wrong id first. Counts the queries it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/internal/dns/message.h"
#include "daemon/internal/dns/record_store.h"

namespace tavren::dns::testing {

// Answers from one background thread, which starts only after the socket is bound and the port is
// known. The mode and the counter are atomic because the test and that thread both use them, so a
// test can switch the mode while the server runs.
class FakeDNSServer {
 public:
  enum class Mode { kAnswer, kSilent, kWrongIdFirst };

  explicit FakeDNSServer(std::string answerIP = "192.0.2.1", Mode mode = Mode::kAnswer)
      : answer_(IP::Parse(answerIP)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel assigns a free one and several servers can run side by
    // side.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~FakeDNSServer() {
    thread_.request_stop();
    // Joining before the descriptor is closed keeps the loop from polling a closed one, or one
    // reused elsewhere.
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  void set_mode(Mode m) { mode_ = m; }

 private:
  void Loop(std::stop_token st) {
    uint8_t buf[4096];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request even when no query arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // Counted before the mode is checked or the packet parsed, so unanswered queries are
      // included.
      ++queries_;
      if (mode_ == Mode::kSilent) continue;
      auto q = UnpackMessage({buf, static_cast<size_t>(n)});
      if (!q.ok()) continue;
      Pkt r = NewLocalReply(q->get());
      ldns_pkt_set_aa(r.get(), false);
      ldns_pkt_set_ra(r.get(), true);
      auto question = FirstQuestion(q->get());
      // A query of another type still gets a reply, but this adds no address to it.
      if (question && question->qtype == kTypeA) AppendAddressRecord(r.get(), kTypeA, answer_, 60);
      if (mode_ == Mode::kWrongIdFirst) {
        Pkt wrong = NewLocalReply(q->get());
        // A query with id 0x1234 first gets 0x1235, then the proper reply, so a client has to pass
        // over the first. The cast wraps 0xffff to 0.
        ldns_pkt_set_id(wrong.get(), static_cast<uint16_t>(ldns_pkt_id(q->get()) + 1));
        auto w = PackMessage(wrong.get());
        ::sendto(fd_, w->data(), w->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      auto wire = PackMessage(r.get());
      ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  IP answer_;
  std::atomic<Mode> mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

// A packed A (or other type) query for name with the given id and RD set.
inline std::vector<uint8_t> MakeQuery(const std::string& name, uint16_t qtype, uint16_t id = 0x1234) {
  ldns_pkt* p = nullptr;
  ldns_pkt_query_new_frm_str(&p, name.c_str(), static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  // Replaces the id ldns chose, so a test knows in advance which one the reply should carry.
  ldns_pkt_set_id(p, id);
  Pkt pkt(p);
  return *PackMessage(pkt.get());
}

}  // namespace tavren::dns::testing
