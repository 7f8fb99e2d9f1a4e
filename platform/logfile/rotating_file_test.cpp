/*
 * Exercises rotation, backup limits, compression and concurrent writes on real files in a
 * temporary directory made for each test. Most tests use a 10-byte limit and a fake clock, so the
 * moment of rotation and the backup names are exact. Removal and compression run on a worker
 * thread, so directory contents are checked only after Close() or the destructor has waited for
 * it. An Error converts to true on failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "platform/logfile/rotating_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavren::logfile::Options;
using tavren::logfile::RotatingFile;

namespace {

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("logfile_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The backup count and age limits stay at their defaults of 3 and 7 days unless a test changes
  // them.
  Options Opts() {
    Options o;
    o.filename = (dir_ / "client.log").string();
    o.max_size_bytes = 10;
    o.clock = &clock_;
    return o;
  }
  // A set, because directory iteration has no fixed order.
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Gunzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    std::string out;
    char buf[256];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
  }

  fs::path dir_;
  tavren::async::FakeClock clock_;  // starts at 2026-01-01T00:00:00Z
};

TEST_F(RotatingFileTest, RotatesWhenAWriteWouldNotFit) {
  RotatingFile f(Opts());
  ASSERT_FALSE(f.Write("12345"));
  ASSERT_FALSE(f.Write("67890"));  // exactly full: no rotation yet
  // The backup is named after the moment of rotation, so 1.5 s past the start gives
  // "00-00-01.500".
  clock_.Advance(1500ms);
  ASSERT_FALSE(f.Write("abc"));
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(Names(), (std::set<std::string>{"client.log", "client-2026-01-01T00-00-01.500.log"}));
  EXPECT_EQ(Read(dir_ / "client.log"), "abc");
  EXPECT_EQ(Read(dir_ / "client-2026-01-01T00-00-01.500.log"), "1234567890");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "client.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, TooLargeWriteIsAnError) {
  RotatingFile f(Opts());
  // Eleven bytes, one more than an empty file may hold.
  auto err = f.Write("01234567890");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write length 11 exceeds maximum file size 10");
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndRotatesItWhenFull) {
  // Eight bytes already there plus one still fit, so the first object appends.
  std::ofstream(dir_ / "client.log") << "12345678";
  {
    RotatingFile f(Opts());
    ASSERT_FALSE(f.Write("9"));
  }
  EXPECT_EQ(Read(dir_ / "client.log"), "123456789");
  // This object learns the size of 9 from the file; 9 + 2 exceeds 10, so it rotates while opening.
  RotatingFile f(Opts());
  ASSERT_FALSE(f.Write("xy"));
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(Read(dir_ / "client.log"), "xy");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, KeepsOnlyMaxBackupsNewestFirst) {
  auto o = Opts();
  o.max_backups = 2;
  // Turns the age limit off, so the count alone decides.
  o.max_age_days = 0;
  RotatingFile f(o);
  for (int i = 0; i < 5; ++i) {
    // Each write fills the file exactly, so every write after the first rotates before it stores
    // its data.
    ASSERT_FALSE(f.Write(std::string(10, static_cast<char>('a' + i))));
    clock_.Advance(1s);
  }
  f.WaitIdle();
  EXPECT_FALSE(f.Close());
  // Rotations happened at +1s..+4s; the two newest backups hold "c" and "d".
  EXPECT_EQ(Names(), (std::set<std::string>{"client.log", "client-2026-01-01T00-00-03.000.log",
                                            "client-2026-01-01T00-00-04.000.log"}));
  EXPECT_EQ(Read(dir_ / "client-2026-01-01T00-00-04.000.log"), std::string(10, 'd'));
  EXPECT_EQ(Read(dir_ / "client.log"), std::string(10, 'e'));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  auto o = Opts();
  o.max_backups = 0;
  o.max_age_days = 1;
  // The clock stands at 2026-01-01T00:00, so the cutoff is 2025-12-31T00:00: this backup is a day
  // too old, the next one twelve hours inside the limit.
  std::ofstream(dir_ / "client-2025-12-30T00-00-00.000.log") << "old";
  std::ofstream(dir_ / "client-2025-12-31T12-00-00.000.log") << "young";
  std::ofstream(dir_ / "other.log") << "not ours";
  RotatingFile f(o);
  // There is no client.log yet, so nothing is renamed and no further backup appears.
  ASSERT_FALSE(f.Rotate());
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(Names(), (std::set<std::string>{"client.log", "client-2025-12-31T12-00-00.000.log", "other.log"}));
}

TEST_F(RotatingFileTest, CompressesBackups) {
  auto o = Opts();
  o.compress = true;
  o.max_backups = 1;
  RotatingFile f(o);
  ASSERT_FALSE(f.Write("first line"));
  clock_.Advance(1s);
  ASSERT_FALSE(f.Write("second"));
  // Lets the first backup become a .gz before the second rotation, so that the next pass has a
  // compressed file to remove.
  f.WaitIdle();
  clock_.Advance(1s);
  ASSERT_FALSE(f.Write("third line"));
  EXPECT_FALSE(f.Close());
  // The older compressed backup counts against max_backups and is gone.
  EXPECT_EQ(Names(), (std::set<std::string>{"client.log", "client-2026-01-01T00-00-02.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "client-2026-01-01T00-00-02.000.log.gz"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "client-2026-01-01T00-00-02.000.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The clock never advances, so both rotations want the same name; the second moves on by one
// millisecond.
TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  auto o = Opts();
  o.max_backups = 10;
  RotatingFile f(o);
  ASSERT_FALSE(f.Write("a"));
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("b"));
  ASSERT_FALSE(f.Rotate());
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNothing) {
  auto o = Opts();
  o.max_size_bytes = 1000;
  // 90 lines of 11 bytes fit in 1000, so the 1000 lines fill 12 files. The 11 backups stay well
  // below this limit and none is deleted.
  o.max_backups = 100;
  o.max_age_days = 0;
  o.clock = nullptr;
  {
    RotatingFile f(o);
    // Declared after f, so the threads are joined before f is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&f] {
        for (int i = 0; i < 250; ++i) ASSERT_FALSE(f.Write("0123456789\n"));
      });
    }
  }
  size_t total = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string s = Read(e.path());
    // A remainder would mean that a line was split between two files.
    EXPECT_EQ(s.size() % 11, 0u);
    total += s.size();
  }
  EXPECT_EQ(total, 4u * 250 * 11);
}

}  // namespace
