// GUI scenarios of the agent web view: links, new windows, downloads, the microphone and page
// dialogs; certificate trust and failed loads; the find bar; dragging a file out of the page.
// Pages are fixtures of the fake agent that report what they see to /report; the mouse and the
// keys are xdotool's.
#include <sys/stat.h>

#include <ctime>

#include "app_paths.hpp"
#include "gui_support.hpp"

namespace keltomac::gui {
namespace {

using Answer = FakeAgent::Answer;

// Every fixture page reports presses (with the find highlights it holds) and releases.
const std::string kReportScript = R"(<script>
function report(o) {
  return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(o)});
}
function highlighted() {
  return (window.CSS && CSS.highlights && CSS.highlights.get('kelto-find')) ? CSS.highlights.get('kelto-find').size : 0;
}
document.addEventListener('mousedown', e => report({t: 'down', x: e.clientX, y: e.clientY, hl: highlighted()}), true);
document.addEventListener('mouseup', e => report({t: 'up', x: e.clientX, y: e.clientY, button: e.button}), true);
window.addEventListener('load', () => report({t: 'loaded', href: location.href}));
</script>)";

// The id of the visible window titled exactly title, once there is one.
std::optional<unsigned long> windowNamed(const std::string& title) {
  std::optional<unsigned long> id;
  eventually([&] {
    std::istringstream in(xdo({"search", "--onlyvisible", "--name", "^" + RE2::QuoteMeta(title) + "$"}));
    unsigned long v = 0;
    if (in >> v) id = v;
    return id.has_value();
  }, 10s);
  return id;
}

// Types a whole path into a file chooser and confirms it.
void choose(const std::string& title, const std::string& path, bool openLocation) {
  auto id = windowNamed(title);
  CHECK(id.has_value(), "no window {}", title);
  if (!id) return;
  if (openLocation) keys(*id, {"ctrl+l"});
  keys(*id, {"ctrl+a"});
  type(*id, path);
  // The first Return may only take the entry's completion; the dialog then wants another.
  for (int i = 0; i < 3 && !xdo({"search", "--onlyvisible", "--name", "^" + RE2::QuoteMeta(title) + "$"}).empty(); ++i) {
    keys(*id, {"Return"});
    std::this_thread::sleep_for(700ms);
  }
}

// ---- links, new windows, downloads, the microphone, dialogs ----

constexpr int kRow = 60;  // every row of the navigation page is this tall, from the top

int rowY(int i) { return kRow * i + kRow / 2; }

std::string navigationPage(int otherPort) {
  std::string other = fmt::format("http://127.0.0.3:{}", otherPort);
  return R"(<!doctype html><html><head><style>
body { margin: 0; font: 16px sans-serif; }
.row { display: block; box-sizing: border-box; height: 60px; width: 100%; margin: 0; border: 0; text-align: left; }
</style></head><body>
<a class="row" href=")" + other + R"(/x">another site</a>
<a class="row" href="/ui/same">same host</a>
<a class="row" href=")" + other + R"(/blank" target="_blank">a new window</a>
<button class="row" onclick="window.open('file:///etc/hostname');">a local file in a new window</button>
<a class="row" href="/ui/att">an attachment</a>
<a class="row" href="/ui/err" download>a broken download</a>
<button class="row" onclick="alert('Hello from the page'); report({t: 'alerted'});">alert</button>
<button class="row" onclick="report({t: 'confirmed', value: confirm('Go on?')});">confirm</button>
<input class="row" type="file" onchange="report({t: 'picked', name: this.files.length ? this.files[0].name : ''});">
)" + kReportScript + R"(<script>
(async () => {
  const media = {t: 'media'};
  for (const kind of ['audio', 'video']) {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({[kind]: true});
      stream.getTracks().forEach(t => t.stop());
      media[kind] = true;
    } catch (e) {
      media[kind] = false;
      media[kind + 'Error'] = String(e);
    }
  }
  report(media);
})();
</script></body></html>)";
}

}  // namespace

