// GUI scenarios of keltomac. Runs inside xvfb-run and dbus-run-session, starts the app once per
// scenario and checks what a person would see: window titles, status pages and alerts, the fake
// agents' logs.
#include "app_paths.hpp"
#include "gui_support.hpp"

namespace {

using namespace keltomac::gui;

// Empty defaults: the placeholder window, the setup window that refuses to close, the menubar, a
// client id, the default control port, and SIGTERM ending the app.
void noAgent() {
  App app("no_agent");
  app.start();
  CHECK(app.waitUI("page", "No agent yet"), "no placeholder page");
  auto xid = app.uiXID("page", "No agent yet");
  if (xid) CHECK(app.waitTitle(*xid, "Kelto Agent — no agent configured"), "title {}", App::title(*xid));
  CHECK(app.waitUI("title", "Welcome to Kelto Agent"), "no setup window");
  if (auto setup = app.uiXID("title", "Welcome to Kelto Agent")) {
    App::requestClose(*setup);
    // Still there once the close request has been handled: a later request (one that changes
    // nothing) is answered after it.
    app.action("switch-agent", "[<9>]");
    CHECK(App::title(*setup) == "Welcome to Kelto Agent", "setup window closed: {}", App::title(*setup));
  }
  // The menubar's menus; with no agent, the Agents menu says so.
  std::string menus = exportedMenus();
  for (const char* title : {"'Kelto Agent'", "'Edit'", "'Agents'", "'View'", "'Window'", "'No agent configured'",
                            "'Set Up Local Agent…'"}) {
    CHECK(menus.find(title) != std::string::npos, "no {} in {}", title, menus);
  }
  auto id = app.defaults().value("bridgeClientID", "");
  CHECK(RE2::FullMatch(id, "mac-[A-Za-z0-9-]{1,24}-[0-9a-f]{8}"), "bridgeClientID {}", id);
  CHECK(eventually([&] { return app.browserLog().find("18777") != std::string::npos; }, 5s), "log: {}",
        app.browserLog());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
}

// The control port's answer to GET /health as "<status> <error text>", or why there was none;
// with the app's token when one is given.
std::string controlHealth(int port, const std::string& token = "") {
  kelto::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.options.timeout = 5s;
  auto res = kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
  if (!res) return res.error().text();
  return fmt::format("{} {}", res->status, nlohmann::json::parse(res->body, nullptr, false).value("error", ""));
}

// A plain agent: health titles, the page contract, the control port, offline, and closing the
// last window ending the app.
void health() {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  App app("health");
  int port = freePort();
  app.writeDefaults({{"controlPort", port}, {"agents", {entry("lab", fake.base(false) + "/ui/")}}});
  app.start();
  const std::string titled = fmt::format("Kelto Agent — lab v1.4.2 · browser :{}", port);
  // The deadlines here bound a hang; how fast it really is, bench/desktop_startup measures.
  CHECK(app.waitUI("title", titled, 20s), "no version title");
  auto xid = app.uiXID("title", titled);
  if (!xid) return;
  CHECK(app.waitTitle(*xid, titled, 1s), "xprop title {}", App::title(*xid));
  CHECK(eventually([&] { return reportedFrom(fake); }, 15s), "page report: {}", nlohmann::json(fake.reports()).dump());
  CHECK(app.browserLog().find(fmt::format("[control] browser control API on http://127.0.0.1:{}", port)) !=
            std::string::npos,
        "log: {}", app.browserLog());
  // Only a caller holding this launch's token is served.
  const std::string tokenPath = app.dir() + "/run/keltomac/control-token";
  const std::string token = readFile(tokenPath);
  CHECK(RE2::FullMatch(token, "[0-9a-f]{64}"), "token {}", token);
  CHECK((fs::status(tokenPath).permissions() & fs::perms::all) ==
            (fs::perms::owner_read | fs::perms::owner_write),
        "token file mode");
  const std::string refused = controlHealth(port);
  CHECK(refused == "401 control token required", "control port answer {}", refused);
  const std::string control = controlHealth(port, token);
  CHECK(control == "200 ", "control port answer {}", control);
  app.screenshot();

  fake.setHealth(FakeAgent::Health::kJSON, R"({"ok":true})");
  CHECK(app.waitTitle(*xid, fmt::format("Kelto Agent — lab v · browser :{}", port)), "{}", App::title(*xid));
  fake.stop();
  CHECK(app.waitTitle(*xid, "Kelto Agent — lab: offline"), "{}", App::title(*xid));

  App::requestClose(*xid);
  app.checkCleanExit(10s);
  CHECK(portRefuses(port), "control port {} still answers", port);
  CHECK(!fs::exists(tokenPath), "token file left after quit");
}

// An agent whose health moves to https with this computer's agent certificate.
void httpsUpgrade() {
  App app("https_upgrade");
  fs::create_directories(app.agentDir() + "/tls");
  Cert cert = makeCert(app.agentDir() + "/tls", "cert", "127.0.0.1");
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kBoth, cert.certPath, cert.keyPath);
  fake.setHealth(FakeAgent::Health::kRedirect, kVersionJSON, fake.base(true));
  int port = freePort();
  app.writeDefaults({{"controlPort", port}, {"agents", {entry("lab", fake.base(false) + "/ui/")}}});
  app.start();
  const std::string upgraded = fake.base(true) + "/ui/";
  CHECK(eventually([&] {
          auto d = app.defaults();
          return d.is_object() && d.contains("agents") && d["agents"][0].value("url", "") == upgraded;
        }, 15s),
        "stored: {}", app.defaults().dump());
  // The line follows the stored address.
  CHECK(eventually([&] {
          return app.browserLog().find("[trust] 127.0.0.1 moved to HTTPS — entry upgraded") != std::string::npos;
        }, 5s),
        "log: {}", app.browserLog());
  const std::string titled = fmt::format("Kelto Agent — lab v1.4.2 · browser :{}", port);
  CHECK(app.waitUI("title", titled), "no title for the https window");
  CHECK(eventually([&] {
          for (const auto& r : fake.reports()) {
            if (r.value("tls", false) && r.value("href", "") == upgraded) return true;
          }
          return false;
        }, 15s),
        "no page over https: {}", nlohmann::json(fake.reports()).dump());
  CHECK(eventually([&] { return app.windows().size() == 1; }, 5s), "windows: {}", app.windows().size());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
}

