/*
 * Relays each client connection to the target named in its first HTTP request, on one background
 * thread running an io_context. Accept starts a Serve coroutine per connection; Serve records the
 * request line, connects upstream, and then two Pipe coroutines copy bytes, one each way. Test
 * threads read the recorded lines under mu, while sockets are touched on the io thread, which is
 * why the destructor posts its closing work there.
 */
#include "tests/support/connect_proxy.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/netaddr/hostport.h"
#include "tests/support/asio_redirect.h"

namespace tavren::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Copies one direction until a read or write fails, end of stream included, then shuts down just
// the sending side of `to`, so the other direction can still finish. The shared pointers keep both
// sockets alive for as long as either copy runs.
asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  for (;;) {
    error_code ec;
    size_t n = co_await from->async_read_some(asio::buffer(buf), Redirect(ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf, n), Redirect(ec));
    if (ec) break;
  }
  error_code ec;
  to->shutdown(tcp::socket::shutdown_send, ec);
}
}  // namespace

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Weak, so a finished connection frees its sockets at once and the destructor closes just those
  // still in use.
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // io thread only

  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(Redirect(ec));
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    sockets.push_back(client);
    asio::streambuf buf;
    error_code ec;
    size_t n = co_await asio::async_read_until(*client, buf, "\r\n\r\n", Redirect(ec));
    if (ec) co_return;
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // async_read_until may read past the blank line; n counts the head with its delimiter, and the
    // bytes after it must reach the target too.
    std::string head = all.substr(0, n), extra = all.substr(n);
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard g(mu);
      lines.push_back(line);
    }
    cv.notify_all();
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool tunnel = method == "CONNECT";
    std::string authority = target, path;
    if (!tunnel) {
      // http://host:port/path
      auto start = target.find("://");
      if (start == std::string::npos) co_return;
      auto slash = target.find('/', start + 3);
      authority = target.substr(start + 3, slash == std::string::npos ? std::string::npos : slash - start - 3);
      path = slash == std::string::npos ? "/" : target.substr(slash);
    }
    std::string host = authority, port = "80";
    // When the split fails, the whole authority is the host on port 80, and a form such as "[::1]"
    // must lose its brackets before it can be resolved.
    if (auto hp = netaddr::SplitHostPort(authority); hp.ok()) {
      host = std::move(hp->host);
      port = std::move(hp->port);
    } else if (!host.empty() && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    tcp::resolver resolver(io);
    auto eps = co_await resolver.async_resolve(host, port, Redirect(ec));
    auto upstream = std::make_shared<tcp::socket>(io);
    sockets.push_back(upstream);
    if (!ec) co_await asio::async_connect(*upstream, eps, Redirect(ec));
    if (ec) {
      std::string res = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(res), Redirect(ec));
      co_return;
    }
    if (tunnel) {
      std::string res = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(res), Redirect(ec));
    } else {
      std::string rewritten = method + " " + path + head.substr(sp2);
      co_await asio::async_write(*upstream, asio::buffer(rewritten), Redirect(ec));
    }
    if (!extra.empty()) co_await asio::async_write(*upstream, asio::buffer(extra), Redirect(ec));
    if (ec) co_return;
    asio::co_spawn(io, Pipe(upstream, client), asio::detached);
    co_await Pipe(client, upstream);
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The pending accept gives run() work; without it the thread would return at once.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

ConnectProxy::~ConnectProxy() {
  std::promise<void> p;
  asio::post(impl_->io, [&] {
    error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : impl_->sockets)
      if (auto s = w.lock()) s->close(ec);
    p.set_value();
  });
  p.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ConnectProxy::Port() const { return impl_->port; }
std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::RequestLines() {
  std::lock_guard g(impl_->mu);
  return impl_->lines;
}

// Counts lines since construction, and they are recorded before the target is contacted, so
// success does not mean a tunnel is up.
bool ConnectProxy::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->lines.size() >= n; });
}

}  // namespace tavren::testsupport