// A loopback agent's page: links to other hosts and new windows go to the browser pane, the
// same host loads in place, local files never open; an attachment is saved where the user
// types, a failed download says so; the microphone alone is granted on loopback; alert,
// confirm and the file picker answer the page. A plain-HTTP agent elsewhere gets no microphone.
void navigation() {
  App app("navigation");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  FakeAgent other("127.0.0.3", FakeAgent::Serve::kPlain);
  FakeAgent plain("127.0.0.2", FakeAgent::Serve::kPlain);
  std::string page = navigationPage(other.port());
  for (auto* f : {&agent, &plain}) {
    f->setHealth(FakeAgent::Health::kJSON, kVersionJSON);
    f->setRoute("/ui/nav", html(page));
  }
  agent.setRoute("/ui/same", html(page));
  const std::string body = "the attachment's bytes\n";
  agent.setRoute("/ui/att", {200, {{"Content-Type", "text/plain"}, {"Content-Disposition", "ATTACHMENT; filename=x.txt"}}, body});
  agent.setRoute("/ui/err", {500, {{"Content-Type", "text/plain"}}, "broken"});
  app.writeDefaults({{"controlPort", freePort()},
                     {"agents", {entry("lab", agent.base(false) + "/ui/nav"), entry("plain", plain.base(false) + "/ui/nav")}}});
  app.start({"KELTOMAC_MOCK_CAPTURE=1"});

  auto media = reportAfter(agent, 0, "media", 20s);
  CHECK(media && media->value("audio", false) && !media->value("video", true), "loopback media: {}",
        media ? media->dump() : "none");
  CHECK(app.waitUI("load", ".*/ui/nav"), "the page did not load");
  auto xid = app.uiXID("load", ".*/ui/nav");
  if (!xid) return;
  auto p = calibrate(agent, *xid);
  CHECK(p.has_value(), "no press reached the page");
  if (!p) return;

  const std::string toPane = fmt::format("[tabs] open user tab http://127.0.0.3:{}/x\n", other.port());
  click(*p, 300, rowY(0));
  CHECK(eventually([&] { return app.browserLog().find(toPane) != std::string::npos; }, 10s), "log: {}",
        app.browserLog());
  size_t n = agent.reports().size();
  click(*p, 300, rowY(1));
  auto same = reportAfter(agent, n, "loaded");
  CHECK(same && same->value("href", "").ends_with("/ui/same"), "same-host link: {}", same ? same->dump() : "none");
  const std::string blank = fmt::format("[tabs] open user tab http://127.0.0.3:{}/blank\n", other.port());
  click(*p, 300, rowY(2));
  CHECK(eventually([&] { return app.browserLog().find(blank) != std::string::npos; }, 10s), "log: {}",
        app.browserLog());
  click(*p, 300, rowY(3));
  std::this_thread::sleep_for(1s);  // nothing is to happen: give it the time to go wrong
  CHECK(count(app.browserLog(), "[tabs]") == 2 && app.browserLog().find("file:") == std::string::npos, "log: {}",
        app.browserLog());
  // The pane loaded the other site's pages (the second may replace the first), and nothing else.
  CHECK(eventually([&] { return !other.requests().empty(); }, 10s), "no request reached the other site");
  for (const auto& r : other.requests()) CHECK(r.path == "/x" || r.path == "/blank", "the other site got {}", r.path);

  // The attachment: saved where the user types, the private folder gone.
  size_t at = app.uiCount();
  click(*p, 300, rowY(4));
  auto chooser = app.uiAfter(at, "chooser", "Save the download");
  CHECK(chooser && chooser->value("name", "") == "x.txt", "chooser: {}", chooser ? chooser->dump() : "none");
  fs::create_directories(app.dir() + "/saved");
  const std::string saved = app.dir() + "/saved/kept.txt";
  choose("Save the download", saved, false);
  CHECK(eventually([&] { return readFile(saved) == body; }, 10s), "saved: {}", readFile(saved));
  CHECK(eventually([&] { return app.tmpFolders("kelto-download-") == 0; }, 5s), "a download folder is left");

  at = app.uiCount();
  click(*p, 300, rowY(5));
  auto failed = app.uiAfter(at, "alert", "Could not save the download");
  CHECK(failed.has_value(), "no alert for the failed download");
  if (failed) keys(failed->value("xid", 0UL), {"Return"});
  CHECK(app.tmpFolders("kelto-download-") == 0, "a download folder is left");

  // Page dialogs.
  at = app.uiCount();
  n = agent.reports().size();
  click(*p, 300, rowY(6));
  auto alert = app.uiAfter(at, "alert", "Hello from the page");
  CHECK(alert.has_value(), "no page alert");
  if (alert) keys(alert->value("xid", 0UL), {"Return"});
  CHECK(reportAfter(agent, n, "alerted").has_value(), "the page did not go on after its alert");
  at = app.uiCount();
  n = agent.reports().size();
  click(*p, 300, rowY(7));
  auto confirm = app.uiAfter(at, "alert", "Go on\\?");
  CHECK(confirm.has_value(), "no confirm");
  if (confirm) keys(confirm->value("xid", 0UL), {"Escape"});
  auto answered = reportAfter(agent, n, "confirmed");
  CHECK(answered && answered->value("value", true) == false, "confirm: {}", answered ? answered->dump() : "none");

  // The file picker.
  at = app.uiCount();
  n = agent.reports().size();
  click(*p, 300, rowY(8));
  CHECK(app.uiAfter(at, "chooser", "Choose a File").has_value(), "no file chooser");
  choose("Choose a File", app.dir() + "/saved/kept.txt", true);
  auto picked = reportAfter(agent, n, "picked");
  CHECK(picked && picked->value("name", "") == "kept.txt", "picked: {}", picked ? picked->dump() : "none");

  // Plain HTTP on another host: no microphone.
  app.action("switch-agent", "[<1>]");
  auto remote = reportAfter(plain, 0, "media", 20s);
  CHECK(remote && !remote->value("audio", true) && !remote->value("video", true), "plain-http media: {}",
        remote ? remote->dump() : "none");
  app.finish();
}

