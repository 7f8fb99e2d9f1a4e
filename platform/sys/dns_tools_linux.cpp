/*
 * Carries out scutil, dscacheutil -flushcache and killall -HUP mDNSResponder command lines on
 * Linux without starting those programs. A scutil script edits one working dictionary, which set
 * stores under a key. Store keeps the keys in memory between Open and Commit; Commit saves them
 * and passes the servers meant for every name to ResolvConf. Changes that are not committed are
 * lost. Failures come back as tool output with status 1, and command lines of other tools go to
 * the fallback runner.
 */
#include "platform/sys/dns_tools_linux.h"

#include <regex>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/sys/dynamic_store_linux.h"
#include "platform/sys/resolv_conf_linux.h"

namespace tavren::sys {

namespace {

using nlohmann::json;

// This key is answered with a fixed value that names kSystemService as the primary service; it is
// not kept in the store.
constexpr const char* kGlobalIPv4 = "State:/Network/Global/IPv4";
// The one network service of this layer: the system's resolver file.
constexpr const char* kSystemService = "resolvconf";
constexpr const char* kServicePrefix = "State:/Network/Service/";

// The key whose value Store::Get derives from the resolver file:
// State:/Network/Service/resolvconf/DNS.
std::string SystemDNSKey() { return std::string(kServicePrefix) + kSystemService + "/DNS"; }

// The texts are joined with all of stdout first, and err is set only for a non-zero status.
CommandOutput Done(std::string out, int status = 0, std::string err = {}) {
  CommandOutput o;
  o.stdout_text = out;
  o.stderr_text = err;
  o.combined = out + err;
  o.exit_code = status;
  if (status != 0) o.err = Errorf("exit status %d", status);
  return o;
}

// Words of one script line; a double-quoted word may hold blanks and "" is the empty text.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line; i then ends up past the end, which stops the
      // outer loop.
      if (end == std::string::npos) end = line.size();
      w = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
    }
    // Empty words are kept on purpose: d.add SupplementalMatchDomains * "" must yield four words,
    // since the empty match domain is what marks an override.
    out.push_back(std::move(w));
  }
  return out;
}

// Strings print bare, without JSON quotes, and booleans in upper case; numbers and null print as
// JSON.
std::string Scalar(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  return base::EncodeJSON(v);
}

// The caller has already written the key and " : ", so the opening brace continues that line and
// only the entries and the closing brace use indent. Array entries print their index as the key.
void PrintValue(std::ostringstream& out, const json& v, const std::string& indent) {
  if (v.is_object()) {
    out << "<dictionary> {\n";
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << indent << "  " << it.key() << " : ";
      PrintValue(out, it.value(), indent + "  ");
    }
    out << indent << "}\n";
  } else if (v.is_array()) {
    out << "<array> {\n";
    for (size_t i = 0; i < v.size(); i++) {
      out << indent << "  " << i << " : ";
      PrintValue(out, v[i], indent + "  ");
    }
    out << indent << "}\n";
  } else {
    out << Scalar(v) << "\n";
  }
}

// A lone string counts as a list of one, because d.add without the * mark stores a single value
// rather than an array. Entries that are not strings are skipped.
std::vector<std::string> Texts(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The length test demands a non-empty service name between prefix and suffix. Without it
// State:/Network/Service/DNS would pass, as prefix and suffix would share one slash.
bool IsServiceDNSKey(const std::string& key) {
  return base::HasPrefix(key, kServicePrefix) && base::HasSuffix(key, "/DNS") &&
         key.size() > std::string(kServicePrefix).size() + 4;
}

// Resolver entries that apply to every name (match domain ""): an override of the system DNS.
std::vector<std::string> OverrideServers(const json& keys) {
  std::vector<std::string> servers;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (!IsServiceDNSKey(it.key()) || !it.value().is_object()) continue;
    // A missing field reads as null, which Texts turns into an empty list, so an entry without
    // match domains is not an override.
    auto domains = Texts(it.value().value("SupplementalMatchDomains", json()));
    bool all = false;
    for (const auto& d : domains) all = all || d.empty();
    if (!all) continue;
    for (const auto& s : Texts(it.value().value("ServerAddresses", json()))) servers.push_back(s);
  }
  return servers;
}

