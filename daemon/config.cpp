/*
 * Builds the client's settings from four layers, each overriding the one before: built-in
 * defaults, the JSON config file, environment variables and command-line flags. LoadConfig runs
 * them in that order on one Config, and the layers note in its sources map where a setting came
 * from, which the configuration report prints. The ping durations are parsed last, once their
 * texts are final. A missing file just adds nothing, while an unreadable or malformed one stops
 * the loading. SaveConfig writes the settings back through the same field table that the decoder
 * uses, so both directions agree on the keys.
 */
#include "daemon/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "daemon/internal/tunnel/defaults.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/json_fields.h"
#include "platform/base/strings.h"
#include "platform/flag/duration.h"
#include "platform/flag/flag.h"

namespace tavren::daemon {

namespace {

// Layer names as stored in Config::sources and printed in brackets by ShowConfigText.
constexpr char kDefault[] = "default";
constexpr char kFile[] = "file";
constexpr char kEnvironment[] = "environment";
constexpr char kCLI[] = "cli";

// Most of these defaults also serve as a filter in mergeConfigs: a file value equal to the default
// is not counted as coming from the file.
constexpr int kDefaultMTU = tunnel::kCommandLineMTU;
constexpr std::string_view kDefaultDNS = tunnel::kDefaultDNS;
constexpr std::string_view kDefaultUpstream = tunnel::kDefaultUpstreamDNS;
constexpr std::string_view kDefaultInterface = tunnel::kDefaultInterfaceName;
constexpr char kDefaultLogLevel[] = "INFO";
constexpr char kDefaultSocket[] = "/var/run/tavren.sock";
// These two texts are repeated as 3 and 5 seconds in DefaultConfig and parseDurations; change them
// together.
constexpr char kDefaultPingInterval[] = "3s";
constexpr char kDefaultPingTimeout[] = "5s";
// An HTTP address of ":9452" in the file is never taken, although the built-in default is empty.
constexpr char kIgnoredHTTPAddr[] = ":9452";

// Unredacted: the configuration shown is the user's own, on their own terminal.
void WriteStdout(const std::string& s) {
  // Written by size and flushed at once, so the text does not wait in the stdio buffer behind
  // later output.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// ---- JSON decoding, Go style: keys match without regard to case, unknown keys are ignored, null
// leaves a field as it is, a value of the wrong type is an error (the field reader's rules and
// messages, platform/base/json_fields.h). Two rules of Go's decoder that a hand-written file may
// lean on stay: null empties a list, and a null item of a list is an empty text. ----

template <typename T>
Error DecodeValue(const nlohmann::json& v, const base::JSONFields::Place& at, T& out) {
  // Handles the scalar fields; string lists go to the overload below, which wins as an equally
  // good match that is not a template.
  return base::ReadJSONValue(v, at, out);
}
// The items are gathered in a local list and moved out at the end, so an error half-way leaves the
// field unchanged.
Error DecodeValue(const nlohmann::json& v, const base::JSONFields::Place& at, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return base::ReadJSONValue(v, at, out);  // the reader's mismatch
  // Entries start as empty texts and a null item leaves its entry alone, so ["a", null] becomes
  // "a" and "".
  std::vector<std::string> items(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    if (Error err = base::ReadJSONValue(v[i], at.Item(i), items[i])) return err;
  out = std::move(items);
  return {};
}

// Calls fn(json key, field) for every stored field, in declaration order.
template <typename C, typename Fn>
void ForEachField(C& c, Fn&& fn) {
  // The single list of stored keys, walked by both DecodeConfig and EncodeConfig. A setting
  // missing here is neither read from the file nor saved to it, and renaming a key makes existing
  // files lose that setting, because unknown keys are ignored.
  fn("endpoint", c.Endpoint);
  fn("id", c.ID);
  fn("secret", c.Secret);
  fn("userToken", c.UserToken);
  fn("mtu", c.MTU);
  fn("dns", c.DNS);
  fn("upstreamDNS", c.UpstreamDNS);
  fn("interface", c.InterfaceName);
  // The file key differs from the name used in Config::sources, which is "matchDomains".
  fn("matchDomainsDNS", c.MatchDomains);
  fn("logLevel", c.LogLevel);
  fn("logFile", c.LogFilePath);
  fn("logMaxSize", c.LogMaxSize);
  fn("logMaxBackups", c.LogMaxBackups);
  fn("logMaxAge", c.LogMaxAge);
  fn("logCompress", c.LogCompress);
  fn("enableApi", c.EnableAPI);
  fn("httpAddr", c.HTTPAddr);
  fn("socketPath", c.SocketPath);
  fn("pingInterval", c.PingInterval);
  fn("pingTimeout", c.PingTimeout);
  fn("disableHolepunch", c.DisableHolepunch);
  fn("overrideDNS", c.OverrideDNS);
  fn("tunnelDNS", c.TunnelDNS);
  fn("disableRelay", c.DisableRelay);
  fn("preferLocalRoutes", c.PreferLocalRoutes);
  fn("Version", c.Version);
}

// The parser's message without the text it last read (that could be part of a credential).
std::string ParseErrorText(std::string msg) {
  // The tail is cut first, then the library's "[json.exception...] " tag, which leaves only the
  // readable middle part.
  if (auto pos = msg.find("; last read:"); pos != std::string::npos) msg.resize(pos);
  if (base::HasPrefix(msg, "[json.exception.")) {
    if (auto close = msg.find("] "); close != std::string::npos) msg = msg.substr(close + 2);
  }
  return msg;
}

// Starts from an empty Config, not from DefaultConfig, so that mergeConfigs can take an empty or
// zero field to mean that the file did not set it.
Result<Config> DecodeConfig(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return base::Errorf("%s", ParseErrorText(parsed.error().message()));
  const nlohmann::json& doc = *parsed;
  Config c;
  // A document that is just null counts as a file without settings, not as an error.
  if (doc.is_null()) return c;
  const auto at = base::JSONFields::Place::Document("config");
  // The reader is built only for its verdict on the document; one it rejects ends here, before the
  // loop walks the items.
  if (base::JSONFields fields(doc, at); fields.error()) return fields.error();
  Error err;
  for (const auto& item : doc.items()) {
    // Plain references, not a structured binding: the lambdas below capture them, and clang 14 (which
    // parses the tree for the static checks) cannot capture a binding.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    // An exact key wins over a key that differs only in case.
    bool exact = false;
    // A first pass finds out whether some field has exactly this key, since the second pass must
    // know that before it compares without case.
    ForEachField(c, [&](const char* name, auto&) { exact = exact || key == name; });
    // "MTU" has no exact match and so falls back to "mtu". If a file has both spellings, the items
    // come in sorted order with capitals first, so the value under "mtu" is applied last and
    // stays. ForEachField cannot be stopped early; after an error the remaining calls do nothing.
    ForEachField(c, [&](const char* name, auto& field) {
      if (err) return;
      if (exact ? key == name : base::EqualFold(key, name)) err = DecodeValue(value, at.Key(name), field);
    });
    if (err) return err;
  }
  return c;
}

// Only the exact lower-case word counts; "1", "TRUE" and "yes" do not.
bool IsTrueEnv(const std::string& v) { return v == "true"; }

// Accepts a whole decimal number in the 32-bit range and writes the result only on success. "1400"
// passes; "14x" fails because parsing stops at the x, and "99999999999" fails the range check
// although it fits a long long.
bool ParseDecimal(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  // strtoll accepts leading blanks; a decimal integer does not.
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// An unset variable and an empty one both come back as an empty text, which the callers treat as
// not set. The name is copied into a string because a string_view need not end in a null byte, as
// getenv requires.
EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

// A key that no layer recorded counts as default. The credentials, the endpoint and the ID rely on
// this, as DefaultConfig does not list them.
std::string Config::Source(const std::string& key) const {
  auto it = sources.find(key);
  return it == sources.end() ? kDefault : it->second;
}

// The bottom layer, complete enough to run on apart from the endpoint and credentials, which have
// no default and stay empty.
Config DefaultConfig() {
  Config c;
  c.MTU = kDefaultMTU;
  c.DNS = kDefaultDNS;
  c.UpstreamDNS = {std::string(kDefaultUpstream)};
  c.InterfaceName = kDefaultInterface;
  c.LogLevel = kDefaultLogLevel;
  // Megabytes per file, number of old files kept, and days they are kept.
  c.LogMaxSize = 10;
  c.LogMaxBackups = 3;
  c.LogMaxAge = 7;
  c.SocketPath = kDefaultSocket;
  c.PingInterval = kDefaultPingInterval;
  c.PingTimeout = kDefaultPingTimeout;
  c.OverrideDNS = true;
  // Kept equal to the texts above, so the config is consistent even before parseDurations runs.
  c.PingIntervalDuration = std::chrono::seconds(3);
  c.PingTimeoutDuration = std::chrono::seconds(5);
  // These are the names used in sources, not the file's keys or the flag names.
  for (const char* key : {"mtu", "dns", "upstreamDNS", "matchDomains", "logLevel", "interface", "enableApi", "httpAddr",
                          "socketPath", "pingInterval", "pingTimeout", "disableHolepunch", "overrideDNS", "tunnelDNS",
                          "disableRelay", "preferLocalRoutes"}) {
    c.sources[key] = kDefault;
  }
  return c;
}

// CONFIG_FILE is used as it stands and no folder is made for it. Otherwise the per-user folder is
// created when needed, so even a caller that only wants to read or show the path can change the
// disk.
std::string getClientConfigPath(const EnvLookup& env) {
  std::string path = env("CONFIG_FILE");
  if (!path.empty()) return path;
  auto dir = std::filesystem::path(env("HOME")) / "Library" / "Application Support" / "tavren-client";
  std::error_code ec;
  // True only when this call made the folder; an existing one gives false without an error.
  const bool created = std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // A new folder gets 0755 whatever the umask; a folder the user already has keeps its mode (a
    // 0700 folder is not widened).
    if (created && ::chmod(dir.c_str(), 0755) != 0)
      WriteStdout(base::Sprintf("Warning: Failed to set config directory mode: %v\n", base::ErrnoText(errno)));
  } else {
    // Only a warning: the path is still returned, and a later open reports its own error.
    WriteStdout(base::Sprintf("Warning: Failed to create config directory: %v\n",
                              base::Sprintf("mkdir %s: %s", dir.string(), ec.message())));
  }
  return (dir / "config.json").string();
}

// Reads and decodes the whole file, without applying defaults. The found flag separates a missing
// file from one that holds no settings.
Result<FileConfig> loadConfigFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only a file that does not exist is fine; any other failure is reported, with a refused
    // access given its own error kind.
    if (e == ENOENT) return FileConfig{};
    return base::KindErrorf(e == EACCES ? ErrorKind::kPermission : ErrorKind::kIO, "open %s: %s", path,
                            base::ErrnoText(e));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::KindErrorf(ErrorKind::kIO, "read %s: %s", path, base::ErrnoText(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto decoded = DecodeConfig(text);
  if (!decoded.ok()) return base::Errorf("failed to parse config file: %w", decoded.error());
  return FileConfig{true, std::move(*decoded)};
}

// Lays the file's values over t. An empty, zero or (for most settings) default value leaves both
// the setting and its source alone: a pingInterval of "3s" still shows as default, while "10s"
// replaces it and shows as file.
void mergeConfigs(Config& t, const Config& f) {
  // Sets the value and its source in one step, so the two cannot drift apart.
  auto take = [&](auto& field, const auto& value, const char* key) {
    field = value;
    t.sources[key] = kFile;
  };
  if (!f.Endpoint.empty()) take(t.Endpoint, f.Endpoint, "endpoint");
  if (!f.ID.empty()) take(t.ID, f.ID, "id");
  if (!f.Secret.empty()) take(t.Secret, f.Secret, "secret");
  if (!f.UserToken.empty()) take(t.UserToken, f.UserToken, "userToken");
  if (f.MTU != 0 && f.MTU != kDefaultMTU) take(t.MTU, f.MTU, "mtu");
  if (!f.DNS.empty() && f.DNS != kDefaultDNS) take(t.DNS, f.DNS, "dns");
  // Only a list made up of exactly the default server is skipped; the default together with a
  // second server is taken.
  if (!f.UpstreamDNS.empty() && !(f.UpstreamDNS.size() == 1 && f.UpstreamDNS[0] == kDefaultUpstream)) {
    take(t.UpstreamDNS, f.UpstreamDNS, "upstreamDNS");
  }
  if (!f.MatchDomains.empty()) take(t.MatchDomains, f.MatchDomains, "matchDomains");
  if (!f.LogLevel.empty() && f.LogLevel != kDefaultLogLevel) take(t.LogLevel, f.LogLevel, "logLevel");
  if (!f.InterfaceName.empty() && f.InterfaceName != kDefaultInterface) {
    take(t.InterfaceName, f.InterfaceName, "interface");
  }
  if (!f.HTTPAddr.empty() && f.HTTPAddr != kIgnoredHTTPAddr) take(t.HTTPAddr, f.HTTPAddr, "httpAddr");
  // Not compared with the default, so a file that names the default socket path is shown as its
  // source.
  if (!f.SocketPath.empty()) take(t.SocketPath, f.SocketPath, "socketPath");
  if (!f.PingInterval.empty() && f.PingInterval != kDefaultPingInterval) {
    take(t.PingInterval, f.PingInterval, "pingInterval");
  }
  if (!f.PingTimeout.empty() && f.PingTimeout != kDefaultPingTimeout) take(t.PingTimeout, f.PingTimeout, "pingTimeout");
  // In a decoded config a false flag looks the same as a missing one, so only true is carried
  // over.
  if (f.EnableAPI) take(t.EnableAPI, true, "enableApi");
  if (f.DisableHolepunch) take(t.DisableHolepunch, true, "disableHolepunch");
  if (f.OverrideDNS) take(t.OverrideDNS, true, "overrideDNS");
  if (f.DisableRelay) take(t.DisableRelay, true, "disableRelay");
  if (f.PreferLocalRoutes) take(t.PreferLocalRoutes, true, "preferLocalRoutes");
}

// Lays the environment over the defaults and the file. An empty variable is treated as unset and
// leaves the earlier layer's value and source in place.
void loadConfigFromEnv(Config& t, const EnvLookup& env) {
  // Tries the names in order and stops at the first non-empty one, so TAVREN_ENDPOINT wins over
  // ENDPOINT when both are set.
  auto text = [&](std::string* field, const char* key, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      std::string v = env(name);
      if (v.empty()) continue;
      *field = v;
      t.sources[key] = kEnvironment;
      return;
    }
  };
  // A text that is not a valid number is passed over without a message: with MTU=14x the earlier
  // value and source remain.
  auto integer = [&](int* field, const char* key, const char* name) {
    std::string v = env(name);
    int x = 0;
    if (!ParseDecimal(v, &x)) return;
    *field = x;
    t.sources[key] = kEnvironment;
  };
  // These variables can only switch a setting on; "false" does not undo a true from the file.
  auto on = [&](bool* field, const char* key, const char* name) {
    if (!IsTrueEnv(env(name))) return;
    *field = true;
    t.sources[key] = kEnvironment;
  };
  text(&t.Endpoint, "endpoint", {"TAVREN_ENDPOINT", "ENDPOINT"});
  text(&t.ID, "id", {"TAVREN_CLIENT_ID", "CLIENT_ID"});
  text(&t.Secret, "secret", {"TAVREN_CLIENT_SECRET", "CLIENT_SECRET"});
  text(&t.UserToken, "userToken", {"USER_TOKEN"});
  integer(&t.MTU, "mtu", "MTU");
  text(&t.DNS, "dns", {"DNS"});
  if (std::string v = env("UPSTREAM_DNS"); !v.empty()) {
    t.UpstreamDNS = {v};
    t.sources["upstreamDNS"] = kEnvironment;
  }
  if (std::string v = env("MATCH_DOMAINS_DNS"); !v.empty()) {
    t.MatchDomains = splitComma(v);
    t.sources["matchDomains"] = kEnvironment;
  }
  text(&t.LogLevel, "logLevel", {"LOG_LEVEL"});
  text(&t.InterfaceName, "interface", {"INTERFACE"});
  on(&t.EnableAPI, "enableApi", "ENABLE_API");
  text(&t.HTTPAddr, "httpAddr", {"HTTP_ADDR"});
  text(&t.SocketPath, "socketPath", {"SOCKET_PATH"});
  text(&t.PingInterval, "pingInterval", {"PING_INTERVAL"});
  text(&t.PingTimeout, "pingTimeout", {"PING_TIMEOUT"});
  on(&t.DisableHolepunch, "disableHolepunch", "DISABLE_HOLEPUNCH");
  // Unlike the flags set through on, this one works both ways, since its default is true: any
  // non-empty value other than "true" switches it off.
  if (std::string v = env("OVERRIDE_DNS"); !v.empty()) {
    t.OverrideDNS = v == "true";
    t.sources["overrideDNS"] = kEnvironment;
  }
  on(&t.TunnelDNS, "tunnelDNS", "TUNNEL_DNS");
  on(&t.DisableRelay, "disableRelay", "DISABLE_RELAY");
  on(&t.PreferLocalRoutes, "preferLocalRoutes", "PREFER_LOCAL_ROUTES");
  text(&t.LogFilePath, "logFile", {"LOG_FILE"});
  integer(&t.LogMaxSize, "logMaxSize", "LOG_MAX_SIZE");
  integer(&t.LogMaxBackups, "logMaxBackups", "LOG_MAX_BACKUPS");
  integer(&t.LogMaxAge, "logMaxAge", "LOG_MAX_AGE");
}

// Parses the flags straight into t, then works out which settings they changed. On an error
// LoadConfig drops the whole config, so the state of t no longer matters. Without err_out the flag
// set keeps its own output.
Result<CLIResult> loadConfigFromCLI(Config& t, const std::vector<std::string>& args,
                                    std::function<void(std::string_view)> err_out) {
  flag::FlagSet fs("service");
  if (err_out) fs.SetOutput(std::move(err_out));

  // Snapshot of the settings whose layer becomes "cli" when a flag changes them.
  struct Snap {
    // The name in sources, which may differ from the flag: "userToken" here, "user-token" on the
    // command line.
    const char* key;
    // Reads t at the time of the call, so the same getter serves before and after parsing.
    std::function<std::string()> get;
  };
  auto b2s = [](bool b) { return std::string(b ? "true" : "false"); };
  // The upstream servers and match domains are left out on purpose: they are parsed from separate
  // texts below, which mark their own source.
  std::vector<Snap> snaps = {
      {"endpoint", [&] { return t.Endpoint; }},
      {"id", [&] { return t.ID; }},
      {"secret", [&] { return t.Secret; }},
      {"userToken", [&] { return t.UserToken; }},
      {"mtu", [&] { return std::to_string(t.MTU); }},
      {"dns", [&] { return t.DNS; }},
      {"logLevel", [&] { return t.LogLevel; }},
      {"interface", [&] { return t.InterfaceName; }},
      {"httpAddr", [&] { return t.HTTPAddr; }},
      {"socketPath", [&] { return t.SocketPath; }},
      {"pingInterval", [&] { return t.PingInterval; }},
      {"pingTimeout", [&] { return t.PingTimeout; }},
      {"enableApi", [&] { return b2s(t.EnableAPI); }},
      {"disableHolepunch", [&] { return b2s(t.DisableHolepunch); }},
      {"overrideDNS", [&] { return b2s(t.OverrideDNS); }},
      {"disableRelay", [&] { return b2s(t.DisableRelay); }},
      {"preferLocalRoutes", [&] { return b2s(t.PreferLocalRoutes); }},
      {"tunnelDNS", [&] { return b2s(t.TunnelDNS); }},
  };
  // Must be filled before Parse, which overwrites the fields.
  std::vector<std::string> before;
  for (const auto& s : snaps) before.push_back(s.get());

  // Each setting's current value is passed as the flag's default, so a flag that is not given
  // keeps what the earlier layers decided.
  fs.String(&t.Endpoint, "endpoint", t.Endpoint, "Endpoint of your Tavren server");
  fs.String(&t.ID, "id", t.ID, "Client ID");
  fs.String(&t.Secret, "secret", t.Secret, "Client secret");
  fs.String(&t.UserToken, "user-token", t.UserToken, "User token (optional)");
  fs.Int(&t.MTU, "mtu", t.MTU, "MTU to use");
  fs.String(&t.DNS, "dns", t.DNS, "DNS server to use");
  fs.String(&t.LogLevel, "log-level", t.LogLevel, "Log level (DEBUG, INFO, WARN, ERROR, FATAL)");
  fs.String(&t.LogFilePath, "log-file", t.LogFilePath, "Path to log file (enables automatic size-based rotation)");
  fs.Int(&t.LogMaxSize, "log-max-size", t.LogMaxSize,
         "Maximum size in megabytes of the log file before it gets rotated");
  fs.Int(&t.LogMaxBackups, "log-max-backups", t.LogMaxBackups, "Maximum number of old log files to retain");
  fs.Int(&t.LogMaxAge, "log-max-age", t.LogMaxAge, "Maximum number of days to retain old log files");
  fs.Bool(&t.LogCompress, "log-compress", t.LogCompress, "Whether to compress rotated log files with gzip");
  fs.String(&t.InterfaceName, "interface", t.InterfaceName, "Name of the WireGuard interface");
  fs.String(&t.HTTPAddr, "http-addr", t.HTTPAddr, "HTTP server address (e.g., ':9452')");
  fs.String(&t.SocketPath, "socket-path", t.SocketPath, "Unix socket path (or named pipe on Windows)");
  fs.String(&t.PingInterval, "ping-interval", t.PingInterval, "Interval for pinging the server");
  fs.String(&t.PingTimeout, "ping-timeout", t.PingTimeout, "Timeout for each ping");
  fs.Bool(&t.EnableAPI, "enable-api", t.EnableAPI, "Enable API server for receiving connection requests");
  fs.Bool(&t.DisableHolepunch, "disable-holepunch", t.DisableHolepunch, "Disable hole punching");
  fs.Bool(&t.OverrideDNS, "override-dns", t.OverrideDNS, "When enabled, the client overrides system DNS settings");
  fs.Bool(&t.DisableRelay, "disable-relay", t.DisableRelay, "Disable relay connections");
  fs.Bool(&t.PreferLocalRoutes, "prefer-local-routes", t.PreferLocalRoutes, "Prefer local routes over tunnel routes");
  fs.Bool(&t.TunnelDNS, "tunnel-dns", t.TunnelDNS, "Tunnel DNS queries through ZTNA tunnel");
  // The lists arrive as one comma-separated text each; an empty text means the flag was not given.
  std::string upstream, match;
  CLIResult res;
  fs.String(&upstream, "upstream-dns", "", "Upstream DNS server(s) (comma-separated, default: 8.8.8.8:53)");
  fs.String(&match, "match-domains-dns", "", "FQDN wildcard patterns to check against local records/upstream DNS");
  // These two are requests for this start rather than settings, so they go into the result and not
  // into t.
  fs.Bool(&res.version, "version", false, "Print the version");
  fs.Bool(&res.show_config, "show-config", false, "Show configuration sources and exit");
  // The usage list printed on a flag error shows current values as defaults; never a credential.
  if (!t.Secret.empty()) fs.SetDefaultText("secret", "****");
  if (!t.UserToken.empty()) fs.SetDefaultText("user-token", "****");

  if (Error err = fs.Parse(args)) return err;

  // A given list replaces the earlier one entirely; nothing is appended.
  if (!upstream.empty()) {
    t.UpstreamDNS = splitComma(upstream);
    t.sources["upstreamDNS"] = kCLI;
  }
  if (!match.empty()) {
    t.MatchDomains = splitComma(match);
    t.sources["matchDomains"] = kCLI;
  }
  // The comparison is by value, so a flag that repeats the current value keeps the old source: an
  // MTU of 1300 from the file and again on the command line still shows as file.
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (snaps[i].get() != before[i]) t.sources[snaps[i].key] = kCLI;
  }
  return res;
}

// An empty or unreadable text is replaced together with its duration, so what is shown always
// matches what is used: an interval of "abc" becomes "3s" and 3 seconds, while "10s" is kept and
// gives 10 seconds. The source entry is not changed by this.
void Config::parseDurations() {
  auto fill = [](std::string& text, std::chrono::nanoseconds& d, const char* def, std::chrono::seconds def_d) {
    // An empty text is turned into an error by hand, so that it takes the same fallback as a
    // malformed one.
    auto parsed = text.empty() ? Result<std::chrono::nanoseconds>(Error::New("empty")) : flag::ParseDuration(text);
    if (!parsed.ok()) {
      text = def;
      d = def_d;
    } else {
      d = *parsed;
    }
  };
  fill(PingInterval, PingIntervalDuration, kDefaultPingInterval, std::chrono::seconds(3));
  fill(PingTimeout, PingTimeoutDuration, kDefaultPingTimeout, std::chrono::seconds(5));
}

// For example, with a log level of WARN in the file, DEBUG in LOG_LEVEL and no flag, the result is
// DEBUG with the source environment.
Result<Loaded> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                          std::function<void(std::string_view)> err_out) {
  Loaded out;
  out.config = DefaultConfig();
  // The file is read before the flags are parsed, so its location can come only from the
  // environment.
  auto file = loadConfigFromFile(getClientConfigPath(env));
  if (!file.ok()) return base::Errorf("failed to load config file: %w", file.error());
  if (file->found) mergeConfigs(out.config, file->config);
  loadConfigFromEnv(out.config, env);
  auto cli = loadConfigFromCLI(out.config, args, std::move(err_out));
  if (!cli.ok()) return cli.error();
  out.version = cli->version;
  out.show_config = cli->show_config;
  // Has to follow all layers, as each of them may replace the interval texts.
  out.config.parseDurations();
  return out;
}

// The ordered JSON type keeps the keys in ForEachField's order, which gives the saved file a
// stable layout. The sources and the parsed durations are not in that table and so are not saved.
std::string EncodeConfig(const Config& cfg) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  ForEachField(cfg, [&](const char* key, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // An empty list is written as null, which DecodeValue reads back as an empty list.
      j[key] = field.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(field);
    } else {
      j[key] = field;
    }
  });
  return base::EncodeJSON(j, 2);
}

