/*
 * Parses a command line into variables the caller owns. Each definition method stores the default
 * in its target and hands Add an Entry whose set and get closures hold the target's pointer. Parse
 * copies the arguments to args_ and calls ParseOne until it reports the end or an error; ParseOne
 * takes arguments off the front, finds the flag, runs its set and records the name in actual_.
 * What remains becomes Args(). Flags must be defined before Parse, and messages and usage lists go
 * through out_.
 */
#include "platform/flag/flag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/base/format.h"
#include "platform/flag/duration.h"

namespace tavren::flag {

namespace {

// One shared object for the whole process: ParseOne returns it and IsHelp tests against it.
const Error& HelpError() {
  static const Error e = Error::New("flag: help requested", ErrorKind::kInvalid);
  return e;
}
const Error& ParseError() {
  static const Error e = Error::New("parse error", ErrorKind::kInvalid);
  return e;
}
const Error& RangeError() {
  static const Error e = Error::New("value out of range", ErrorKind::kInvalid);
  return e;
}

// Loops because write may take only part of the text or be interrupted by a signal. Any other
// failure drops the rest of the text.
void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// strconv.ParseInt(s, 0, 64): optional sign, then decimal, 0x hex, 0o/0 octal or 0b binary, with
// underscores allowed only in prefixed forms.
Error ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return ParseError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return ParseError();
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X1F and 0x1f read alike. A bare leading zero
    // means octal: 010 is 8.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true, s.remove_prefix(2);
    else if (c == 'o') base = 8, prefixed = true, s.remove_prefix(2);
    else if (c == 'b') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  uint64_t v = 0;
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is out of range.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool range = false;
  bool last_underscore = true;  // a leading underscore is not allowed
  bool any = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!prefixed || last_underscore) return ParseError();
      last_underscore = true;
      continue;
    }
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') d = (ch | 0x20) - 'a' + 10;
    else return ParseError();
    if (d >= base) return ParseError();
    last_underscore = false;
    any = true;
    // Tests before multiplying, so v never passes limit. The scan goes on after an overflow, so a
    // bad character later in the text still gives the parse error instead of the range error.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (last_underscore && any) return ParseError();
  if (!any && !(prefixed && base == 8)) return ParseError();
  if (range) return RangeError();
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

// Go's UnquoteUsage: a `quoted` word in the usage names the value; otherwise the type does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  // For "read `path` first" the result is the name path and the usage "read path first". A
  // backquote without a partner stays in the usage, and the flag's type names the value.
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      std::string u = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, u};
    }
  }
  switch (f.kind) {
    case Kind::kString: return {"string", usage};
    case Kind::kInt: return {"int", usage};
    case Kind::kDuration: return {"duration", usage};
    case Kind::kBool: return {"", usage};
  }
  return {"value", usage};
}

// Compares the default's text, not the target, so a text put in by SetDefaultText decides whether
// DefaultsText prints a default. "0s" is how FormatDuration writes zero.
bool IsZeroValue(const Flag& f) {
  switch (f.kind) {
    case Kind::kString: return f.default_value.empty();
    case Kind::kInt: return f.default_value == "0";
    case Kind::kDuration: return f.default_value == "0s";
    case Kind::kBool: return f.default_value == "false";
  }
  return false;
}

}  // namespace

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool IsHelp(const Error& err) { return err.Is(HelpError()); }

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(WriteStderr) {}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::Add(Entry e) {
  std::string name = e.flag.name;
  // A duplicate name throws instead of returning an Error, and the first definition stays in
  // place.
  if (flags_.count(name)) throw std::logic_error("flag redefined: " + name);
  flags_.emplace(std::move(name), std::move(e));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Entry e;
  // get reads through the target pointer, so it also sees changes made to the variable outside the
  // set.
  e.flag = Flag{std::move(name), std::move(usage), def, Kind::kString, [target] { return *target; }};
  e.set = [target](std::string_view v) -> Error {
    *target = std::string(v);
    return {};
  };
  Add(std::move(e));
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Entry e;
  e.flag = Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt,
                [target] { return std::to_string(*target); }};
  e.set = [target](std::string_view v) -> Error {
    // Parsing into x first leaves *target as it was when the value is refused.
    int64_t x = 0;
    if (Error err = ParseInt64(v, &x)) return err;
    *target = x;
    return {};
  };
  Add(std::move(e));
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  Entry e;
  e.flag = Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt,
                [target] { return std::to_string(*target); }};
  e.set = [target](std::string_view v) -> Error {
    int64_t x = 0;
    if (Error err = ParseInt64(v, &x)) return err;
    // ParseInt64 allows the full 64 bits; without this test 3000000000 would turn into a different
    // number in a 32-bit int.
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) return RangeError();
    *target = static_cast<int>(x);
    return {};
  };
  Add(std::move(e));
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                       std::string usage) {
  *target = def;
  Entry e;
  e.flag = Flag{std::move(name), std::move(usage), FormatDuration(def), Kind::kDuration,
                [target] { return FormatDuration(*target); }};
  e.set = [target](std::string_view v) -> Error {
    auto d = ParseDuration(v);
    // ParseDuration's own error is replaced by the short one, since ParseOne already puts the
    // value and the flag name in the message.
    if (!d.ok()) return ParseError();
    *target = *d;
    return {};
  };
  Add(std::move(e));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Entry e;
  e.flag = Flag{std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool,
                [target] { return std::string(*target ? "true" : "false"); }};
  e.set = [target](std::string_view v) -> Error {
    bool b = false;
    if (!ParseBool(v, &b)) return ParseError();
    *target = b;
    return {};
  };
  Add(std::move(e));
}