// The key store as one script sees it: the saved keys plus two entries computed on demand, the
// global IPv4 key and the system's DNS key. It holds references only, so the file and resolver
// objects must outlive it.
class Store {
 public:
  Store(DynamicStoreFile& file, ResolvConf& resolv) : file_(file), resolv_(resolv) {}

  // A store that only reads does not create the state folder.
  Error Open(bool forWriting) {
    if (Error err = file_.Lock(forWriting)) {
      // For a reader, a missing lock target means an empty store: keys_ stays an empty object and
      // the open succeeds.
      if (!forWriting && err.kind() == ErrorKind::kNotFound) return {};
      return err;
    }
    auto keys = file_.Load();
    if (!keys.ok()) return keys.error();
    keys_ = *keys;
    return {};
  }

  std::optional<json> Get(const std::string& key) const {
    if (key == kGlobalIPv4) return json{{"PrimaryService", kSystemService}};
    if (key == SystemDNSKey()) {
      ResolverConfig sys = resolv_.System();
      // With neither servers nor search domains the key counts as absent, so Keys leaves it out as
      // well.
      if (sys.nameservers.empty() && sys.search.empty()) return std::nullopt;
      json d = json::object();
      if (!sys.nameservers.empty()) d["ServerAddresses"] = sys.nameservers;
      if (!sys.search.empty()) d["SearchDomains"] = sys.search;
      return d;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return *it;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> out = {kGlobalIPv4};
    if (Get(SystemDNSKey())) out.push_back(SystemDNSKey());
    for (auto it = keys_.begin(); it != keys_.end(); ++it) out.push_back(it.key());
    return out;
  }

  // Get answers these two keys before it looks in keys_, so a value stored under either would
  // never be seen; RunScript refuses to set or remove them.
  static bool ReadOnly(const std::string& key) { return key == kGlobalIPv4 || key == SystemDNSKey(); }

  void Set(const std::string& key, json d) {
    keys_[key] = std::move(d);
    dirty_ = true;
  }
  void Remove(const std::string& key) {
    keys_.erase(key);
    dirty_ = true;
  }

  // After any set or remove: saves the keys and brings the resolver file in line with them (also
  // when the key was already gone, so a reset always gives the system's file back).
  Error Commit() {
    // A script opened only for reading ends here, so it writes neither the store nor the resolver
    // file.
    if (!dirty_) return {};
    // The keys are saved before the resolver file is touched; if saving fails, that file is left
    // alone and dirty_ stays set.
    if (Error err = file_.Save(keys_)) return err;
    dirty_ = false;
    return resolv_.Apply(OverrideServers(keys_));
  }

  const json& keys() const { return keys_; }

 private:
  DynamicStoreFile& file_;
  ResolvConf& resolv_;
  json keys_ = json::object();
  bool dirty_ = false;
};

// True when the script changes the store (set or remove).
bool Writes(const std::string& script) {
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    auto w = Words(line);
    if (!w.empty() && (w[0] == "set" || w[0] == "remove")) return true;
  }
  return false;
}

