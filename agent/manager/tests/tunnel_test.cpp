// The tunnel's parts without a running agent: the URL rules, the host choice and back-off of the
// reconnect loop on a fake clock, the envelope codec, the method table with its gate and
// captured answers, one served connection against the fake manager, and the usage report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "manager/tunnel_client.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "manager/tunnel_envelope.hpp"
#include "manager/usage_reports.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace mgr = testing::manager;
namespace peer = testing::websocket;

// Restores the live configuration and the hooks each test changes.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *config(); }
  void TearDown() override {
    setTunnelMethodHooks({});
    setTunnelTimingForTesting(std::nullopt);
    publishConfig(saved_);
  }
  void configure(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }

 private:
  Config saved_;
};

TEST(TunnelURL, Rules) {
  struct Case {
    std::string host, want;  // want: the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x//", "ws://127.0.0.1:8080/api/agent-tunnel", true},
      {"https://manager.example.com", "wss://manager.example.com/api/agent-tunnel", true},
      {"HTTPS://m.example.com/a/b?q=1#f", "wss://m.example.com/api/agent-tunnel?q=1", true},
      {"http://[::1]:9/", "ws://[::1]:9/api/agent-tunnel", true},
      {"ftp://m.example.com", "unsupported host scheme: ftp", false},
      {"m.example.com", "unsupported host scheme: ", false},
      {"http://m.example.com:80x/", "bad tunnel host: parse \"http://m.example.com:80x\": invalid port \":80x\" after host",
       false},
      {"http://m.exa\nmple.com", "bad tunnel host: parse \"http://m.exa\\nmple.com\": net/url: invalid control "
                                 "character in URL",
       false},
      {"://x", "bad tunnel host: parse \"://x\": missing protocol scheme", false},
      {"http:", "bad tunnel host: parse \"http:\": missing host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto url = tunnelURL(c.host);
    ASSERT_EQ(url.has_value(), c.ok) << (url ? *url : url.error().text());
    EXPECT_EQ(url ? *url : url.error().text(), c.want);
  }
}

TEST(TunnelHost, AlternatesAfterFailuresOnlyWithATunnelHost) {
  Config c;
  c.managerHost = "http://m";
  EXPECT_EQ(tunnelHostFor(c, 0), "http://m");
  EXPECT_EQ(tunnelHostFor(c, 1), "http://m");
  c.tunnelHost = "http://t";
  std::vector<std::string> hosts;
  for (int failures = 0; failures < 4; ++failures) hosts.push_back(tunnelHostFor(c, failures));
  EXPECT_THAT(hosts, ElementsAre("http://t", "http://m", "http://t", "http://m"));
}

// Records its sleeps without sleeping and ends the loop's context at the nth.
class StoppingClock final : public Clock {
 public:
  StoppingClock(CancelFunc stop, size_t at) : stop_(std::move(stop)), at_(at) {}
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    sleeps.push_back(d);
    if (sleeps.size() >= at_) stop_();
    if (ctx.done()) return fail(*ctx.err());
    return {};
  }
  mutable std::vector<std::chrono::nanoseconds> sleeps;

 private:
  CancelFunc stop_;
  size_t at_;
};

