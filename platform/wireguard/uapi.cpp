/*
 * Lets clients configure and query a device with lines of key=value text over a Unix stream
 * socket. The listener accepts connections; IpcHandle reads requests from one, passes them to
 * IpcSetOperation or IpcGet, writes the reply and closes the descriptor. A set request is gathered
 * whole before ipcMu_ is taken, so a slow client does not block others, and IpcGet holds the same
 * mutex, so a dump never shows a half-applied set. Lines take effect as they are parsed: when one
 * fails, those before it stay applied.
 */
#include "platform/wireguard/uapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/peer.h"

namespace tavren::wireguard {

namespace {

// The code survives only inside the message text, and the kind is the same for every code; callers
// that need the number use what IpcSetOperation returns.
Error IpcErr(int code, const std::string& msg) {
  return Error::New(base::Sprintf("IPC error %d: %s", code, msg), ErrorKind::kInvalid);
}

// Accepts exactly 64 hex digits (32 bytes). On failure *out is left as it was.
bool ParseKeyHex(std::string_view s, Key* out) {
  if (s.size() != 64) return false;
  auto r = base::HexDecode(s);
  if (!r.ok() || r->size() != 32) return false;
  std::memcpy(out->data(), r->data(), 32);
  return true;
}

// The whole string must be a decimal number that fits T: for uint16_t, "65536" fails as out of
// range, "80x" because parsing stops before the end, and "-1" because unsigned types take no sign.
// *out changes only on success.
template <typename T>
bool ParseUint(std::string_view s, T* out) {
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

std::string Hex(const Key& k) { return base::HexEncode(k); }

}  // namespace

// State of one "set" operation while its lines are applied.
struct SetState {
  std::shared_ptr<Peer> peer;  // null before the first public_key
  bool dummy = false;          // the section applies to nothing (own key, update_only, removed)
  // This section's public_key line made the peer, so update_only has to take it out again.
  bool created = false;
  // The keepalive interval was 0 when the section began; finish_peer compares it with the final
  // value.
  bool pka_was_zero = false;
  // Decides whether a key is read as a device key or a peer key; once a public_key line sets it,
  // it stays set.
  bool in_peer = false;
};

// The caller holds ipcMu_. Returns 0 and leaves *err alone, or returns the code with *err set and
// logged. Device keys come first; each public_key line then opens a peer section that runs to the
// next one. An empty line ends the input early.
int Device::IpcSetOperation(std::string_view text, Error* err) {
  SetState st;
  auto finish_peer = [&] {
    if (!st.in_peer || st.dummy || !st.peer) return;
    // A new or changed peer: send staged packets; a keepalive when persistent keepalive came on.
    if (core_->up && st.peer->IsRunning()) {
      // Going from 0 to 25 seconds sends a keepalive at once; going from 15 to 25 does not.
      if (st.pka_was_zero && st.peer->PersistentKeepaliveInterval() > 0) st.peer->SendKeepalive();
      st.peer->SendStagedPackets();
    }
  };
  auto fail = [&](int code, const std::string& msg) {
    *err = IpcErr(code, msg);
    core_->Err(base::Sprintf("%v", *err));
    return code;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline counts too: it runs to the end of the text, and pos then ends
    // the loop.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(kIpcErrorProtocol, base::Sprintf("failed to parse line %q", line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      // Must run before st is replaced below, since it works on the section that just ended.
      finish_peer();
      Key pk{};
      if (!ParseKeyHex(value, &pk)) return fail(kIpcErrorInvalid, "failed to get peer by public key");
      st = SetState{};
      st.in_peer = true;
      // The device cannot be its own peer. The section is still parsed, so that its lines are
      // checked, but changes nothing.
      if (Equal(pk, PublicKey()) && !IsZero(pk)) {
        st.dummy = true;
        continue;
      }
      st.peer = LookupPeer(pk);
      if (!st.peer) {
        st.peer = NewPeer(pk);
        st.created = true;
        core_->Verbose(base::Sprintf("peer(%s) - UAPI: Created", ShortKey(pk)));
      }
      st.pka_was_zero = st.peer->PersistentKeepaliveInterval() == 0;
      continue;
    }

    if (!st.in_peer) {
      if (key == "private_key") {
        Key sk{};
        if (!ParseKeyHex(value, &sk)) return fail(kIpcErrorInvalid, "failed to set private_key");
        if (Error e = SetPrivateKey(sk))
          return fail(kIpcErrorInvalid, base::Sprintf("failed to set private_key: %v", e));
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseUint(value, &port)) return fail(kIpcErrorInvalid, "failed to parse listen_port");
        // Held across both the store and the rebind. While the device is down, the port is only
        // recorded.
        std::lock_guard g(stateMu_);
        listenPort_ = port;
        if (core_->up) {
          if (Error e = BindUpdateLocked(); e)
            return fail(kIpcErrorPortInUse, base::Sprintf("failed to set listen_port: %v", e));
        }
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        if (!ParseUint(value, &mark)) return fail(kIpcErrorInvalid, "invalid fwmark");
        std::lock_guard g(stateMu_);
        fwmark_ = mark;
        if (core_->up && mark != 0) {
          if (Error e = bind_->SetMark(mark); e)
            return fail(kIpcErrorPortInUse, base::Sprintf("failed to update fwmark: %v", e));
        }
      } else if (key == "replace_peers") {
        if (value != "true")
          return fail(kIpcErrorInvalid, base::Sprintf("failed to set replace_peers, invalid value: %s", value));
        RemoveAllPeers();
      } else {
        return fail(kIpcErrorInvalid, base::Sprintf("invalid UAPI device key: %s", key));
      }
      continue;
    }

