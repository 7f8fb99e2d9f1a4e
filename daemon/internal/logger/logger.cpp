/*
 * Turns log records into lines on an output and, in text format, into entries of a ring buffer. A
 * record enters at Logger::Write, which picks the current handler and calls it after letting go of
 * the logger's lock; the handler redacts and formats the text and passes it to its Output. Levels
 * are filtered before that point, so whatever reaches Write is emitted. Swapping the output
 * replaces the whole handler, while the level lives outside it and survives the swap. The
 * package-level logging calls go through Init, which builds the shared logger on first use.
 */
#include "daemon/internal/logger/logger.h"

#include "platform/base/redact.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/guard.h"
#include "platform/base/json.h"

namespace tavren::logger {

using tavren::base::Error;  // the free function template Error() hides the type in this namespace

namespace {

// Writes to descriptor 1 directly, so lines do not pass through the stdio buffer of stdout.
class StdoutWriter final : public Output {
 public:
  base::Error Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(1, line.data(), line.size());
      // A signal can interrupt the call before a byte is written; the same bytes are then tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::KindErrorf(ErrorKind::kIO, "write stdout: %s", std::strerror(errno));
      // write(2) may accept fewer bytes than asked, for example 10 of 40; the loop goes on with
      // the other 30.
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

class FuncWriter final : public Output {
 public:
  // fn must hold a callable: calling an empty std::function throws std::bad_function_call.
  explicit FuncWriter(std::function<base::Error(std::string_view)> fn) : fn_(std::move(fn)) {}
  base::Error Write(std::string_view line) override { return fn_(line); }

 private:
  std::function<base::Error(std::string_view)> fn_;
};

class TeeWriter final : public Output {
 public:
  TeeWriter(std::shared_ptr<Output> a, std::shared_ptr<Output> b) : a_(std::move(a)), b_(std::move(b)) {}
  base::Error Write(std::string_view line) override {
    // A sink that cannot write must not keep the line from the other one.
    if (a_) (void)a_->Write(line);
    // Either half may be null and is then skipped. With no second output the result is an empty
    // error, even when the first one failed.
    return b_ ? b_->Write(line) : base::Error();
  }

