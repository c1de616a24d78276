// The remote template library: which configuration connects it, decoding of the library's
// answer, the cache states of load, and the fetch against a fake library on loopback.
#include "projects/plimbo_templates.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "models/plimbo_meta.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using testing::FakeModelServer;
using testing::ScriptedResponse;

// Checks the way from a configured key to a list of templates: choosing the key, decoding the
// library's JSON, caching the outcome and fetching it over HTTP. The decoder gets text built by
// entry and bundle, the cache gets an injected fetch so that no network is involved, and the fetch
// itself talks to a fake server on loopback. Configuration, environment and default transport are
// shared by the whole process, so tests that change them do so through fixtures or scoped helpers.
Json entry(std::string id, std::string name) {
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"skill", "Check {{domain}}"},
              {"fields", Json::array({Json{{"key", "domain"}, {"label", "Domain"}, {"type", "text"}}})}};
}
// Takes the version as a parameter so that a test can send one the decoder does not support.
std::string bundle(const Json& templates, int version = 1) {
  return dumpJSON(Json{{"format", "kelto.session-templates"}, {"version", version}, {"templates", templates}});
}

// Publishing a configuration affects the whole process, so a copy is taken first and published
// again afterwards. Tests also build their own configurations from that copy.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *config(); }
  void TearDown() override { publishConfig(saved_); }
  Config saved_;
};

using PlimboSourceTest = ConfigTest;

TEST_F(PlimboSourceTest, OnlyStandaloneOnThePlimboDomainConnects) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.test");
  struct Case {
    bool standalone;
    std::string provider, url, key, want;
  };
  // The first two rows connect: the key loses its surrounding blanks, and a subdomain with a port
  // still counts as the domain. Three of the URLs only contain the domain: as the tail of a longer
  // name without a dot before it, as the start of another host, and as user info before the @. An
  // empty result means no source.
  const Case cases[] = {
      {true, "openai_compat", "https://plimbo.test/v1", "  vk-1 \n", "vk-1"},
      {true, "openai_compat", "https://eu.api.plimbo.test:8443/v1", "vk-1", "vk-1"},
      {false, "openai_compat", "https://plimbo.test/v1", "vk-1", ""},
      {true, "anthropic", "https://plimbo.test/v1", "vk-1", ""},
      {true, "openai_compat", "https://evilplimbo.test/v1", "vk-1", ""},
      {true, "openai_compat", "https://plimbo.test.evil.example/v1", "vk-1", ""},
      {true, "openai_compat", "https://plimbo.test@evil.example/v1", "vk-1", ""},
      {true, "openai_compat", "https://plimbo.test/v1", "   ", ""},
  };
  for (const Case& c : cases) {
    Config cfg = saved_;
    cfg.standalone = c.standalone;
    cfg.provider = c.provider;
    // Cleared because cfg starts as a copy of the saved configuration, which may have one set.
    cfg.agentType = "";
    cfg.openaiCompatURL = c.url;
    cfg.openaiCompatKey = c.key;
    publishConfig(cfg);
    EXPECT_EQ(currentPlimboTemplateSource(), c.want) << c.url << " " << c.standalone << " " << c.provider;
  }
  // The tag hashes the trimmed key, so blanks around it make no new source. No key gives an empty
  // tag, not the hash of an empty string.
  EXPECT_EQ(plimboTemplateTag(" vk-1 "), sha256Hex("vk-1"));
  EXPECT_EQ(plimboTemplateTag(""), "");
}

