// The terminal UI's agent client against a fake agent on loopback: the sign-in remembered once per
// computer and never trusted from an unsafe file, reply bodies and their limits, the event stream,
// the snapshot's lenient decoding, and trust of the agent's TLS certificate.
#include "tui/client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/tui_agent_dialect.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;
using json = nlohmann::json;

// Each test gets its own fake agent and its own data folder. Clients made within one test share
// that folder, so a second client stands for the next run of the program or for another terminal.
class TUIClientTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running with an empty fake.
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    testing::tuiagent::serve(*fake);
  }

  // Built anew on each call from the fake's port and the temporary folder, so a test can change
  // its copy without affecting later clients.
  Config config() const {
    Config cfg{};
    cfg.port = fake->port();
    cfg.dataDir = dir.path();
    return cfg;
  }
  std::unique_ptr<tuiClient> client(tuiClientLimits limits = {}) const {
    return newTUIClient(config(), limits);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(fake->port()); }
  std::string sessionFile() const { return dir.file("tui-session.json"); }
  size_t logins() const { return fake->requests("POST", "/ui/api/login").size(); }
  // Writes a file the client would accept, with mode 0600 and an expiry one hour ahead; a negative
  // secondsAhead makes it already expired. Called before client() it plants a remembered sign-in,
  // called after it plays another terminal.
  void storeSession(const std::string& cookie, const std::string& origin, int secondsAhead = 3600) {
    const json saved = {{"origin", origin},
                        {"cookie", cookie},
                        {"expires", formatRFC3339Nano(std::chrono::system_clock::now() +
                                                      std::chrono::seconds(secondsAhead))}};
    ASSERT_TRUE(atomicWriteFile(sessionFile(), dumpJSON(saved), 0600));
  }

  TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
  Context ctx;
};

TEST_F(TUIClientTest, SignsInOncePerComputerAndForgetsOnLogout) {
  auto first = client();
  ASSERT_TRUE(first->connect(ctx, "u", "p"));
  ASSERT_EQ(logins(), 1u);
  // The login must name its own origin and carry the credentials as JSON in the body.
  const RecordedRequest login = fake->requests("POST", "/ui/api/login")[0];
  EXPECT_EQ(login.header("Origin"), base());
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_EQ(login.json(), (json{{"user", "u"}, {"password", "p"}}));

  auto mode = fileMode(sessionFile());
  ASSERT_TRUE(mode.has_value());
  // The cookie is as good as a password, so the file may be read and written by its owner alone.
  EXPECT_EQ(*mode, 0600u);
  const json saved = json::parse(readTestFile(sessionFile()));
  EXPECT_EQ(saved["origin"], base());
  EXPECT_EQ(saved["cookie"], "c1");
  auto expires = parseRFC3339(saved["expires"].get<std::string>());
  ASSERT_TRUE(expires.has_value());
  // A lower bound of 29 days is tested instead of an exact moment, because the clock moves on
  // between the login and this line.
  EXPECT_GT(*expires, std::chrono::system_clock::now() + std::chrono::hours(24 * 29));

  // The next run starts signed in: no login, even with a user and password configured.
  auto second = client();
  // The cookie is there before connect is called, so it was read from the file when the client was
  // made.
  EXPECT_EQ(second->authCookie(), "c1");
  ASSERT_TRUE(second->connect(ctx, "u", "p"));
  EXPECT_EQ(logins(), 1u);
  // The remembered cookie is actually sent, which shows that connect asked the agent with it and
  // did not merely skip the login.
  EXPECT_EQ(fake->requests("GET", "/ui/api/sessions").back().header("Cookie"), "zkui=c1");

  ASSERT_TRUE(second->logout(ctx));
  // Logging out clears both places, the file and the client's memory; the request below shows that
  // no cookie goes out afterwards and the agent refuses it.
  EXPECT_FALSE(fileExists(sessionFile()));
  EXPECT_EQ(second->authCookie(), "");
  tuiSessions after;
  Status refused = second->call(ctx, "GET", "sessions", nullptr, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fake->requests("GET", "/ui/api/sessions").back().header("Cookie"), "");
}

