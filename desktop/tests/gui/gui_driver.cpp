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
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "fakes/fake_agent.hpp"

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

  void start() {
    std::string out = dir_ + "/app.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    kelto::ProcessOptions opts;
    opts.argv = {KELTOMAC_BIN};
    opts.env = kelto::editEnvironment(
        kelto::currentEnvironment(),
        {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_STATE_HOME=" + dir_ + "/state",
         "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache", "XDG_RUNTIME_DIR=" + dir_ + "/run",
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_gui_driver no_agent|health|https_upgrade|pinned\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string s = argv[1];
  if (s == "no_agent") noAgent();
  else if (s == "health") health();
  else if (s == "https_upgrade") httpsUpgrade();
  else if (s == "pinned") pinned();
  else return 2;
  std::cout << (failures == 0 ? 1 : 0) << " passed, " << (failures == 0 ? 0 : 1) << " failed\n";
  return failures == 0 ? 0 : 1;
}
