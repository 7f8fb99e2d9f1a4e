/*
 * Checks the logger from the formatted line down to the ring buffer's ids. Most logger tests use
 * Captured, which joins a fixed clock, a private ring and an output that collects lines, so whole
 * lines can be compared exactly. The ring buffer tests push entries directly and compare ids,
 * which start at 1 in a new ring. The process-wide test works on state shared by the whole binary
 * and has to put the output back.
 */
#include "daemon/internal/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <regex>

#include <nlohmann/json.hpp>

using namespace tavren::logger;
using ::testing::ElementsAre;

namespace {

// Built from local time because text lines print local time; the expected strings then hold in
// whatever zone the test runs.
std::chrono::system_clock::time_point FixedTime() {
  // 2026-12-17 04:05:06.5 local time
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  // The half second shows up as ".5" in JSON times, while text lines drop it.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(500);
}

// The output callback captures this and the logger keeps a pointer to ring, so the object must
// stay where it was built and outlive any use of its logger.
struct Captured {
  std::vector<std::string> lines;
  LogRingBuffer ring{1000};
  std::shared_ptr<Logger> logger;
  explicit Captured(bool json = false) {
    Logger::Options o;
    o.json = json;
    o.now = FixedTime;
    o.ring = &ring;
    o.output = FuncOutput([this](std::string_view l) {
      lines.emplace_back(l);
      return tavren::Error();
    });
    logger = std::make_shared<Logger>(std::move(o));
  }
};

std::vector<int64_t> Ids(const std::vector<LogEntry>& es) {
  std::vector<int64_t> out;
  for (const auto& e : es) out.push_back(e.ID);
  return out;
}

}  // namespace

TEST(LoggerTest, TextLineFormat) {
  Captured c;
  // With no arguments the text skips Sprintf, so the lone "%" survives.
  c.logger->Info("100%");
  c.logger->Warn("peer %s rtt %v", "site-1", std::chrono::milliseconds(1500));
  c.logger->Debug("d");
  c.logger->Error("token:abc failed");
  EXPECT_THAT(c.lines,
              ElementsAre("INFO: 2026/12/17 04:05:06 100%\n", "WARN: 2026/12/17 04:05:06 peer site-1 rtt 1.5s\n",
                          "DEBUG: 2026/12/17 04:05:06 d\n", "ERROR: 2026/12/17 04:05:06 token:[REDACTED] failed\n"));
  // A limit below 1 asks for everything, oldest first, so index 1 is the Warn record.
  auto entries = c.ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].Level, "warn");
  EXPECT_EQ(entries[1].Message, "peer site-1 rtt 1.5s");
  EXPECT_EQ(entries[3].Message, "token:[REDACTED] failed");
}

TEST(LoggerTest, OutsideTextCannotForgeLines) {
  // A request path or an endpoint from outside with a line feed stays on its own line, in the output
  // and in the ring buffer that the log export prints line by line; the format's own trailing line
  // feed is not doubled.
  Captured c;
  // The argument carries a line feed, a carriage return and an escape character. All three must
  // come out as visible text, leaving one real line feed at the end.
  c.logger->Warn("Rejected request %s", "/x\nINFO: 2026/12/17 04:05:06 forged\r\x1b[2K");
  // This line feed ends the message, so it is trimmed before escaping; otherwise the line would
  // end in a visible "\n".
  c.logger->Info("Started monitoring peer %d\n", 3);
  EXPECT_THAT(c.lines, ElementsAre("WARN: 2026/12/17 04:05:06 Rejected request /x\\nINFO: 2026/12/17 04:05:06 "
                                   "forged\\r\\x1b[2K\n",
                                   "INFO: 2026/12/17 04:05:06 Started monitoring peer 3\n"));
  auto entries = c.ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message.find('\n'), std::string::npos);
}

TEST(LoggerTest, LevelFilterDropsBeforeFormatting) {
  Captured c;
  c.logger->SetLevel(LogLevel::Warn);
  c.logger->Debug("x");
  c.logger->Info("y %d", 1);
  c.logger->Warn("w");
  EXPECT_THAT(c.lines, ElementsAre("WARN: 2026/12/17 04:05:06 w\n"));
  // A filtered record must be missing from the ring as well as from the output.
  EXPECT_EQ(c.ring.GetRecent(0, "").size(), 1u);
  c.logger->SetLevel(LogLevel::Fatal);
  // Error maps to 8 and the threshold is now 12, so only Fatal passes.
  EXPECT_FALSE(c.logger->Enabled(LogLevel::Error));
  EXPECT_TRUE(c.logger->Enabled(LogLevel::Fatal));
}

