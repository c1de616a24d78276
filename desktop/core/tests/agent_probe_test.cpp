// The Manage Agents window's probe: real requests to fake agents (answers, a closed port, a hang,
// certificates waiting for approval or changed), the failure table and the short texts.
#include "desktop/core/agent_probe.hpp"

#include <glib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "desktop/core/tests/test_env.hpp"
#include "fakes/fake_agent.hpp"
#include "support/agent_process.hpp"

namespace keltomac {
namespace {

using testing::FakeAgent;
using namespace std::chrono_literals;
using C = ProbeColor;

// Checks the agent probe over real connections, and its helper functions on their own. The
// fixture's run starts a probe and turns the main loop until the callback arrives, so that a test
// reads like a plain call; certFiles makes the pair a TLS fake serves. Results are compared as
// whole Probe values, or by pattern where the measured milliseconds vary. The last test needs
// neither an agent nor a main loop: it hands made-up errors, replies and numbers straight to the
// helpers.
class AgentProbeTest : public testing::DesktopTest {
 protected:
  // The flag returned turns true only after probe has come back, so a callback made from inside
  // the call is reported. If nothing arrives within 20 s the expectation fails and a default Probe
  // is returned, which keeps the callers from reading an empty optional.
  Probe run(const std::string& url, std::chrono::milliseconds limit = kProbeLimit) {
    std::optional<Probe> got;
    bool returned = false;
    probe({"a", url, std::nullopt}, [&](Probe p) {
      EXPECT_TRUE(returned) << "delivered before probe returned";
      got = std::move(p);
    }, limit);
    returned = true;
    EXPECT_TRUE(testing::pumpMainLoop([&] { return got.has_value(); }, 20s));
    return got.value_or(Probe{});
  }
  // Makes a self-signed P-256 certificate, valid for two days, with the address as its
  // subjectAltName. It needs the openssl tool on the path; the name goes into a shell command, so
  // callers pass a plain word.
  std::pair<std::string, std::string> certFiles(const std::string& name, const std::string& ip) {
    auto dir = dir_.file("certs");
    std::filesystem::create_directories(dir);
    std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
                      "' -out '" + cert + "' -days 2 -subj /CN=" + name + " -addext subjectAltName=IP:" + ip +
                      " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {cert, key};
  }
};

TEST_F(AgentProbeTest, AnswersOfHealth) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  const std::string url = fake.base(false) + "/ui/";
  // Each body is paired with a pattern for the whole text. An uptime of 65 s prints as 1 min and
  // 7200 s as 2 h; a version that is not a string becomes v?, an uptime that is a string is left
  // out, and JSON that is not an object counts like a page of HTML.
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"ok":true,"version":"1.4.2","uptime_seconds":65})", R"(Online · v1\.4\.2 · \d+ ms · up 1 min)"},
      {R"({"ok":true,"version":"1.4.2"})", R"(Online · v1\.4\.2 · \d+ ms)"},
      {R"({"version":7,"uptime_seconds":7200})", R"(Online · v\? · \d+ ms · up 2 h)"},
      {R"({"version":"2","uptime_seconds":"65"})", R"(Online · v2 · \d+ ms)"},
      {"[1,2]", "Reachable, but /health answered HTTP 200"},
      {"<html>hello</html>", "Reachable, but /health answered HTTP 200"},
  };
  for (const auto& [body, want] : bodies) {
    fake.setHealth(FakeAgent::Health::kJSON, body);
    Probe p = run(url);
    EXPECT_TRUE(RE2::FullMatch(p.text, want)) << body << " gave " << p.text;
    // Orange stands for an agent that answered, but not with a health object.
    EXPECT_EQ(p.color, p.text.starts_with("Online") ? C::kGreen : C::kOrange) << p.text;
  }
  fake.setHealth(FakeAgent::Health::kNotFound);
  EXPECT_EQ(run(url), (Probe{"Reachable, but /health answered HTTP 404", C::kOrange, {}}));
  fake.setHealth(FakeAgent::Health::kHang);
  // The text says 8 s although the limit here is 300 ms: the wording is fixed and does not follow
  // the limit passed in.
  EXPECT_EQ(run(url, 300ms), (Probe{"Offline — no answer in 8 s", C::kRed, {}}));
  fake.stop();
  EXPECT_EQ(run(url), (Probe{"Offline — connection refused", C::kRed, {}}));
}

