// GUI scenarios of the app shell: the first-run setup window installing this computer's agent,
// and the app's appearance carried into an agent page and changed from it.
#include "gui_support.hpp"

namespace keltomac::gui {
namespace {

using Answer = FakeAgent::Answer;

// Keys for dialogs: a list or popover takes a moment to open or close before the next key means
// anything.
void slowKeys(unsigned long xid, const std::vector<std::string>& names) {
  keys(xid, names, 150);
  std::this_thread::sleep_for(400ms);
}

bool visible(const std::string& title) {
  return !xdo({"search", "--onlyvisible", "--name", "^" + RE2::QuoteMeta(title) + "$"}).empty();
}

}  // namespace

// Empty defaults: the welcome window, a refusal, then an own engine installed, started and
// opened in place of the placeholder window; the terminal command comes with it.
void setup() {
  App app("setup");
  int controlPort = freePort();
  app.writeDefaults({{"controlPort", controlPort}});
  app.start();
  CHECK(app.waitUI("title", "Welcome to Kelto Agent", 20s), "no setup window");
  auto xid = app.uiXID("title", "Welcome to Kelto Agent");
  if (!xid) return;
  std::string geometry = xdo({"getwindowgeometry", std::to_string(*xid)});
  CHECK(geometry.find("Geometry: 600x520") != std::string::npos, "{}", geometry);
  app.screenshot();
  run({"cp", app.dir() + "/screen.png", app.dir() + "/welcome.png"});

  // The focus starts in the cloud's name field: back to "Own AI key", then to the engine list,
  // down to the OpenAI-compatible server, and Return in the empty server address.
  slowKeys(*xid, {"shift+Tab", "shift+Tab", "space"});
  slowKeys(*xid, {"Tab", "Tab", "Tab", "space"});
  slowKeys(*xid, {"Down", "Down", "Down", "Return"});
  slowKeys(*xid, {"Tab", "Return"});
  CHECK(app.waitUI("setup", "⚠️ Enter the server URL."), "no refusal");
  FakeAgent model("127.0.0.1", FakeAgent::Serve::kPlain);
  type(*xid, model.base(false) + "/v1");
  slowKeys(*xid, {"Tab", "Tab"});
  type(*xid, "fake-1");
  slowKeys(*xid, {"Return"});
  CHECK(app.waitUI("setup", "Installing the agent…"), "no install");
  CHECK(app.waitUI("setup", "Starting the agent…", 30s), "the install did not finish");

  const std::string titled =
      fmt::format("Kelto Agent — Local agent (this Mac) v{} · browser :{}", KELTOMAC_VERSION, controlPort);
  CHECK(app.waitUI("title", RE2::QuoteMeta(titled), 60s), "no title {}", titled);
  CHECK(eventually([&] { return !visible("Welcome to Kelto Agent"); }, 10s), "the setup window stayed");
  CHECK(eventually([&] { return app.windows().size() == 1; }, 10s), "windows: {}", app.windows().size());

  const std::string a = app.agentDir();
  auto config = nlohmann::json::parse(readFile(a + "/config.json"), nullptr, false);
  CHECK(config.value("provider", "") == "openai_compat" &&
            config.value("openai_compat_url", "") == model.base(false) + "/v1" &&
            config.value("anthropic_model", "") == "fake-1" && config.value("agent_name", "") == "Kelto",
        "config {}", config.dump());
  // The window signs in and shows the agent's own page.
  const std::string page = fmt::format("http://127.0.0.1:{}/ui/", config.value("port", 0));
  CHECK(app.waitUI("load", RE2::QuoteMeta(page), 30s), "the agent page {} did not load", page);
  auto d = app.defaults();
  CHECK(d.value("localAgentAutostart", false) && d["agents"].size() == 1 &&
            d["agents"][0].value("label", "") == "Local agent (this Mac)" && d.value("activeAgent", -1) == 0,
        "defaults {}", d.dump());

  // The command in the terminal runs the installed agent.
  const std::string launcher = app.dir() + "/.local/bin/kelto-agent";
  CHECK(app.browserLog().find("[local-agent] terminal command configured: " + launcher + "\n") != std::string::npos,
        "log: {}", app.browserLog());
  kelto::CommandOptions version;
  version.process.argv = {"sh", launcher, "--version"};
  version.process.env = kelto::editEnvironment(kelto::currentEnvironment(), app.sessionEnvironment());
  auto printed = kelto::runCommand(kelto::Context::background(), version);
  CHECK(printed && printed->stdoutText == std::string(KELTOMAC_VERSION) + "\n", "launcher said {}",
        printed ? printed->stdoutText + printed->stderrText : printed.error().text());
  app.finish();
  // Half a gigabyte in the build tree: gone once checked.
  fs::remove(a + "/kelto-agent");
}

namespace {

// An agent page with the web UI's appearance object: it reports what the app hands it, and
// takes commands from /command (post a body to keltoAppearance, reload, go elsewhere).
const std::string kAppearancePage = R"(<!doctype html><html><head><title>Fake agent</title><script>
// One after another: two fetches at once may arrive in either order, and a start's "receive"
// must come after it.
let reported = Promise.resolve();
function report(o) {
  reported = reported.catch(() => {}).then(() => fetch('/report',
      {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(o)}));
  return reported;
}
report({t: 'start', native: window.KeltoNativeAppearance || null});
window.KeltoAppearance = {
  receiveNative(v) { report({t: 'receive', v: v}); return true; },
  setMode(m) { window.webkit.messageHandlers.keltoAppearance.postMessage({mode: m}); },
  refreshLabels() {},
};
let done = Number(sessionStorage.getItem('done') || 0);
setInterval(async () => {
  const list = await (await fetch('/command')).json();
  for (const c of list) {
    if (c.id <= done) continue;
    done = c.id;
    sessionStorage.setItem('done', String(done));
    if ('post' in c) window.webkit.messageHandlers.keltoAppearance.postMessage(c.post);
    if (c.reload) location.reload();
    if (c.go) location.href = c.go;
  }
}, 150);
</script></head><body style="font-family:sans-serif;padding:40px"><h1>Appearance page</h1></body></html>)";

// Outside the web UI: it asks for light at once, then goes back to the agent page.
const std::string kOutsidePage = R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.keltoAppearance.postMessage({mode: 'light'});
fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({t: 'outside', native: window.KeltoNativeAppearance || null})})
  .then(() => setTimeout(() => { location.href = '/ui/'; }, 500));
