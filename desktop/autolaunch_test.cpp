/*
 * Checks the composed documents, the chosen paths and the on/off switch against a temporary folder
 * that stands in for the user's home. The fixture builds an environment for either platform, so
 * both branches run on one machine. Composer tests compare strings alone, while the switch and
 * error tests create real files and folders. An Error converts to true on failure, so EXPECT_FALSE
 * around a call means that it succeeded.
 */
#include "desktop/autolaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {
namespace fs = std::filesystem;

// Reads the whole file in one go. A file that cannot be opened gives an empty string, which then
// fails the caller's comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AutoLaunchTest : public ::testing::Test {
 protected:
  // The lookup returns a fixed path that need not exist, since the switch only writes it into the
  // document. xdg_config_home stays empty, so the Linux path falls back to ".config" under the
  // temporary home.
  AutoLaunchEnv Env(bool mac, std::string exe = "/Applications/Tavren.app/Contents/MacOS/Tavren") {
    AutoLaunchEnv env;
    env.home = home_;
    env.mac = mac;
    env.executable = [exe]() -> Result<std::string> { return exe; };
    return env;
  }
  // Must be declared before home_, because members are initialized in declaration order and home_
  // reads its path.
  testsupport::TempDir tmp_{"tavren-autolaunch"};
  const std::string home_ = tmp_.path();
};

TEST_F(AutoLaunchTest, PlistIsComposedExactly) {
  EXPECT_EQ(composeLaunchAgentPlist("/Applications/Tavren.app/Contents/MacOS/Tavren"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.brevlin.tavren</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/Tavren.app/Contents/MacOS/Tavren</string>\n"
            "        <string>--minimized</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// The path holds all five escaped characters plus "]]>", so one lookup covers every replacement.
TEST_F(AutoLaunchTest, PlistEscapesThePath) {
  const std::string doc = composeLaunchAgentPlist("/Users/a&b/<x>/]]>/\"q\"/'s'/Tavren");
  EXPECT_NE(doc.find("<string>/Users/a&amp;b/&lt;x&gt;/]]&gt;/&quot;q&quot;/&apos;s&apos;/Tavren</string>"),
            std::string::npos)
      << doc;
  // Nothing of the path can open or close an element.
  EXPECT_EQ(doc.find("<x>"), std::string::npos);
  EXPECT_EQ(doc.find("]]>"), std::string::npos);
}

// In the last case the C++ literals add a level of their own: the exe path holds one backslash
// before "d", and the expected Exec line holds four.
TEST_F(AutoLaunchTest, AutostartEntryEscapesExec) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      // clang-format off
      {"/usr/bin/Tavren", "Exec=\"/usr/bin/Tavren\" --minimized\n"},
      {"/opt/my apps/Tavren", "Exec=\"/opt/my apps/Tavren\" --minimized\n"},
      {"/opt/100%/Tavren", "Exec=\"/opt/100%%/Tavren\" --minimized\n"},
      {"/opt/a\"b/$HOME/`id`/c\\d", "Exec=\"/opt/a\\\\\"b/\\\\$HOME/\\\\`id\\\\`/c\\\\\\\\d\" --minimized\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string doc = composeAutostartEntry(c.exe);
    EXPECT_NE(doc.find(c.exec), std::string::npos) << doc;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(doc.rfind("[Desktop Entry]\nType=Application\nName=Tavren\n", 0), 0u);
  }
}

// Both path functions are called on one environment, as neither looks at the mac flag.
TEST_F(AutoLaunchTest, PathsFollowHomeAndXdg) {
  auto env = Env(true);
  EXPECT_EQ(getMacPlistPath(env), home_ + "/Library/LaunchAgents/com.brevlin.tavren.plist");
  EXPECT_EQ(xdgAutostartPath(env), home_ + "/.config/autostart/com.brevlin.tavren.desktop");
  env.xdg_config_home = home_ + "/xdg";
  EXPECT_EQ(xdgAutostartPath(env), home_ + "/xdg/autostart/com.brevlin.tavren.desktop");
  env.xdg_config_home = "relative/ignored";
  EXPECT_EQ(xdgAutostartPath(env), home_ + "/.config/autostart/com.brevlin.tavren.desktop");
  // With both values empty no path can be formed, so the query reads as off and the switch reports
  // an error.
  env.home = "";
  env.xdg_config_home = "";
  EXPECT_EQ(getMacPlistPath(env), "");
  EXPECT_FALSE(isAutoLaunchEnabled(env));
  EXPECT_TRUE(setMacAutoLaunch(env, true));  // an error: nowhere to write
}