TEST_F(AgentProbeTest, NoRequestWhereNoneCanBeMade) {
  // These go through run as well, so even an answer that needs no request must be delivered after
  // probe has returned.
  EXPECT_EQ(run(""), (Probe{"No address", C::kSecondary, {}}));
  EXPECT_EQ(run("ftp://box/ui/"), (Probe{"Bad address", C::kRed, {}}));
  using K = LocalAgent::State::Kind;
  AgentEntry local{"l", "http://127.0.0.1:18669/ui/", std::nullopt};
  // A starting or failed state is an answer in itself; nullopt below means that only a request can
  // tell.
  EXPECT_EQ(probeWithoutRequest(local, true, {K::kStarting, ""}), (Probe{"Local agent starting…", C::kOrange, {}}));
  EXPECT_EQ(probeWithoutRequest(local, true, LocalAgent::State::failed("exit 3")),
            (Probe{"Local agent failed — exit 3", C::kOrange, {}}));
  EXPECT_EQ(probeWithoutRequest(local, true, {K::kRunning, ""}), std::nullopt);
  EXPECT_EQ(probeWithoutRequest(local, false, {K::kStopped, ""}), std::nullopt);
}

TEST_F(AgentProbeTest, CertificatesWaitingOrChanged) {
  auto [cert, key] = certFiles("box", "127.0.0.2");
  FakeAgent fake("127.0.0.2", FakeAgent::Serve::kTLS, cert, key);
  fake.setHealth(FakeAgent::Health::kJSON, R"({"version":"1"})");
  const std::string url = fake.base(true) + "/ui/";
  Settings::setAgents({{"box", url, std::nullopt}});
  EXPECT_EQ(run(url), (Probe{"Certificate not approved yet — Connect to review it", C::kOrange, {}}));
  // AA:BB is two byte pairs where a SHA-256 fingerprint has 32, so no certificate can match this
  // pin.
  Settings::pin("127.0.0.2", fake.port(), "AA:BB");
  EXPECT_EQ(run(url), (Probe{"Certificate CHANGED — not the one you approved", C::kRed, {}}));
}

TEST(AgentProbe, FailuresAndTexts) {
  auto failure = [](GQuark domain, int code) {
    GError* e = g_error_new_literal(domain, code, "m");
    auto f = transportFailure(e);
    g_error_free(e);
    return f;
  };
  EXPECT_EQ(failure(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND), TransportFailure::kHostNotFound);
  EXPECT_EQ(failure(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED), TransportFailure::kRefused);
  EXPECT_EQ(failure(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED), TransportFailure::kRefused);
  EXPECT_EQ(failure(G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE), TransportFailure::kNoInternet);
  EXPECT_EQ(failure(G_IO_ERROR, G_IO_ERROR_TIMED_OUT), TransportFailure::kTimedOut);
  // A resolver that fails for the moment has not said that the host is unknown, so it must not be
  // reported as not found.
  EXPECT_EQ(failure(G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE), TransportFailure::kOther);

  // Each reply carries the same error text. Only kOther shows it; the other two failures replace
  // it with wording of their own.
  auto outcome = [](TransportFailure f) {
    AgentReply r;
    r.failure = f;
    r.error = "TLS handshake failed";
    return probeOutcome({r, 0, std::nullopt, std::nullopt}).text;
  };
  EXPECT_EQ(outcome(TransportFailure::kHostNotFound), "Offline — host not found");
  EXPECT_EQ(outcome(TransportFailure::kNoInternet), "No internet connection");
  EXPECT_EQ(outcome(TransportFailure::kOther), "TLS handshake failed");

  // Times are rounded down, with 1 min as the least: 86399 s is still 23 h and one second more is
  // 1 d.
  const std::pair<long long, std::string> uptimes[] = {{0, "1 min"},  {59, "1 min"},   {65, "1 min"},
                                                       {3599, "59 min"}, {3600, "1 h"}, {86399, "23 h"},
                                                       {86400, "1 d"}, {10 * 86400 + 5, "10 d"}};
  for (const auto& [s, want] : uptimes) EXPECT_EQ(uptimeText(s), want) << s;
  // The port appears only when the address names it, and text without a host comes back unchanged.
  const std::pair<std::string, std::string> hosts[] = {
      {"https://Box.lan:18669/ui/", "box.lan:18669"}, {"https://box.lan/ui/", "box.lan"},
      {"http://[::1]:18669/ui/", "[::1]:18669"},       {"not an address", "not an address"},
      {"https:///ui/", "https:///ui/"}};
  for (const auto& [url, want] : hosts) EXPECT_EQ(hostPort(url), want) << url;
}

}  // namespace
}  // namespace keltomac