TEST_F(TUIClientTest, SessionCookieSignsInForThisRunOnly) {
  // Serves the routes again with a login cookie that has no Max-Age. Such a cookie is kept in
  // memory and works for further calls, but is not written to disk.
  testing::tuiagent::serve(*fake, {.maxAge = std::nullopt});
  auto c = client();
  ASSERT_TRUE(c->connect(ctx, "u", "p"));
  EXPECT_EQ(c->authCookie(), "c1");
  tuiSessions s;
  EXPECT_TRUE(c->call(ctx, "GET", "sessions", nullptr, s));
  EXPECT_FALSE(fileExists(sessionFile()));
}

TEST_F(TUIClientTest, WithoutCredentialsOrCookieTheScreenAsksForASignIn) {
  auto c = client();
  // The 401 is made by the client itself: the request count of zero below shows that the agent was
  // not asked. It has the type of an agent's refusal, so a caller can treat both alike.
  Status st = c->connect(ctx, "", "");
  ASSERT_FALSE(st);
  const tuiAPIError* api = errorAs<tuiAPIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(st.error().text(),
            "Sign in to the local agent. Your sign-in will be remembered on this computer.");
  EXPECT_EQ(fake->requestCount(), 0u);
}

TEST_F(TUIClientTest, UnsafeOrForeignSessionFilesAreNeverTrusted) {
  // Content that would be accepted in a proper file, so the cases that use it fail for their one
  // planted defect and not for what they contain.
  const std::string valid =
      json{{"origin", base()}, {"cookie", "c1"}, {"expires", "2099-01-01T00:00:00Z"}}.dump();
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The oversized case adds 5000 spaces after the JSON, which leaves it well formed, so its size
  // alone must refuse it. The other origin has the same address and port and differs just in the
  // scheme.
  const std::vector<Case> cases = {
      {"link",
       [&] {
         // The target is a valid file with mode 0600; the link leading to it is the sole reason to
         // refuse.
         writeTestFile(dir.file("elsewhere.json"), valid);
         ::chmod(dir.file("elsewhere.json").c_str(), 0600);
         ASSERT_EQ(::symlink(dir.file("elsewhere.json").c_str(), sessionFile().c_str()), 0);
       }},
      {"group readable",
       [&] {
         // The content is valid and the mode is set explicitly, so the result does not depend on
         // the umask.
         writeTestFile(sessionFile(), valid);
         ::chmod(sessionFile().c_str(), 0644);
       }},
      {"over 4096 bytes",
       [&] { ASSERT_TRUE(atomicWriteFile(sessionFile(), valid + std::string(5000, ' '), 0600)); }},
      {"not JSON", [&] { ASSERT_TRUE(atomicWriteFile(sessionFile(), "zkui=c1", 0600)); }},
      {"another origin", [&] { storeSession("c1", "https://127.0.0.1:" + std::to_string(fake->port())); }},
      {"expired", [&] { storeSession("c1", base(), -60); }},
      {"cookie with a line break", [&] { storeSession("c1\n127.0.0.1\tFALSE", base()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(sessionFile());
    c.plant();
    // Made after the planting, because the file is read when the client is created.
    auto fresh = client();
    EXPECT_EQ(fresh->authCookie(), "");
    // Clears the earlier cases' logins so that the count below belongs to this one.
    fake->clearRequests();
    ASSERT_TRUE(fresh->connect(ctx, "u", "p"));
    EXPECT_EQ(logins(), 1u);  // a login follows
  }
  // What a planted link pointed at was never written through.
  EXPECT_EQ(readTestFile(dir.file("elsewhere.json")), valid);
}

TEST_F(TUIClientTest, A401KeepsTheNewerSignInOfAnotherTerminal) {
  storeSession("c1", base());
  auto c = client();
  ASSERT_EQ(c->authCookie(), "c1");
  // The client still holds c1 in memory while the file now holds c2.
  storeSession("c2", base());  // another terminal signed in meanwhile
  fake->route("GET", "/ui/api/sessions", {jsonAnswer(401, {{"error", "login required"}})});
  tuiSessions s;
  Status st = c->call(ctx, "GET", "sessions", nullptr, s);
  ASSERT_FALSE(st);
  ASSERT_NE(errorAs<tuiAPIError>(st.error()), nullptr);
  EXPECT_EQ(st.error().text(), "login required");
  // The refusal concerned c1, so the file with c2 stays and the other terminal remains signed in;
  // this client just drops its own cookie.
  EXPECT_EQ(json::parse(readTestFile(sessionFile()))["cookie"], "c2");
  EXPECT_EQ(c->authCookie(), "");

  // A 401 for the cookie the file holds removes it.
  auto again = client();
  // This client started with c2 from the file, so the refused cookie and the stored one are the
  // same and the file goes.
  ASSERT_FALSE(again->call(ctx, "GET", "sessions", nullptr, s));
  EXPECT_FALSE(fileExists(sessionFile()));
}

TEST_F(TUIClientTest, RepliesAndTheirLimits) {
  const std::string kUnexpected =
      "The agent returned an unexpected response. Check that this port belongs to Kelto.";
  const std::string kLarge = "Response too large for the terminal. Open the Web UI with F6.";
  // A JSON text of exactly n bytes.
  const auto sized = [](size_t n) { return "{\"x\":\"" + std::string(n - 8, 'a') + "\"}"; };
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string error;  // empty: success
    int status = 0;     // of a tuiAPIError
  };
  // The target is a route the fake serves, so a client that followed the redirect would show up as
  // a second request.
  ScriptedResponse redirect;
  redirect.status = 302;
  redirect.header("Location", "/ui/api/sessions");
  ScriptedResponse cut = jsonAnswer(200, {{"x", std::string(1000, 'a')}});
  // The body is 1008 bytes long, so dropping the connection after 100 leaves the reply incomplete.
  cut.dropAfterBytes = 100;
  ScriptedResponse blank;
  // Whitespace alone counts as an empty reply and succeeds, unlike the text that is not JSON.
  blank.body = "  \n ";
  ScriptedResponse notJSON;
  notJSON.body = "<html>";
  // The two sizes around 8 MiB, 8388608 bytes, show that the limit itself is still allowed. In the
  // cleaned error the escape character and the direction override disappear while the printable
  // "[31m" stays, so agent text cannot steer the terminal.
  std::vector<Case> cases = {
      {"8 MiB", {.body = sized(8u << 20)}, ""},
      {"8 MiB and one byte", {.body = sized((8u << 20) + 1)}, kLarge},
      {"blank 200", blank, ""},
      {"not JSON", notJSON, kUnexpected},
      {"JSON not an object", jsonAnswer(200, json::array()), kUnexpected},
      {"redirect, not followed", redirect, "Agent returned HTTP 302", 302},
      {"error text cleaned", jsonAnswer(409, {{"error", "queue\x1b[31m is \u202efull"}, {"code", "full"}}),
       "queue[31m is full", 409},
      {"no error text", {.status = 500, .body = "oops"}, "Agent returned HTTP 500", 500},
      {"cut short", cut, "The connection ended before the response arrived. Your draft is kept."},
  };
  auto c = client();
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the answer of the previous case on the same path.
    fake->route("GET", "/ui/api/probe", {k.answer});
    fake->clearRequests();
    tuiSessions got;
    Status st = c->call(ctx, "GET", "probe", nullptr, got);
    EXPECT_EQ(st ? "" : st.error().text(), k.error);
    // A status of zero means that the case expects no tuiAPIError, so its type is not tested.
    if (k.status != 0) {
      const tuiAPIError* api = st ? nullptr : errorAs<tuiAPIError>(st.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, k.status);
    }
    // Exactly one request in each case: a redirect is not followed and a failed reply is not asked
    // for again.
    EXPECT_EQ(fake->requestCount(), 1u);
  }
}

TEST_F(TUIClientTest, UnreachableOrSilentAgentsAreConnectionErrors) {
  ScriptedResponse silent;
  // The connection is accepted but no response head comes, so only the client's own limit can end
  // the wait.
  silent.holdHead = true;
  fake->route("GET", "/ui/api/sessions", {silent});
  // Shortens the wait for the head to 300 ms and leaves the other limits at their defaults.
  auto c = client({.header = std::chrono::milliseconds(300)});
  tuiSessions s;
  const auto started = std::chrono::steady_clock::now();
  Status st = c->call(ctx, "GET", "sessions", nullptr, s);
  ASSERT_FALSE(st);
  EXPECT_NE(errorAs<tuiConnectionError>(st.error()), nullptr);
  EXPECT_EQ(st.error().text(), kTUIConnectionText);
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to show that the call
  // did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  Config gone = config();
  gone.port = 1;  // nothing listens there
  // A refused connection has the same error type as a silent agent, so the caller needs one branch
  // for both.
  Status refused = newTUIClient(gone)->call(ctx, "GET", "sessions", nullptr, s);
  ASSERT_FALSE(refused);
  EXPECT_NE(errorAs<tuiConnectionError>(refused.error()), nullptr);
}

TEST_F(TUIClientTest, SnapshotReadsKeysWithoutCaseAndToleratesWrongTypes) {
  // "KEY" and "Archived" must match without regard to case. The number as title and the text as
  // busy fall back to an empty string and false, and the element that is no object is dropped, so
  // three entries give two sessions.
  fake->route("GET", "/ui/api/sessions",
              {jsonAnswer(200, {{"Sessions",
                                 {{{"KEY", "webui:a"}, {"title", 5}, {"busy", "yes"}, {"Archived", true}},
                                  "not an object",
                                  {{"key", "webui:b"}, {"title", "[red] B"}, {"unknown", 1}}}},
                                {"projects", {{{"id", "p1"}, {"Name", "Proj"}}}}})});
  // In tools the number is dropped and "bash" stays, whereas user_requests keeps both of its
  // elements, the bare number included.
  fake->route(
      "GET", "/ui/api/history",
      {jsonAnswer(200, {{"messages", {{{"id", 7}, {"role", "user"}, {"text", "hi"}, {"tools", {"bash", 3}}}}},
                        {"user_requests", {{{"status", "pending"}}, 1}}})});
  fake->route("GET", "/ui/api/message-queue",
              {jsonAnswer(200, {{"items", {{{"id", "q1"}, {"text", "next"}, {"held", true}}}},
                                {"busy", true},
                                {"paused", true},
                                {"turn_id", "t9"}})});
  fake->route("GET", "/ui/api/context",
              {jsonAnswer(200, {{"model", "m"},
                                {"window", 200000},
                                {"used_estimate", 1500},
                                {"effective", {{"model", "m2"}, {"effort", "high"}}},
                                {"levels", {{{"id", "low"}, {"label", "Low"}, {"default", true}}}}})});
  auto c = client();
  tuiSnapshot snap;
  // The space in the key is there for the query check further down, where the colon must become
  // %3A and the space a plus sign.
  ASSERT_TRUE(c->snapshot(ctx, "webui:a b", snap));
  ASSERT_EQ(snap.Sessions.Sessions.size(), 2u);
  EXPECT_EQ(snap.Sessions.Sessions[0].Key, "webui:a");
  EXPECT_EQ(snap.Sessions.Sessions[0].Title, "");
  EXPECT_FALSE(snap.Sessions.Sessions[0].Busy);
  EXPECT_TRUE(snap.Sessions.Sessions[0].Archived);
  // Square brackets in a title stay as they are; decoding does not treat them as markup.
  EXPECT_EQ(snap.Sessions.Sessions[1].Title, "[red] B");
  ASSERT_EQ(snap.Sessions.Projects.size(), 1u);
  EXPECT_EQ(snap.Sessions.Projects[0].Name, "Proj");
  ASSERT_EQ(snap.History.Messages.size(), 1u);
  EXPECT_EQ(snap.History.Messages[0].ID, 7);
  EXPECT_EQ(snap.History.Messages[0].Tools, std::vector<std::string>{"bash"});
  EXPECT_EQ(snap.History.UserRequests.size(), 2u);  // kept as sent
  ASSERT_EQ(snap.Queue.Items.size(), 1u);
  EXPECT_TRUE(snap.Queue.Items[0].Held);
  EXPECT_TRUE(snap.Queue.Paused);
  EXPECT_EQ(snap.Queue.TurnID, "t9");
  EXPECT_EQ(snap.Context.Effective.Effort, "high");
  EXPECT_EQ(snap.Context.UsedEstimate, 1500);
  ASSERT_EQ(snap.Context.Levels.size(), 1u);
  EXPECT_TRUE(snap.Context.Levels[0].Default);
  EXPECT_EQ(fake->requests("GET", "/ui/api/history")[0].rawQuery, "session=webui%3Aa+b");

  // The first failure ends the snapshot; what came before it is kept.
  fake->clearRequests();
  // Only the history route changes; the sessions route still gives its earlier answer, so the
  // snapshot fails at its second step.
  fake->route("GET", "/ui/api/history", {jsonAnswer(500, {{"error", "db down"}})});
  tuiSnapshot partial;
  Status st = c->snapshot(ctx, "webui:a", partial);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "db down");
  EXPECT_EQ(partial.Sessions.Sessions.size(), 2u);
  // The queue and the context come after the history, and after its failure they are not requested
  // at all.
  EXPECT_TRUE(fake->requests("GET", "/ui/api/message-queue").empty());
  EXPECT_TRUE(fake->requests("GET", "/ui/api/context").empty());
}

