/*
 * Exercises the configuration loader end to end: settings pass through defaults, JSON file,
 * environment and flags, and the tests check both the resulting value and the layer recorded for
 * it. A fixture gives each test its own scratch directory, a variable table in place of the
 * process environment, and a buffer for usage output. Tests first arrange the file and the table,
 * then call Load, which runs the whole chain, and finally inspect the Config or the error text.
 * Saving, path creation, the printed report and the small text helpers are checked by calling
 * their functions directly. Many expectations are exact strings, so a change of wording, key order
 * or spacing in the loader shows up here.
 */
#include "daemon/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/base/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavren::daemon;
using ::testing::ElementsAre;

namespace {

// Shared state for the tests that touch the disk. The environment table and the config file can be
// changed between two Load calls in one test, and the second call sees the new state.
class ConfigTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs out of each other's directory. Anything left
  // by an earlier run that ended before TearDown is removed first, so a stale config.json cannot
  // act as a file layer.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_["CONFIG_FILE"] = (dir_ / "config.json").string();
    // The home directory is named but not created, so its later existence shows that the loader
    // fell back to the default path.
    env_["HOME"] = (dir_ / "home").string();
  }
  // Runs after a failed ASSERT as well, and removes the tree whatever config.json has become; one
  // test turns it into a directory.
  void TearDown() override { fs::remove_all(dir_); }

  // The lambda holds the fixture pointer and looks names up when called, so edits to env_ after
  // Env() are still seen. An unset name gives "", which the loader cannot tell from a variable set
  // to empty. The result must not outlive the fixture.
  EnvLookup Env() {
    return [this](std::string_view n) {
      auto it = env_.find(std::string(n));
      return it == env_.end() ? std::string() : it->second;
    };
  }
  // Replaces the previous content. The temporary stream is closed at the end of the statement, so
  // the text is on disk before a following Load reads it.
  void WriteFile(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  // Usage and flag errors are appended to stderr_, which is not cleared between calls; a test that
  // loads twice would see both outputs joined.
  tavren::Result<Loaded> Load(std::vector<std::string> args = {}) {
    return LoadConfig(args, Env(), [this](std::string_view s) { stderr_ += s; });
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::string stderr_;
};

TEST_F(ConfigTest, DefaultsWithoutFileEnvOrFlags) {
  auto l = Load();
  ASSERT_TRUE(l.ok()) << l.error().message();
  const Config& c = l->config;
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.DNS, "8.8.8.8");
  EXPECT_THAT(c.UpstreamDNS, ElementsAre("8.8.8.8:53"));
  EXPECT_EQ(c.InterfaceName, "tavren0");
  EXPECT_EQ(c.SocketPath, "/var/run/tavren.sock");
  EXPECT_TRUE(c.OverrideDNS);
  // DefaultConfig supplies the ping settings as text; this checks that loading also runs the step
  // that turns "3s" and "5s" into durations.
  EXPECT_EQ(c.PingIntervalDuration, 3s);
  EXPECT_EQ(c.PingTimeoutDuration, 5s);
  EXPECT_EQ(c.LogMaxSize, 10);
  EXPECT_EQ(c.Source("mtu"), "default");
  EXPECT_EQ(c.Source("endpoint"), "default");
  EXPECT_FALSE(l->version);
  EXPECT_FALSE(l->show_config);
  // CONFIG_FILE given: nothing is created under HOME.
  EXPECT_FALSE(fs::exists(dir_ / "home"));
}

