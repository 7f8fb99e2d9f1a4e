// The Linux layer of scutil, dscacheutil and killall on a resolver file and a run folder of the
// test's own, in a mount namespace of the test's own: what an override does to the resolver file
// (a file of the run folder mounted over it, the system's file never written), that taking it away
// gives the system's file back as it was (also a symbolic link, also when someone else rewrote or
// removed it meanwhile, also none where there was none), what a restart leaves, and the texts scutil
// answers with.
#include "platform/sys/dns_tools_linux.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/resolv_conf_linux.h"
#include "platform/sys/testing_mount_namespace.h"

namespace tavren::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOriginal =
    "# from DHCP\nsearch corp.example lan\nnameserver 192.168.1.1\nnameserver 2001:db8::53\n";
constexpr const char* kSetOverride =
    "open\nd.init\nd.add SupplementalMatchDomains * \"\"\nd.add SupplementalMatchDomainsNoSearch # 0\n"
    "d.add ServerAddresses * 100.97.0.1\nd.add ServerPort # 53\nset State:/Network/Service/Tavren-Override/DNS\nquit\n";
constexpr const char* kRemoveOverride = "open\nremove State:/Network/Service/Tavren-Override/DNS\nquit\n";

// A path that cannot be opened reads as the empty text, the same as an empty file.
// ARestartUndoesTheOverride relies on that for a link that leads nowhere.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Opening the stream truncates the file in place and follows links and mounts, so under an
// override the text lands in the mounted file, not in the one it covers. The temporary stream
// closes at the end of the statement, so the text is on disk before the next call.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// What an open descriptor of the file reads: the file itself, whatever is mounted over its name later.
std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // pread takes its own offset and leaves the descriptor's position alone, so each call reads from
  // the start.
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// Tells whether something is mounted directly on this name. The flags are 0, so links are followed
// and a link answers for its target; a missing file answers false.
bool MountRoot(const std::string& path) {
  struct statx sx {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Gives each test its own etc and run folders and a runner that works on them alone. Restart, Etc
// and MountRoot let a test compare the whole visible outcome, not only the text of the resolver
// file.
class DNSToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before anything that could mount. GTEST_SKIP returns from SetUp at once, so dir_
    // stays empty, which is how TearDown knows there is nothing to undo.
    if (!testing::EnterPrivateMountNamespace()) GTEST_SKIP() << "needs the right to mount (root)";
    // The process id and the test's name keep runs side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tavren-dnstools-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "run");
    // Modes are set explicitly (0711 here, 0755 for the two folders below) so that the umask of
    // whoever starts the test has no say in them.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* d : {"etc", "run"})
      fs::permissions(dir_ / d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    paths_.resolv_conf = (dir_ / "etc/resolv.conf").string();
    paths_.state_folder = (dir_ / "run/tavren-client").string();
    // With a null fallback, a line the runner does not carry out itself fails and cannot reach a
    // real tool of the machine.
    runner_ = NewMacOSDNSToolRunner(nullptr, paths_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; with an empty dir_ no path was set up.
    if (dir_.empty()) return;
    // Mounts must go before the folder does, because a name with a mount on it cannot be unlinked
    // (EBUSY). The loop peels off stacked mounts one at a time and ends at the first failure,
    // normally when none is left; 8 only bounds it.
    for (int i = 0; i < 8 && ::umount2(paths_.resolv_conf.c_str(), MNT_DETACH) == 0;) i++;
    fs::remove_all(dir_);
  }

  // The text becomes the tool's standard input, the way the daemon hands scutil its scripts.
  CommandOutput Script(const std::string& s) { return runner_->Run(Command{{"/usr/sbin/scutil"}, s, {}}); }
  // What a restart leaves: no mounts, an empty /run.
  void Restart() {
    // Unmounting comes first, so that the covered file shows again; the run folder then goes with
    // everything the runner kept in it. The etc folder is left as it is, since a disk survives a
    // restart.
    for (int i = 0; i < 8 && ::umount2(paths_.resolv_conf.c_str(), MNT_DETACH) == 0;) i++;
    fs::remove_all(paths_.state_folder);
  }
  // Every name under etc/ with what it is (regular file content, or "-> target").
  std::map<std::string, std::string> Etc() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(dir_ / "etc")) {
      // symlink_status looks at the entry itself, so a link is reported as a link even when its
      // target is missing. Comparing the whole map also catches any extra file left beside the
      // resolver file.
      out[e.path().filename()] =
          fs::is_symlink(e.symlink_status()) ? "-> " + fs::read_symlink(e.path()).string() : Read(e.path());
    }
    return out;
  }

  fs::path dir_;
  DNSToolPaths paths_;
  std::shared_ptr<CommandRunner> runner_;
};

