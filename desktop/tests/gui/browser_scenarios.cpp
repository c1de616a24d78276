// GUI scenarios of the browser pane: its tab loading fixture sites on 127.0.0.3 with the tab's
// user agent, keeping local files out, saving attachments, asking about a self-signed site on
// 127.0.0.2 (openssl s_server), showing a page's confirm, and the agent cursor.
#include <sys/stat.h>

#include "gui_support.hpp"

namespace keltomac::gui {
namespace {

// Fixture pages report presses and their loads to their own site's /report.
const std::string kReportScript = R"(<script>
function report(o) {
  return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(o)});
}
document.addEventListener('mousedown', e => report({t: 'down', x: e.clientX, y: e.clientY}), true);
window.addEventListener('load', () => report({t: 'loaded', href: location.href}));
</script>)";

const std::string kRows = R"(<style>
body { margin: 0; font: 16px sans-serif; }
.row { display: block; box-sizing: border-box; height: 60px; width: 100%; margin: 0; border: 0; text-align: left; }
</style>)";
constexpr int kRow = 60;
int rowY(int i) { return kRow * i + kRow / 2; }

// A served request of path, once there is one.
std::optional<FakeAgent::Logged> served(const FakeAgent& fake, const std::string& path,
                                        std::chrono::milliseconds limit = 15s) {
  std::optional<FakeAgent::Logged> found;
  eventually([&] {
    for (const auto& r : fake.requests()) {
      if (r.path == path) found = r;
    }
    return found.has_value();
  }, limit);
  return found;
}

// The folders and files under dir, as "mode name" lines in name order.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string name = fs::relative(it->path(), dir).string();
    found.emplace_back(name, fmt::format("{:o} {}", st.st_mode & 0777, name));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [_, line] : found) out.push_back(std::move(line));
  return out;
}

