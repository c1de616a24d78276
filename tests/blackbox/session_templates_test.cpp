// The session-template library over the real agent: the listing, saving and launching once per
// request, the agent lock, export and re-import, replacement from JSON, the route's guards, and
// the remote library of a fake Plimbo service on loopback.
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/totp_code.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Shared by the tests as the key of a launch. Two launches with the same value count as one
// request, so a test that needs a second real launch has to use another.
constexpr const char* kRequestID = "0b7e3c52-8f1a-4d6e-9c2b-5a4f3e2d1c0b";
// The fake serves the library at this path and the agent is pointed to it through the environment,
// so both must use the same constant.
constexpr const char* kLibraryPath = "/v1/kelto/session-templates";

// One required text field, used once in the skill: with domain set to example.org the text becomes
// "Review example.org now." It has no id, so tests that need one add it to their copy.
Json reviewTemplate() {
  return {{"name", "Site review"},
          {"skill", "Review {{domain}} now."},
          {"fields", Json::array({Json{{"key", "domain"}, {"label", "Domain"}, {"type", "text"}, {"required", true}}})}};
}

// Fixture for the template route. call() sends each request and turns the answer into JSON, act()
// posts an action through it, and saved(), launch() and listing() are built on these two. count()
// and templateTurns() look behind the answers, at the database and at what reached the provider.
class TemplateLibraryTest : public WebUIAgentTest {
 protected:
  struct Answer {
    int status;
    Json body;
    http::Headers headers;
  };
  // A null body is sent as an empty one, not as the JSON word null. Since most requests pass
  // through here, the no-store header is checked on errors as well as on successes.
  Answer call(const std::string& method, const std::string& query, const Json& body = nullptr) {
    auto r = uiRequest(method, "/ui/api/session-templates" + query, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << method << query;
    return {r.status, Json::parse(r.body, nullptr, false), r.headers};
  }
  Answer act(const Json& body) { return call("POST", "", body); }
  Json listing() {
    Answer a = call("GET", "");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  // Returns the id given by the agent, or an empty string if the answer has none.
  std::string saved(const Json& tpl) {
    Answer a = act({{"action", "save"}, {"template", tpl}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["template"].value("id", "");
  }
  Answer launch(const std::string& id, const std::string& requestID, const Json& values) {
    return act({{"action", "launch"}, {"id", id}, {"request_id", requestID}, {"values", values}});
  }
  // Counts the turns by the requests the provider received. Other model calls of the agent don't
  // count, because their last user text doesn't start with this prefix.
  size_t templateTurns() {
    size_t n = 0;
    for (const auto& r : chatRequests()) {
      if (openai::chatRequest(r).lastUserText().starts_with("Session template: ")) ++n;
    }
    return n;
  }
  // The result is the text printed by the query, line break included, so one row compares equal to
  // "1\n".
  std::string count(const std::string& table) { return sql("SELECT COUNT(*) FROM " + table); }
};

TEST_F(TemplateLibraryTest, ListingSaveAndLaunchOncePerRequest) {
  const Json first = listing();
  for (const char* key : {"templates", "projects", "models", "cli_models", "default_model", "plimbo"})
    EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["plimbo"], (Json{{"connected", false}, {"available", false}, {"count", 0}}));
  EXPECT_EQ(first["default_model"], "fake-1");
  // A model the agent doesn't know has no levels: the answer is an empty list and not an error.
  EXPECT_EQ(call("GET", "?view=levels&model=unknown-model").body["levels"], Json::array());

  const std::string id = saved(reviewTemplate());
  EXPECT_TRUE(std::regex_match(id, std::regex("^tpl_[0-9a-f-]{36}$"))) << id;
  EXPECT_EQ(listing()["templates"][0]["id"], id);

  Answer preview = act({{"action", "preview"}, {"id", id}, {"values", {{"domain", "example.org"}}}});
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_NE(preview.body["message"].get<std::string>().find("Review example.org now."), std::string::npos);
  EXPECT_EQ(preview.body["system_prompt_hidden"], false);

  // Refused before the request ID is used up. The launch further down has the same ID and still
  // comes back with reused set to false.
  Answer missing = launch(id, kRequestID, Json::object());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, (Json{{"error", "Missing required template fields: Domain (domain)"}}));
  Answer bad = launch(id, "abc", {{"domain", "example.org"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (Json{{"error", "A valid request ID is required"}}));

  Answer a = launch(id, kRequestID, {{"domain", "example.org"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string key = a.body.value("session_key", "");
  EXPECT_TRUE(std::regex_match(key, std::regex("^webui:tpl_[0-9a-f-]{36}$"))) << key;
  EXPECT_EQ(a.body["reused"], false);
  // The first turn has reached the provider before the launch is repeated, so the repeat meets a
  // run that has really begun.
  ASSERT_TRUE(eventually([&] { return templateTurns() == 1; }, 20s));
  Answer again = launch(id, kRequestID, {{"domain", "example.org"}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body, (Json{{"session_key", key}, {"reused", true}}));

  // Waits until the reply is stored and the turn is over. Counting earlier could miss a second
  // turn started by the repeated launch.
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM conversations WHERE role='assistant'") == "1\n"; }, 20s));
  EXPECT_EQ(count("session_template_runs"), "1\n");
  // The conversation keeps the template's name as the user's message, marked template_start, and
  // not the long text that was sent to the model.
  EXPECT_EQ(sql("SELECT session_key, message_kind, content FROM conversations WHERE role='user'"),
            key + "|template_start|Site review\n");
  EXPECT_EQ(templateTurns(), 1u);
}

TEST_F(TemplateLibraryTest, ExportImportAndReplace) {
  const std::string id = saved(reviewTemplate());
  Answer file = call("GET", "?view=export&download=1");
  ASSERT_EQ(file.status, 200) << file.body.dump();
  EXPECT_EQ(file.headers.get("Content-Disposition"), "attachment; filename=\"kelto-session-templates.json\"");
  EXPECT_EQ(file.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file.body["format"], "kelto.session-templates");
  ASSERT_EQ(file.body["templates"].size(), 1u);
  // An exported template has no identity of its own and no project, since both mean something only
  // in the library it came from.
  EXPECT_FALSE(file.body["templates"][0].contains("id"));
  EXPECT_FALSE(file.body["templates"][0].contains("project_id"));
  EXPECT_EQ(call("GET", "?view=export&id=tpl_missing").status, 404);

  // Imports the file into the library it was exported from. The template is added as a copy with a
  // new id beside the original, which stays as it was.
  Answer imported = act({{"action", "import"}, {"bundle", file.body}});
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  EXPECT_EQ(imported.body, (Json{{"imported", 1}}));
  std::string copyID;
  // Kept in a variable so that the loop has something to refer to. Looping directly over
  // listing()["templates"] would use a reference into a temporary that may already be gone.
  const Json afterImport = listing();
  for (const Json& t : afterImport["templates"]) {
    if (t["id"] == id) continue;
    copyID = t["id"];
    EXPECT_EQ(t["needs_review"], true);
  }
  ASSERT_FALSE(copyID.empty());
  // An imported template can't be launched until someone has reviewed and saved it. The values are
  // complete, so only the review is missing.
  Answer refused = launch(copyID, kRequestID, {{"domain", "x"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"error", "Review and save this template in Session templates before starting it"}}));
  Json six = file.body;
  six["version"] = 6;
  Answer v6 = act({{"action", "import"}, {"bundle", six}});
  EXPECT_EQ(v6.status, 400);
  EXPECT_EQ(v6.body, (Json{{"error", "Unsupported template file; expected Kelto templates version 1 through 5"}}));
  // Two rows, the original and the copy: the refused version 6 file has added none.
  EXPECT_EQ(count("session_templates"), "2\n");

  // The time of the last listed entry, passed below as the version of the template that the caller
  // has seen. It is how the agent notices a change made in between.
  const std::string at = listing()["templates"].back().value("updated_at", "");
  Json replacement = reviewTemplate();
  // The id inside the replacement must not count. The preview has to come back with the id named
  // in the request, or a replacement could land on another template.
  replacement["id"] = "tpl_someone-else";
  replacement["name"] = "Renamed";
  Answer preview = act({{"action", "replace_preview"}, {"id", id}, {"expected_updated_at", at}, {"replacement", replacement}});
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["template"]["id"], id);
  Answer stale = act({{"action", "replace"}, {"id", id}, {"expected_updated_at", "2020-01-01T00:00:00Z"}, {"replacement", replacement}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, (Json{{"error", "This template changed. Reopen it before replacing its JSON"}}));
  // A misspelled field is refused by name instead of being dropped, so a typing error can't
  // quietly lose a setting.
  replacement["nmae"] = "typo";
  Answer typo = act({{"action", "replace"}, {"id", id}, {"expected_updated_at", at}, {"replacement", replacement}});
  EXPECT_EQ(typo.status, 400);
  EXPECT_EQ(typo.body, (Json{{"error", "json: unknown field \"nmae\""}}));
  // Neither the preview, the outdated replace nor the misspelled one has written anything.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_templates WHERE definition LIKE '%Renamed%'"), "0\n");

  // Deleting something that doesn't exist succeeds, so a delete can be repeated. An id with the
  // plimbo_ prefix is refused, as those templates belong to the remote library.
  Answer removed = act({{"action", "delete"}, {"id", "tpl_never-was"}});
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  EXPECT_EQ(act({{"action", "delete"}, {"id", "plimbo_x"}}).status, 403);
}

TEST_F(TemplateLibraryTest, GuardsChangeNothing) {
  saved(reviewTemplate());
  // The ids and update times before any guard is tried. The last line of the test compares them
  // again, which catches an added row as well as a changed one.
  const std::string before = sql("SELECT id, updated_at FROM session_templates");
  const Json save = {{"action", "save"}, {"template", reviewTemplate()}};
  // Each pair has one thing wrong: a text type from the right origin, then JSON from a foreign
  // one. Either is enough for the refusal, and the body would be valid on its own.
  for (const auto& [type, origin] : std::vector<std::pair<std::string, std::string>>{
           {"text/plain", "http://127.0.0.1:" + std::to_string(port)}, {"application/json", "http://evil.example"}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/session-templates");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", type);
    req.headers.add("Origin", origin);
    req.body = save.dump();
    auto r = send(std::move(req));
    EXPECT_EQ(r.status, 403) << type << " " << origin;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"error", "Same-origin JSON request required"}}));
  }
  const Json tooLarge = {{"error", "Invalid JSON or file too large (2 MB maximum)"}};
  std::string huge = save.dump();
  // Put in before the closing brace, so the text stays valid JSON and only its size is wrong. The
  // padding fills it up to 2 MB and the nine characters around it go over, which makes 2,097,161
  // bytes.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string((2u << 20) - huge.size(), 'x') + "\"");
  ASSERT_GT(huge.size(), 2u << 20);
  Answer big{};
  {
    auto r = uiRequest("POST", "/ui/api/session-templates", huge);
    big = {r.status, Json::parse(r.body, nullptr, false), r.headers};
  }
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, tooLarge);
  // A cut-off body and a null where the agent doesn't accept one. Both give the same message as
  // the oversized body.
  for (const std::string& body : {std::string("{"), Json{{"action", "save"}, {"template", {{"allow_view", nullptr}}}}.dump()}) {
    auto r = uiRequest("POST", "/ui/api/session-templates", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), tooLarge) << body;
  }
  Answer put = call("PUT", "", save);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, (Json{{"error", "POST required"}}));
  Answer unknown = act({{"action", "frobnicate"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, (Json{{"error", "Unknown template action"}}));
  EXPECT_EQ(sql("SELECT id, updated_at FROM session_templates"), before);
}

TEST_F(TemplateLibraryTest, LockedAgentStartsNothing) {
  const std::string id = saved(reviewTemplate());
  // A null body is sent empty, for the steps that take no input. Each step has to succeed, or the
  // agent wouldn't be locked when the launch is tried.
  auto lockAPI = [&](const std::string& path, const Json& body) {
    auto r = post(body.is_null() ? "" : body.dump(), "POST", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  };
  // The order is fixed: setup hands out the secret, verify confirms it with a code computed from
  // it, and engage then locks the agent.
  const std::string secret = lockAPI("/lock/setup", nullptr).value("secret", "");
  ASSERT_FALSE(secret.empty());
  ASSERT_EQ(lockAPI("/lock/verify", {{"code", totpCode(secret)}})["ok"], true);
  ASSERT_EQ(lockAPI("/lock/engage", nullptr)["locked"], true);
  Answer a = launch(id, kRequestID, {{"domain", "example.org"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, (Json{{"error", "Unlock the agent before starting a template"}}));
  // The refusal comes before anything is recorded, so no run and no conversation is left behind,
  // and the request ID isn't tied to a launch.
  EXPECT_EQ(count("session_template_runs"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key LIKE 'webui:tpl_%'"), "0\n");
}

// The provider is the Plimbo service (its domain is the loopback address here), whose library is
// the fake's route.
class PlimboLibraryTest : public TemplateLibraryTest {
 protected:
  // Set as the provider key in the configuration. The tests expect it in the request to the
  // library and nowhere in the log or in the listings.
  static constexpr const char* kKey = "vk-library-secret";
  Json extraConfig() const override { return {{"openai_compat_key", kKey}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    // Built from the fake's address, so the fake has to be up before the agent's environment is
    // put together.
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1"}, {"KELTO_PLIMBO_TEMPLATES_URL", fake->baseURL() + kLibraryPath}};
  }
  // Sets what the library answers from now on. Tests call it again in mid-run to change the answer
  // under a running agent.
  void library(ScriptedResponse r) { fake->route("GET", kLibraryPath, {std::move(r)}); }
  // Wraps the templates in the same format that an export has, so what the fake serves is a valid
  // library file around whatever list is given.
  static ScriptedResponse bundle(const Json& templates) {
    return ScriptedResponse{
        .status = 200,
        .body = dumpJSON(Json{{"format", "kelto.session-templates"}, {"version", 1}, {"templates", templates}})};
  }
};

TEST_F(PlimboLibraryTest, RemoteTemplatesListAndLaunch) {
  library(ScriptedResponse{.status = 302, .headers = {{"Location", fake->baseURL() + "/elsewhere"}}});
  Json failing = listing();
  // Connected means that a provider key for the service is set up, not that the library answered.
  // The failure is told in the error field and the listing itself still succeeds.
  EXPECT_EQ(failing["plimbo"]["connected"], true);
  EXPECT_EQ(failing["plimbo"]["error"], "Plimbo templates are unavailable (HTTP 302). Try refreshing the library");
  Answer full = call("GET", "?view=export");
  // A full export without the remote templates would look complete and not be, so it is refused
  // until the library can be read.
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, (Json{{"error", "Refresh Plimbo templates before exporting the full library"}}));
  // The redirect isn't followed, so the key doesn't travel to an address that the library's answer
  // has chosen.
  EXPECT_TRUE(fake->requests("GET", "/elsewhere").empty());

  Json remote = reviewTemplate();
  remote["id"] = "remote-7";
  // The same template twice. It is listed once, and the count is 1.
  library(bundle(Json::array({remote, remote})));
  Json ready = listing();
  EXPECT_EQ(ready["plimbo"]["available"], true);
  EXPECT_EQ(ready["plimbo"]["count"], 1);
  ASSERT_EQ(ready["templates"].size(), 1u) << ready.dump();
  const Json& t = ready["templates"][0];
  // The local id is the prefix and 64 hexadecimal digits, while the library's own id is kept apart
  // in source_id.
  EXPECT_TRUE(std::regex_match(t.value("id", ""), std::regex("^plimbo_[0-9a-f]{64}$"))) << t.dump();
  EXPECT_EQ(t["source"], "plimbo");
  EXPECT_EQ(t["source_id"], "remote-7");
  EXPECT_EQ(call("GET", "?view=export").status, 200);

  Answer a = launch(t["id"], kRequestID, {{"domain", "example.org"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(eventually([&] { return templateTurns() == 1; }, 20s));
  EXPECT_EQ(count("session_templates"), "0\n");  // never stored locally

  const auto asked = fake->requests("GET", kLibraryPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(asked[0].header("X-Plimbo-Meta-Workflow"), "templates");
  // The hash of the key is looked for as well as the key, in the log and in both the failed and
  // the good listing, since a hash would still let someone recognise the key.
  const std::string tag = sha256Hex(kKey);
  for (const std::string& text : {agent->log(), ready.dump(), failing.dump()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(tag), std::string::npos);
  }

  // The library withdrew it: the old id no longer starts.
  library(bundle(Json::array()));
  // Uses a new request ID. With the old one the agent could answer that the run already exists,
  // and the withdrawal wouldn't be tested.
  Answer gone = launch(t["id"], "7c1d0e9a-3b2f-4e6d-8a5c-1f0e9d8c7b6a", {{"domain", "example.org"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["error"],
            "This Plimbo template changed or is no longer assigned to the current key. Reopen the template library");
}

TEST_F(PlimboLibraryTest, RefusedAnswersKeepLocalTemplates) {
  const std::string id = saved(reviewTemplate());
  Json admin = reviewTemplate();
  // A lock the agent doesn't support. In the first case this template stands second, after a good
  // one, and the error counts from one, hence "template 2".
  admin["locks"] = {{"admin", true}};
  struct Case {
    ScriptedResponse response;
    std::string error;
  };
  // Each answer fails at a different point: a template's content, a list of 1,001 entries, the
  // JSON, the status, and a body one byte over 2 MB. The first case also shows that one bad
  // template drops the whole remote list, the good one included.
  const Case cases[] = {
      {bundle(Json::array({reviewTemplate(), admin})), "Plimbo template 2 has unsupported locks; update the agent"},
      {bundle(Json(std::vector<Json>(1001, reviewTemplate()))), "Plimbo returned an invalid template list"},
      {ScriptedResponse{.status = 200, .body = "{not json"}, "Plimbo returned an unsupported template format"},
      {ScriptedResponse{.status = 401, .body = "{}"},
       "Plimbo denied access to templates. Check the configured virtual key and its permissions"},
      {ScriptedResponse{.status = 200, .body = std::string((2u << 20) + 1, ' ')},
       "Plimbo template response is incomplete or larger than 2 MB"},
  };
  for (const Case& c : cases) {
    library(c.response);
    Json got = listing();
    EXPECT_EQ(got["plimbo"]["error"], c.error);
    // Just the saved template is listed, so a remote failure neither hides the local ones nor lets
    // part of the remote list through.
    ASSERT_EQ(got["templates"].size(), 1u) << c.error;
    EXPECT_EQ(got["templates"][0]["id"], id);
  }
  // One template by id still exports while the library fails.
  EXPECT_EQ(call("GET", "?view=export&id=" + id).status, 200);
}

}  // namespace
}  // namespace kelto::testing
