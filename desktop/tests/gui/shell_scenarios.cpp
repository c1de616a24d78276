// GUI scenarios of the app shell: the first-run setup window installing this computer's agent,
// and the app's appearance carried into an agent page and changed from it.
#include "gui_support.hpp"

namespace keltomac::gui {
namespace {

using Answer = FakeAgent::Answer;

void keys(unsigned long xid, const std::vector<std::string>& names) {
  xdo({"windowfocus", "--sync", std::to_string(xid)});
  std::vector<std::string> args{"key", "--delay", "150"};
  args.insert(args.end(), names.begin(), names.end());
  xdo(args);
  // A list or popover takes a moment to open or close before the next key means anything.
  std::this_thread::sleep_for(400ms);
}

void type(unsigned long xid, const std::string& text) {
  xdo({"windowfocus", "--sync", std::to_string(xid)});
  xdo({"type", "--delay", "40", text});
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
  keys(*xid, {"shift+Tab", "shift+Tab", "space"});
  keys(*xid, {"Tab", "Tab", "Tab", "space"});
  keys(*xid, {"Down", "Down", "Down", "Return"});
  keys(*xid, {"Tab", "Return"});
  CHECK(app.waitUI("setup", "⚠️ Enter the server URL."), "no refusal");
  FakeAgent model("127.0.0.1", FakeAgent::Serve::kPlain);
  type(*xid, model.base(false) + "/v1");
  keys(*xid, {"Tab", "Tab"});
  type(*xid, "fake-1");
  keys(*xid, {"Return"});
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
function report(o) {
  return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(o)});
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

Answer html(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)}; }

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
    }, 20s);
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
  CHECK(stored() == "dark", "stored {}", stored());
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
  CHECK(stored() == "light", "stored {}", stored());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
}

}  // namespace keltomac::gui