// The red, green and blue of one pixel of the last screenshot.
std::optional<std::array<int, 3>> pixel(const std::string& png, int x, int y) {
  std::string out = run({"convert", png, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"});
  std::array<int, 3> rgb{};
  if (!RE2::PartialMatch(out, R"(\((\d+),(\d+),(\d+))", &rgb[0], &rgb[1], &rgb[2])) return std::nullopt;
  return rgb;
}

std::pair<int, int> windowOrigin(unsigned long xid) {
  std::string g = xdo({"getwindowgeometry", std::to_string(xid)});
  int x = 0, y = 0;
  RE2::PartialMatch(g, R"(Position: (\d+),(\d+))", &x, &y);
  return {x, y};
}

class SServer {
 public:
  SServer(const std::string& dir, const Cert& cert, int port) : out_(dir + "/s_server.out") {
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    kelto::ProcessOptions opts;
    opts.argv = {"openssl", "s_server", "-WWW", "-accept", fmt::format("127.0.0.2:{}", port), "-cert", cert.certPath,
                 "-key", cert.keyPath};
    opts.dir = dir;
    opts.stdoutMode = kelto::StdioMode::kFd;
    opts.stderrMode = kelto::StdioMode::kFd;
    opts.stdoutFd = fd;
    opts.stderrFd = fd;
    auto p = kelto::Process::spawn(opts);
    ::close(fd);
    if (p) proc_.emplace(std::move(*p));
    eventually([&] { return readFile(out_).find("ACCEPT") != std::string::npos; }, 10s);
  }
  ~SServer() {
    if (proc_ && !proc_->poll()) (void)proc_->stop(3s);
  }
  // The files it served, one "FILE:name" line each.
  size_t gets() const { return count(readFile(out_), "FILE:"); }

 private:
  std::string out_;
  std::optional<kelto::Process> proc_;
};

}  // namespace

// An agent page whose links open fixture sites in the pane's tab.
void browserTab() {
  App app("browser_tab");
  std::string certs = app.dir() + "/certs";
  fs::create_directories(certs + "/site");
  Cert self = makeCert(certs, "self", "127.0.0.2");
  std::ofstream(certs + "/site/index.html") << "<!doctype html><title>Self</title><p>self-signed</p>";
  int sPort = freePort();
  SServer sserver(certs + "/site", self, sPort);

  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  FakeAgent site("127.0.0.3", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  const std::string s = site.base(false);
  const std::string selfSigned = fmt::format("https://127.0.0.2:{}/index.html", sPort);
  agent.setRoute("/ui/links", html("<!doctype html><html><head>" + kRows + "</head><body>" +
                                   "<a class=row href=\"" + s + "/page.html\">page</a>" +
                                   "<a class=row href=\"" + s + "/att\">attachment</a>" +
                                   "<a class=row href=\"" + s + "/missing\">missing</a>" +
                                   "<a class=row href=\"" + selfSigned + "\">self-signed</a>" +
                                   "<a class=row href=\"" + s + "/confirm.html\">confirm</a>" + kReportScript +
                                   "</body></html>"));
  site.setRoute("/page.html", html("<!doctype html><html><head><title>Page</title>" + kRows + "</head><body>" +
                                   "<a class=row href=\"file:///etc/hostname\">a local file</a>" +
                                   "<a class=row href=\"/blank.html\" target=\"_blank\">a new window</a>" +
                                   kReportScript + "</body></html>"));
  site.setRoute("/blank.html", html("<!doctype html><title>Blank</title>" + kReportScript));
  const std::string body = "the report's bytes\n";
  site.setRoute("/att", {200,
                         {{"Content-Type", "text/plain"},
                          {"Content-Disposition", R"(attachment; filename="..\..\report:1.txt")"}},
                         body});
  site.setRoute("/missing", {404, {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=m.txt"}},
                             "gone"});
  site.setRoute("/confirm.html",
                html("<!doctype html><html><head><title>Confirm</title>" + kRows + "</head><body>" +
                     "<button class=row onclick=\"report({t: 'confirmed', value: confirm('Delete?')})\">delete</button>" +
                     kReportScript + "</body></html>"));
  // Pages at 100 %, so a press lands where the page's own coordinates say.
  app.writeDefaults({{"controlPort", freePort()}, {"browserZoom", 1}, {"agents", {entry("lab", agent.base(false) + "/ui/links")}}});
  app.start();

  CHECK(app.waitUI("load", ".*/ui/links", 20s), "the agent page did not load");
  auto xid = app.uiXID("load", ".*/ui/links");
  if (!xid) return;
  auto agentPage = calibrate(agent, *xid, 200, 700);
  CHECK(agentPage.has_value(), "no press reached the agent page");
  if (!agentPage) return;

  // 1. A link to another site loads in the pane's tab with the tab's user agent.
  click(*agentPage, 100, rowY(0));
  auto got = served(site, "/page.html");
  CHECK(got && got->userAgent.ends_with(" KeltoMac/" KELTOMAC_VERSION) &&
            got->userAgent.starts_with("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15"),
        "user agent: {}", got ? got->userAgent : "no request");
  CHECK(app.waitUI("tabload", ".*/page\\.html"), "the tab did not load the page");
  size_t agentLoads = 0;
  for (const auto& r : agent.requests()) agentLoads += r.path == "/ui/links" ? 1 : 0;
  CHECK(agentLoads == 1, "the agent page was loaded {} times", agentLoads);
  auto tabPage = settledCalibrate(site, *xid, 1200, 800);
  CHECK(tabPage.has_value(), "no press reached the tab's page");
  if (tabPage) {
    click(*tabPage, 100, rowY(0));  // file:///etc/hostname
    CHECK(!app.waitUI("tabload", "file:.*", 1500ms), "a local file loaded");
    size_t windows = app.windows().size();
    click(*tabPage, 100, rowY(1));  // target=_blank
    CHECK(app.waitUI("tabload", ".*/blank\\.html"), "the new window's page did not load in the tab");
    CHECK(app.windows().size() == windows, "windows: {}", app.windows().size());
  }

  // 2. An attachment lands in a fresh private folder under the safe name; a 404 saves nothing.
  const std::string downloads = app.dir() + "/Downloads/Kelto";
  click(*agentPage, 100, rowY(1));
  CHECK(eventually([&] {
          auto l = listing(downloads);
          return l.size() == 2 && l[1].ends_with("/report1.txt");
        }, 15s),
        "downloads: {}", fmt::join(listing(downloads), ", "));
  auto l = listing(downloads);
  if (l.size() == 2) {
    CHECK(RE2::FullMatch(l[0], "700 [0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"), "{}", l[0]);
    CHECK(l[1].starts_with("600 "), "{}", l[1]);
    CHECK(readFile(downloads + "/" + l[1].substr(4)) == body, "saved: {}", readFile(downloads + "/" + l[1].substr(4)));
  }
  click(*agentPage, 100, rowY(2));
  CHECK(served(site, "/missing").has_value(), "the 404 download was not asked for");
  std::this_thread::sleep_for(1s);  // nothing is to appear: give it the time to go wrong
  CHECK(listing(downloads).size() == 2, "downloads: {}", fmt::join(listing(downloads), ", "));

  // 3. A self-signed site: the prompt, Escape keeps it unloaded, the next visit asks again and
  // "Remember Certificate" loads it and stores the approval.
  // openssl writes the fingerprint in pairs, as the prompt shows it; the store keeps bare hex.
  const std::string& pairs = self.fingerprint;
  std::string hex = pairs;
  std::erase(hex, ':');
  size_t at = app.uiCount();
  click(*agentPage, 100, rowY(3));
  auto prompt = app.uiAfter(at, "alert", "Review this website’s certificate");
  CHECK(prompt && prompt->value("detail", "").find(pairs) != std::string::npos, "prompt: {}",
        prompt ? prompt->dump() : "none");
  if (prompt) keys(prompt->value("xid", 0UL), {"Escape"});
  CHECK(eventually([&] { return App::title(prompt ? prompt->value("xid", 0UL) : 0).empty(); }, 5s), "still shown");
  std::this_thread::sleep_for(1s);
  CHECK(sserver.gets() == 0, "s_server served {} files", sserver.gets());
  at = app.uiCount();
  click(*agentPage, 100, rowY(3));
  auto again = app.uiAfter(at, "alert", "Review this website’s certificate");
  CHECK(again.has_value(), "the next visit did not ask");
  if (again) keys(again->value("xid", 0UL), {"Tab", "Tab", "space"});
  CHECK(app.waitUI("tabload", RE2::QuoteMeta(selfSigned)), "the approved site did not load");
  CHECK(sserver.gets() >= 1, "s_server served nothing");
  CHECK(eventually([&] {
          auto d = app.defaults();
          return d.is_object() && d.contains("kelto.browser.certificateApprovals.v1") &&
                 d["kelto.browser.certificateApprovals.v1"].dump().find(hex) != std::string::npos &&
                 d["kelto.browser.certificateApprovals.v1"].size() == 1;
        }, 5s),
        "defaults: {}", app.defaults().dump());

  // 4. The page's confirm is the user's to answer.
  click(*agentPage, 100, rowY(4));
  CHECK(app.waitUI("tabload", ".*/confirm\\.html"), "the confirm page did not load");
  auto confirmPage = settledCalibrate(site, *xid, 1200, 800);
  for (auto [key, want] : {std::pair{"Escape", false}, std::pair{"Return", true}}) {
    if (!confirmPage) break;
    at = app.uiCount();
    size_t n = site.reports().size();
    click(*confirmPage, 100, rowY(0));
    auto dialog = app.uiAfter(at, "alert", "Delete\\?");
    CHECK(dialog.has_value(), "no dialog for confirm");
    if (dialog) keys(dialog->value("xid", 0UL), {key});
    auto answered = reportAfter(site, n, "confirmed");
    CHECK(answered && answered->value("value", !want) == want, "confirm after {}: {}", key,
          answered ? answered->dump() : "none");
  }

  // 5. The agent cursor glides to (200, 300) of the page and lets clicks through to it.
  at = app.uiCount();
  app.action("cursor-demo", "[<(200.0, 300.0)>]");
  auto shown = app.uiAfter(at, "cursor", ".*");
  CHECK(shown.has_value(), "the cursor did not arrive");
  if (shown && confirmPage) {
    int x = static_cast<int>(shown->value("x", 0.0)), y = static_cast<int>(shown->value("y", 0.0));
    std::this_thread::sleep_for(500ms);
    auto [ox, oy] = windowOrigin(*xid);
    std::string png = app.dir() + "/cursor.png";
    run({"import", "-window", "root", png});
    auto rgb = pixel(png, ox + x + 4, oy + y + 14);
    CHECK(rgb && (*rgb)[2] > 180 && (*rgb)[0] < 120, "no blue arrow at ({}, {}): {}", x, y,
          rgb ? fmt::format("{}", fmt::join(*rgb, ",")) : "no pixel");
    size_t n = site.reports().size();
    pressAt(*xid, x + 2, y + 4);
    auto down = reportAfter(site, n, "down");
    CHECK(down && std::abs(down->value("x", 0) - 202) <= 3 && std::abs(down->value("y", 0) - 304) <= 3,
          "the click through the arrow: {}", down ? down->dump() : "none");
  }

  // 6. "Show Agent Cursor" off hides an arrow that has just arrived, long before it would fade.
  at = app.uiCount();
  app.action("cursor-demo", "[<(260.0, 360.0)>]");
  shown = app.uiAfter(at, "cursor", ".*");
  CHECK(shown.has_value(), "the cursor did not arrive again");
  if (shown) {
    auto [ox, oy] = windowOrigin(*xid);
    int px = ox + static_cast<int>(shown->value("x", 0.0)) + 4, py = oy + static_cast<int>(shown->value("y", 0.0)) + 14;
    std::string png = app.dir() + "/cursor.png";
    auto blueAt = [&] {
      run({"import", "-window", "root", png});
      auto rgb = pixel(png, px, py);
      return rgb && (*rgb)[2] > 180 && (*rgb)[0] < 120;
    };
    CHECK(eventually(blueAt, 3s), "no blue arrow at ({}, {})", px, py);
    app.action("toggle-agent-cursor", "[]");
    CHECK(eventually([&] { return app.defaults().value("showAgentCursor", true) == false; }, 5s), "defaults: {}",
          app.defaults().dump());
    CHECK(eventually([&] { return !blueAt(); }, 3s), "the arrow is still shown at ({}, {})", px, py);
    CHECK(app.actionState("toggle-agent-cursor") == "[<false>]", "menu state {}", app.actionState("toggle-agent-cursor"));
  }
  app.finish();
}

}  // namespace keltomac::gui

namespace keltomac::gui {
namespace {


void setDefault(App& app, const std::string& key, const nlohmann::json& value) {
  app.action("set-default", stringParam(nlohmann::json{{"key", key}, {"value", value}}.dump()));
}

// The last tab menu the pane logged, as its item texts.
std::vector<std::string> lastMenu(const App& app) {
  std::vector<std::string> out;
  for (const auto& j : app.ui()) {
    if (j.value("t", "") == "tabmenu") out = j.value("items", std::vector<std::string>{});
  }
  return out;
}

bool waitMenu(const App& app, const std::function<bool(const std::vector<std::string>&)>& ok) {
  return eventually([&] { return ok(lastMenu(app)); }, 15s);
}

std::string lastStatus(const App& app) {
  std::string out;
  for (const auto& j : app.ui()) {
    if (j.value("t", "") == "status") out = j.value("text", "");
  }
  return out;
}

}  // namespace

// The pane as a small browser: user tabs from the agent page's links, the tab menu and status line,
// zoom and find from the View and Edit menus, which follow the focus, the address field typed with
// xdotool, and closing tabs from the pane and the menu.
void pane() {
  App app("pane");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  FakeAgent site("127.0.0.3", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  const std::string s = site.base(false);
  agent.setRoute("/ui/links", html("<!doctype html><html><head>" + kRows + "</head><body>" + "<a class=row href=\"" + s +
                                   "/one.html\">one</a><a class=row href=\"" + s + "/two.html\">two</a>" +
                                   kReportScript + "</body></html>"));
  site.setRoute("/one.html", html("<!doctype html><title>One</title><p>one"));
  site.setRoute("/two.html", html("<!doctype html><title>Two</title><p>two<p>two<p>two"));
  app.writeDefaults({{"controlPort", freePort()},
                     {"browserZoom", 0.5},
                     {"browserSearchHost", "127.0.0.2:9"},
                     {"agents", {entry("lab", agent.base(false) + "/ui/links")}}});
  app.start();
  CHECK(app.waitUI("load", ".*/ui/links", 20s), "the agent page did not load");
  auto xid = app.uiXID("load", ".*/ui/links");
  if (!xid) return;
  auto page = calibrate(agent, *xid, 200, 700);
  CHECK(page.has_value(), "no press reached the agent page");
  if (!page) return;

  // 1. Links open user tabs; one ownerless group: no headers, no indent.
  click(*page, 100, rowY(0));
  CHECK(app.waitUI("status", "2 tab\\(s\\) · viewport \\d+ px wide at 50% · type a URL above to drive it yourself"),
        "status: {}", lastStatus(app));
  CHECK(app.waitUI("zoommenu", "50%"), "the zoom menu does not show 50%");
  click(*page, 100, rowY(1));
  CHECK(waitMenu(app, [](const auto& m) {
          return m.size() == 3 && RE2::FullMatch(m[0], R"(New tab  \[klt[a-z0-9]{6}\])") &&
                 RE2::FullMatch(m[1], R"(One  \[klt[a-z0-9]{6}\])") && RE2::FullMatch(m[2], R"(Two  \[klt[a-z0-9]{6}\])");
        }),
        "menu: {}", fmt::join(lastMenu(app), " | "));
  CHECK(served(site, "/one.html") && served(site, "/two.html"), "the fixture pages were not asked for");

  // 2. Zoom: a stored step, a stored zoom that is not a step, and zoom in from a computed Fit.
  setDefault(app, "browserZoom", 0.8);
  CHECK(app.waitUI("status", "3 tab\\(s\\) · viewport \\d+ px wide at 80% .*"), "status: {}", lastStatus(app));
  CHECK(app.waitUI("zoommenu", "Fit"), "the zoom menu does not show Fit for 0.8");
  int viewport = 0;
  RE2::PartialMatch(lastStatus(app), R"(viewport (\d+) px)", &viewport);
  double width = viewport * 0.8;
  setDefault(app, "browserLayoutWidth", std::round(width / 0.62));
  setDefault(app, "browserZoom", 0);
  CHECK(app.waitUI("status", ".* at 6[12]% .*"), "status: {}", lastStatus(app));  // the viewport was rounded
  // The View menu zooms the pane while its address field has the focus, the agent page otherwise.
  auto zoomIs = [&](const char* key, double want) {
    return eventually([&] { return app.defaults().value(key, -1.0) == want; }, 5s);
  };
  app.action("focus-address", "[]");
  app.action("zoom-in", "[]");
  CHECK(zoomIs("browserZoom", 0.67), "defaults: {}", app.defaults().dump());
  app.action("zoom-out", "[]");
  CHECK(zoomIs("browserZoom", 0.5), "defaults: {}", app.defaults().dump());
  keys(*xid, {"ctrl+0"});
  CHECK(zoomIs("browserZoom", 0), "defaults: {}", app.defaults().dump());
  CHECK(app.waitUI("zoommenu", "Fit"), "the zoom menu does not show Fit after Ctrl+0");
  app.action("zoom-in", "[]");
  CHECK(zoomIs("browserZoom", 0.67), "defaults: {}", app.defaults().dump());
  click(*page, 100, 300);
  keys(*xid, {"ctrl+equal"});
  CHECK(zoomIs("agentZoom", 1.1), "defaults: {}", app.defaults().dump());
  keys(*xid, {"ctrl+0"});
  CHECK(zoomIs("agentZoom", 1.0) && app.defaults().value("browserZoom", -1.0) == 0.67, "defaults: {}",
        app.defaults().dump());

  // Find follows the focus into the pane, and its open bar keeps the find keys wherever the
  // focus goes; the agent page holds one "two" (its link), the pane's page three.
  size_t at = app.uiCount();
  app.action("focus-address", "[]");
  app.action("find-in-page", "[]");
  CHECK(app.uiAfter(at, "find", "").has_value(), "no find bar opened");
  type(*xid, "two");
  CHECK(app.uiAfter(at, "find", "1 of 3").has_value(), "ui: {}", nlohmann::json(app.ui()).dump());
  for (const auto& [action, want] : std::vector<std::pair<std::string, std::string>>{
           {"find-next", "2 of 3"}, {"focus-agent", ""}, {"find-previous", "1 of 3"}, {"find-previous", "3 of 3"}}) {
    if (action == "focus-agent") {
      click(*page, 100, 300);
      continue;
    }
    at = app.uiCount();
    app.action(action, "[]");
    CHECK(app.uiAfter(at, "find", want).has_value(), "{} did not show {}", action, want);
  }
  app.action("find-in-page", "[]");  // back in the pane's bar, where Escape closes it
  at = app.uiCount();
  keys(*xid, {"Escape"});
  CHECK(app.uiAfter(at, "find", "").has_value(), "Escape did not close the pane's find bar");
  click(*page, 100, 300);
  at = app.uiCount();
  app.action("find-in-page", "[]");
  type(*xid, "two");
  CHECK(app.uiAfter(at, "find", "1 of 1").has_value(), "the agent page's bar: {}", nlohmann::json(app.ui()).dump());
  keys(*xid, {"Escape"});

  // 3. The address field, typed as a person types: Ctrl+L's field comes with its text selected.
  at = app.uiCount();
  app.action("pane-controls", "[]");
  auto controls = app.uiAfter(at, "controls", ".*");
  if (controls) {
    auto point = [&](const char* name) {
      auto p = controls->value("at", nlohmann::json::object()).value(name, nlohmann::json::array({0, 0}));
      return std::pair<int, int>{static_cast<int>(p[0].get<double>()), static_cast<int>(p[1].get<double>())};
    };
    auto press = [&](const char* name) {
      auto [x, y] = point(name);
      pressAt(*xid, x, y);
    };
    app.action("focus-address", "[]");
    type(*xid, "weather in Paris");
    keys(*xid, {"Return"});
    CHECK(eventually([&] {
            return app.browserLog().find("[tabs] typed https://127.0.0.2:9/search?q=weather%20in%20Paris\n") !=
                   std::string::npos;
          }, 10s),
          "log: {}", app.browserLog());
    press("Address");
    keys(*xid, {"ctrl+a"});
    type(*xid, fmt::format("127.0.0.3:{}/x", site.port()));
    keys(*xid, {"Return"});
    CHECK(eventually([&] {
            return app.browserLog().find(fmt::format("[tabs] typed https://127.0.0.3:{}/x\n", site.port())) !=
                   std::string::npos;
          }, 10s),
          "log: {}", app.browserLog());

    // 4. Closing, by the pane's button, Ctrl+W and the menu: the last tab in pane order comes
    // forward; the only one gives way to a blank one. The menu's new tab opens the search home.
    press("New tab");
    CHECK(waitMenu(app, [](const auto& m) { return m.size() == 4; }), "menu: {}", fmt::join(lastMenu(app), " | "));
    app.action("new-browser-tab", "[]");
    CHECK(waitMenu(app, [](const auto& m) { return m.size() == 5; }), "menu: {}", fmt::join(lastMenu(app), " | "));
    CHECK(app.browserLog().find("[tabs] open user tab https://127.0.0.2:9/\n") != std::string::npos, "log: {}",
          app.browserLog());
    std::string firstBlank = lastMenu(app)[0];
    size_t left = 5;
    for (const char* how : {"button", "ctrl+w", "menu", "button"}) {
      if (how == std::string("button")) {
        press("Close tab");
      } else if (how == std::string("ctrl+w")) {
        keys(*xid, {"ctrl+w"});
      } else {
        app.action("close-browser-tab", "[]");
      }
      --left;
      CHECK(waitMenu(app, [&](const auto& m) { return m.size() == left; }), "{}: menu: {}", how,
            fmt::join(lastMenu(app), " | "));
    }
    // The agent's window is the only one; a count taken in passing once held a second, and a
    // window that Ctrl+W closed stays gone, so the wait hides nothing.
    CHECK(eventually([&] { return app.windows().size() == 1; }, 5s), "Ctrl+W closed a window: {} left",
          app.windows().size());
    press("Close tab");
    CHECK(waitMenu(app, [&](const auto& m) {
            return m.size() == 1 && m[0].starts_with("New tab  [") && m[0] != firstBlank;
          }),
          "menu: {}", fmt::join(lastMenu(app), " | "));
    CHECK(app.waitUI("status", "1 tab\\(s\\) · viewport .*"), "status: {}", lastStatus(app));
  } else {
    CHECK(false, "no control positions");
  }
  app.finish();
}

}  // namespace keltomac::gui

namespace keltomac::gui {
namespace {

}  // namespace

// Agents drive the window's pane over the control port: their own tabs by conversation, page
// scripts, screenshots, refusals of local files and agent web UIs, the note when another
// conversation browses, and the user's own navigation reported once.
void controlAPI() {
  App app("control");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  FakeAgent site("127.0.0.3", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  agent.setRoute("/ui/app", html("<!doctype html><title>Agent</title><p>conversation c1"));
  site.setRoute("/form.html", html(R"(<!doctype html><html><head><title>Form</title></head><body>
<form action="/done.html"><input id="q" name="q"><input type="password" id="pw" value="secret">
<button>Go</button></form></body></html>)"));
  site.setRoute("/done.html", html("<!doctype html><title>Done</title><p>done"));
  int port = freePort();
  // The agent page shows conversation c1, so the pane follows it.
  app.writeDefaults({{"controlPort", port}, {"browserZoom", 1},
                     {"agents", {entry("lab", agent.base(false) + "/ui/app#chat/c1")}}});
  app.start();
  CHECK(app.waitUI("load", ".*/ui/app.*", 20s), "the agent page did not load");
  std::string token;
  eventually([&] { return !(token = readFile(app.dir() + "/run/keltomac/control-token")).empty(); }, 10s);
  const std::string form = site.base(false) + "/form.html";

  // 3. A conversation's own tab; another conversation may not use it.
  auto opened = control(port, token, "POST", "/session", {{"url", form}}, "c1", "Alpha");
  std::string id = opened.body.value("session_id", "");
  CHECK(opened.status == 200 && RE2::FullMatch(id, "klt[a-z0-9]{6}") && opened.body.value("ok", false) &&
            opened.body.value("title", "") == "Form" && opened.body["downloads"] == nlohmann::json::array(),
        "open: {} {}", opened.status, opened.body.dump());
  CHECK(eventually([&] {
          return RE2::PartialMatch(app.browserLog(), R"(POST /session \[Alpha\]  → 200 in \d+ms)");
        }, 5s),
        "log: {}", app.browserLog());
  CHECK(waitMenu(app, [&](const auto& m) {
          return m.size() == 5 && m[0] == "Alpha" && m[1] == "   Form  [" + id + "]" && m[2] == "---" &&
                 m[3] == "Your tabs" && m[4].starts_with("   New tab  [");
        }),
        "menu: {}", fmt::join(lastMenu(app), " | "));
  auto foreign = control(port, token, "POST", "/session/" + id + "/read", nullptr, "c2", "Beta");
  CHECK(foreign.status == 409 && foreign.body.value("error", "") ==
                                     "tab " + id + " belongs to another conversation (Alpha) — use one of your own tabs "
                                                   "(GET /sessions) or open one with POST /session",
        "c2 read: {} {}", foreign.status, foreign.body.dump());
  auto missing = control(port, token, "POST", "/session/kltzzzzzz/read", nullptr, "c1", "Alpha");
  CHECK(missing.status == 404 && missing.body.value("error", "") ==
                                     "no such session kltzzzzzz; open one with POST /session or navigate without session_id",
        "missing: {} {}", missing.status, missing.body.dump());

  // 4. Page scripts, eval, a screenshot, an unknown action.
  const std::string at = "/session/" + id + "/";
  auto read = control(port, token, "POST", at + "read", nullptr, "c1", "Alpha");
  std::string refs = read.body.dump();
  bool passwordEmpty = false;
  for (const auto& e : read.body.value("elements", nlohmann::json::array())) {
    if (e.value("type", "") == "password") passwordEmpty = e.value("value", "") == "";
  }
  CHECK(read.status == 200 && refs.find("\"ref_1\"") != std::string::npos && passwordEmpty &&
            refs.find("secret") == std::string::npos,
        "read: {}", refs);
  auto typed = control(port, token, "POST", at + "type", {{"selector", "#q"}, {"text", "hello"}, {"submit", true}}, "c1",
                       "Alpha");
  CHECK(typed.status == 200 && typed.body.value("value", "") == "hello", "type: {}", typed.body.dump());
  CHECK(served(site, "/done.html").has_value(), "the form was not submitted");
  auto eval = control(port, token, "POST", at + "eval", {{"js", "1+1"}}, "c1", "Alpha");
  CHECK(eval.status == 200 && eval.body.value("result", 0) == 2, "eval: {}", eval.body.dump());
  // A page's confirm during an agent's action asks nobody: it is refused and named.
  size_t alerts = 0;
  for (const auto& j : app.ui()) alerts += j.value("t", "") == "alert" ? 1 : 0;
  auto asked = control(port, token, "POST", at + "eval", {{"js", "confirm('Delete account?')"}}, "c1", "Alpha");
  CHECK(asked.status == 200 && asked.body.value("result", true) == false &&
            asked.body.value("dialog", "") == "Delete account?",
        "confirm during an action: {}", asked.body.dump());
  size_t after = 0;
  for (const auto& j : app.ui()) after += j.value("t", "") == "alert" ? 1 : 0;
  CHECK(after == alerts, "a dialog was shown to the user");
  auto shot = control(port, token, "GET", at + "screenshot?width=800&format=JPG", nullptr, "c1", "Alpha");
  CHECK(shot.status == 200 && shot.body.value("media_type", "") == "image/jpeg" && shot.body.value("width", 0) == 800,
        "screenshot: {} {}", shot.status, shot.body.value("error", ""));
  if (shot.status == 200) {
    auto bytes = kelto::base64Decode(shot.body.value("screenshot_base64", ""));
    std::string file = app.dir() + "/shot.jpg";
    if (bytes) std::ofstream(file, std::ios::binary) << *bytes;
    std::string size = run({"identify", "-format", "%m %w", file});
    CHECK(size == "JPEG 800", "the screenshot is {}", size);
  }
  auto foo = control(port, token, "POST", at + "foo", nullptr, "c1", "Alpha");
  CHECK(foo.status == 404 && foo.body.value("error", "") == "unknown action foo", "foo: {} {}", foo.status,
        foo.body.dump());

  // 5. Local files and the agent's own web UI stay out of agents' tabs.
  // The window's own traffic (health probes, the bridge's polls) goes on beside this: count page loads.
  auto pageLoads = [&] {
    size_t n = 0;
    for (const auto& r : agent.requests()) n += r.path.starts_with("/ui/api/") || r.path == "/health" ? 0 : 1;
    return n;
  };
  size_t agentRequests = pageLoads();
  auto local = control(port, token, "POST", at + "navigate", {{"url", "file:///etc/hostname"}}, "c1", "Alpha");
  CHECK(local.status == 400 && local.body.value("error", "") == "Only http and https pages can be opened in the browser.",
        "file: {} {}", local.status, local.body.dump());
  auto own = control(port, token, "POST", at + "navigate", {{"url", agent.base(false) + "/ui/"}}, "c1", "Alpha");
  CHECK(own.status == 403 && own.body.value("error", "") == "The browser does not open an agent's own web UI for agents.",
        "agent UI: {} {}", own.status, own.body.dump());
  auto ownSession = control(port, token, "POST", "/session", {{"url", agent.base(false) + "/ui/"}}, "c1", "Alpha");
  CHECK(ownSession.status == 403, "agent UI session: {} {}", ownSession.status, ownSession.body.dump());
  std::this_thread::sleep_for(500ms);
  CHECK(pageLoads() == agentRequests, "the agent served {} more pages", pageLoads() - agentRequests);

  // 6. Another conversation browses: a note, not the user's view. The user's own address-field
  // navigation in c1's tab reaches c1 once, without its query.
  auto beta = control(port, token, "POST", "/session", {{"url", form}}, "c2", "Beta");
  std::string betaID = beta.body.value("session_id", "");
  (void)control(port, token, "POST", "/session/" + betaID + "/scroll", nullptr, "c2", "Beta");
  CHECK(app.waitUI("status", "● Beta is browsing in tab \\[" + betaID + "\\] · .*"), "status: {}", lastStatus(app));
  size_t mark = app.uiCount();
  app.action("pane-controls", "[]");
  auto controls = app.uiAfter(mark, "controls", ".*");
  auto xid = app.uiXID("load", ".*/ui/app.*");
  if (controls && xid) {
    auto p = controls->value("at", nlohmann::json::object()).value("Address", nlohmann::json::array({0, 0}));
    pressAt(*xid, static_cast<int>(p[0].get<double>()), static_cast<int>(p[1].get<double>()));
    keys(*xid, {"ctrl+a"});
    type(*xid, site.base(false) + "/done.html?code=SECRET#part");
    keys(*xid, {"Return"});
    CHECK(app.waitUI("tabload", ".*/done\\.html\\?code=SECRET#part"), "the typed address did not load");
  } else {
    CHECK(false, "no control positions");
  }
  auto told = control(port, token, "POST", at + "read", nullptr, "c1", "Alpha");
  auto activity = told.body.value("user_activity", nlohmann::json::array());
  CHECK(activity.size() == 1 && activity[0].value("kind", "") == "typed_url" &&
            activity[0].value("url", "") == site.base(false) + "/done.html",
        "user activity: {}", activity.dump());
  auto again = control(port, token, "POST", at + "read", nullptr, "c1", "Alpha");
  CHECK(!again.body.contains("user_activity"), "told twice: {}", again.body.dump());
  app.finish();
}

}  // namespace keltomac::gui
