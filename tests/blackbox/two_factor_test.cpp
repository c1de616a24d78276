// Two-factor authentication on the real agent: enrolment from the web UI, the gate on the agent
// API and the web UI, API verification tokens, the failure block, and open streams cut when the
// grants end.
#include <chrono>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRequired = "{\"error\":\"2FA required\",\"code\":\"mfa_required\"}\n";

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TwoFactorTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"agent_name", "Lab Box"}}; }

  // The authenticator's code for the step holding now + ahead seconds.
  static std::string totp(const std::string& secret, std::int64_t ahead = 0) {
    CommandOptions co;
    co.process.argv = {"oathtool", "--totp", "-b", "--now=@" + std::to_string(unixNow() + ahead), secret};
    co.process.stdoutMode = StdioMode::kPipe;
    co.process.stderrMode = StdioMode::kPipe;
    auto r = runCommand(Context::background(), std::move(co));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderrText : r.error().text());
    return r ? std::string(trimmed(r->stdoutText)) : std::string();
  }
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }

  // An agent-API request with the manager token and, when given, a two-factor token.
  http::WholeResponse api(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& token = "", const std::string& host = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Authorization", "Bearer T");
    if (!token.empty()) req.headers.add("X-Kelto-2FA", token);
    if (!host.empty()) req.headers.add("Host", host);
    if (method == "POST") req.headers.add("Content-Type", "application/json");
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  http::WholeResponse plain(const std::string& path) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url(path);
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value());
    return r ? *r : http::WholeResponse{};
  }

  static Json body(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false); }

  // Signs in a second browser and returns its cookie; `cookie` stays the first browser's.
  std::string otherBrowser() {
    std::string first = cookie;
    signIn();
    std::string other = cookie;
    cookie = first;
    return other;
  }
  http::WholeResponse uiAs(const std::string& who, const std::string& method, const std::string& path,
                           const std::string& payload = "") {
    std::string first = cookie;
    cookie = who;
    auto r = uiRequest(method, path, payload);
    cookie = first;
    return r;
  }

  // Enrols from the first browser with the current step; returns the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enrol() {
    auto setup = uiRequest("POST", "/ui/api/2fa", R"({"action":"setup","password":"pw-correct-1"})");
    EXPECT_EQ(setup.status, 200) << setup.body;
    std::string secret = body(setup).value("secret", "");
    auto on = uiRequest("POST", "/ui/api/2fa",
                        Json{{"action", "enable"}, {"code", totp(secret)}, {"hours", 8}}.dump());
    EXPECT_EQ(on.status, 200) << on.body;
    return {secret, body(on).value("recovery_codes", std::vector<std::string>{})};
  }

  // The API actor's token from a code of the next step (the current one went to the enrolment).
  std::string apiToken(const std::string& secret) {
    auto v = api("POST", "/2fa", Json{{"action", "verify"}, {"code", totp(secret, 30)}}.dump());
    EXPECT_EQ(v.status, 200) << v.body;
    return body(v).value("token", "");
  }
};

