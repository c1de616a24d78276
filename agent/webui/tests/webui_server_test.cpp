// The web UI route table, the embedded front end, the root and the sign-in wrapper.
#include "webui/webui_server.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"
#include "webui/embedded_files.hpp"
#include "webui/internal/webui_front.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

using testing::LogCapture;
using testing::makeRequest;
using testing::RecordingWriter;
using testing::TempDir;

// Exercises the web UI's routes in memory: the fixture publishes a config, registerWebUI fills
// mux_, and get() builds a request, serves it through the mux and hands back the recorded status,
// headers and body. The config, the session check, the two-factor gate and the embed root live
// outside the fixture, so SetUp and the tests change them and TearDown puts them back. Tests that
// need a signed-in user call signedIn(true) before the request. The plain TEST cases skip the mux
// and call the file lookup, version and Accept-Encoding functions directly.
const std::string kNotFound = "404 page not found\n";
const std::string kDisabled = "{\"error\":\"web ui disabled\"}\n";
const std::string kHost = "agent.home.arpa:18669";
// What the page itself sends with every state-changing request.
const std::vector<std::pair<std::string, std::string>> kPageJSON = {{"Origin", "http://" + kHost},
                                                                    {"Content-Type", "application/json"}};

// Googletest builds a new fixture for each test, so mux_ starts empty every time. What SetUp
// publishes does not start fresh by itself, which is why TearDown has to undo it.
class WebUIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = defaultConfig();
    c.standalone = true;
    c.webuiEnabled = true;
    c.webuiUser = "ana";
    c.webuiPassword = "secret";
    c.version = "1.2.3";
    publishConfig(c);
    // These tests are about the routes; without a database the real gate admits nothing.
    setUITwoFactorGateForTesting([](const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                                    const std::string&) { next(w, r); });
  }
  // Some tests install hooks that capture their own local variables by reference. Those locals are
  // gone by now, so a hook left in place would be called with dangling references by the next
  // test.
  void TearDown() override {
    setUISessionCheckForTesting(nullptr);
    setUITwoFactorGateForTesting(nullptr);
    setWebUIEmbedRootForTesting("");
    publishConfig(defaultConfig());
  }

  // Copies the published config and flips one field, so the user, password and version from SetUp
  // survive. mux_ is not touched: routes registered earlier stay registered and have to notice the
  // change themselves.
  void setActive(bool on) {
    Config c = *config();
    c.webuiEnabled = on;
    publishConfig(c);
  }
  // The lambda holds ok by value because it outlives this call. It replaces whatever check was
  // installed before, including a counting one, and stays until the next call or TearDown.
  static void signedIn(bool ok) {
    setUISessionCheckForTesting([ok](const http::Request&) { return ok; });
  }

  // Splits the target at the first '?': "/ui/app.js?v=1" becomes path "/ui/app.js" and rawQuery
  // "v=1", while r.target keeps the whole string. Without a '?' the path is the full target and
  // the query stays empty.
  RecordingWriter get(std::string target, std::string method = "GET",
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    std::string path = target, query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    http::Request r = makeRequest(std::move(method), path, std::move(body), std::move(headers));
    r.host = kHost;
    r.target = target;
    r.rawQuery = query;
    RecordingWriter w;
    mux_.serve(w, r);
    return w;
  }

  // Registration goes into the fixture's own mux, and the status check reports a table that did
  // not build cleanly here rather than as odd answers later in the test.
  http::ServeMux& registered() {
    registerWebUI(mux_);
    EXPECT_TRUE(mux_.status());
    return mux_;
  }

  http::ServeMux mux_;
};

// A commit of "unknown" or an empty one leaves the bare version, with no trailing hyphen. The
// shell test builds its expected links with the same function.
TEST(WebUIPageVersionTest, AddsKnownCommitOnly) {
  EXPECT_EQ(webuiPageVersion("1.2.3", "0123abc"), "1.2.3-0123abc");
  EXPECT_EQ(webuiPageVersion("1.2.3", "unknown"), "1.2.3");
  EXPECT_EQ(webuiPageVersion("1.2.3", ""), "1.2.3");
}

