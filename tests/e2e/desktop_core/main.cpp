// The desktop core against the real daemon, run by desktop_core_e2e_test.sh inside the client
// namespace of the bed with private /run, /opt and /var/log mounts and a PID namespace of its own
// (the launcher ends every process named tavren-client; here that is only this test's daemons).
//
//   tavren-desktop-core-e2e --endpoint URL --id ID --secret S --tunnel-ip IP --daemon-bin PATH
//
// Prints "ok <step>" or "FAIL <step>: <why>" per step; exits 0 when every step passed.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/core/daemon_client.h"
#include "desktop/core/daemon_starter.h"
#include "platform/sys/process.h"

using namespace tavren;
using namespace tavren::desktop;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every failed check raises this through Fail, and the last line and the exit status come from it.
// Only main's own thread touches it, since the sinks never report, so it needs no lock.
int failures = 0;
void Ok(const std::string& step, const std::string& detail = "") {
  std::printf("ok   %s%s%s\n", step.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
}
// Records the failure and returns, so later steps still run; a caller that can't go on has to
// leave main itself.
void Fail(const std::string& step, const std::string& why) {
  std::printf("FAIL %s: %s\n", step.c_str(), why.c_str());
  std::fflush(stdout);
  ++failures;
}

// What the polling task reported, for the steps to wait on.
struct Observed {
  // Guards status_events and tray. The sinks write under it, and main takes it again to read them
  // after a wait while polling is on.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> status_events;
  std::pair<std::string, std::string> tray;

  // pred runs with mu held, so it may read the fields but must not lock mu. A condition that
  // already holds returns at once; at the limit the result is whatever pred says then.
  bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

int RunSh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Flags and values are taken in pairs. A trailing flag without a value is dropped, so a final
  // "--id" is reported below as missing and the exit status is 2.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--endpoint", "--id", "--secret", "--tunnel-ip", "--daemon-bin"}) {
    if (!args.count(need)) {
      std::fprintf(stderr, "missing %s\n", need);
      return 2;
    }
  }

  std::string step = "the launcher finds the installed daemon";
  DaemonStarter starter;
  const std::string found = starter.findDaemonBinary();
  if (found == "/opt/tavren/bin/tavren-client") Ok(step, found);
  else Fail(step, "found \"" + found + "\"");

  DaemonClient client;
  Observed seen;
  client.SetEventSink([&](const std::string& name, const Json& value) {
    if (name != "event:daemon-status-updated") return;
    std::lock_guard g(seen.mu);
    seen.status_events.push_back(value);
    seen.cv.notify_all();
  });
  client.SetTraySink([&](const std::string& status, const std::string& address) {
    std::lock_guard g(seen.mu);
    seen.tray = {status, address};
    seen.cv.notify_all();
  });

  step = "EnsureDaemon starts the daemon through the launcher";
  Json ensured = client.EnsureDaemon();
  // The message is compared too, because it tells a fresh start from a daemon already running,
  // which the second call expects. Failing here ends the run with 1, as each later step needs a
  // daemon.
  if (ensured == Json{{"success", true}, {"message", "安全核心服务已就绪"}}) Ok(step);
  else return Fail(step, ensured.dump()), 1;
  struct stat st {};
  // The 07777 mask includes the setuid, setgid and sticky bits, so 01755 fails as well as 0775.
  if (::stat("/var/log/tavren", &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0755) {
    Fail("log folder prepared by the launcher", "missing or wrong owner/mode");
  }
  Json again = client.EnsureDaemon();
  if (again["message"] != "安全核心服务已在运行中") Fail("EnsureDaemon while running", again.dump());

  step = "status polling reports the daemon online";
  client.StartStatusPolling();
  // Looks at the newest event only, so an earlier online report can't hide a later offline one. It
  // takes no lock and is meant as a WaitFor predicate.
  auto last_online = [&] { return !seen.status_events.empty() && seen.status_events.back()["online"] == true; };
  if (seen.WaitFor(5s, last_online)) Ok(step, client.ActiveSocketPath());
  else Fail(step, "no online status within 5 s");

  step = "StartTunnel connects to the control server and the tunnel comes up";
  Json options = {
      {"id", args["--id"]}, {"userToken", "  " + args["--secret"] + "  "}, {"endpoint", args["--endpoint"]}};
  auto started = client.StartTunnel(options);
  if (!started.ok()) {
    Fail(step, started.error().message());
  } else if (seen.WaitFor(40s, [&] {
               // last_online must come first: an offline event carries a null status, and value()
               // on null throws.
               return last_online() && seen.status_events.back()["status"].value("connected", false) == true &&
                      seen.status_events.back()["status"].value("registered", false) == true &&
                      seen.tray.first == "Connected";
             })) {
    std::lock_guard g(seen.mu);
    Ok(step, "tray " + seen.tray.first + " " + seen.tray.second);
    if (seen.tray.second.rfind(args["--tunnel-ip"], 0) != 0) Fail("tray address", "\"" + seen.tray.second + "\"");
  } else {
    std::lock_guard g(seen.mu);
    Fail(step, "last status: " + (seen.status_events.empty() ? std::string("none") : seen.status_events.back().dump()));
  }

  step = "a daemon killed mid-poll turns the status offline";
  // SIGKILL leaves the daemon no chance to say goodbye, so the running poll has to notice the
  // loss.
  RunSh("pkill -KILL -x tavren-client");
  if (seen.WaitFor(10s, [&] { return !seen.status_events.empty() && seen.status_events.back()["online"] == false; })) {
    std::lock_guard g(seen.mu);
    Ok(step, "tray " + seen.tray.first);
    if (seen.status_events.back() != Json{{"status", nullptr}, {"online", false}, {"socketPath", kDefaultSocketPath}}) {
      Fail("offline event", seen.status_events.back().dump());
    }
  } else {
    Fail(step, "no offline report within 10 s");
  }

  step = "EnsureDaemon starts it again";
  ensured = client.EnsureDaemon();
  // The newest event was offline after the kill, so this wait needs a new online report.
  if (ensured["success"] == true && seen.WaitFor(5s, last_online)) Ok(step, ensured["message"].get<std::string>());
  else Fail(step, ensured.dump());
  // The sinks hold references to seen, so polling must end before main returns.
  client.StopStatusPolling();

  step = "the fallback socket is used when the first one is absent";
  // Waits up to 50 times 0.1 s, about 5 s, for the old daemon to exit before the next one starts.
  RunSh(
      "pkill -TERM -x tavren-client; i=0; while pgrep -x tavren-client >/dev/null && [ $i -lt 50 ]; do sleep 0.1; "
      "i=$((i+1)); done");
  sys::SpawnOptions spawn;
  spawn.path = args["--daemon-bin"];
  spawn.argv = {spawn.path,          "--enable-api", "--socket-path",
                kFallbackSocketPath, "--log-file",   "/var/log/tavren/fallback.log"};
  auto pid = sys::SpawnDetached(spawn);
  // A new client carries over no socket path from the earlier steps.
  DaemonClient fresh;
  bool answered = false;
  for (int i = 0; i < 50 && pid.ok() && !answered; ++i) {
    answered = fresh.GetStatus().ok();
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  // The spawn error is tested first, since a failed spawn skips the loop and also leaves answered
  // false.
  if (!pid.ok()) Fail(step, pid.error().message());
  else if (!answered) Fail(step, "no answer on either socket");
  else if (fresh.ActiveSocketPath() != kFallbackSocketPath) Fail(step, "active path " + fresh.ActiveSocketPath());
  else if (!fresh.GetLogs().ok() || !fresh.GetStatus().ok()) Fail(step, "later requests failed");
  else Ok(step, fresh.ActiveSocketPath());
  if (pid.ok()) ::kill(*pid, SIGTERM);

  std::printf(failures == 0 ? "PASS\n" : "FAILED\n");
  return failures == 0 ? 0 : 1;
}
