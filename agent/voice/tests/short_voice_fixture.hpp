// An agent database with the voice and push schema, a helper-model fake (plain HTTP), a speech
// fake and a push relay fake (both HTTPS under a throwaway CA), with the Plimbo domain pointed
// at the speech fake.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/speech_dialect.hpp"
#include "models/plimbo_session.hpp"
#include "ops/ops_schema.hpp"
#include "projects/project_schema.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "session/vault_store.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/voice_schema.hpp"

namespace kelto::testing {

// What a handler answered.
struct RouteAnswer {
  int status = 0;
  std::string body;
  http::Headers headers;
  // A body that isn't JSON gives a discarded value instead of an exception, so a wrong answer
  // shows up as a failed comparison.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A request of the signed-in page: same origin, JSON unless another content type is given; the
// target may carry a query.
inline RouteAnswer callRoute(const http::Handler& handler, std::string method, const std::string& target,
                             std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Header names are compared without case, so a caller's own content type in any spelling keeps
  // the JSON default from being added as a second one.
  const bool typed = std::any_of(headers.begin(), headers.end(),
                                 [](const auto& h) { return equalFoldASCII(h.first, "Content-Type"); });
  if (method == "POST" && !typed) headers.emplace_back("Content-Type", "application/json");
  // Origin and the host set below must name the same site, or the request would no longer be a
  // same-origin one.
  headers.emplace_back("Origin", "http://agent.local");
  // For "/a?b=1" the path is "/a" and the raw query "b=1". Without a question mark find gives
  // npos, and substr(0, npos) is the whole target.
  const std::size_t q = target.find('?');
  http::Request r = makeRequest(std::move(method), target.substr(0, q), std::move(body), std::move(headers));
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.host = "agent.local";
  RecordingWriter w;
  handler(w, r);
  return {w.status(), w.body(), w.headers()};
}

// The same key authorizes both services: the helper gets it as a bearer token, the speech service
// in xi-api-key. Tests also search logs and stored errors for this text.
inline constexpr std::string_view kPlimboKey = "plimbo-main-key-0123456789";

// A relay token as the cloud hands it out: the payload the agent reads and a signature it does not.
inline std::string relayToken(const std::string& deviceHex, const std::string& bundle = "com.example.app") {
  // The signature half is random, so two calls for the same device give different tokens with the
  // same payload half.
  const nlohmann::json payload = {{"v", 1}, {"t", deviceHex}, {"b", bundle}};
  return base64Encode(dumpJSON(payload), Base64::kRawURL) + "." +
         base64Encode(randomHex(24), Base64::kRawURL);
}

// TearDown waits for the jobs listed in started_. Jobs begun through start() are listed there; a
// test that starts one another way, such as through the retry route, must add the id itself.
class ShortVoiceTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // The CA must be ready before the speech and relay fakes are created, because both take their
    // TLS configuration from it.
    ASSERT_TRUE(ca_.ready()) << ca_.error();
    auto helper = FakeModelServer::create();
    ASSERT_TRUE(helper) << helper.error().text();
    helper_ = std::move(*helper);
    auto speech = FakeModelServer::create({.tls = ca_.serverConfig()});
    ASSERT_TRUE(speech) << speech.error().text();
    speech_ = std::move(*speech);
    auto relay = FakeModelServer::create({.tls = ca_.serverConfig()});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    // The relay is scripted here, so a test only has to register a push token to see a push go
    // through.
    relay_->route("POST", "/api/push/send", {jsonAnswer(200, {{"ok", true}})});
    // The fakes choose their ports when they are created, so the addresses can be set only after
    // that. The domain is host and port without a scheme.
    env_.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(speech_->port()));
    // The clients must accept certificates issued by the throwaway CA, or the HTTPS calls to the
    // speech and relay fakes would fail in the handshake.
    env_.set("SSL_CERT_FILE", ca_.caFile());
    Config c = *config();
    c.provider = "openai_compat";
    // Because of the /v1 suffix, tests script the helper at /v1/chat/completions.
    c.openaiCompatURL = helper_->baseURL() + "/v1";
    c.openaiCompatKey = std::string(kPlimboKey);
    c.anthropicModel = "fake-model";
    c.disablePlimboSuggestions = true;
    c.cloudURL = relay_->baseURL() + "/";
    publishConfig(c);
    openDB();
    // A skip inside openDB leaves only that function, so SetUp has to look for it and stop before
    // it touches a database that isn't there.
    if (IsSkipped()) return;
    // The base tables come first, since later steps such as ensureShortVoice add columns to
    // conversations.
    prepareBaseTables();
    ensureSessionPrefsColumns(*agentDB());
    ensureVaultTable(*agentDB());
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    ASSERT_TRUE(ensureFollowupSuggestions(*agentDB()));
    ASSERT_TRUE(ensureShortVoice(*agentDB()));
    ASSERT_TRUE(ensurePush(*agentDB()));
    ASSERT_TRUE(ensureMFA(*agentDB()));
    resetSessionPrefsCacheForTesting();
    // The pause is a process-wide setting that outlives this fixture, which is why TearDown sets
    // it to 500 ms again.
    setShortVoicePauseForTesting(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    // Jobs run on threads of their own; the database goes only once they let go of it.
    EXPECT_TRUE(eventually([&] {
      // Ids may be listed twice, which only repeats the check. A timeout is a non-fatal failure,
      // so the cleanup below still runs.
      for (std::int64_t id : started_) {
        if (shortVoiceJobRunning(id)) return false;
      }
      return true;
    }));
    setShortVoicePauseForTesting(std::chrono::milliseconds(500));
    helper_.reset();
    speech_.reset();
    relay_.reset();
    AgentDBTest::TearDown();
  }

