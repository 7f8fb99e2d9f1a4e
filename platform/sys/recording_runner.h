// A CommandRunner for tests: it records every command line (argv joined by blanks) and answers with
// scripted outputs instead of running anything. Thread-safe.
//
//   auto runner = std::make_shared<sys::RecordingRunner>();
//   runner->Respond("/usr/sbin/scutil --nwi", {.stdout_text = "..."});
//   runner->RespondPrefix("route -n get", failed_output);
//   ... run the code under test ...
//   EXPECT_THAT(runner->Lines(), ElementsAre("/sbin/ifconfig utun5 mtu 1280", ...));
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/sys/command_runner.h"

namespace tavren::sys {

class RecordingRunner : public CommandRunner {
 public:
  using CommandRunner::Run;
  using Handler = std::function<std::optional<CommandOutput>(const Command&)>;

  // An output with exit status 0 and the given standard output.
  static CommandOutput Ok(std::string stdout_text = {}) {
    CommandOutput o;
    o.stdout_text = stdout_text;
    o.combined = std::move(stdout_text);
    o.exit_code = 0;
    return o;
  }
  // An output with the given exit status and standard error ("exit status N").
  static CommandOutput Fail(int exit_code, std::string stderr_text = {}) {
    CommandOutput o;
    o.stderr_text = stderr_text;
    o.combined = std::move(stderr_text);
    o.exit_code = exit_code;
    o.err = base::Errorf("exit status %d", exit_code);
    return o;
  }

  CommandOutput Run(const Command& cmd) override {
    std::string line = base::Join(cmd.argv, " ");
    Handler handler;
    {
      std::lock_guard g(mu_);
      commands_.push_back(cmd);
      lines_.push_back(line);
      if (auto it = exact_.find(line); it != exact_.end() && !it->second.empty()) {
        CommandOutput o = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();  // the last answer repeats
        return o;
      }
      for (auto& [prefix, outs] : prefix_) {
        if (base::HasPrefix(line, prefix) && !outs.empty()) {
          CommandOutput o = outs.front();
          if (outs.size() > 1) outs.pop_front();
          return o;
        }
      }
      handler = handler_;
    }
    if (handler) {
      if (auto o = handler(cmd)) return *o;
    }
    std::lock_guard g(mu_);
    return default_;
  }

  // Answers for an exact line; several calls queue answers in order, the last one repeats.
  void Respond(const std::string& line, CommandOutput out) {
    std::lock_guard g(mu_);
    exact_[line].push_back(std::move(out));
  }
  // Answers for lines starting with prefix (checked in registration order after exact lines).
  void RespondPrefix(const std::string& prefix, CommandOutput out) {
    std::lock_guard g(mu_);
    for (auto& [p, outs] : prefix_) {
      if (p == prefix) {
        outs.push_back(std::move(out));
        return;
      }
    }
    prefix_.push_back({prefix, {std::move(out)}});
  }
  // Consulted when no scripted answer matches; returning nullopt falls through to the default.
  void SetHandler(Handler h) {
    std::lock_guard g(mu_);
    handler_ = std::move(h);
  }
  // The answer when nothing else matches (exit status 0, no output, unless changed).
  void SetDefault(CommandOutput out) {
    std::lock_guard g(mu_);
    default_ = std::move(out);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::vector<Command> Commands() const {
    std::lock_guard g(mu_);
    return commands_;
  }
  void ClearRecord() {
    std::lock_guard g(mu_);
    lines_.clear();
    commands_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Command> commands_;
  std::map<std::string, std::deque<CommandOutput>> exact_;
  std::vector<std::pair<std::string, std::deque<CommandOutput>>> prefix_;
  Handler handler_;
  CommandOutput default_ = Ok();
};

}  // namespace tavren::sys
