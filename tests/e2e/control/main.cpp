// A scripted control server for the end-to-end bed and the demo. It runs the fake control server on
// loopback (plain HTTP), follows the real message flow far enough to bring a tunnel up, and takes
// further messages to push from its standard input, one JSON object per line.
//
//   tavren-fake-control [--connect FILE] [--on-register CMD] [--port-file FILE]
//                       [--relays FILE] [--relay-answer HOST:PORT] [--record FILE]
//                       [--on-demand FILE] [--web] [--tls] [--port N]
//
// --relays: a JSON list of relays the token reply carries (hole punching). --relay-answer: answer
// "client/wg/relay" with that relay and "client/wg/unrelay" with the site's endpoint from the connect
// data. --record: every message the daemon sends, one JSON line each ("type", "data", "at").
// --on-demand: a JSON object {"sites": [site records], "relay": {relay of the handshake}}; the server
// walks the daemon's on-demand setup of those sites: "client/wg/server/peer/init" is answered with
// "client/wg/peer/holepunch/site/add" (the relay given, the request's site and chain id), and
// "client/wg/server/peer/add" with "client/wg/peer/add" (the site's record and the chain id).
// --web adds the control server's web API and the browser sign-in page "/login"
// (tests/support/fake_web_api.h) for the desktop application's browser and window tests; at least one
// of --connect and --web is needed. --tls serves HTTPS with a fresh self-signed certificate, written
// next to the port file as "<port-file>.pem".
// FILE holds the data of "client/wg/connect". When the daemon registers, CMD runs (through
// /bin/sh -c, with the daemon's WireGuard public key as $1: it is test-bed code, not product code)
// before the connect message goes out, so the bed can add the client as a peer of its sites.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/netaddr/hostport.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/fake_web_api.h"

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

