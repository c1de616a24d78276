// A mode change reaching the receiveNative of three agent pages (the appearance bridges'
// refresh in each view), beside one bare evaluate_javascript round trip in the same views.
// Run inside xvfb-run and dbus-run-session; docs/performance.md gives the command.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/app/appearance.hpp"
#include "fakes/fake_agent.hpp"

namespace {

using keltomac::testing::FakeAgent;
using Clock = std::chrono::steady_clock;
constexpr int kViews = 3;
constexpr int kRuns = 41;

// timeOrigin plus now() gives milliseconds since the epoch, the same scale as epochMillis, so a
// time from the page can be compared with one taken in this process. The handler name benchDone
// must match the one registered in main.
const char* kPage = R"(<!doctype html><html><body><script>
window.KeltoAppearance = {receiveNative(v) {
  window.webkit.messageHandlers.benchDone.postMessage(performance.timeOrigin + performance.now()); return true; }};
</script><p>agent page</p></body></html>)";

// Shared by main and the callbacks, all on the main loop's thread: main sets waiting before it
// starts something, and each answer lowers it by one.
struct Bench {
  int waiting = 0;
  double lastInPage = 0;  // the latest page's clock at its receiveNative, ms since the epoch
};

// Uses the system clock because the pages report wall-clock time; the steady clock has no common
// zero with them.
double epochMillis() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Has no time limit: it returns only when every expected answer has lowered the count to zero.
void runUntilDone(Bench& b) {
  while (b.waiting > 0) g_main_context_iteration(nullptr, TRUE);
}

// The main loop for a while, so that redraws and late answers are done before the next figure.
void settle(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // The iteration does not block, and the short sleep stops a busy loop, so the deadline is
    // noticed even when no event arrives.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

}  // namespace

int main() {
  std::string home = std::filesystem::temp_directory_path().string() + fmt::format("/appearance-bench-{}", getpid());
  std::filesystem::create_directories(home);
  // These must be set before gtk_init and before the shared appearance object is first used, as
  // both may read the environment.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("KELTOMAC_SYSTEM_APPEARANCE", "light", 1);
  gtk_init();

  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setRoute("/ui/", {200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage});
  const std::string url = fake.base(false) + "/ui/";

  Bench b;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 500);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_child(GTK_WINDOW(window), row);
  std::vector<WebKitWebView*> views;
  std::vector<std::unique_ptr<keltomac::AgentAppearanceBridge>> bridges;
  auto& appearance = keltomac::AppAppearance::shared();
  for (int i = 0; i < kViews; ++i) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The content manager can be given to a view only at construction, hence g_object_new. The
    // view takes its own reference, so the local one is dropped and the pointer stays valid
    // through the view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_box_append(GTK_BOX(row), GTK_WIDGET(view));
    // The signal is connected before the handler is registered, so no message can arrive without a
    // listener. Keeping the maximum makes lastInPage the time of the slowest of the three pages.
    g_signal_connect(content, "script-message-received::benchDone",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, gpointer d) {
                       auto* bench = static_cast<Bench*>(d);
                       bench->lastInPage = std::max(bench->lastInPage, jsc_value_to_double(v));
                       --bench->waiting;
                     }),
                     &b);
    webkit_user_content_manager_register_script_message_handler(content, "benchDone", nullptr);
    // The load handler below gets the raw address of this bridge. It stays the same when the
    // vector grows, because the vector holds pointers and not the bridges themselves.
    bridges.push_back(std::make_unique<keltomac::AgentAppearanceBridge>(view, appearance));
    bridges.back()->setAgentURL(url);
    // As the agent view does: the bridge refreshes after every finished load.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer bridge) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<keltomac::AgentAppearanceBridge*>(bridge)->refresh();
                     }),
                     bridges.back().get());
    views.push_back(view);
  }
  gtk_window_present(GTK_WINDOW(window));
  b.waiting = kViews;  // each page gets the state once its load has finished
  for (auto* v : views) webkit_web_view_load_uri(v, url.c_str());
  // Takes in the answers to the first loads, so they are not counted in the first timed run.
  runUntilDone(b);

  std::vector<double> change, inPage, bare;
  for (int run = 0; run < kRuns; ++run) {
    b.waiting = kViews;
    b.lastInPage = 0;
    auto t0 = Clock::now();
    // Taken before the change, so inPage covers the way from the app to the last page, while
    // change also includes the answers coming back.
    double at = epochMillis();
    // Even runs choose dark and odd runs light, so each run differs from the one before it.
    appearance.choose(run % 2 == 0 ? keltomac::AppearanceMode::kDark : keltomac::AppearanceMode::kLight);
    runUntilDone(b);
    change.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    inPage.push_back(b.lastInPage - at);

    settle(100);
  }
  // The yardstick on its own, once the views have settled after the last change.
  for (int run = 0; run < kRuns; ++run) {
    b.waiting = 1;
    auto t0 = Clock::now();
    // One view at a time in turn: run 4 uses view 1. The value returned by finish belongs to the
    // caller and is released, and the count also goes down when the script failed, so the wait
    // still ends.
    webkit_web_view_evaluate_javascript(
        views[static_cast<size_t>(run) % views.size()], "1", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer d) {
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            g_object_unref(v);
          }
          --static_cast<Bench*>(d)->waiting;
        },
        &b);
    runUntilDone(b);
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle(20);
  }
  double c = median(change), p = median(inPage), r = median(bare);
  std::cout << fmt::format("mode change to the last of {} pages' receiveNative, by the pages' clocks: {:.2f} ms "
                           "(median of {})\n", kViews, p, kRuns);
  std::cout << fmt::format("mode change until the app has heard back from all {} (after its own restyle): {:.2f} ms\n",
                           kViews, c);
  std::cout << fmt::format("one bare evaluate_javascript round trip: {:.2f} ms (pages {:.1f}x, heard back {:.1f}x)\n",
                           r, p / r, c / r);
  // The bridges were built on the views, and the views go with the window, so the bridges are
  // released first.
  bridges.clear();
  gtk_window_destroy(GTK_WINDOW(window));
  std::filesystem::remove_all(home);
  return 0;
}
