/*
 * Carries out macOS ifconfig and route command lines on Linux by turning them into rtnetlink
 * requests and answering in the BSD tools' words. The runner picks a tool by the program name and
 * passes other lines to its fallback. Each tool reads its whole argument list before it touches
 * the system, so a malformed line changes nothing. It then opens a netlink socket for that one
 * call, sends requests one at a time and waits for the kernel's answer to each. Errors travel as
 * plain errno numbers up to the tool, which words them as text with exit status 1. Only IPv4
 * addresses and routes are handled.
 */
#include "platform/sys/macos_tools_linux.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/netaddr/prefix.h"

namespace tavren::sys {

namespace {

// ---- rtnetlink ----

// One request message: header, family header, attributes.
class NlMsg {
 public:
  // Lengths follow the netlink macros: the buffer is padded to 4 bytes, while nlmsg_len counts up
  // to the unpadded end. With an 8-byte ifaddrmsg nlmsg_len starts at 16 + 8 = 24, and each 4-byte
  // attribute adds 8, giving 32, 40 and 48.
  NlMsg(uint16_t type, uint16_t flags, const void* family, size_t familyLen) {
    buf_.resize(NLMSG_SPACE(familyLen));
    auto* h = header();
    h->nlmsg_len = NLMSG_LENGTH(familyLen);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(h), family, familyLen);
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    // The previous attribute may end unaligned, so the new one starts at the next multiple of 4.
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
    // The header is fetched again because the resize may have moved the buffer; a pointer taken
    // from header() before a call to Attr must not be used after it.
    header()->nlmsg_len = at + RTA_LENGTH(len);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  std::vector<char> buf_;
};

// A blocking route socket for one request at a time. A failure to open or bind it is kept in err_
// and returned by Do and Addresses, so callers need no check after construction.
class Netlink {
 public:
  Netlink() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) err_ = errno;
    // The kernel always answers; the bound only keeps a wedged answer from hanging the caller.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Netlink() {
    if (fd_ >= 0) close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // 0 or the errno the kernel answered with.
  int Do(NlMsg& msg) {
    if (err_) return err_;
    auto* h = msg.header();
    // NLM_F_ACK makes the kernel answer a successful change too; without it Do would wait for an
    // answer until the timeout.
    h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = ++seq_;
    if (int e = send(h)) return e;
    int result = EIO;
    bool done = false;
    int e = receive([&](nlmsghdr* m) {
      // The number is new for each request, so a late answer to an earlier one that timed out is
      // skipped and not taken for this one's result.
      if (m->nlmsg_seq != seq_ || m->nlmsg_type != NLMSG_ERROR) return true;
      auto* ack = static_cast<nlmsgerr*>(NLMSG_DATA(m));
      // The kernel sends a negative errno, or 0 for success, in the same message type; the sign is
      // turned so that callers compare with ESRCH and the like.
      result = -ack->error;
      done = true;
      return false;
    });
    if (e) return e;
    return done ? result : EIO;
  }

  struct Addr4 {
    in_addr local;
    int prefixlen;
  };
  // The IPv4 addresses of one interface, in the kernel's order (the primary first).
  int Addresses(int ifindex, std::vector<Addr4>& out) {
    if (err_) return err_;
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    // A dump lists the addresses of all interfaces, usually as many messages over several reads,
    // and ends with NLMSG_DONE. The interface is therefore picked out below, not by the request.
    NlMsg msg(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, &ifa, sizeof ifa);
    auto* h = msg.header();
    h->nlmsg_seq = ++seq_;
    if (int e = send(h)) return e;
    int result = 0;
    int e = receive([&](nlmsghdr* m) {
      if (m->nlmsg_seq != seq_) return true;
      if (m->nlmsg_type == NLMSG_DONE) return false;
      if (m->nlmsg_type == NLMSG_ERROR) {
        result = -static_cast<nlmsgerr*>(NLMSG_DATA(m))->error;
        return false;
      }
      if (m->nlmsg_type != RTM_NEWADDR) return true;
      auto* a = static_cast<ifaddrmsg*>(NLMSG_DATA(m));
      if (static_cast<int>(a->ifa_index) != ifindex || a->ifa_family != AF_INET) return true;
      // RTA_NEXT lowers len as it steps, so len is always what is left of this message's
      // attributes.
      int len = static_cast<int>(IFA_PAYLOAD(m));
      std::optional<in_addr> local, address;
      for (auto* rta = IFA_RTA(a); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (RTA_PAYLOAD(rta) < sizeof(in_addr)) continue;
        in_addr v;
        std::memcpy(&v, RTA_DATA(rta), sizeof v);
        if (rta->rta_type == IFA_LOCAL) local = v;
        if (rta->rta_type == IFA_ADDRESS) address = v;
      }
      // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
      // address, so the local one wins and the other only stands in when it is absent.
      if (local || address) out.push_back(Addr4{local ? *local : *address, a->ifa_prefixlen});
      return true;
    });
    return e ? e : result;
  }

