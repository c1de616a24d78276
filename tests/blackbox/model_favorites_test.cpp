// The model picker's favorites on the real agent: per provider scope, checked as a whole, read
// back sorted by slot.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Expected reply for a list that is well formed but breaks a rule on its entries. RefusesBadLists
// compares the whole text, and the range is written with an en dash, so a plain hyphen here would
// make every comparison fail.
constexpr std::string_view kBadEntry = "Favorites need unique numbers 1–9 and unique, valid model IDs";

class ModelFavoritesTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"provider", "anthropic"}, {"anthropic_key", "k"}, {"anthropic_model", "claude-test"}};
  }

  // Parsing runs with exceptions off, so a reply that is not JSON comes back as a discarded value
  // after the status check has reported it. EXPECT is used because ASSERT macros only work in
  // functions that return void.
  Json get() {
    auto r = uiRequest("GET", "/ui/api/model-favorites");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  http::WholeResponse post(const Json& body) { return uiRequest("POST", "/ui/api/model-favorites", dumpJSON(body)); }
  static Json entry(int slot, const std::string& model) { return {{"slot", slot}, {"model", model}}; }
  // An object without an "error" key gives an empty string. A body that is not a JSON object makes
  // value() throw, which ends the test.
  static std::string error(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false).value("error", ""); }
};

TEST_F(ModelFavoritesTest, SavesPerScopeAndReadsBackBySlot) {
  Json first = get();
  const std::string scope = first["scope"];
  // Only the shape is fixed, 64 lower-case hex digits. The tests never compute a scope; they hand
  // back the one they were given.
  EXPECT_THAT(scope, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(first["favorites"], Json::array());

  // Slot 3 goes in before slot 1, so a reply that merely echoed the input would differ from the
  // sorted list below.
  auto saved = post({{"scope", scope}, {"favorites", {entry(3, "m-three"), entry(1, "m-one")}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json sorted = {entry(1, "m-one"), entry(3, "m-three")};
  EXPECT_EQ(Json::parse(saved.body)["favorites"], sorted);
  EXPECT_EQ(get()["favorites"], sorted);
  // Stored in the order given; only reads sort.
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='model_favorites:" + scope + "'"),
            R"([{"slot":3,"model":"m-three"},{"slot":1,"model":"m-one"}])" "\n");

  // Another provider is another scope; the old one is refused and keeps its list.
  auto switched = uiRequest("POST", "/ui/api/settings",
                            R"({"engine":{"provider":"openai_compat","compat_url":"http://127.0.0.1:9/v1"}})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  // Every get() is a new request, so its scope follows the provider now in force.
  EXPECT_NE(get()["scope"], scope);
  EXPECT_EQ(get()["favorites"], Json::array());
  // An empty list would clear the favorites if it were accepted, which is why the row is looked up
  // again after the refusal.
  auto stale = post({{"scope", scope}, {"favorites", Json::array()}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error(stale), "Engine changed. Reopen the model picker.");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key='model_favorites:" + scope + "' AND value LIKE '%m-one%'"),
            "1\n");

  // An empty list clears.
  const std::string now = get()["scope"];
  // Something has to be saved first; otherwise the empty read at the end would hold even if
  // clearing did nothing.
  ASSERT_EQ(post({{"scope", now}, {"favorites", {entry(2, "x")}}}).status, 200);
  ASSERT_EQ(post({{"scope", now}, {"favorites", Json::array()}}).status, 200);
  EXPECT_EQ(get()["favorites"], Json::array());
}

TEST_F(ModelFavoritesTest, RefusesBadLists) {
  const std::string scope = get()["scope"];
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(entry(i, "m" + std::to_string(i)));  // slot 0 too: count first
  auto many = post({{"scope", scope}, {"favorites", ten}});
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(error(many), "Choose up to nine favorite models");

  // A one-element list spelt Json::array: clang reads a braced single json as a copy of it.
  const Json bad[] = {
      {entry(1, "same"), entry(2, "same")},
      {entry(1, "a"), entry(1, "b")},
      Json::array({entry(0, "a")}),
      Json::array({entry(10, "a")}),
      Json::array({entry(1, "trailing ")}),
      Json::array({entry(1, "")}),
      Json::array({entry(1, "tab\tin")}),
      Json::array({entry(1, std::string(257, 'm'))}),
  };
  // The lists cover a repeated model, a repeated slot, slots 0 and 10, a trailing space, an empty
  // ID, a control character and 257 characters. The dump in the message tells which one failed.
  for (const Json& list : bad) {
    auto r = post({{"scope", scope}, {"favorites", list}});
    EXPECT_EQ(r.status, 400) << list.dump();
    EXPECT_EQ(error(r), kBadEntry) << list.dump();
  }
  // The accepted side of both limits: slot 9 and 256 characters pass, where slot 10 and 257
  // characters were refused above.
  EXPECT_EQ(post({{"scope", scope}, {"favorites", {entry(9, std::string(256, 'm'))}}}).status, 200);

  // A slot given as the string "1" counts as a malformed request, so it draws the same message as
  // a missing or null list and not the one about bad entries.
  for (const Json& body : {Json{{"scope", scope}}, Json{{"scope", scope}, {"favorites", nullptr}},
                           Json{{"scope", scope}, {"favorites", {{{"slot", "1"}, {"model", "a"}}}}}}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(error(r), "scope and favorites are required") << body.dump();
  }
  // The list is valid here, so the padding is what brings the refusal.
  auto big = post({{"scope", scope}, {"favorites", Json::array()}, {"pad", std::string(8200, 'p')}});
  EXPECT_EQ(big.status, 400);
  // A missing scope is answered like an outdated one, with 409, while missing favorites gave 400
  // above.
  auto noScope = post({{"favorites", Json::array()}});
  EXPECT_EQ(noScope.status, 409);
}

TEST_F(ModelFavoritesTest, GuardsAndMethods) {
  // The request is built by hand to control its content type. It carries a signed-in cookie and an
  // Origin with the agent's own port, which leaves text/plain as the part that does not fit.
  if (cookie.empty()) signIn();
  http::ClientRequest req;
  req.method = "POST";
  req.url = url("/ui/api/model-favorites");
  req.headers.add("Cookie", "zkui=" + cookie);
  req.headers.add("Content-Type", "text/plain");
  req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
  req.body = R"({"scope":"","favorites":[]})";
  req.options.noProxy = true;
  auto plain = http::fetch(Context::background(), std::move(req), 1 << 20);
  // The lines below dereference the result, so a failed fetch has to stop the test here.
  ASSERT_TRUE(plain.has_value());
  // The server-wide write guard refuses it before the handler runs, in the route's own words.
  EXPECT_EQ(plain->status, 403);
  EXPECT_EQ(Json::parse(plain->body)["error"], "Same-origin JSON required");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key LIKE 'model_favorites:%'"), "0\n");

  auto put = uiRequest("PUT", "/ui/api/model-favorites", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("Allow"), "GET, POST");
  EXPECT_EQ(error(put), "GET or POST required");
}

}  // namespace
}  // namespace kelto::testing