TEST(EmbeddedFilesTest, ExactLookupWithTypesByExtension) {
  struct Case {
    std::string path;
    std::string type;  // "" when the file must not exist
  };
  // The entries with an empty type show that the lookup never tidies a path: folders, doubled
  // slashes, dot segments, a leading slash and a cut-off name all miss. The NUL case passes its
  // length, 12 characters plus the NUL, because a plain literal would end at the NUL and find
  // app.js.
  const Case cases[] = {
      {"webui/index.html", "text/html; charset=utf-8"},
      {"webui/app.css", "text/css; charset=utf-8"},
      {"webui/app.js", "text/javascript; charset=utf-8"},
      {"webui/icon.svg", "image/svg+xml"},
      {"webui/vendor/marked.js", "text/javascript; charset=utf-8"},
      {"webui/vendor/purify.min.js", "text/javascript; charset=utf-8"},
      {"webui/vendor/README.md", "text/markdown; charset=utf-8"},
      {"webui/vendor/marked-LICENSE", "text/plain; charset=utf-8"},
      {"webui/vendor/dompurify-LICENSE", "text/plain; charset=utf-8"},
      {"webui/vendor/dompurify-LICENSE-MPL", "text/plain; charset=utf-8"},
      {"webui", ""},
      {"webui/vendor", ""},
      {"webui/vendor/", ""},
      {"webui//app.js", ""},
      {"webui/./app.js", ""},
      {"webui/vendor/../app.js", ""},
      {"/webui/app.js", ""},
      {std::string("webui/app.js\0", 13), ""},
      {"webui/app.j", ""},
  };
  for (const auto& tc : cases) {
    auto f = findEmbeddedFile(tc.path);
    if (tc.type.empty()) {
      EXPECT_FALSE(f) << tc.path;
      continue;
    }
    ASSERT_TRUE(f) << tc.path;
    EXPECT_EQ(f->contentType, tc.type) << tc.path;
    EXPECT_FALSE(f->bytes.empty()) << tc.path;
  }
  // Folders are known only to this call; findEmbeddedFile above returns nothing for the same two
  // names. The match is on whole names, so the prefix "webu" is no folder.
  EXPECT_TRUE(embeddedFolderExists("webui"));
  EXPECT_TRUE(embeddedFolderExists("webui/vendor"));
  EXPECT_FALSE(embeddedFolderExists("webu"));
  EXPECT_FALSE(embeddedFolderExists(""));
}

TEST(EmbeddedFilesTest, ShellLinksEveryFileWithVersionPlaceholder) {
  auto shell = findEmbeddedFile("webui/index.html");
  ASSERT_TRUE(shell);
  std::string_view html = shell->bytes;
  // English until the head's first script picks the browser's language or the stored choice.
  EXPECT_NE(html.find("<html lang=\"en\" dir=\"ltr\">"), std::string_view::npos);
  // The language script has to stand before the stylesheet link. If the script link were missing,
  // find would return npos, the largest value, and the comparison would fail as well.
  EXPECT_LT(html.find("page-language.js?v=__ZKV__"), html.find("<link rel=\"stylesheet\""));
  EXPECT_NE(html.find("<title>Kelto · Agent Workspace</title>"), std::string_view::npos);
  // These are the raw links as embedded. The placeholder is swapped for the page version when the
  // shell is served, so a link without it would go out without a version and lose the long cache
  // lifetime.
  for (std::string_view link : {"app.css?v=__ZKV__", "icons.css?v=__ZKV__", "vendor/marked.js?v=__ZKV__",
                                "vendor/purify.min.js?v=__ZKV__", "app.js?v=__ZKV__"}) {
    EXPECT_NE(html.find(link), std::string_view::npos) << link;
  }
}

TEST_F(WebUIServerTest, ShellIsServedWithVersionAndNoStore) {
  registered();
  // Computed from the build's own commit rather than written out, so the expectation holds with or
  // without a known commit.
  const std::string version = webuiPageVersion("1.2.3", kBuildGitSha);
  // The third target carries a v query and must still answer no-store: the rule that gives
  // versioned files a long lifetime does not extend to the shell, which is what names the current
  // version.
  for (std::string target : {"/ui/", "/ui/index.html", "/ui/?v=1"}) {
    RecordingWriter w = get(target);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << target;
    EXPECT_EQ(w.body().find("__ZKV__"), std::string::npos) << target;
    // The closing quote pins the end of the version. Without it, an expected "1.2.3" would also be
    // found inside a link ending in "1.2.3-0123abc".
    EXPECT_NE(w.body().find("app.js?v=" + version + "\""), std::string::npos) << target;
  }
}