 private:
  int send(nlmsghdr* h) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = sendto(fd_, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  // Feeds each received message to fn until it returns false.
  template <typename Fn>
  int receive(Fn fn) {
    // recv cuts off what does not fit and the rest of that datagram is lost, so the buffer is far
    // larger than an acknowledgement needs, with dumps in mind.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A read that runs into the receive timeout fails with EAGAIN, which would read as "try
        // again"; callers get ETIMEDOUT.
        return errno == EAGAIN ? ETIMEDOUT : errno;
      }
      int len = static_cast<int>(n);
      // One datagram can hold several messages. When fn has asked for more after the last of them,
      // the outer loop reads the next datagram.
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
        if (!fn(m)) return 0;
      }
    }
  }

  int fd_ = -1;
  int err_ = 0;
  uint32_t seq_ = 0;
};

// ---- answers in the tools' own words ----

CommandOutput Succeeded(std::string out = {}) {
  CommandOutput o;
  // Copied here and moved on the next line; the order matters, since after the move out may be
  // empty.
  o.stdout_text = out;
  o.combined = std::move(out);
  o.exit_code = 0;
  return o;
}

// Sets err as well as the exit status, as a real process that ended badly would be reported. The
// text gets exactly one closing newline if it had none.
CommandOutput Failed(std::string text, int status = 1) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  CommandOutput o;
  o.stderr_text = text;
  o.combined = std::move(text);
  o.exit_code = status;
  o.err = Errorf("exit status %d", status);
  return o;
}

// The BSD tools' texts for the errors the kernel answers with.
std::string ErrText(int e) {
  switch (e) {
    case ESRCH: return "not in table";
    case EADDRNOTAVAIL: return "Can't assign requested address";
    case ENODEV: return "Device not configured";
    default: return std::strerror(e);
  }
}

// Addresses and prefixes are read by the program's one strict parser; only IPv4 is emulated.
std::optional<in_addr> ParseV4(const std::string& s) {
  auto addr = netaddr::Addr::Parse(s);
  // An address that parses but is IPv6 is refused like a malformed one, so the 4-byte copy below
  // always has an IPv4 address to read.
  if (!addr.ok() || !addr->Is4()) return std::nullopt;
  in_addr a;
  std::memcpy(&a, addr->Bytes().data(), 4);
  return a;
}

struct Prefix4 {
  in_addr addr;
  int len = 32;
};

// "a.b.c.d" or "a.b.c.d/len" (the address as written, host bits kept).
std::optional<Prefix4> ParsePrefix4(const std::string& s) {
  if (s.find('/') == std::string::npos) {
    auto addr = ParseV4(s);
    if (!addr) return std::nullopt;
    return Prefix4{*addr, 32};
  }
  auto prefix = netaddr::Prefix::Parse(s);
  if (!prefix.ok() || !prefix->Is4()) return std::nullopt;
  Prefix4 p{{}, prefix->Bits()};
  std::memcpy(&p.addr, prefix->Address().Bytes().data(), 4);
  return p;
}

// Gives the mask in network byte order: for 24, all ones shifted left by 8 are 255.255.255.0.
// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t MaskOf(int len) { return len == 0 ? 0 : htonl(~uint32_t(0) << (32 - len)); }