TEST_F(TunnelTest, TheLoopBacksOffWhileDialsFailAndRedialsSoonAfterADrop) {
  configure([](Config& c) {
    c.standalone = false;
    c.managerHost = "http://m";
    c.tunnelHost = "http://t";
    c.gatewayToken = "gw-secret-000000001";
  });
  testing::LogCapture log;
  FakeClock clock;
  CancelableContext run = withCancel(Context::background());
  // Nine failed dials, one connection that drops, one failed dial again; then the service stops.
  std::vector<std::string> hosts;
  runTunnelLoop(run.ctx, clock, [&](const Context&, const std::string& host) {
    hosts.push_back(host);
    const size_t n = hosts.size();
    if (n == 12) run.cancel();
    return TunnelRun{.connected = n == 10, .error = Error(n == 10 ? "unexpected EOF" : "dial: refused")};
  });
  std::vector<std::chrono::nanoseconds> want;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 60, 1, 2}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_THAT(hosts, ElementsAre("http://t", "http://m", "http://t", "http://m", "http://t", "http://m", "http://t",
                                 "http://m", "http://t", "http://m", "http://t", "http://m"));
  const auto lines = log.containing("[tunnel] disconnected");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_THAT(lines[0], HasSubstr("[tunnel] disconnected (host=http://t): dial: refused — reconnecting in 1s"));
  EXPECT_THAT(lines[6], HasSubstr("reconnecting in 1m0s"));
  EXPECT_THAT(lines[9], HasSubstr("(host=http://m): unexpected EOF — reconnecting in 1s"));

  // Without a manager host or a gateway token it waits and looks again.
  configure([](Config& c) { c.gatewayToken.clear(); });
  CancelableContext stop = withCancel(Context::background());
  StoppingClock idle(stop.cancel, 2);
  runTunnelLoop(stop.ctx, idle, [&](const Context&, const std::string&) -> TunnelRun {
    ADD_FAILURE() << "dialled without credentials";
    return {};
  });
  EXPECT_EQ(idle.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 30s}));
  EXPECT_THAT(log.containing("[tunnel] not configured")[0],
              HasSubstr("[tunnel] not configured (manager_host / gateway_token empty) — retrying in 30s"));

  // Standalone: not even that.
  configure([](Config& c) { c.standalone = true; });
  FakeClock none;
  runTunnelLoop(Context::background(), none, [](const Context&, const std::string&) { return TunnelRun{}; });
  EXPECT_TRUE(none.sleeps().empty());
}

TEST(TunnelEnvelope, EncodesWithEmptyMembersLeftOutAndTheBodyAsItStands) {
  struct Case {
    TunnelEnvelope e;
    std::string want;
  };
  const Case cases[] = {
      {{.type = "ping", .id = "p1"}, R"({"type":"ping","id":"p1"})"},
      {{.type = "pong"}, R"({"type":"pong"})"},
      {{.type = "response", .id = "r1", .body = R"({"pong":true})", .status = 200},
       R"({"type":"response","id":"r1","body":{"pong":true},"status":200})"},
      {{.type = "response", .id = "c\"1", .bodyRaw = "data: {\"x\":1}\n\n", .status = 409},
       R"({"type":"response","id":"c\"1","body_raw":"data: {\"x\":1}\n\n","status":409})"},
      {{.type = "response", .id = "v", .status = 501, .error = "method \"V\" not supported by tunnel dispatcher"},
       R"({"type":"response","id":"v","status":501,"error":"method \"V\" not supported by tunnel dispatcher"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeTunnelEnvelope(c.e), c.want);
}

TEST(TunnelEnvelope, DecodesFramesAndRefusesWhatIsNoEnvelope) {
  auto req = decodeTunnelEnvelope(
      R"( {"type":"request","ID":"r1","method":"sync","body": {"a": [1, "}"], "b": null} ,"extra":{"x":[]},"status":null} )");
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(req->type, "request");
  EXPECT_EQ(req->id, "r1");
  EXPECT_EQ(req->method, "sync");
  EXPECT_EQ(req->body, R"({"a": [1, "}"], "b": null})");
  EXPECT_EQ(req->status, 0);
  EXPECT_EQ(decodeTunnelEnvelope(R"({"type":"x","body":"text"})").value().body, R"("text")");

  struct Bad {
    std::string text, error;
  };
  const Bad bad[] = {
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into a tunnel envelope"},
      {"null", "json: cannot unmarshal null into a tunnel envelope"},
      {R"({"type":"request","id":5})", "json: cannot unmarshal number into field \"id\" of type string"},
      {R"({"type":"response","status":2.5})", "json: cannot unmarshal number 2.5 into field \"status\" of type int"},
      {R"({"type":"ping"} {})", "invalid character '{' after top-level value"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = decodeTunnelEnvelope(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.error);
  }
}

// What a hooked handler saw of the in-process request.
struct Seen {
  std::string method, path, contentType, authorization, body;
  bool mark = false;
  bool ctxEnds = true;
};

http::Handler recording(Seen& seen, int status, std::string answer) {
  return [&seen, status, answer](http::ResponseWriter& w, http::Request& r) {
    seen = {r.method, r.path, r.headers.get("Content-Type"), r.headers.get("Authorization"),
            r.readBody(1 << 20).value_or("?"), viaTunnel(r), r.ctx().stopToken().stop_possible()};
    w.writeHeader(status);
    (void)w.write(answer);
  };
}