// One bad entry refuses the whole answer, so a caller gets either the complete list or an error.
TEST(PlimboDecode, WholeListOrNothing) {
  const std::string tag = plimboTemplateTag("vk-1");
  struct Case {
    std::string what, body, error;
  };
  // Each bad entry starts as a valid one and changes a single thing, so the expected error can
  // have only one cause.
  Json admin = entry("a", "A");
  admin["locks"] = Json{{"model", true}, {"admin", true}};
  Json nullLocks = entry("b", "B");
  // An explicit null is not the same as leaving locks out, which entry() does and the decoder
  // accepts.
  nullLocks["locks"] = nullptr;
  Json badPlaceholder = entry("c", "C");
  badPlaceholder["skill"] = "{{nope}}";
  Json badType = entry("d", "D");
  badType["name"] = 5;
  // Positions in the errors count from 1: the admin lock sits in the second entry, so the message
  // says template 2 and the valid first entry is lost with it. The 1001 entries are identical and
  // would collapse to one, so the list's length has to be checked before duplicates are dropped.
  const Case refusals[] = {
      {"not JSON", "{", "Plimbo returned an unsupported template format"},
      {"other format", dumpJSON(Json{{"format", "x"}, {"version", 1}, {"templates", Json::array()}}),
       "Plimbo returned an unsupported template format"},
      {"version 6", bundle(Json::array(), 6), "Plimbo returned an unsupported template format"},
      {"templates not a list", dumpJSON(Json{{"format", "kelto.session-templates"}, {"version", 1}, {"templates", 1}}),
       "Plimbo returned an unsupported template format"},
      {"1001 entries", bundle(Json(std::vector<Json>(1001, entry("x", "X")))), "Plimbo returned an invalid template list"},
      {"admin lock", bundle(Json::array({entry("ok", "Ok"), admin})),
       "Plimbo template 2 has unsupported locks; update the agent"},
      {"null locks", bundle(Json::array({nullLocks})), "Plimbo template 1 has invalid locks"},
      {"wrong type", bundle(Json::array({badType})), "Plimbo template 1 is invalid"},
      {"validation", bundle(Json::array({badPlaceholder})),
       "Plimbo template 1 is incompatible: Unknown placeholder {{nope}}. Add that field or remove the placeholder"},
  };
  for (const Case& c : refusals) {
    auto got = decodePlimboTemplates(c.body, tag);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }

  // Blanks around the id, plus values for fields that the agent does not take over from the
  // library.
  Json remote = entry("  r-1 ", "Audit");
  remote["project_id"] = "p1";
  remote["project_name"] = "Sites";
  remote["needs_review"] = true;
  remote["updated_at"] = "2026-01-01T00:00:00Z";
  auto got = decodePlimboTemplates(bundle(Json::array({remote, remote, entry("r-2", "Other")})), tag);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);  // identical entries appear once
  const SessionTemplate& t = (*got)[0];
  // The agent gives the template an id of its own, the prefix followed by 64 hex digits; the
  // library's trimmed id survives in sourceID.
  EXPECT_TRUE(std::regex_match(t.id, std::regex("^plimbo_[0-9a-f]{64}$"))) << t.id;
  EXPECT_EQ(t.source, "plimbo");
  EXPECT_EQ(t.sourceID, "r-1");
  // The project id, review flag and update time sent by the library are dropped; only the project
  // name passes through.
  EXPECT_EQ(t.projectID, "");
  EXPECT_EQ(t.projectName, "Sites");
  EXPECT_FALSE(t.needsReview);
  EXPECT_EQ(t.updatedAt, "");
  // The id binds the key and the content.
  auto otherKey = decodePlimboTemplates(bundle(Json::array({remote})), plimboTemplateTag("vk-2"));
  // The library's id stays r-1, so a different local id can come only from the changed
  // description.
  remote["description"] = "changed";
  auto otherContent = decodePlimboTemplates(bundle(Json::array({remote})), tag);
  ASSERT_TRUE(otherKey && otherContent);
  EXPECT_NE((*otherKey)[0].id, t.id);
  EXPECT_NE((*otherContent)[0].id, t.id);
}