// One setting through the four layers: value and recorded layer.
TEST_F(ConfigTest, LayeringTable) {
  // One row: the inputs of the three upper layers, then the setting to look at and what it should
  // be. The row starts from a fresh load, so rows do not depend on their order.
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::function<std::string(const Config&)> get;
    // The key used for recording layers, which can differ from the JSON name: the file says
    // matchDomainsDNS while the layer is stored under matchDomains.
    const char* key;
    std::string want;
    std::string layer;
  };
  // The getters turn settings of different types into text, so a single string comparison serves
  // every row.
  auto mtu = [](const Config& c) { return std::to_string(c.MTU); };
  auto override_dns = [](const Config& c) { return std::string(c.OverrideDNS ? "true" : "false"); };
  auto http = [](const Config& c) { return c.HTTPAddr; };
  auto upstream = [](const Config& c) { return tavren::Sprintf("%v", c.UpstreamDNS); };
  auto endpoint = [](const Config& c) { return c.Endpoint; };
  auto secret = [](const Config& c) { return c.Secret; };
  auto id = [](const Config& c) { return c.ID; };
  auto socket = [](const Config& c) { return c.SocketPath; };
  auto api = [](const Config& c) { return std::string(c.EnableAPI ? "true" : "false"); };
  // Joins the text and the parsed duration, because both must change on a bad value: "soon" ends
  // as "3s/3s", not "soon/3s".
  auto ping = [](const Config& c) { return c.PingInterval + "/" + tavren::Sprintf("%v", c.PingIntervalDuration); };
  auto match = [](const Config& c) { return tavren::Sprintf("%v", c.MatchDomains); };
  auto log_file = [](const Config& c) { return c.LogFilePath; };
  auto log_size = [](const Config& c) { return std::to_string(c.LogMaxSize); };
  auto tunnel_dns = [](const Config& c) { return std::string(c.TunnelDNS ? "true" : "false"); };
  // Several rows pin down when a layer counts as having set a value. A file value equal to the
  // default is mostly treated as absent, so mtu 1280 stays "default" while 1400 becomes "file";
  // socketPath is recorded as "file" even when equal. A flag is compared with the value reached so
  // far: --mtu=1400 over a file that says 1400 leaves "file" in place. The log size flag changes
  // the value without recording a layer.
  Case cases[] = {
      // clang-format off
      {"file mtu 1280 stays default", R"({"mtu":1280})", {}, {}, mtu, "mtu", "1280", "default"},
      {"file mtu 1400", R"({"mtu":1400})", {}, {}, mtu, "mtu", "1400", "file"},
      {"file mtu 0 ignored", R"({"mtu":0})", {}, {}, mtu, "mtu", "1280", "default"},
      {"env mtu over file", R"({"mtu":1400})", {{"MTU", "1300"}}, {}, mtu, "mtu", "1300", "environment"},
      {"bad env mtu ignored", R"({"mtu":1400})", {{"MTU", "13x"}}, {}, mtu, "mtu", "1400", "file"},
      {"flag over env", "", {{"MTU", "1300"}}, {"-mtu", "1420"}, mtu, "mtu", "1420", "cli"},
      {"flag repeating value keeps layer", R"({"mtu":1400})", {}, {"--mtu=1400"}, mtu, "mtu", "1400", "file"},
      {"flag 1280 on default keeps default", "", {}, {"-mtu=1280"}, mtu, "mtu", "1280", "default"},
      {"file false never turns override off", R"({"overrideDNS":false})", {}, {}, override_dns, "overrideDNS", "true", "default"},
      {"env false turns override off", "", {{"OVERRIDE_DNS", "false"}}, {}, override_dns, "overrideDNS", "false", "environment"},
      {"env TRUE turns override off", "", {{"OVERRIDE_DNS", "TRUE"}}, {}, override_dns, "overrideDNS", "false", "environment"},
      {"flag false turns override off", "", {}, {"-override-dns=false"}, override_dns, "overrideDNS", "false", "cli"},
      {"file :9452 ignored", R"({"httpAddr":":9452"})", {}, {}, http, "httpAddr", "", "default"},
      {"file other address taken", R"({"httpAddr":"127.0.0.1:9000"})", {}, {}, http, "httpAddr", "127.0.0.1:9000", "file"},
      {"file default upstream ignored", R"({"upstreamDNS":["8.8.8.8:53"]})", {}, {}, upstream, "upstreamDNS", "[8.8.8.8:53]", "default"},
      {"file upstream taken", R"({"upstreamDNS":["1.1.1.1:53","9.9.9.9"]})", {}, {}, upstream, "upstreamDNS", "[1.1.1.1:53 9.9.9.9]", "file"},
      {"env upstream not split", "", {{"UPSTREAM_DNS", "1.1.1.1:53,9.9.9.9:53"}}, {}, upstream, "upstreamDNS", "[1.1.1.1:53,9.9.9.9:53]", "environment"},
      {"flag upstream split", "", {}, {"-upstream-dns", "1.1.1.1:53, 9.9.9.9:53"}, upstream, "upstreamDNS", "[1.1.1.1:53 9.9.9.9:53]", "cli"},
      {"flag upstream comma empties", "", {}, {"-upstream-dns=,"}, upstream, "upstreamDNS", "[]", "cli"},
      {"env match split", "", {{"MATCH_DOMAINS_DNS", "*.a.com, ,b.com"}}, {}, match, "matchDomains", "[*.a.com b.com]", "environment"},
      {"file match taken", R"({"matchDomainsDNS":["*.corp"]})", {}, {}, match, "matchDomains", "[*.corp]", "file"},
      {"TAVREN_ENDPOINT before ENDPOINT", "", {{"TAVREN_ENDPOINT", "a"}, {"ENDPOINT", "b"}}, {}, endpoint, "endpoint", "a", "environment"},
      {"ENDPOINT when TAVREN_ENDPOINT empty", "", {{"TAVREN_ENDPOINT", ""}, {"ENDPOINT", "b"}}, {}, endpoint, "endpoint", "b", "environment"},
      {"file secret", R"({"secret":"s1"})", {}, {}, secret, "secret", "s1", "file"},
      {"CLIENT_SECRET over file", R"({"secret":"s1"})", {{"CLIENT_SECRET", "s2"}}, {}, secret, "secret", "s2", "environment"},
      {"TAVREN_CLIENT_ID beats CLIENT_ID", "", {{"CLIENT_ID", "plain"}, {"TAVREN_CLIENT_ID", "tavren"}}, {}, id, "id", "tavren", "environment"},
      {"CLIENT_ID when no TAVREN_CLIENT_ID", "", {{"CLIENT_ID", "plain"}}, {}, id, "id", "plain", "environment"},
      {"TAVREN_CLIENT_SECRET beats CLIENT_SECRET", R"({"secret":"s1"})", {{"CLIENT_SECRET", "plain"}, {"TAVREN_CLIENT_SECRET", "tavren"}}, {}, secret, "secret", "tavren", "environment"},
      {"file socket equal to default is taken", R"({"socketPath":"/var/run/tavren.sock"})", {}, {}, socket, "socketPath", "/var/run/tavren.sock", "file"},
      {"file keys match without case", R"({"SOCKETPATH":"/tmp/x.sock"})", {}, {}, socket, "socketPath", "/tmp/x.sock", "file"},
      {"env ENABLE_API needs exactly true", "", {{"ENABLE_API", "1"}}, {}, api, "enableApi", "false", "default"},
      {"env ENABLE_API true", "", {{"ENABLE_API", "true"}}, {}, api, "enableApi", "true", "environment"},
      {"file enableApi true", R"({"enableApi":true})", {}, {}, api, "enableApi", "true", "file"},
      {"bad PING_INTERVAL falls back", "", {{"PING_INTERVAL", "soon"}}, {}, ping, "pingInterval", "3s/3s", "environment"},
      {"file ping interval", R"({"pingInterval":"1m30s"})", {}, {}, ping, "pingInterval", "1m30s/1m30s", "file"},
      {"file ping 3s ignored", R"({"pingInterval":"3s"})", {}, {}, ping, "pingInterval", "3s/3s", "default"},
      {"file never sets log file", R"({"logFile":"/tmp/x.log"})", {}, {}, log_file, "logFile", "", "default"},
      {"env log file", "", {{"LOG_FILE", "/tmp/y.log"}}, {}, log_file, "logFile", "/tmp/y.log", "environment"},
      {"flag log size never cli", "", {}, {"-log-max-size=50"}, log_size, "logMaxSize", "50", "default"},
      {"file never sets tunnelDNS", R"({"tunnelDNS":true})", {}, {}, tunnel_dns, "tunnelDNS", "false", "default"},
      {"flag tunnel-dns", "", {}, {"--tunnel-dns"}, tunnel_dns, "tunnelDNS", "true", "cli"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Adds the row name to failure messages, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    // Rows with an empty file text need the file to be absent; without this they would read the
    // one written by an earlier row.
    fs::remove(dir_ / "config.json");
    if (!c.file.empty()) WriteFile(c.file);
    // Assigning the whole table drops the variables of the previous row. CONFIG_FILE has to be put
    // back, or the loader would look under HOME instead of the scratch directory.
    env_ = {{"CONFIG_FILE", (dir_ / "config.json").string()}};
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto l = Load(c.args);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(c.get(l->config), c.want);
    EXPECT_EQ(l->config.Source(c.key), c.layer);
  }
}