    // Peer keys.
    if (key == "update_only") {
      if (value != "true")
        return fail(kIpcErrorInvalid, base::Sprintf("failed to set update only, invalid value: %s", value));
      // public_key has already created the unknown peer, so it is removed again here and the rest
      // of the section is ignored. A peer that existed before is kept, and the line has no effect.
      if (st.created && !st.dummy) {
        RemovePeer(st.peer->PublicKey());
        st.peer.reset();
        st.dummy = true;
      }
    } else if (key == "remove") {
      if (value != "true")
        return fail(kIpcErrorInvalid, base::Sprintf("failed to set remove, invalid value: %s", value));
      if (!st.dummy && st.peer) {
        core_->Verbose(base::Sprintf("peer(%s) - UAPI: Removing", ShortKey(st.peer->PublicKey())));
        RemovePeer(st.peer->PublicKey());
      }
      // From here on st.peer is null, and dummy is what keeps the later keys of this section from
      // dereferencing it.
      st.peer.reset();
      st.dummy = true;
    } else if (key == "preshared_key") {
      Key psk{};
      if (!ParseKeyHex(value, &psk)) return fail(kIpcErrorInvalid, "failed to set preshared key");
      if (!st.dummy) st.peer->SetPresharedKey(psk);
    } else if (key == "endpoint") {
      // Parsed before dummy is looked at, as with the other values, so malformed input fails even
      // in a section that applies to nothing.
      auto ep = bind_->ParseEndpoint(value);
      if (!ep.ok()) return fail(kIpcErrorInvalid, base::Sprintf("failed to set endpoint %s: %v", value, ep.error()));
      if (!st.dummy) st.peer->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUint(value, &secs))
        return fail(kIpcErrorInvalid, base::Sprintf("failed to set persistent keepalive interval: %s", value));
      if (!st.dummy) st.peer->SetPersistentKeepaliveInterval(secs);
    } else if (key == "replace_allowed_ips") {
      if (value != "true")
        return fail(kIpcErrorInvalid, base::Sprintf("failed to replace allowedips, invalid value: %s", value));
      if (!st.dummy) core_->allowed_ips.RemoveByPeer(st.peer.get());
    } else if (key == "allowed_ip") {
      bool remove = !value.empty() && value[0] == '-';
      auto p = Prefix::Parse(remove ? value.substr(1) : value);
      if (!p.ok()) return fail(kIpcErrorInvalid, base::Sprintf("failed to set allowed ip: %v", p.error()));
      if (!st.dummy) {
        if (remove) core_->allowed_ips.Remove(*p, st.peer.get());
        else core_->allowed_ips.Insert(*p, st.peer);
      }
    } else if (key == "protocol_version") {
      if (value != "1") return fail(kIpcErrorInvalid, base::Sprintf("invalid protocol version: %s", value));
    } else {
      return fail(kIpcErrorInvalid, base::Sprintf("invalid UAPI peer key: %s", key));
    }
  }
  // The last section has no public_key line after it to finish it.
  finish_peer();
  return 0;
}