</script></body></html>)";

class Commands {
 public:
  explicit Commands(FakeAgent& fake) : fake_(fake) { fake_.setRoute("/command", json()); }
  void send(nlohmann::json c) {
    c["id"] = ++id_;
    list_.push_back(std::move(c));
    fake_.setRoute("/command", json());
  }

 private:
  Answer json() const { return {200, {{"Content-Type", "application/json"}}, list_.dump()}; }
  FakeAgent& fake_;
  nlohmann::json list_ = nlohmann::json::array();
  int id_ = 0;
};

std::vector<nlohmann::json> reportsOf(const FakeAgent& fake, const std::string& t) {
  std::vector<nlohmann::json> out;
  for (const auto& r : fake.reports()) {
    if (r.value("t", "") == t) out.push_back(r);
  }
  return out;
}

nlohmann::json state(const std::string& mode, const std::string& effective) {
  return {{"mode", mode}, {"effective", effective}};
}

}  // namespace

// Fresh defaults, the system dark: the page starts light, asks for dark (only a well-formed
// request counts), keeps it across a reload and outside pages, then follows the system in
// Automatic. Every finished load hands the page the state again, so the checks look at the
// states a page was given, not at how often.
void appearance() {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  fake.setRoute("/ui/", html(kAppearancePage));
  fake.setRoute("/uix", html(kOutsidePage));
  Commands commands(fake);
  App app("appearance");
  app.writeDefaults({{"controlPort", freePort()}, {"agents", {entry("lab", fake.base(false) + "/ui/")}}});
  app.start({"KELTOMAC_SYSTEM_APPEARANCE=dark"});
  auto stored = [&] { return app.defaults().value("kelto.appearance.mode", "(none)"); };
  // The n-th page start (from 1), once the page's load has finished and handed it the state.
  auto started = [&](size_t n) -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> found;
    eventually([&] {
      auto all = fake.reports();
      size_t seen = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].value("t", "") != "start" || ++seen != n) continue;
        for (size_t j = i + 1; j < all.size(); ++j) {
          if (all[j].value("t", "") == "receive") {
            found = all[i];
            return true;
          }
        }
      }
      return false;
    }, 40s);  // the first start waits for the web process, slow on a loaded machine
    return found;
  };
  auto given = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : reportsOf(fake, "receive")) out.push_back(r["v"]);
    return out;
  };
  auto lastGiven = [&] {
    auto g = given();
    return g.empty() ? nlohmann::json() : g.back();
  };

  auto first = started(1);
  CHECK(first && first->at("native") == state("light", "light"), "first start {}", first ? first->dump() : "none");
  CHECK(stored() == "(none)", "stored {}", stored());

  for (const auto& bad : {nlohmann::json({{"mode", "Dark"}}), nlohmann::json({{"mode", "dark"}, {"x", 1}}),
                          nlohmann::json("dark"), nlohmann::json({{"mode", 1}})}) {
    commands.send({{"post", bad}});
  }
  commands.send({{"reload", true}});
  auto second = started(2);
  CHECK(second && second->at("native") == state("light", "light"), "after the bad requests {}",
        second ? second->dump() : "none");
  CHECK(stored() == "(none)", "stored {}", stored());

  commands.send({{"post", {{"mode", "dark"}}}});
  CHECK(eventually([&] { return lastGiven() == state("dark", "dark"); }, 15s), "given {}",
        nlohmann::json(given()).dump());
  CHECK(eventually([&] { return stored() == "dark"; }, 5s), "stored {}", stored());
  // The next document has the state before its own scripts run.
  commands.send({{"reload", true}});
  auto third = started(3);
  CHECK(third && third->at("native") == state("dark", "dark"), "after reload {}", third ? third->dump() : "none");

  // A page outside the web UI asks for light: nothing changes, and it gets no state.
  commands.send({{"go", "/uix"}});
  auto fourth = started(4);
  auto outside = reportsOf(fake, "outside");
  CHECK(outside.size() == 1 && outside[0]["native"].is_null(), "outside {}", nlohmann::json(outside).dump());
  CHECK(fourth && fourth->at("native") == state("dark", "dark"), "back {}", fourth ? fourth->dump() : "none");
  CHECK(stored() == "dark", "stored {}", stored());

  // Automatic follows the (dark) system; asking for it again publishes nothing; light does.
  size_t before = given().size();
  commands.send({{"post", {{"mode", "system"}}}});
  commands.send({{"post", {{"mode", "system"}}}});
  commands.send({{"post", {{"mode", "light"}}}});
  CHECK(eventually([&] { return lastGiven() == state("light", "light"); }, 15s), "given {}",
        nlohmann::json(given()).dump());
  auto all = given();
  std::vector<nlohmann::json> after(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  CHECK(after == (std::vector<nlohmann::json>{state("system", "dark"), state("light", "light")}), "given {}",
        nlohmann::json(after).dump());
  CHECK(eventually([&] { return stored() == "light"; }, 5s), "stored {}", stored());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
}

}  // namespace keltomac::gui

