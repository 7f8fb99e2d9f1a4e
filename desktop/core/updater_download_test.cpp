// The download task against a scripted HTTPS server on loopback: the progress sequence, cancelling
// mid-transfer, a wrong hash, a short body, a refused status, and the checks before anything starts.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/updater.h"
#include "desktop/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/raw_https_server.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Sha256Hex;
using testutil::WriteFile;
using testsupport::RawHead;
using testsupport::RawHttpsServer;

// A repeatable body of lower-case letters: indexes 0 to 4 give a, h, o, v, c. The pattern repeats
// after 26 bytes, and a test can compute the expected hash from the same string.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Collects the progress values and lets a test wait for one.
class Events {
 public:
  void Add(const UpdateProgress& p) {
    std::lock_guard g(mu_);
    list_.push_back(p);
    cv_.notify_all();
  }
  // Looks through the whole list on each wakeup, so a value that came before the call counts too.
  // Gives false after 20 seconds. The predicate runs under mu_ and must not call back into this
  // object.
  bool WaitFor(const std::function<bool(const UpdateProgress&)>& pred) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] {
      for (const auto& p : list_)
        if (pred(p)) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard g(mu_);
    list_.clear();
  }
  // Returns a copy, so a test can walk it while the download thread goes on adding.
  std::vector<UpdateProgress> All() {
    std::lock_guard g(mu_);
    return list_;
  }
  // Merges only equal neighbours: downloading, downloading, verifying, ready becomes three
  // entries, while a status that comes back later would be listed again.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& p : All()) {
      if (out.empty() || out.back() != p.status) out.push_back(p.status);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UpdateProgress> list_;
};

class UpdaterDownloadTest : public ::testing::Test {
 protected:
  // The updater goes first because its destructor joins the download thread, which may still be
  // using the server, the events and the clock.
  void TearDown() override {
    updater_.reset();
    server_.reset();
  }

  // Builds a new server and an Updater that trusts its certificate. A test that calls this
  // repeatedly resets updater_ first, since server_ is replaced before the old updater would be.
  void Serve(RawHttpsServer::Handler h) {
    server_ = std::make_unique<RawHttpsServer>(std::move(h));
    // The temporary stream closes at the end of the statement, so the PEM file is complete before
    // a download reads it.
    std::ofstream(tmp_ + "/ca.pem") << server_->CertificatePem();
    UpdaterOptions o;
    o.runner = runner_;
    // Records the command line instead of starting a program. It is called on the download thread,
    // hence the lock.
    o.starter = [this](const std::vector<std::string>& argv) {
      std::lock_guard g(mu_);
      started_.push_back(base::Join(argv, " "));
      return Error();
    };
    o.on_progress = [this](const UpdateProgress& p) {
      events_.Add(p);
      // The clock moves after the event is stored, so the next piece sees the step as elapsed
      // time. With a step of 0 the clock stands still and only a new percent can trigger a report.
      if (clockStep_.count() > 0) clock_.Advance(clockStep_);
    };
    o.tmpdir = tmp_;
    o.self_executable = "/usr/bin/Tavren";  // not inside a bundle
    o.ca_file = tmp_ + "/ca.pem";
    o.clock = &clock_;
    updater_ = std::make_unique<Updater>(o);
  }

