// The desktop side of the link to the daemon: HTTP over the daemon's unix socket with a fallback
// socket path, the `App` operations the web interface calls (status, connect, disconnect, metadata,
// user token, diagnostics, routing rules, logs), `EnsureDaemon`, and the one-second status polling
// task that feeds the tray and the page.
//
// Outputs of the polling task are callbacks the shell fills in before starting it: the tray status
// ("Connected", "Registering", "Error", "Disconnected" and the tunnel address) and the events
// "event:daemon-status-updated" and "event:auth-expired" with their JSON values. Callbacks run on the
// polling task; they must not block for long and must not call back into StopStatusPolling.
//
// Errors: every operation returns the request's error unchanged; its message is the text the web
// interface shows ("daemon request failed with status %d: %s", "无法连接到安全网络守护进程"). Replies
// are decoded by the strict parser (platform/base/json.h): malformed JSON, or JSON nested deeper than
// kMaxJSONDepth, is the decoder's error ("invalid JSON in the daemon's reply: ...").
//
// The credentials given to StartTunnel and UpdateUserToken are remembered by the shared redaction
// rules (platform/base/redact.h), so the application's log masks them wherever they appear.
//
// Threading: every method may be called from any thread, concurrently; each request uses its own
// connection. `mu_` guards only the active socket path, the starting flag and the last auth-expired
// emission, and is never held across a request or a callback.
//
// Shutdown (the application quits): every request in flight ends at once as if nothing answered,
// later ones fail without trying, EnsureDaemon starts nothing, and the polling task ends; callers
// waiting on a hung daemon are thus released without waiting for their time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/daemon_starter.h"
#include "desktop/core/device_facts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::desktop {

struct DaemonClientTiming {
  using Ms = std::chrono::milliseconds;
  Ms request_timeout{3000};       // default of every request
  Ms probe_timeout{5000};         // GET /status?probe=true
  Ms diagnostics_timeout{15000};  // GET /diagnose
  Ms poll_interval{1000};         // status polling ticker
  int offline_after_failures = 3;
  Ms auth_expired_throttle{15000};
  Ms ready_limit{8000};       // EnsureDaemon's wait for "/status"
  Ms ready_min_left{100};     // stop waiting when less than this remains
  Ms ready_request_max{500};  // time-out of one readiness request: half the rest, within these
  Ms ready_request_min{100};
  Ms ready_pause{250};
  Ms disconnect_settle{200};     // after disconnecting a connection the status still showed
  Ms conflict_retry_pause{300};  // after a 409 "Already connected"
};

struct DaemonClientOptions {
  // The socket tried first, and the fallback paths tried in order (the active one is skipped).
  std::string socket_path = kDefaultSocketPath;
  std::vector<std::string> fallback_paths = {kDefaultSocketPath, kFallbackSocketPath};
  // The log file the launcher gives the daemon (and reads for the diagnosis).
  std::string log_file = kDaemonLogFile;
  DaemonClientTiming timing;
  async::Clock* clock = nullptr;              // null: the real clock
  std::shared_ptr<DaemonStarter> starter;     // null: a default launcher
  std::shared_ptr<DeviceFacts> device_facts;  // null: default device facts
  size_t max_reply_bytes = 16u << 20;         // a larger reply is a failure of the request
};

class DaemonClient {
 public:
  using Json = nlohmann::json;
  using EventSink = std::function<void(const std::string& event, const Json& value)>;
  using TraySink = std::function<void(const std::string& status, const std::string& address)>;

  DaemonClient();
  explicit DaemonClient(DaemonClientOptions options);
  ~DaemonClient();  // Shutdown
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Set before StartStatusPolling.
  void SetEventSink(EventSink sink);
  void SetTraySink(TraySink sink);

  // Ends every request in flight and refuses new ones, then stops the polling task (waits for it).
  // Idempotent; any thread except the polling task's own callbacks.
  void Shutdown();

  // One request to the local API; the body of a 2xx reply. A body, when given, is sent as JSON.
  // timeout <= 0: the default (3 s).
  Result<std::string> requestDaemon(std::string_view method, std::string_view path,
                                    const std::optional<Json>& body = std::nullopt,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // GET /status decoded as an object.
  Result<Json> getStatusWithTimeout(std::chrono::milliseconds timeout);

  // Operations bound for the web interface.
  Result<Json> GetStatus();
  Result<Json> ProbeStatus();
  Result<Json> StartTunnel(const Json& options);  // null counts as {}
  // A null map is built from the device facts.
  Result<Json> UpdateMetadata(const Json& fingerprint = nullptr, const Json& postures = nullptr);
  Result<Json> StopTunnel();
  Result<Json> UpdateUserToken(const std::string& token);
  Json EnsureDaemon();  // {"success": bool, "message": text}; never an error
  Result<Json> GetDiagnostics();
  Result<Json> GetRoutingRules();
  Result<Json> GetLogs();    // on any failure an empty list and no error
  Result<bool> ClearLogs();  // true, or the error (false)

  bool waitDaemonReady(std::chrono::milliseconds limit);

  // The polling task: one tick per second until StopStatusPolling or destruction. A second start
  // while it runs does nothing.
  void StartStatusPolling();
  void StopStatusPolling();
  void statusPollingLoop(std::stop_token stop);
  // One tick of the polling task (tests drive it directly).
  void PollStatusOnce();

  std::string ActiveSocketPath() const;

 private:
  struct Attempt;
  Attempt RequestOn(const std::string& socket_path, std::string_view method, std::string_view path,
                    const std::string* body, std::chrono::milliseconds timeout);
  Result<Json> RequestJson(std::string_view method, std::string_view path, const std::optional<Json>& body,
                           std::chrono::milliseconds timeout);
  void HandleStatus(const Json& status);
  async::Clock& clock() const;

  DaemonClientOptions options_;
  mutable std::mutex mu_;
  std::string activeSocketPath_;
  bool isStarting_ = false;
  std::optional<async::TimePoint> lastAuthExpiredEmit_;
  int failures_ = 0;  // polling task only
  EventSink eventSink_;
  TraySink traySink_;
  std::mutex pollingMu_;  // guards pollingRunning_ (start and stop may come from different threads)
  bool pollingRunning_ = false;
  async::TaskGroup polling_;
  async::Context life_ = async::Context::Background();  // done once Shutdown began; every request runs under it
  async::CancelFunc endLife_;
};

}  // namespace tavren::desktop