// Walks one library object through a series of loads with a clock the test moves by hand.
TEST(PlimboLibrary, CacheStates) {
  using namespace std::chrono_literals;
  // The clock lambda captures this by reference, so assigning it moves the library's time at once.
  std::chrono::system_clock::time_point now{};
  int fetches = 0;
  bool failNext = false;
  std::string lastKey;
  PlimboTemplateLibrary lib([&] { return now; },
                            [&](const Context&, const std::string& key) -> Result<std::vector<SessionTemplate>> {
                              // Counting the calls is how the test tells a cached answer from a
                              // fresh one.
                              ++fetches;
                              lastKey = key;
                              if (failNext) return fail("Plimbo templates are unavailable (HTTP 500). Try refreshing the library");
                              // Names the template after the key, so a result shows which key it
                              // was fetched for.
                              return std::vector<SessionTemplate>{SessionTemplate{.id = "plimbo_" + key, .name = key}};
                            });
  // The time is absolute from the clock's start, not a delay since the previous step, and fetches
  // is the running total.
  struct Step {
    std::string what;
    std::chrono::seconds at;
    std::string key;
    bool refresh;
    bool fail;
    int fetches;
    // Connected says that there is a key, available that its last fetch succeeded. A failed fetch
    // is therefore connected but not available.
    bool connected, available;
    int count;
    std::string error;
  };
  const std::string down = "Plimbo templates are unavailable (HTTP 500). Try refreshing the library";
  // The refresh at 59 s restarts the 60 s lifetime: at 100 s the entry is 41 s old and still used,
  // at 119 s it is exactly 60 s old and fetched again. The failure at 200 s replaces the earlier
  // templates and is itself kept, so 250 s does not retry. At 251 s that entry is only 51 s old,
  // but the new key makes it useless.
  const Step steps[] = {
      {"no source", 0s, "", false, false, 0, false, false, 0, ""},
      {"first load fetches", 0s, "vk-1", false, false, 1, true, true, 1, ""},
      {"young cache", 59s, "vk-1", false, false, 1, true, true, 1, ""},
      {"refresh fetches", 59s, "vk-1", true, false, 2, true, true, 1, ""},
      {"surrounding blanks are the same source", 100s, " vk-1 ", false, false, 2, true, true, 1, ""},
      {"60 s old", 119s, "vk-1", false, false, 3, true, true, 1, ""},
      {"failure is cached", 200s, "vk-1", true, true, 4, true, false, 0, down},
      {"no retry within 60 s", 250s, "vk-1", false, false, 4, true, false, 0, down},
      {"new key starts over", 251s, "vk-2", false, false, 5, true, true, 1, ""},
      {"provider switched away", 252s, "", false, false, 5, false, false, 0, ""},
  };
  // The steps share one library and build on the cached state left by the one before, so they
  // cannot be reordered or run alone.
  for (const Step& s : steps) {
    now = std::chrono::system_clock::time_point(s.at);
    failNext = s.fail;
    PlimboTemplateLoad got = lib.load(Context::background(), s.key, s.refresh);
    EXPECT_EQ(fetches, s.fetches) << s.what;
    EXPECT_EQ(got.status.connected, s.connected) << s.what;
    EXPECT_EQ(got.status.available, s.available) << s.what;
    EXPECT_EQ(got.status.count, s.count) << s.what;
    EXPECT_EQ(got.status.error, s.error) << s.what;
    EXPECT_EQ(got.templates.size(), static_cast<size_t>(s.count)) << s.what;
    EXPECT_EQ(got.status.updatedAt.empty(), !s.available) << s.what;
  }
  // The final step had no key; this still being vk-2 shows that it never reached the fetch.
  EXPECT_EQ(lastKey, "vk-2");

  // Callers get copies.
  PlimboTemplateLoad a = lib.load(Context::background(), "vk-2", false);
  // Changes only the returned list. The clock has not moved, so the next load is answered from the
  // cache and would show the edit if the two shared storage.
  a.templates[0].name = "changed";
  EXPECT_EQ(lib.load(Context::background(), "vk-2", false).templates[0].name, "vk-2");
}

