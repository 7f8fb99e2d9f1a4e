/*
 * Carries out two macOS command lines on Linux behind the CommandRunner interface, so that callers
 * compose the same argv on both systems. Run compares the argv exactly: the daemon start becomes a
 * /bin/sh script, run directly or through pkexec, and the ioreg query is answered from the machine
 * id file without starting a process. Other commands go unchanged to the fallback runner. Results
 * are shaped like those of the macOS tools, because callers read their text.
 */
#include "desktop/core/desktop_tools_linux.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "desktop/core/daemon_starter.h"
#include "desktop/core/device_facts.h"
#include "desktop/core/update_tools_linux.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/sys/process.h"

namespace tavren::desktop {

namespace {

// The three steps of the administrator command in /bin/sh, the values as positional parameters
// ($1 binary, $2 socket, $3 log folder, $4 log file). Linux has no group "wheel"; root's group is root.
constexpr char kLinuxStartScript[] =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; "
    "pkill -TERM -x tavren-client 2>/dev/null || true; i=0; while pgrep -x tavren-client >/dev/null 2>&1 && "
    "[ $i -lt 40 ]; do sleep 0.25; i=$((i+1)); done; pkill -9 -x tavren-client 2>/dev/null || true; sleep 0.2; "
    "mkdir -p -m 0755 \"$3\" && chown root:root \"$3\" && chmod 0755 \"$3\" && "
    "if [ -L \"$4\" ]; then rm -f \"$4\"; fi && "
    "\"$1\" --daemon --enable-api --socket-path \"$2\" --log-file \"$4\" > /dev/null 2>&1 &";

// pkexec's status when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

// The using declaration keeps the base class's other Run overloads visible; the override below
// would otherwise hide them.
class DesktopToolRunner final : public sys::CommandRunner {
 public:
  using CommandRunner::Run;
  DesktopToolRunner(std::shared_ptr<sys::CommandRunner> fallback, DesktopToolOptions options)
      : fallback_(std::move(fallback)), options_(std::move(options)) {}

  sys::CommandOutput Run(const sys::Command& cmd) override {
    const auto& a = cmd.argv;
    // The size test comes first and makes argv[0] to argv[6] valid, both for these comparisons and
    // for StartDaemon. The whole script is compared, so any other osascript call goes to the
    // fallback.
    if (a.size() == 7 && a[0] == kOsascriptPath && a[1] == "-e" && a[2] == kStartDaemonScript) {
      return StartDaemon(cmd);
    }
    if (a.size() == 4 && a[0] == kIoregPath && a[1] == "-rd1" && a[2] == "-c" && a[3] == "IOPlatformExpertDevice") {
      return Ioreg();
    }
    // Without a fallback the command is reported as not found, in the words of a failed process
    // start. An empty argv gives an empty name instead of reading past the end.
    if (!fallback_) {
      sys::CommandOutput out;
      out.err = base::KindErrorf(ErrorKind::kNotFound, "fork/exec %s: no such file or directory",
                                 a.empty() ? std::string() : a[0]);
      return out;
    }
    return fallback_->Run(cmd);
  }

 private:
  // Turns the osascript arguments 3 to 6 into the script's $1 to $4. They remain separate
  // arguments, so the shell does not parse spaces or quotes in them as code. The script waits up
  // to 40 times 0.25 s, about 10 s, for an old daemon to end before it sends signal 9.
  sys::CommandOutput StartDaemon(const sys::Command& cmd) {
    sys::Command sh;
    if (!options_.as_root) sh.argv.push_back(options_.pkexec);
    sh.argv.insert(sh.argv.end(), {options_.shell, "-c", kLinuxStartScript, "tavren-start", cmd.argv[3], cmd.argv[4],
                                   cmd.argv[5], cmd.argv[6]});
    sh.timeout = cmd.timeout;
    sys::CommandOutput out = fallback_ ? fallback_->Run(sh) : sys::CommandOutput{};
    // Limited to the pkexec way, since as root a 126 would come from the shell itself and mean
    // something else.
    if (!options_.as_root && out.exit_code == kPkexecDismissed) {
      // Answer the way osascript reports a cancelled prompt.
      out.combined = out.stderr_text = "execution error: User canceled. (-128)";
      out.stdout_text.clear();
      out.exit_code = 1;
      out.err = base::Errorf("exit status 1");
    } else if (out.exit_code == -1 && out.err && out.combined.empty()) {
      // Not started (pkexec missing, ...): the reason is the output the caller shows.
      out.combined = out.err.message();
    }
    return out;
  }

  sys::CommandOutput Ioreg() {
    sys::CommandOutput out;
    std::ifstream in(options_.machine_id_file);
    std::string id;
    // Reads the first word, without its line end. A missing file, another length or a character
    // that is not a hex digit ends with status 1, as a failed tool would; the check also makes the
    // cuts below valid.
    if (!(in >> id) || id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
      out.exit_code = 1;
      out.err = base::Errorf("exit status 1");
      return out;
    }
    // The cast to unsigned char matters because toupper is undefined for negative values.
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Cuts the 32 digits into groups of 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89AB-CDEF-0123-456789ABCDEF.
    std::string uuid =
        id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
    // The quotes around name and value must stay, as ParseIoregPlatformUUID finds the value by
    // splitting at them.
    out.stdout_text = base::Sprintf(
        "+-o Linux  <class IOPlatformExpertDevice, registered, matched, active, busy 0 (0 ms), retain 1>\n"
        "  {\n"
        "    \"IOPlatformUUID\" = \"%s\"\n"
        "  }\n",
        uuid);
    out.combined = out.stdout_text;
    out.exit_code = 0;
    return out;
  }

  std::shared_ptr<sys::CommandRunner> fallback_;
  DesktopToolOptions options_;
};

}  // namespace

std::shared_ptr<sys::CommandRunner> NewDesktopToolRunner(std::shared_ptr<sys::CommandRunner> fallback,
                                                         DesktopToolOptions options) {
  return std::make_shared<DesktopToolRunner>(std::move(fallback), std::move(options));
}

std::shared_ptr<sys::CommandRunner> NewDesktopRunner() {
#ifdef __APPLE__
  return sys::NewProcessRunner();
#else
  // Both tool layers take the same as_root value from the effective user, so they agree on whether
  // pkexec is needed. The update layer is outermost, and the process runner lies at the bottom.
  DesktopToolOptions options;
  options.as_root = ::geteuid() == 0;
  UpdateToolOptions update;
  update.as_root = options.as_root;
  return NewUpdateToolRunner(NewDesktopToolRunner(sys::NewProcessRunner(), options), update);
#endif
}

}  // namespace tavren::desktop
