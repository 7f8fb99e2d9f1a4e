// The configuration protocol: set/get semantics, error codes, framing over a connection, and the
// configuration socket's file and permissions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/base/encoding.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memnet_test_util.h"
#include "platform/wireguard/uapi.h"
#include "tests/support/temp_dir.h"

namespace tavren::wireguard {
namespace {

class UAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCrypto();
    tun_ = std::make_shared<testing::MemTun>();
    bind_ = std::make_shared<testing::MemBind>(&net_, "192.0.2.9");
    dev_ = Device::NewDevice(tun_, bind_, {}, clock_);
    for (auto& k : peers_) k = PublicKeyOf(GeneratePrivateKey());
  }
  void TearDown() override { dev_->Close(); }

  std::string Get() { return *dev_->IpcGet(); }

  async::FakeClock clock_;
  testing::MemNet net_;
  std::shared_ptr<testing::MemTun> tun_;
  std::shared_ptr<testing::MemBind> bind_;
  std::shared_ptr<Device> dev_;
  Key peers_[3];
};

TEST_F(UAPITest, GetShowsEveryKeyInOrder) {
  Key sk = GeneratePrivateKey();
  Key psk = GeneratePrivateKey();
  ASSERT_FALSE(dev_->IpcSet("private_key=" + base::HexEncode(sk) + "\nlisten_port=51820\nfwmark=16\npublic_key=" +
                            base::HexEncode(peers_[0]) + "\npreshared_key=" + base::HexEncode(psk) +
                            "\nendpoint=[fd98::5]:4242\npersistent_keepalive_interval=25\nallowed_ip=10.98.0.77/24\n"
                            "allowed_ip=fd99::2/128\nprotocol_version=1\n"));
  ASSERT_FALSE(dev_->Up());
  EXPECT_EQ(Get(), "private_key=" + base::HexEncode(sk) + "\nlisten_port=51820\nfwmark=16\npublic_key=" +
                       base::HexEncode(peers_[0]) + "\npreshared_key=" + base::HexEncode(psk) +
                       "\nprotocol_version=1\nendpoint=[fd98::5]:4242\nlast_handshake_time_sec=0\n"
                       // Bringing the device up with persistent keepalive on starts a handshake.
                       "last_handshake_time_nsec=0\ntx_bytes=148\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                       "allowed_ip=10.98.0.0/24\nallowed_ip=fd99::2/128\n");
}

TEST_F(UAPITest, FreshDeviceAndPeerWithoutEndpoint) {
  EXPECT_EQ(Get(), "");
  ASSERT_FALSE(dev_->IpcSet("public_key=" + base::HexEncode(peers_[0]) + "\n"));
  EXPECT_EQ(Get(), "public_key=" + base::HexEncode(peers_[0]) + "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                       "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
}

TEST_F(UAPITest, ErrorsAndLinesAppliedBeforeThem) {
  std::string pk = base::HexEncode(peers_[0]);
  struct {
    std::string text;
    std::string want_prefix;  // error message prefix
  } cases[] = {
      // clang-format off
      {"bogus_key=1\n", "IPC error -22"},
      {"listen_port=notanumber\n", "IPC error -22"},
      {"listen_port=65536\n", "IPC error -22"},
      {"this line has no equals sign\n", "IPC error -71"},
      {"public_key=zz\n", "IPC error -22"},
      {"public_key=" + pk + "\nendpoint=[::1:51820\n", "IPC error -22"},
      {"public_key=" + pk + "\nendpoint=host.example:51820\n", "IPC error -22"},
      {"public_key=" + pk + "\nprotocol_version=2\n", "IPC error -22"},
      {"replace_peers=false\n", "IPC error -22"},
      {"public_key=" + pk + "\nallowed_ip=10.0.0.0/33\n", "IPC error -22"},
      {"public_key=" + pk + "\nremove=yes\n", "IPC error -22"},
      {"public_key=" + pk + "\npersistent_keepalive_interval=-1\n", "IPC error -22"},
      {"private_key=" + std::string(63, 'a') + "\n", "IPC error -22"},
  };
  // clang-format on
  for (auto& c : cases) {
    Error e = dev_->IpcSet(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.message().rfind(c.want_prefix, 0), 0u) << c.text << " -> " << e.message();
  }
  // No transaction: what came before the bad line stays.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + base::HexEncode(peers_[1]) +
                           "\nallowed_ip=10.5.0.0/16\nbogus_key=1\nallowed_ip=10.6.0.0/16\n"));
  std::string g = Get();
  EXPECT_NE(g.find("allowed_ip=10.5.0.0/16"), std::string::npos);
  EXPECT_EQ(g.find("allowed_ip=10.6.0.0/16"), std::string::npos);
}