 private:
  std::shared_ptr<Output> a_, b_;
};

// Each name covers the range from its threshold up to the next, so 5 is still WARN and -1 is
// already DEBUG.
const char* SeverityName(int severity) {
  if (severity >= 12) return "FATAL";
  if (severity >= 8) return "ERROR";
  if (severity >= 4) return "WARN";
  if (severity >= 0) return "INFO";
  return "DEBUG";
}

// One match among the three variables is enough: LOG_FORMAT=text does not stop
// CLIENT_LOG_FORMAT=json from choosing JSON.
bool EnvWantsJSON() {
  for (const char* name : {"LOG_FORMAT", "CLIENT_LOG_FORMAT", "TAVREN_LOG_FORMAT"}) {
    const char* v = std::getenv(name);
    if (v && base::EqualFold(v, "json")) return true;
  }
  return false;
}

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r variant fills the caller's tm. localtime() shares one static result between threads,
  // and the mutex of a single handler would not protect that.
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

int ToSlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return -4;
    case LogLevel::Info: return 0;
    case LogLevel::Warn: return 4;
    case LogLevel::Error: return 8;
    case LogLevel::Fatal: return 12;
  }
  return 0;
}

const char* LevelName(LogLevel level) { return SeverityName(ToSlogLevel(level)); }

std::shared_ptr<Output> StdoutOutput() {
  // One shared instance for all callers; the initialization of a function-local static is
  // thread-safe.
  static const std::shared_ptr<Output> out = std::make_shared<StdoutWriter>();
  return out;
}
std::shared_ptr<Output> FuncOutput(std::function<base::Error(std::string_view)> fn) {
  return std::make_shared<FuncWriter>(std::move(fn));
}
std::shared_ptr<Output> TeeOutput(std::shared_ptr<Output> first, std::shared_ptr<Output> second) {
  return std::make_shared<TeeWriter>(std::move(first), std::move(second));
}

// Splits the time into whole seconds, which strftime prints, and a nanosecond rest, which is
// appended by hand because strftime has no field for it.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast truncates toward zero, so times before 1970 leave a negative rest. For -0.25 s,
  // secs is 0 and nanos -250000000; borrowing one second gives -1 and 750000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    // Padding to nine digits keeps the place value: 120000 ns becomes ".000120000", then ".00012".
    // The trimming loop must end at a non-zero digit, because nanos is not 0 here.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken out first so that division and remainder work on a positive number: -12600
    // s gives '-', 3 and 30, printed as "-03:30".
    if (off < 0) off = -off;
    char z[64];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// LogEntry.
void to_json(nlohmann::json& j, const LogEntry& e) {
  j = nlohmann::json{
      {"id", e.ID}, {"timestamp", FormatRFC3339Nano(e.Timestamp)}, {"level", e.Level}, {"message", e.Message}};
}

// ---- ring buffer ----

LogRingBuffer::LogRingBuffer(int capacity) : capacity_(capacity > 0 ? capacity : 1), entries_(capacity_) {}

// Redacts before taking the lock, which keeps that work out of the readers' way. Indexes are taken
// modulo capacity_, which the constructor raises to at least 1.
void LogRingBuffer::Push(std::string_view level, std::string_view message) {
  std::string redacted = base::RedactSensitive(message);
  std::unique_lock lk(mu_);
  // While there is room the slot after the newest entry is used; once full, the oldest one is
  // overwritten. With capacity 3 and start_ 0, the fourth push lands in slot 0 and start_ moves to
  // 1.
  LogEntry& slot = count_ < capacity_ ? entries_[(start_ + count_) % capacity_] : entries_[start_];
  // Taken under the exclusive lock, so ids rise in the same order as the slots. The first id is 1.
  slot.ID = seq_.fetch_add(1) + 1;
  slot.Timestamp = std::chrono::system_clock::now();
  slot.Level.assign(level);
  slot.Message = std::move(redacted);
  if (count_ < capacity_) ++count_;
  else start_ = (start_ + 1) % capacity_;
}

// The limit counts matching entries, not entries looked at. With errors at ids 3, 6 and 9 and a
// limit of 2, the walk collects 9 and 6 and the reverse copy returns 6, 9. The level is compared
// exactly, so "ERROR" does not match a stored "error".
std::vector<LogEntry> LogRingBuffer::GetRecent(int limit, std::string_view level) const {
  std::shared_lock lk(mu_);
  if (limit < 1 || limit > count_) limit = count_;
  const bool any = level.empty() || level == "all";
  // Walk newest to oldest so that only the kept entries are copied.
  std::vector<const LogEntry*> kept;
  for (int k = count_ - 1; k >= 0 && static_cast<int>(kept.size()) < limit; --k) {
    // The pointers kept here stay valid because the shared lock is held until the copies are made.
    const LogEntry& e = entries_[(start_ + k) % capacity_];
    if (any || e.Level == level) kept.push_back(&e);
  }
  std::vector<LogEntry> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

void LogRingBuffer::Clear() {
  std::unique_lock lk(mu_);
  // The old entries stay in their slots until overwritten, but with count_ at 0 no reader reaches
  // them. seq_ is left alone, so an id is not used twice.
  start_ = 0;
  count_ = 0;
}

std::shared_ptr<LogRingBuffer> NewLogRingBuffer(int capacity) { return std::make_shared<LogRingBuffer>(capacity); }

LogRingBuffer& GlobalRingBuffer() {
  // Allocated and not deleted, so no static destructor can take it from a thread that still logs
  // during exit.
  static LogRingBuffer* ring = new LogRingBuffer(1000);  // lives for the whole process
  return *ring;
}
void PushLog(std::string_view level, std::string_view message) { GlobalRingBuffer().Push(level, message); }
std::vector<LogEntry> GetRecentLogs(int limit, std::string_view level) {
  return GlobalRingBuffer().GetRecent(limit, level);
}
void ClearLogs() { GlobalRingBuffer().Clear(); }

// ---- handlers ----

class Handler {
 public:
  virtual ~Handler() = default;
  // severity is on the ToSlogLevel scale, not a LogLevel value. msg arrives unredacted, and calls
  // may come from several threads at once, so each handler does its own redaction and locking.
  virtual void Handle(int severity, std::chrono::system_clock::time_point t, const std::string& msg) = 0;
};

namespace {

class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<Output> out, LogRingBuffer* ring) : out_(std::move(out)), ring_(ring) {}
  void Handle(int severity, std::chrono::system_clock::time_point t, const std::string& msg) override {
    // Held across both the write and the push, so lines from this handler appear in the output in
    // the same order as their ids in the ring.
    std::lock_guard g(mu_);
    const char* name = SeverityName(severity);
    std::tm tm = LocalTm(t);
    char ts[64];
    std::snprintf(ts, sizeof ts, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Outside text inside the message can hold line feeds: escaped, it cannot forge a line of its own.
    // A trailing line feed of the format itself ends the line and is dropped.
    std::string_view body = msg;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string redacted = base::EscapeControl(base::RedactSensitive(body));
    std::string line;
    line.reserve(redacted.size() + 32);
    line += name;
    line += ": ";
    line += ts;
    line += ' ';
    line += redacted;
    line += '\n';
    (void)out_->Write(line);  // a failed write is not the caller's concern; the ring still gets it
    // Readers filter by the lower-case name, while the line itself carries the upper-case one. The
    // entry gets its own timestamp in Push, not t.
    std::string lower = base::ToLower(name);
    ring_->Push(lower, redacted);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Output> out_;
  LogRingBuffer* ring_;
};

// Has no ring, so JSON records leave no entries there. The object is put together by hand to keep
// the order time, level, msg; a default nlohmann::json object would sort its keys.
class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  void Handle(int severity, std::chrono::system_clock::time_point t, const std::string& msg) override {
    std::lock_guard g(mu_);
    auto str = [](const std::string& s) { return base::EncodeJSON(nlohmann::json(s)); };
    std::string line = "{\"time\":" + str(FormatRFC3339Nano(t)) + ",\"level\":" + str(SeverityName(severity)) +
                       ",\"msg\":" + str(base::RedactSensitive(msg)) + "}\n";
    // A log line that cannot be written has nowhere else to be reported.
    (void)out_->Write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Output> out_;
};

}  // namespace

// ---- Logger ----

Logger::Logger(Options opts)
    : opts_(std::move(opts)), levelVar_(std::make_shared<std::atomic<int64_t>>(ToSlogLevel(LogLevel::Debug))) {
  // Both defaults must be in place before MakeHandler runs, because the text handler stores the
  // ring pointer as it is.
  if (!opts_.output) opts_.output = StdoutOutput();
  if (!opts_.ring) opts_.ring = &GlobalRingBuffer();
  handler_ = MakeHandler(opts_.output);
}

Logger::~Logger() = default;

std::shared_ptr<Handler> Logger::MakeHandler(std::shared_ptr<Output> out) const {
  if (opts_.json) return std::make_shared<JSONHandler>(std::move(out));
  return std::make_shared<TextHandler>(std::move(out), opts_.ring);
}

// The copied shared_ptr keeps the handler alive if SetOutput replaces it meanwhile. A record
// already under way can therefore still reach the old output after SetOutput has returned.
void Logger::Write(LogLevel level, std::string message) {
  std::shared_ptr<Handler> h;
  {
    std::shared_lock lk(mu_);
    h = handler_;
  }
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  h->Handle(ToSlogLevel(level), now, message);
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  if (!output) output = StdoutOutput();
  // Built before the lock is taken, so loggers wait only for the swap. opts_.json does not change
  // after construction and can be read without the lock.
  auto h = MakeHandler(output);
  std::unique_lock lk(mu_);
  handler_ = std::move(h);
}

// The callbacks hold a plain this, so the Logger must outlive the returned object. verbose has no
// level check because Verbosef and VerboseLine ask verbose_enabled first; error checks for itself
// because Errorf and ErrorLine do not.
WireGuardLogger Logger::GetWireGuardLogger() {
  WireGuardLogger wl;
  wl.verbose = [this](std::string_view, const std::string& message) {
    Write(LogLevel::Debug, "wireguard: " + message);
  };
  wl.error = [this](std::string_view, const std::string& message) {
    if (Enabled(LogLevel::Error)) Write(LogLevel::Error, "wireguard: " + message);
  };
  wl.verbose_enabled = [this] { return Enabled(LogLevel::Debug); };
  return wl;
}

// ---- process-wide logger ----

namespace {
std::once_flag g_once;
std::shared_ptr<Logger>* g_holder = nullptr;  // never destroyed: threads may log during exit
Logger* g_logger = nullptr;
}  // namespace

std::shared_ptr<Logger> NewLogger() {
  Logger::Options o;
  o.json = EnvWantsJSON();
  return std::make_shared<Logger>(std::move(o));
}

// Any package-level call, even SetLevel, counts as the first one, so a logger of one's own has to
// be passed in before them.
Logger& Init(std::shared_ptr<Logger> l) {
  std::call_once(g_once, [&] {
    g_holder = new std::shared_ptr<Logger>(l ? std::move(l) : NewLogger());
    // Set before the guard report is installed, since that callback captures nothing and reads
    // g_logger.
    g_logger = g_holder->get();
    // What a thread entry or a handler caught goes into the log like any other failure.
    base::SetGuardReport([](std::string_view where, std::string_view what) {
      g_logger->Error("Recovered from exception in %s: %s", std::string(where), std::string(what));
    });
  });
  return *g_logger;
}

Logger& GetLogger() { return Init(); }
void SetOutput(std::shared_ptr<Output> output) { Init().SetOutput(std::move(output)); }
void SetLevel(LogLevel level) { Init().SetLevel(level); }
bool Enabled(LogLevel level) { return Init().Enabled(level); }
void Write(LogLevel level, std::string message) { Init().Write(level, std::move(message)); }

void Exit(int status) {
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // streams are flushed here.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tavren::logger