std::string Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool ValidName(const std::string& name) {
  // IFNAMSIZ counts the closing zero, so 15 characters is the longest name. A leading '-' is
  // refused so that an option is not taken for an interface.
  if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-') return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Changes only what is given. Without NLM_F_CREATE the request can alter an existing link but
// never make a new one.
int SetLink(Netlink& nl, int ifindex, std::optional<bool> up, std::optional<uint32_t> mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  if (up) {
    // ifi_change is the mask of flags to touch, so the interface's other flags keep their values.
    // For an MTU change both fields stay 0 and no flag is altered.
    ifi.ifi_change = IFF_UP;
    ifi.ifi_flags = *up ? IFF_UP : 0;
  }
  NlMsg msg(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (mtu) msg.U32(IFLA_MTU, *mtu);
  return nl.Do(msg);
}

int ChangeAddress(Netlink& nl, uint16_t type, int ifindex, in_addr local, int prefixlen, std::optional<in_addr> dest) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefixlen);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  // NLM_F_EXCL turns an address that exists already into an error instead of a silent replacement.
  uint16_t flags = type == RTM_NEWADDR ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  NlMsg msg(type, flags, &ifa, sizeof ifa);
  msg.Attr(IFA_LOCAL, &local, sizeof local);
  if (type == RTM_NEWADDR) {
    // Without a destination the peer is the address itself, which Linux takes as an ordinary
    // address and not as a point-to-point one.
    in_addr peer = dest ? *dest : local;
    msg.Attr(IFA_ADDRESS, &peer, sizeof peer);
    // A utun address on macOS brings no subnet route; the daemon adds the routes it wants.
    msg.U32(IFA_FLAGS, IFA_F_NOPREFIXROUTE);
  }
  return nl.Do(msg);
}

// ---- ifconfig ----