// Writes every stored field of cfg, whichever layer it came from, so saving a merged config also
// puts environment and flag values into the file.
Error SaveConfig(const Config& cfg, const EnvLookup& env) {
  std::string data;
  try {
    // Encoded before the file is opened: O_TRUNC empties the old file, so a config that cannot be
    // encoded has to fail while that file is still intact.
    data = EncodeConfig(cfg);
  } catch (const std::exception& e) {
    return base::Errorf("failed to marshal config: %s", e.what());
  }
  std::string path = getClientConfigPath(env);
  // The mode given here matters only when the open creates the file. For an existing one the
  // fchmod below sets it, before the first byte of a credential is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::KindErrorf(ErrorKind::kIO, "open %s: %s", path, base::ErrnoText(errno));
  // The file holds the client secret and the user token: owner only, also when it existed before.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return base::KindErrorf(ErrorKind::kPermission, "chmod %s: %s", path, base::ErrnoText(e));
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the loop drops those and
    // offers the remaining 40.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::KindErrorf(ErrorKind::kIO, "write %s: %s", path, base::ErrnoText(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::KindErrorf(ErrorKind::kIO, "close %s: %s", path, base::ErrnoText(errno));
  return {};
}

// Trims each part and drops the empty ones: " a, ,b" gives "a" and "b", and a text of commas alone
// gives an empty list.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(text, ",")) {
    std::string item = base::TrimSpace(part);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Keeps four characters at each end so a user can recognise the value: "abcdefghijkl" becomes