Error Device::IpcSet(std::string_view text) {
  std::lock_guard g(ipcMu_);
  if (core_->closed) return IpcErr(kIpcErrorUnknown, "device closed");
  Error err;
  IpcSetOperation(text, &err);
  return err;
}

// ipcMu_ keeps sets out for the whole dump, while the identity and state locks are held just long
// enough to read their fields.
Result<std::string> Device::IpcGet() {
  std::lock_guard g(ipcMu_);
  std::string out;
  {
    std::shared_lock sg(core_->identity_mu);
    if (core_->has_identity) out += "private_key=" + Hex(core_->identity.private_key) + "\n";
  }
  // Reports the port in boundPort_, not the requested listenPort_; 0 is left out.
  if (uint16_t port = boundPort_.load(); port != 0) out += "listen_port=" + std::to_string(port) + "\n";
  {
    std::lock_guard sg(stateMu_);
    if (fwmark_ != 0) out += "fwmark=" + std::to_string(fwmark_) + "\n";
  }
  for (auto& p : Peers()) {
    out += "public_key=" + Hex(p->PublicKey()) + "\n";
    out += "preshared_key=" + Hex(p->PresharedKey()) + "\n";
    out += "protocol_version=1\n";
    if (auto ep = p->GetEndpoint(); ep.valid()) out += "endpoint=" + ep.DstToString() + "\n";
    Peer::Stats stats = p->GetStats();
    // One nanosecond count split over two lines: 1500000000 gives 1 second and 500000000
    // nanoseconds.
    out += "last_handshake_time_sec=" + std::to_string(stats.last_handshake_ns / 1000000000) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(stats.last_handshake_ns % 1000000000) + "\n";
    out += "tx_bytes=" + std::to_string(stats.tx_bytes) + "\n";
    out += "rx_bytes=" + std::to_string(stats.rx_bytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->PersistentKeepaliveInterval()) + "\n";
    for (auto& prefix : core_->allowed_ips.EntriesForPeer(p.get())) out += "allowed_ip=" + prefix.String() + "\n";
  }
  return out;
}