// Self-signed agents on one host with their own pins; a wrong pin is offline and asks again.
void pinned() {
  App app("pinned");
  std::string certs = app.dir() + "/certs";
  fs::create_directories(certs);
  Cert a = makeCert(certs, "a", "127.0.0.2"), b = makeCert(certs, "b", "127.0.0.2"), c = makeCert(certs, "c", "127.0.0.2");
  FakeAgent fa("127.0.0.2", FakeAgent::Serve::kTLS, a.certPath, a.keyPath);
  FakeAgent fb("127.0.0.2", FakeAgent::Serve::kTLS, b.certPath, b.keyPath);
  FakeAgent fc("127.0.0.2", FakeAgent::Serve::kTLS, c.certPath, c.keyPath);
  for (auto* f : {&fa, &fb, &fc}) f->setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  int port = freePort();
  app.writeDefaults({{"controlPort", port},
                     {"agents",
                      {entry("a", fa.base(true) + "/ui/", a.fingerprint), entry("b", fb.base(true) + "/ui/", b.fingerprint),
                       entry("c", fc.base(true) + "/ui/", a.fingerprint)}}});
  app.start();
  for (auto [label, fake] : {std::pair{"a", &fa}, std::pair{"b", &fb}}) {
    if (std::string(label) == "b") app.action("switch-agent", "[<1>]");
    const std::string titled = fmt::format("Kelto Agent — {} v1.4.2 · browser :{}", label, port);
    CHECK(app.waitUI("title", titled), "no title for {}", label);
    CHECK(eventually([&] { return reportedFrom(*fake); }, 15s), "no page from {}", label);
  }
  app.action("switch-agent", "[<2>]");
  CHECK(app.waitUI("title", "Kelto Agent — c: offline"), "c is not offline");
  CHECK(app.waitUI("alert", "This agent's certificate has changed"), "no question for c");
  CHECK(fc.reports().empty(), "c's page loaded");
  CHECK(eventually([&] { return app.windows().size() == 3; }, 5s), "windows: {}", app.windows().size());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
}

// The pids of the app log's "started pid" lines, in order.
std::vector<pid_t> startedPids(const std::string& log) {
  std::vector<pid_t> out;
  re2::StringPiece in(log);
  int pid = 0;
  while (RE2::FindAndConsume(&in, R"(\[local-agent\] started pid (\d+) on )", &pid)) out.push_back(pid);
  return out;
}