TEST_F(TUIClientTest, StreamDeliversEventLinesUntilTheTurnEnds) {
  // Turns each string into one chunk of the body without delay, so a case decides where the stream
  // is cut, even in the middle of a line.
  const auto frames = [](std::vector<std::string> lines) {
    ScriptedResponse r;
    r.header("Content-Type", "text/event-stream");
    for (std::string& l : lines) r.chunks.push_back({std::chrono::milliseconds(0), std::move(l)});
    return r;
  };
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::vector<std::string> types;
    std::string error;
  };
  // The second case splits "hello" over two chunks and ends that line with a carriage return, yet
  // it must arrive as one event. The chunk after "done" is not delivered. In the third case the
  // last line has no line break and still counts when the body ends.
  std::vector<Case> cases = {
      {"nothing running", {.status = 204}, {}, ""},
      {"broken lines skipped, done ends it",
       frames({": keepalive 1\n", "event: x\n", "data: {broken\n",
               "data: {\"type\":\"chunk\",\"content\":\"he", "llo\"}\r\n\n", "data: {\"type\":\"done\"}\n\n",
               "data: {\"type\":\"chunk\"}\n"}),
       {"chunk", "done"},
       ""},
      {"ends with the body",
       frames({"data: {\"type\":\"tool_use\"}\n", "data: {\"type\":\"chunk\"}"}),
       {"tool_use", "chunk"},
       ""},
      {"refused",
       jsonAnswer(403, {{"error", "2FA required"}}),
       {},
       "Live display unavailable (HTTP 403); saved history still refreshes"},
  };
  auto c = client();
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake->route("GET", "/ui/api/stream", {k.answer});
    fake->clearRequests();
    std::vector<std::string> types;
    Status st = c->stream(ctx, "webui:a", [&](const SSEEvent& ev) { types.push_back(ev.type); });
    EXPECT_EQ(st ? "" : st.error().text(), k.error);
    EXPECT_EQ(types, k.types);
    const RecordedRequest r = fake->requests()[0];
    // The stream names its parameter session_key, while the history request uses session.
    EXPECT_EQ(r.rawQuery, "session_key=webui%3Aa");
    // A stream request changes nothing and has no body, so it carries neither of the two headers
    // that the login sends.
    EXPECT_EQ(r.header("Origin"), "");
    EXPECT_EQ(r.header("Content-Type"), "");
  }
}

