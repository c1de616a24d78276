// The desktop app's settings window and Chrome connection beside bare yardsticks: one "status"
// run through ChromeConnection (a fake manage.js printing a snapshot, run by the real node)
// beside `node manage.js status` read to its end through GSubprocess alone, alternating, medians;
// then SettingsWindow::show to the window mapped beside a bare GtkWindow holding as many widgets
// in a sidebar and a stack of four scrolled pages. Run under xvfb-run and dbus-run-session.
// Arguments: [status runs (30)].
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench_util.hpp"
#include "desktop/app/appearance.hpp"
#include "desktop/app/settings_window.hpp"
#include "desktop/core/chrome_connection.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keltomac;
using Clock = std::chrono::steady_clock;

void pumpUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The bare yardstick: the same script, started and read to its end.
void bareRun(const std::string& node, const std::string& script) {
  GSubprocess* child = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr,
      node.c_str(), script.c_str(), "status", nullptr);
  char* out = nullptr;
  (void)g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, nullptr);
  g_free(out);
  g_object_unref(child);
}

size_t descendants(GtkWidget* w) {
  size_t n = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
    n += 1 + descendants(c);
  }
  return n;
}

// A window of the same make: a list of four rows beside a stack of four scrolled pages of labels.
double bareWindow(size_t widgets) {
  auto start = Clock::now();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 850, 750);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* list = gtk_list_box_new();
  GtkWidget* stack = gtk_stack_new();
  for (int i = 0; i < 4; ++i) gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new("Section"));
  for (int p = 0; p < 4; ++p) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (size_t i = 0; i < widgets / 4; ++i) {
      GtkWidget* l = gtk_label_new("A line of a settings page that wraps when the window is narrow.");
      gtk_label_set_wrap(GTK_LABEL(l), TRUE);
      gtk_box_append(GTK_BOX(page), l);
    }
    GtkWidget* scroll = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), page);
    gtk_stack_add_named(GTK_STACK(stack), scroll, std::to_string(p).c_str());
  }
  gtk_box_append(GTK_BOX(row), list);
  gtk_box_append(GTK_BOX(row), stack);
  gtk_window_set_child(GTK_WINDOW(window), row);
  bool mapped = false;
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer m) { *static_cast<bool*>(m) = true; }), &mapped);
  gtk_window_present(GTK_WINDOW(window));
  pumpUntil([&] { return mapped; });
  double took = ms(Clock::now() - start);
  gtk_window_destroy(GTK_WINDOW(window));
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  gtk_init();
  char tmpl[] = "/tmp/desktop-settings-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) kelto::bench::die(argv[0], "mkdtemp");
  std::string dir = tmpl;
  setDefaults(std::make_shared<Defaults>(dir + "/defaults.json"));
  std::string app = dir + "/KeltoMac.app";
  std::string bridge = app + "/Resources/chrome-bridge";
  fs::create_directories(bridge + "/src");
  fs::create_directories(bridge + "/runtime/bin");
  char* node = g_find_program_in_path("node");
  if (node == nullptr) kelto::bench::die(argv[0], "node is needed");
  fs::create_symlink(node, bridge + "/runtime/bin/node");
  std::string script = bridge + "/src/manage.js";
  std::ofstream(script) << R"(process.stdout.write(JSON.stringify({installed: true, enabled: true, desired: true,
  owned: true, legacy: false, conflict: false, version: "1.0.0", extensionPath: "/x",
  profiles: [{profileId: "p1", name: "Work", busy: false}], scope: "projects"}));
)";
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto conn = ChromeConnection::create({app});
  std::vector<double> ours, bare;
  for (int i = 0; i < runs + 3; ++i) {
    auto t0 = Clock::now();
    conn->perform("status");
    pumpUntil([&] { return !conn->refreshing(); });
    auto t1 = Clock::now();
    if (!conn->snapshot().installed) kelto::bench::die(argv[0], conn->message().value_or("no snapshot"));
    bareRun(fs::canonical(node).string(), script);
    auto t2 = Clock::now();
    if (i >= 3) {
      ours.push_back(ms(t1 - t0));
      bare.push_back(ms(t2 - t1));
    }
  }
  g_free(node);
  double o = kelto::bench::median(ours), b = kelto::bench::median(bare);
  std::printf("status run: ChromeConnection %.1f ms, node manage.js status %.1f ms (medians of %d); added %.1f ms\n", o,
              b, runs, o - b);

  // Warm the toolkit (theme, fonts) before either window is timed, and make what the app makes at
  // its start: the appearance and the approvals store.
  (void)bareWindow(40);
  (void)AppAppearance::shared();
  (void)BrowserCertificateStore::shared();
  auto start = Clock::now();
  SettingsWindow::show();
  GtkWindow* w = SettingsWindow::window();
  pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); });
  double shown = ms(Clock::now() - start);
  size_t widgets = descendants(GTK_WIDGET(w));
  double first = bareWindow(widgets), second = bareWindow(widgets);
  std::printf("settings window: show to mapped %.1f ms (%zu widgets); bare window of as many widgets %.1f / %.1f ms; "
              "ratio %.2f\n",
              shown, widgets, first, second, shown / std::min(first, second));
  fs::remove_all(dir);
  return 0;
}
