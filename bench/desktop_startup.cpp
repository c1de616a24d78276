// Start of the desktop app beside a bare WebKitGTK program under Xvfb: exec to the agent page's
// first request and to the page's script reporting back (the load finishing), and the resident
// memory of each with its web processes after 30 s. Run inside xvfb-run and dbus-run-session;
// docs/performance.md gives the command.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "fakes/fake_agent.hpp"

namespace {

using keltomac::testing::FakeAgent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident kB of pid and every descendant (the web and network processes).
long treeRSS(pid_t root) {
  // One pass over /proc notes the parent of each process; the tree is then worked out from this
  // map alone.
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // atoi gives 0 for names such as "meminfo" or "self", so the next test leaves only process
    // folders.
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it then yields no line and is left
    // out.
    if (!std::getline(st, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for: in "42 (a) b) S 7" close + 2 lands on the state S, and the parent 7
    // follows.
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::set<pid_t> tree{root};
  // The map is ordered by pid, and a child can have a lower pid than its parent. With root 10, 90
  // under 10 and 50 under 90, the first pass adds only 90, the second adds 50, and the third adds
  // nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long kb = 0;
  for (pid_t pid : tree) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
      // The kernel gives this figure in kB, and atol stops before the unit. Pages shared between
      // processes count once for each of them, so the sum can exceed the memory really taken.
      if (line.starts_with("VmRSS:")) kb += std::atol(line.c_str() + 6);
    }
  }
  return kb;
}

// A time stays at -1 when its event was not seen before the deadline; rssKB stays 0 unless memory
// was asked for.
struct Run {
  double firstRequestMs = -1, loadedMs = -1;
  long rssKB = 0;
};

Run measure(const std::vector<std::string>& argv, const std::string& home, FakeAgent& fake, bool memory) {
  // Wiping the home makes each run a first start, with no cache or state left by the run or
  // program before it.
  std::filesystem::remove_all(home);
  for (const char* sub : {"config/KeltoMac", "state", "data", "cache", "run"}) {
    std::filesystem::create_directories(home + "/" + sub);
  }
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  nlohmann::json d = {{"agents", {{{"label", "bench"}, {"url", fake.base(false) + "/ui/"}}}}};
  std::ofstream(home + "/config/KeltoMac/defaults.json") << d.dump();
  // The fake serves all the runs, so these counts mark where this run's entries begin; without
  // them an earlier run's request would match at once.
  size_t seenRequests = fake.requests().size();
  size_t seenReports = fake.reports().size();

  kelto::ProcessOptions opts;
  opts.argv = argv;
  opts.env = kelto::editEnvironment(
      kelto::currentEnvironment(),
      {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
       "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home + "/run",
       "GDK_BACKEND=x11", "GSK_RENDERER=cairo", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
  // Taken before the spawn, so the cost of creating the process is part of both times.
  auto t0 = Clock::now();
  auto proc = kelto::Process::spawn(opts);
  if (!proc) {
    std::cerr << proc.error().text() << "\n";
    std::exit(1);
  }
  Run run;
  auto deadline = t0 + 30s;
  while (Clock::now() < deadline && run.loadedMs < 0) {
    auto reqs = fake.requests();
    // The times come from the fake's own stamp on the request, so the 2 ms polling below decides
    // only when the loop ends, not what is measured.
    for (size_t i = seenRequests; i < reqs.size() && run.firstRequestMs < 0; ++i) {
      if (reqs[i].path.starts_with("/ui")) {
        run.firstRequestMs = std::chrono::duration<double, std::milli>(reqs[i].at - t0).count();
      }
    }
    for (size_t i = seenRequests; i < reqs.size(); ++i) {
      if (reqs[i].path == "/report" && fake.reports().size() > seenReports) {
        run.loadedMs = std::chrono::duration<double, std::milli>(reqs[i].at - t0).count();
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  if (memory) {
    // Counted from the start and not from the load, so both programs are sampled at the same age.
    std::this_thread::sleep_until(t0 + 30s);
    run.rssKB = treeRSS(proc->pid());
  }
  (void)proc->stop(5s);
  return run;
}

// An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list, as
// with RUNS at 0, gives -1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: desktop_startup KELTOMAC PLAIN_WEBVIEW [RUNS]\n";
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kJSON, R"({"ok":true,"version":"1.4.2"})");
  std::string home = std::filesystem::temp_directory_path().string() + fmt::format("/desktop-bench-{}", getpid());
  struct Program {
    std::string name;
    std::vector<std::string> argv;
  };
  // Both programs open the same page: the first finds its address in the defaults.json that
  // measure writes, the second gets it as an argument.
  std::vector<Program> programs = {{"keltomac", {argv[1]}}, {"plain", {argv[2], fake.base(false) + "/ui/"}}};
  for (const auto& p : programs) {
    std::vector<double> first, loaded;
    for (int i = 0; i < runs; ++i) {
      auto r = measure(p.argv, home, fake, false);
      first.push_back(r.firstRequestMs);
      loaded.push_back(r.loadedMs);
    }
    // Memory has a run of its own, so the timed runs can stop as soon as the page has loaded.
    auto mem = measure(p.argv, home, fake, true);
    fmt::print("{:9} first request {:7.1f} ms  loaded {:7.1f} ms  (median of {})  RSS after 30 s {:7.1f} MiB\n", p.name,
               median(first), median(loaded), runs, mem.rssKB / 1024.0);
  }
  std::filesystem::remove_all(home);
  return 0;
}