CommandOutput Ifconfig(const std::vector<std::string>& argv) {
  // At least one word must follow the interface name; printing an interface's state is not
  // offered.
  if (argv.size() < 3) return Failed("ifconfig: unsupported arguments");
  const std::string& name = argv[1];
  if (!ValidName(name)) return Failed(Sprintf("ifconfig: interface %s does not exist", name));
  struct {
    bool inet = false;
    std::optional<Prefix4> addr;
    bool addrHasLen = false;
    std::optional<in_addr> dest;
    std::optional<int> netmask;
    bool alias = false, unalias = false;
    std::optional<bool> up;
    std::optional<uint32_t> mtu;
  } req;
  for (size_t i = 2; i < argv.size(); i++) {
    const std::string& t = argv[i];
    // Takes the value of an option by moving i onto it, so the loop does not read it again as a
    // word of its own. At the end of the line it gives null.
    auto next = [&]() -> const std::string* { return i + 1 < argv.size() ? &argv[++i] : nullptr; };
    if (t == "inet") {
      req.inet = true;
    } else if (t == "up" || t == "down") {
      req.up = t == "up";
    } else if (t == "alias" || t == "add") {
      req.alias = true;
    } else if (t == "-alias" || t == "delete") {
      req.unalias = true;
    } else if (t == "netmask") {
      const std::string* v = next();
      const int len = v ? netaddr::IPv4MaskBits(*v) : -1;
      if (len < 0) return Failed("ifconfig: netmask: bad value");
      req.netmask = len;
    } else if (t == "mtu") {
      const std::string* v = next();
      char* end = nullptr;
      unsigned long n = v ? std::strtoul(v->c_str(), &end, 10) : 0;
      // The whole word must be a number, so "1280x" is refused. 68 is the smallest MTU IPv4
      // allows, and a minus sign wraps to a huge value that fails the upper bound.
      if (!v || v->empty() || *end != '\0' || n < 68 || n > 65535) return Failed("ifconfig: mtu: bad value");
      req.mtu = static_cast<uint32_t>(n);
    } else if (req.inet && !req.addr) {
      req.addr = ParsePrefix4(t);
      if (!req.addr) return Failed(Sprintf("ifconfig: %s: bad value", t));
      req.addrHasLen = t.find('/') != std::string::npos;
    } else if (req.inet && !req.dest) {
      req.dest = ParseV4(t);
      if (!req.dest) return Failed(Sprintf("ifconfig: %s: bad value", t));
    } else {
      return Failed(Sprintf("ifconfig: %s: bad value", t));
    }
  }
  if ((req.alias || req.unalias || req.netmask || req.dest) && !req.addr) {
    return Failed("ifconfig: unsupported arguments");
  }

  int ifindex = static_cast<int>(if_nametoindex(name.c_str()));
  if (ifindex == 0) return Failed(Sprintf("ifconfig: interface %s does not exist", name));
  Netlink nl;

  if (req.addr && req.unalias) {
    // A removal sends just IFA_LOCAL, and the kernel compares the prefix length only when
    // IFA_ADDRESS is sent too; the 0 therefore matches an address of any length.
    int e = ChangeAddress(nl, RTM_DELADDR, ifindex, req.addr->addr, 0, std::nullopt);
    if (e) return Failed("ifconfig: ioctl (SIOCDIFADDR): " + ErrText(e));
  } else if (req.addr) {
    // An explicit netmask beats a "/len" in the address, and with neither it is a single host, 32.
    int len = req.netmask ? *req.netmask : (req.addrHasLen ? req.addr->len : 32);
    std::vector<Netlink::Addr4> have;
    if (int e = nl.Addresses(ifindex, have)) return Failed("ifconfig: ioctl (SIOCGIFADDR): " + ErrText(e));
    for (const auto& a : have) {
      if (a.local.s_addr == req.addr->addr.s_addr) return Failed("ifconfig: ioctl (SIOCAIFADDR): File exists");
    }
    // With or without "alias" the address joins those the interface has: the daemon gives its
    // relay address in the same form as the primary one and means both to stay.
    int e = ChangeAddress(nl, RTM_NEWADDR, ifindex, req.addr->addr, len, req.dest);
    if (e) return Failed("ifconfig: ioctl (SIOCAIFADDR): " + ErrText(e));
  }
  if (req.mtu) {
    if (int e = SetLink(nl, ifindex, std::nullopt, req.mtu))
      return Failed("ifconfig: ioctl (SIOCSIFMTU): " + ErrText(e));
  }
  // Comes last, so the interface goes up with its address and MTU already in place. Each step is a
  // request of its own, and a failure ends the call with the earlier steps kept.
  if (req.up) {
    if (int e = SetLink(nl, ifindex, req.up, std::nullopt)) {
      return Failed("ifconfig: ioctl (SIOCSIFFLAGS): " + ErrText(e));
    }
  }
  return Succeeded();
}

// ---- route ----

