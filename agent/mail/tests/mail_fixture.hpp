// A database with the project and mail tables, Google and Merrowel fakes on loopback, a stub
// browser opener, and the mail accounts API served through its real routes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "core/json_response.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/google_dialect.hpp"
#include "fakes/merrowel_dialect.hpp"
#include "mail/google_client.hpp"
#include "mail/mail_schema.hpp"
#include "mail/mail_services.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

inline constexpr std::string_view kBotToken = "mwbot_abcdefghijklmnopqrst";
inline constexpr std::string_view kClientSecret = "s3cr3t-x";
inline constexpr std::string_view kClientID =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class MailAPITest : public ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    ASSERT_TRUE(ensureGmailTables(*agentDB()));
    auto server = FakeModelServer::create();
    ASSERT_TRUE(server) << server.error().text();
    fake_ = std::move(*server);
    google_ = std::make_unique<google::FakeGoogle>(*fake_);
    merrowel_ = std::make_unique<merrowel::FakeMerrowel>(*fake_, std::string(kBotToken));
    const std::string base = fake_->baseURL();
    env_.set("KELTO_GOOGLE_AUTH_URL", base + "/auth")
        .set("KELTO_GOOGLE_TOKEN_URL", base + "/token")
        .set("KELTO_GMAIL_BASE_URL", base)
        .set("KELTO_GOOGLE_CALENDAR_BASE_URL", base)
        .set("KELTO_MERROWEL_BASE_URL", base)
        .set("KELTO_MERROWEL_BOT_PREFIX", "mwbot_")
        .set("KELTO_MERROWEL_ADMIN_PREFIX", "mwadm_");
    // The browser opener: a stub first on PATH that writes its argument down.
    opened_ = bin_.file("opened.txt");
    writeTestFile(bin_.file("xdg-open"), "#!/bin/sh\nprintf %s \"$1\" > '" + opened_ + "'\n");
    ASSERT_EQ(::chmod(bin_.file("xdg-open").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.path() + ":" + (path ? path : "/usr/bin:/bin"));
    setBuiltinGmailClientForTesting("");
    registerMailWebUIRoutes(mux_, [](http::Handler h) { return h; });
  }

  void TearDown() override {
    setBuiltinGmailClientForTesting(std::nullopt);
    fake_->stop();
    ProjectDBTest::TearDown();
  }

  Answer serve(http::Request r, std::string_view remote) {
    r.remoteAddr = std::string(remote);
    if (r.host.empty()) r.host = "127.0.0.1:3000";
    RecordingWriter w;
    mux_.serve(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << r.method << " " << r.path;
    answers_.push_back(w.body());
    return {w.status(), w.body()};
  }

  Answer get(std::string_view query = {}, std::string path = "/ui/api/email-accounts",
             std::string_view remote = "127.0.0.1:50000") {
    http::Request r = makeRequest("GET", std::move(path));
    r.rawQuery = std::string(query);
    return serve(std::move(r), remote);
  }

  Answer post(const nlohmann::json& body, std::string_view remote = "127.0.0.1:50000") {
    return postRaw(body.dump(), {{"Origin", "http://127.0.0.1:3000"}, {"Content-Type", "application/json"}}, remote);
  }

  Answer postRaw(std::string body, std::vector<std::pair<std::string, std::string>> headers,
                 std::string_view remote = "127.0.0.1:50000", std::string method = "POST") {
    http::Request r = makeRequest(std::move(method), "/ui/api/email-accounts", std::move(body), std::move(headers));
    r.host = "127.0.0.1:3000";
    return serve(std::move(r), remote);
  }

  std::string importClient() {
    Answer a = post({{"action", "import_client"},
                     {"client", {{"installed", {{"client_id", kClientID}, {"client_secret", kClientSecret}}}}}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }

  // Plays the browser: reads the consent URL, tells the fake the code and brings it back.
  struct Callback {
    std::string flow, url, redirect, state;
    int status = 0;
    std::string body;
  };
  Callback connect(nlohmann::json request, std::string code = "c1") {
    Callback c;
    request["action"] = "connect";
    Answer a = post(request);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = a.json();
    if (!j.is_object() || !j.contains("authorization_url")) return c;
    c.flow = j["flow"];
    c.url = j["authorization_url"];
    std::string challenge;
    for (const auto& [k, v] : http::parseQuery(c.url.substr(c.url.find('?') + 1))) {
      if (k == "redirect_uri") c.redirect = v;
      if (k == "state") c.state = v;
      if (k == "code_challenge") challenge = v;
    }
    google_->expectCode(code, challenge, c.redirect);
    std::tie(c.status, c.body) = callback(c.redirect + "?state=" + c.state + "&code=" + code);
    return c;
  }

  // A request to the loopback listener; an empty host keeps the listener's own.
  std::pair<int, std::string> callback(const std::string& url, std::string method = "GET", std::string host = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url;
    if (!host.empty()) req.headers.set("Host", host);
    req.options.timeout = std::chrono::seconds(20);
    auto r = http::fetch(Context(), std::move(req), 1 << 16);
    if (!r) return {0, r.error().text()};
    return {r->status, r->body};
  }

  // Connects user@example.com through the whole sign-in and returns its account id.
  std::string connectedAccount(nlohmann::json request = {{"mode", "full"}}) {
    if (rows("SELECT id FROM gmail_settings").empty()) importClient();
    Callback c = connect(std::move(request));
    EXPECT_EQ(c.status, 200) << c.body;
    auto ids = rows("SELECT id FROM gmail_accounts WHERE email='user@example.com'");
    return ids.empty() ? std::string() : ids[0];
  }

  std::string databaseBytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(dir_.file(std::string("agent.db") + suffix), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::unique_ptr<FakeModelServer> fake_;
  std::unique_ptr<google::FakeGoogle> google_;
  std::unique_ptr<merrowel::FakeMerrowel> merrowel_;
  ScopedEnv env_;
  TempDir bin_;
  std::string opened_;
  http::ServeMux mux_;
  std::vector<std::string> answers_;
};

}  // namespace kelto::testing
