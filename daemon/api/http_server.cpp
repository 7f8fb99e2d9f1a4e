#include "daemon/api/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"

namespace tavren::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

namespace {

HttpRequest ToRequest(const http::request<http::string_body>& hreq) {
  HttpRequest req;
  req.method = std::string(hreq.method_string());
  req.target = std::string(hreq.target());
  for (const auto& f : hreq) {
    std::string name(f.name_string());
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    req.headers[name] = std::string(f.value());
  }
  req.body = hreq.body();
  return req;
}

HttpResponse PlainText(int status, const std::string& text) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = text + "\n";
  return r;
}

bool ResourceExhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// Lets the clock's timer thread reach the I/O thread only while the server exists.
struct IoPoster {
  std::mutex mu;
  asio::io_context* io = nullptr;
  void Post(std::function<void()> fn) {
    std::lock_guard g(mu);
    if (io) asio::post(*io, std::move(fn));
  }
  void Reset() {
    std::lock_guard g(mu);
    io = nullptr;
  }
};

struct HttpServer::Impl {
  // One connection; touched only on the I/O thread.
  struct Conn {
    explicit Conn(Socket s) : sock(std::move(s)) {}
    uint64_t id = 0;
    Socket sock;
    beast::flat_buffer buf;
    std::optional<http::request_parser<http::string_body>> parser;
    bool handling = false;  // in a handler or writing its answer: never evicted
    bool closed = false;
    uint64_t lastActive = 0;
    uint64_t deadlineGen = 0;
    std::shared_ptr<async::Timer> deadline;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Impl(int fd, Handler h, Admit a, ServerLimits l, async::Clock& c)
      : listenFd(fd), listener(io), backoffTimer(io), handler(std::move(h)), admit(std::move(a)), limits(l), clock(c) {
    if (limits.handlerThreads < 1) limits.handlerThreads = 1;
    if (limits.maxConnections < 1) limits.maxConnections = 1;
    poster->io = &io;
  }

  ~Impl() {
    poster->Reset();
    if (listenFd >= 0) ::close(listenFd);
  }

  // ---- accept ----

