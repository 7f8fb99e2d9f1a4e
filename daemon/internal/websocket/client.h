// The daemon's one link to the control server: a control token from the server's HTTP API, a
// WebSocket connection opened with it, dialled again after every loss, the message handlers run one
// at a time on the connection's read task, single and repeating sends and keep-alive pings.
//
// Boost.Asio runs inside on the client's own io_context thread; every public call blocks only its
// caller. Callbacks run on the connect-with-retry task, handlers on the read task.
//
// Lock order (each lock is held briefly unless said otherwise):
//   retryMu -> connMux -> reconnectMux;   handlersMux (held across a handler) -> everything a
//   handler may take;   tokenMux is held across the token request and the token-update callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "daemon/internal/tunnel/contracts.h"
#include "daemon/internal/websocket/conn.h"
#include "daemon/internal/websocket/message.h"
#include "platform/http/proxy.h"
#include "platform/async/clock.h"
#include "platform/async/tasks.h"

namespace tavren::websocket {

// The value the control server expects in "X-CSRF-Token" of the token request.
inline constexpr const char* kDefaultCSRFToken = "x-csrf-protection";

struct Config {
  std::string ID;
  std::string Secret;
  std::string Endpoint;
  std::string UserToken;
  std::string CSRFToken = kDefaultCSRFToken;
};

// Intervals and limits; tests scale them down.
struct Timing {
  Duration reconnectInterval = std::chrono::seconds(3);
  Duration minPongWait = std::chrono::seconds(20);  // pongWait = max(2 x ping interval, this)
  Duration tokenRequestTimeout = std::chrono::seconds(15);
  Duration handshakeTimeout = std::chrono::seconds(45);
  Duration writeTimeout = std::chrono::seconds(10);
  Duration closeReplyWait = std::chrono::seconds(1);  // how long a close frame waits for the answer
  size_t maxInflatedMessage = 32u << 20;              // a gzip frame inflating beyond this is dropped
  size_t maxMessage = 64u << 20;                      // largest frame read
  size_t releaseMemoryAfter = 1u << 20;               // a frame this large gives its memory back
};

// Gives the allocator's free pages back to the system (malloc_trim): the default memory release.
void ReleaseFreedMemory();

class Client;
using Option = std::function<void(Client&)>;

using PingDataProvider = std::function<nlohmann::json()>;  // returns an object

class Client : public tunnel::ControlSignaler {
 public:
  // Never fails. Options apply in order.
  static std::shared_ptr<Client> NewClient(const std::string& id, const std::string& secret,
                                           const std::string& userToken, const std::string& endpoint,
                                           Duration pingInterval, std::vector<Option> options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Channel life cycle.
  Error Connect() override;
  Error Disconnect() override;
  Error Close() override;
  void SetUserToken(const std::string& userToken) override;
  void OnConnect(std::function<Error()> cb) override;
  void OnTokenUpdate(std::function<void(const std::string&, const std::vector<Relay>&)> cb) override;
  void OnAuthError(std::function<void(int, const std::string&)> cb) override;

  // Messages.
  void RegisterHandler(const std::string& type, MessageHandler handler) override;
  Error SendMessage(const std::string& type, const nlohmann::json& data) override;
  tunnel::IntervalSender SendMessageInterval(const std::string& type, const nlohmann::json& data, Duration interval,
                                             int maxCount) override;
  void StartPingMonitor() override;

  // For tests and diagnostics.
  int64_t ConfigVersion();
  bool Connected();
  Duration PongWait() const { return pongWait_; }

 private:
  friend Option WithPingDataProvider(PingDataProvider provider);
  friend Option WithTiming(Timing timing);
  friend Option WithClock(async::Clock& clock);
  friend Option WithCSRFToken(std::string token);
  friend Option WithGetenv(http::Getenv getenv);
  friend Option WithMemoryRelease(std::function<void()> release);

  // A signal queue: closed at most once; waiters wait on the hub.
  struct Hub {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  class Signal {
   public:
    explicit Signal(std::shared_ptr<Hub> hub) : hub_(std::move(hub)), closed_(std::make_shared<bool>(false)) {}
    bool Close();                                   // false when it was closed already
    bool Closed() const;                            // takes the hub's lock
    bool ClosedLocked() const { return *closed_; }  // hub lock held
   private:
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<bool> closed_;
  };
  struct RepeatingSend;

  // The client's short-held locks are innermost: a caller may hold its own locks when it calls in.
  // handlersMux and tokenMux are held across callbacks into the orchestrator (a handler, the
  // token-update callback), so they have no place in a fixed order and stay plain.
  static constexpr int kRankRetryMu = 9100;
  static constexpr int kRankConnMux = 9110;
  static constexpr int kRankReconnectMux = 9120;
  static constexpr int kRankWriteMux = 9130;
  static constexpr int kRankConfigVersionMux = 9140;
  static constexpr int kRankProcessingMux = 9150;
  static constexpr int kRankPingStartedMux = 9160;

  Client(Config config, Duration pingInterval);

  // Connection side.
  Result<std::pair<std::string, std::vector<Relay>>> getToken();
  Error establishConnection();
  void connectWithRetry();
  void startConnectTask();  // retryMu held
  void reconnect(const std::shared_ptr<Conn>& conn);
  std::shared_ptr<Conn> getConn();
  std::shared_ptr<Signal> getConnClosed();
  // Installs the connection unless the client was disconnected or closed (then false: the caller
  // closes it).
  bool setConn(const std::shared_ptr<Conn>& conn);
  bool clearConnIfCurrent(const std::shared_ptr<Conn>& conn);
  std::string getUserToken();
  bool isDisconnectedState();
  void setDisconnected(bool value);
  Error closeConnection(bool waitForHandler);

  // Message side.
  void readPumpWithDisconnectDetection(std::shared_ptr<Conn> conn);
  // Inflates, parses and dispatches one frame (inbound.cpp); returns the size of its text.
  size_t handleFrame(Conn::ReadResult r);
  void setConfigVersion(int64_t version);
  void sendPing();
  void pingMonitor(std::shared_ptr<Signal> pingDone);
  void stopPingMonitor();
  // The repeating sends (repeating_send.cpp): one task serves all of them.
  void runRepeatingSends(std::stop_token stop);
  bool repeatingSendEndedLocked(const RepeatingSend& rs);  // hub lock held
  bool repeatingSendTick(RepeatingSend& rs);               // false: the send has ended
  bool isDone() { return done_->Closed(); }

  Config config_;
  Timing timing_;
  async::Clock* clock_ = &async::RealClock();
  http::Getenv getenv_ = http::OSGetenv;
  std::function<void()> releaseMemory_ = ReleaseFreedMemory;
  std::string baseURL_;
  Duration pingInterval_;
  Duration pongWait_;
  const std::string clientType_ = "client";

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<Signal> done_;
  std::stop_source doneSource_;  // requested with done_: aborts a dial or token request in flight

  async::RankedMutex connMux_{kRankConnMux, "connMux"};
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Signal> connClosed_;

  std::shared_mutex handlersMux_;
  std::map<std::string, MessageHandler> handlers_;

  async::RankedSharedMutex reconnectMux_{kRankReconnectMux, "reconnectMux"};
  bool isDisconnected_ = false;

  // One connect-with-retry task at a time: a Connect or reconnect that finds one running only wakes
  // it, and the task ends under this lock after checking that nothing is left for it to do.
  async::RankedMutex retryMu_{kRankRetryMu, "retryMu"};
  bool retryRunning_ = false;
  bool retryWake_ = false;  // hub lock

  std::function<Error()> onConnect_;
  std::function<void(const std::string&, const std::vector<Relay>&)> onTokenUpdate_;
  std::function<void(int, const std::string&)> onAuthError_;

  async::RankedMutex writeMux_{kRankWriteMux, "writeMux"};

  async::RankedSharedMutex configVersionMux_{kRankConfigVersionMux, "configVersionMux"};
  int64_t configVersion_ = 0;

  std::shared_mutex tokenMux_;
  std::string token_;
  bool forceNewToken_ = false;

  async::RankedSharedMutex processingMux_{kRankProcessingMux, "processingMux"};
  bool processingMessage_ = false;
  async::WaitGroup processingWg_;

  PingDataProvider getPingData_;
  async::RankedMutex pingStartedMux_{kRankPingStartedMux, "pingStartedMux"};
  bool pingStarted_ = false;
  std::shared_ptr<Signal> pingDone_;

  // Guarded by the hub's lock.
  std::vector<std::shared_ptr<RepeatingSend>> repeats_;
  bool repeatsChanged_ = false;
  bool repeaterRunning_ = false;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread ioThread_;
  async::TaskGroup tasks_;
};

// Adds the provider's entries to every keep-alive ping.
Option WithPingDataProvider(PingDataProvider provider);
Option WithTiming(Timing timing);
Option WithClock(async::Clock& clock);
Option WithCSRFToken(std::string token);
Option WithGetenv(http::Getenv getenv);
// Replaces what runs after a frame of at least Timing::releaseMemoryAfter bytes (tests).
Option WithMemoryRelease(std::function<void()> release);

// Query escaping as in HTML forms (space as "+"), as the server decodes the dial's query.
std::string QueryEscape(std::string_view s);

}  // namespace tavren::websocket