// Unknown certificates on 127.0.0.2: approved with Return (pinned, logged, loaded), declined with
// Escape (not connected, no pin); a changed certificate says so; a pinned agent that closes
// every handshake is tried three times, then shown unreachable.
void trust() {
  App app("trust");
  std::string certs = app.dir() + "/certs";
  fs::create_directories(certs);
  Cert c1 = makeCert(certs, "one", "127.0.0.2"), c2 = makeCert(certs, "two", "127.0.0.2"),
       c3 = makeCert(certs, "three", "127.0.0.2");
  FakeAgent t1("127.0.0.2", FakeAgent::Serve::kTLS, c1.certPath, c1.keyPath);
  FakeAgent t2("127.0.0.2", FakeAgent::Serve::kTLS, c2.certPath, c2.keyPath);
  FakeAgent t3("127.0.0.2", FakeAgent::Serve::kTLS, c3.certPath, c3.keyPath);
  for (auto* f : {&t1, &t2, &t3}) f->setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  testing::HandshakeCloser closer("127.0.0.2");
  const std::string closerURL = fmt::format("https://127.0.0.2:{}/ui/", closer.port());
  app.writeDefaults({{"controlPort", freePort()},
                     {"agents",
                      {entry("one", t1.base(true) + "/ui/"), entry("two", t2.base(true) + "/ui/"),
                       entry("three", t3.base(true) + "/ui/", c1.fingerprint), entry("closer", closerURL, c1.fingerprint)}}});
  // Health polls only when a window opens, so the closer counts the page's own connections.
  app.start({"KELTOMAC_HEALTH_INTERVAL_MS=600000"});

  CHECK(app.waitUI("page", "Waiting for your decision", 20s), "no waiting page");
  auto ask = app.uiAfter(0, "alert", "Trust this agent's certificate\\?");
  CHECK(ask && ask->value("info", "").find("SHA-256: " + c1.fingerprint) != std::string::npos, "alert: {}",
        ask ? ask->dump() : "none");
  if (ask) keys(ask->value("xid", 0UL), {"Return"});
  CHECK(eventually([&] {
          auto d = app.defaults();
          return d.is_object() && d["agents"][0].value("certSHA256", "") == c1.fingerprint;
        }, 10s),
        "defaults: {}", app.defaults().dump());
  // The first page waits for the web process, slow on a loaded machine.
  CHECK(eventually([&] { return reportedFrom(t1); }, 40s), "the trusted page did not load");
  std::string log = app.browserLog();
  CHECK(log.find("[trust] prompt shown for 127.0.0.2\n") != std::string::npos, "log: {}", log);
  CHECK(RE2::PartialMatch(log, R"(\[trust\] prompt answered 1000 after \d+\.\ds\n)"), "log: {}", log);
  CHECK(log.find("[trust] 127.0.0.2 pinned to " + c1.fingerprint + "\n") != std::string::npos, "log: {}", log);

  size_t at = app.uiCount();
  app.action("switch-agent", "[<1>]");
  auto second = app.uiAfter(at, "alert", "Trust this agent's certificate\\?", 20s);
  CHECK(second && second->value("info", "").find("SHA-256: " + c2.fingerprint) != std::string::npos, "alert: {}",
        second ? second->dump() : "none");
  if (second) keys(second->value("xid", 0UL), {"Escape"});
  CHECK(app.uiAfter(at, "page", "Not connected").has_value(), "no declined page");
  CHECK(RE2::PartialMatch(app.browserLog(), R"(\[trust\] prompt answered 1001 after \d+\.\ds\n)"), "log: {}",
        app.browserLog());
  CHECK(!app.defaults()["agents"][1].contains("certSHA256"), "defaults: {}", app.defaults().dump());
  CHECK(t2.reports().empty(), "the declined page loaded");

  at = app.uiCount();
  app.action("switch-agent", "[<2>]");
  auto changed = app.uiAfter(at, "alert", "This agent's certificate has changed", 20s);
  CHECK(changed && changed->value("info", "").find("SHA-256: " + c3.fingerprint) != std::string::npos, "alert: {}",
        changed ? changed->dump() : "none");
  if (changed) keys(changed->value("xid", 0UL), {"Escape"});

  at = app.uiCount();
  app.action("switch-agent", "[<3>]");
  CHECK(app.uiAfter(at, "page", "Agent not reachable", 20s).has_value(), "no unreachable page");
  std::this_thread::sleep_for(1500ms);  // no more attempts after the page
  // Each attempt is one load of the page; the engine may open a second connection within one.
  std::vector<long> loads;
  for (const auto& line : app.ui()) {
    if (line.value("t", "") == "loading" && line.value("text", "") == closerURL) loads.push_back(line.value("ms", 0L));
  }
  CHECK(loads.size() == 3, "{} loads of {}", loads.size(), closerURL);
  // At least the retry delay apart; the upper bound only catches a schedule of many seconds, as a
  // loaded machine delays a load by a second or two on its own.
  for (size_t i = 1; i < loads.size(); ++i) {
    CHECK(loads[i] - loads[i - 1] >= 450 && loads[i] - loads[i - 1] < 5000, "attempt {} came {} ms after the one before",
          i, loads[i] - loads[i - 1]);
  }
  CHECK(closer.connections().size() >= 3, "{} connections", closer.connections().size());
  app.finish();
}

