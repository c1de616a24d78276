// The model catalogue and the default model for new conversations on the real agent, with the
// fake model server answering as the Anthropic API and as an OpenAI-compatible server.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStoredCompatKey = "stored-compat-key";

// Percent-encodes a query value byte by byte, so an address can be passed inside another URL. A
// colon, 0x3A, becomes "%3A": the high four bits index '3' and the low four 'A'.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is undefined for isalnum and would give a negative
  // index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class ModelCatalogueTest : public WebUIAgentTest {
 protected:
  // Anthropic is the active engine, but a compatible server is stored too. Both addresses lead to
  // the same fake server, so the tests tell the calls apart by path and by key header.
  Json extraConfig() const override {
    return {{"provider", "anthropic"},
            {"anthropic_key", "stored-anthropic-key"},
            {"anthropic_model", "claude-test"},
            {"openai_compat_url", compatURL()},
            {"openai_compat_key", kStoredCompatKey}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()}};
  }
  std::string compatURL() const { return fake->baseURL() + "/v1"; }

  http::WholeResponse request(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return uiRequest(method, path, body);
  }

  // Refusals also come back with status 200, so callers must look at "ok" to learn whether a list
  // was read.
  Json models(const std::string& query) {
    auto r = request("GET", "/ui/api/models?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  http::WholeResponse postModel(const Json& body) {
    return request("POST", "/ui/api/new-session-model", dumpJSON(body));
  }
};

TEST_F(ModelCatalogueTest, ListsTheAnthropicModelsAndRefusesEnginesWithoutCatalog) {
  anthropic::serveModels(*fake, {{"claude-test", 8192}, {"claude-other", 4096}});
  Json got = models("provider=anthropic");
  ASSERT_EQ(got["ok"], true) << got.dump();
  // The catalogue may hold further models in any order; only the two served here are required.
  EXPECT_THAT(got["models"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"claude-test", "claude-other"}));
  EXPECT_EQ(got["current"], "claude-test");
  // The last request is the one examined, and the emptiness check must come first because back()
  // on an empty vector is undefined.
  auto listed = fake->requests("GET", "/v1/models");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back().header("x-api-key"), "stored-anthropic-key");

  EXPECT_EQ(Json::parse(request("GET", "/ui/api/models?provider=nope").body),
            (Json{{"ok", false},
                  {"error", "this engine has no model catalog (CLI engines pick their own model)"}}));
}

// The stored key may be sent only when the requested address matches the stored one. Any other
// address gets the key typed with the request, or none.
TEST_F(ModelCatalogueTest, StoredCompatKeyGoesOnlyToTheStoredAddress) {
  anthropic::serveModels(*fake, {{"served-model", 8192}});
  // The stored address, spelt with a trailing "/", still gets the stored key.
  Json same = models("provider=openai_compat&url=" + queryEscape(compatURL() + "/"));
  EXPECT_EQ(same["ok"], true) << same.dump();
  auto listed = fake->requests("GET", "/v1/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer " + std::string(kStoredCompatKey));

  // Drops the request that rightly carried the stored key, since the loop at the end demands that
  // no recorded request contains it.
  fake->clearRequests();
  (void)models("provider=openai_compat&url=" + queryEscape(fake->baseURL() + "/elsewhere/v1"));
  (void)models("provider=openai_compat&key=typed-key&url=" + queryEscape(fake->baseURL() + "/elsewhere/v1"));
  auto elsewhere = fake->requests("GET", "/elsewhere/v1/models");
  // The requests are in call order: the first query had no key and must send no Authorization, the
  // second sends the typed key.
  ASSERT_EQ(elsewhere.size(), 2u);
  EXPECT_EQ(elsewhere[0].header("Authorization"), "");
  EXPECT_EQ(elsewhere[1].header("Authorization"), "Bearer typed-key");
  for (const auto& req : fake->requests())
    EXPECT_EQ(req.header("Authorization").find(kStoredCompatKey), std::string::npos) << req.path;
}

TEST_F(ModelCatalogueTest, AddressesOtherThanHTTPAreNotRead) {
  // Neither scheme is HTTP, so the answer must be a failure without even an empty model list.
  for (const char* address : {"file:///etc/passwd", "gopher://127.0.0.1:1/x"}) {
    Json got = models("provider=openai_compat&url=" + queryEscape(address));
    EXPECT_EQ(got["ok"], false) << address << ": " << got.dump();
    EXPECT_FALSE(got.contains("models")) << address;
  }
}

TEST_F(ModelCatalogueTest, NewSessionModelIsKeptPerScope) {
  auto shown = request("GET", "/ui/api/new-session-model");
  ASSERT_EQ(shown.status, 200) << shown.body;
  Json view = Json::parse(shown.body);
  // The scope is read from the agent and sent back with each save, which lets the agent notice
  // that the engine changed after the picker was opened.
  const std::string scope = view["scope"];
  EXPECT_THAT(scope, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(view["model"], "");
  EXPECT_EQ(view["engine_model"], "claude-test");

  // This scope has the right length but is not the one just read, so the save is refused as stale.
  auto stale = postModel({{"model", "m-special"}, {"scope", std::string(64, '0')}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Json::parse(stale.body)["error"], "Engine changed. Reopen the model picker and try again.");

  // An overlong name and one with a tab inside are both refused. They use the current scope, so
  // the 400 is about the name alone.
  for (const std::string& bad : {std::string(257, 'm'), std::string("m\tx")}) {
    auto r = postModel({{"model", bad}, {"scope", scope}});
    EXPECT_EQ(r.status, 400) << bad.size();
    EXPECT_EQ(Json::parse(r.body)["error"], "Invalid model ID");
  }
  // None of the refused saves may leave a setting behind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key LIKE 'new_session_model:%'"), "0\n");

  // Outer spaces are trimmed, not refused, and the trimmed name is what the reply, the next read
  // and the database show.
  auto saved = postModel({{"model", "  m-special  "}, {"scope", scope}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["model"], "m-special");
  EXPECT_EQ(Json::parse(request("GET", "/ui/api/new-session-model").body)["model"], "m-special");
  // The scope is part of the settings key, so each scope keeps a choice of its own.
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='new_session_model:" + scope + "'"), "m-special\n");

  auto put = request("PUT", "/ui/api/new-session-model");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("Allow"), "GET, POST");
}

}  // namespace
}  // namespace kelto::testing
