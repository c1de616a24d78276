// The settings window in a copy of the app folder with a fake Chrome payload and this computer's
// agent: one window on its sections, the Chrome page's status runs and answers, the tab limit
// stepped into an open pane, a saved approval forgotten, and the pause at quit, bounded.
#include <unistd.h>

#include "app_paths.hpp"
#include "gui_support.hpp"

namespace keltomac::gui {

namespace {

// What the fake manage script ran: each line {"t": unix ms, "argv": [script, command]}.
std::vector<nlohmann::json> scriptRuns(const std::string& log) {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

size_t commands(const std::vector<nlohmann::json>& runs, const std::string& command) {
  size_t n = 0;
  for (const auto& r : runs) n += r["argv"].size() == 2 && r["argv"][1] == command ? 1 : 0;
  return n;
}

nlohmann::json approval(const std::string& host, double from, double until) {
  return {{"origin", {{"host", host}, {"port", 443}}},
          {"fingerprint", std::string(64, host[0] == 'a' ? 'A' : 'B')},
          {"subject", host},
          {"validFrom", from},
          {"validUntil", until}};
}

}  // namespace

void settings() {
  App app("settings");
  const std::string folder = app.dir() + "/apps/KeltoMac.app";
  const std::string bridge = folder + "/Resources/chrome-bridge";
  fs::create_directories(bridge + "/src");
  fs::create_directories(bridge + "/runtime/bin");
  const std::string built = keltomac::testing::appBinary();
  if (::link(built.c_str(), (folder + "/keltomac").c_str()) != 0) fs::copy_file(built, folder + "/keltomac");
  fs::create_symlink(run({"sh", "-c", "command -v node | tr -d '\\n'"}), bridge + "/runtime/bin/node");
  const std::string script = bridge + "/src/manage.js";
  const std::string ran = app.dir() + "/manage.log";
  const std::string planFile = app.dir() + "/plan.json";
  std::ofstream(script) << "const fs = require('fs');\n"
                           "fs.appendFileSync('" << ran << "', JSON.stringify({t: Date.now(), argv: process.argv.slice(1)}) + '\\n');\n"
                           "let plan = {};\n"
                           "try { plan = JSON.parse(fs.readFileSync('" << planFile << "', 'utf8')); } catch (e) {}\n"
                           "const p = plan[process.argv[2]] || plan['*'] || {};\n"
                           "if (p.sleep) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, p.sleep * 1000);\n"
                           "if (p.out !== undefined) process.stdout.write(p.out);\n"
                           "process.exitCode = p.exit || 0;\n";
  nlohmann::json snapshot = {{"installed", true}, {"enabled", true}, {"desired", true}, {"owned", true},
                             {"legacy", false}, {"conflict", false}, {"version", "1.0.0"},
                             {"extensionPath", bridge + "/extension"},
                             {"profiles", nlohmann::json::array({{{"profileId", "p1"}, {"name", "Work"}, {"busy", false}}})},
                             {"scope", "projects"}};
  auto plan = [&](const nlohmann::json& status) {
    std::ofstream(planFile) << nlohmann::json{{"status", status}, {"resume", {{"out", snapshot.dump()}}},
                                              {"pause", {{"sleep", 60}}}}
                                   .dump();
  };
  plan({{"out", snapshot.dump()}});

  kelto::CommandOptions install;
  install.process.argv = {keltomac::testing::devBinary(), "install", "--provider", "plimbo", "--key", "K1"};
  install.process.env = kelto::editEnvironment(kelto::currentEnvironment(), app.sessionEnvironment());
  auto installed = kelto::runCommand(kelto::Context::background(), install);
  CHECK(installed && installed->status.success(), "install: {}", installed ? installed->stderrText : "");
  int controlPort = freePort();
  auto d = app.defaults();
  d["controlPort"] = controlPort;
  double now = static_cast<double>(std::time(nullptr)) - 978307200;
  d["kelto.browser.certificateApprovals.v1"] = {approval("a.test", now - 86400, now + 86400 * 30),
                                                approval("b.test", now - 86400 * 60, now - 86400)};
  app.writeDefaults(d);
  app.start({}, folder + "/keltomac");
  const std::string base = fmt::format("http://127.0.0.1:{}", nlohmann::json::parse(readFile(app.agentDir() + "/config.json"))
                                                                 .value("port", 0));
  CHECK(eventually([&] { return app.browserLog().find("[local-agent] healthy on " + base) != std::string::npos; }, 60s),
        "log: {}", app.browserLog());

  // 1. One window of 850 × 750 on Appearance; Chrome in the same window.
  app.action("settings", stringParam(""));
  CHECK(app.waitUI("title", "Kelto Settings"), "no settings window");
  auto xid = app.uiXID("title", "Kelto Settings");
  CHECK(app.waitUI("settings", "shown"), "no section shown");
  if (xid) {
    std::string geometry = run({"xdotool", "getwindowgeometry", std::to_string(*xid)});
    CHECK(geometry.find("Geometry: 850x750") != std::string::npos, "geometry {}", geometry);
  }
  size_t at = app.uiCount();
  app.action("settings", stringParam("Chrome"));
  auto chrome = app.uiAfter(at, "settings", "shown");
  CHECK(chrome && chrome->value("section", "") == "Chrome" && xid && chrome->value("xid", 0UL) == *xid,
        "Chrome shown in {}", chrome ? chrome->dump() : "nothing");
  std::string windows = run({"xdotool", "search", "--name", "^Kelto Settings$"});
  CHECK(count(windows, "\n") == 1, "settings windows: {}", windows);

  // 2. A status every 3 s while the page is shown, with exactly the script and the command.
  CHECK(eventually([&] { return commands(scriptRuns(ran), "status") >= 3; }, 30s), "runs: {}", readFile(ran));
  auto runs = scriptRuns(ran);
  for (const auto& r : runs) {
    if (r["argv"][1] == "status") CHECK(r["argv"] == nlohmann::json({script, "status"}), "argv {}", r.dump());
  }
  std::vector<long long> ticks;
  for (const auto& r : runs) {
    if (r["argv"][1] == "status") ticks.push_back(r.value("t", 0LL));
  }
  for (size_t i = 1; i < ticks.size(); ++i) std::cout << "status " << i << " after " << ticks[i] - ticks[i - 1] << " ms\n";
  CHECK(app.waitUI("settings", "On · ready for profiles you connect · 1 profile\\(s\\)"), "the page's state");

  // 3. The script's answers, each as its message line.
  struct AnswerCase {
    nlohmann::json status;
    std::string message;
  };
  for (const auto& c : std::vector<AnswerCase>{
           {{{"out", R"({"error":"boom"})"}}, "boom"},
           {{{"out", snapshot.dump()}, {"exit", 1}}, "Chrome settings did not finish. The connection remains blocked "
                                                      "until it is enabled successfully."},
           {{{"out", "not json"}}, "Chrome settings could not be opened. Try restarting Kelto."},
       }) {
    at = app.uiCount();
    plan(c.status);
    CHECK(app.uiAfter(at, "settings", RE2::QuoteMeta(c.message), 20s).has_value(), "no message {}", c.message);
  }
  // Without its payload nothing runs, and the page says why.
  fs::rename(script, script + ".away");
  at = app.uiCount();
  CHECK(app.uiAfter(at, "settings",
                    RE2::QuoteMeta("This build has no bundled Chrome connection. Update Kelto to use Chrome settings."),
                    20s)
            .has_value(),
        "no missing-payload message");
  size_t before = scriptRuns(ran).size();
  std::this_thread::sleep_for(4s);  // more than one tick: nothing may run meanwhile
  CHECK(scriptRuns(ran).size() == before, "the script ran without its payload");
  fs::rename(script + ".away", script);
  plan({{"out", snapshot.dump()}});

  // 5. The tab limit: 10 while unset and nothing written; one step up writes 11, which an open
  // pane's status line shows at once.
  const std::string token = readFile(app.dir() + "/run/keltomac/control-token");
  auto tab = control(controlPort, token, "POST", "/session", {{"url", "about:blank"}}, "c1", "Alpha");
  CHECK(tab.status == 200, "tab: {} {}", tab.status, tab.body.dump());
  app.action("toggle-browser-pane", "[]");
  CHECK(app.waitUI("status", ".*agent tabs 1/10.*"), "pane status before");
  at = app.uiCount();
  app.action("settings", stringParam("Tabs"));
  auto shownLimit = app.uiAfter(at, "settings", "10");
  CHECK(shownLimit && shownLimit->value("section", "") == "Tabs", "limit shown {}", shownLimit ? shownLimit->dump() : "");
  CHECK(!app.defaults().contains("maxAgentTabs"), "written without a step: {}", app.defaults().dump());
  // A press while the section is still being laid out can miss the button: the places are asked
  // for again and the press repeated, at most three times.
  bool stepped = false;
  for (int attempt = 0; attempt < 3 && !stepped && xid; ++attempt) {
    at = app.uiCount();
    app.action("settings-controls", "[]");
    auto controls = app.uiAfter(at, "controls", ".*");
    if (!controls) continue;
    auto p = controls->value("at", nlohmann::json::object()).value("Tabs up", nlohmann::json::array({0, 0}));
    pressAt(*xid, static_cast<int>(p[0].get<double>()), static_cast<int>(p[1].get<double>()));
    stepped = app.uiAfter(at, "settings", "1[1-9]|[2-9][0-9]", 5s).has_value();
  }
  CHECK(stepped, "no step");
  // A press whose release is handled after the button's repeat delay (a slow frame under load)
  // steps on, so the pane is checked against the value once it has settled.
  int settled = 0;
  auto since = std::chrono::steady_clock::now();
  CHECK(eventually([&] {
          int v = app.defaults().value("maxAgentTabs", 0);
          auto now = std::chrono::steady_clock::now();
          if (v != settled) {
            settled = v;
            since = now;
          }
          return v >= 11 && now - since > 1s;
        }, 10s),
        "defaults {}", app.defaults().dump());
  auto lastStatus = [&] {
    std::string text;
    for (const auto& j : app.ui()) {
      if (j.value("t", "") == "status") text = j.value("text", "");
    }
    return text;
  };
  CHECK(app.waitUI("status", ".*agent tabs 1/" + std::to_string(settled) + " .*"), "pane status after, limit {}: {}",
        settled, lastStatus());

  // 6. Certificates: two cards in address order, the expired one's date in the error colour;
  // Forget removes its record.
  at = app.uiCount();
  app.action("settings", stringParam("Certificates"));
  auto first = app.uiAfter(at, "settings", RE2::QuoteMeta("https://a.test:443"));
  auto second = app.uiAfter(at, "settings", RE2::QuoteMeta("https://b.test:443"));
  CHECK(first && !first->value("error", true), "a.test: {}", first ? first->dump() : "");
  CHECK(second && second->value("error", false), "b.test: {}", second ? second->dump() : "");
  if (xid) {
    app.screenshot();
    run({"cp", app.dir() + "/screen.png", app.dir() + "/certificates.png"});
  }
  at = app.uiCount();
  app.action("settings-controls", "[]");
  auto controls = app.uiAfter(at, "controls", ".*");
  if (controls && xid) {
    auto p = controls->value("at", nlohmann::json::object()).value("Forget https://b.test:443", nlohmann::json::array({0, 0}));
    pressAt(*xid, static_cast<int>(p[0].get<double>()), static_cast<int>(p[1].get<double>()));
  }
  CHECK(eventually([&] { return app.defaults()["kelto.browser.certificateApprovals.v1"].size() == 1; }, 10s),
        "approvals {}", app.defaults().dump());

  // 4. Quitting with the connection on: "pause" runs before the agent is stopped, and a pause
  // that never ends holds the quit about 10 s, not 60.
  auto asked = std::chrono::steady_clock::now();
  ::kill(app.pid(), SIGTERM);
  app.checkCleanExit(45s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::cout << "quit took " << took.count() << " ms\n";
  CHECK(took > 9s, "the pause was not waited for: {} ms", took.count());
  std::string log = app.browserLog();
  size_t paused = log.find("[chrome] pause did not finish in 10 s\n");
  size_t stopped = log.find("[local-agent] stopped\n");
  CHECK(paused != std::string::npos && stopped != std::string::npos && paused < stopped, "log: {}", log);
  CHECK(commands(scriptRuns(ran), "pause") == 1, "runs: {}", readFile(ran));
  CHECK(count(app.agentLog(), "[kelto-agent] stopped") == 1, "agent.log: {}", app.agentLog());
  // Half a gigabyte in the build tree, and a link that would keep an old build alive: gone.
  fs::remove(app.agentDir() + "/kelto-agent");
  fs::remove(folder + "/keltomac");
}

}  // namespace keltomac::gui