TEST_F(ConfigTest, FileErrors) {
  // The secret is well formed and the syntax error comes after it, so the decoder has already
  // passed over the credential when it fails.
  WriteFile("{\"secret\": \"abc\", oops}");
  auto l = Load();
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message(), ::testing::StartsWith("failed to load config file: failed to parse config file: "));
  // The decoder's error never quotes file content (it could be a credential).
  EXPECT_THAT(l.error().message(), ::testing::Not(::testing::HasSubstr("abc")));

  // Each fault of a value names its field and what was wrong; keys match without case, so the
  // message names the field as the program knows it.
  struct Case {
    const char* file;
    const char* error;  // after "failed to load config file: failed to parse config file: "
  } cases[] = {
      // clang-format off
      {R"({"mtu":"big"})", "json: cannot unmarshal string into field mtu of type int"},
      {R"({"mtu":1.5})", "json: cannot unmarshal number 1.5 into field mtu of type int"},
      {R"({"logMaxSize":4294967296})", "json: cannot unmarshal number 4294967296 into field logMaxSize of type int"},
      {R"({"enableApi":"yes"})", "json: cannot unmarshal string into field enableApi of type bool"},
      {R"({"LOGLEVEL":5})", "json: cannot unmarshal number into field logLevel of type string"},
      {R"({"upstreamDNS":"8.8.8.8:53"})", "json: cannot unmarshal string into field upstreamDNS of type []string"},
      {R"({"upstreamDNS":["1.1.1.1:53",2]})", "json: cannot unmarshal number into field upstreamDNS[1] of type string"},
      {R"([{"mtu":1400}])", "json: cannot unmarshal array into config of type object"},
  };
  // clang-format on
  for (const auto& c : cases) {
    WriteFile(c.file);
    l = Load();
    ASSERT_FALSE(l.ok()) << c.file;
    // Compares the whole message, not a prefix, so the field name, list index and type name are
    // all fixed. For {"LOGLEVEL":5} the message must say logLevel, and a bad second list item is
    // reported as upstreamDNS[1].
    EXPECT_EQ(l.error().message(), std::string("failed to load config file: failed to parse config file: ") + c.error)
        << c.file;
  }
  // Go's rules for lists that a hand-written file may lean on: a null item is an empty text, a null
  // list none at all; nothing at all is the defaults.
  WriteFile(R"({"upstreamDNS":["1.1.1.1:53",null],"matchDomainsDNS":null,"mtu":null})");
  l = Load();
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The null item keeps its place as "", so the list has two entries; it is not dropped the way
  // splitComma drops empty items.
  EXPECT_EQ(l->config.UpstreamDNS, (std::vector<std::string>{"1.1.1.1:53", ""}));
  EXPECT_EQ(l->config.MTU, 1280);

  fs::remove(dir_ / "config.json");
  // A directory under the file's name exists but cannot be read as a file. That gives a read error
  // instead of the missing-file case, which would quietly load the defaults, and it works for root
  // too, whom permission bits would not stop.
  fs::create_directories(dir_ / "config.json");
  l = Load();
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message(), ::testing::StartsWith("failed to load config file: read "));
}

