// GUI scenarios of keltomac. Runs inside xvfb-run and dbus-run-session, starts the app once with
// its home and XDG folders in the scenario's own folder and checks what a person would see:
// window titles (xprop), status pages and alerts (the UI log), the fake agents' logs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "fakes/fake_agent.hpp"
#include "support/proc_entries.hpp"
#include "support/process_gone.hpp"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xlib.h>
#undef Status

namespace {

using keltomac::testing::FakeAgent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int failures = 0;
#define CHECK(cond, ...)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      ++failures;                                                                            \
      std::cerr << __FILE__ << ":" << __LINE__ << ": FAILED " #cond ": " << fmt::format(__VA_ARGS__) << "\n"; \
    }                                                                                        \
  } while (0)

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(std::vector<std::string> argv) {
  kelto::CommandOptions opts;
  opts.process.argv = std::move(argv);
  opts.combinedOutput = true;
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  return r ? r->combined : "";
}

int freePort() {
  auto l = kelto::http::listenTCP("127.0.0.1", 0);
  int p = (*l)->port();
  (*l)->close();
  return p;
}

struct Cert {
  std::string certPath, keyPath, pem, fingerprint;
};

// A self-signed certificate for host made by openssl, and its fingerprint as openssl computes it.
Cert makeCert(const std::string& dir, const std::string& name, const std::string& ip) {
  Cert c{dir + "/" + name + ".pem", dir + "/" + name + ".key", "", ""};
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       c.keyPath, "-out", c.certPath, "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:" + ip});
  c.pem = readFile(c.certPath);
  std::string der = dir + "/" + name + ".der";
  run({"openssl", "x509", "-in", c.certPath, "-outform", "der", "-out", der});
  std::string dgst = run({"openssl", "dgst", "-sha256", "-c", der});
  std::string hex = dgst.substr(dgst.rfind(' ') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.fingerprint = hex;
  return c;
}

class App {
 public:
  explicit App(std::string scenario) : dir_(std::string(KELTOMAC_GUI_ROOT) + "/" + scenario) {
    fs::remove_all(dir_);  // this scenario's own folder from an earlier run
    for (const char* sub : {"config/KeltoMac", "state", "data", "cache", "run"}) fs::create_directories(dir_ + "/" + sub);
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
  }
  ~App() {
    if (proc_ && !proc_->poll()) (void)proc_->stop(3s);
  }

  const std::string& dir() const { return dir_; }
  std::string agentDir() const { return dir_ + "/data/Kelto Agent/agent"; }
  std::string defaultsPath() const { return dir_ + "/config/KeltoMac/defaults.json"; }
  std::string browserLog() const { return readFile(dir_ + "/state/Kelto/browser.log"); }
  nlohmann::json defaults() const { return nlohmann::json::parse(readFile(defaultsPath()), nullptr, false); }
  void writeDefaults(const nlohmann::json& j) { std::ofstream(defaultsPath()) << j.dump(); }