TEST_F(WebUIServerTest, FilesCarryLongCacheOnlyWithVersionQuery) {
  registered();
  struct Case {
    std::string target;
    std::string cache;
  };
  // Only a non-empty first v earns the long lifetime of 31536000 seconds, which is 365 days. The
  // value is not compared with the running version: "1" and "1.2.3-abc" are treated alike. In
  // "v=&v=2" the first value is empty, so the second does not help.
  const Case cases[] = {
      {"/ui/app.js?v=1", "public, max-age=31536000, immutable"},
      {"/ui/vendor/marked.js?v=1.2.3-abc", "public, max-age=31536000, immutable"},
      {"/ui/app.js", "no-cache"},
      {"/ui/app.js?v=", "no-cache"},
      {"/ui/app.js?v=&v=2", "no-cache"},  // the first value counts
      {"/ui/app.js?x=1", "no-cache"},
  };
  auto js = findEmbeddedFile("webui/app.js");
  ASSERT_TRUE(js);
  for (const auto& tc : cases) {
    RecordingWriter w = get(tc.target);
    EXPECT_EQ(w.status(), 200) << tc.target;
    EXPECT_EQ(w.headers().get("Cache-Control"), tc.cache) << tc.target;
    EXPECT_EQ(w.headers().get("Content-Type"), "text/javascript; charset=utf-8") << tc.target;
  }
  // The request sends no Accept-Encoding, so the body has to be the unpacked bytes exactly.
  EXPECT_EQ(get("/ui/app.js?v=1").body(), js->bytes);
}

