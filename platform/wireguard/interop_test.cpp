// Interop with an unmodified wireguard-go: our device (tavren-wg on a Linux TUN) in one network
// namespace, wireguard-go in another, joined by a veth pair with addresses that exist only there;
// and TCP through a pair of our own devices, one with TUN segmentation offload, one refused it.
// Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Cmd {
  int status;
  std::string out;
};

Cmd Sh(const std::string& cmd) {
  Cmd r{};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

pid_t Spawn(const std::string& cmd, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >" + log + " 2>&1").c_str(), (char*)nullptr);
    ::_exit(127);
  }
  return pid;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (Sh("command -v wireguard-go && command -v wg").status != 0) GTEST_SKIP() << "wireguard-go/wg missing";
    id_ = std::to_string(::getpid() % 100000);
    nsA_ = "tvwga" + id_;
    nsB_ = "tvwgb" + id_;
    ours_ = "utun" + std::to_string(7000 + ::getpid() % 1000);
    theirs_ = "wgo" + id_;
    dir_ = "/tmp/tvwg" + id_;
    // Both peers keep their sockets in the host's /var/run/wireguard; a folder made for them goes again.
    madeRunDir_ = ::access("/var/run/wireguard", F_OK) != 0;
    Must("mkdir -p " + dir_ + " && chmod 700 " + dir_);
    Must("ip netns add " + nsA_);
    Must("ip netns add " + nsB_);
    Must("ip link add va" + id_ + " netns " + nsA_ + " type veth peer name vb" + id_ + " netns " + nsB_);
    Must(InA("ip addr add 10.201.0.1/24 dev va" + id_) + " && " + InA("ip link set va" + id_ + " up") + " && " +
         InA("ip link set lo up"));
    Must(InB("ip addr add 10.201.0.2/24 dev vb" + id_) + " && " + InB("ip addr add 10.201.0.3/24 dev vb" + id_) +
         " && " + InB("ip link set vb" + id_ + " up") + " && " + InB("ip link set lo up"));
    pidA_ = Spawn("ip netns exec " + nsA_ + " " + TAVREN_WG_BINARY + " -f " + ours_, dir_ + "/ours.log");
    pidB_ =
        Spawn("env WG_PROCESS_FOREGROUND=1 ip netns exec " + nsB_ + " wireguard-go -f " + theirs_, dir_ + "/wgo.log");
    WaitFor("test -S /var/run/wireguard/" + ours_ + ".sock && test -S /var/run/wireguard/" + theirs_ + ".sock");
    keyA_ = Trim(Must("wg genkey").out);
    keyB_ = Trim(Must("wg genkey").out);
    Write(dir_ + "/ka", keyA_);
    Write(dir_ + "/kb", keyB_);
    pubA_ = Trim(Must("echo " + keyA_ + " | wg pubkey").out);
    pubB_ = Trim(Must("echo " + keyB_ + " | wg pubkey").out);
  }

  void TearDown() override {
    if (pidA_ > 0) {
      ::kill(-pidA_, SIGTERM);
      ::waitpid(pidA_, nullptr, 0);
    }
    if (pidB_ > 0) {
      ::kill(-pidB_, SIGTERM);
      ::waitpid(pidB_, nullptr, 0);
    }
    if (HasFailure()) {
      std::printf("--- ours.log\n%s\n--- wgo.log\n%s\n", Sh("cat " + dir_ + "/ours.log").out.c_str(),
                  Sh("cat " + dir_ + "/wgo.log").out.c_str());
    }
    if (!nsA_.empty()) {
      Sh("ip netns del " + nsA_);
      Sh("ip netns del " + nsB_);
      Sh("rm -rf " + dir_ + " /var/run/wireguard/" + ours_ + ".sock /var/run/wireguard/" + theirs_ + ".sock");
      if (madeRunDir_) (void)::rmdir("/var/run/wireguard");  // only while empty: another user may have come
    }
  }

  std::string InA(const std::string& c) { return "ip netns exec " + nsA_ + " " + c; }
  std::string InB(const std::string& c) { return "ip netns exec " + nsB_ + " " + c; }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static void Write(const std::string& path, const std::string& s) { std::ofstream(path) << s; }
  Cmd Must(const std::string& c) {
    Cmd r = Sh(c);
    EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
    return r;
  }
  void WaitFor(const std::string& cond) {
    for (int i = 0; i < 100; i++) {
      if (Sh(cond).status == 0) return;
      ::usleep(50000);
    }
    ADD_FAILURE() << "timed out waiting for: " << cond;
  }
  // The peers' handshake time in our `wg show ... dump`.
  std::string OurDump() { return Sh(InA("wg show " + ours_ + " dump")).out; }

  // Pairs our device (port 51820) with the interface `peer` in B listening on `port`: keys, endpoints,
  // and the tunnel networks 10.<net>.0.0/24 and fd<net>::/64 (.1 ours, .2 theirs), both interfaces up.
  void Connect(const std::string& peer, int port, const std::string& net) {
    const std::string v4 = "10." + net + ".0.", v6 = "fd" + net + "::";
    Must(InA("wg set " + ours_ + " private-key " + dir_ + "/ka listen-port 51820 peer " + pubB_ +
             " endpoint 10.201.0.2:" + std::to_string(port) + " allowed-ips " + v4 + "2/32," + v6 + "2/128"));
    Must(InB("wg set " + peer + " private-key " + dir_ + "/kb listen-port " + std::to_string(port) + " peer " + pubA_ +
             " endpoint 10.201.0.1:51820 allowed-ips " + v4 + "1/32," + v6 + "1/128"));
    Must(InA("ip addr add " + v4 + "1/24 dev " + ours_) + " && " +
         InA("ip -6 addr add " + v6 + "1/64 dev " + ours_ + " nodad") + " && " + InA("ip link set " + ours_ + " up"));
    Must(InB("ip addr add " + v4 + "2/24 dev " + peer) + " && " +
         InB("ip -6 addr add " + v6 + "2/64 dev " + peer + " nodad") + " && " + InB("ip link set " + peer + " up"));
  }

  std::string id_, nsA_, nsB_, ours_, theirs_, dir_;
  std::string keyA_, keyB_, pubA_, pubB_;
  pid_t pidA_ = -1, pidB_ = -1;
  bool madeRunDir_ = false;
};