namespace keltomac::gui {
namespace {

// The alert whose title matches, once it is shown: its UI-log line.
std::optional<nlohmann::json> alertAfter(const App& app, size_t from, const std::string& title) {
  return app.uiAfter(from, "alert", RE2::QuoteMeta(title));
}

// Presses keys in an alert and waits until it has gone.
void answer(const nlohmann::json& alert, const std::vector<std::string>& names) {
  unsigned long xid = alert.value("xid", 0UL);
  slowKeys(xid, names);
  eventually([&] { return App::title(xid).empty(); }, 5s);
}

size_t beeps(const App& app) {
  size_t n = 0;
  for (const auto& j : app.ui()) n += j.value("t", "") == "beep" ? 1 : 0;
  return n;
}

}  // namespace

// Adding, renaming and removing agents by their dialogs, About, and zoom by its keys.
void agentsList() {
  FakeAgent lab("127.0.0.1", FakeAgent::Serve::kPlain);
  lab.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  App app("agents_list");
  int controlPort = freePort();
  app.writeDefaults({{"controlPort", controlPort},
                     {"agents", {entry("lab", lab.base(false) + "/ui/"), entry("b", "https://127.0.0.2:1/ui/")}}});
  app.start();
  CHECK(app.waitUI("title", RE2::QuoteMeta(fmt::format("Kelto Agent — lab v1.4.2 · browser :{}", controlPort)), 20s),
        "no lab window");
  auto agentsOf = [&] { return app.defaults().value("agents", nlohmann::json::array()); };

  // An address without scheme or path, no name: https in front, /ui/ after, the host as label.
  size_t from = app.uiCount();
  app.action("add-agent", "[]");
  auto add = alertAfter(app, from, "Add an agent");
  CHECK(add.has_value(), "no add dialog");
  if (!add) return;
  slowKeys(add->value("xid", 0UL), {"ctrl+a"});
  type(add->value("xid", 0UL), "127.0.0.3:18669");
  answer(*add, {"Return"});
  // The list is saved first, the active agent next.
  CHECK(
      eventually([&] { return agentsOf().size() == 3 && app.defaults().value("activeAgent", -1) == 2; }, 5s),
      "defaults {}", app.defaults().dump());
  auto list = agentsOf();
  CHECK(list.size() == 3 && list[2] == entry("127.0.0.3", "https://127.0.0.3:18669/ui/") &&
            app.defaults().value("activeAgent", -1) == 2,
        "defaults {}", app.defaults().dump());
  CHECK(app.waitUI("title", "Kelto Agent — 127\\.0\\.0\\.3: offline"), "no window for the new agent");

  // The preset "https://" alone has no host: nothing is added and nothing is said.
  from = app.uiCount();
  app.action("add-agent", "[]");
  if (auto again = alertAfter(app, from, "Add an agent")) answer(*again, {"Return"});
  CHECK(agentsOf().size() == 3, "agents {}", agentsOf().dump());

  from = app.uiCount();
  app.action("about", "[]");
  auto about = alertAfter(app, from, "Kelto Agent v" KELTOMAC_VERSION);
  CHECK(about.has_value(), "no About");
  if (about) {
    std::string info = about->value("info", "");
    CHECK(info.find(fmt::format("Local control API: http://127.0.0.1:{}", controlPort)) != std::string::npos &&
              info.find("3 agent(s) configured.") != std::string::npos &&
              info.find("Active agent: https://127.0.0.3:18669/ui/") != std::string::npos,
          "about {}", info);
    answer(*about, {"Return"});
  }

  // Ctrl+= and Ctrl++ both zoom the agent page in.
  auto xid = app.uiXID("title", "Kelto Agent — 127\\.0\\.0\\.3: offline");
  if (xid) {
    slowKeys(*xid, {"ctrl+equal"});
    CHECK(eventually([&] { return app.defaults().value("agentZoom", 0.0) == 1.1; }, 5s), "zoom {}",
          app.defaults().dump());
    slowKeys(*xid, {"ctrl+plus"});
    CHECK(eventually([&] { return app.defaults().value("agentZoom", 0.0) == 1.25; }, 5s), "zoom {}",
          app.defaults().dump());
  }

  // Removing the current agent opens the one now at its place (the new last one).
  from = app.uiCount();
  app.action("remove-agent", "[]");
  auto remove = alertAfter(app, from, "Disconnect from 127.0.0.3?");
  CHECK(remove && remove->value("info", "") == "Removes it from the list. Its sign-in cookies stay on this Mac.",
        "remove {}", remove ? remove->dump() : "none");
  if (remove) answer(*remove, {"Return"});
  CHECK(eventually([&] { return agentsOf().size() == 2; }, 5s), "agents {}", agentsOf().dump());
  CHECK(app.waitUI("title", "Kelto Agent — b: offline"), "no window for b");
  CHECK(eventually([&] { return app.windows().size() == 2; }, 5s), "windows {}", app.windows().size());

  // A new name, shown in the lab window's title.
  app.action("switch-agent", "[<0>]");
  eventually([&] { return app.defaults().value("activeAgent", -1) == 0; }, 5s);
  from = app.uiCount();
  app.action("rename-agent", "[]");
  auto rename = alertAfter(app, from, "Name for lab");
  if (rename) {
    slowKeys(rename->value("xid", 0UL), {"ctrl+a"});
    type(rename->value("xid", 0UL), "  Laboratory ");
    answer(*rename, {"Return"});
  }
  CHECK(eventually([&] { return agentsOf()[0].value("label", "") == "Laboratory"; }, 5s), "agents {}", agentsOf().dump());
  CHECK(app.waitUI("title", RE2::QuoteMeta(fmt::format("Kelto Agent — Laboratory v1.4.2 · browser :{}", controlPort))),
        "no renamed title");

  // Down to one agent: the last one cannot be removed, and only a beep says so.
  from = app.uiCount();
  app.action("remove-agent", "[]");
  if (auto r = alertAfter(app, from, "Disconnect from Laboratory?")) answer(*r, {"Return"});
  CHECK(eventually([&] { return agentsOf().size() == 1 && app.windows().size() == 1; }, 5s), "agents {}",
        agentsOf().dump());
  size_t before = beeps(app);
  auto kept = agentsOf();
  app.action("remove-agent", "[]");
  CHECK(eventually([&] { return beeps(app) == before + 1; }, 5s), "no beep");
  CHECK(agentsOf() == kept && app.defaults().value("activeAgent", -1) == 0, "defaults changed: {}",
        app.defaults().dump());
  app.finish();
}

// The Manage Agents window's probes, and the Agents menu with twelve agents and Ctrl+3.
void manageAgents() {
  FakeAgent online("127.0.0.1", FakeAgent::Serve::kPlain);
  online.setHealth(FakeAgent::Health::kJSON, R"({"ok":true,"version":"1.4.2","uptime_seconds":65})");
  FakeAgent missing("127.0.0.2", FakeAgent::Serve::kPlain);
  missing.setHealth(FakeAgent::Health::kNotFound);
  int closed = freePort();
  App app("manage_agents");
  int controlPort = freePort();
  nlohmann::json agents = {entry("closed", fmt::format("http://127.0.0.1:{}/ui/", closed)),
                           entry("missing", missing.base(false) + "/ui/"), entry("third", online.base(false) + "/ui/")};
  for (int i = 4; i <= 12; ++i) agents.push_back(entry(fmt::format("agent {}", i), fmt::format("http://127.0.0.1:{}/ui/#{}", closed, i)));
  app.writeDefaults({{"controlPort", controlPort}, {"agents", agents}, {"activeAgent", 0}});
  app.start();
  CHECK(app.waitUI("title", "Kelto Agent — closed: offline", 20s), "no first window");

  app.action("manage-agents", "[]");
  CHECK(app.waitUI("title", "Agents"), "no Agents window");
  auto status = [&](const std::string& url, const std::string& pattern) {
    return eventually([&] {
      for (const auto& j : app.ui()) {
        if (j.value("t", "") == "status" && j.value("url", "") == url && RE2::FullMatch(j.value("text", ""), pattern)) {
          return true;
        }
      }
      return false;
    }, 20s);
  };
  CHECK(status(agents[0]["url"], "● Offline — connection refused"), "closed port");
  CHECK(status(agents[1]["url"], "● Reachable, but /health answered HTTP 404"), "404");
  CHECK(status(agents[2]["url"], R"(● Online · v1\.4\.2 · \d+ ms · up 1 min)"), "online");
  app.screenshot();
  run({"cp", app.dir() + "/screen.png", app.dir() + "/agents.png"});

  std::string menus = exportedMenus();
  for (const char* title : {"'Edit'", "'Agents'", "'View'", "'Window'", "'Manage Agents…'", "'Local Agent'"}) {
    CHECK(menus.find(title) != std::string::npos, "no {} in {}", title, menus);
  }
  for (const auto& e : agents) {
    CHECK(menus.find("'" + e["label"].get<std::string>() + "'") != std::string::npos, "no {}", e["label"].dump());
  }
  // Ctrl+3 from the first agent's window brings the third's to the front.
  if (auto first = app.uiXID("title", "Kelto Agent — closed: offline")) {
    slowKeys(*first, {"ctrl+3"});
    const std::string titled = fmt::format("Kelto Agent — third v1.4.2 · browser :{}", controlPort);
    CHECK(app.waitUI("title", RE2::QuoteMeta(titled)), "no third window");
    auto third = app.uiXID("title", RE2::QuoteMeta(titled));
    // Without a window manager the front window is the one with the keyboard.
    CHECK(third && eventually([&] { return std::stoul("0" + xdo({"getwindowfocus", "-f"})) == *third; }, 5s),
          "focus {} third {}", xdo({"getwindowfocus", "-f"}), third.value_or(0));
  }
  app.finish();
}

}  // namespace keltomac::gui

