// The GUI scenarios' kit: the app started with its home and XDG folders in the scenario's own
// folder, what a person would see of it (window titles through xprop, status pages, alerts and
// dialogs through the UI log), and the checks that count failures.
#pragma once

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app_paths.hpp"
#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "fakes/fake_agent.hpp"
#include "support/agent_process.hpp"
#include "support/proc_entries.hpp"
#include "support/process_gone.hpp"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xlib.h>
#undef Status

namespace keltomac::gui {

using keltomac::testing::FakeAgent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int failures = 0;
#define CHECK(cond, ...)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      ++failures;                                                                            \
      std::cerr << __FILE__ << ":" << __LINE__ << ": FAILED " #cond ": " << fmt::format(__VA_ARGS__) << "\n"; \
    }                                                                                        \
  } while (0)

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string run(std::vector<std::string> argv) {
  kelto::CommandOptions opts;
  opts.process.argv = std::move(argv);
  opts.combinedOutput = true;
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  return r ? r->combined : "";
}

inline std::string xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run(std::move(args));
}

// The app's exported menus (org.gtk.Menus) as gdbus prints them.
// Only groups the menus link to are asked for: GLib's exporter aborts when a client that asked for
// a group not made yet goes away after the group is made.
inline std::string exportedMenus() {
  std::set<int> known{0};
  std::string out;
  for (int round = 0; round < 10; ++round) {
    out = run({"gdbus", "call", "--session", "--dest", "org.kelto.KeltoMac", "--object-path",
               "/org/kelto/KeltoMac/menus/menubar", "--method", "org.gtk.Menus.Start",
               fmt::format("[{}]", fmt::join(known, ","))});
    const size_t before = known.size();
    re2::StringPiece rest(out);
    int group = 0, menu = 0;
    while (RE2::FindAndConsume(&rest, R"(<\((?:uint32 )?(\d+), (?:uint32 )?(\d+)\)>)", &group, &menu))
      known.insert(group);
    if (known.size() == before) break;
  }
  return out;
}

// Below the ephemeral range, where no client connection can take it before the app binds it.
using kelto::testing::freePort;

struct Cert {
  std::string certPath, keyPath, pem, fingerprint;
};

