// The app's own requests: answers, hangs, redirect loops and certificates judged by AgentTrust.
#include "desktop/core/agent_session.hpp"

#include <glib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/core/agent_trust.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "fakes/fake_agent.hpp"

namespace keltomac {
namespace {

using testing::FakeAgent;

// Sends the app's requests to fake agents and checks what the callback receives. The helper get
// starts a request, keeps its handle in req and turns the default main context until the callback
// has run, so each call looks synchronous. A broken connection shows in transportOK, while an HTTP
// error such as 404 is an answer with a status. The TLS test follows a refused certificate into
// AgentTrust's shared instance and then makes it trusted.
class AgentSessionTest : public testing::DesktopTest {
 protected:
  HealthAnswer get(const std::string& url) {
    bool done = false;
    HealthAnswer out;
    auto req = agentGet(url, 4, [&](const HealthAnswer& a, bool) {
      out = a;
      done = true;
    });
    // The loop below has no time limit of its own: it relies on agentGet to end a request whose
    // server hangs.
    EXPECT_TRUE(req);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return out;
  }
  // A certificate and key for 127.0.0.1 written as PEM files.
  std::pair<std::string, std::string> certFiles(const std::string& name) {
    auto dir = dir_.file("certs");
    std::filesystem::create_directories(dir);
    std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
                      "' -out '" + cert + "' -days 2 -subj /CN=" + name +
                      " -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {cert, key};
  }
};

TEST_F(AgentSessionTest, AnswersAndFailures) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kJSON, R"({"version":"2"})");
  auto ok = get(fake.base(false) + "/health");
  EXPECT_TRUE(ok.transportOK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"version":"2"})");

  fake.setHealth(FakeAgent::Health::kNotFound);
  EXPECT_EQ(get(fake.base(false) + "/health").status, 404);

  // The fake redirects to its own address, so following it never reaches a final answer; the
  // request has to give up and report a failure.
  fake.setHealth(FakeAgent::Health::kRedirect, "", fake.base(false));
  EXPECT_FALSE(get(fake.base(false) + "/health").transportOK);

  fake.setHealth(FakeAgent::Health::kHang);
  EXPECT_FALSE(get(fake.base(false) + "/health").transportOK);

  fake.stop();
  EXPECT_FALSE(get(fake.base(false) + "/health").transportOK);
}

TEST_F(AgentSessionTest, CancelledRequestsSaySo) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kHang);
  bool done = false, cancelled = false;
  auto req = agentGet(fake.base(false) + "/health", 4, [&](const HealthAnswer&, bool c) {
    cancelled = c;
    done = true;
  });
  // Cancelling must still deliver the callback, or the loop below would never end. Its second
  // argument is what tells a cancelled request from a failed one.
  req->cancel();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(cancelled);
}

TEST_F(AgentSessionTest, CertificatesGoThroughAgentTrust) {
  auto [cert, key] = certFiles("local");
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kTLS, cert, key);
  fake.setHealth(FakeAgent::Health::kJSON, R"({"ok":true})");
  std::string url = fake.base(true) + "/health";
  // Unknown: refused and pending for approval.
  EXPECT_FALSE(get(url).transportOK);
  // The entry is looked up by host and port in the shared instance, so finding it shows that the
  // request was judged there.
  auto pending = AgentTrust::shared().takePending("127.0.0.1", fake.port());
  ASSERT_TRUE(pending);
  // This computer's agent certificate file makes it trusted.
  std::filesystem::create_directories(agentDir() + "/tls");
  // The server and its certificate stay the same; only this file is new. The next request must
  // therefore be judged afresh, not by the earlier refusal.
  std::filesystem::copy_file(cert, agentDir() + "/tls/cert.pem");
  auto ok = get(url);
  EXPECT_TRUE(ok.transportOK);
  EXPECT_EQ(ok.finalURL, url);
}

}  // namespace
}  // namespace keltomac
