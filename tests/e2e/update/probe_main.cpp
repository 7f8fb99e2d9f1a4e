// Plays the running desktop application for the self-update's end-to-end test: starts the update
// the page would start, prints every progress value as one JSON line, and ends when the updater asks
// the application to end (exit 0) or when the download task ends without that (exit 1).
//
//   tavren-update-probe URL SHA256 CA_FILE RELEASE_KEY_HEX|-
//   tavren-update-probe --verify-bundle BUNDLE      (the installer's check, as Tavren has it)
// The release key stands in for the build setting: the update passes it on to the installer's check
// in TAVREN_PROBE_RELEASE_KEY. TMPDIR chooses the download folder. TAVREN_PROBE_ON_QUIT, when set, is
// a shell command the probe runs when the updater asks it to end, before it ends (a test changes the
// unpacked image there, after the update was checked and before the installer copies it).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "desktop/core/update_tools_linux.h"
#include "desktop/core/updater.h"
#include "platform/sys/process.h"

using namespace tavren;
using namespace tavren::desktop;

int main(int argc, char** argv) {
  const char* probeKey = std::getenv("TAVREN_PROBE_RELEASE_KEY");
  if (auto rc = RunVerifyBundleCommand(std::vector<std::string>(argv + 1, argv + argc), probeKey ? probeKey : "")) {
    return *rc;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SHA256 CA_FILE KEY|-\n", argv[0]);
    return 2;
  }
  try {
    UpdateToolOptions tools;
    tools.as_root = ::geteuid() == 0;
    tools.release_key_hex = std::string(argv[4]) == "-" ? "" : argv[4];
    ::setenv("TAVREN_PROBE_RELEASE_KEY", tools.release_key_hex.c_str(), 1);  // inherited by the installer
    std::promise<void> quit;
    auto quitted = quit.get_future();
    UpdaterOptions o;
    o.runner = NewUpdateToolRunner(sys::NewProcessRunner(), tools);
    o.starter = NewUpdateStarter(NewProcessStarter(), tools);
    o.ca_file = argv[3];
    std::string last;  // the last status, written by the download task before WaitIdle returns
    o.on_progress = [&last](const UpdateProgress& p) {
      last = p.status;
      std::printf("%s\n", p.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      std::fflush(stdout);
    };
    o.quit = [&quit] {
      if (const char* hook = std::getenv("TAVREN_PROBE_ON_QUIT")) {
        (void)sys::NewProcessRunner()->Run({"/bin/sh", "-c", hook});  // the test checks what it did
      }
      quit.set_value();
    };
    Updater updater(o);
    auto started = updater.StartAppUpdate(argv[1], argv[2]);
    if (!started.ok()) {
      std::printf("start: %s\n", started.error().message().c_str());
      return 1;
    }
    updater.WaitIdle();
    if (last != "ready") return 1;  // the task ended in an error: no installer was started
    return quitted.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: %s\n", e.what());
    return 1;
  }
}