namespace {

// A website certificate record valid now, for the pane's prompts.
nlohmann::json siteRecord(const std::string& host, int port, char fill) {
  double now = static_cast<double>(std::time(nullptr)) - 978307200;
  return {{"origin", {{"host", host}, {"port", port}}},
          {"fingerprint", std::string(64, fill)},
          {"subject", host},
          {"validFrom", now - 60},
          {"validUntil", now + 86400}};
}

// An action's string parameter in GVariant's text form.

std::string pairs(char fill) {
  std::string out = std::string(2, fill);
  for (int i = 1; i < 32; ++i) out += ":" + std::string(2, fill);
  return out;
}

}  // namespace

// The site-certificate prompts of an agent window's pane, one at a time: Return chooses nothing
// and Escape cancels; "Remember Certificate" saves the approval; a request that times out while
// shown closes its dialog.
void siteCertificate() {
  App app("site_certificate");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  app.writeDefaults({{"controlPort", freePort()}, {"agents", {entry("lab", agent.base(false) + "/ui/")}}});
  app.start();
  CHECK(app.waitUI("title", "Kelto Agent — lab v1\\.4\\.2 · browser :\\d+", 20s), "no agent window");
  size_t at = app.uiCount();
  auto first = siteRecord("127.0.0.2", 8443, 'A'), second = siteRecord("127.0.0.2", 8443, 'B');
  app.action("certificate-prompt", stringParam(nlohmann::json{{"certificate", first}}.dump()));
  app.action("certificate-prompt", stringParam(nlohmann::json{{"certificate", second}, {"previous", first}}.dump()));
  auto shown = app.uiAfter(at, "alert", "Review this website’s certificate");
  CHECK(shown && shown->value("detail", "").find("SHA-256 fingerprint\n" + pairs('A')) != std::string::npos &&
            shown->value("buttons", nlohmann::json()) ==
                nlohmann::json({"Cancel", "Continue Once", "Remember Certificate"}) &&
            shown->value("info", "").find("https://127.0.0.2:8443\nBrowser tab [test]") != std::string::npos,
        "alert: {}", shown ? shown->dump() : "none");
  if (!shown) return;
  const std::string answered = "[certs] prompt for https://127.0.0.2:8443 answered ";
  // From "Cancel", where the focus starts, to "Continue Once"; Return there does nothing and
  // Escape refuses.
  keys(shown->value("xid", 0UL), {"Tab", "Return", "KP_Enter", "Escape"});
  CHECK(eventually([&] { return app.browserLog().find(answered) != std::string::npos; }, 10s), "log: {}",
        app.browserLog());
  CHECK(count(app.browserLog(), answered) == 1 && app.browserLog().find(answered + "cancel\n") != std::string::npos &&
            app.browserLog().find("[certs] test request for https://127.0.0.2:8443 finished cancel\n") !=
                std::string::npos,
        "log: {}", app.browserLog());

  // The queued one comes next and says what changed.
  auto changed = app.uiAfter(at, "alert", "This website’s certificate has changed");
  CHECK(changed && changed->value("detail", "").find("\n\nPreviously approved\n" + pairs('A')) != std::string::npos,
        "alert: {}", changed ? changed->dump() : "none");
  if (!changed) return;
  keys(changed->value("xid", 0UL), {"Tab", "Tab", "space"});
  CHECK(eventually([&] {
          auto d = app.defaults();
          return d.is_object() && d.contains("kelto.browser.certificateApprovals.v1") &&
                 d["kelto.browser.certificateApprovals.v1"] == nlohmann::json::array({second});
        }, 10s),
        "defaults: {}; log: {}", app.defaults().dump(), app.browserLog());

  size_t later = app.uiCount();
  app.action("certificate-prompt",
             stringParam(nlohmann::json{{"certificate", siteRecord("127.0.0.2", 9443, 'C')}, {"timeout_ms", 1500}}.dump()));
  auto timed = app.uiAfter(later, "alert", "Review this website’s certificate");
  CHECK(timed.has_value(), "no third alert");
  CHECK(eventually([&] {
          return app.browserLog().find("[certs] prompt for https://127.0.0.2:9443 closed without an answer\n") !=
                 std::string::npos;
        }, 10s),
        "log: {}", app.browserLog());
  if (timed) {
    CHECK(eventually([&] { return App::title(timed->value("xid", 0UL)).empty(); }, 5s), "the dialog is still shown");
  }
  app.finish();
}