CommandOutput RunScript(const std::string& script, const DNSToolPaths& paths) {
  DynamicStoreFile file(paths.state_folder);
  ResolvConf resolv(paths.resolv_conf, paths.state_folder);
  Store store(file, resolv);
  if (Error err = store.Open(Writes(script))) return Done("", 1, Sprintf("scutil: %v\n", err));

  std::ostringstream out;
  // The working dictionary outlives a set, which stores a copy, so a script can store the same
  // contents under several keys; d.init empties it.
  json d = json::object();
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    auto w = Words(line);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    // Leaves the loop only: changes made before this line are still committed below.
    if (cmd == "quit" || cmd == "q" || cmd == "exit") break;
    if (cmd == "open" || cmd == "close" || cmd == "f.read") continue;
    if (cmd == "d.init") {
      d = json::object();
    } else if (cmd == "d.show") {
      PrintValue(out, d, "");
    } else if (cmd == "d.remove" && w.size() >= 2) {
      d.erase(w[1]);
    } else if (cmd == "d.add" && w.size() >= 3) {
      bool array = false, number = false, boolean = false;
      size_t i = 2;
      // Marks before the values choose the type: * array, # number, ? boolean, while % is accepted
      // without effect. So "d.add K * a b" stores ["a","b"] and "d.add K # 5" stores the number 5.
      for (; i < w.size() && (w[i] == "*" || w[i] == "#" || w[i] == "?" || w[i] == "%"); i++) {
        array = array || w[i] == "*";
        number = number || w[i] == "#";
        boolean = boolean || w[i] == "?";
      }
      json values = json::array();
      for (; i < w.size(); i++) {
        if (number) {
          char* end = nullptr;
          long long n = std::strtoll(w[i].c_str(), &end, 10);
          // strtoll stops at the first character it can't use, so "12x" leaves end on the x and is
          // refused; empty text would otherwise count as 0.
          if (w[i].empty() || *end != '\0') {
            out << "  d.add: bad number \"" << w[i] << "\"\n";
            // Null is not an array, so the assignment after the loop is skipped and the dictionary
            // keeps its former value for this key.
            values = json();
            break;
          }
          values.push_back(n);
        } else if (boolean) {
          values.push_back(w[i] == "1" || w[i] == "TRUE" || w[i] == "true" || w[i] == "YES");
        } else {
          values.push_back(w[i]);
        }
      }
      // Without the * mark only the first value is kept.
      if (values.is_array() && !values.empty()) d[w[1]] = array ? values : values[0];
    } else if ((cmd == "show" || cmd == "get") && w.size() >= 2) {
      auto v = store.Get(w[1]);
      // After a get that finds nothing, the working dictionary keeps what it held before.
      if (!v) {
        out << "  No such key\n";
      } else if (cmd == "get") {
        d = *v;
      } else {
        PrintValue(out, *v, "");
      }
    } else if (cmd == "set" && w.size() >= 2) {
      // Returning here skips Commit, so changes from earlier lines of the same script are dropped
      // too.
      if (Store::ReadOnly(w[1])) return Done(out.str(), 1, Sprintf("scutil: %s is kept by the system here\n", w[1]));
      store.Set(w[1], d);
    } else if (cmd == "remove" && w.size() >= 2) {
      if (Store::ReadOnly(w[1])) return Done(out.str(), 1, Sprintf("scutil: %s is kept by the system here\n", w[1]));
      store.Remove(w[1]);
    } else if (cmd == "list") {
      std::regex re;
      try {
        re = std::regex(w.size() >= 2 ? w[1] : ".*", std::regex::extended);
      } catch (const std::regex_error&) {
        out << "  bad pattern\n";
        continue;
      }
      int n = 0;
      for (const auto& key : store.Keys()) {
        // The pattern must match the whole key, so a search by prefix has to end in ".*". The
        // index counts matches, not keys.
        if (std::regex_match(key, re)) out << "  subKey [" << n++ << "] = " << key << "\n";
      }
      if (n == 0) out << "  no keys.\n";
    } else {
      out << "  unknown, type \"help\" for command info\n";
    }
  }
  // Saving comes last, so even when it fails the text printed by the script is returned along with
  // the error.
  if (Error err = store.Commit()) return Done(out.str(), 1, Sprintf("scutil: %v\n", err));
  return Done(out.str());
}

// The reachability line is fixed text; no server is contacted. The empty line at the end separates
// one resolver from the next.
void PrintResolver(std::ostringstream& out, int n, const std::vector<std::string>& search,
                   const std::vector<std::string>& servers, const std::string& flags, bool port) {
  out << "resolver #" << n << "\n";
  for (size_t i = 0; i < search.size(); i++) out << "  search domain[" << i << "] : " << search[i] << "\n";
  for (size_t i = 0; i < servers.size(); i++) out << "  nameserver[" << i << "] : " << servers[i] << "\n";
  if (port) out << "  port     : 53\n";
  out << "  flags    : " << flags << "\n";
  out << "  reach    : 0x00000002 (Reachable)\n\n";
}