CommandOutput Route(const std::vector<std::string>& argv) {
  size_t i = 1;
  bool quiet = false;
  // Takes the options before the verb, also joined as in "-qn", and stops at the first word
  // without a dash.
  for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; i++) {
    const std::string& f = argv[i];
    if (f.find_first_not_of("qnv", 1) != std::string::npos) return Failed(Sprintf("route: illegal option %s", f));
    if (f.find('q') != std::string::npos) quiet = true;
  }
  if (i >= argv.size() || (argv[i] != "add" && argv[i] != "delete")) {
    return Failed("route: unsupported arguments");
  }
  const bool add = argv[i] == "add";
  std::string destText, ifname, src;
  for (i++; i < argv.size(); i++) {
    const std::string& t = argv[i];
    auto next = [&]() -> const std::string* { return i + 1 < argv.size() ? &argv[++i] : nullptr; };
    if (t == "-inet" || t == "-net" || t == "-host") continue;
    if (t == "-inet6") return Failed("route: IPv6 routes are not supported here");
    // Both options name the outgoing interface; if both are given, the later one counts.
    if (t == "-interface" || t == "-ifscope") {
      const std::string* v = next();
      if (!v) return Failed(Sprintf("route: option requires an argument: %s", t));
      ifname = *v;
    } else if (t == "-ifa") {
      const std::string* v = next();
      if (!v) return Failed("route: option requires an argument: -ifa");
      src = *v;
    } else if (!t.empty() && t[0] != '-' && destText.empty()) {
      // The first bare word is the destination. A second one, which would be a gateway, falls to
      // the refusal below.
      destText = t;
    } else {
      return Failed(Sprintf("route: unsupported argument %s", t));
    }
  }
  auto dest = ParsePrefix4(destText);
  if (!dest) return Failed(Sprintf("route: bad address: %s", destText));
  dest->addr.s_addr &= MaskOf(dest->len);
  std::optional<in_addr> prefsrc;
  if (!src.empty()) {
    prefsrc = ParseV4(src);
    if (!prefsrc) return Failed(Sprintf("route: bad address: %s", src));
  }
  // Only adding needs the interface. A delete without one matches by destination alone, as no
  // RTA_OIF is sent.
  if (add && ifname.empty()) return Failed("route: gateway routes are not supported here");
  int ifindex = 0;
  if (!ifname.empty()) {
    ifindex = ValidName(ifname) ? static_cast<int>(if_nametoindex(ifname.c_str())) : 0;
    if (ifindex == 0) return Failed(Sprintf("route: bad interface name: %s", ifname));
  }

  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = static_cast<uint8_t>(dest->len);
  rt.rtm_table = RT_TABLE_MAIN;
  if (add) {
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = RT_SCOPE_LINK;
    rt.rtm_type = RTN_UNICAST;
  } else {
    rt.rtm_scope = RT_SCOPE_NOWHERE;  // any scope, any type: match by destination and interface
  }
  // An existing route makes the add fail with "File exists" and is not replaced, because of
  // NLM_F_EXCL.
  NlMsg msg(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0, &rt, sizeof rt);
  msg.Attr(RTA_DST, &dest->addr, sizeof dest->addr);
  if (ifindex) msg.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
  // The -ifa address becomes the preferred source for packets sent over the route.
  if (prefsrc) msg.Attr(RTA_PREFSRC, &*prefsrc, sizeof *prefsrc);

  Netlink nl;
  int e = nl.Do(msg);
  std::string what = Sprintf("%s %s %s", add ? "add" : "delete", dest->len == 32 ? "host" : "net", Text(dest->addr));
  if (add) what += ": gateway " + ifname;
  if (e) return Failed(Sprintf("route: writing to routing socket: %s\n%s: %s", ErrText(e), what, ErrText(e)));
  // The -q option silences only this success line; failures are still told in full.
  return Succeeded(quiet ? "" : what + "\n");
}

// Maps a command line to the tool it means, or to the empty text for one that is not handled here.
// Run and IsMacOSNetworkTool both decide by it, so they cannot disagree.
std::string Program(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::string& p = argv[0];
  // Only the names the daemon uses, or the standard macOS locations.
  if (p == "ifconfig" || p == "/sbin/ifconfig") return "ifconfig";
  if (p == "route" || p == "/sbin/route") return "route";
  return {};
}

// Keeps no state between calls apart from the fallback, which it shares with whoever else holds
// it.
class MacOSToolRunner final : public CommandRunner {
 public:
  explicit MacOSToolRunner(std::shared_ptr<CommandRunner> fallback) : fallback_(std::move(fallback)) {}
  using CommandRunner::Run;

  CommandOutput Run(const Command& cmd) override {
    std::string program = Program(cmd.argv);
    if (program == "ifconfig") return Ifconfig(cmd.argv);
    if (program == "route") return Route(cmd.argv);
    return RunFallback(fallback_, cmd);
  }

 private:
  std::shared_ptr<CommandRunner> fallback_;
};

}  // namespace

bool IsMacOSNetworkTool(const std::vector<std::string>& argv) { return !Program(argv).empty(); }

std::shared_ptr<CommandRunner> NewMacOSToolRunner(std::shared_ptr<CommandRunner> fallback) {
  return std::make_shared<MacOSToolRunner>(std::move(fallback));
}

}  // namespace tavren::sys