TEST(TUIStreamLines, ALineOverTheLimitEndsTheStream) {
  int events = 0;
  // The callback counts and returns false, which lets reading go on: the first feed answers true.
  tuiStreamLines lines([&](const SSEEvent&) { return ++events, false; });
  EXPECT_TRUE(lines.feed("data: {\"type\":\"chunk\"}\n"));
  // The prefix puts the line six bytes over the limit, and it has no line break. The limit must
  // therefore hold for an unfinished line too, or the buffer could grow without end.
  EXPECT_FALSE(lines.feed("data: " + std::string(tuiStreamLines::kLineLimit, 'a')));
  EXPECT_TRUE(lines.overLimit());
  EXPECT_EQ(events, 1);
}

// maxAge holds three meanings in one number: positive is a lifetime in seconds, -1 stands for zero
// or less and so for a cookie to be deleted, and 0 means that no usable Max-Age was given.
TEST(TUISetCookie, FieldsAsTheSignInMemoryReadsThem) {
  struct Case {
    std::string field;
    bool valid;
    std::string value;
    int maxAge;
    bool expires;
  };
  // Quotes around a value are removed. A space inside an unquoted value or an empty name makes the
  // whole field invalid.
  const std::vector<Case> cases = {
      {"zkui=abc; Path=/; HttpOnly; Max-Age=2592000", true, "abc", 2592000, false},
      {"zkui=; Path=/; Max-Age=0", true, "", -1, false},
      {"zkui=abc; Max-Age=-5", true, "abc", -1, false},
      {"zkui=abc; Max-Age=05", true, "abc", 0, false},  // a malformed number counts as absent
      {"zkui=\"abc\"; Expires=Wed, 21 Oct 2099 07:28:00 GMT", true, "abc", 0, true},
      {"zkui=a b", false, "", 0, false},
      {"=abc", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::optional<tuiCookie> got = tuiParseSetCookie(c.field);
    ASSERT_EQ(got.has_value(), c.valid);
    // An invalid field has no cookie to look into, so the remaining checks are skipped.
    if (!got) continue;
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->maxAge, c.maxAge);
    EXPECT_EQ(got->expires.has_value(), c.expires);
  }
}