TEST_F(InteropTest, HandshakePingRotationRoamingAndWgShow) {
  Connect(theirs_, 51821, "99");

  // Handshake started by us, pings in both directions, IPv4 and IPv6 inside the tunnel.
  Must(InA("ping -c 3 -i 0.2 -W 3 10.99.0.2"));
  Must(InB("ping -c 3 -i 0.2 -W 3 10.99.0.1"));
  Must(InA("ping -6 -c 2 -i 0.2 -W 3 fd99::2"));

  // wg show against our configuration socket.
  std::string show = Must(InA("wg show " + ours_)).out;
  EXPECT_NE(show.find("public key: " + pubA_), std::string::npos) << show;
  EXPECT_NE(show.find("peer: " + pubB_), std::string::npos) << show;
  EXPECT_NE(show.find("endpoint: 10.201.0.2:51821"), std::string::npos) << show;
  EXPECT_NE(show.find("allowed ips: 10.99.0.2/32, fd99::2/128"), std::string::npos) << show;
  EXPECT_NE(show.find("latest handshake"), std::string::npos) << show;
  EXPECT_NE(show.find("listening port: 51820"), std::string::npos) << show;

  // Key rotation: we take a new private key; wireguard-go learns the new public key. The old
  // sessions are gone, so the next ping needs (and gets) a fresh handshake.
  std::string key_c = Trim(Must("wg genkey").out);
  Write(dir_ + "/kc", key_c);
  std::string pub_c = Trim(Must("echo " + key_c + " | wg pubkey").out);
  Must(InA("wg set " + ours_ + " private-key " + dir_ + "/kc"));
  Must(InB("wg set " + theirs_ + " peer " + pubA_ + " remove peer " + pub_c +
           " endpoint 10.201.0.1:51820 allowed-ips 10.99.0.1/32,fd99::1/128"));
  Must(InA("ping -c 3 -i 0.2 -W 3 10.99.0.2"));
  std::string theirs = Must(InB("wg show " + theirs_ + " latest-handshakes")).out;
  EXPECT_NE(theirs.find(pub_c), std::string::npos) << theirs;
  EXPECT_EQ(theirs.find(pub_c + "\t0"), std::string::npos) << "no handshake with the rotated key: " << theirs;
  EXPECT_NE(Must(InA("wg show " + ours_ + " public-key")).out.find(pub_c), std::string::npos);

  // Roaming: wireguard-go moves to another address and port; our device follows the authenticated
  // packets' source, and its replies reach the new endpoint.
  Must(InB("wg set " + theirs_ + " listen-port 51831"));
  Must(InB("ip route add 10.201.0.1/32 dev vb" + id_ + " src 10.201.0.3"));
  Must(InB("ping -c 3 -i 0.2 -W 3 10.99.0.1"));
  std::string eps = Must(InA("wg show " + ours_ + " endpoints")).out;
  EXPECT_NE(eps.find("10.201.0.3:51831"), std::string::npos) << eps;
  Must(InA("ping -c 2 -i 0.2 -W 3 10.99.0.2"));

  // Counters through the dump form.
  std::string dump = OurDump();
  EXPECT_NE(dump.find(pubB_), std::string::npos) << dump;
}