// "abcd****ijkl". Up to 8 characters those two ends would show the whole secret, so nothing of it
// is printed.
std::string MaskSecret(const std::string& v) {
  if (v.empty()) return "(not set)";
  if (v.size() <= 8) return "****";
  return v.substr(0, 4) + "****" + v.substr(v.size() - 4);
}

// Builds the report without printing it, passing both credentials through MaskSecret. The keys
// given to src must be spelled as the layers write them into sources; a misspelled one would
// quietly show as default.
std::string Config::ShowConfigText(const std::string& path) const {
  auto src = [&](const char* key) { return Source(key); };
  auto or_unset = [](const std::string& v) { return v.empty() ? std::string("(not set)") : v; };
  std::string o;
  o += "\n=== Tavren Client Configuration ===\n\n";
  o += base::Sprintf("Config File: %s\n", path);
  std::error_code ec;
  // With the error code argument, a failed check returns false instead of throwing and reads as
  // not found.
  o += std::filesystem::exists(path, ec) ? "Config File Status: ✓ exists\n" : "Config File Status: ✗ not found\n";
  o += "\n--- Configuration Values ---\n";
  o += "Connection:\n";
  o += base::Sprintf("  endpoint     = %s [%s]\n", or_unset(Endpoint), src("endpoint"));
  o += base::Sprintf("  id           = %s [%s]\n", or_unset(ID), src("id"));
  o += base::Sprintf("  secret       = %s [%s]\n", MaskSecret(Secret), src("secret"));
  o += base::Sprintf("  user-token   = %s [%s]\n", MaskSecret(UserToken), src("userToken"));
  o += "\nNetwork:\n";
  o += base::Sprintf("  mtu          = %d [%s]\n", MTU, src("mtu"));
  o += base::Sprintf("  dns          = %s [%s]\n", DNS, src("dns"));
  o += base::Sprintf("  upstream-dns = %v [%s]\n", UpstreamDNS, src("upstreamDNS"));
  o += base::Sprintf("  match-domains-dns = %v [%s]\n", MatchDomains, src("matchDomains"));
  o += base::Sprintf("  interface    = %s [%s]\n", InterfaceName, src("interface"));
  o += "\nLogging:\n";
  o += base::Sprintf("  log-level    = %s [%s]\n", LogLevel, src("logLevel"));
  o += "\nAPI Server:\n";
  o += base::Sprintf("  enable-api   = %v [%s]\n", EnableAPI, src("enableApi"));
  o += base::Sprintf("  http-addr    = %s [%s]\n", HTTPAddr, src("httpAddr"));
  o += base::Sprintf("  socket-path  = %s [%s]\n", SocketPath, src("socketPath"));
  o += "\nTiming:\n";
  // After parseDurations this is the text in effect, which may be the default in place of an
  // unreadable one.
  o += base::Sprintf("  ping-interval = %s [%s]\n", PingInterval, src("pingInterval"));
  o += base::Sprintf("  ping-timeout  = %s [%s]\n", PingTimeout, src("pingTimeout"));
  o += "\nAdvanced:\n";
  o += base::Sprintf("  disable-holepunch     = %v [%s]\n", DisableHolepunch, src("disableHolepunch"));
  o += base::Sprintf("  override-dns          = %v [%s]\n", OverrideDNS, src("overrideDNS"));
  o += base::Sprintf("  tunnel-dns            = %v [%s]\n", TunnelDNS, src("tunnelDNS"));
  o += base::Sprintf("  disable-relay         = %v [%s]\n", DisableRelay, src("disableRelay"));
  o += base::Sprintf("  prefer-local-routes   = %v [%s]\n", PreferLocalRoutes, src("preferLocalRoutes"));
  o += "\n";
  return o;
}

// Finding the path may create the config folder, and a warning about that is printed ahead of the
// report.
void Config::ShowConfig(const EnvLookup& env) const { WriteStdout(ShowConfigText(getClientConfigPath(env))); }

}  // namespace tavren::daemon