// The agent's TLS port: the certificate in use is the only anchor, checked by name when it names
// 127.0.0.1 and by its key otherwise; a certificate of another key is refused.
TEST(TUIClientTLS, TrustsExactlyTheCertificateInUse) {
  struct Case {
    std::string san;
    bool sameCertificate;
    bool connects;
  };
  for (const Case& k : std::vector<Case>{
           {"IP:127.0.0.1", true, true}, {"DNS:agent.test", true, true}, {"IP:127.0.0.1", false, false}}) {
    SCOPED_TRACE(k.san + (k.sameCertificate ? "" : ", another certificate"));
    // Both are made for the same name, so swapping one for the other changes nothing a name check
    // could notice.
    testing::TestCA served(k.san), other(k.san);
    ASSERT_TRUE(served.ready()) << served.error();
    ASSERT_TRUE(other.ready()) << other.error();
    auto made = FakeModelServer::create({.tls = served.serverConfig()});
    ASSERT_TRUE(made.has_value());
    auto fake = std::move(*made);
    testing::tuiagent::serve(*fake);
    TempDir dir;
    Config cfg{};
    cfg.port = fake->port();
    cfg.dataDir = dir.path();
    cfg.webuiTLS = true;
    // The client trusts the certificate named here, while the fake presents the one from served.
    // In the third case the two differ.
    cfg.webuiTLSCert = k.sameCertificate ? served.certFile() : other.certFile();
    cfg.webuiTLSKey = served.keyFile();
    auto c = newTUIClient(cfg);
    EXPECT_EQ(c->base(), "https://127.0.0.1:" + std::to_string(fake->port()));
    Status st = c->connect(Context(), "u", "p");
    EXPECT_EQ(st.has_value(), k.connects) << (st ? "" : st.error().text());
    if (!k.connects) {
      // A refused certificate is reported as a connection error and not as an agent's answer,
      // since no HTTP reply was received.
      EXPECT_NE(errorAs<tuiConnectionError>(st.error()), nullptr);
    }
  }
}

}  // namespace
}  // namespace kelto