// Five matches in the conversation, two of them above the viewport: the count follows Return,
// Shift+Tab and wraps; Escape clears the page; hidden text is not found, 2,500 matches count
// 2,000, and two messages never make one match.
void find() {
  App app("find");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  std::string many;
  for (int i = 0; i < 2500; ++i) many += "zq ";
  // No "n" outside the five needles of the scope, so every prefix typed finds the same places.
  agent.setRoute("/ui/find", html(R"(<!doctype html><html><body style="margin:0;font:16px sans-serif">
<div id="side">a sidebar's needle</div>
<div id="chatBody">
<div>Message 1: a needle</div>
<div>Message 2: a needle</div>
<div style="height:3000px"></div>
<div id="third">Message 3: a needle</div>
<div style="margin-top:200px">Message 4: a needle</div>
<div style="margin-top:200px">Message 5: a needle</div>
<div style="display:none">a hidden needle qwerty</div>
<p hidden>a needle qwerty</p>
<div style="visibility:hidden">qwerty</div>
<div>the alpha</div><div>beta here</div>
<div>)" + many + R"(</div>
</div>)" + kReportScript + R"(<script>
window.addEventListener('load', () => document.getElementById('third').scrollIntoView({block: 'center'}));
</script></body></html>)"));
  app.writeDefaults({{"controlPort", freePort()}, {"agents", {entry("lab", agent.base(false) + "/ui/find")}}});
  app.start();
  CHECK(reportAfter(agent, 0, "loaded", 20s).has_value(), "the page did not load");
  CHECK(app.waitUI("load", ".*/ui/find"), "no load");
  auto xid = app.uiXID("load", ".*/ui/find");
  if (!xid) return;

  size_t at = app.uiCount();
  keys(*xid, {"ctrl+f"});
  CHECK(app.uiAfter(at, "find", "").has_value(), "the find bar did not open");
  at = app.uiCount();
  type(*xid, "needle");
  CHECK(app.uiAfter(at, "find", "3 of 5").has_value(), "ui: {}", nlohmann::json(app.ui()).dump());
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"Return", "4 of 5"}, {"Return", "5 of 5"}, {"Return", "1 of 5"}, {"shift+Tab", "5 of 5"}, {"alt+Return", "4 of 5"}}) {
    at = app.uiCount();
    keys(*xid, {key});
    CHECK(app.uiAfter(at, "find", want).has_value(), "{} did not show {}", key, want);
  }
  at = app.uiCount();
  keys(*xid, {"ctrl+g"});
  CHECK(app.uiAfter(at, "find", "5 of 5").has_value(), "Ctrl+G did not move on");

  at = app.uiCount();
  keys(*xid, {"Escape"});
  CHECK(app.uiAfter(at, "find", "").has_value(), "Escape did not close");
  size_t n = agent.reports().size();
  CHECK(calibrate(agent, *xid).has_value(), "no press reached the page");
  auto press = reportAfter(agent, n, "down");
  CHECK(press && press->value("hl", -1) == 0, "highlights left: {}", press ? press->dump() : "none");

  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"zq", "\\d+ of 2000"}, {"alphabeta", "No results"}, {"qwerty", "No results"}, {"NEEDLE", "\\d of 5"}}) {
    at = app.uiCount();
    keys(*xid, {"ctrl+f", "ctrl+a"});
    type(*xid, query);
    CHECK(app.uiAfter(at, "find", want).has_value(), "{} did not show {}", query, want);
  }
  app.finish();
}