  void waitAccept() {
    if (stopped) return;
    listener.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
      if (ec || stopped) return;
      acceptReady();
    });
  }

  void acceptReady() {
    for (int i = 0; i < 32 && !stopped; ++i) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // Out of descriptors or memory the pending connection stays queued and the listener stays
        // readable: wait before the next try instead of spinning on it.
        if (ResourceExhausted(err)) {
          // Our own idle connections may hold the descriptors: one of them makes room for a new client.
          if (evictOne()) continue;
          if (backoff.count() == 0) logger::Warn("API accept failed: %s; backing off", std::string(std::strerror(err)));
        } else {
          logger::Error("HTTP server error: %v", base::Errorf("accept: %s", std::string(std::strerror(err))));
        }
        backOff();
        return;
      }
      backoff = std::chrono::nanoseconds(0);
      accepted(fd);
    }
    waitAccept();
  }

  void backOff() {
    backoff = backoff.count() == 0 ? limits.acceptBackoff : std::min(backoff * 2, limits.maxAcceptBackoff);
    backoffTimer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(backoff));
    backoffTimer.async_wait([this](error_code ec) {
      if (ec || stopped) return;
      acceptReady();
    });
  }

  void accepted(int fd) {
    if (admit && !admit(fd)) {
      ::close(fd);
      return;
    }
    if (conns.size() >= limits.maxConnections) evictOne();
    if (conns.size() >= limits.maxConnections) {
      // Every connection is busy in a handler: refuse this one rather than grow.
      logger::Debug("API connection refused: %d connections busy", int(conns.size()));
      ::close(fd);
      return;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    ConnPtr c;
    try {
      // A socket rather than a plain descriptor: its sends never raise SIGPIPE on a vanished peer.
      asio::generic::stream_protocol proto(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : int(IPPROTO_TCP));
      c = std::make_shared<Conn>(Socket(io, proto, fd));
    } catch (const std::exception& e) {
      logger::Warn("API connection dropped: %s", std::string(e.what()));
      ::close(fd);
      return;
    }
    c->id = ++nextId;
    conns[c->id] = c;
    openCount = conns.size();
    startRequest(c);
  }

  // The least recently active connection that is not being answered makes room for a new one.
  bool evictOne() {
    ConnPtr victim;
    for (auto& [id, c] : conns) {
      if (c->handling) continue;
      if (!victim || c->lastActive < victim->lastActive) victim = c;
    }
    if (!victim) return false;
    logger::Debug("Closing the least recently active API connection to make room for a new one");
    closeConn(victim);
    return true;
  }

  void closeConn(const ConnPtr& c) {
    if (c->closed) return;
    c->closed = true;
    disarm(c);
    error_code ec;
    c->sock.shutdown(Socket::shutdown_both, ec);
    c->sock.close(ec);
    conns.erase(c->id);
    openCount = conns.size();
  }

  // ---- deadlines on the injected clock ----

  void arm(const ConnPtr& c, std::chrono::nanoseconds d) {
    disarm(c);
    const uint64_t gen = c->deadlineGen;
    std::weak_ptr<Conn> weak = c;
    c->deadline = clock.AfterFunc(d, [this, p = poster, weak, gen] {
      p->Post([this, weak, gen] {
        auto conn = weak.lock();
        if (!conn || conn->closed || conn->deadlineGen != gen) return;
        logger::Debug("API connection timed out");
        closeConn(conn);
      });
    });
  }

  void disarm(const ConnPtr& c) {
    ++c->deadlineGen;
    if (c->deadline) c->deadline->Stop();
    c->deadline.reset();
  }

  // ---- one request ----

  void startRequest(const ConnPtr& c) {
    c->handling = false;
    c->lastActive = ++activity;
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    c->parser->body_limit(limits.maxBodyBytes);
    if (c->buf.size() > 0) {
      readRequest(c);
      return;
    }
    arm(c, limits.idleTimeout);
    c->sock.async_wait(Socket::wait_read, [this, c](error_code ec) {
      if (c->closed) return;
      if (ec) {
        closeConn(c);
        return;
      }
      readRequest(c);
    });
  }

  void readRequest(const ConnPtr& c) {
    arm(c, limits.readTimeout);
    http::async_read(c->sock, c->buf, *c->parser, [this, c](error_code ec, size_t) {
      if (c->closed) return;
      if (ec) {
        closeConn(c);
        return;
      }
      dispatch(c);
    });
  }

  void dispatch(const ConnPtr& c) {
    disarm(c);
    c->handling = true;
    const auto& hreq = c->parser->get();
    const bool keep = hreq.keep_alive();
    const unsigned version = hreq.version();
    bool busy;
    {
      std::lock_guard g(mu);
      busy = inHandlers >= size_t(limits.handlerThreads) + limits.maxQueuedRequests;
      if (!busy) ++inHandlers;
    }
    if (busy) {
      writeResponse(c, PlainText(503, "Server busy"), false, version);
      return;
    }
    asio::post(*pool, [this, c, req = ToRequest(hreq), keep, version] {
      HttpResponse r;
      try {
        // A request still queued when the server stopped is not carried out: nobody gets its answer.
        r = stopped ? PlainText(503, "Server stopping") : handler(req);
      } catch (const std::exception& e) {
        logger::Error("API handler failed: %s", std::string(e.what()));
        r = PlainText(500, "Internal Server Error");
      } catch (...) {
        r = PlainText(500, "Internal Server Error");
      }
      poster->Post(
          [this, c, r = std::move(r), keep, version]() mutable { writeResponse(c, std::move(r), keep, version); });
      std::lock_guard g(mu);
      --inHandlers;
      idle.notify_all();
    });
  }

  void writeResponse(const ConnPtr& c, HttpResponse r, bool keep, unsigned version) {
    if (c->closed) return;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers)
      if (k != "Content-Length") res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep && !stopped);
    res->prepare_payload();
    arm(c, limits.writeTimeout);
    http::async_write(c->sock, *res, [this, c, res](error_code ec, size_t) {
      if (c->closed) return;
      if (ec || !res->keep_alive() || stopped) {
        closeConn(c);
        return;
      }
      startRequest(c);
    });
  }

  // ---- life ----

  void runIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // Nothing thrown on this thread may end the process; the loop goes on serving.
        logger::Error("API server error: %s", std::string(e.what()));
      } catch (...) {
        logger::Error("API server error: unknown exception");
      }
    }
  }

  void closeAll() {
    stopped = true;
    error_code ec;
    backoffTimer.cancel();
    listener.close(ec);
    if (listenFd >= 0) ::close(listenFd);  // the address or port is free from here on
    listenFd = -1;
    std::vector<ConnPtr> all;
    for (auto& [id, c] : conns) all.push_back(c);
    for (auto& c : all) closeConn(c);
  }

  int listenFd;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::posix::stream_descriptor listener;
  asio::steady_timer backoffTimer;
  std::unique_ptr<asio::thread_pool> pool;
  std::thread ioThread;
  std::shared_ptr<IoPoster> poster = std::make_shared<IoPoster>();
  Handler handler;
  Admit admit;
  ServerLimits limits;
  async::Clock& clock;

  // I/O thread only.
  std::map<uint64_t, ConnPtr> conns;
  uint64_t nextId = 0;
  uint64_t activity = 0;
  std::chrono::nanoseconds backoff{0};
  std::atomic<bool> stopped{false};

  std::atomic<size_t> openCount{0};
  std::mutex mu;
  std::condition_variable idle;
  size_t inHandlers = 0;  // under mu: requests handed to the pool and not finished
  bool started = false;   // under the owner's calls (Start/Stop are not concurrent)
  bool stopCalled = false;
};