TEST(AcceptsGzipTest, ReadsCodingsWeightsAndTheWildcard) {
  struct Case {
    std::vector<std::string> fields;
    bool gzip;
  };
  // The first two rows differ: no header field at all, and one field that is empty. Any weight
  // above zero accepts, so q=0.001 passes and q=0.000 does not. Names match whole and in any
  // letter case, so "GZip" counts and "gzipped" does not. The rows mixing "*" with gzip come in
  // both orders to show that position does not decide.
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br;q=1.0, gzip;q=0.8"}, true},
      {{"deflate, br"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip; Q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzipped"}, false},
      {{"identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},  // the named coding wins over the wildcard
      {{"gzip;q=0, *"}, false},
      {{"*;q=0, gzip"}, true},
      {{"deflate", "gzip"}, true},  // every field counts
  };
  for (const auto& tc : cases) {
    std::string shown;
    // Brackets keep the fields apart in a failure message: two fields print as [deflate][gzip], a
    // single empty field as [], and no field as nothing.
    for (const auto& f : tc.fields) shown += "[" + f + "]";
    EXPECT_EQ(acceptsGzip(tc.fields), tc.gzip) << shown;
  }
}

TEST_F(WebUIServerTest, FilesGoOutGzippedOnlyToClientsThatAcceptIt) {
  registered();
  // Hides the fixture's get() inside this test. It sets the query to v=1 on every request, which
  // is why the packed answer below is expected to carry the long cache header.
  auto get = [&](std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r = makeRequest("GET", path, {}, std::move(headers));
    r.rawQuery = "v=1";
    RecordingWriter w;
    mux_.serve(w, r);
    return w;
  };
  // index.html has a packed copy like the others, yet the shell at the end of this test must go
  // out unpacked, because its text is filled in when it is served.
  for (std::string name : {"app.js", "app.css", "index.html", "vendor/marked.js", "vendor/marked-LICENSE"}) {
    auto file = findEmbeddedFile("webui/" + name);
    ASSERT_TRUE(file) << name;
    // Text files all shrink; the copy is what the build packed.
    ASSERT_FALSE(file->gzip.empty()) << name;
    EXPECT_LT(file->gzip.size(), file->bytes.size()) << name;
    // A gzip stream opens with two fixed identification bytes, followed by the byte for the
    // deflate method.
    EXPECT_TRUE(file->gzip.starts_with("\x1f\x8b\x08")) << name;
  }
  const std::string path = "/ui/app.js";
  auto js = findEmbeddedFile("webui/app.js");
  ASSERT_TRUE(js);

  RecordingWriter packed = get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(packed.status(), 200);
  EXPECT_EQ(packed.headers().get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.headers().get("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.headers().get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(packed.headers().get("Cache-Control"), "public, max-age=31536000, immutable");
  // The length has to describe the bytes actually sent. With the unpacked size here, a client
  // would wait for data that never comes.
  EXPECT_EQ(packed.headers().get("Content-Length"), std::to_string(js->gzip.size()));
  EXPECT_EQ(packed.body(), js->gzip);

  // Three ways of not accepting gzip: no header, a header naming only another coding, and gzip
  // refused outright with a zero weight.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Accept-Encoding", "br"}}, {{"Accept-Encoding", "gzip;q=0"}}}) {
    RecordingWriter plain = get(path, headers);
    EXPECT_EQ(plain.status(), 200);
    EXPECT_FALSE(plain.headers().has("Content-Encoding"));
    // Also the plain answer: a shared cache must not hand it to a gzip client or the reverse.
    EXPECT_EQ(plain.headers().get("Vary"), "Accept-Encoding");
    EXPECT_EQ(plain.headers().get("Content-Length"), std::to_string(js->bytes.size()));
    EXPECT_EQ(plain.body(), js->bytes);
  }

  // The shell is made per request (the version goes in) and stays as it is.
  RecordingWriter shell = get("/ui/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(shell.status(), 200);
  EXPECT_FALSE(shell.headers().has("Content-Encoding"));
  EXPECT_NE(shell.body().find("<html"), std::string::npos);
}

TEST_F(WebUIServerTest, UnknownPathsAreNotFoundAndNeverThePage) {
  registered();
  // A wrong address must not fall back to the shell with status 200, or a script or API caller
  // would get HTML where it expects something else. Folders give no listing, with or without the
  // slash, and a slash after a file name makes it a different, unknown path.
  for (std::string target : {"/ui/api/x", "/ui/api/", "/ui/api/x/y?v=1", "/ui/vendor/", "/ui/vendor",
                             "/ui/missing.js", "/ui/index.htm", "/ui/app.js/"}) {
    RecordingWriter w = get(target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), kNotFound) << target;
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << target;
  }
}

TEST_F(WebUIServerTest, PathsNeverLeaveTheTree) {
  registered();
  // Decoded paths as the server hands them over ("%2e%2e" and "%2F" already decoded): the mux
  // redirects them to their clean form outside /ui/ or answers 404, never a file.
  for (std::string path : {std::string("/ui/../../etc/passwd"), std::string("/ui/vendor/../../etc/passwd"),
                           std::string("/ui/./app.js/../../x"), std::string("/ui/app.js\0", 11),
                           std::string("/ui/vendor/..//..//etc/passwd")}) {
    RecordingWriter w = get(path);
    // Both answers are accepted because the cleaned form decides. "/ui/../../etc/passwd" cleans to
    // "/etc/passwd" and "/ui/./app.js/../../x" to "/x", while the path ending in a NUL has nothing
    // to clean.
    EXPECT_TRUE(w.status() == 404 || w.status() == 301) << path << " " << w.status();
    if (w.status() == 301) {
      EXPECT_FALSE(w.headers().get("Location").starts_with("/ui/")) << path;
    }
  }
  // The handler itself only knows exact tree paths, should a path reach it uncleaned.
  http::Handler front = webuiStaticHandler("webui", "shell");
  // These calls go around the mux. "/ui/./app.js" and "/ui/vendor/../app.js" would name a real
  // file once cleaned, so a 404 shows that the handler does no cleaning of its own.
  for (std::string path : {"/ui/../webui/app.js", "/ui/./app.js", "/ui//app.js", "/ui/vendor/../app.js"}) {
    http::Request r = makeRequest("GET", path);
    RecordingWriter w;
    front(w, r);
    EXPECT_EQ(w.status(), 404) << path;
  }
}

TEST_F(WebUIServerTest, RootRedirectsOnlyTheBareRoot) {
  registered();
  RecordingWriter root = get("/");
  EXPECT_EQ(root.status(), 302);
  EXPECT_EQ(root.headers().get("Location"), "/ui/");
  for (std::string target : {"/nope", "/index.html", "/ui.js"}) {
    RecordingWriter w = get(target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), kNotFound) << target;
  }
  // The mux still holds the root route, so the 404 shows that the handler looks at the current
  // config on each request.
  setActive(false);
  EXPECT_EQ(get("/").status(), 404);
}

TEST_F(WebUIServerTest, WrapperChecksActivityThenSessionThenGate) {
  std::vector<std::string> ran;
  std::vector<std::string> actors;
  // The inner handler notes the path and answers 204, a status neither the wrapper nor the gate
  // below uses here, so a 204 means the request got all the way through.
  http::Handler wrapped = uiAuth([&](http::ResponseWriter& w, http::Request& r) {
    ran.push_back(r.path);
    w.writeHeader(204);
  });
  // This gate never calls the next handler. A request that reaches it ends with 403, and one that
  // ends with 204 must have gone around it.
  setUITwoFactorGateForTesting(
      [&](const http::Handler&, http::ResponseWriter& w, http::Request&, const std::string& actor) {
        actors.push_back(actor);
        w.writeHeader(403);
      });
  auto call = [&](std::string path) {
    http::Request r =
        makeRequest("POST", path, {}, {{"Cookie", "zkui=t"}, {"Content-Type", "application/json"}});
    RecordingWriter w;
    wrapped(w, r);
    return w;
  };

  // The session check would say yes here, so the disabled answer can only come from the activity
  // check, and that check must come first.
  setActive(false);
  signedIn(true);
  RecordingWriter off = call("/ui/api/logout");
  EXPECT_EQ(off.status(), 404);
  EXPECT_EQ(off.body(), kDisabled);

  setActive(true);
  signedIn(false);
  // Two of these paths skip the gate but not the session check: without a session, the two-factor
  // and sign-out routes answer 401 like the rest.
  for (std::string path : {"/ui/api/me", "/ui/api/2fa", "/ui/api/logout"}) {
    RecordingWriter w = call(path);
    EXPECT_EQ(w.status(), 401) << path;
    EXPECT_EQ(w.body(), "{\"error\":\"login required\"}\n") << path;
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(actors.empty());

  // Only the exact paths "/ui/api/2fa" and "/ui/api/logout" go around the gate. A longer path such
  // as "/ui/api/2fa/setup" is held back like any other.
  signedIn(true);
  EXPECT_EQ(call("/ui/api/2fa").status(), 204);
  EXPECT_EQ(call("/ui/api/logout").status(), 204);
  EXPECT_EQ(call("/ui/api/me").status(), 403);
  EXPECT_EQ(call("/ui/api/2fa/setup").status(), 403);
  EXPECT_EQ(ran, (std::vector<std::string>{"/ui/api/2fa", "/ui/api/logout"}));
  // A request with the same cookie yields the same actor. Two calls reached the gate, "me" and
  // "2fa/setup", so two equal entries are expected; the parentheses make that a vector of two
  // copies.
  http::Request probe = makeRequest("POST", "/ui/api/me", {}, {{"Cookie", "zkui=t"}});
  EXPECT_EQ(actors, (std::vector<std::string>(2, mfaWebActor(probe))));
}

TEST_F(WebUIServerTest, RegistersEveryRoute) {
  // Has to exist before registration, since the line checked at the end is written while the
  // routes are being added.
  LogCapture log;
  registered();
  const char* const paths[] = {
      "/ui/",
      "/",
      "/ui/api/login",
      "/ui/api/logout",
      "/ui/api/2fa",
      "/ui/api/project-process-guide",
      "/ui/api/me",
      "/ui/api/sessions",
      "/ui/api/history",
      "/ui/api/question-dismiss",
      "/ui/api/context",
      "/ui/api/fork",
      "/ui/api/inject",
      "/ui/api/stream",
      "/ui/api/settings",
      "/ui/api/test",
      "/ui/api/models",
      "/ui/api/new-session-model",
      "/ui/api/model-favorites",
      "/ui/api/memory",
      "/ui/api/mcp",
      "/ui/api/password",
      "/ui/api/restart",
      "/ui/api/search",
      "/ui/api/compactions",
      "/ui/api/session-attention",
      "/ui/api/session-read",
      "/ui/api/sidebar-view",
      "/ui/api/input-history",
      "/ui/api/session-files",
      "/ui/api/database",
      "/ui/api/mcp/refresh",
      "/ui/api/update",
      "/ui/api/support-bundle",
      "/ui/api/stop",
      "/ui/api/clear",
      "/ui/api/message-queue",
      "/ui/api/message-queue-image",
      "/ui/api/tool-round-requests",
      "/ui/api/chat",
      "/ui/api/compact",
      "/ui/api/browser-bridge/poll",
      "/ui/api/browser-bridge/ack",
      "/ui/api/browser-bridge/reply",
      "/ui/api/user-requests",
      "/ui/api/session-address",
      "/ui/api/notifications",
      "/ui/api/storage",
      "/ui/api/secret-requests",
      "/ui/api/secret-deliveries",
      "/ui/api/vault",
      "/ui/api/image",
      "/ui/api/wsfile",
      "/ui/api/local-cli",
      "/ui/api/subagents",
      "/ui/api/prompts",
      "/ui/api/session-templates",
      "/ui/api/projects",
      "/ui/api/project-processes",
      "/ui/api/project-process-events",
      "/ui/api/project-scopes",
      "/ui/api/snippets",
      "/ui/api/work",
      "/ui/api/work-results",
      "/ui/api/shared-tasks",
      "/ui/api/cycles",
      "/ui/api/goal",
      "/ui/api/schedules",
      "/ui/api/knowledge",
      "/ui/api/knowledge/upload",
      "/ui/api/knowledge/file",
      "/ui/api/knowledge/view",
      "/ui/api/knowledge/mcp",
      "/ui/api/knowledge/mcp-view",
      "/mcp/kb",
      "/mcp/kb/upload",
      "/mcp/kb/files",
      "/ui/api/gmail",
      "/ui/api/email-accounts",
      "/ui/api/followup-suggestion",
      "/ui/api/short-voice",
      "/ui/api/short-voice/audio",
      "/ui/api/short-voice/voices",
      "/ui/api/short-voice/test",
      "/ui/api/read-aloud",
      "/ui/api/read-aloud/audio",
      "/ui/api/push",
      "/ui/api/gemini-live/settings",
      "/ui/api/gemini-live/test",
      "/ui/api/gemini-live/ws",
      "/ui/api/dictation/session",
      "/ui/api/dictation",
      "/ui/api/search/smart",
      "/ui/api/mesh/servers",
      "/ui/api/mesh/pair",
      "/ui/api/cloud",
      "/ui/api/listeners",
      "/ui/api/network-access",
      "/ui/api/firewall",
      "/ui/api/tls",
  };
  for (const char* path : paths) {
    std::string pattern;
    // A match alone proves little, because "/ui/" also takes the paths below it. Comparing the
    // pattern shows that the path has a route of its own.
    EXPECT_TRUE(mux_.match(path, &pattern)) << path;
    EXPECT_EQ(pattern, path);
  }
  EXPECT_EQ(log.containing("[webui] routes enabled for user \"ana\"").size(), 1u);
}

// Every route under /ui/api/, read from the table itself, so a route added later is covered too.
TEST_F(WebUIServerTest, StateChangesFromAnotherOriginReachNoRoute) {
  // The data directory is switched before the routes are registered, so a session file written by
  // a forged sign-in would land here, where the check further down looks for it.
  TempDir dir;
  Config c = *config();
  c.dataDir = dir.path();
  publishConfig(c);
  registered();
  int sessionChecks = 0;
  int gated = 0;
  // The session check says yes and the gate lets everything through, so nothing but the origin
  // rule stands between a forged request and its route. The counters then show whether any request
  // got past that rule.
  setUISessionCheckForTesting([&](const http::Request&) {
    ++sessionChecks;
    return true;
  });
  setUITwoFactorGateForTesting(
      [&](const http::Handler& next, http::ResponseWriter& w, http::Request& r, const std::string&) {
        ++gated;
        next(w, r);
      });
  std::vector<std::string> routes;
  for (const std::string& p : mux_.patterns()) {
    if (p.starts_with("/ui/api/")) routes.push_back(p);
  }
  // Guards the loops below, which would pass without testing anything if the list came back empty
  // or the prefix filter stopped matching.
  for (const char* named : {"/ui/api/login", "/ui/api/chat", "/ui/api/clear", "/ui/api/stop",
                            "/ui/api/message-queue", "/ui/api/tool-round-requests", "/ui/api/logout"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), named), routes.end()) << named;
  }

  struct Forgery {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool postOnly;  // what a page elsewhere can send only as a POST (other methods need a preflight)
  };
  // The order of the headers matters: the skip rule in the loop reads the first one's value to
  // tell whether a case comes from the page's own origin. Keep Origin or Sec-Fetch-Site in front
  // when adding a case.
  const Forgery forgeries[] = {
      {"another port of the host",
       {{"Origin", "http://agent.home.arpa:3000"}, {"Content-Type", "application/json"}},
       false},
      {"a sibling host",
       {{"Origin", "http://printer.home.arpa:18669"}, {"Content-Type", "application/json"}},
       false},
      {"text/plain from the page's origin",
       {{"Origin", "http://" + kHost}, {"Content-Type", "text/plain"}},
       true},
      {"a form from the page's origin",
       {{"Origin", "http://" + kHost}, {"Content-Type", "application/x-www-form-urlencoded"}},
       true},
      {"an upload form from another port of the host",
       {{"Origin", "http://agent.home.arpa:3000"}, {"Content-Type", "multipart/form-data; boundary=b"}},
       true},
      {"no Origin, a cross-site fetch",
       {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}},
       false},
      {"no Origin, a fetch from a sibling host",
       {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/json"}},
       false},
  };
  // Routes whose own rules word the refusal.
  const std::set<std::string> ownWords = {"/ui/api/projects",  "/ui/api/model-favorites",
                                          "/ui/api/gmail",     "/ui/api/email-accounts",
                                          "/ui/api/knowledge", "/ui/api/knowledge/mcp",
                                          "/ui/api/update"};
  // Routes whose guard tests the origin only: a same-origin body of any type is theirs to refuse.
  const std::set<std::string> originOnly = {"/ui/api/knowledge",      "/ui/api/knowledge/upload",
                                            "/ui/api/knowledge/file", "/ui/api/knowledge/view",
                                            "/ui/api/knowledge/mcp",  "/ui/api/knowledge/mcp-view"};
  // The file browser and dictation take upload forms: their content types are their own to check,
  // once signed in.
  const std::string uploads = "/ui/api/session-files";
  // Kept apart from the uploads route because only the skip rule treats the two alike; the refusal
  // here uses the common wording.
  const std::string dictation = "/ui/api/dictation";
  // The right password and the approval text the held command waits for: either would change
  // something if a forgery got through.
  const std::string body =
      R"({"user":"ana","password":"secret","session_key":"webui:local","text":"Approve.","action":"approve"})";
  for (const std::string& route : routes) {
    // The first match wins. The upload route under knowledge has its own sentence,
    // "/ui/api/knowledge" and "/ui/api/knowledge/mcp" use the wording of the ownWords set, and the
    // other knowledge routes fall through to the common one.
    const std::string refusal = route == uploads          ? "{\"error\":\"Same-origin required\"}\n"
                                : route == "/ui/api/knowledge/upload" ? "{\"error\":\"Same-origin request required\"}\n"
                                : route == "/ui/api/session-templates" ? "{\"error\":\"Same-origin JSON request required\"}\n"
                                : ownWords.contains(route) ? "{\"error\":\"Same-origin JSON required\"}\n"
                                                           : "{\"error\":\"same-origin JSON request required\"}\n";
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const Forgery& f : forgeries) {
        // Three of the seven cases are for POST only, so a route without exceptions gets 7 POST
        // requests and 4 each for PUT, PATCH and DELETE, 19 in all.
        if (f.postOnly && std::string_view(method) != "POST") continue;
        // The restart takes any content type from the page's origin: reaching it would restart.
        if ((route == uploads || route == dictation || route == "/ui/api/restart" || originOnly.contains(route)) &&
            f.headers[0].second == "http://" + kHost)
          continue;
        RecordingWriter w = get(route, method, f.headers, body);
        const std::string label = std::string(method) + " " + route + " from " + f.what;
        EXPECT_EQ(w.status(), 403) << label;
        EXPECT_EQ(w.body(), refusal) << label;
        // The body carries the right password, so a cookie in the answer would mean that a forged
        // request had signed in.
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty()) << label;
      }
    }
  }
  // These two act on any method, so a plain GET (an image tag elsewhere) must not reach them.
  for (const char* route : {"/ui/api/stop", "/ui/api/logout"}) {
    // Here the cases marked as POST only are sent too, since these routes must refuse a GET from
    // every one of them.
    for (const Forgery& f : forgeries) {
      RecordingWriter w = get(route, "GET", f.headers, body);
      EXPECT_EQ(w.status(), 403) << "GET " << route << " from " << f.what;
    }
  }
  // Zero on both counters puts the refusal ahead of the session check and the gate; a 403 alone
  // would not show where it came from.
  EXPECT_EQ(sessionChecks, 0);
  EXPECT_EQ(gated, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("webui_sessions.json")));

  // The page's own requests pass the rule: every route but sign-in then asks for the session.
  signedIn(false);
  for (const std::string& route : routes) {
    // Sign-in is what creates the session, so it cannot ask for one. For the other routes, 401
    // instead of 403 means the origin rule let the request pass and the session check stopped it.
    if (route == "/ui/api/login") continue;
    RecordingWriter w = get(route, "POST", kPageJSON, "{}");
    EXPECT_EQ(w.status(), 401) << route;
  }
  // Reading stays open to a plain GET, which changes nothing.
  signedIn(true);
  // The same foreign origin that is refused for a change gets 200 here, so the rule depends on the
  // method and not on the origin alone.
  EXPECT_EQ(get("/ui/api/password", "GET", {{"Origin", "http://agent.home.arpa:3000"}}).status(), 200);

  // A method the route does not take reaches the route's own refusal.
  for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{{"Origin", "http://" + kHost}},
                              std::vector<std::pair<std::string, std::string>>{}}) {
    // Neither set of headers has a Content-Type, yet the answer is 405 and not the 403 of the
    // origin rule, so a caller learns that the method is wrong.
    EXPECT_EQ(get("/ui/api/settings", "PUT", headers, "{}").status(), 405);
    EXPECT_EQ(get("/ui/api/email-accounts", "PATCH", headers, "{}").status(), 405);
  }
}