// A self-signed certificate for host made by openssl, and its fingerprint as openssl computes it.
inline Cert makeCert(const std::string& dir, const std::string& name, const std::string& ip) {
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
  explicit App(std::string scenario) : dir_(keltomac::testing::guiRoot() + "/" + scenario) {
    fs::remove_all(dir_);  // this scenario's own folder from an earlier run
    for (const char* sub : {"config/KeltoMac", "state", "data", "cache", "run", "tmp"}) fs::create_directories(dir_ + "/" + sub);
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
  }
  ~App() {
    if (proc_ && !proc_->poll()) (void)proc_->stop(3s);
  }

  const std::string& dir() const { return dir_; }
  std::string agentDir() const { return dir_ + "/data/Kelto Agent/agent"; }
  std::string tmpDir() const { return dir_ + "/tmp"; }
  // Folders in the app's temporary folder whose names begin with prefix.
  size_t tmpFolders(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmpDir())) n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  }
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

  // program: the app as the build made it, or a copy of its folder.
  void start(const std::vector<std::string>& extraEnv = {},
             const std::string& program = keltomac::testing::appBinary()) {
    std::string out = dir_ + "/app.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    kelto::ProcessOptions opts;
    opts.argv = {program};
    std::vector<std::string> env = sessionEnvironment();
    env.insert(
        env.end(),
        {// Long enough for a poll to finish before the next one replaces it, also under load.
         "KELTOMAC_UI_LOG=" + dir_ + "/ui.log", "KELTOMAC_HEALTH_INTERVAL_MS=2000", "GDK_BACKEND=x11",
         // Downloads and drags make their private folders here, where the test looks.
         "TMPDIR=" + tmpDir(), "GSK_RENDERER=cairo",
         // No GL at all: GDK's probe would load Mesa's driver and unload it before the leak check,
         // which then cannot tell its allocations from ours.
         "GDK_DEBUG=gl-disable", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
         "WEBKIT_DISABLE_COMPOSITING_MODE=1",
         // The web process sandbox cannot reach Xvfb's display inside this container.
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "LSAN_OPTIONS=suppressions=" + keltomac::testing::lsanSuppressions() + ":print_suppressions=0",
         // Without the runtime's hook on __tls_get_addr, as the test command runs everything: the
         // hook now and then records a garbage range for a dynamic TLS block (WebKit's libraries
         // have them), and the leak checker's scan of it crashes at exit.
         "ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0",
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
             keltomac::testing::ubsanSuppressions()});
    // A scenario's own settings win over the defaults above.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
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
  size_t uiCount() const { return ui().size(); }
  // For a failure's message: the titles the app showed and the ends of its own and its
  // local agent's output, which a rerun of the scenario would replace.
  std::string recent() const {
    std::string titles;
    for (const auto& j : ui()) {
      if (j.value("t", "") == "title") titles += "\n  " + j.value("text", "");
    }
    auto tail = [](std::string text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; };
    return fmt::format("titles:{}\napp.out: {}\nagent.log: {}", titles, tail(readFile(dir_ + "/app.out")),
                       tail(agentLog()));
  }
  // The first UI-log line at or after index from of kind t whose text matches; waits for it.
  std::optional<nlohmann::json> uiAfter(size_t from, const std::string& t, const std::string& pattern,
                                        std::chrono::milliseconds limit = 15s) const {
    std::optional<nlohmann::json> found;
    eventually([&] {
      auto lines = ui();
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].value("t", "") == t && RE2::FullMatch(lines[i].value("text", ""), pattern)) {
          found = lines[i];
          return true;
        }
      }
      return false;
    }, limit);
    return found;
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
  // An action's state as gdbus prints it, e.g. "[<false>]" (empty for a stateless action).
  std::string actionState(const std::string& name) const {
    std::string out = run({"gdbus", "call", "--session", "--dest", "org.kelto.KeltoMac", "--object-path",
                           "/org/kelto/KeltoMac", "--method", "org.gtk.Actions.Describe", name});
    auto open = out.rfind('[');
    return open == std::string::npos ? "" : out.substr(open, out.find(']', open) + 1 - open);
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
  // The end of a scenario: a screenshot to look at, then a clean exit on a terminate request.
  void finish() {
    screenshot();
    terminate();
    checkCleanExit(std::chrono::seconds(10));
  }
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

inline bool portRefuses(int port) {
  kelto::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  req.options.timeout = 3s;
  return !kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
}

// How often part occurs in text.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline nlohmann::json entry(const std::string& label, const std::string& url, std::optional<std::string> pin = {}) {
  nlohmann::json e = {{"label", label}, {"url", url}};
  if (pin) e["certSHA256"] = *pin;
  return e;
}

inline const std::string kVersionJSON = R"({"ok":true,"version":"1.4.2","uptime_seconds":5})";

inline bool reportedFrom(const FakeAgent& fake) {
  for (const auto& r : fake.reports()) {
    if (r.value("userAgent", "").ends_with(" KeltoAgent/" KELTOMAC_VERSION) && r.value("nativeDownloads", false)) {
      return true;
    }
  }
  return false;
}

// ---- the mouse, the keys and the fixture pages' reports ----

inline FakeAgent::Answer html(std::string body) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// The first report of kind t at or after index from.
inline std::optional<nlohmann::json> reportAfter(const FakeAgent& fake, size_t from, const std::string& t,
                                                 std::chrono::milliseconds limit = 15s) {
  std::optional<nlohmann::json> found;
  eventually([&] {
    auto all = fake.reports();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].value("t", "") == t) {
        found = all[i];
        return true;
      }
    }
    return false;
  }, limit);
  return found;
}

