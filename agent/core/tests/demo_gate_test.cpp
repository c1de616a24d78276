// The demo agent's request gate: its route tables, the bodies it peeks at, and paths that the
// multiplexer would route to a refused handler after cleaning them.
#include "core/demo_gate.hpp"

#include <gtest/gtest.h>

#include "base/memory_writer.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Puts hand-built requests to the demo gate, first through its yes or no functions and then as a
// wrapper round a multiplexer. The two helpers turn a method, a target and an optional body into
// an in-process request and return the gate's answer. The tables go from path matching to refused
// prefixes, then to the routes open for writes, then to two routes decided by their JSON body. The
// last two tests look at effects: a peeked body is still readable, and a refused handler does not
// run. The final test swaps the published configuration, so it has to put the saved one back.
http::Request request(std::string method, std::string target, std::string body = {}) {
  return http::inProcessRequest(std::move(method), std::move(target), std::move(body), {});
}

// Keeps the request in a local of its own, because the gate may read from the body while it
// decides. The request is gone on return, so a test that needs the body afterwards must build its
// own request.
bool allowed(std::string method, std::string target, std::string body = {}) {
  http::Request r = request(std::move(method), std::move(target), std::move(body));
  return demoRequestAllowed(r);
}

TEST(DemoGate, PathMatchesCoversTheSubtreeButNotLongerNames) {
  // A match has to end at a path segment: "/ui/api/settings/x" is under "/ui/api/settings",
  // "/ui/api/settingsx" is not. A pattern that ends in a slash also covers the path without it, so
  // "/ui/api/mesh/" takes in "/ui/api/mesh" but not "/ui/api/meshes".
  struct Case {
    std::string_view path, pattern;
    bool want;
  } cases[] = {
      {"/ui/api/settings", "/ui/api/settings", true},
      {"/ui/api/settings/x", "/ui/api/settings", true},
      {"/ui/api/settingsx", "/ui/api/settings", false},
      {"/ui/api/setting", "/ui/api/settings", false},
      {"/ui/api/mesh/pair", "/ui/api/mesh/", true},
      {"/ui/api/mesh", "/ui/api/mesh/", true},
      {"/ui/api/meshes", "/ui/api/mesh/", false},
      {"/ui/api/mesh/", "/ui/api/mesh/", true},
      {"/ui/api/short-voice", "/ui/api/short-voice/voices", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(demoPathMatches(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

TEST(DemoGate, EveryRefusedPrefixHoldsForEveryMethod) {
  const char* prefixes[] = {"/ui/api/password",
                            "/ui/api/settings",
                            "/ui/api/support-bundle",
                            "/ui/api/database",
                            "/ui/api/models",
                            "/ui/api/model-favorites",
                            "/ui/api/cloud",
                            "/ui/api/mcp",
                            "/ui/api/project-scopes",
                            "/ui/api/listeners",
                            "/ui/api/firewall",
                            "/ui/api/network-access",
                            "/ui/api/tls",
                            "/ui/api/storage",
                            "/ui/api/vault",
                            "/ui/api/secret-requests",
                            "/ui/api/secret-deliveries",
                            "/ui/api/gmail",
                            "/ui/api/email-accounts",
                            "/ui/api/mesh/",
                            "/ui/api/2fa",
                            "/ui/api/gemini-live/",
                            "/ui/api/short-voice/voices",
                            "/ui/api/short-voice/test",
                            "/ui/api/read-aloud",
                            "/ui/api/dictation",
                            "/ui/api/project-processes",
                            "/ui/api/project-process-events",
                            "/ui/api/restart"};
  for (std::string prefix : prefixes) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
      EXPECT_FALSE(allowed(method, prefix)) << method << ' ' << prefix;
      // A child path is refused like its parent. The slash is added only where the prefix lacks
      // one, so "/ui/api/mesh/" becomes "/ui/api/mesh/x" and not a path with a double slash.
      EXPECT_FALSE(allowed(method, prefix + (prefix.ends_with('/') ? "x" : "/x"))) << method << ' ' << prefix;
    }
  }
  // These two lie outside /ui/api, so they show that the refusals are not limited to that subtree.
  for (const char* path : {"/browser-help", "/debug/parlowick"}) {
    EXPECT_FALSE(allowed("GET", path)) << path;
  }
}

TEST(DemoGate, WritesPassOnlyOnTheListedRoutes) {
  // Being listed here opens the route itself, not what lies below it: "/ui/api/short-voice" takes
  // writes, while its "voices" and "test" children are refused for the methods tried above.
  const char* writes[] = {"/ui/api/login",
                          "/ui/api/logout",
                          "/ui/api/chat",
                          "/ui/api/inject",
                          "/ui/api/message-queue",
                          "/ui/api/session-read",
                          "/ui/api/sidebar-view",
                          "/ui/api/notifications",
                          "/ui/api/user-requests",
                          "/ui/api/followup-suggestion",
                          "/ui/api/tool-round-requests",
                          "/ui/api/fork",
                          "/ui/api/push",
                          "/ui/api/short-voice",
                          "/ui/api/browser-bridge/poll",
                          "/ui/api/browser-bridge/ack",
                          "/ui/api/browser-bridge/reply"};
  for (const char* path : writes) {
    for (const char* method : {"POST", "PUT", "DELETE"})
      EXPECT_TRUE(allowed(method, path)) << method << ' ' << path;
  }
  // Reads pass unless refused, while writes under /ui/api must be on the list. "/ui/api/settingsx"
  // shows both: it is outside the refused "/ui/api/settings", so GET passes, but it is not listed,
  // so POST does not. "/ui/api/chat/x" fails because the list matches whole paths. The query
  // string plays no part in the match, and POST "/chat" passes because it is outside /ui/api.
  struct Case {
    std::string method, target;
    bool want;
  } cases[] = {
      {"GET", "/ui/api/history", true},
      {"GET", "/ui/api/sessions", true},
      {"HEAD", "/ui/api/anything", true},
      {"POST", "/ui/api/projects", false},
      {"DELETE", "/ui/api/chat/x", false},
      {"POST", "/ui/api/settingsx", false},
      {"GET", "/ui/api/settingsx", true},
      {"GET", "/health", true},
      {"POST", "/chat", true},
      {"POST", "/ui/api/mesh", false},
      {"GET", "/ui/api/history?x=/ui/api/settings", true},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.method, c.target), c.want) << c.method << ' ' << c.target;
}

TEST(DemoGate, StopAndSessionsPassOnlyWithAnAllowedBody) {
  // Stop needs a session key that is a string and not blank; sessions needs an object whose action
  // is one of the accepted ones. For the size limit, the wrapper round the title adds 30 bytes:
  // 60,000 letters make 60,030, under 65,536, and 70,000 make 70,030, over it. The long body is
  // refused even though its action is an accepted one.
  struct Case {
    std::string path, body;
    bool want;
  } cases[] = {
      {"/ui/api/stop", "", false},
      {"/ui/api/stop", "{}", false},
      {"/ui/api/stop", R"({"session_key":"  "})", false},
      {"/ui/api/stop", R"({"session_key":7})", false},
      {"/ui/api/stop", "not json", false},
      {"/ui/api/stop", R"({"session_key":"webui:a"})", true},
      {"/ui/api/sessions", R"({"action":"fork"})", false},
      {"/ui/api/sessions", R"({"action":"prefs","key":"webui:a"})", false},
      {"/ui/api/sessions", R"(["pin"])", false},
      {"/ui/api/sessions", R"({"action":"pin","session_key":"webui:a"})", true},
      // Past 64 KiB the body cannot decode within the limit.
      {"/ui/api/sessions", R"({"action":"rename","title":")" + std::string(70000, 'x') + R"("})", false},
      {"/ui/api/sessions", R"({"action":"rename","title":")" + std::string(60000, 'x') + R"("})", true},
  };
  // No session key is sent with these, so the action alone decides whether the gate lets the
  // request through.
  for (const char* action : {"pin", "unpin", "create", "delete", "rename", "archive", "unarchive"}) {
    EXPECT_TRUE(allowed("POST", "/ui/api/sessions", std::string(R"({"action":")") + action + "\"}"))
        << action;
  }
  // The message prints only the first 60 bytes of the body, so a failing long title does not flood
  // the log.
  for (const Case& c : cases)
    EXPECT_EQ(allowed("POST", c.path, c.body), c.want) << c.path << ' ' << c.body.substr(0, 60);
}

TEST(DemoGate, ThePeekedBodyReachesTheHandlerWhole) {
  // The note makes the body over 30,000 bytes long, still below the gate's limit, so the gate
  // accepts it and there is much to lose if the peeked bytes were not given back.
  const std::string body = R"({"session_key":"webui:a","note":")" + std::string(30000, 'n') + "\"}";
  http::Request r = request("POST", "/ui/api/stop", body);
  ASSERT_TRUE(demoRequestAllowed(r));
  // The handler's own limit here is 1 MiB, far above the body's size, so a difference can come
  // only from what the gate did to the body.
  EXPECT_EQ(r.readBody(1 << 20).value(), body);
}

// The multiplexer cleans and decodes what it routes; the gate judges that same path.
TEST(DemoGate, CleanedAndEscapedPathsCannotReachARefusedHandler) {
  // A full copy, since it has to outlive the publishing of the demo configuration and be published
  // again at the end.
  Config saved = *config();
  Config demo = saved;
  demo.demo = true;
  publishConfig(demo);
  http::ServeMux mux;
  // Counted by the settings handler through a reference, so it must live as long as the
  // multiplexer.
  int reached = 0;
  mux.handle("/ui/api/settings", [&](http::ResponseWriter& w, http::Request&) {
    ++reached;
    (void)w.write("settings");
  });
  mux.handle("/health", [](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); });
  http::Handler gated = demoGate(mux.asHandler());
  // Most of these come down to "/ui/api/settings" once decoded and cleaned: %73 is "s", %2e is
  // ".", and "x/.." cancels out. The last two carry malformed escapes, which must be refused too
  // and not slip by as unknown paths.
  for (const char* target : {"/ui/api/settings", "/ui/api//settings", "/ui/api/%73ettings",
                             "/ui/api/./settings", "/ui/api/x/../settings", "//ui/api/settings",
                             "/ui/api/%2e/settings", "/ui/api/%zzsettings", "/ui/api/settings%"}) {
    http::MemoryResponseWriter w;
    http::Request r = request("GET", target);
    gated(w, r);
    EXPECT_EQ(w.statusOr200(), 403) << target;
    EXPECT_EQ(w.body(), R"({"demo":true,"error":"This is a demo agent: this action is turned off."})"
                        "\n")
        << target;
  }
  // The status alone would not show that the handler stayed idle, since it could have run before
  // the 403 was written.
  EXPECT_EQ(reached, 0);
  // An ordinary route still works through the same gate with the flag on, so the refusals above
  // are not a gate that blocks everything.
  http::MemoryResponseWriter ok;
  http::Request health = request("GET", "/health");
  gated(ok, health);
  EXPECT_EQ(ok.statusOr200(), 200);

  // With the flag off every request passes.
  publishConfig(saved);
  // The gated handler is the one built while the flag was on. It now lets the request through, so
  // the flag is looked up per request and not fixed when the gate is made.
  http::MemoryResponseWriter w;
  http::Request r = request("GET", "/ui/api/settings");
  gated(w, r);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace kelto
