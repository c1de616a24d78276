// The Manage Agents window opened over 50 agents (50 fake agents on loopback) until every probe
// is shown, beside one curl fetching the same 50 /health addresses in parallel; and the Agents
// menu rebuilt with 50 agents. Run inside xvfb-run and dbus-run-session; docs/performance.md
// gives the command.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "desktop/app/agents_window.hpp"
#include "desktop/app/main_menu.hpp"
#include "desktop/core/defaults.hpp"
#include "fakes/fake_agent.hpp"

namespace {

using keltomac::testing::FakeAgent;
using Clock = std::chrono::steady_clock;
constexpr int kAgents = 50;
constexpr int kRuns = 7;

// Takes a copy, so the caller's vector keeps its run order. With 7 runs it returns index 3; with
// the 200 menu runs it returns index 100, the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Both vectors are filled in step, with entry i pointing at the address of fake i. The fakes have
// to stay alive until the application has finished running.
struct Bench {
  std::vector<std::unique_ptr<FakeAgent>> fakes;
  std::vector<keltomac::AgentEntry> entries;
};

// Runs inside the activate handler and turns the main loop by hand, so the window's work goes on
// while this function waits for it.
void measure(GtkApplication* app, Bench& b) {
  keltomac::Settings::setAgents(b.entries);
  auto window = keltomac::AgentsWindowController::create(app);
  // Counts a probe as shown once its URL is a key in the shared map, whatever the result stored
  // there.
  auto allShown = [&] {
    auto& probes = keltomac::AgentsWindowController::probes();
    return std::all_of(b.entries.begin(), b.entries.end(), [&](const auto& e) { return probes.contains(e.url); });
  };
  std::vector<double> opened, again, curl;
  for (int run = 0; run < kRuns; ++run) {
    // Without the clearing, allShown would hold at once from the run before. Hiding the window
    // makes each present() a new opening.
    keltomac::AgentsWindowController::probes().clear();
    gtk_widget_set_visible(GTK_WIDGET(window->window()), FALSE);
    auto t0 = Clock::now();
    // The waiting loop blocks until a source is ready and then checks again, so the time ends at
    // the first check after the last probe has been stored.
    window->present();
    while (!allShown()) g_main_context_iteration(nullptr, TRUE);
    opened.push_back(since(t0));
    // "Test All" in the open window.
    keltomac::AgentsWindowController::probes().clear();
    t0 = Clock::now();
    window->testAll();
    while (!allShown()) g_main_context_iteration(nullptr, TRUE);
    again.push_back(since(t0));

    kelto::CommandOptions opts;
    opts.process.argv = {"curl", "-s", "--parallel", "--parallel-max", std::to_string(kAgents)};
    // curl pairs each -o with one URL, so every address needs its own; a single one would leave
    // the other bodies on stdout. The time taken below includes starting the curl process.
    for (const auto& f : b.fakes) opts.process.argv.insert(opts.process.argv.end(), {"-o", "/dev/null", f->base(false) + "/health"});
    t0 = Clock::now();
    auto r = kelto::runCommand(kelto::Context::background(), opts);
    curl.push_back(since(t0));
    if (!r || !r->status.success()) {
      std::cerr << "curl failed\n";
      std::exit(1);
    }
  }
  double w = median(opened), t = median(again), c = median(curl);
  // opened[0] is still the first run here, because median sorted a copy.
  std::cout << fmt::format("Manage Agents opened to all {} probes shown: {:.1f} ms (median of {}; the first {:.1f} ms)\n",
                           kAgents, w, kRuns, opened[0]);
  std::cout << fmt::format("Test All in the open window to all shown: {:.1f} ms\n", t);
  std::cout << fmt::format("one curl, {} GETs of /health in parallel: {:.1f} ms (open {:.2f}x, Test All {:.2f}x)\n",
                           kAgents, c, w / c, t / c);

  keltomac::MainMenu::Hooks hooks;
  hooks.agents = [&] {
    keltomac::AgentsMenuInputs in;
    in.agents = b.entries;
    // The current entry and currentIndex describe the same agent and must be changed together.
    in.current = b.entries[3];
    in.currentIndex = 3;
    in.local.stateWord = "running";
    return in;
  };
  keltomac::MainMenu menu(app, hooks);
  std::vector<double> model, rebuild;
  // Times building the model alone and then the menu's own rebuild, so the gap between the two
  // shows what the widgets add.
  for (int run = 0; run < 200; ++run) {
    auto t0 = Clock::now();
    auto m = keltomac::agentsMenu(hooks.agents());
    model.push_back(since(t0));
    t0 = Clock::now();
    menu.rebuildAgents();
    rebuild.push_back(since(t0));
  }
  std::cout << fmt::format("Agents menu with {} agents: the model {:.3f} ms, the whole rebuild {:.3f} ms (median of 200)\n",
                           kAgents, median(model), median(rebuild));
}

}  // namespace

int main() {
  std::string home = std::filesystem::temp_directory_path().string() + fmt::format("/agents-bench-{}", getpid());
  std::filesystem::create_directories(home);
  // The settings folders are redirected before anything else runs, so the fake agent list stays
  // out of the user's own files. The process ID keeps runs at the same time apart.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("XDG_STATE_HOME", home.c_str(), 1);
  Bench b;
  for (int i = 0; i < kAgents; ++i) {
    b.fakes.push_back(std::make_unique<FakeAgent>("127.0.0.1", FakeAgent::Serve::kPlain));
    b.fakes.back()->setHealth(FakeAgent::Health::kJSON, R"({"ok":true,"version":"1.4.2","uptime_seconds":65})");
    b.entries.push_back({fmt::format("agent {}", i), b.fakes.back()->base(false) + "/ui/", std::nullopt});
  }
  // NON_UNIQUE makes this process do its own activation instead of handing it to an instance
  // already running.
  GtkApplication* app = gtk_application_new("org.kelto.AgentsBench", G_APPLICATION_NON_UNIQUE);
  // The plus turns the captureless lambda into the plain function pointer that G_CALLBACK needs,
  // which is why the Bench comes in through the data pointer. The hold keeps the application's use
  // count above zero while measure turns the loop, and the quit ends the run even with the window
  // still there.
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                     g_application_hold(G_APPLICATION(a));
                     measure(a, *static_cast<Bench*>(data));
                     g_application_release(G_APPLICATION(a));
                     g_application_quit(G_APPLICATION(a));
                   }),
                   &b);
  char* args[] = {const_cast<char*>("desktop_agents"), nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  std::filesystem::remove_all(home);
  return status;
}