  // Gives the new row's id, or 0 after a failed insert. Call order matters, because the newest row
  // of a conversation decides whether an answer still gets a voice message.
  std::int64_t add(const std::string& key, const std::string& role, const std::string& content) {
    auto r = agentDB()->exec(Context::background(),
                             "INSERT INTO conversations(session_key, role, content) VALUES(?,?,?)",
                             dbArgs(key, role, content));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->lastInsertID : 0;
  }

  void setMode(const std::string& key, const std::string& mode) {
    // Insert-if-missing followed by an update works for new and existing sessions alike and leaves
    // the other columns of an existing row as they were.
    exec("INSERT INTO session_meta(session_key) VALUES(?) ON CONFLICT(session_key) DO NOTHING", dbArgs(key));
    exec("UPDATE session_meta SET short_voice_mode=? WHERE session_key=?", dbArgs(mode, key));
  }

  // A conversation in mode prepare with one question and the answer; the answer's row.
  std::int64_t answered(const std::string& key, const std::string& answer) {
    setMode(key, "prepare");
    add(key, "user", "How did the deploy go?");
    return add(key, "assistant", answer);
  }

  std::int64_t start(const std::string& key, const std::string& answer,
                     const std::string& outcome = "answer") {
    // The answer must be the text already stored as the assistant row, as answered() leaves it.
    // The result is that row's id, or 0 when no voice message is due.
    const std::int64_t id = startShortVoice(
        key, "agent rules", {Message{0, "user", std::string("How did the deploy go?")}}, answer, outcome);
    if (id != 0) started_.push_back(id);
    return id;
  }

  std::string status(std::int64_t id) {
    // An empty string means either that the row has no voice status or that there is no such row.
    auto got = rows("SELECT voice_status FROM conversations WHERE id=?", dbArgs(id));
    return got.empty() ? "" : got.front();
  }
  std::string column(std::string_view name, std::int64_t id) {
    // A column name can't be bound as a parameter, so it goes into the SQL text itself; pass only
    // literal names. The id is bound.
    auto got = rows(fmt::format("SELECT {} FROM conversations WHERE id=?", name), dbArgs(id));
    return got.empty() ? "" : got.front();
  }
  // Waits for the job to end and gives the final status.
  std::string settled(std::int64_t id) {
    // Both conditions are needed: the job must have ended and the row must have left pending.
    // After 30 seconds the wait fails the test, and the status of that moment is returned.
    EXPECT_TRUE(eventually([&] { return !shortVoiceJobRunning(id) && status(id) != "pending"; },
                           std::chrono::seconds(30)));
    return status(id);
  }
  // Reads the audio as a blob with its length, so zero bytes inside it survive. A failed query
  // gives an empty string.
  std::string audio(std::int64_t id) {
    std::string out;
    DBBlob blob;
    if (agentDB()->queryRow(Context::background(), "SELECT voice_audio FROM conversations WHERE id=?",
                            dbArgs(id), blob))
      out.assign(blob.bytes.begin(), blob.bytes.end());
    return out;
  }

  void putVault(const std::string& name, const std::string& value) {
    // A failed assertion leaves only this helper; the calling test goes on without the stored
    // value.
    auto r = vaultPutWithProjects(name, value, "", std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }

  // The content goes into a well-formed completion unchanged, so tests can script broken summaries
  // as well as good ones.
  static ScriptedResponse helperSays(std::string content) {
    return openai::completionResponse({.content = std::move(content)});
  }
  static ScriptedResponse summary(const std::string& spoken, const std::vector<std::string>& choices = {}) {
    return helperSays(dumpJSON(nlohmann::json{{"spoken_text", spoken}, {"choices", choices}}));
  }

  // Members are destroyed in reverse order, so the CA, declared first, outlives servers that use
  // its configuration.
  TestCA ca_;
  ScopedEnv env_;
  std::unique_ptr<FakeModelServer> helper_, speech_, relay_;
  std::vector<std::int64_t> started_;
};

}  // namespace kelto::testing
