// Named command-line flag sets in the manner of Go's flag package. A flag is written with one or two
// leading dashes; a value follows after "=" or as the next argument; a switch (bool flag) is true when
// given alone and takes an optional "=true"/"=false". Parsing stops at "--" or at the first argument
// that is not a flag. On an error the set prints the message and its usage list to its output and
// returns the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tavren::flag {

// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool* out);

// Returned by Parse for "-h"/"-help" when no such flag is defined ("flag: help requested").
bool IsHelp(const Error& err);

enum class Kind { kString, kInt, kDuration, kBool };

struct Flag {
  std::string name;
  std::string usage;
  std::string default_value;  // the default as text, as the usage list shows it
  Kind kind = Kind::kString;
  // Current value as text.
  std::function<std::string()> get;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each binds a flag to *target and stores the default there. The target must outlive the set.
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Int(int64_t* target, std::string name, int64_t default_value, std::string usage);
  void Int(int* target, std::string name, int default_value, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds default_value,
                std::string usage);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);

  // Replaces the default text the usage list shows for a flag (a credential's current value, say).
  void SetDefaultText(std::string_view name, std::string text);

  // Where messages and the usage list go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out);

  Error Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // True when the flag was given on the command line (whatever its value).
  bool IsSet(std::string_view name) const;
  // Flags given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  const Flag* Lookup(std::string_view name) const;

  const std::string& name() const { return name_; }
  // "Usage of <name>:" and the flag list.
  std::string UsageText() const;
  // The flag list only, one entry per flag: "  -name type\n    \tusage (default x)\n".
  std::string DefaultsText() const;

 private:
  struct Entry {
    Flag flag;
    std::function<Error(std::string_view)> set;
  };
  void Add(Entry e);
  Error Fail(std::string msg);
  // One flag off the front of args_; false when parsing ends.
  Result<bool> ParseOne();

  std::string name_;
  std::map<std::string, Entry, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

}  // namespace tavren::flag