// Both rounds share one home, but the two platforms use different files, so the second round also
// starts switched off.
TEST_F(AutoLaunchTest, SwitchOnAndOffOnBothPlatforms) {
  for (bool mac : {true, false}) {
    auto env = Env(mac);
    const std::string path = mac ? getMacPlistPath(env) : xdgAutostartPath(env);
    EXPECT_FALSE(isAutoLaunchEnabled(env));
    ASSERT_FALSE(setMacAutoLaunch(env, true));
    EXPECT_TRUE(isAutoLaunchEnabled(env));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Holds under any umask, because the mode is set explicitly after writing.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string doc = Slurp(path);
    if (mac) EXPECT_EQ(doc, composeLaunchAgentPlist("/Applications/Tavren.app/Contents/MacOS/Tavren"));
    else EXPECT_EQ(doc, composeAutostartEntry("/Applications/Tavren.app/Contents/MacOS/Tavren"));
    // Turning it off twice succeeds both times.
    EXPECT_FALSE(setMacAutoLaunch(env, false));
    EXPECT_FALSE(isAutoLaunchEnabled(env));
    EXPECT_FALSE(setMacAutoLaunch(env, false));
  }
}

// Each case rebuilds the environment but keeps the same home, so files left by one case are still
// there for the next.
TEST_F(AutoLaunchTest, Errors) {
  auto env = Env(false, "/opt/Tav\nren");
  auto err = setMacAutoLaunch(env, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to get executable path: ", 0), 0u) << err.message();
  // The line feed is refused before anything is written, so no entry appears.
  EXPECT_FALSE(isAutoLaunchEnabled(env));

  env = Env(true);
  // An empty start path makes the lookup fail, and the switch must pass that error on without
  // wrapping it a second time.
  env.executable = []() -> Result<std::string> { return ResolveExecutablePath("", "/"); };
  err = setMacAutoLaunch(env, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to get executable path: cannot find executable path");

  // A file where the LaunchAgents folder should be.
  env = Env(true);
  fs::create_directories(home_ + "/Library");
  // A regular file under the folder's name makes creating the directory fail.
  std::ofstream(home_ + "/Library/LaunchAgents") << "x";
  err = setMacAutoLaunch(env, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to create LaunchAgents directory: ", 0), 0u) << err.message();

  // Removal failing for another reason than absence is returned: a non-empty folder in its place.
  env = Env(false);
  // The entry's own path becomes a folder with a child, which a non-recursive remove refuses to
  // delete.
  fs::create_directories(xdgAutostartPath(env) + "/inner");
  EXPECT_TRUE(setMacAutoLaunch(env, false));
}

// Comparing with home_ directly relies on the temporary folder's path containing no symbolic links
// itself, since the result is canonical.
TEST_F(AutoLaunchTest, ResolveExecutablePath) {
  fs::create_directories(home_ + "/bin");
  std::ofstream(home_ + "/bin/Tavren") << "x";
  fs::create_symlink(home_ + "/bin/Tavren", home_ + "/link");
  EXPECT_EQ(*ResolveExecutablePath("./bin/Tavren", home_), home_ + "/bin/Tavren");
  EXPECT_EQ(*ResolveExecutablePath("link", home_), home_ + "/bin/Tavren");
  // The working directory does not exist here, which shows that an absolute start path never uses
  // it.
  EXPECT_EQ(*ResolveExecutablePath(home_ + "/link", "/elsewhere"), home_ + "/bin/Tavren");
  // A path that cannot be resolved is kept as it is.
  EXPECT_EQ(*ResolveExecutablePath("./missing/Tavren", home_), home_ + "/missing/Tavren");
}

}  // namespace
}  // namespace tavren::desktop
