// The self-update: downloads a new version's disk image over https with progress events, checks its
// SHA-256, and installs it: attaches the image, checks the application bundle inside (structure and
// signature, the same signer as the running application), writes the installer script that waits for
// this process to end, replaces the bundle and starts the new version, and then ends the application.
//
// The macOS tool lines (hdiutil, codesign, open, /bin/sh with the script) are composed exactly and go
// through a sys::CommandRunner (waited for) or a Starter (not waited for); on Linux the update tool
// layer (update_tools_linux.h) carries out their meaning, tests use recording doubles.
//
// Threading: every public method may be called from any thread. One download task runs at a time on
// its own thread (owned and joined by the Updater); `mu_` guards the state below and is never held
// across I/O or a callback. Progress goes out through `on_progress` from the download thread; `quit` is
// called (from the installing thread) once the installer script runs. No exception leaves a method
// or the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/update_rules.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::desktop {

// Starts a program without waiting for it (standard streams on /dev/null).
using Starter = std::function<Error(const std::vector<std::string>& argv)>;
Starter NewProcessStarter();

struct UpdaterTiming {
  // At most one "downloading" event per change of percent or per this interval.
  static constexpr std::chrono::milliseconds kProgressInterval{150};
  // The installer waits for this process to end; the application ends this long after the start.
  static constexpr std::chrono::milliseconds kQuitDelay{500};
};

struct UpdaterOptions {
  // Runs hdiutil and codesign (waited for); null: the desktop platform runner.
  std::shared_ptr<sys::CommandRunner> runner;
  // Starts "open" and the installer script; null: NewProcessStarter (through the Linux layer).
  Starter starter;
  // Receives every "event:update-progress" value (not named emit: Qt defines that word).
  std::function<void(const UpdateProgress&)> on_progress;
  // Ends the application (on the UI thread); called about kQuitDelay after the installer started.
  std::function<void()> quit;
  // The environment's TMPDIR; nullopt: read from the environment.
  std::optional<std::string> tmpdir;
  // The running executable; "": the running program.
  std::string self_executable;
  // Trusted roots for the download (PEM file); "": the system's store. Tests use their own.
  std::string ca_file;
  async::Clock* clock = nullptr;  // null: the real clock
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  // Cancels a running download and waits for its task.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Checks the URL and hash and starts the download task; true also when one runs already.
  Result<bool> StartAppUpdate(const std::string& url, const std::string& sha256);
  // Cancels the running download, if any.
  bool CancelAppUpdate();
  // Installs the recorded, verified package; `path` ("" = the recorded one) must name it.
  Result<bool> InstallDownloadedUpdate(const std::string& path);

  // Waits until no download task runs (tests and shutdown).
  void WaitIdle();
  // The recorded package and hash ("" when none).
  std::pair<std::string, std::string> Downloaded();

  // ---- pieces, public for their tests ----
  void emitUpdateProgress(const std::string& status, int percent, int64_t downloaded, int64_t total,
                          const std::string& message, const std::string& path = "");
  void downloadAndVerifyUpdate(const async::Context& ctx, const std::string& url, const std::string& sha256);
  // Signature-verified flag, or the error the user sees.
  Result<bool> verifyMacAppBundle(const std::string& newBundle, const std::string& currentBundle);
  Error installMacDMGUpdate(const std::string& package);
  std::string currentBundle() const;
  std::string downloadDir() const;
  std::string tempDir() const;

 private:
  void Detach(const std::string& mountPoint);
  void RemoveMountPoint(const std::string& mountPoint);

  UpdaterOptions options_;
  async::Clock& clock_;

  std::mutex mu_;
  async::CancelFunc updateCancel_;      // guarded by mu_; set exactly while a task runs
  std::string downloadedUpdatePath_;    // guarded by mu_
  std::string downloadedUpdateSha256_;  // guarded by mu_
  std::thread task_;                    // guarded by mu_
  std::condition_variable idle_;
  std::shared_ptr<async::Timer> quitTimer_;  // the delayed end after the installer started
};

}  // namespace tavren::desktop