TEST_F(WebUIServerTest, PlaceholdersAnswerBehindTheWrapper) {
  registered();
  signedIn(false);
  // Without a session even an unfinished route answers 401, so its 501 is visible only after
  // sign-in.
  EXPECT_EQ(get("/ui/api/project-processes").status(), 401);
  EXPECT_EQ(get("/ui/api/stream").status(), 401);
  signedIn(true);
  RecordingWriter placeholder = get("/ui/api/project-processes");
  EXPECT_EQ(placeholder.status(), 501);
  EXPECT_EQ(placeholder.body(), "{\"error\":\"projects is not available in this build yet\"}\n");
  // The knowledge MCP endpoints carry their own key check, not the sign-in wrapper.
  signedIn(false);
  RecordingWriter mcp = get("/mcp/kb");
  // The 401 looks like the wrapper's, but the Bearer challenge tells them apart: it comes from the
  // key check of this endpoint.
  EXPECT_EQ(mcp.status(), 401);
  EXPECT_EQ(mcp.headers().get("WWW-Authenticate"), "Bearer realm=\"kelto-knowledge\"");
}

TEST_F(WebUIServerTest, ProjectProcessGuideIsGetOnlyPlainText) {
  registered();
  signedIn(true);
  RecordingWriter guide = get("/ui/api/project-process-guide");
  EXPECT_EQ(guide.status(), 200);
  EXPECT_EQ(guide.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(guide.body().empty());
  // Sent with the page's own headers so that the origin rule lets it through and the 405 is the
  // route's own answer, in plain text rather than JSON.
  RecordingWriter post = get("/ui/api/project-process-guide", "POST", kPageJSON);
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body(), "GET required\n");
}

