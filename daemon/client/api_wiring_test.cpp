// The orchestrator's reports as the local API serves them over its socket: the bytes a caller reads.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/api/api.h"
#include "daemon/client/client.h"
#include "platform/base/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace tavren::client {
namespace {

// One HTTP/1.1 exchange on the socket; the whole answer as read until the server closes.
std::string Get(const std::string& socketPath, const std::string& target) {
  int fd = testing::DialUnix(socketPath);
  if (fd < 0) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "";
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string Body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The keys of an object in the order the text holds them.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class APIWiringServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.Path("api.sock");
    local_ = std::make_shared<api::API>("", socket_);
    Deps d;
    d.localAPI = local_;
    d.diagnostics.InternetTargets = {"127.0.0.1:53"};  // only connected, never sent to
    auto c = Client::Init(async::Context::Background(), ClientConfig{}, d);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    ASSERT_FALSE(local_->Start());
  }
  void TearDown() override {
    if (local_) (void)local_->Stop();  // the test is over; a failed stop changes nothing it checks
    if (client_) client_->Close();
  }

  testsupport::TempDir dir_{"tavren-wiring"};
  std::string socket_;
  std::shared_ptr<api::API> local_;
  std::shared_ptr<Client> client_;
};

// The reports reach the caller in the order their record lists its keys, not sorted.
TEST_F(APIWiringServedTest, ReportsKeepTheirKeyOrderOnTheWire) {
  const std::string rules = Get(socket_, "/routing/rules");
  ASSERT_EQ(rules.rfind("HTTP/1.1 200", 0), 0u) << rules;
  EXPECT_EQ(Body(rules), base::EncodeJSON(ToJSON(client_->GetRoutingRules())) + "\n");
  auto rulesDoc = base::ParseOrderedJSON(Body(rules));
  ASSERT_TRUE(rulesDoc.ok()) << Body(rules);
  EXPECT_EQ(Keys(*rulesDoc), (std::vector<std::string>{"mode", "matchDomains", "includedRoutes", "excludedRoutes",
                                                       "dnsProxyIP", "primaryTunnelIP", "dnsServers", "bypassLAN"}));

  const std::string diagnosis = Get(socket_, "/diagnose");
  ASSERT_EQ(diagnosis.rfind("HTTP/1.1 200", 0), 0u) << diagnosis;
  auto doc = base::ParseOrderedJSON(Body(diagnosis));
  ASSERT_TRUE(doc.ok()) << Body(diagnosis);
  EXPECT_EQ(Keys(*doc), (std::vector<std::string>{"timestamp", "overallStatus", "summary", "items"}));
  ASSERT_EQ((*doc)["items"].size(), 7u);
  for (const auto& item : (*doc)["items"])
    EXPECT_EQ(Keys(item), (std::vector<std::string>{"key", "name", "status", "latencyMs", "message"}));
}

}  // namespace
}  // namespace tavren::client