// Walks one override through its whole life: set, replaced, shown, removed and removed again. The
// system's file has to come out as the same inode with the same mode and time.
TEST_F(DNSToolsTest, OverridePointsTheResolverFileAtTheProxyAndRemovalRestoresIt) {
  Write(paths_.resolv_conf, kOriginal);
  ::chmod(paths_.resolv_conf.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(paths_.resolv_conf.c_str(), &before), 0);
  // Opened before the override exists, this descriptor keeps reading the covered file while the
  // name already leads to the mounted one.
  int original = ::open(paths_.resolv_conf.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);

  auto set = Script(kSetOverride);
  ASSERT_EQ(set.exit_code, 0) << set.combined;
  EXPECT_FALSE(set.err);
  const std::string live = Read(paths_.resolv_conf);
  auto parsed = ParseResolvConf(live);
  EXPECT_EQ(parsed.nameservers, std::vector<std::string>{"100.97.0.1"});
  // Only the name servers are replaced. Losing the search list would break short names such as
  // "host" for "host.corp.example" while the override is in place.
  EXPECT_EQ(parsed.search, (std::vector<std::string>{"corp.example", "lan"}));
  EXPECT_TRUE(MountRoot(paths_.resolv_conf));
  EXPECT_EQ(ReadFd(original), kOriginal) << "the system's file is never written";
  EXPECT_EQ(Etc().size(), 1u) << "nothing is put beside the system's file";
  // The store is root's alone; the resolver file everyone's.
  struct stat st {};
  ASSERT_EQ(::stat((paths_.state_folder + "/dynamic-store.json").c_str(), &st), 0);
  // The modes differ on purpose: programs of any user must read the resolver file, while the store
  // is edited by root alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.resolv_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Publishing again (the same or another server) changes the mounted file; nothing is stacked.
  ASSERT_EQ(Script("open\nd.init\nd.add SupplementalMatchDomains * \"\"\nd.add ServerAddresses * 100.97.0.9\n"
                   "set State:/Network/Service/Tavren-Override/DNS\nquit\n")
                .exit_code,
            0);
  EXPECT_EQ(ParseResolvConf(Read(paths_.resolv_conf)).nameservers, std::vector<std::string>{"100.97.0.9"});
  // The name already leads to the override at the second publishing, so the search list has to
  // survive being carried over from one override to the next.
  EXPECT_EQ(ParseResolvConf(Read(paths_.resolv_conf)).search, (std::vector<std::string>{"corp.example", "lan"}));
  // Back to the first dictionary: the one just published had no ServerPort, and the answer
  // expected below shows port 53 again.
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);

  // Keys come back sorted by name, not in the order they were added. The empty match domain prints
  // as "0 : " with the space kept, so the expected text ends that line in a blank.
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
  EXPECT_FALSE(MountRoot(paths_.resolv_conf));
  ASSERT_EQ(::stat(paths_.resolv_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A copy with equal text would pass the comparison above but have another inode. The time below
  // likewise shows that nobody wrote to the file.
  EXPECT_EQ(st.st_ino, before.st_ino) << "the system's own file, not a copy";
  EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Once no override is left, its resolver file in the run folder is removed as well.
  EXPECT_FALSE(fs::exists(paths_.state_folder + "/resolv.conf"));
  EXPECT_EQ(Script("open\nshow State:/Network/Service/Tavren-Override/DNS\nquit\n").stdout_text, "  No such key\n");

  // Removing what is gone changes nothing and fails nothing.
  EXPECT_EQ(Script(kRemoveOverride).exit_code, 0);
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
  ::close(original);
}

TEST_F(DNSToolsTest, ReadingLeavesNoStateBehind) {
  Write(paths_.resolv_conf, kOriginal);
  EXPECT_EQ(runner_->Run({"/usr/sbin/scutil", "--dns"}).exit_code, 0);
  EXPECT_EQ(
      Script("open\nlist State:/Network/Service/Tavren-.*/DNS\nshow State:/Network/Global/IPv4\nquit\n").exit_code, 0);
  // Even the folder must not appear. Reading takes the store's lock without creating it, and a
  // missing folder counts as an empty store.
  EXPECT_FALSE(fs::exists(paths_.state_folder));
}

TEST_F(DNSToolsTest, ASymbolicLinkStaysTheSameLink) {
  Write(dir_ / "etc/stub-resolv.conf", kOriginal);
  // The target is relative to etc/, so a link put back with a resolved or absolute path would fail
  // the comparison further down.
  fs::create_symlink("stub-resolv.conf", paths_.resolv_conf);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  // The mount sits on what the link points to, so the link itself stays visible and unchanged
  // during the override.
  EXPECT_TRUE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_THAT(Read(paths_.resolv_conf), HasSubstr("nameserver 100.97.0.1\n"));
  ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
  ASSERT_TRUE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_EQ(fs::read_symlink(paths_.resolv_conf), "stub-resolv.conf");
  EXPECT_EQ(Read(dir_ / "etc/stub-resolv.conf"), kOriginal) << "the link's target is never written";
  EXPECT_FALSE(MountRoot(paths_.resolv_conf));
}

TEST_F(DNSToolsTest, AFileSomeoneElseWroteMeanwhileWins) {
  Write(paths_.resolv_conf, kOriginal);
  ASSERT_EQ(Script(kSetOverride).exit_code, 0);
  const std::string dhcp = "nameserver 10.0.0.53\n";
  Write(paths_.resolv_conf, dhcp);  // in place, as a DHCP client's shell script does
  ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
  // The text written under the override is newer than what the system had before, so it has to end
  // up in the system's own file and not vanish with the mount.
  EXPECT_EQ(Read(paths_.resolv_conf), dhcp);
  EXPECT_FALSE(MountRoot(paths_.resolv_conf));
}

// The resolver file removed while the override is in place: what the system had comes back when the
// override goes, and where it had no file none is left.
TEST_F(DNSToolsTest, RemovingTheResolverFileMeanwhileLosesNothing) {
  // One row per way of losing the file. Each row runs the same steps: before, set the override,
  // remove, take the override away, compare etc/ with want.
  struct Case {
    const char* name;
    std::function<void()> before;             // what the system has
    std::function<void()> remove;             // the removal while the override is in place
    std::map<std::string, std::string> want;  // etc/ afterwards
  };
  const std::string path = paths_.resolv_conf;
  const Case cases[] = {
      // clang-format off
      {"a file: it cannot be removed", [&] { Write(path, kOriginal); },
       [&] {
         const int rc = ::unlink(path.c_str());
         // errno is saved at once, because the expectation on the next line may run code that
         // changes it.
         const int e = errno;
         EXPECT_NE(rc, 0);
         EXPECT_EQ(e, EBUSY);
       },
       {{"resolv.conf", kOriginal}}},
      {"a file removed where the mount did not reach", [&] {
         // Mode 0604 is unusual on purpose: it can only come back if the mode was kept together
         // with the text.
         Write(path, kOriginal);
         ::chmod(path.c_str(), 0604);
       },
       [&] {
         // Unmounting first makes the unlink possible and hits the system's real file, as a
         // process would that does not see the mount. Nothing is left in etc/, so the text must be
         // restored from what was kept elsewhere.
         ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0);
         ASSERT_EQ(::unlink(path.c_str()), 0);
       },
       {{"resolv.conf", kOriginal}}},
      {"a link", [&] {
         Write(dir_ / "etc/stub-resolv.conf", kOriginal);
         // Unlinking removes only the link, never its target, so here the link has to be made
         // again while stub-resolv.conf stays as it was.
         fs::create_symlink("stub-resolv.conf", path);
       },
       [&] { ASSERT_EQ(::unlink(path.c_str()), 0); },
       {{"resolv.conf", "-> stub-resolv.conf"}, {"stub-resolv.conf", kOriginal}}},
      {"no file", [] {}, [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, {}},
      {"no file, nothing removed", [] {}, [] {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ASSERT_EQ(Script(kSetOverride).exit_code, 0);
    EXPECT_EQ(ParseResolvConf(Read(path)).nameservers, std::vector<std::string>{"100.97.0.1"});
    c.remove();
    auto removed = Script(kRemoveOverride);
    EXPECT_EQ(removed.exit_code, 0) << removed.combined;
    // Compares every name in etc/, so a leftover placeholder or a backup file fails the row just
    // as a lost file does.
    EXPECT_EQ(Etc(), c.want);
    EXPECT_FALSE(MountRoot(path));
    if (c.want.count("resolv.conf") && !fs::is_symlink(path)) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The expected mode is chosen by the words "did not reach" in the row's name, so renaming
      // that row changes what is checked. The 0644 of the other rows comes from creating the file
      // under the usual umask of 022.
      EXPECT_EQ(st.st_mode & 0777, std::string(c.name).find("did not reach") != std::string::npos ? 0604u : 0644u);
    }
    // Counts the entries of the run folder: dynamic-store.json and dynamic-store.lock make 2.
    // Anything the runner kept to restore the file or to mount must be gone by now.
    EXPECT_EQ(fs::exists(paths_.state_folder)
                  ? std::distance(fs::directory_iterator(paths_.state_folder), fs::directory_iterator{})
                  : 0,
              2)
        << "the store and its lock only";
    // Each row starts with an empty etc/, but the run folder is kept, so later rows also run on a
    // store that was used before.
    fs::remove_all(dir_ / "etc");
    fs::create_directories(dir_ / "etc");
  }
}

// A power loss with the override in place (daemon and watchdog gone together), then a restart: no
// mounts, an empty /run. The machine starts with what it had; where it had no file, the link left
// behind leads nowhere and goes with the next removal of the key (the daemon's cleanup at start).
TEST_F(DNSToolsTest, ARestartUndoesTheOverride) {
  for (bool hadFile : {true, false}) {
    SCOPED_TRACE(hadFile ? "a file" : "no file");
    if (hadFile) Write(paths_.resolv_conf, kOriginal);
    ASSERT_EQ(Script(kSetOverride).exit_code, 0);
    Restart();
    if (hadFile) {
      EXPECT_EQ(Etc(), (std::map<std::string, std::string>{{"resolv.conf", kOriginal}}));
    } else {
      // Read gives "" both for an empty file and for a link without a target; the target was in
      // the run folder that the restart emptied.
      EXPECT_EQ(Read(paths_.resolv_conf), "") << "a link that leads nowhere";
    }
    EXPECT_EQ(Script("open\nlist State:/Network/Service/Tavren-.*/DNS\nquit\n").stdout_text, "  no keys.\n");
    // The key is already gone with the store, yet the removal must still succeed and clear the
    // dead link; otherwise the machine would keep a resolver file that leads nowhere.
    ASSERT_EQ(Script(kRemoveOverride).exit_code, 0);
    const std::map<std::string, std::string> want =
        hadFile ? std::map<std::string, std::string>{{"resolv.conf", kOriginal}} : std::map<std::string, std::string>{};
    EXPECT_EQ(Etc(), want);
    fs::remove_all(dir_ / "etc");
    fs::create_directories(dir_ / "etc");
    // The list and the removal above may have made the folder again, so it is cleared for the
    // second round.
    fs::remove_all(paths_.state_folder);
  }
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
  // Keys answered from the resolver file are not in the store, so a script cannot remove them; it
  // ends with status 1.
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
  // The pattern has to cover the key from end to end: "Service/Other/DNS" is stored too but lacks
  // "Tavren-". The answer is sorted, so Tavren-Other comes before Tavren-Override although it was
  // set later.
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
  // The system's resolver comes first with the servers of the covered file, then the stored one,
  // marked Supplemental. Its empty match domain adds no domain line, and the scoped part repeats
  // the system's resolver only.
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
  // Records what reaches it and reports success, so a line handed on by mistake shows up in seen
  // and not as a failure.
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
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"/usr/bin/dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}}) {
    // The predicate and the runner are checked on the same lines, since a caller may ask the first
    // before using the second.
    EXPECT_TRUE(IsMacOSDNSTool(argv));
    auto out = runner->Run(argv);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.err);
  }
  // Near misses: the right program with another signal, process or option must not be taken for a
  // cache flush.
  for (std::vector<std::string> argv : {std::vector<std::string>{"killall", "-TERM", "mDNSResponder"},
                                        {"killall", "Dock"},
                                        {"/usr/bin/dscacheutil", "-q", "host"},
                                        {"/sbin/ifconfig", "utun3", "up"}}) {
    EXPECT_FALSE(IsMacOSDNSTool(argv));
    runner->Run(argv);
    EXPECT_EQ(fallback->seen.back(), argv);
  }
  // Exactly the four lines of the second loop; the two cache flushes must not have been passed on
  // as well.
  EXPECT_TRUE(fallback->seen.size() == 4u);
  // An unknown scutil option is refused here and not handed on: the fallback would have answered
  // 0.
  EXPECT_EQ(runner->Run({"/usr/sbin/scutil", "--nwi"}).exit_code, 1);
}

TEST_F(DNSToolsTest, AStoreThatCannotBeWrittenFailsTheScript) {
  Write(paths_.resolv_conf, kOriginal);
  fs::create_directories(paths_.state_folder);
  // A link where the store should be must not be followed. The tests run as root, so file
  // permissions alone would not stop a write through it.
  fs::create_symlink("/etc/passwd", paths_.state_folder + "/dynamic-store.json");
  auto out = Script(kSetOverride);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err);
  EXPECT_THAT(out.stderr_text, HasSubstr("scutil: "));
  // The resolver file stays untouched when the store cannot be kept; an override without its key
  // could not be found and removed later.
  EXPECT_EQ(Read(paths_.resolv_conf), kOriginal);
}

}  // namespace
}  // namespace tavren::sys