TEST(LoggerTest, SetOutputKeepsLevelAndFormat) {
  // JSON is chosen here because text is the default: a format lost in the swap would show as a
  // parse failure below.
  Captured c(true);
  c.logger->SetLevel(LogLevel::Info);
  std::vector<std::string> second;
  c.logger->SetOutput(FuncOutput([&](std::string_view l) {
    second.emplace_back(l);
    return tavren::Error();
  }));
  c.logger->Debug("hidden");
  c.logger->Info("shown");
  // The swap came before the first record, so the original output must have received nothing.
  EXPECT_TRUE(c.lines.empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(second[0])["msg"], "shown");
}

TEST(LoggerTest, JSONFormat) {
  Captured c(true);
  c.logger->Info("hello \"%s\"", "w");
  // Log at Fatal writes the record and returns; it is Fatal() that ends the process.
  c.logger->Log(LogLevel::Fatal, "bye {\"secret\": \"x\"}");
  ASSERT_EQ(c.lines.size(), 2u);
  std::string want_time = FormatRFC3339Nano(FixedTime());
  EXPECT_EQ(c.lines[0], "{\"time\":\"" + want_time + "\",\"level\":\"INFO\",\"msg\":\"hello \\\"w\\\"\"}\n");
  auto j = nlohmann::json::parse(c.lines[1]);
  EXPECT_EQ(j["level"], "FATAL");
  // Redaction also drops the space after the colon, so the expected text differs from the input in
  // more than the value.
  EXPECT_EQ(j["msg"], "bye {\"secret\":\"[REDACTED]\"}");
  // The offset depends on the machine's zone, so the pattern accepts "Z" as well as a numeric
  // offset.
  EXPECT_TRUE(std::regex_match(want_time, std::regex(R"(2026-12-17T04:05:06\.5(Z|[+-]\d\d:\d\d))"))) << want_time;
  // Nothing enters the ring buffer in JSON format.
  EXPECT_TRUE(c.ring.GetRecent(0, "").empty());
}

TEST(LoggerTest, RFC3339NanoDropsTrailingZeros) {
  auto t = std::chrono::system_clock::from_time_t(1797480000);
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2026-12-17T04:00:00Z");
  // 120000 ns is ".000120000" before trimming: the leading zeros must stay and the trailing ones
  // go. Adding nanoseconds to a system_clock time compiles only where that clock ticks at least
  // that finely.
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::nanoseconds(120000), true), "2026-12-17T04:00:00.00012Z");
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::nanoseconds(1), true), "2026-12-17T04:00:00.000000001Z");
}

TEST(LoggerTest, FatalWritesLineAndExitsWithOne) {
  // The statement runs in a child process, and EXPECT_EXIT matches what the child wrote to stderr.
  // Lines collected in the child's memory would not reach the parent, hence the output that writes
  // to stderr.
  EXPECT_EXIT(
      {
        Captured c;
        c.logger->SetOutput(FuncOutput([](std::string_view l) {
          std::fwrite(l.data(), 1, l.size(), stderr);
          return tavren::Error();
        }));
        c.logger->SetLevel(LogLevel::Fatal);
        c.logger->Fatal("Failed to initialize client: %v", "boom");
      },
      ::testing::ExitedWithCode(1), "^FATAL: 2026/12/17 04:05:06 Failed to initialize client: boom\n$");
}

TEST(LoggerTest, WireGuardAdapter) {
  Captured c;
  auto wg = c.logger->GetWireGuardLogger();
  // Dropped because the format contains the keep-alive text; the arguments are not looked at.
  wg.Verbosef("%v - Sending keepalive packet", "peer(abc)");
  wg.Verbosef("%v - Received handshake response", "peer(abc)");
  wg.Errorf("Failed to send data packet: %v", "x");
  wg.Verbosef("no args 100%");
  // A finished line has no separate format, so here the filter looks at the line itself. Four of
  // the six calls are left.
  wg.VerboseLine("peer(x) - Sending keepalive packet");
  wg.ErrorLine("line 100%");
  EXPECT_THAT(c.lines, ElementsAre("DEBUG: 2026/12/17 04:05:06 wireguard: peer(abc) - Received handshake response\n",
                                   "ERROR: 2026/12/17 04:05:06 wireguard: Failed to send data packet: x\n",
                                   "DEBUG: 2026/12/17 04:05:06 wireguard: no args 100%\n",
                                   "ERROR: 2026/12/17 04:05:06 wireguard: line 100%\n"));
}

TEST(LogRingBufferTest, WrapsAndKeepsNewest) {
  LogRingBuffer ring(1000);
  // One push more than the capacity overwrites exactly the oldest entry, so the ids left are 2 to
  // 1001.
  for (int i = 0; i < 1001; ++i) ring.Push("info", "m" + std::to_string(i + 1));
  auto all = ring.GetRecent(0, "");
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.front().Message, "m2");
  EXPECT_EQ(all.back().ID, 1001);
  // A negative limit and one above the count both mean all entries.
  EXPECT_EQ(ring.GetRecent(-3, "all").size(), 1000u);
  EXPECT_EQ(ring.GetRecent(5000, "").size(), 1000u);
}