TEST(PlimboLibrary, ConcurrentRefreshesShareOneFetch) {
  // Atomic because the fetch may run on either thread.
  std::atomic<int> fetches{0};
  PlimboTemplateLibrary lib({}, [&](const Context&, const std::string&) -> Result<std::vector<SessionTemplate>> {
    ++fetches;
    // The fetch takes 300 ms and the second load starts after about 100 ms, so it arrives while
    // the first is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<SessionTemplate>{};
  });
  std::thread first([&] { (void)lib.load(Context::background(), "vk", true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A refresh normally forces a fetch. This one must settle for the result that was being fetched
  // while it waited.
  PlimboTemplateLoad second = lib.load(Context::background(), "vk", true);  // waits, then reuses
  first.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_TRUE(second.status.available);
}

// A fake library on loopback behind the metadata transport, as the agent sends it.
class PlimboFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake = std::move(*made);
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    env.set("KELTO_PLIMBO_TEMPLATES_URL", fake->baseURL() + "/v1/kelto/session-templates");
    // Tells curl to use no proxy for any host; a proxy set in the environment could otherwise take
    // the loopback requests.
    env.set("NO_PROXY", "*");
    http::setDefaultTransport(plimboMetaTransport(http::newCurlTransport()));
  }
  // The default transport is shared by the process, so later tests would otherwise keep sending
  // through this one.
  void TearDown() override { http::setDefaultTransport(nullptr); }
  // Calling this again changes what the next fetch receives, which the table test relies on.
  void answer(ScriptedResponse r) { fake->route("GET", "/v1/kelto/session-templates", {std::move(r)}); }
  // Calls the static fetch directly, past the cache, so repeated calls each reach the network
  // code.
  Result<std::vector<SessionTemplate>> fetch() { return PlimboTemplateLibrary::fetch(Context::background(), key); }

  // Distinctive enough that finding it in a log line or status can only mean that the key leaked
  // there.
  const std::string key = "vk-secret-123";
  testing::ScopedEnv env;
  testing::LogCapture log;
  // Declared last and so destroyed first: the server goes away while the environment and log
  // capture still exist.
  std::unique_ptr<FakeModelServer> fake;
};

TEST_F(PlimboFetchTest, AnswersOfTheLibrary) {
  const std::string ok = bundle(Json::array({entry("r-1", "Audit")}));
  const size_t cap = 2u << 20;
  // Trailing blanks are legal in JSON, so the padded body decodes like the short one and only its
  // size, 2,097,152 bytes, is being tested.
  std::string exact = ok + std::string(cap - ok.size(), ' ');
  struct Case {
    std::string what;
    ScriptedResponse response;
    std::string error;  // empty: one template
  };
  // The cut-off body must be reported as incomplete, not as an unsupported format, although its 20
  // bytes would not parse either. The redirect points back at the fake, so following it would
  // leave a trace there.
  const Case cases[] = {
      {"bundle", ScriptedResponse{.status = 200, .body = ok}, ""},
      {"exactly 2 MiB", ScriptedResponse{.status = 200, .body = exact}, ""},
      {"one byte more", ScriptedResponse{.status = 200, .body = exact + " "},
       "Plimbo template response is incomplete or larger than 2 MB"},
      {"cut short", ScriptedResponse{.status = 200, .body = ok, .dropAfterBytes = 20},
       "Plimbo template response is incomplete or larger than 2 MB"},
      {"401", ScriptedResponse{.status = 401, .body = "{}"},
       "Plimbo denied access to templates. Check the configured virtual key and its permissions"},
      {"403", ScriptedResponse{.status = 403, .body = "{}"},
       "Plimbo denied access to templates. Check the configured virtual key and its permissions"},
      {"302 not followed",
       ScriptedResponse{.status = 302, .headers = {{"Location", fake->baseURL() + "/elsewhere"}}, .body = ""},
       "Plimbo templates are unavailable (HTTP 302). Try refreshing the library"},
      {"500", ScriptedResponse{.status = 500, .body = "down"},
       "Plimbo templates are unavailable (HTTP 500). Try refreshing the library"},
  };
  for (const Case& c : cases) {
    answer(c.response);
    auto got = fetch();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      ASSERT_EQ(got->size(), 1u) << c.what;
      EXPECT_EQ((*got)[0].sourceID, "r-1");
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
  // The request list would show a visit if the 302 had been followed.
  EXPECT_TRUE(fake->requests("GET", "/elsewhere").empty());
  const auto sent = fake->requests("GET", "/v1/kelto/session-templates");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Plimbo-Meta-Workflow"), "templates");

  // The connection succeeds but no HTTP answer comes, which has to read differently from an error
  // status.
  answer(ScriptedResponse{.status = 200, .headDelay = std::chrono::milliseconds(0), .closeWithoutAnswer = true});
  auto unreachable = fetch();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "Could not reach Plimbo templates. Try refreshing the library");
}

TEST_F(PlimboFetchTest, KeyNeverTravelsInClearOrIntoTheLog) {
  // Counted beforehand to show that the refused URLs below send nothing to the fake.
  const size_t before = fake->requests().size();
  // Plain http is refused for a host other than loopback, while the fake's own base URL is
  // accepted elsewhere in these tests. Loopback alone is not enough either: the second URL fails
  // on its scheme.
  for (const char* url : {"http://templates.example/v1/kelto/session-templates", "ftp://127.0.0.1/x"}) {
    env.set("KELTO_PLIMBO_TEMPLATES_URL", url);
    auto got = fetch();
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().text(), "Could not prepare Plimbo template request");
  }
  EXPECT_EQ(fake->requests().size(), before);

  // Through the library: failures are logged, never with the key or its tag.
  env.set("KELTO_PLIMBO_TEMPLATES_URL", fake->baseURL() + "/v1/kelto/session-templates");
  // The server echoes the key in its body, so logging the refused answer would be caught as well.
  answer(ScriptedResponse{.status = 401, .body = key});
  PlimboTemplateLibrary lib;
  PlimboTemplateLoad got = lib.load(Context::background(), key, true);
  EXPECT_FALSE(got.status.error.empty());
  // Must hold for the next two checks to mean anything; an empty log would contain neither the key
  // nor its tag.
  EXPECT_FALSE(log.containing("remote template library").empty());
  EXPECT_TRUE(log.containing(key).empty());
  EXPECT_TRUE(log.containing(plimboTemplateTag(key)).empty());
  // The status is checked in its JSON form, where an error text or extra member could carry the
  // key outwards.
  const std::string status = dumpJSON(plimboTemplateStatusJSON(got.status));
  EXPECT_EQ(status.find(key), std::string::npos);
  EXPECT_EQ(status.find(plimboTemplateTag(key)), std::string::npos);
}

}  // namespace
}  // namespace kelto