TEST_F(TwoFactorTest, EnrolmentGatesEveryCallerUntilItVerifies) {
  auto wrong = uiRequest("POST", "/ui/api/2fa", R"({"action":"setup","password":"nope"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(body(wrong)["error"], "Current sign-in password required");

  auto setup = uiRequest("POST", "/ui/api/2fa", R"({"Action":"setup","PASSWORD":"pw-correct-1"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.headers.get("Cache-Control"), "no-store");
  const std::string secret = body(setup)["secret"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
  const std::string qr = body(setup)["qr"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(qr.starts_with(prefix));
  auto png = base64Decode(qr.substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) |
           (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  writeTestFile(dir.file("qr.png"), *png);
  CommandOptions zbar;
  zbar.process.argv = {"zbarimg", "-q", "--raw", dir.file("qr.png")};
  zbar.process.stdoutMode = StdioMode::kPipe;
  zbar.process.stderrMode = StdioMode::kPipe;
  auto read = runCommand(Context::background(), std::move(zbar));
  ASSERT_TRUE(read && read->status.success());
  EXPECT_EQ(trimmed(read->stdoutText),
            "otpauth://totp/Kelto:Lab%20Box?algorithm=SHA1&digits=6&issuer=Kelto&period=30&secret=" + secret);

  // Nothing is gated before the enrolment is confirmed.
  EXPECT_EQ(api("POST", "/stop").status, 200);
  auto on = uiRequest("POST", "/ui/api/2fa",
                      Json{{"action", "enable"}, {"code", totp(secret)}, {"hours", 8}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  const Json enabled = body(on);
  EXPECT_EQ(enabled["ok"], true);
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["hours"], 8);
  ASSERT_EQ(enabled["recovery_codes"].size(), 10u);
  for (const auto& c : enabled["recovery_codes"])
    EXPECT_TRUE(std::regex_match(c.get<std::string>(), std::regex("[0-9a-f]{8}(-[0-9a-f]{8}){3}"))) << c;

  auto refused = api("POST", "/stop");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kRequired);
  EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");
  const std::string second = otherBrowser();
  auto me = uiAs(second, "GET", "/ui/api/me");
  EXPECT_EQ(me.status, 403);
  EXPECT_EQ(me.body, kRequired);
  auto state = body(uiAs(second, "GET", "/ui/api/2fa"));
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["required"], true);
  EXPECT_EQ(state["expires_at"], 0);
  EXPECT_EQ(uiRequest("GET", "/ui/api/me").status, 200) << "the enrolling browser holds a grant";
  EXPECT_EQ(plain("/health").status, 200);
  EXPECT_EQ(plain("/version").status, 200);
  EXPECT_EQ(plain("/ui/").status, 200);

  const std::string code = totp(secret, 30);
  auto verified = api("POST", "/2fa", Json{{"action", "verify"}, {"code", code}}.dump());
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(body(verified)["ok"], true);
  EXPECT_NEAR(body(verified)["expires_at"].get<double>(), double(unixNow() + 28800), 5);
  const std::string token = body(verified)["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_EQ(api("POST", "/stop", "", token).status, 200);
  EXPECT_EQ(api("POST", "/stop", "", std::string(32, 'a')).status, 403);
  EXPECT_EQ(api("POST", "/stop", "").status, 403);
  EXPECT_EQ(sql("SELECT count(*) FROM agent_mfa_grants WHERE actor = 'api:" + sha256Hex("Bearer T") + ":" +
                sha256Hex(token) + "'"),
            "1\n");

  auto replay = api("POST", "/2fa", Json{{"action", "verify"}, {"code", code}}.dump());
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(body(replay)["error"], "Invalid, expired or already used code");
}

TEST_F(TwoFactorTest, FiveFailuresBlockEvenAValidCodeAcrossARestart) {
  const std::string secret = enrol().first;
  for (int i = 0; i < 5; ++i) {
    auto miss = api("POST", "/2fa", R"({"action":"verify","code":"abcdef"})");
    EXPECT_EQ(miss.status, 400) << i;
    EXPECT_EQ(body(miss)["error"], "Invalid, expired or already used code");
  }
  auto blocked = api("POST", "/2fa", Json{{"action", "verify"}, {"code", totp(secret, 30)}}.dump());
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(body(blocked)["error"], "Too many attempts. Try again in 5 minutes");
  EXPECT_EQ(sql("SELECT failures, blocked_until > 0 FROM agent_mfa"), "5|1\n");

  agent.reset();
  startAgent();
  auto still = api("POST", "/2fa", Json{{"action", "verify"}, {"code", totp(secret, 30)}}.dump());
  EXPECT_EQ(still.status, 429) << still.body;
  EXPECT_EQ(api("POST", "/stop").status, 403);

  // State that no longer reads admits nobody, the browser that holds a grant included.
  sql("DROP TABLE agent_mfa");
  for (const auto& r :
       {api("POST", "/stop"), uiRequest("GET", "/ui/api/me"), uiRequest("GET", "/ui/api/2fa")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"Security verification unavailable\",\"code\":\"mfa_required\"}\n");
  }
}

TEST_F(TwoFactorTest, InsecureOversizedAndAPIOnlyRefusals) {
  auto named = api("POST", "/2fa", R"({"action":"verify","code":"123456"})", "", "example.test");
  EXPECT_EQ(named.status, 403);
  EXPECT_EQ(body(named)["error"], "2FA requires HTTPS or a connection to localhost");
  EXPECT_EQ(named.headers.get("Cache-Control"), "no-store");

  auto big = api("POST", "/2fa", R"({"action":"verify","code":")" + std::string(5000, '1') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body(big)["error"], "Invalid request");

  auto setup = api("POST", "/2fa", R"({"action":"setup","password":"pw-correct-1"})");
  EXPECT_EQ(setup.status, 400);
  EXPECT_EQ(body(setup)["error"], "Set up 2FA in the agent's Security settings");
  auto disable = api("POST", "/2fa", R"({"action":"disable","code":"123456"})");
  EXPECT_EQ(disable.status, 400);
  EXPECT_EQ(body(disable)["error"], "Manage 2FA in the agent's Security settings");
  EXPECT_EQ(sql("SELECT enabled, failures, pending IS NULL FROM agent_mfa"), "0|0|1\n");
}

TEST_F(TwoFactorTest, LockEndsAnOpenStreamAndEveryGrant) {
  auto [secret, recovery] = enrol();
  ASSERT_EQ(recovery.size(), 10u);
  const std::string token = apiToken(secret);

  ScriptedResponse held;
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), {held});
  Stream s{http::newCurlTransport(), {}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = url("/chat");
  req.headers.add("Authorization", "Bearer T");
  req.headers.add("X-Kelto-2FA", token);
  req.body = dumpJSON(Json{{"message", "hello"}, {"session_key", "s2fa"}});
  req.options.noProxy = true;
  auto r = s.transport->roundTrip(Context::background(), std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  s.response = std::move(*r);
  ASSERT_EQ(s.response.status, 200);
  bool live = false;
  while (auto line = s.next()) {
    if (*line == R"(data: {"type":"live"})") {
      live = true;
      break;
    }
  }
  ASSERT_TRUE(live);

  // The enrolling browser locks with a recovery code: upper case, no dashes, spaces around.
  std::string typed = recovery[0];
  std::erase(typed, '-');
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lock = uiRequest("POST", "/ui/api/2fa", Json{{"action", "lock"}, {"code", "  " + typed + " "}}.dump());
  ASSERT_EQ(lock.status, 200) << lock.body;
  EXPECT_EQ(body(lock)["enabled"], true);
  const auto locked = std::chrono::steady_clock::now();
  while (s.next()) {
  }
  // Within a tick of the lock (generous: the stream's close must travel back through curl).
  EXPECT_LT(std::chrono::steady_clock::now() - locked, 5s);

  EXPECT_EQ(sql("SELECT count(*) FROM agent_mfa_grants"), "0\n");
  EXPECT_EQ(api("POST", "/stop", "", token).status, 403);
  EXPECT_EQ(uiRequest("GET", "/ui/api/me").status, 403);

  // A second recovery code grants the browser again; signing out removes that grant.
  auto again = uiRequest("POST", "/ui/api/2fa", Json{{"action", "verify"}, {"code", recovery[1]}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  auto reused = uiRequest("POST", "/ui/api/2fa", Json{{"action", "verify"}, {"code", recovery[1]}}.dump());
  EXPECT_EQ(reused.status, 400);
  const std::string actor = "web:" + sha256Hex(cookie);
  EXPECT_EQ(sql("SELECT count(*) FROM agent_mfa_grants WHERE actor = '" + actor + "'"), "1\n");
  EXPECT_EQ(uiRequest("POST", "/ui/api/logout").status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM agent_mfa_grants WHERE actor = '" + actor + "'"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
