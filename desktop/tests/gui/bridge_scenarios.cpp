// The browser bridge in the running app: this computer's agent (this build's, on the fake model)
// drives the pane through its poll, the bridge comes back after the agent restarts, and a remote
// agent's job for this computer's own page is refused.
#include "app_paths.hpp"
#include "fakes/openai_dialect.hpp"
#include "gui_support.hpp"

namespace keltomac::gui {

namespace {

namespace openai = kelto::testing::openai;

// The data frames of a server-sent event stream.
std::vector<nlohmann::json> frames(const std::string& body) {
  std::vector<nlohmann::json> out;
  // Each pass takes the text from after "data: " (6 characters) to the next blank line. In "data:
  // {}\n\n" at is 0 and end is 8, so the payload is the 2 characters from 6. A last frame without
  // its blank line is dropped.
  for (size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
    at = end;
  }
  return out;
}

// A request to the agent's web UI API, signed in with the cookie.
kelto::Result<kelto::http::WholeResponse> ui(const std::string& base, const std::string& path, const std::string& body,
                                             const std::string& cookie, std::chrono::seconds limit = 20s) {
  kelto::http::ClientRequest req;
  req.method = "POST";
  req.url = base + path;
  req.headers.set("Content-Type", "application/json");
  // The sign-in request itself comes without a cookie, so the header is left out then.
  if (!cookie.empty()) req.headers.set("Cookie", cookie);
  req.body = body;
  req.options.timeout = limit;
  return kelto::http::fetch(kelto::Context::background(), std::move(req), 1 << 22);
}

// The arguments go in as JSON text, not as an object, which is how the OpenAI chat format carries
// them.
openai::Completion browserCall(const std::string& id, const nlohmann::json& input) {
  return {.toolCalls = {{.id = id, .name = "browser", .arguments = input.dump()}}, .finishReason = "tool_calls"};
}

}  // namespace

void bridge() {
  App app("bridge");
  FakeAgent site("127.0.0.3", FakeAgent::Serve::kPlain);
  site.setRoute("/page.html", FakeAgent::Answer{200, {{"Content-Type", "text/html; charset=utf-8"}},
                                                "<html><head><title>Bridge page</title></head><body><p>The bridge "
                                                "carried this text.</p></body></html>"});
  const std::string page = site.base(false) + "/page.html";
  auto model = kelto::testing::FakeModelServer::create();
  // Everything below needs the model's address, so there is nothing to go on with after this
  // failure.
  if (!model) {
    CHECK(false, "no fake model: {}", model.error().text());
    return;
  }
  // The id matches the --model of the install below. The chat answers that follow are played in
  // order: c1 navigates, c2 asks for the text, and the third has no tool call and ends the turn.
  // That is why step 2 expects exactly two tool results.
  openai::serveModels(**model, nlohmann::json::array({{{"id", "gpt-fake"}}}));
  (*model)->route("POST", std::string(openai::kChatPath),
                  openai::besideTitles(kelto::testing::sequence(
                      {openai::completionResponse(browserCall("c1", {{"action", "navigate"}, {"url", page}})),
                       openai::completionResponse(browserCall("c2", {{"action", "text"}})),
                       openai::completionResponse({.content = "The page is open."})})));

  kelto::CommandOptions install;
  install.process.argv = {keltomac::testing::devBinary(), "install",  "--provider", "openai_compat", "--key", "K1",
                          "--model",        "gpt-fake", "--base-url", (*model)->baseURL() + "/v1"};
  install.process.env = kelto::editEnvironment(kelto::currentEnvironment(), app.sessionEnvironment());
  auto installed = kelto::runCommand(kelto::Context::background(), install);
  CHECK(installed && installed->status.success(), "install: {}", installed ? installed->stderrText : "");
  // The port and the web UI's sign-in come from the config the install left behind, so this has to
  // follow it. Unreadable JSON does not throw in the parse.
  auto config = nlohmann::json::parse(readFile(app.agentDir() + "/config.json"), nullptr, false);
  const int port = config.value("port", 0);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // A remote agent beside it, whose page signs the window in and whose poll hands out a job
  // for this computer's own agent page.
  FakeAgent remote("127.0.0.2", FakeAgent::Serve::kPlain);
  remote.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  remote.setRoute("/ui/", FakeAgent::Answer{200, {{"Content-Type", "text/html"}, {"Set-Cookie", "zkui=remote; Path=/"}},
                                            "<html><body>remote agent</body></html>"});
  // The job asks for a new tab on the local agent's own page, so it can only be built once base is
  // known.
  nlohmann::json remoteJob = {{"id", "r1"},
                              {"method", "POST"},
                              {"path", "/session"},
                              {"headers", {{"X-Kelto-Conversation", "remote:1"}}},
                              {"body", {{"url", base + "/ui/"}}}};
  // The job is handed out once; every later poll gets the last answer, a 204 held for 2 s. Without
  // the hold an idle poll would be answered at once, and the window could ask again immediately.
  remote.setRoute("/ui/api/browser-bridge/poll",
                  std::vector<FakeAgent::Answer>{{200, {{"Content-Type", "application/json"}}, remoteJob.dump()},
                                                 {204, {}, "", 2s}});
  remote.setRoute("/ui/api/browser-bridge/ack", FakeAgent::Answer{200, {}, R"({"ok":true})"});
  remote.setRoute("/ui/api/browser-bridge/reply", FakeAgent::Answer{200, {}, R"({"ok":true})"});
  // The existing defaults are extended, not replaced, and written before the app starts. The
  // remote entry goes to the end of the agents list; step 4 selects it by index 1.
  auto d = app.defaults();
  d["controlPort"] = freePort();
  d["agents"].push_back(entry("remote", remote.base(false) + "/ui/"));
  app.writeDefaults(d);
  app.start();

  // 1. Connected both ways, under the client id of the defaults.
  CHECK(eventually([&] { return app.browserLog().find("[local-agent] healthy on " + base) != std::string::npos; }, 60s),
        "log: {}", app.browserLog());
  // Read anew on each try, since the app may store the id only after it has started. The newline
  // in the log search makes sure the whole id was logged, not just a longer one's beginning. Later
  // checks reuse the value.
  std::string client;
  CHECK(eventually([&] {
          client = app.defaults().value("bridgeClientID", "");
          return !client.empty() &&
                 app.browserLog().find("[bridge] connected to " + base + " as " + client + "\n") != std::string::npos;
        }, 30s),
        "log: {}", app.browserLog());
  // For example "mac-lab-1-0a1b2c3d" fits: "lab-1" is the middle part of up to 24 characters, and
  // eight lower-case hex digits end it.
  CHECK(RE2::FullMatch(client, "mac-[A-Za-z0-9-]{1,24}-[0-9a-f]{8}"), "client {}", client);
  CHECK(eventually([&] {
          return app.agentLog().find("[browser-bridge] app connected: \"" + client + "\" from \"127.0.0.1\" (ack=true)") !=
                 std::string::npos;
        }, 30s),
        "agent.log: {}", app.agentLog());

  // 2. A turn of the fake model opens the page and reads it through the bridge.
  auto signin = ui(base, "/ui/api/login",
                   nlohmann::json{{"user", config.value("webui_user", "")}, {"password", config.value("webui_password", "")}}
                       .dump(),
                   "");
  std::string cookie;
  if (signin) {
    for (const auto& v : signin->headers.values("Set-Cookie")) {
      // Only the name and value go back to the server: "zkui=abc; Path=/" becomes "zkui=abc".
      if (v.starts_with("zkui=")) cookie = v.substr(0, v.find(';'));
    }
  }
  CHECK(!cookie.empty(), "no sign-in: {}", signin ? signin->body : signin.error().text());
  // The limit is longer than the default 20 s because the stream is read whole, so the call
  // returns only when the turn is over, with both browser actions done.
  auto turn = ui(base, "/ui/api/chat", R"({"message":"open the bridge page","session_key":"webui:bridge"})", cookie, 90s);
  std::vector<std::string> results;
  if (turn) {
    for (const auto& f : frames(turn->body)) {
      if (f.value("type", "") == "tool_result") results.push_back(f.value("content", ""));
    }
  }
  CHECK(results.size() == 2, "tool results: {}", fmt::join(results, " | "));
  // The count was checked above, but a failed CHECK may not stop the scenario, so the indexes are
  // guarded here.
  if (results.size() == 2) {
    CHECK(results[0].find("Done: " + page + " is now open and visible in the user's browser (tab session_id=klt") !=
              std::string::npos,
          "navigate: {}", results[0]);
    CHECK(results[1].find("The bridge carried this text.") != std::string::npos, "text: {}", results[1]);
  }
  // The user agent tells a fetch by the pane's tab from one the agent might have made itself. One
  // such request among those logged is enough.
  bool tabUA = false;
  for (const auto& r : site.requests()) {
    tabUA = tabUA || (r.path == "/page.html" && r.userAgent.ends_with("KeltoMac/" KELTOMAC_VERSION));
  }
  CHECK(tabUA, "the page was not fetched by a tab");
  CHECK(app.waitUI("tabload", RE2::QuoteMeta(page)), "the pane did not load the page");
  std::string tab;
  // The id is cut from the navigate result and ends at the first character that is not a digit or
  // lower-case letter. Without a match tab stays empty, which the check below reports.
  if (!results.empty()) RE2::PartialMatch(results[0], R"(session_id=(klt[0-9a-z]+))", &tab);
  // The binding is read straight from the agent's database. sqlite3 ends the value with a newline,
  // hence the one added to client in the comparison.
  std::string bound = run({"sqlite3", app.agentDir() + "/agent.db",
                           "select value from settings where key = 'browser_bridge_tab:" + tab + "'"});
  CHECK(!tab.empty() && bound == client + "\n", "binding of tab {}: {}", tab, bound);
  app.screenshot();

  // 3. The agent restarted: the bridge goes, then comes back once the agent answers again.
  size_t connected = count(app.browserLog(), "[bridge] connected to " + base);
  // The log keeps its old lines, so both counts are taken before the restart, and the checks look
  // for growth beyond them.
  size_t lost = count(app.browserLog(), "[bridge] not connected: ");
  app.action("restart-local", "[]");
  // The first healthy line is from step 1; the second can only come from the restarted agent.
  CHECK(eventually([&] { return count(app.browserLog(), "[local-agent] healthy on " + base) == 2; }, 60s), "log: {}",
        app.browserLog());
  // Taken when the wait above notices the line, so the printed time is approximate. It is only
  // information: the check itself allows 30 s.
  auto healthy = std::chrono::steady_clock::now();
  CHECK(eventually([&] { return count(app.browserLog(), "[bridge] connected to " + base) > connected; }, 30s),
        "log: {}", app.browserLog());
  auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healthy);
  std::cout << "bridge back " << back.count() << " ms after the agent answered\n";
  CHECK(count(app.browserLog(), "[bridge] not connected: ") > lost, "log: {}", app.browserLog());