namespace keltomac::gui {

// Stands in for this computer's agent: version 99.0.0 (so no upgrade replaces it), /version,
// /health, sign-in with a cookie, a page, an idle bridge poll held, and /ui/api/cloud answering from
// cloud.json beside it.
constexpr const char* kFakeLocalAgent = R"(#!/usr/bin/env python3
import http.server, json, os, sys, time
if len(sys.argv) > 1 and sys.argv[1] in ('version', '--version', '-v'):
    print('99.0.0')
    sys.exit(0)
home = os.environ['KELTO_DATA_DIR']
port = json.load(open(os.path.join(home, 'config.json')))['port']
def script():
    return json.load(open(os.path.join(home, 'cloud.json')))
def record(line):
    with open(os.path.join(home, 'requests.log'), 'a') as f:
        f.write(line + '\n')
class Agent(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == '/version':
            return self.answer(200, {'version': '99.0.0'})
        if self.path == '/health':
            return self.answer(200, {'ok': True, 'version': '99.0.0', 'uptime_seconds': 5})
        if self.path == '/ui/api/cloud':
            record('GET cloud ' + self.headers.get('Cookie', ''))
            return self.answer(200, script()['status'])
        if self.path == '/ui/api/browser-bridge/poll':
            # Held as the agent holds an idle poll; answered at once, the app would poll in a loop.
            time.sleep(25)
            self.send_response(204)
            self.end_headers()
            return
        page = b'<!doctype html><html><body><h1>Fake local agent</h1></body></html>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)) or 0)
        if self.path == '/ui/api/login':
            return self.answer(200, {'ok': True}, [('Set-Cookie', 'zkui=cookie-of-the-test; Path=/; HttpOnly')])
        if self.path == '/ui/api/cloud':
            action = json.loads(body or b'{}').get('action', '')
            record('POST cloud ' + action + ' ' + self.headers.get('Cookie', '') + ' ' + self.headers.get('Content-Type', ''))
            a = script()[action]
            return self.answer(a.get('code', 200), a['body'])
        self.answer(404, {'error': 'not found'})
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), Agent).serve_forever()
)";