TEST_F(TunnelTest, TheMethodTableGateAndAnswers) {
  configure([](Config& c) { c.managerToken = "mt-0123456789"; });
  Seen seen;
  bool twoFactor = false;
  bool unreadable = false;
  TunnelMethodHooks h;
  h.twoFactorOn = [&]() -> Result<bool> {
    if (unreadable) return fail("Security storage unavailable");
    return twoFactor;
  };
  h.chat = recording(seen, 200, "data: {\"type\":\"done\"}\n\n");
  h.update = recording(seen, 400, R"({"error":"invalid JSON"})");
  h.restart = recording(seen, 200, "restarting, not JSON");
  h.remoteAccess = recording(seen, 200, R"({"ok":true})");
  h.inject = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); };
  setTunnelMethodHooks(h);
  const auto call = [](std::string method, std::string body = {}, TunnelLink link = TunnelLink::kPlain) {
    return dispatchTunnelMethod({.type = "request", .id = "r-" + method, .method = method, .body = body}, link);
  };

  TunnelEnvelope ping = call("ping");
  EXPECT_EQ(encodeTunnelEnvelope(ping), R"({"type":"response","id":"r-ping","body":{"pong":true},"status":200})");
  TunnelEnvelope version = call("version");
  EXPECT_EQ(version.status, 200);
  EXPECT_TRUE(parseJSON(version.body).value().contains("version"));

  TunnelEnvelope chat = call("chat", R"({"message":"hi"})");
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.body, "");
  EXPECT_EQ(chat.bodyRaw, "data: {\"type\":\"done\"}\n\n");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/chat");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.authorization, "Bearer mt-0123456789");
  EXPECT_EQ(seen.body, R"({"message":"hi"})");
  EXPECT_FALSE(seen.ctxEnds);  // a dropped tunnel does not stop the turn
  EXPECT_FALSE(seen.mark);

  TunnelEnvelope refused = call("update", R"({"url":1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"invalid JSON"})");
  // An answer that is not JSON still reaches the manager, as text.
  TunnelEnvelope text = call("restart");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "");
  EXPECT_EQ(text.bodyRaw, "restarting, not JSON");
  EXPECT_EQ(call("inject").status, 500);
  EXPECT_EQ(call("inject").body, R"({"error":"internal error"})");
  // Not wired: the route's own 501.
  TunnelEnvelope compact = call("compact");
  EXPECT_EQ(compact.status, 501);
  EXPECT_EQ(compact.body, R"({"error":"compaction is not available in this build yet"})");
  EXPECT_EQ(call("claude-login").status, 501);
  {
    TunnelEnvelope pw = call("parlowick-answer", "not json");
    EXPECT_EQ(pw.status, 200);
    EXPECT_EQ(pw.body, R"({"status":"ok"})");
  }

  // The mark of a secure transport only over TLS.
  ASSERT_EQ(call("remote-access", "{}", TunnelLink::kPlain).status, 200);
  EXPECT_FALSE(seen.mark);
  ASSERT_EQ(call("remote-access", "{}", TunnelLink::kTLS).status, 200);
  EXPECT_TRUE(seen.mark);

  for (const char* method : {"Version", "PING", "nope", ""}) {
    TunnelEnvelope e = call(method);
    EXPECT_EQ(e.status, 501);
    EXPECT_EQ(e.error, fmt::format("method {} not supported by tunnel dispatcher", quote(method)));
    EXPECT_EQ(e.body, "");
  }

  // Two-factor on or unreadable: 403 with the fixed body for all but ping and version.
  const std::string kRefusal =
      R"({"error":"2FA required: use the authenticated agent UI or /2fa API","code":"mfa_required"})";
  ASSERT_EQ(kRefusal.size(), 90u);
  for (bool* flag : {&twoFactor, &unreadable}) {
    *flag = true;
    seen = {};
    for (const char* method : {"stop", "chat", "update", "nope"}) {
      TunnelEnvelope e = call(method);
      EXPECT_EQ(e.status, 403) << method;
      EXPECT_EQ(e.body, kRefusal) << method;
    }
    EXPECT_EQ(seen.path, "");
    EXPECT_EQ(call("ping").status, 200);
    EXPECT_EQ(call("version").status, 200);
    *flag = false;
  }
}

