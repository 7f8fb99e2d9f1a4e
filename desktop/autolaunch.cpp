/*
 * Switches launch at login on or off by writing or deleting one small document in the user's home.
 * A caller builds an AutoLaunchEnv, and the same value then drives the path choice, the state
 * query and the switch. Turning it on runs in a fixed order: pick the path, look up the
 * executable, reject control characters, create the folder, compose the document, then swap it
 * into place. The file's existence is the only record of the setting, so no state is held between
 * calls.
 */
#include "desktop/autolaunch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/text.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop {
namespace fs = std::filesystem;
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Replaces the file at path in three steps: write a sibling, set its mode, rename. The sibling
// sits in the same folder because a rename cannot cross file systems. The folder must already
// exist.
Error WriteFileMode(const std::string& path, const std::string& content, mode_t mode) {
  // Written beside the target and renamed over it, so a login never sees half a document.
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  // A leftover from an interrupted run goes first, so the open below creates a new file instead of
  // reusing the old one.
  fs::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing pushes buffered bytes out now, so a full disk shows in the stream state tested
    // next. The block's end then closes the file before its mode is set and it is renamed.
    out.flush();
    if (!out) return base::Errorf("open %s: write failed", tmp);
  }
  // The mode of a newly created file depends on the process umask; chmod sets the exact bits.
  if (::chmod(tmp.c_str(), mode) != 0) {
    // Saved at once, because removing the temporary file may overwrite errno.
    const int err = errno;
    fs::remove(tmp, ec);
    return base::Errorf("chmod %s: %s", tmp, std::strerror(err));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Errorf("rename %s: %s", path, ec.message());
  }
  return {};
}

Error MakeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New(Sprintf("mkdir %s: %s", dir, ec.message()));
  return {};
}

}  // namespace

AutoLaunchEnv SystemAutoLaunchEnv() {
  AutoLaunchEnv env;
  env.home = Env("HOME");
  env.xdg_config_home = Env("XDG_CONFIG_HOME");
#ifdef __APPLE__
  env.mac = true;
#endif
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  // Only the working directory is captured here; the lookup itself runs when the switch is turned
  // on.
  env.executable = [cwd]() -> Result<std::string> {
    std::error_code ec2;
    auto self = fs::read_symlink("/proc/self/exe", ec2);
    if (!ec2 && !self.empty()) return self.string();
    return ResolveExecutablePath("", cwd);
  };
  return env;
}

// With "./bin/Tavren" and "/home/u" the path becomes "/home/u/bin/Tavren" before links are
// resolved. An absolute start path ignores start_cwd.
Result<std::string> ResolveExecutablePath(std::string_view start_path, std::string_view start_cwd) {
  std::string p(start_path);
  if (p.empty()) return base::Errorf("failed to get executable path: %w", Error::New("cannot find executable path"));
  if (p[0] != '/') {
    if (base::HasPrefix(p, "./")) p = p.substr(2);
    p = (fs::path(std::string(start_cwd)) / p).string();
  }
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  // canonical needs an existing path. Otherwise the text alone is tidied, so "/a/../b" gives "/b"
  // without touching the disk.
  if (ec) return fs::path(p).lexically_normal().string();
  return resolved.string();
}

std::string getMacPlistPath(const AutoLaunchEnv& env) {
  if (env.home.empty()) return "";
  return (fs::path(env.home) / "Library" / "LaunchAgents" / (std::string(kAppLabel) + ".plist")).string();
}

std::string xdgAutostartPath(const AutoLaunchEnv& env) {
  std::string base = env.xdg_config_home;
  if (base.empty() || base[0] != '/') {  // a relative XDG_CONFIG_HOME is invalid and ignored
    if (env.home.empty()) return "";
    base = (fs::path(env.home) / ".config").string();
  }
  return (fs::path(base) / "autostart" / (std::string(kAppLabel) + ".desktop")).string();
}

// The choice follows env.mac, not the build platform, so both branches can run on one machine.
static std::string AutoLaunchPath(const AutoLaunchEnv& env) {
  return env.mac ? getMacPlistPath(env) : xdgAutostartPath(env);
}

// Only existence counts, not the content. A missing home or a failed lookup reads as off.
bool isAutoLaunchEnabled(const AutoLaunchEnv& env) {
  const std::string path = AutoLaunchPath(env);
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Serves both platforms despite its name. An Error that tests true is a failure, and an empty one
// is success. Every check that can refuse the executable comes before the first write, so a
// refusal leaves the disk unchanged.
Error setMacAutoLaunch(const AutoLaunchEnv& env, bool enable) {
  const std::string path = AutoLaunchPath(env);
  if (path.empty()) return Error::New("cannot determine the user's home directory");
  // Removal comes before the executable lookup, so switching off works even when the executable
  // cannot be found.
  if (!enable) {
    std::error_code ec;
    fs::remove(path, ec);  // false without error when the file is missing
    if (ec) return Error::New(Sprintf("remove %s: %s", path, ec.message()));
    return {};
  }
  // Calling an empty std::function would throw, while errors here are returned as values.
  if (!env.executable)
    return base::Errorf("failed to get executable path: %w", Error::New("cannot find executable path"));
  auto exe = env.executable();
  if (!exe.ok()) return exe.error();
  // Neither a property list nor a desktop entry can carry a line feed or another control byte.
  if (HasControlCharacter(*exe))
    return base::Errorf("failed to get executable path: %w",
                        Error::New(Sprintf("executable path %q holds a control character", *exe)));
  if (auto err = MakeFolder(fs::path(path).parent_path().string()))
    return base::Errorf(
        env.mac ? "failed to create LaunchAgents directory: %w" : "failed to create autostart directory: %w", err);
  const std::string doc = env.mac ? composeLaunchAgentPlist(*exe) : composeAutostartEntry(*exe);
  return WriteFileMode(path, doc, 0644);
}

std::string composeLaunchAgentPlist(std::string_view executable) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "    <key>Label</key>\n";
  s += "    <string>" + EscapeXml(kAppLabel) + "</string>\n";
  s += "    <key>ProgramArguments</key>\n";
  s += "    <array>\n";
  // Each array element is one argument, so spaces in the path need no quoting, only XML escaping.
  s += "        <string>" + EscapeXml(executable) + "</string>\n";
  s += "        <string>--minimized</string>\n";
  s += "    </array>\n";
  s += "    <key>RunAtLoad</key>\n";
  s += "    <true/>\n";
  s += "    <key>ProcessType</key>\n";
  s += "    <string>Interactive</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

std::string composeAutostartEntry(std::string_view executable) {
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Tavren\n";
  s += "Comment=Tavren 零信任客户端\n";
  // The flag stays outside the quoted path, which makes it a separate argument.
  s += "Exec=" + DesktopExecArg(executable) + " --minimized\n";
  s += "Icon=tavren\n";
  s += "Terminal=false\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

// A single pass over the input, so the "&" of an inserted entity is not escaped again. Other
// bytes, including UTF-8 sequences, are copied unchanged.
std::string EscapeXml(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Two passes, one per level of escaping. "$" becomes "\$" and then "\\$"; a single backslash
// becomes two and then four.
std::string DesktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone "%" starts a field code in an Exec line, so "100%" has to be written "100%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;  // the string-value level: a backslash is written twice
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace tavren::desktop
