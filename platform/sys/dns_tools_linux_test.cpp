// The Linux layer of scutil, dscacheutil and killall on a resolver file and a state folder of the
// test's own: what an override does to the resolver file, that taking it away gives the system's
// file back byte for byte (also a symbolic link, also when someone else rewrote the file meanwhile),
// and the texts scutil answers with.
#include "platform/sys/dns_tools_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/resolv_conf_linux.h"

namespace tavren::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOriginal = "# from DHCP\nsearch corp.example lan\nnameserver 192.168.1.1\nnameserver 2001:db8::53\n";
constexpr const char* kSetOverride =
    "open\nd.init\nd.add SupplementalMatchDomains * \"\"\nd.add SupplementalMatchDomainsNoSearch # 0\n"
    "d.add ServerAddresses * 100.97.0.1\nd.add ServerPort # 53\nset State:/Network/Service/Tavren-Override/DNS\nquit\n";
constexpr const char* kRemoveOverride = "open\nremove State:/Network/Service/Tavren-Override/DNS\nquit\n";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class DNSToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavren-dnstools-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::permissions(dir_, fs::perms::owner_all);
    fs::permissions(dir_ / "etc", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    paths_.resolv_conf = (dir_ / "etc/resolv.conf").string();
    paths_.state_folder = (dir_ / "state").string();
    runner_ = NewMacOSDNSToolRunner(nullptr, paths_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandOutput Script(const std::string& s) { return runner_->Run(Command{{"/usr/sbin/scutil"}, s, {}}); }

  fs::path dir_;
  DNSToolPaths paths_;
  std::shared_ptr<CommandRunner> runner_;
};

TEST_F(DNSToolsTest, OverridePointsTheResolverFileAtTheProxyAndRemovalRestoresIt) {
  Write(paths_.resolv_conf, kOriginal);
  ::chmod(paths_.resolv_conf.c_str(), 0640);

  auto set = Script(kSetOverride);
  ASSERT_EQ(set.exit_code, 0) << set.combined;
  EXPECT_FALSE(set.err);
  const std::string live = Read(paths_.resolv_conf);
  auto parsed = ParseResolvConf(live);
  EXPECT_EQ(parsed.nameservers, std::vector<std::string>{"100.97.0.1"});
  EXPECT_EQ(parsed.search, (std::vector<std::string>{"corp.example", "lan"}));
  EXPECT_EQ(Read(paths_.resolv_conf + ".tavren-saved"), kOriginal);
  // The store is root's alone.
  struct stat st {};
  ASSERT_EQ(::stat((paths_.state_folder + "/dynamic-store.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Publishing again (the same or another server) keeps the first saved copy.
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  EXPECT_EQ(Read(paths_.resolv_conf + ".tavren-saved"), kOriginal);

  auto show = Script("open\nshow State:/Network/Service/Tavren-Override/DNS\nquit\n");
  EXPECT_EQ(show.stdout_text,
            "<dictionary> {\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 100.97.0.1\n"
            "  }\n"
            "  ServerPort : 53\n"
            "  SupplementalMatchDomains : <array> {\n"
            "    0 : \n"
            "  }\n"
            "  SupplementalMatchDomainsNoSearch : 0\n"
            "}\n");

  auto removed = Script(kRemoveOverride);
  ASSERT_EQ(removed.exit_code, 0) << removed.combined;
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
  ASSERT_EQ(::stat(paths_.resolv_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(paths_.resolv_conf + ".tavren-saved"));
  EXPECT_EQ(Script("open\nshow State:/Network/Service/Tavren-Override/DNS\nquit\n").stdout_text, "  No such key\n");

  // Removing what is gone changes nothing and fails nothing.
  EXPECT_EQ(Script(kRemoveOverride).exit_code, 0);
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
}

TEST_F(DNSToolsTest, ReadingLeavesNoStateBehind) {
  Write(paths_.resolv_conf, kOriginal);
  EXPECT_EQ(runner_->Run({"/usr/sbin/scutil", "--dns"}).exit_code, 0);
  EXPECT_EQ(Script("open\nlist State:/Network/Service/Tavren-.*/DNS\nshow State:/Network/Global/IPv4\nquit\n").exit_code,
            0);
  EXPECT_FALSE(fs::exists(paths_.state_folder));
}

TEST_F(DNSToolsTest, ASymbolicLinkComesBackAsTheSameLink) {
  Write(dir_ / "etc/stub-resolv.conf", kOriginal);
  fs::create_symlink("stub-resolv.conf", paths_.resolv_conf);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  EXPECT_FALSE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_EQ(Read(dir_ / "etc/stub-resolv.conf"), kOriginal) << "the link's target is never written";
  ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
  ASSERT_TRUE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_EQ(fs::read_symlink(paths_.resolv_conf), "stub-resolv.conf");
}

TEST_F(DNSToolsTest, AFileSomeoneElseWroteMeanwhileWins) {
  Write(paths_.resolv_conf, kOriginal);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  const std::string dhcp = "nameserver 10.0.0.53\n";
  Write(paths_.resolv_conf, dhcp);
  ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
  EXPECT_EQ(Read(paths_.resolv_conf), dhcp);
  EXPECT_FALSE(fs::exists(paths_.resolv_conf + ".tavren-saved"));
}

TEST_F(DNSToolsTest, PrimaryServiceAndItsDNSComeFromTheSystemsFile) {
  Write(paths_.resolv_conf, kOriginal);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);  // the system's servers stay visible under an override
  auto out = Script("open\nshow State:/Network/Global/IPv4\nshow State:/Network/Service/resolvconf/DNS\nquit\n");
  EXPECT_EQ(out.stdout_text,
            "<dictionary> {\n"
            "  PrimaryService : resolvconf\n"
            "}\n"
            "<dictionary> {\n"
            "  SearchDomains : <array> {\n"
            "    0 : corp.example\n"
            "    1 : lan\n"
            "  }\n"
            "  ServerAddresses : <array> {\n"
            "    0 : 192.168.1.1\n"
            "    1 : 2001:db8::53\n"
            "  }\n"
            "}\n");
  auto refused = Script("open\nremove State:/Network/Global/IPv4\nquit\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.stderr_text, HasSubstr("kept by the system"));
}

TEST_F(DNSToolsTest, ListMatchesWholeKeys) {
  Write(paths_.resolv_conf, kOriginal);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  ASSERT_EQ(Script("open\nd.init\nd.add ServerAddresses * 10.1.1.1\nd.add SupplementalMatchDomains * corp\n"
                   "set State:/Network/Service/Tavren-Other/DNS\nset State:/Network/Service/Other/DNS\nquit\n")
                .exit_code,
            0);
  EXPECT_EQ(Script("open\nlist State:/Network/Service/Tavren-.*/DNS\nquit\n").stdout_text,
            "  subKey [0] = State:/Network/Service/Tavren-Other/DNS\n"
            "  subKey [1] = State:/Network/Service/Tavren-Override/DNS\n");
  EXPECT_EQ(Script("list Nothing.*\n").stdout_text, "  no keys.\n");
  // A resolver for one domain only is no override of the system DNS.
  ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
}

TEST_F(DNSToolsTest, ScutilDNSPrintsTheSystemsAndTheStoredResolvers) {
  Write(paths_.resolv_conf, kOriginal);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  auto out = runner_->Run({"/usr/sbin/scutil", "--dns"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "DNS configuration\n\n"
            "resolver #1\n"
            "  search domain[0] : corp.example\n"
            "  search domain[1] : lan\n"
            "  nameserver[0] : 192.168.1.1\n"
            "  nameserver[1] : 2001:db8::53\n"
            "  flags    : Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n\n"
            "resolver #2\n"
            "  nameserver[0] : 100.97.0.1\n"
            "  port     : 53\n"
            "  flags    : Supplemental, Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n\n"
            "DNS configuration (for scoped queries)\n\n"
            "resolver #1\n"
            "  search domain[0] : corp.example\n"
            "  search domain[1] : lan\n"
            "  nameserver[0] : 192.168.1.1\n"
            "  nameserver[1] : 2001:db8::53\n"
            "  flags    : Scoped, Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n\n");
}

TEST_F(DNSToolsTest, CacheFlushesSucceedAndOtherLinesGoToTheFallback) {
  class Fallback : public CommandRunner {
   public:
    using CommandRunner::Run;
    CommandOutput Run(const Command& cmd) override {
      seen.push_back(cmd.argv);
      CommandOutput o;
      o.exit_code = 0;
      return o;
    }
    std::vector<std::vector<std::string>> seen;
  };
  auto fallback = std::make_shared<Fallback>();
  auto runner = NewMacOSDNSToolRunner(fallback, paths_);
  for (std::vector<std::string> argv : {std::vector<std::string>{"/usr/bin/dscacheutil", "-flushcache"},
                                        {"killall", "-HUP", "mDNSResponder"}}) {
    EXPECT_TRUE(IsMacOSDNSTool(argv));
    auto out = runner->Run(argv);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.err);
  }
  for (std::vector<std::string> argv : {std::vector<std::string>{"killall", "-TERM", "mDNSResponder"},
                                        {"killall", "Dock"},
                                        {"/usr/bin/dscacheutil", "-q", "host"},
                                        {"/sbin/ifconfig", "utun3", "up"}}) {
    EXPECT_FALSE(IsMacOSDNSTool(argv));
    runner->Run(argv);
    EXPECT_EQ(fallback->seen.back(), argv);
  }
  EXPECT_TRUE(fallback->seen.size() == 4u);
  EXPECT_EQ(runner->Run({"/usr/sbin/scutil", "--nwi"}).exit_code, 1);
}

TEST_F(DNSToolsTest, AStoreThatCannotBeWrittenFailsTheScript) {
  Write(paths_.resolv_conf, kOriginal);
  fs::create_directories(paths_.state_folder);
  fs::create_symlink("/etc/passwd", paths_.state_folder + "/dynamic-store.json");
  auto out = Script(kSetOverride);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err);
  EXPECT_THAT(out.stderr_text, HasSubstr("scutil: "));
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
}

}  // namespace
}  // namespace tavren::sys