// One connection served against the fake manager, with short waits.
TEST_F(TunnelTest, AConnectionLivesOnPongFramesAndEndsInSilence) {
  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made.has_value());
  auto server = std::move(*made);
  mgr::TunnelFake tunnel(*server);
  configure([&](Config& c) {
    c.managerHost = server->baseURL();
    c.gatewayToken = "gw-secret-000000001";
    c.version = "1.2.3";
  });
  TunnelTiming t;
  t.silence = 600ms;
  t.pingEvery = 10s;
  setTunnelTimingForTesting(t);

  std::optional<TunnelRun> ended;
  std::thread serving([&] { ended = dialAndServe(Context::background(), server->baseURL()); });
  ASSERT_TRUE(tunnel.peer().waitConnections(1, 10s));
  const auto upgrade = server->requests("GET", mgr::kTunnelPath).at(0);
  EXPECT_EQ(upgrade.header("Authorization"), "Bearer gw-secret-000000001");
  EXPECT_EQ(upgrade.header("User-Agent"), "kelto-agent/1.2.3");
  // Pong control frames alone keep it for three silences.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1800ms) {
    ASSERT_TRUE(tunnel.peer().sendRaw(peer::frame(peer::kPong, "")));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(tunnel.peer().closed(1));
  ASSERT_TRUE(tunnel.peer().waitClosed(1, 5s));
  serving.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->connected);
  EXPECT_EQ(ended->error.text(), "read: i/o timeout");
}

TEST_F(TunnelTest, UsageReportsLeaveEmptyMembersOutAndGoOnlyWithSomethingToSay) {
  UsageReport full{.sessionID = "webui:t1",
                   .model = "m",
                   .inputTokens = 3,
                   .cacheTokens = 2,
                   .costSource = "api",
                   .channel = "webchat",
                   .endedAt = "2026-01-02T03:04:05Z",
                   .userContent = "hi",
                   .actions = {{"code", 2}}};
  EXPECT_EQ(dumpJSON(usageReportJSON(full)),
            R"({"session_id":"webui:t1","model":"m","input_tokens":3,"cache_tokens":2,"cost_source":"api",)"
            R"("channel":"webchat","ended_at":"2026-01-02T03:04:05Z","user_content":"hi","actions":{"code":2}})");
  EXPECT_TRUE(usageReportEmpty({.sessionID = "k", .model = "m", .cacheTokens = 9, .channel = "webchat"}));
  EXPECT_FALSE(usageReportEmpty({.actions = {{"kb", 1}}}));
  EXPECT_FALSE(usageReportEmpty({.costUSD = 0.01}));

  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made.has_value());
  auto server = std::move(*made);
  mgr::serveReports(*server);
  configure([&](Config& c) {
    c.standalone = false;
    c.managerHost = "http://127.0.0.1:9";  // reports go to the tunnel host when there is one
    c.tunnelHost = server->baseURL();
    c.managerToken = "mt-0123456789";
    c.gatewayToken = "gw-secret-000000001";
  });
  reportUsageToManager({.sessionID = "quiet", .channel = "webchat"});
  reportUsageToManager(full);
  reportUsageToManager({.sessionID = "fresh", .actions = {{"kb", 1}}});
  ASSERT_TRUE(server->waitForRequests("POST", mgr::kUsagePath, 2, 10s));
  ASSERT_TRUE(server->waitIdle(5s));
  auto posts = server->requests("POST", mgr::kUsagePath);
  ASSERT_EQ(posts.size(), 2u);
  std::map<std::string, Json> bySession;
  for (const auto& p : posts) {
    EXPECT_EQ(p.header("Authorization"), "Bearer mt-0123456789");
    bySession[p.json().value("session_id", "")] = p.json();
  }
  EXPECT_EQ(bySession["webui:t1"]["ended_at"], "2026-01-02T03:04:05Z");
  const std::string stamped = bySession["fresh"].value("ended_at", "");
  EXPECT_TRUE(parseRFC3339(stamped).has_value()) << stamped;
  EXPECT_TRUE(stamped.ends_with("Z")) << stamped;
  EXPECT_EQ(bySession["fresh"]["actions"], Json({{"kb", 1}}));

  // Without the manager token nothing goes.
  configure([](Config& c) { c.managerToken.clear(); });
  server->clearRequests();
  reportUsageToManager(full);  // decided before any task starts
  EXPECT_TRUE(server->requests("POST", mgr::kUsagePath).empty());
}

}  // namespace
}  // namespace kelto