// A window and where its page's point (0, 0) lies in it, learnt from one press.
struct Page {
  unsigned long xid = 0;
  int dx = 0, dy = 0;
};

// A press at (x, y) of the window. The pointer first goes a little aside: xdotool's --sync waits
// for a movement, which never comes when the pointer is already there.
inline void pressAt(unsigned long xid, int x, int y) {
  xdo({"mousemove", "--window", std::to_string(xid), std::to_string(x + 3), std::to_string(y + 3)});
  xdo({"mousemove", "--sync", "--window", std::to_string(xid), std::to_string(x), std::to_string(y), "click", "1"});
}

inline std::optional<Page> calibrate(const FakeAgent& fake, unsigned long xid, int x = 900, int y = 820,
                                     std::chrono::milliseconds limit = 15s) {
  size_t n = fake.reports().size();
  pressAt(xid, x, y);
  auto r = reportAfter(fake, n, "down", limit);
  if (!r) return std::nullopt;
  return Page{xid, x - r->value("x", 0), y - r->value("y", 0)};
}

// The same, once two presses in a row agree: a pane that is still being laid out moves its page.
inline std::optional<Page> settledCalibrate(const FakeAgent& fake, unsigned long xid, int x, int y) {
  auto last = calibrate(fake, xid, x, y, 5s);
  for (int i = 0; i < 6 && last; ++i) {
    std::this_thread::sleep_for(200ms);
    auto next = calibrate(fake, xid, x, y, 5s);
    if (next && next->dx == last->dx && next->dy == last->dy) return next;
    last = next;
  }
  return last;
}

inline void click(const Page& p, int x, int y) { pressAt(p.xid, x + p.dx, y + p.dy); }

// A dialog is logged before it is mapped: under load the focus, and so the keys, would go to the
// window behind it.
inline void keys(unsigned long xid, const std::vector<std::string>& names, int delayMs = 60) {
  (void)eventually(
      [&] {
        return run({"xwininfo", "-id", std::to_string(xid)}).find("Map State: IsViewable") !=
               std::string::npos;
      },
      5s);
  xdo({"windowfocus", "--sync", std::to_string(xid)});
  std::vector<std::string> args{"key", "--delay", std::to_string(delayMs)};
  args.insert(args.end(), names.begin(), names.end());
  xdo(args);
}

struct Answer {
  int status = 0;
  nlohmann::json body;
};

// One request to the app's control port, as an agent sends it.
inline Answer control(int port, const std::string& token, const std::string& method, const std::string& path,
               const nlohmann::json& body = nullptr, const std::string& conversation = "",
               const std::string& title = "") {
  kelto::http::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  if (!conversation.empty()) req.headers.set("X-Kelto-Conversation", conversation);
  if (!title.empty()) req.headers.set("X-Kelto-Conversation-Title", title);
  req.body = body.dump();
  req.options.timeout = 60s;
  auto res = kelto::http::fetch(kelto::Context::background(), req, 16 << 20);
  if (!res) return {0, {{"error", res.error().text()}}};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

// A text as the one parameter of an action.
inline std::string stringParam(const std::string& text) { return "[<" + nlohmann::json(text).dump() + ">]"; }

inline void type(unsigned long xid, const std::string& text) {
  xdo({"windowfocus", "--sync", std::to_string(xid)});
  xdo({"type", "--delay", "40", text});
}

// The scenarios of the agent web view (web_view_scenarios.cpp).
void navigation();
void trust();
void find();
void fileDrag();
void siteCertificate();
// The app shell's scenarios (shell_scenarios.cpp).
void setup();
void appearance();
void agentsList();
void manageAgents();
void cloudLink();
// The browser pane's scenarios (browser_scenarios.cpp).
void browserTab();
void pane();
void controlAPI();
// The app's updater (update_scenarios.cpp).
void update();
// The browser bridge to agents (bridge_scenarios.cpp).
void bridge();
// The settings window (settings_scenarios.cpp).
void settings();

}  // namespace keltomac::gui