  // 4. The remote agent's window: its job for this computer's agent page is refused.
  app.action("switch-agent", "[<int32 1>]");
  // The reply shows that the window has dealt with the job, so the checks after this do not run
  // too early.
  CHECK(eventually([&] {
          for (const auto& r : remote.requests()) {
            if (r.path == "/ui/api/browser-bridge/reply") return true;
          }
          return false;
        }, 40s),
        "no reply to the remote job; log: {}", app.browserLog());
  for (const auto& r : remote.requests()) {
    if (r.path != "/ui/api/browser-bridge/reply") continue;
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    // The refusal's 403 is a field of the JSON the window posts, not the status of an HTTP
    // response; the error text sits in the nested body.
    CHECK(reply.value("status", 0) == 403 &&
              reply["body"].value("error", "") == "This browser does not open addresses of this computer for a remote agent.",
          "reply {}", r.body);
  }
  // A refusal in the reply alone would not prove that nothing was opened, so the tab loads are
  // checked as well, for any path under base.
  CHECK(!app.uiXID("tabload", RE2::QuoteMeta(base) + ".*").has_value(), "a tab loaded this computer's agent page");
  app.finish();
  // Half a gigabyte in the build tree: gone once checked.
  fs::remove(app.agentDir() + "/kelto-agent");
}

}  // namespace keltomac::gui