// Sends `bytes` of seeded data to addr:port, or receives until EOF; prints the byte count and
// SHA-256 of what went over, so both ends can be compared.
constexpr const char* kTransfer = R"(import hashlib, random, socket, sys
mode, addr, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
fam = socket.AF_INET6 if ':' in addr else socket.AF_INET
h, got = hashlib.sha256(), 0
if mode == 'recv':
    s = socket.socket(fam); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(1); s.settimeout(20)
    c, _ = s.accept(); c.settimeout(20)
    while True:
        d = c.recv(1 << 16)
        if not d: break
        h.update(d); got += len(d)
else:
    data = random.Random(port).randbytes(n)
    c = socket.create_connection((addr, port), timeout=20)
    c.sendall(data); c.close(); h.update(data); got = n
print(got, h.hexdigest())
)";

// Both directions, IPv4 and IPv6, through our device with offload (A) and one that was refused it
// (B): A's kernel hands over large segments to split and takes merged ones; B runs packet by packet.
TEST_F(InteropTest, TCPThroughAPairOfOursWithAndWithoutOffload) {
  const std::string second = "utun" + std::to_string(8000 + ::getpid() % 1000);
  pid_t pid_c = Spawn("env TAVREN_WG_REFUSE_OFFLOAD=1 ip netns exec " + nsB_ + " " + TAVREN_WG_BINARY + " -f " + second,
                      dir_ + "/second.log");
  WaitFor("test -S /var/run/wireguard/" + second + ".sock");
  Write(dir_ + "/transfer.py", kTransfer);
  Connect(second, 51822, "98");
  Must(InA("ping -c 1 -W 3 10.98.0.2"));

  const std::string bytes = "4000000";
  int port = 15001;
  for (const char* to : {"10.98.0.2", "10.98.0.1", "fd98::2", "fd98::1"}) {
    std::string addr = to;
    bool to_b = addr.back() == '2';
    auto in_recv = [&](const std::string& c) { return to_b ? InB(c) : InA(c); };
    auto in_send = [&](const std::string& c) { return to_b ? InA(c) : InB(c); };
    std::string p = std::to_string(port++);
    std::string out = dir_ + "/recv" + p;
    pid_t r = Spawn(in_recv("timeout 30 python3 " + dir_ + "/transfer.py recv " + addr + " " + p + " 0"), out);
    WaitFor(in_recv("ss -Hltn sport = :" + p + " | grep -q LISTEN"));
    Cmd sent = Must(in_send("timeout 30 python3 " + dir_ + "/transfer.py send " + addr + " " + p + " " + bytes));
    int status = -1;
    ::waitpid(r, &status, 0);
    std::string got = Sh("cat " + out).out;
    EXPECT_EQ(status, 0) << addr;
    EXPECT_EQ(got, sent.out) << "to " << addr;
    EXPECT_EQ(got.rfind(bytes + " ", 0), 0u) << got;
  }
  ::kill(-pid_c, SIGTERM);
  ::waitpid(pid_c, nullptr, 0);
  std::string ours_log = Sh("cat " + dir_ + "/ours.log").out, second_log = Sh("cat " + dir_ + "/second.log").out;
  EXPECT_NE(ours_log.find("segmentation offload on"), std::string::npos) << ours_log;
  EXPECT_NE(second_log.find("segmentation offload off (TUNSETOFFLOAD: Invalid argument refused)"), std::string::npos)
      << second_log;
  Sh("rm -f /var/run/wireguard/" + second + ".sock");
}

}  // namespace