// Changes the shown text only, not the target or what get returns. An unknown name is ignored.
void FlagSet::SetDefaultText(std::string_view name, std::string text) {
  auto it = flags_.find(name);
  if (it != flags_.end()) it->second.flag.default_value = std::move(text);
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.count(name) > 0; }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second.flag;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // find cannot miss: ParseOne adds a name to actual_ only after finding it in flags_, and flags
  // are not removed.
  for (const auto& name : actual_) fn(flags_.find(name)->second.flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : flags_) fn(e.flag);
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, e] : flags_) {
    const Flag& f = e.flag;
    std::string b = "  -" + f.name;
    auto [vname, usage] = UnquoteUsage(f);
    if (!vname.empty()) b += " " + vname;
    // A one-letter switch keeps its usage on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') b += "\n    \t";
      else b += c;
    }
    if (!IsZeroValue(f)) {
      if (f.kind == Kind::kString) b += base::Sprintf(" (default %q)", f.default_value);
      else b += base::Sprintf(" (default %v)", f.default_value);
    }
    out += b + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : base::Sprintf("Usage of %s:\n", name_);
  return out + DefaultsText();
}

Error FlagSet::Fail(std::string msg) {
  out_(msg + "\n");
  out_(UsageText());
  return Error::New(std::move(msg), ErrorKind::kInvalid);
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x", "-=v" and the like before the argument is taken off, so it is still the first
  // of Args() after the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(base::Sprintf("bad flag syntax: %s", s));
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=" only: -a=b=c gives a the value b=c, and -a= gives it an empty value,
  // which still counts as a value.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only if the set defines no such flag itself. Help prints the usage list without an
    // error message, so it bypasses Fail.
    if (name == "help" || name == "h") {
      out_(UsageText());
      return HelpError();
    }
    return Fail(base::Sprintf("flag provided but not defined: -%s", name));
  }
  Entry& e = it->second;
  // A switch never takes the next argument: in "-v false" the word false stays behind and ends the
  // flags.
  if (e.flag.kind == Kind::kBool) {
    if (has_value) {
      if (Error err = e.set(value)) {
        return Fail(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
    } else {
      // "true" is a valid boolean: setting it cannot fail.
      (void)e.set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" works and "-name -v" stores
    // "-v" in a string flag.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(base::Sprintf("flag needs an argument: -%s", name));
    if (Error err = e.set(value)) {
      return Fail(base::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  // Recorded only after set has succeeded, so a refused value does not count as given. For a
  // repeated flag the last value wins.
  actual_.insert(name);
  return true;
}

// Flags handled before an error keep their new values, and rest_ then holds what was not yet
// taken. actual_ is not cleared, so names given in an earlier call stay set.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  rest_.clear();
  for (;;) {
    auto r = ParseOne();
    if (!r.ok()) {
      rest_ = args_;
      return r.error();
    }
    if (!*r) break;
  }
  rest_ = args_;
  return {};
}

}  // namespace tavren::flag