  std::string Dir() const { return tmp_ + "/tavren-updates"; }
  // A folder that does not exist gives an empty list, just like an empty one, so tests that expect
  // no leftovers accept both.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(Dir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  // Must stay above tmp_, which is initialized from it.
  testsupport::TempDir dir_{"tavren-upd"};
  const std::string tmp_ = dir_.path();
  async::FakeClock clock_;
  std::chrono::milliseconds clockStep_{0};  // moved on after each progress value
  std::shared_ptr<sys::RecordingRunner> runner_ = std::make_shared<sys::RecordingRunner>();
  std::mutex mu_;
  std::vector<std::string> started_;
  Events events_;
  std::unique_ptr<RawHttpsServer> server_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterDownloadTest, ProgressSequenceThenVerifiedPackageIsRecordedAndOpened) {
  // 204923 bytes, not a multiple of 32768, so the last piece is a short one.
  const std::string body = Body(200 * 1024 + 123);
  Serve([&](const std::string&, const RawHttpsServer::Write& w) { w(RawHead(200, body.size()) + body); });
  std::string upper = base::ToLower(Sha256Hex(body));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Spaces around both values and an upper-case hash check that input is trimmed and compared
  // without regard to case.
  ASSERT_TRUE(updater_->StartAppUpdate(" " + server_->Url("/dl/Tavren-2.0.dmg") + " ", " " + upper + " ").ok());
  updater_->WaitIdle();

  auto ev = events_.All();
  EXPECT_THAT(events_.Statuses(), ::testing::ElementsAre("downloading", "verifying", "ready"));
  // The least possible is one connecting event, one piece, "verifying" and "ready".
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].message, "正在连接下载服务器...");
  EXPECT_EQ(ev[0].downloadedBytes, 0);
  int64_t last = 0;
  int lastPercent = -1;
  // Skips the connecting event at index 0 and the closing two, leaving just the pieces.
  for (size_t i = 1; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].message, "正在下载安装包...");
    EXPECT_EQ(ev[i].totalBytes, static_cast<int64_t>(body.size()));
    EXPECT_GT(ev[i].downloadedBytes, last);
    EXPECT_LE(ev[i].downloadedBytes - last, 32768) << "a piece larger than the buffer";
    // Percent is rounded down: 32768 of 204923 bytes is 15.99, reported as 15.
    EXPECT_EQ(ev[i].percent, static_cast<int>(ev[i].downloadedBytes * 100 / static_cast<int64_t>(body.size())));
    EXPECT_NE(ev[i].percent, lastPercent) << "the clock stands still: only a new percent sends an event";
    last = ev[i].downloadedBytes;
    lastPercent = ev[i].percent;
  }
  // The final piece is reported even with a still clock, because only the complete body reaches
  // 100 percent.
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));
  const std::string final = Dir() + "/Tavren-2.0.dmg";
  const auto& verifying = ev[ev.size() - 2];
  EXPECT_EQ(verifying.percent, 100);
  EXPECT_EQ(verifying.message, "正在校验安装包 SHA256...");
  const auto& ready = ev.back();
  EXPECT_EQ(ready.message, "下载完成，正在打开安装程序...");
  EXPECT_EQ(ready.filePath, final);
  EXPECT_EQ(ready.downloadedBytes, static_cast<int64_t>(body.size()));

  EXPECT_EQ(updater_->Downloaded(), std::make_pair(final, Sha256Hex(body)));  // recorded in lower case
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("Tavren-2.0.dmg"));
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(final.c_str(), &st), 0);
  // The mode the part file was created with survives the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Not running from a bundle: the verified disk image is handed to "open".
  std::lock_guard g(mu_);
  EXPECT_THAT(started_, ::testing::ElementsAre("/usr/bin/open " + final));
}