// This computer's agent: installed from a terminal, upgraded and started by the app, signed in
// for its window, restarted after a crash, stopped at quit.
void localAgent() {
  App app("local_agent");
  const std::string a = app.agentDir();
  kelto::CommandOptions install;
  install.process.argv = {keltomac::testing::devBinary(), "install", "--provider", "plimbo", "--key", "K1"};
  install.process.env = kelto::editEnvironment(kelto::currentEnvironment(), app.sessionEnvironment());
  auto installed = kelto::runCommand(kelto::Context::background(), install);
  CHECK(installed && installed->status.success(), "install: {}", installed ? installed->stderrText : "");
  CHECK(installed->stdoutText.starts_with("installed the agent in " + a + " (provider plimbo)\n"), "install said: {}",
        installed->stdoutText);
  auto config = nlohmann::json::parse(readFile(a + "/config.json"), nullptr, false);
  int port = config.value("port", 0);
  CHECK(port >= 18669 && port < 18719, "port {}", port);
  CHECK(config.value("provider", "") == "openai_compat" && config.value("openai_compat_key", "") == "K1",
        "config {}", config.dump());
  CHECK((fs::status(a + "/config.json").permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write),
        "config.json mode");
  const std::string carried = fs::path(keltomac::testing::appBinary()).parent_path().string() + "/kelto-agent";
  CHECK(run({"cmp", a + "/kelto-agent", carried}).empty(), "the installed agent differs from the app's copy");
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  CHECK(app.browserLog().find(fmt::format("[local-agent] installed {} into {} (port {}, engine plimbo)\n",
                                          KELTOMAC_VERSION, a, port)) != std::string::npos,
        "log: {}", app.browserLog());

  // An older agent is upgraded from the app's copy before it starts.
  fs::remove(a + "/kelto-agent");
  std::ofstream(a + "/kelto-agent") << "#!/bin/sh\necho 0.0.1\n";
  fs::permissions(a + "/kelto-agent", fs::perms::owner_all);
  int controlPort = freePort();
  auto defaults = app.defaults();
  defaults["controlPort"] = controlPort;
  app.writeDefaults(defaults);
  app.start({"ANTHROPIC_API_KEY=sk-from-the-shell", "KELTO_DEMO=1"});

  CHECK(app.waitUI("page", "Starting the local agent…", 20s), "no starting page");
  CHECK(eventually([&] { return app.browserLog().find("[local-agent] healthy on " + base) != std::string::npos; }, 40s),
        "log: {}", app.browserLog());
  std::string log = app.browserLog();
  size_t upgraded = log.find("[local-agent] upgraded agent 0.0.1 → " KELTOMAC_VERSION " from the app bundle\n");
  CHECK(upgraded != std::string::npos && upgraded < log.find("[local-agent] started pid "), "log: {}", log);
  auto pids = startedPids(log);
  CHECK(pids.size() == 1, "log: {}", log);
  if (pids.size() != 1) return;
  pid_t first = pids[0];
  CHECK(log.find(fmt::format("[local-agent] started pid {} on {}\n", first, base)) != std::string::npos, "log: {}", log);
  CHECK(kelto::testing::procEntries(first, "cmdline") == (std::vector<std::string>{a + "/kelto-agent", "--standalone"}), "cmdline");
  CHECK(fs::read_symlink(fmt::format("/proc/{}/cwd", first)) == a, "cwd");
  auto env = kelto::testing::procEntries(first, "environ");
  auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  CHECK(has("KELTO_DATA_DIR=" + a) && has("KELTO_MODE=standalone") &&
            has(fmt::format("KELTO_PARENT_PID={}", app.pid())),
        "environment {}", fmt::join(env, " "));
  for (const auto& kv : env) {
    CHECK(!kv.starts_with("ANTHROPIC_API_KEY=") && !kv.starts_with("KELTO_DEMO="), "{} reached the agent", kv);
    if (kv.starts_with("KELTO_HOST_NAME=")) CHECK(kv.size() > 16, "empty host name");
  }

  // The window signs in and shows the agent's page, titled from its health.
  const std::string titled =
      fmt::format("Kelto Agent — Local agent (this Mac) v{} · browser :{}", KELTOMAC_VERSION, controlPort);
  CHECK(app.waitUI("title", RE2::QuoteMeta(titled), 20s), "no title {}", titled);
  CHECK(app.waitUI("load", RE2::QuoteMeta(base + "/ui/"), 20s), "the agent page did not load");
  std::string cookies = app.dir() + "/data/KeltoMac/webkit/cookies.sqlite";
  std::string zkui;
  CHECK(eventually([&] {
          zkui = run({"sqlite3", cookies, "select value from moz_cookies where name = 'zkui'"});
          while (!zkui.empty() && zkui.back() == '\n') zkui.pop_back();
          return !zkui.empty();
        }, 10s),
        "no zkui cookie in {}", cookies);
  auto sessions = nlohmann::json::parse(readFile(a + "/webui_sessions.json"), nullptr, false);
  CHECK(sessions.is_object() && sessions.contains(kelto::sha256Hex(zkui)), "cookie {} sessions {}", zkui,
        sessions.dump());
  app.screenshot();

  // A crash: the failure line, then a new start about two seconds later.
  ::kill(first, SIGKILL);
  CHECK(eventually([&] {
          return app.browserLog().find("[local-agent] exited with status 9 — restart 1/5\n") != std::string::npos;
        }, 10s),
        "log: {}", app.browserLog());
  auto crashed = std::chrono::steady_clock::now();
  CHECK(eventually([&] { return startedPids(app.browserLog()).size() == 2; }, 10s), "log: {}", app.browserLog());
  auto gap = std::chrono::steady_clock::now() - crashed;
  CHECK(gap > 1s && gap < 5s, "restarted after {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
  pids = startedPids(app.browserLog());
  pid_t second = pids.size() == 2 ? pids[1] : first;
  CHECK(second != first, "the same pid");
  CHECK(eventually([&] { return count(app.browserLog(), "[local-agent] healthy on ") == 2; }, 40s), "log: {}",
        app.browserLog());
  CHECK(count(app.agentLog(), "[network] web UI listening") == 2, "agent.log: {}", app.agentLog());

  // The local agent's actions, as the menu will call them.
  app.action("stop-local", "[]");
  CHECK(app.waitUI("page", "Local agent is stopped"), "no stopped page");
  CHECK(count(app.browserLog(), "[local-agent] stopped\n") == 1, "log: {}", app.browserLog());
  CHECK(kelto::testing::processGone(second), "agent {} still runs after the stop", second);
  app.action("start-local", "[]");
  CHECK(eventually([&] { return count(app.browserLog(), "[local-agent] healthy on ") == 3; }, 40s), "log: {}",
        app.browserLog());
  pids = startedPids(app.browserLog());
  pid_t third = pids.back();

  // Quitting stops the agent with a terminate request.
  ::kill(app.pid(), SIGTERM);
  app.checkCleanExit(15s);
  CHECK(count(app.browserLog(), "[local-agent] stopped\n") == 2, "log: {}", app.browserLog());
  CHECK(kelto::testing::processGone(third), "agent {} still runs", third);
  CHECK(count(app.agentLog(), "[kelto-agent] stopped") == 2, "agent.log: {}", app.agentLog());
  CHECK(count(app.agentLog(), "[network] web UI listening") == 3, "agent.log: {}", app.agentLog());

  // With this computer's agent installed but only another agent's window open, the control port
  // has no window of its own agent to drive a browser in.
  {
    FakeAgent lab("127.0.0.1", FakeAgent::Serve::kPlain);
    lab.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
    int labPort = freePort();
    auto d = app.defaults();
    d["controlPort"] = labPort;
    d["agents"] = nlohmann::json::array({entry("lab", lab.base(false) + "/ui/")});
    d["activeAgent"] = 0;
    app.writeDefaults(d);
    app.start();
    const std::string labTitle = fmt::format("Kelto Agent — lab v1.4.2 · browser :{}", labPort);
    CHECK(app.waitUI("title", RE2::QuoteMeta(labTitle), 20s), "no title {}", labTitle);
    const std::string control = controlHealth(labPort, readFile(app.dir() + "/run/keltomac/control-token"));
    CHECK(control == "503 Open this Mac's agent window to use its browser", "control port answer {}", control);
    ::kill(app.pid(), SIGTERM);
    app.checkCleanExit(15s);
  }
  // Half a gigabyte in the build tree: gone once checked.
  fs::remove(a + "/kelto-agent");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_gui_driver no_agent|health|https_upgrade|pinned|local_agent|navigation|trust|find|"
                 "file_drag|site_certificate|browser_tab|pane|control|setup|appearance|agents_list|"
                 "manage_agents|cloud_link|update|bridge|settings\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string s = argv[1];
  if (s == "no_agent") noAgent();
  else if (s == "health") health();
  else if (s == "https_upgrade") httpsUpgrade();
  else if (s == "pinned") pinned();
  else if (s == "local_agent") localAgent();
  else if (s == "navigation") navigation();
  else if (s == "trust") trust();
  else if (s == "find") find();
  else if (s == "file_drag") fileDrag();
  else if (s == "site_certificate") siteCertificate();
  else if (s == "browser_tab") browserTab();
  else if (s == "pane") pane();
  else if (s == "control") controlAPI();
  else if (s == "setup") setup();
  else if (s == "appearance") appearance();
  else if (s == "agents_list") agentsList();
  else if (s == "manage_agents") manageAgents();
  else if (s == "cloud_link") cloudLink();
  else if (s == "update") update();
  else if (s == "bridge") bridge();
  else if (s == "settings") settings();
  else return 2;
  std::cout << (failures == 0 ? 1 : 0) << " passed, " << (failures == 0 ? 0 : 1) << " failed\n";
  return failures == 0 ? 0 : 1;
}