// Prints the system's resolver first and then the stored service entries, all from a store opened
// for reading.
CommandOutput RunScutilDNS(const DNSToolPaths& paths) {
  DynamicStoreFile file(paths.state_folder);
  ResolvConf resolv(paths.resolv_conf, paths.state_folder);
  Store store(file, resolv);
  if (Error err = store.Open(false)) return Done("", 1, Sprintf("scutil: %v\n", err));
  ResolverConfig sys = resolv.System();
  std::ostringstream out;
  out << "DNS configuration\n\n";
  int n = 0;
  // n grows only when a block is printed, so numbers have no gaps: without system servers the
  // first stored entry becomes resolver #1.
  if (!sys.nameservers.empty()) PrintResolver(out, ++n, sys.search, sys.nameservers, "Request A records", false);
  const json& keys = store.keys();
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (!IsServiceDNSKey(it.key()) || !it.value().is_object()) continue;
    auto servers = Texts(it.value().value("ServerAddresses", json()));
    if (servers.empty()) continue;
    PrintResolver(out, ++n, {}, servers, "Supplemental, Request A records", true);
  }
  out << "DNS configuration (for scoped queries)\n\n";
  // The scoped section is a list of its own, so its numbering starts again at 1.
  if (!sys.nameservers.empty()) PrintResolver(out, 1, sys.search, sys.nameservers, "Scoped, Request A records", false);
  return Done(out.str());
}

enum class Tool { kNone, kScutil, kFlushCache, kHupResponder };

// Matches exact spellings. scutil is claimed whatever its arguments, so unsupported ones fail in
// Run instead of reaching the fallback, whereas a killall for another process is left to the
// fallback.
Tool Which(const std::vector<std::string>& argv) {
  if (argv.empty()) return Tool::kNone;
  const std::string& p = argv[0];
  if (p == "/usr/sbin/scutil" || p == "scutil") return Tool::kScutil;
  if ((p == "/usr/bin/dscacheutil" || p == "dscacheutil") && argv.size() == 2 && argv[1] == "-flushcache") {
    return Tool::kFlushCache;
  }
  if ((p == "killall" || p == "/usr/bin/killall") && argv.size() == 3 && argv[1] == "-HUP" &&
      argv[2] == "mDNSResponder") {
    return Tool::kHupResponder;
  }
  return Tool::kNone;
}

// The using declaration keeps the overload that takes a plain argument vector visible; overriding
// Run would otherwise hide it.
class MacOSDNSToolRunner final : public CommandRunner {
 public:
  MacOSDNSToolRunner(std::shared_ptr<CommandRunner> fallback, DNSToolPaths paths)
      : fallback_(std::move(fallback)), paths_(std::move(paths)) {}
  using CommandRunner::Run;

  CommandOutput Run(const Command& cmd) override {
    try {
      switch (Which(cmd.argv)) {
        case Tool::kScutil:
          if (cmd.argv.size() == 2 && cmd.argv[1] == "--dns") return RunScutilDNS(paths_);
          if (cmd.argv.size() == 1) return RunScript(cmd.stdin_data, paths_);
          return Done("", 1, "scutil: unsupported arguments\n");
        case Tool::kFlushCache:
        // Reports success without doing anything: no cache is flushed and no process is signalled.
        case Tool::kHupResponder: return Done("");
        case Tool::kNone: break;
      }
    } catch (const std::exception& e) {
      // Exceptions, such as those of the JSON library, become a failed tool run. argv[0] exists
      // here, since Which gives kNone for an empty argv. The fallback runs outside the try, so its
      // exceptions reach the caller.
      return Done("", 1, Sprintf("%s: %s\n", cmd.argv[0], e.what()));
    }
    return RunFallback(fallback_, cmd);
  }

 private:
  std::shared_ptr<CommandRunner> fallback_;
  DNSToolPaths paths_;
};

}  // namespace

// Uses the same test as the runner, so the two agree on which lines are handled here.
bool IsMacOSDNSTool(const std::vector<std::string>& argv) { return Which(argv) != Tool::kNone; }

std::shared_ptr<CommandRunner> NewMacOSDNSToolRunner(std::shared_ptr<CommandRunner> fallback, DNSToolPaths paths) {
  return std::make_shared<MacOSDNSToolRunner>(std::move(fallback), std::move(paths));
}

}  // namespace tavren::sys