TEST_F(UpdaterDownloadTest, WithoutALengthPercentStaysZero) {
  const std::string body = Body(100 * 1024);
  Serve([&](const std::string&, const RawHttpsServer::Write& w) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Splits 102400 bytes into ten chunks of 10000 and one of 2400. Each is preceded by its size
    // in hexadecimal, 2710 for a full one.
    for (size_t off = 0; off < body.size(); off += 10000) {
      std::string piece = body.substr(off, 10000);
      char len[16];
      std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
      out += len + piece + "\r\n";
    }
    // The zero-sized chunk marks the end of the body, which is how the client knows it is complete
    // without a length.
    w(out + "0\r\n\r\n");
  });
  ASSERT_TRUE(updater_->StartAppUpdate(server_->Url("/pkg/"), Sha256Hex(body)).ok());
  updater_->WaitIdle();
  auto ev = events_.All();
  std::vector<UpdateProgress> downloading;
  for (const auto& p : ev)
    if (p.status == "downloading" && p.downloadedBytes > 0) downloading.push_back(p);
  // The clock does not move and the percent stays 0: only the first piece reports.
  ASSERT_EQ(downloading.size(), 1u);
  EXPECT_EQ(downloading[0].percent, 0);
  EXPECT_EQ(downloading[0].totalBytes, 0);

  // With 150 ms passing after each report, every further piece reports again.
  events_.Clear();
  // Changed only after WaitIdle, because the download thread reads this value without a lock.
  clockStep_ = UpdaterTiming::kProgressInterval;
  ASSERT_TRUE(updater_->StartAppUpdate(server_->Url("/pkg/"), Sha256Hex(body)).ok());
  updater_->WaitIdle();
  std::vector<int64_t> counts;
  for (const auto& p : events_.All())
    if (p.status == "downloading" && p.downloadedBytes > 0) counts.push_back(p.downloadedBytes);
  // Three full pieces cover 98304 bytes and leave 4096, so four is the minimum. Smaller pieces
  // only raise the count.
  EXPECT_GE(counts.size(), 4u);  // 100 KiB in pieces of at most 32 KiB, each one reported
  EXPECT_EQ(counts.back(), static_cast<int64_t>(body.size()));
  ev = events_.All();
  ASSERT_GE(ev.size(), 2u);
  // The refused install adds an "error" after "ready", which makes "ready" the last but one.
  const auto& ready = ev[ev.size() - 2];
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.filePath, Dir() + "/pkg");
  EXPECT_EQ(ready.totalBytes, 0);
  // A package that is not a disk image is never handed to "open".
  EXPECT_EQ(ev.back().status, "error");
  EXPECT_EQ(ev.back().message, "启动安装程序失败: 安装包不是磁盘镜像 (.dmg)，已拒绝打开");
  EXPECT_EQ(ev.back().filePath, Dir() + "/pkg");
  std::lock_guard g(mu_);
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdaterDownloadTest, CancelMidTransferReportsTheBytesAndLeavesNoPartFile) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const std::string first = Body(96 * 1024);
  Serve([&, released](const std::string&, const RawHttpsServer::Write& w) {
    // Announces 4 MiB but sends 96 KiB and then holds the connection, so the transfer cannot
    // finish by itself before the cancel.
    w(RawHead(200, 4 << 20) + first);
    released.wait();
  });
  const std::string url = server_->Url("/Tavren.dmg");
  // Any well-formed hash will do, as the transfer never gets as far as the comparison.
  ASSERT_TRUE(updater_->StartAppUpdate(url, std::string(64, 'a')).ok());
  // Waiting for the first bytes ensures that the part file exists, so the cancel takes the path
  // that has to remove it.
  ASSERT_TRUE(events_.WaitFor([](const UpdateProgress& p) { return p.downloadedBytes > 0; }));
  // A second start while one runs answers true and starts nothing.
  EXPECT_TRUE(*updater_->StartAppUpdate(url, std::string(64, 'b')));
  EXPECT_TRUE(updater_->CancelAppUpdate());
  // The wait ends while the server is still holding the answer, which shows that the cancel stops
  // the transfer and not the server.
  updater_->WaitIdle();
  release.set_value();

  auto ev = events_.All();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().status, "cancelled");
  EXPECT_EQ(ev.back().message, "已取消下载");
  EXPECT_GT(ev.back().downloadedBytes, 0);
  EXPECT_LE(ev.back().downloadedBytes, static_cast<int64_t>(first.size()));
  EXPECT_EQ(ev.back().totalBytes, 4 << 20);
  EXPECT_TRUE(DirEntries().empty());
  // Had the second start launched a task, the server would have seen another request.
  EXPECT_EQ(server_->Requests(), 1);
  EXPECT_EQ(updater_->Downloaded().first, "");
  EXPECT_TRUE(updater_->CancelAppUpdate());  // nothing runs: still fine
}