HttpServer::HttpServer(int listenFd, Handler handler, Admit admit, ServerLimits limits, async::Clock& clock)
    : impl_(std::make_shared<Impl>(listenFd, std::move(handler), std::move(admit), limits, clock)) {}

HttpServer::~HttpServer() {
  Stop();
  // Handlers may still run (Stop waits only briefly); they reference what the owner passed in.
  if (impl_->pool) impl_->pool->join();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
  impl_->poster->Reset();
}

Error HttpServer::Start() {
  Impl& s = *impl_;
  if (s.started) return Error();
  int flags = ::fcntl(s.listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(s.listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Errorf("listener: %s", std::string(std::strerror(errno)));
  }
  try {
    // The copy must be closed on exec like the original: a spawned helper (the DNS watchdog, a tool)
    // holding the listener keeps the socket accepting after the daemon is gone.
    int copy = ::fcntl(s.listenFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return base::Errorf("listener: %s", std::string(std::strerror(errno)));
    s.listener.assign(copy);
    s.pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(s.limits.handlerThreads));
    s.work.emplace(asio::make_work_guard(s.io));
    asio::post(s.io, [&s] { s.waitAccept(); });
    s.ioThread = std::thread([&s] { s.runIo(); });
  } catch (const std::exception& e) {
    if (s.pool) {
      s.pool->stop();
      s.pool->join();
      s.pool.reset();
    }
    s.work.reset();
    return base::Errorf("failed to start the HTTP server: %s", std::string(e.what()));
  }
  s.started = true;
  return Error();
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopCalled) return;
  s.stopCalled = true;
  if (!s.started) {
    s.closeAll();
    return;
  }
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(s.io, [&s, &closed] {
    s.closeAll();
    closed.set_value();
  });
  done.wait();
  // Requests in progress are not waited for beyond a short grace: their answers go nowhere now.
  std::unique_lock lk(s.mu);
  s.idle.wait_for(lk, s.limits.stopGrace, [&s] { return s.inHandlers == 0; });
}

size_t HttpServer::OpenConnections() { return impl_->openCount.load(); }

}  // namespace tavren::api