  // The environment of a person's session: home and XDG folders in the scenario's folder.
  std::vector<std::string> sessionEnvironment() const {
    return {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache", "XDG_RUNTIME_DIR=" + dir_ + "/run"};
  }
  std::string agentLog() const { return readFile(dir_ + "/state/Kelto/agent.log"); }
  pid_t pid() const { return proc_->pid(); }

  void start(const std::vector<std::string>& extraEnv = {}) {
    std::string out = dir_ + "/app.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    kelto::ProcessOptions opts;
    opts.argv = {KELTOMAC_BIN};
    std::vector<std::string> env = sessionEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.insert(env.end(), {
         // Long enough for a poll to finish before the next one replaces it, also under load.
         "KELTOMAC_UI_LOG=" + dir_ + "/ui.log", "KELTOMAC_HEALTH_INTERVAL_MS=2000", "GDK_BACKEND=x11",
         "GSK_RENDERER=cairo",
         // No GL at all: GDK's probe would load Mesa's driver and unload it before the leak check,
         // which then cannot tell its allocations from ours.
         "GDK_DEBUG=gl-disable", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
         "WEBKIT_DISABLE_COMPOSITING_MODE=1",
         // The web process sandbox cannot reach Xvfb's display inside this container.
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "LSAN_OPTIONS=suppressions=" + std::string(KELTOMAC_LSAN_SUPP) + ":print_suppressions=0",
         "ASAN_OPTIONS=detect_leaks=1"});
    opts.env = kelto::editEnvironment(kelto::currentEnvironment(), env);
    opts.stdoutMode = kelto::StdioMode::kFd;
    opts.stderrMode = kelto::StdioMode::kFd;
    opts.stdoutFd = fd;
    opts.stderrFd = fd;
    auto p = kelto::Process::spawn(opts);
    ::close(fd);
    if (!p) {
      std::cerr << "cannot start keltomac: " << p.error().text() << "\n";
      std::exit(1);
    }
    proc_.emplace(std::move(*p));
  }

  std::vector<nlohmann::json> ui() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(dir_ + "/ui.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // The xid of the last UI-log line of kind t whose text matches the pattern.
  std::optional<unsigned long> uiXID(const std::string& t, const std::string& pattern) const {
    std::optional<unsigned long> found;
    for (const auto& j : ui()) {
      if (j.value("t", "") == t && RE2::FullMatch(j.value("text", ""), pattern)) found = j.value("xid", 0UL);
    }
    return found;
  }
  bool waitUI(const std::string& t, const std::string& pattern, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return uiXID(t, pattern).has_value(); }, limit);
  }
  static std::string title(unsigned long xid) {
    std::string out = run({"xprop", "-id", std::to_string(xid), "_NET_WM_NAME"});
    auto q = out.find('"');
    if (q == std::string::npos) return "";
    return out.substr(q + 1, out.rfind('"') - q - 1);
  }
  bool waitTitle(unsigned long xid, const std::string& want, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return title(xid) == want; }, limit);
  }
  // The page paints a little after it has loaded: retake until the page area shows dark text.
  void screenshot() {
    std::string file = dir_ + "/screen.png";
    eventually([&] {
      run({"import", "-window", "root", file});
      std::string min = run({"convert", file, "-crop", "1200x500+260+260", "-format", "%[min]", "info:"});
      return !min.empty() && std::strtod(min.c_str(), nullptr) < 20000;
    }, 5s);
  }
  std::vector<std::string> windows() const {
    std::istringstream in(run({"xdotool", "search", "--onlyvisible", "--name", "^Kelto Agent"}));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  void action(const std::string& name, const std::string& param) {
    run({"gdbus", "call", "--session", "--dest", "org.kelto.KeltoMac", "--object-path", "/org/kelto/KeltoMac",
         "--method", "org.gtk.Actions.Activate", name, param, "{}"});
  }
  // A close request, as a window manager sends it.
  static void requestClose(unsigned long xid) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, xid, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }
  void terminate() { proc_->terminate(); }
  // Ends within the limit, with the exit status; nullopt when it did not.
  std::optional<kelto::ExitStatus> ended(std::chrono::milliseconds limit) {
    std::optional<kelto::ExitStatus> st;
    eventually([&] { return (st = proc_->poll()).has_value(); }, limit);
    return st;
  }
  void checkCleanExit(std::chrono::milliseconds limit) {
    auto asked = std::chrono::steady_clock::now();
    auto st = ended(limit);
    std::cout << "ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms\n";
    CHECK(st.has_value(), "the app did not end within {} ms", limit.count());
    if (st) CHECK(st->success(), "exit {}; see {}/app.out", st->describe(), dir_);
  }

 private:
  std::string dir_;
  std::optional<kelto::Process> proc_;
};

bool portRefuses(int port) {
  kelto::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  req.options.timeout = 3s;
  return !kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
}

nlohmann::json entry(const std::string& label, const std::string& url, std::optional<std::string> pin = {}) {
  nlohmann::json e = {{"label", label}, {"url", url}};
  if (pin) e["certSHA256"] = *pin;
  return e;
}

const std::string kVersionJSON = R"({"ok":true,"version":"1.4.2","uptime_seconds":5})";

bool reportedFrom(const FakeAgent& fake) {
  for (const auto& r : fake.reports()) {
    if (r.value("userAgent", "").ends_with(" KeltoAgent/" KELTOMAC_VERSION) && r.value("nativeDownloads", false)) {
      return true;
    }
  }
  return false;
}