TEST_F(WebUIServerTest, TurningTheWebUIOffTakesEffectOnRegisteredRoutes) {
  registered();
  signedIn(true);
  // Shows that both routes work first; otherwise the 404s below could come from routes that never
  // answered.
  ASSERT_EQ(get("/ui/").status(), 200);
  ASSERT_EQ(get("/ui/api/password").status(), 200);
  setActive(false);
  // The two halves refuse differently: API routes answer with a JSON error a script can read,
  // while the page and its files give the same plain 404 as an unknown path.
  RecordingWriter api = get("/ui/api/password");
  EXPECT_EQ(api.status(), 404);
  EXPECT_EQ(api.body(), kDisabled);
  EXPECT_EQ(get("/ui/api/logout").body(), kDisabled);
  RecordingWriter page = get("/ui/");
  EXPECT_EQ(page.status(), 404);
  EXPECT_EQ(page.body(), kNotFound);
  EXPECT_EQ(get("/ui/app.js").status(), 404);
}

TEST_F(WebUIServerTest, MissingTreeLeavesOnlyTheKnowledgeRoutes) {
  LogCapture log;
  // Must come before registration, because that is when the tree is opened and the choice of
  // routes is made.
  setWebUIEmbedRootForTesting("missing");
  registerWebUI(mux_);
  EXPECT_EQ(log.containing("[webui] embed error: open missing: file does not exist").size(), 1u);
  EXPECT_TRUE(log.containing("routes enabled").empty());
  EXPECT_TRUE(mux_.match("/ui/api/knowledge/mcp"));
  // With "/ui/" registered this path would match, so the miss shows that the static route is
  // absent too, not just the API.
  EXPECT_FALSE(mux_.match("/ui/app.js"));
  EXPECT_FALSE(mux_.match("/ui/api/me"));
}

}  // namespace
}  // namespace kelto
