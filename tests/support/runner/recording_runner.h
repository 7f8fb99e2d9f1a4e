// A CommandRunner for tests: records every command line (argv joined by blanks) and answers from a
// script of outputs chosen by regular expressions over that line. Lines no rule matches succeed
// with empty output.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/sys/command_runner.h"

namespace tavren::testsupport {

class RecordingRunner : public sys::CommandRunner {
 public:
  using sys::CommandRunner::Run;

  // Lines matching `pattern` (std::regex_search over the joined line) get `output`. The rule added
  // first wins; `times` > 0 limits how often a rule answers.
  void On(const std::string& pattern, sys::CommandOutput output, int times = 0) {
    std::lock_guard g(mu_);
    rules_.push_back(Rule{std::regex(pattern), std::move(output), times});
  }
  // Lines matching `pattern` fail with this output and exit status.
  void Fail(const std::string& pattern, const std::string& output, int exitCode = 1, int times = 0) {
    sys::CommandOutput out;
    out.stderr_text = output;
    out.combined = output;
    out.exit_code = exitCode;
    out.err = Errorf("exit status %d", exitCode);
    On(pattern, std::move(out), times);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::vector<std::vector<std::string>> Argvs() const {
    std::lock_guard g(mu_);
    return argvs_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
    argvs_.clear();
  }

  sys::CommandOutput Run(const sys::Command& cmd) override {
    std::string line = base::Join(cmd.argv, " ");
    std::lock_guard g(mu_);
    lines_.push_back(line);
    argvs_.push_back(cmd.argv);
    for (auto& r : rules_) {
      if (r.remaining < 0) continue;
      if (!std::regex_search(line, r.pattern)) continue;
      if (r.remaining > 0 && --r.remaining == 0) r.remaining = -1;
      return r.output;
    }
    sys::CommandOutput ok;
    ok.exit_code = 0;
    return ok;
  }

 private:
  struct Rule {
    std::regex pattern;
    sys::CommandOutput output;
    int remaining;  // 0: unlimited; -1: used up
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> lines_;
  std::vector<std::vector<std::string>> argvs_;
};

}  // namespace tavren::testsupport