// A file row of the page dragged onto another program's window: the agent's bytes land there
// with mode 0600, the page gets its mouse-up, the private folder goes once the drag has ended;
// a refused reply fails the drop with the sign-in hint and leaves no folder.
void fileDrag() {
  App app("file_drag");
  FakeAgent agent("127.0.0.1", FakeAgent::Serve::kPlain);
  agent.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  agent.setRoute("/ui/files", html(R"(<!doctype html><html><body style="margin:0;font:16px sans-serif">
<div id="row" style="height:120px;width:600px;background:#ddf">notes/report.txt</div>
)" + kReportScript + R"(<script>
// The page takes dropped files, as the agent's page does.
document.addEventListener('dragover', e => e.preventDefault());
document.addEventListener('drop', e => {
  e.preventDefault();
  report({t: 'drop', files: e.dataTransfer ? e.dataTransfer.files.length : -1});
});
document.getElementById('row').addEventListener('mousedown', e => {
  if (e.button !== 0 || !window.webkit || !window.webkit.messageHandlers.keltoFileDrag) return;
  const url = new URL('/ui/api/session-files?session_key=k&path=notes%2Freport.txt&action=download', location.href);
  window.webkit.messageHandlers.keltoFileDrag.postMessage({url: url.href, name: 'notes/report.txt'});
});
</script></body></html>)"));
  const std::string bytes = "the agent's bytes\n";
  agent.setRoute("/ui/api/session-files", {200,
                                           {{"Content-Type", "application/octet-stream"},
                                            {"Content-Disposition", "attachment; filename=\"report.txt\""}},
                                           bytes});
  app.writeDefaults({{"controlPort", freePort()}, {"agents", {entry("lab", agent.base(false) + "/ui/files")}}});
  app.start({"KELTOMAC_DRAG_KEEP_MS=1000"});

  // The drop target sits beside the agent window, which the app centres on the screen.
  const std::string dropped = app.dir() + "/dropped";
  fs::create_directories(dropped);
  const std::string targetOut = app.dir() + "/drop_target.out";
  int fd = ::open(targetOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  kelto::ProcessOptions opts;
  opts.argv = {keltomac::testing::dropTargetBinary(), "1750", "100", "160", "300", dropped};
  opts.env = kelto::editEnvironment(kelto::currentEnvironment(),
                                    {"GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable", "NO_AT_BRIDGE=1",
                                     "ASAN_OPTIONS=detect_leaks=0"});
  opts.stdoutMode = kelto::StdioMode::kFd;
  opts.stdoutFd = fd;
  auto target = kelto::Process::spawn(opts);
  ::close(fd);
  CHECK(target.has_value(), "no drop target");
  if (!target) return;
  CHECK(eventually([&] { return readFile(targetOut).find("ready\n") != std::string::npos; }, 10s), "drop target");

  CHECK(reportAfter(agent, 0, "loaded", 20s).has_value(), "the page did not load");
  CHECK(app.waitUI("load", ".*/ui/files"), "no load");
  auto xid = app.uiXID("load", ".*/ui/files");
  if (!xid) return;
  auto p = calibrate(agent, *xid);
  CHECK(p.has_value(), "no press reached the page");
  if (!p) return;

  // Drags the row to a point of the screen.
  auto drag = [&](int toX, int toY) {
    xdo({"mousemove", "--sync", "--window", std::to_string(p->xid), std::to_string(300 + p->dx),
         std::to_string(60 + p->dy)});
    xdo({"mousedown", "1"});
    std::this_thread::sleep_for(300ms);  // the page's message arrives
    std::istringstream where(xdo({"getmouselocation", "--shell"}));
    int x = 0, y = 0;
    for (std::string line; std::getline(where, line);) {
      if (line.starts_with("X=")) x = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    }
    for (int i = 1; i <= 25; ++i) {
      xdo({"mousemove", std::to_string(x + (toX - x) * i / 25), std::to_string(y + (toY - y) * i / 25)});
      std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(300ms);
    xdo({"mouseup", "1"});
  };

  drag(1830, 250);
  const std::string landed = dropped + "/report.txt";
  CHECK(eventually([&] { return readFile(targetOut).find("dropped " + landed + "\n") != std::string::npos; }, 15s),
        "drop target: {} log: {}", readFile(targetOut), app.browserLog());
  CHECK(readFile(landed) == bytes, "landed: {}", readFile(landed));
  struct stat st {};
  CHECK(::stat(landed.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "mode {:o}", st.st_mode & 0777);
  CHECK(app.browserLog().find("[file-drag] report.txt → " + app.tmpDir() + "/kelto-drag-") != std::string::npos,
        "log: {}", app.browserLog());
  CHECK(eventually([&] {
          for (const auto& r : agent.reports()) {
            if (r.value("t", "") == "up" && r.value("x", 0) == -10000 && r.value("y", 0) == -10000) return true;
          }
          return false;
        }, 10s),
        "no mouse-up outside the page: {}", nlohmann::json(agent.reports()).dump());
  CHECK(eventually([&] { return app.tmpFolders("kelto-drag-") == 0; }, 10s), "a drag folder is left");

  // Back onto the page itself: refused, the page gets no drop and stays.
  size_t loads = app.ui().size();
  size_t reports = agent.reports().size();
  std::istringstream geometry(xdo({"getwindowgeometry", "--shell", std::to_string(*xid)}));
  int wx = 0, wy = 0;
  for (std::string line; std::getline(geometry, line);) {
    if (line.starts_with("X=")) wx = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) wy = std::stoi(line.substr(2));
  }
  drag(wx + 700, wy + 600);
  std::this_thread::sleep_for(1500ms);  // nothing is to happen: give it the time to go wrong
  CHECK(!reportAfter(agent, reports, "drop", 0ms).has_value(), "the page got the drop");
  CHECK(!app.uiAfter(loads, "load", ".*", 0ms).has_value(), "the page moved: {}", nlohmann::json(app.ui()).dump());
  CHECK(count(readFile(targetOut), "\ndropped ") == 1, "drop target: {}",
        readFile(targetOut));

  // An expired sign-in.
  agent.setRoute("/ui/api/session-files", {401, {{"Content-Type", "application/json"}}, R"({"error":"login required"})"});
  fs::remove(landed);
  drag(1830, 250);
  CHECK(eventually([&] { return readFile(targetOut).find("failed ") != std::string::npos; }, 15s), "drop target: {}",
        readFile(targetOut));
  CHECK(eventually([&] {
          return app.browserLog().find("[file-drag] failed: The agent did not return a downloadable file (HTTP 401). "
                                       "Check your sign-in and try again.\n") != std::string::npos;
        }, 5s),
        "log: {}", app.browserLog());
  CHECK(!fs::exists(landed), "a refused file landed");
  CHECK(eventually([&] { return app.tmpFolders("kelto-drag-") == 0; }, 5s), "a drag folder is left");
  app.screenshot();
  (void)target->stop(3s);
  app.terminate();
  app.checkCleanExit(10s);
}

}  // namespace keltomac::gui