namespace {

// Buffered line reading on a stream socket.
class LineReader {
 public:
  // Borrows the descriptor; IpcHandle closes it.
  explicit LineReader(int fd) : fd_(fd) {}
  // False at end of stream or on error (without a complete line).
  bool ReadLine(std::string* line) {
    for (;;) {
      auto nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        line->assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        // Consumed bytes are dropped only after more than 4096 have piled up, so short lines do
        // not shift the buffer each time.
        if (start_ > 4096) {
          buf_.erase(0, start_);
          start_ = 0;
        }
        return true;
      }
      // Caps an unfinished line at about 1 MiB, so a client that never sends a newline cannot grow
      // the buffer without end.
      if (buf_.size() - start_ > (1 << 20)) return false;
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      // Any partial line still in the buffer is discarded.
      if (n <= 0) return false;
      buf_.append(tmp, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  // Offset of the first byte not yet returned as part of a line.
  size_t start_ = 0;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a vanished client a plain
// failure instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// Owns fd and closes it on the way out. One connection may carry several requests in turn; the
// loop ends at end of stream, a failed write or a malformed request.
void Device::IpcHandle(int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.ReadLine(&line)) {
    if (line == "set=1") {
      std::string body;
      bool ended = false;
      while (reader.ReadLine(&line)) {
        if (line.empty()) {
          ended = true;
          break;
        }
        body += line;
        body += '\n';
      }
      // The stream ended before the blank line that completes the request, so nothing is applied
      // and no reply is sent.
      if (!ended) break;
      int code = 0;
      {
        std::lock_guard g(ipcMu_);
        Error err;
        // closed is read under ipcMu_, right before applying. The client gets just the number; the
        // message has gone to the log.
        code = core_->closed ? kIpcErrorUnknown : IpcSetOperation(body, &err);
      }
      if (!WriteAll(fd, "errno=" + std::to_string(code) + "\n\n")) break;
    } else if (line == "get=1") {
      // A get request is complete only with an empty line after it; anything else is answered with
      // an error and ends the connection.
      if (!reader.ReadLine(&line)) break;
      if (!line.empty()) {
        WriteAll(fd, "errno=" + std::to_string(kIpcErrorInvalid) + "\n\n");
        break;
      }
      auto r = IpcGet();
      std::string resp = r.ok() ? *r + "errno=0\n\n" : "errno=" + std::to_string(kIpcErrorUnknown) + "\n\n";
      if (!WriteAll(fd, resp)) break;
    } else {
      // A stray empty line also ends the connection, but without a log entry.
      if (!line.empty()) core_->Err(base::Sprintf("invalid UAPI operation: %q", line));
      break;
    }
  }
  ::close(fd);
}

// ---- listener ----

Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& name, const std::string& dir) {
  // The name becomes a single file name under dir, so it must not contain a slash.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return base::KindErrorf(ErrorKind::kInvalid, "invalid interface name %q", name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::KindErrorf(ErrorKind::kIO, "failed to create %s: %s", dir, std::strerror(errno));
  std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit as well: with the 108 bytes Linux gives sun_path, the longest
  // path is 107.
  if (path.size() >= sizeof addr.sun_path)
    return base::KindErrorf(ErrorKind::kInvalid, "socket path too long: %s", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A socket file that nobody answers on is stale.
  struct stat stbuf;
  if (::lstat(path.c_str(), &stbuf) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means a live listener owns the path. Otherwise the file is removed,
    // because bind fails on a path that exists.
    bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) return base::KindErrorf(ErrorKind::kExists, "UAPI socket %s is in use", path);
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::KindErrorf(ErrorKind::kIO, "socket: %s", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::KindErrorf(ErrorKind::kIO, "failed to bind %s: %s", path, std::strerror(e));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::KindErrorf(ErrorKind::kIO, "failed to listen on %s: %s", path, std::strerror(e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<UAPIListener>(new UAPIListener(fd, wake, path));
}

// Close only wakes Accept; the descriptors are closed here, so no thread may still be inside
// Accept by now.
UAPIListener::~UAPIListener() {
  Close();
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<int> UAPIListener::Accept() {
  for (;;) {
    if (closed_) return Error::New("use of closed network connection", ErrorKind::kClosed);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Checked again because Close may come during the wait. The eventfd is never read, so once
    // written it stays readable and wakes every later poll.
    if (closed_ || (p[1].revents & POLLIN)) return Error::New("use of closed network connection", ErrorKind::kClosed);
    if (p[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      // The client may have given up between poll and accept; that is no reason to stop listening.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return base::KindErrorf(ErrorKind::kIO, "accept: %s", std::strerror(errno));
    }
  }
}

void UAPIListener::Close() {
  // Only the first call acts, so the destructor's call after an earlier Close cannot unlink a
  // socket that a newer listener has since put at the same path.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // An eventfd write fails only when its counter is full, and then it is readable already.
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  ::unlink(path_.c_str());
}

}  // namespace tavren::wireguard