// This computer's agent links to the cloud: the approval page in the pane, the title with the
// code, the watch ending linked or expired, an address that is not a web page refused; then
// switching to the cloud engine refused, the sign-in details and the terminal command.
void cloudLink() {
  App app("cloud_link");
  const std::string a = app.agentDir();
  fs::create_directories(a);
  int port = freePort();
  std::ofstream(a + "/config.json") << nlohmann::json({{"port", port},
                                                       {"bind_addr", "127.0.0.1"},
                                                       {"standalone", true},
                                                       {"webui_enabled", true},
                                                       {"webui_user", "admin"},
                                                       {"webui_password", "pw-of-the-test"}})
                                           .dump();
  std::ofstream(a + "/kelto-agent") << kFakeLocalAgent;
  fs::permissions(a + "/kelto-agent", fs::perms::owner_all);
  auto writeScript = [&](const nlohmann::json& link, const nlohmann::json& status) {
    nlohmann::json s = {{"link", {{"body", link}}},
                        {"status", status},
                        {"use_cloud_engine", {{"code", 400}, {"body", {{"error", "not linked to Kelto Cloud"}}}}}};
    std::ofstream(a + "/cloud.json.tmp") << s.dump();
    fs::rename(a + "/cloud.json.tmp", a + "/cloud.json");
  };
  const nlohmann::json pending = {{"pending", {{"status", "pending"}, {"code", "AB12"}, {"verify_url", "https://cloud.test/v"}}}};
  writeScript(pending, pending);
  int controlPort = freePort();
  app.writeDefaults({{"controlPort", controlPort},
                     {"localAgentAutostart", true},
                     {"agents", {entry("Local agent (this Mac)", fmt::format("http://127.0.0.1:{}/ui/", port))}}});
  app.start();
  const std::string titled = fmt::format("Kelto Agent — Local agent (this Mac) v99.0.0 · browser :{}", controlPort);
  CHECK(app.waitUI("title", RE2::QuoteMeta(titled), 30s), "no local agent window; {}", app.recent());

  app.action("cloud-link", "[]");
  CHECK(app.waitUI("title", RE2::QuoteMeta("Kelto Agent — approve the cloud link in the browser (code AB12)")),
        "no approval title");
  CHECK(eventually([&] { return app.browserLog().find("[tabs] open user tab https://cloud.test/v\n") != std::string::npos; }, 5s),
        "log: {}", app.browserLog());
  size_t from = app.uiCount();
  writeScript(pending, {{"linked", true}});
  auto linked = alertAfter(app, from, "Connected to Kelto Cloud");
  CHECK(linked.has_value(), "no success alert");
  if (linked) answer(*linked, {"Return"});

  nlohmann::json expired = {{"pending", {{"status", "expired"}}}};
  writeScript(pending, expired);
  from = app.uiCount();
  app.action("cloud-link", "[]");
  auto failed = alertAfter(app, from, "Cloud link not completed");
  CHECK(failed && failed->value("info", "") == "Status: expired. \nYou can try again from Agents ▸ Local Agent.",
        "alert {}", failed ? failed->dump() : "none");
  if (failed) answer(*failed, {"Return"});

  writeScript({{"pending", {{"status", "pending"}, {"code", "X"}, {"verify_url", "javascript:alert(1)"}}}}, expired);
  from = app.uiCount();
  app.action("cloud-link", "[]");
  auto refused = alertAfter(app, from, "Could not start the cloud link");
  CHECK(refused && refused->value("info", "") == "The agent returned an address that is not a web page.", "alert {}",
        refused ? refused->dump() : "none");
  if (refused) answer(*refused, {"Return"});
  CHECK(app.browserLog().find("open user tab javascript") == std::string::npos, "log: {}", app.browserLog());

  from = app.uiCount();
  app.action("cloud-use-engine", "[]");
  auto engine = alertAfter(app, from, "Could not switch to the cloud engine");
  CHECK(engine && engine->value("info", "") == "not linked to Kelto Cloud", "alert {}", engine ? engine->dump() : "none");
  if (engine) answer(*engine, {"Return"});
  // Every request went with the app's sign-in cookie, the link's as JSON.
  std::string requests = readFile(a + "/requests.log");
  CHECK(count(requests, "POST cloud link zkui=cookie-of-the-test application/json") == 3 &&
            requests.find("GET cloud zkui=cookie-of-the-test") != std::string::npos,
        "requests {}", requests);

  from = app.uiCount();
  app.action("show-local-credentials", "[]");
  auto signIn = alertAfter(app, from, "Local agent sign-in");
  CHECK(signIn && signIn->value("info", "").find("\nUsername: admin\nPassword: pw-of-the-test\n") != std::string::npos,
        "alert {}", signIn ? signIn->dump() : "none");
  if (signIn) answer(*signIn, {"Escape"});

  from = app.uiCount();
  app.action("terminal-command", "[]");
  auto terminal = alertAfter(app, from, "Kelto in your terminal");
  CHECK(terminal && terminal->value("buttons", nlohmann::json()) == nlohmann::json({"Copy activation command", "OK"}),
        "alert {}", terminal ? terminal->dump() : "none");
  if (terminal) answer(*terminal, {"Escape"});
  app.finish();
}

}  // namespace keltomac::gui