TEST_F(UAPITest, PeerSemantics) {
  std::string a = base::HexEncode(peers_[0]), b = base::HexEncode(peers_[1]), c = base::HexEncode(peers_[2]);
  // update_only does not create.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + a + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n"));
  EXPECT_EQ(Get(), "");
  ASSERT_FALSE(
      dev_->IpcSet("public_key=" + a + "\nallowed_ip=10.1.0.0/16\npublic_key=" + b + "\nallowed_ip=10.2.0.0/16\n"));
  // update_only on an existing peer applies; an allowed prefix moves to the peer that adds it.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + b + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n"));
  std::string g = Get();
  auto sec_a = g.substr(g.find("public_key=" + a));
  sec_a = sec_a.substr(0, sec_a.find("public_key=", 1));
  EXPECT_EQ(sec_a.find("allowed_ip=10.1.0.0/16"), std::string::npos) << g;
  // replace_allowed_ips clears, then lists.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + b + "\nreplace_allowed_ips=true\nallowed_ip=10.3.0.0/16\n"));
  g = Get();
  EXPECT_EQ(g.find("allowed_ip=10.2.0.0/16"), std::string::npos);
  EXPECT_NE(g.find("allowed_ip=10.3.0.0/16"), std::string::npos);
  // Removing one prefix with the "-" form.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + b + "\nallowed_ip=-10.3.0.0/16\n"));
  EXPECT_EQ(Get().find("allowed_ip=10.3.0.0/16"), std::string::npos);
  // remove, and keys after it are ignored.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + a + "\nremove=true\nallowed_ip=10.9.0.0/16\n"));
  EXPECT_EQ(Get().find(a), std::string::npos);
  // replace_peers leaves only the listed ones.
  ASSERT_FALSE(dev_->IpcSet("replace_peers=true\npublic_key=" + c + "\n"));
  g = Get();
  EXPECT_EQ(g.find(b), std::string::npos);
  EXPECT_NE(g.find(c), std::string::npos);
  // Our own public key as a peer is ignored.
  Key sk = GeneratePrivateKey();
  ASSERT_FALSE(dev_->IpcSet("private_key=" + base::HexEncode(sk) + "\npublic_key=" + base::HexEncode(PublicKeyOf(sk)) +
                            "\nallowed_ip=10.7.0.0/16\n"));
  EXPECT_EQ(Get().find(base::HexEncode(PublicKeyOf(sk))), std::string::npos);
  // An all-zero private key removes the identity.
  ASSERT_FALSE(dev_->IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(Get().find("private_key="), std::string::npos);
}

// Speaks the protocol over a connection, as wg(8) does.
std::string Exchange(Device& dev, const std::string& request) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread server([&dev, fd = sv[1]] { dev.IpcHandle(fd); });
  EXPECT_EQ(::write(sv[0], request.data(), request.size()), ssize_t(request.size()));
  ::shutdown(sv[0], SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(sv[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(sv[0]);
  server.join();
  return out;
}

TEST_F(UAPITest, Framing) {
  std::string a = base::HexEncode(peers_[0]);
  EXPECT_EQ(Exchange(*dev_, "set=1\npublic_key=" + a + "\nallowed_ip=10.1.0.0/16\n\n"), "errno=0\n\n");
  std::string got = Exchange(*dev_, "get=1\n\n");
  EXPECT_EQ(got.rfind("public_key=" + a + "\n", 0), 0u);
  EXPECT_EQ(got.substr(got.size() - 9), "errno=0\n\n");
  EXPECT_EQ(Exchange(*dev_, "set=1\nbogus=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(Exchange(*dev_, "set=1\nno equals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(Exchange(*dev_, "get=1\nX\n"), "errno=-22\n\n");
  EXPECT_EQ(Exchange(*dev_, "foo=1\n\n"), "") << "an unknown operation closes the connection";
  // Two operations on one connection.
  std::string two = Exchange(*dev_, "get=1\n\nget=1\n\n");
  EXPECT_EQ(two.find("errno=0\n\n"), two.size() / 2 - 9);
}

TEST(UAPIListenerTest, SocketFileAndPermissions) {
  testsupport::TempDir tmp("tvwguapi");  // short: a socket path has at most 107 bytes
  std::string dir = tmp.Path("wireguard");
  auto l = UAPIListener::Listen("utun42", dir);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/utun42.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second listener on a live socket is refused; names that would leave the directory too.
  EXPECT_FALSE(UAPIListener::Listen("utun42", dir).ok());
  EXPECT_FALSE(UAPIListener::Listen("../x", dir).ok());

  std::thread client([&] {
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir + "/utun42.sock";
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(c);
  });
  // The client's connection and the probe of the refused second Listen.
  for (int i = 0; i < 2; i++) {
    auto fd = (*l)->Accept();
    ASSERT_TRUE(fd.ok());
    ::close(*fd);
  }
  client.join();
  // Close wakes a blocked Accept and removes the file; a stale file is replaced on the next Listen.
  std::thread closer([&] { (*l)->Close(); });
  EXPECT_TRUE((*l)->Accept().error().Is(ErrorKind::kClosed));
  closer.join();
  EXPECT_NE(::access((dir + "/utun42.sock").c_str(), F_OK), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir + "/utun43.sock";
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);  // stale: nobody listens
  }
  auto l2 = UAPIListener::Listen("utun43", dir);
  EXPECT_TRUE(l2.ok());
  l2->reset();
  l->reset();
}

}  // namespace
}  // namespace tavren::wireguard