TEST_F(ConfigTest, FlagErrorIsReturnedAfterUsage) {
  // The environment layer runs before the flags, so this secret is the current value when the
  // usage list prints its defaults. The list must show a bare "****"; MaskSecret would give
  // "very****alue" for the same text.
  env_["CLIENT_SECRET"] = "very-secret-value";
  auto l = Load({"-nope"});
  ASSERT_FALSE(l.ok());
  // The parser's message comes back without a prefix, unlike file errors, which gain "failed to
  // load config file: ".
  EXPECT_EQ(l.error().message(), "flag provided but not defined: -nope");
  EXPECT_THAT(stderr_, ::testing::StartsWith("flag provided but not defined: -nope\nUsage of service:\n"));
  EXPECT_THAT(stderr_, ::testing::HasSubstr("  -secret string\n    \tClient secret (default \"****\")\n"));
  EXPECT_THAT(stderr_, ::testing::Not(::testing::HasSubstr("very-secret-value")));
}

TEST_F(ConfigTest, VersionAndShowConfigSwitches) {
  // One and two dashes are equivalent. Both switches may be given together, and the load still
  // succeeds and merely reports them.
  auto l = Load({"-version", "--show-config"});
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->version);
  EXPECT_TRUE(l->show_config);
}

TEST_F(ConfigTest, SaveWritesOrderedJSONWithOwnerOnlyMode) {
  auto path = dir_ / "config.json";
  // Starts from an existing file with a wider mode, since the mode passed when opening a file
  // applies only if that call creates it; saving has to tighten the old one explicitly.
  std::ofstream(path) << "{}";
  ::chmod(path.c_str(), 0644);
  Config c = DefaultConfig();
  c.Secret = "s";
  c.Version = "1.5.11";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the save
  // succeeded.
  ASSERT_FALSE(SaveConfig(c, Env()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fixes the byte layout: keys in order, the secret in clear text, an empty list written as null
  // and no newline at the end. The recorded layers are not part of the file.
  EXPECT_EQ(text,
            "{\n"
            "  \"endpoint\": \"\",\n  \"id\": \"\",\n  \"secret\": \"s\",\n  \"userToken\": \"\",\n"
            "  \"mtu\": 1280,\n  \"dns\": \"8.8.8.8\",\n  \"upstreamDNS\": [\n    \"8.8.8.8:53\"\n  ],\n"
            "  \"interface\": \"tavren0\",\n  \"matchDomainsDNS\": null,\n  \"logLevel\": \"INFO\",\n"
            "  \"logFile\": \"\",\n  \"logMaxSize\": 10,\n  \"logMaxBackups\": 3,\n  \"logMaxAge\": 7,\n"
            "  \"logCompress\": false,\n  \"enableApi\": false,\n  \"httpAddr\": \"\",\n"
            "  \"socketPath\": \"/var/run/tavren.sock\",\n  \"pingInterval\": \"3s\",\n  \"pingTimeout\": \"5s\",\n"
            "  \"disableHolepunch\": false,\n  \"overrideDNS\": true,\n  \"tunnelDNS\": false,\n"
            "  \"disableRelay\": false,\n  \"preferLocalRoutes\": false,\n  \"Version\": \"1.5.11\"\n"
            "}");

  // Second case: the file does not exist, so saving creates it. With umask 022 an ordinary
  // creation mode of 0666 would end as 0644, so 0600 shows that the restrictive mode was asked
  // for.
  fs::remove(path);
  ::umask(022);
  ASSERT_FALSE(SaveConfig(c, Env()));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Saves settings that came from the environment and flags, then loads again with those sources
// gone, so the file is the only place the values can come from.
TEST_F(ConfigTest, SavedSettingsReadBackThroughTheFileRules) {
  env_["MTU"] = "1400";
  env_["LOG_FILE"] = "/tmp/t.log";
  auto first = Load({"-endpoint=https://e.example", "-enable-api"});
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(SaveConfig(first->config, Env()));
  env_.erase("MTU");
  env_.erase("LOG_FILE");
  auto second = Load();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->config.MTU, 1400);
  // The layer is worked out anew on each load: what was "environment" before saving is now "file".
  // A saved 1280 would read as "default" instead, because the file layer skips it.
  EXPECT_EQ(second->config.Source("mtu"), "file");
  EXPECT_EQ(second->config.Endpoint, "https://e.example");
  EXPECT_TRUE(second->config.EnableAPI);
  EXPECT_EQ(second->config.LogFilePath, "");  // the file layer never reads the log file
}

TEST_F(ConfigTest, DefaultPathIsCreatedUnderHome) {
  // Without CONFIG_FILE the path is built from HOME, which does not exist yet, so every folder
  // down to tavren-client has to be created.
  env_.erase("CONFIG_FILE");
  std::string path = getClientConfigPath(Env());
  EXPECT_EQ(path, (dir_ / "home/Library/Application Support/tavren-client/config.json").string());
  const auto folder = dir_ / "home/Library/Application Support/tavren-client";
  EXPECT_TRUE(fs::is_directory(folder));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // created 0755 whatever the umask
}

TEST_F(ConfigTest, ExistingConfigFolderKeepsItsMode) {
  env_.erase("CONFIG_FILE");
  const auto folder = dir_ / "home/Library/Application Support/tavren-client";
  fs::create_directories(folder);
  // create_directories leaves a mode that depends on the umask, so it is set by hand to one that
  // differs from the 0755 given to new folders; a loader that reset the mode would be caught.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  (void)getClientConfigPath(Env());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, DeeplyNestedFileIsRefused) {
  // The brackets balance, so this is valid JSON and only the depth can be at fault. A decoder that
  // recursed once per bracket could run out of stack at 100000 levels. The message must name the
  // nesting limit, not the wrong type for endpoint.
  WriteFile(R"({"endpoint":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto l = Load();
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().message().find("nesting deeper than 64"), std::string::npos) << l.error().message();
}

TEST_F(ConfigTest, ShowConfigText) {
  WriteFile(R"({"endpoint":"https://e.example","mtu":1400})");
  // Twelve characters show the partial mask, "abcd****ijkl"; the eight of USER_TOKEN below fall on
  // the limit and print as "****" alone.
  env_["CLIENT_SECRET"] = "abcdefghijkl";
  env_["USER_TOKEN"] = "12345678";
  // The report shows the fallback "3s" but still names the environment as its layer, because the
  // layer is recorded when the variable is taken, before the text is parsed.
  env_["PING_INTERVAL"] = "nonsense";
  auto l = Load({"-enable-api", "-match-domains-dns=*.corp,*.lan"});
  ASSERT_TRUE(l.ok());
  std::string path = (dir_ / "config.json").string();
  // Alignment and blank lines are part of the expectation. An empty id prints as "(not set)",
  // while an empty http-addr prints as nothing, which leaves two spaces before its layer.
  EXPECT_EQ(l->config.ShowConfigText(path),
            "\n=== Tavren Client Configuration ===\n\n"
            "Config File: " +
                path +
                "\n"
                "Config File Status: ✓ exists\n"
                "\n--- Configuration Values ---\n"
                "Connection:\n"
                "  endpoint     = https://e.example [file]\n"
                "  id           = (not set) [default]\n"
                "  secret       = abcd****ijkl [environment]\n"
                "  user-token   = **** [environment]\n"
                "\nNetwork:\n"
                "  mtu          = 1400 [file]\n"
                "  dns          = 8.8.8.8 [default]\n"
                "  upstream-dns = [8.8.8.8:53] [default]\n"
                "  match-domains-dns = [*.corp *.lan] [cli]\n"
                "  interface    = tavren0 [default]\n"
                "\nLogging:\n"
                "  log-level    = INFO [default]\n"
                "\nAPI Server:\n"
                "  enable-api   = true [cli]\n"
                "  http-addr    =  [default]\n"
                "  socket-path  = /var/run/tavren.sock [default]\n"
                "\nTiming:\n"
                "  ping-interval = 3s [environment]\n"
                "  ping-timeout  = 5s [default]\n"
                "\nAdvanced:\n"
                "  disable-holepunch     = false [default]\n"
                "  override-dns          = true [default]\n"
                "  tunnel-dns            = false [default]\n"
                "  disable-relay         = false [default]\n"
                "  prefer-local-routes   = false [default]\n"
                "\n");
  // The status line depends on whether the given path exists when the report is made, not on how
  // the Config was filled; a bare Config that was never loaded is enough here.
  EXPECT_THAT(Config().ShowConfigText((dir_ / "missing.json").string()),
              ::testing::HasSubstr("Config File Status: ✗ not found\n"));
}

TEST(ConfigHelpersTest, SplitCommaAndMask) {
  // Trimming comes before the empty check: " a " becomes "a", the gap in ",," and the piece after
  // the last comma vanish, leaving three items.
  EXPECT_THAT(splitComma(" a , b,,c ,"), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(splitComma(",").empty());
  EXPECT_TRUE(splitComma("").empty());
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "(not set)"}, {"a", "****"}, {"12345678", "****"}, {"123456789", "1234****6789"}};
  // The rows sit on both sides of the limit: 8 characters are hidden completely, 9 is the shortest
  // length that shows its ends.
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want);
}

}  // namespace
