// The built-in browser beside bare yardsticks: a tab's navigate until its load resolves beside a
// bare WebKitGTK view loading the same page; a 100 MB download through the tab beside curl -o;
// the read script over 2,000 elements beside the bare locate script; the pane model's refresh
// work for 50 tabs in 10 conversations beside building the same GTK string list alone; and the
// tab limit's evictions over 200 tabs. Run inside xvfb-run and dbus-run-session;
// docs/performance.md gives the command.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "desktop/app/browser_tab.hpp"
#include "desktop/core/browser/pane_model.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/page_scripts.hpp"
#include "fakes/fake_agent.hpp"

namespace {

using keltomac::testing::FakeAgent;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 104857600 bytes, which the division by 1 << 20 further down turns back into exactly 100.
constexpr size_t kBig = 100u << 20;
// The links get the ids e0 to e1999. The locate script asks for #e1999, the last of them, so that
// selector must follow any change here.
constexpr int kElements = 2000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns -1 for an empty list, as when the run count on the command line is 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Runs the main loop until done() or the limit.
bool spin(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Each iteration blocks until a source is ready, so done() and the limit are checked again
  // whenever an event wakes the loop.
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Stands in for a web view in the pane model's part: loading does nothing, and the address and
// title are fixed, so no web process takes part in those figures.
class NullView : public keltomac::WebViewPort {
 public:
  explicit NullView(std::string title) : title_(std::move(title)) {}
  void load(const std::string&) override {}
  void reload() override {}
  void stop() override {}
  std::string uri() const override { return "https://example.com/some/page"; }
  std::string title() const override { return title_; }
  void allowLastCertificate(const std::string&) override {}

 private:
  std::string title_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  auto home = fs::temp_directory_path() / fmt::format("kelto-browser-bench-{}", getpid());
  fs::create_directories(home);
  // Everything that looks up a home or XDG folder has to find the temporary one, so this comes
  // before gtk_init and before the defaults are opened.
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    setenv(v, home.c_str(), 1);
  }
  gtk_init();
  // The defaults must be in place first, because the certificate store on the next line is built
  // from them.
  keltomac::setDefaults(std::make_shared<keltomac::Defaults>((home / "defaults.json").string()));
  keltomac::BrowserCertificateStore store(keltomac::defaults());

  FakeAgent site("127.0.0.1", FakeAgent::Serve::kPlain);
  std::string page = "<!doctype html><title>Bench</title><body>";
  for (int i = 0; i < 50; ++i) page += "<p>A paragraph of a page that an agent reads, with a few words.</p>";
  site.setRoute("/page.html", {200, {{"Content-Type", "text/html"}}, page + "</body>"});
  std::string many = "<!doctype html><title>Many</title><body>";
  for (int i = 0; i < kElements; ++i) many += fmt::format("<a id=\"e{0}\" href=\"/x{0}\">link {0}</a> ", i);
  site.setRoute("/many.html", {200, {{"Content-Type", "text/html"}}, many + "</body>"});
  // The attachment header makes WebKit treat a navigation to this address as a download instead of
  // a page. The body is built once, before any timing.
  site.setRoute("/big", {200, {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=big.bin"}},
                         std::string(kBig, 'k')});

  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 900);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_child(GTK_WINDOW(window), box);
  auto tab = keltomac::BrowserTab::create("kltbench01", store, (home / "Downloads/Kelto").string());
  GtkWidget* bare = webkit_web_view_new();
  gtk_widget_set_hexpand(bare, TRUE);
  gtk_box_append(GTK_BOX(box), tab->widget());
  // The tab and the bare view share one window side by side, so both are on screen under the same
  // conditions.
  gtk_box_append(GTK_BOX(box), bare);
  gtk_window_present(GTK_WINDOW(window));

  // 1. navigate until resolved, beside a bare view until its load finished.
  int bareDone = 0;
  // Counts finished loads instead of setting a flag; each run remembers the count and waits until
  // it has gone up.
  g_signal_connect(bare, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer n) {
                     if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
                   }),
                   &bareDone);
  std::vector<double> tabMs, bareMs;
  // One run more than asked for, since run 0 is left out. The run number in the query gives each
  // run an address that was not loaded in an earlier one.
  for (int i = 0; i < runs + 1; ++i) {
    std::string url = site.base(false) + fmt::format("/page.html?run={}", i);
    bool resolved = false;
    auto t0 = Clock::now();
    tab->state().navigate(url, 25, [&](bool) { resolved = true; });
    spin([&] { return resolved; });
    double t = ms(Clock::now() - t0);
    int before = bareDone;
    t0 = Clock::now();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(bare), url.c_str());
    spin([&] { return bareDone > before; });
    double b = ms(Clock::now() - t0);
    if (i > 0) {  // the first of each warms the web process
      tabMs.push_back(t);
      bareMs.push_back(b);
    }
  }
  fmt::print("navigate to resolved: tab {:.1f} ms, bare view {:.1f} ms (medians of {})\n", median(tabMs),
             median(bareMs), runs);

  // 2. A 100 MB download through the tab beside curl -o.
  std::vector<double> dl, curl;
  for (int i = 0; i < 3; ++i) {
    // The callback of navigate is ignored, since the end is read from the download records. Both
    // conditions below are needed: the count alone is met when the download starts, and the last
    // record alone could be the finished one from the run before.
    size_t before = tab->state().downloads.records().size();
    auto t0 = Clock::now();
    tab->state().navigate(site.base(false) + "/big", 25, [](bool) {});
    spin([&] {
      const auto& r = tab->state().downloads.records();
      return r.size() > before && !r.back()->inProgress();
    });
    dl.push_back(ms(Clock::now() - t0));
    std::string state = tab->state().downloads.records().back()->state;
    if (state != "completed") fmt::print("download {}: {}\n", i, state);
    std::string out = (home / "curl.bin").string();
    kelto::CommandOptions opts;
    // curl also writes to a file in the temporary home, so both sides include the disk. The file
    // is removed after each run, so the next one creates it anew.
    opts.process.argv = {"curl", "-s", "-o", out, site.base(false) + "/big"};
    t0 = Clock::now();
    (void)kelto::runCommand(kelto::Context::background(), opts);
    curl.push_back(ms(Clock::now() - t0));
    fs::remove(out);
  }
  double mb = static_cast<double>(kBig) / (1 << 20);
  // Bytes are turned into a rate through seconds: a median of 500 ms gives 100 / 0.5 = 200 MB/s.
  fmt::print("100 MB download: tab {:.0f} ms ({:.0f} MB/s), curl -o {:.0f} ms ({:.0f} MB/s)\n", median(dl),
             mb / (median(dl) / 1000), median(curl), mb / (median(curl) / 1000));

  // 3. read over 2,000 elements beside the bare locate script.
  bool loaded = false;
  tab->state().navigate(site.base(false) + "/many.html", 25, [&](bool) { loaded = true; });
  spin([&] { return loaded; });
  std::vector<double> readMs, locateMs;
  std::string locate = keltomac::PageScripts::locate({{"selector", "#e1999"}}, false);
  for (int i = 0; i < runs; ++i) {
    bool got = false;
    size_t elements = 0;
    auto t0 = Clock::now();
    // The callback writes to locals by reference, and the spin below keeps them in scope until it
    // has run. Parsing is told not to throw; text that is not JSON gives a value that is no
    // object, and the count is then 0.
    keltomac::evaluateScript(tab->webView(), keltomac::PageScripts::read(), keltomac::kIsolatedWorld,
                             [&](keltomac::ScriptResult r) {
                               auto j = r.isText ? nlohmann::json::parse(r.value.get<std::string>(), nullptr, false)
                                                 : nlohmann::json();
                               elements = j.is_object() ? j.value("elements", nlohmann::json::array()).size() : 0;
                               got = true;
                             });
    spin([&] { return got; });
    readMs.push_back(ms(Clock::now() - t0));
    if (i == 0) fmt::print("read listed {} elements\n", elements);
    got = false;
    t0 = Clock::now();
    // Runs in the same isolated world as the read script, so both are measured under the same
    // conditions. got is set whether or not the script returned a value, and a returned value is
    // released here.
    webkit_web_view_evaluate_javascript(
        tab->webView(), locate.c_str(), -1, std::string(keltomac::kIsolatedWorld).c_str(), nullptr, nullptr,
        [](GObject* s, GAsyncResult* res, gpointer done) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(s), res, nullptr);
          if (v != nullptr) g_object_unref(v);
          *static_cast<bool*>(done) = true;
        },
        &got);
    spin([&] { return got; });
    locateMs.push_back(ms(Clock::now() - t0));
  }
  fmt::print("read of {} elements {:.2f} ms, bare locate {:.2f} ms (medians of {})\n", kElements, median(readMs),
             median(locateMs), runs);

  // 4. The pane's refresh work for 50 tabs in 10 conversations beside the string list alone.
  std::vector<std::unique_ptr<NullView>> views;
  // now() gives the real time, but after() drops its callback, so no delayed work of the tabs runs
  // during the timing.
  struct FixedClock : keltomac::TabClock {
    keltomac::SystemTime now() const override { return std::chrono::system_clock::now(); }
    void after(double, std::function<void()>) override {}
  } clock;
  keltomac::PaneModel model(
      [&](const std::string& id) {
        views.push_back(std::make_unique<NullView>(fmt::format("A page title number {}", views.size())));
        return keltomac::TabState::make(id, *views.back(), clock, store, (home / "d").string());
      },
      clock);
  for (int i = 0; i < 50; ++i) {
    // Spreads the tabs evenly: tab 23 goes to conversation c3, and each of c0 to c9 gets five.
    model.createTab(std::nullopt, keltomac::TabOwner{fmt::format("c{}", i % 10), fmt::format("Conversation {}", i % 10)},
                    false, false);
  }
  GtkStringList* list = gtk_string_list_new(nullptr);
  std::vector<double> refresh, bareList;
  std::vector<std::string> titles;
  // Collected ahead of the loop, so the bare figure covers only building the list and not asking
  // the model for titles.
  for (const auto& item : model.menuItems()) titles.push_back(item.title);
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    auto items = model.menuItems();
    std::vector<const char*> c;
    // These pointers lead into the strings of items, which must live until the splice has copied
    // them. The splice takes an array ended by a null pointer, hence the extra element.
    for (const auto& it : items) c.push_back(it.title.c_str());
    c.push_back(nullptr);
    // Replaces the whole content in one call, so the list is as long after each pass as before it.
    // The factor of 1000 below turns milliseconds into microseconds.
    gtk_string_list_splice(list, 0, g_list_model_get_n_items(G_LIST_MODEL(list)), c.data());
    std::string status = model.statusLine(1280, 0.5);
    refresh.push_back(ms(Clock::now() - t0) * 1000);
    t0 = Clock::now();
    GtkStringList* plain = gtk_string_list_new(nullptr);
    for (const auto& t : titles) gtk_string_list_append(plain, t.c_str());
    // The release is inside the timed part, so the bare figure includes freeing the list.
    g_object_unref(plain);
    bareList.push_back(ms(Clock::now() - t0) * 1000);
  }
  g_object_unref(list);
  fmt::print("refresh work for 50 tabs in 10 conversations {:.1f} µs, string list alone {:.1f} µs (medians of 2000)\n",
             median(refresh), median(bareList));

  // 5. evictions over 200 tabs.
  auto now = std::chrono::system_clock::now();
  std::vector<keltomac::TabLimit::Tab> records;
  for (int i = 0; i < 200; ++i) {
    // Spreads the last-field times over 400 seconds without order: record 11 gets 407 % 400 = 7
    // seconds ago. As 37 and 400 share no factor, the 200 ages are all different.
    records.push_back({fmt::format("klt{:06}", i), true, i == 0, i % 17 == 0, now - std::chrono::seconds((i * 37) % 400)});
  }
  std::vector<double> ev;
  size_t chosen = 0;
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    // The ID passed in is that of record 5 in the format used above. Adding up the sizes keeps the
    // result in use, and dividing by the 20000 passes gives the number for one call.
    chosen += keltomac::TabLimit::evictions(records, 10, now, "klt000005").size();
    ev.push_back(ms(Clock::now() - t0) * 1000);
  }
  fmt::print("evictions over 200 tabs {:.2f} µs (median of 20000, {} chosen each)\n", median(ev), chosen / 20000);

  // The tab is closed and released before the window that contains its widget is destroyed.
  tab->close();
  tab.reset();
  gtk_window_destroy(GTK_WINDOW(window));
  std::error_code ec;
  // With an error code, remove_all reports a failure there instead of throwing, so leftovers do
  // not spoil the exit status.
  fs::remove_all(home, ec);
  return 0;
}