// Empty defaults: the placeholder window, the setup window that refuses to close, a client id,
// the default control port, and SIGTERM ending the app.
void noAgent() {
  App app("no_agent");
  app.start();
  CHECK(app.waitUI("page", "No agent yet"), "no placeholder page");
  auto xid = app.uiXID("page", "No agent yet");
  if (xid) CHECK(app.waitTitle(*xid, "Kelto Agent — no agent configured"), "title {}", App::title(*xid));
  CHECK(app.waitUI("title", "Welcome to Kelto Agent"), "no setup window");
  if (auto setup = app.uiXID("title", "Welcome to Kelto Agent")) {
    App::requestClose(*setup);
    // Still there once the close request has been handled: a later request is answered after it.
    app.action("close-window", "[]");
    eventually([&] { return app.windows().empty(); }, 1500ms);
    CHECK(App::title(*setup) == "Welcome to Kelto Agent", "setup window closed: {}", App::title(*setup));
  }
  auto id = app.defaults().value("bridgeClientID", "");
  CHECK(RE2::FullMatch(id, "mac-[A-Za-z0-9-]{1,24}-[0-9a-f]{8}"), "bridgeClientID {}", id);
  CHECK(eventually([&] { return app.browserLog().find("18777") != std::string::npos; }, 5s), "log: {}",
        app.browserLog());
  app.screenshot();
  app.terminate();
  app.checkCleanExit(10s);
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
  kelto::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  req.options.timeout = 5s;
  auto res = kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
  CHECK(res && res->status == 501 &&
            nlohmann::json::parse(res->body, nullptr, false).value("error", "") ==
                "the built-in browser is not available in this build yet",
        "control port answer {}", res ? res->body : res.error().text());
  app.screenshot();

  fake.setHealth(FakeAgent::Health::kJSON, R"({"ok":true})");
  CHECK(app.waitTitle(*xid, fmt::format("Kelto Agent — lab v · browser :{}", port)), "{}", App::title(*xid));
  fake.stop();
  CHECK(app.waitTitle(*xid, "Kelto Agent — lab: offline"), "{}", App::title(*xid));

  App::requestClose(*xid);
  app.checkCleanExit(10s);
  CHECK(portRefuses(port), "control port {} still answers", port);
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

// Self-signed agents on one host with their own pins; a wrong pin stays offline.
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
  CHECK(app.waitUI("page", "Agent not reachable"), "no failure page for c");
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

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// This computer's agent: installed from a terminal, upgraded and started by the app, signed in
// for its window, restarted after a crash, stopped at quit.
void localAgent() {
  App app("local_agent");
  const std::string a = app.agentDir();
  kelto::CommandOptions install;
  install.process.argv = {KELTOMAC_DEV_BIN, "install", "--provider", "plimbo", "--key", "K1"};
  install.process.env = kelto::editEnvironment(kelto::currentEnvironment(), app.sessionEnvironment());
  auto installed = kelto::runCommand(kelto::Context::background(), install);
  CHECK(installed && installed->status.success(), "install: {}", installed ? installed->stderrText : "");
  auto config = nlohmann::json::parse(readFile(a + "/config.json"), nullptr, false);
  int port = config.value("port", 0);
  CHECK(port >= 18669 && port < 18719, "port {}", port);
  CHECK(config.value("provider", "") == "openai_compat" && config.value("openai_compat_key", "") == "K1",
        "config {}", config.dump());
  CHECK((fs::status(a + "/config.json").permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write),
        "config.json mode");
  CHECK(run({"cmp", a + "/kelto-agent", fs::path(KELTOMAC_BIN).parent_path().string() + "/kelto-agent"}).empty(),
        "the installed agent differs from the app's copy");
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  CHECK(app.browserLog().ends_with(
            fmt::format("[local-agent] installed {} into {} (port {}, engine plimbo)\n", KELTOMAC_VERSION, a, port)),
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
    kelto::http::ClientRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/health", labPort);
    req.options.timeout = 5s;
    auto res = kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
    CHECK(res && res->status == 503 &&
              nlohmann::json::parse(res->body, nullptr, false).value("error", "") ==
                  "Open this Mac's agent window to use its browser",
          "control port answer {}", res ? res->body : res.error().text());
    ::kill(app.pid(), SIGTERM);
    app.checkCleanExit(15s);
  }
  // Half a gigabyte in the build tree: gone once checked.
  fs::remove(a + "/kelto-agent");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_gui_driver no_agent|health|https_upgrade|pinned|local_agent\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string s = argv[1];
  if (s == "no_agent") noAgent();
  else if (s == "health") health();
  else if (s == "https_upgrade") httpsUpgrade();
  else if (s == "pinned") pinned();
  else if (s == "local_agent") localAgent();
  else return 2;
  std::cout << (failures == 0 ? 1 : 0) << " passed, " << (failures == 0 ? 0 : 1) << " failed\n";
  return failures == 0 ? 0 : 1;
}