TEST_F(UpdaterDownloadTest, FailuresEndInAnErrorEventAndLeaveNothing) {
  const std::string body = Body(50 * 1024);
  struct Case {
    std::string name;
    std::function<void(const RawHttpsServer::Write&)> answer;
    std::string hash;
    // Only a prefix, because some messages end in error text from the HTTP client.
    std::string messagePrefix;
  } cases[] = {
      // clang-format off
      {"wrong hash", [&](const RawHttpsServer::Write& w) { w(RawHead(200, body.size()) + body); },
       Sha256Hex(body + "x"), "安装包 SHA256 校验失败，请重试"},
      {"short body", [&](const RawHttpsServer::Write& w) { w(RawHead(200, body.size() + 1000) + body); },
       Sha256Hex(body), "下载中断: "},
      {"404", [&](const RawHttpsServer::Write& w) { w(RawHead(404, 9) + "not found"); }, Sha256Hex(body),
       "下载服务器异常 (HTTP 404)"},
      {"500 empty", [&](const RawHttpsServer::Write& w) { w(RawHead(500, 0)); }, Sha256Hex(body),
       "下载服务器异常 (HTTP 500)"},
      {"redirect to http", [&](const RawHttpsServer::Write& w) {
         // The redirect is refused for its scheme before any piece arrives, so the event is the
         // plain download failure and not the interrupted one that the short body gives. Nothing
         // needs to listen at the target.
         w("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/x.dmg\r\nContent-Length: 0\r\n\r\n");
       }, Sha256Hex(body), "下载失败: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the closing event of the case before could be taken for this one's.
    events_.Clear();
    Serve([&c](const std::string&, const RawHttpsServer::Write& w) { c.answer(w); });
    ASSERT_TRUE(updater_->StartAppUpdate(server_->Url("/Tavren.dmg"), c.hash).ok());
    updater_->WaitIdle();
    auto ev = events_.All();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().status, "error");
    EXPECT_TRUE(base::HasPrefix(ev.back().message, c.messagePrefix)) << ev.back().message;
    EXPECT_TRUE(DirEntries().empty());
    EXPECT_EQ(updater_->Downloaded().first, "");
    // Ends the old updater before the next round replaces the server and rewrites the certificate
    // file.
    updater_.reset();
  }
}

TEST_F(UpdaterDownloadTest, UnreachableServerIsADownloadFailure) {
  // The server is never contacted; the call is needed for the Updater it builds.
  Serve([](const std::string&, const RawHttpsServer::Write&) {});
  const std::string url = "https://127.0.0.1:1/Tavren.dmg";  // nothing listens on port 1
  ASSERT_TRUE(updater_->StartAppUpdate(url, std::string(64, 'a')).ok());
  updater_->WaitIdle();
  auto ev = events_.All();
  // Just the connecting event and the failure, as no piece was received.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].status, "error");
  EXPECT_TRUE(base::HasPrefix(ev[1].message, "下载失败: ")) << ev[1].message;
}

// Covers an empty address, a plain http one, and hashes that are missing, one digit short, or of
// the right length with a letter outside the hexadecimal range. Each must come back as the call's
// own error, not as an event.
TEST_F(UpdaterDownloadTest, BadInputIsRefusedBeforeAnythingStarts) {
  Serve([](const std::string&, const RawHttpsServer::Write&) {});
  struct Case {
    std::string url, hash, error;
  } cases[] = {
      // clang-format off
      {"", std::string(64, 'a'), "下载地址为空"},
      {"http://127.0.0.1/x.dmg", std::string(64, 'a'), "非法的更新包下载地址"},
      {server_->Url("/x.dmg"), "", "更新包缺少有效的 64 位 SHA256 校验值，已拒绝下载安装"},
      {server_->Url("/x.dmg"), std::string(63, 'a'), "更新包缺少有效的 64 位 SHA256 校验值，已拒绝下载安装"},
      {server_->Url("/x.dmg"), std::string(63, 'a') + "z", "更新包缺少有效的 64 位 SHA256 校验值，已拒绝下载安装"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = updater_->StartAppUpdate(c.url, c.hash);
    ASSERT_FALSE(r.ok()) << c.url << " " << c.hash;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Returns at once when no task was started; had one been, its events would be complete before
  // the checks below.
  updater_->WaitIdle();
  EXPECT_TRUE(events_.All().empty());
  EXPECT_EQ(server_->Requests(), 0);
}

}  // namespace
}  // namespace tavren::desktop