int RunHook(const std::string& cmd, const std::string& arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), "hook", arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string connect_file, on_register, port_file, relays_file, relay_answer, record_file, on_demand_file;
  bool web = false, tls = false;
  uint16_t port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--web") web = true;
    else if (a == "--tls") tls = true;
    else if (i + 1 >= argc) connect_file.clear(), web = false, i = argc;  // a value is missing: usage
    else if (a == "--connect") connect_file = argv[++i];
    else if (a == "--on-register") on_register = argv[++i];
    else if (a == "--port-file") port_file = argv[++i];
    else if (a == "--port") port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (a == "--relays") relays_file = argv[++i];
    else if (a == "--relay-answer") relay_answer = argv[++i];
    else if (a == "--record") record_file = argv[++i];
    else if (a == "--on-demand") on_demand_file = argv[++i];
  }
  if (connect_file.empty() && !web) {
    std::fprintf(stderr,
                 "usage: %s [--connect FILE] [--on-register CMD] [--port-file FILE] [--relays FILE] "
                 "[--relay-answer HOST:PORT] [--record FILE] [--on-demand FILE] [--web] [--tls] [--port N]\n",
                 argv[0]);
    return 2;
  }
  nlohmann::json connect_data;
  if (!connect_file.empty()) {
    std::ifstream in(connect_file);
    connect_data = nlohmann::json::parse(in, nullptr, false);
    if (connect_data.is_discarded()) {
      std::fprintf(stderr, "cannot parse %s\n", connect_file.c_str());
      return 2;
    }
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  tavren::testsupport::FakeControlServer server({.tls = tls, .port = port});
  tavren::testsupport::FakeWebApi web_api;
  if (web) server.OnHttp(web_api.Handler());
  std::atomic<bool> connected_once{false};
  if (!connect_file.empty())
    server.OnMessage("client/wg/register",
                     [&](const tavren::testsupport::WsMessageRecord& m) -> std::optional<nlohmann::json> {
                       std::string key = m.data.value("publicKey", "");
                       std::fprintf(stderr, "control: register from %s\n", key.c_str());
                       if (!on_register.empty() && RunHook(on_register, key) != 0) {
                         std::fprintf(stderr, "control: register hook failed\n");
                         return std::nullopt;
                       }
                       connected_once = true;
                       return nlohmann::json{{"type", "client/wg/connect"}, {"data", connect_data}};
                     });
  if (!relays_file.empty()) {
    std::ifstream rf(relays_file);
    auto relays = nlohmann::json::parse(rf, nullptr, false);
    if (relays.is_discarded() || !relays.is_array()) {
      std::fprintf(stderr, "cannot parse %s\n", relays_file.c_str());
      return 2;
    }
    server.SetRelays(relays);
  }
  if (!relay_answer.empty()) {
    auto answer = tavren::netaddr::SplitHostPort(relay_answer);
    if (!answer.ok()) {
      std::fprintf(stderr, "--relay-answer wants HOST:PORT\n");
      return 2;
    }
    std::map<int64_t, std::string> direct;
    const auto sites =
        connect_data.is_object() ? connect_data.value("sites", nlohmann::json::array()) : nlohmann::json::array();
    for (const auto& site : sites) {
      direct[site.value("siteId", int64_t(0))] = site.value("endpoint", "");
    }
    server.AnswerRelayRequests(answer->host, uint16_t(std::stoi(answer->port)), [direct](int64_t site) {
      auto it = direct.find(site);
      return it == direct.end() ? std::string() : it->second;
    });
  }
  if (!on_demand_file.empty()) {
    std::ifstream of(on_demand_file);
    auto od = nlohmann::json::parse(of, nullptr, false);
    if (od.is_discarded() || !od.is_object() || !od.value("sites", nlohmann::json()).is_array()) {
      std::fprintf(stderr, "cannot parse %s\n", on_demand_file.c_str());
      return 2;
    }
    std::map<int64_t, nlohmann::json> sites;
    for (const auto& site : od["sites"]) sites[site.value("siteId", int64_t(0))] = site;
    const nlohmann::json relay = od.value("relay", nlohmann::json::object());
    using Record = tavren::testsupport::WsMessageRecord;
    server.OnMessage("client/wg/server/peer/init", [sites, relay](const Record& m) -> std::optional<nlohmann::json> {
      const int64_t id = m.data.value("siteId", int64_t(0));
      if (!sites.count(id)) return std::nullopt;
      return nlohmann::json{{"type", "client/wg/peer/holepunch/site/add"},
                            {"data", {{"siteId", id}, {"chainId", m.data.value("chainId", "")}, {"relay", relay}}}};
    });
    server.OnMessage("client/wg/server/peer/add", [sites](const Record& m) -> std::optional<nlohmann::json> {
      auto it = sites.find(m.data.value("siteId", int64_t(0)));
      if (it == sites.end()) return std::nullopt;
      nlohmann::json data = it->second;
      data["chainId"] = m.data.value("chainId", "");
      return nlohmann::json{{"type", "client/wg/peer/add"}, {"data", data}};
    });
  }
  std::string endpoint = server.Endpoint();
  if (tls && !port_file.empty()) {
    std::ofstream(port_file + ".pem") << server.CertificatePem();
  }
  if (!port_file.empty()) {
    std::ofstream pf(port_file + ".tmp");
    pf << endpoint << "\n";
    pf.close();
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  std::printf("ENDPOINT %s\n", endpoint.c_str());
  std::fflush(stdout);

  // Messages to push, one JSON object per line of standard input. The reader polls so that it
  // notices a stop and is joined before the server goes away.
  std::jthread reader([&](std::stop_token st) {
    std::string pending;
    char chunk[4096];
    bool open = true;
    while (open && !stop && !st.stop_requested()) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        open = false;  // end of input: keep serving until a signal
        break;
      }
      pending.append(chunk, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.empty()) continue;
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (msg.is_discarded()) {
          std::fprintf(stderr, "control: not JSON: %s\n", line.c_str());
          continue;
        }
        server.Send(msg);
        std::fprintf(stderr, "control: sent %s\n", msg.value("type", "?").c_str());
      }
    }
  });
  std::ofstream record;
  if (!record_file.empty()) record.open(record_file, std::ios::app);
  size_t recorded = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!record.is_open()) continue;
    auto all = server.Received();
    for (; recorded < all.size(); recorded++) {
      const auto& m = all[recorded];
      double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      record << nlohmann::json{{"type", m.type}, {"data", m.data}, {"at", at}}.dump() << "\n";
    }
    record.flush();
  }
  reader.request_stop();
  reader.join();
  return 0;
}
