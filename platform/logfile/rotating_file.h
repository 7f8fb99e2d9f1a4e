// A log file that rotates itself by size. When a write would take the file past its maximum size,
// the file is renamed to "<name>-<UTC time>.<ext>" (time as 2006-01-02T15-04-05.000) and a new one is
// started. Old backups beyond the kept count or older than the maximum age are removed, and, when
// asked, backups are gzip-compressed to "<backup>.gz". Removal and compression run on a worker thread
// of the writer so that a rotation never holds a logging caller for long.
//
// New files are created with mode 0600: log lines can carry host names and addresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/async/clock.h"
#include "platform/base/error.h"

namespace tavren::logfile {

struct Options {
  std::string filename;
  int max_size_mb = 10;   // <= 0: 100 MB
  int max_backups = 3;    // <= 0: keep every backup (subject to max_age_days)
  int max_age_days = 7;   // <= 0: no age limit
  bool compress = false;  // gzip rotated files
  // Size limit in bytes; when non-zero it replaces max_size_mb (tests use small sizes).
  int64_t max_size_bytes = 0;
  // Wall clock for backup names and ages; the real clock when null.
  async::Clock* clock = nullptr;
};

class RotatingFile {
 public:
  explicit RotatingFile(Options opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data, rotating first when it would not fit. A single write larger than the maximum size
  // is an error. Thread-safe.
  Error Write(std::string_view data);
  // Starts a new file now (the current one becomes a backup).
  Error Rotate();
  // Closes the file and waits for pending compression and removal.
  Error Close();
  // Waits until pending compression and removal are done.
  void WaitIdle();

  const std::string& filename() const { return opts_.filename; }
  int64_t max_size() const;

 private:
  Error OpenExistingOrNew(size_t write_len);
  Error OpenNew();
  Error RotateLocked();
  std::chrono::system_clock::time_point Now() const;
  void StartMill();
  void MillLoop(std::stop_token st);
  void MillOnce();

  Options opts_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex millMu_;  // guards millPending_ and millBusy_; taken after mu_ never before it
  std::condition_variable_any millCv_;
  std::condition_variable idleCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  std::jthread mill_;
};

// The backup name for a file rotated at time t: "<dir>/<base>-<2006-01-02T15-04-05.000>.<ext>" (UTC).
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

// gzip-compresses src into dst (created 0600), then removes src.
Error CompressFile(const std::string& src, const std::string& dst);

}  // namespace tavren::logfile