// Thirty pushes into a ring of 100 never wrap, so each id equals the loop counter in fill and the
// expected ids can be read off directly. With 8 errors they sit at 3, 6, up to 24, and a limit of
// 5 keeps 12 to 24. The upper-case "ERROR" and "ALL" match nothing because levels are compared
// exactly.
TEST(LogRingBufferTest, LevelFilterAndLimit) {
  struct Case {
    int errors;
    int limit;
    const char* level;
    std::vector<int64_t> want;
  };
  // Entries: 10 info lines, with "error" at ids 3, 6, 9, ... (every third) up to `errors` of them.
  auto fill = [](LogRingBuffer& r, int errors) {
    int made = 0;
    for (int id = 1; id <= 30; ++id) {
      bool err = id % 3 == 0 && made < errors;
      // Adds 1 for an error and 0 otherwise, so once `errors` of them are made, later multiples of
      // three become info.
      made += err;
      r.Push(err ? "error" : "info", "x");
    }
  };
  Case cases[] = {
      // clang-format off
      {3, 5, "error", {3, 6, 9}},
      {8, 5, "error", {12, 15, 18, 21, 24}},
      {3, 2, "error", {6, 9}},
      {3, 0, "ERROR", {}},
      {3, 0, "ALL", {}},
      {3, 3, "all", {28, 29, 30}},
      {3, 2, "", {29, 30}},
      {0, 0, "warn", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    LogRingBuffer ring(100);
    fill(ring, c.errors);
    EXPECT_EQ(Ids(ring.GetRecent(c.limit, c.level)), c.want) << c.level << " " << c.limit;
  }
}

TEST(LogRingBufferTest, IdsContinueAfterClearAndMessagesAreRedacted) {
  LogRingBuffer ring(3);
  ring.Push("info", "a");
  ring.Push("info", "b");
  ring.Clear();
  EXPECT_TRUE(ring.GetRecent(0, "").empty());
  ring.Push("warn", "url ?token=abc&x=1");
  auto es = ring.GetRecent(0, "");
  ASSERT_EQ(es.size(), 1u);
  // Ids 1 and 2 went to the cleared entries, and the count goes on from there.
  EXPECT_EQ(es[0].ID, 3);
  EXPECT_EQ(es[0].Message, "url ?token=[REDACTED]&x=1");
  // This conversion goes through to_json for LogEntry.
  nlohmann::json j = es[0];
  EXPECT_EQ(j["id"], 3);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_TRUE(j["timestamp"].is_string());
}

// Relies on the shared logger using text format, which NewLogger reads from the environment, and
// on a level that lets INFO through; in JSON format the global ring would stay empty.
TEST(LoggerTest, ProcessWideLoggerFeedsGlobalRing) {
  std::vector<std::string> lines;
  SetOutput(FuncOutput([&](std::string_view l) {
    lines.emplace_back(l);
    return tavren::Error();
  }));
  // The global ring may hold entries from earlier in the process.
  ClearLogs();
  Info("global %d", 7);
  // The callback refers to the local vector while the logger lives on, so it is replaced before
  // the ASSERT lines, which may return early.
  SetOutput(StdoutOutput());
  ASSERT_EQ(lines.size(), 1u);
  auto es = GetRecentLogs(1, "");
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Message, "global 7");
  EXPECT_EQ(&GetLogger(), &Init());
}

TEST(LoggerTest, ConcurrentLoggingWhileOutputIsSwapped) {
  // The handler's mutex is not enough here: each SetOutput creates a handler with its own mutex,
  // so an old and a new one can call collect at the same time.
  std::mutex mu;
  std::vector<std::string> lines;
  auto collect = FuncOutput([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
    return tavren::Error();
  });
  LogRingBuffer ring(10000);
  Logger::Options o;
  o.output = collect;
  o.ring = &ring;
  Logger logger(std::move(o));
  {
    // jthread joins in its destructor, so the end of this block waits for all five threads and
    // lines can then be read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger.Info("thread %d line %d", t, i);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger.SetOutput(collect);
    });
  }
  // Four threads with 200 records each: none may be lost or doubled across the 50 swaps.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::MatchesRegex("INFO: .* thread [0-3] line [0-9]+\n"));
  auto entries = ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 800u);
  // The old and new handlers share one ring, whose own lock keeps the ids in step with the slots.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].ID, static_cast<int64_t>(i + 1));
}
