// This computer's agent as the desktop app runs it, beside doing the same by hand: start to
// running beside spawning the agent and asking /version every 10 ms, stop to the child's end
// beside SIGTERM and waitpid, install beside copying the program and writing config.json.
// Usage: desktop_local_agent <kelto-agent> [rounds]; docs/performance.md gives the command.
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace {

using keltomac::LocalAgent;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A single try. A refused connection, a timeout after two seconds and a status other than 200 all
// count as no, and the caller does the repeating.
bool versionAnswers(int port) {
  kelto::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/version", port);
  req.options.timeout = std::chrono::seconds(2);
  auto res = kelto::http::fetch(kelto::Context::background(), req, 1 << 16);
  return res && res->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) kelto::bench::die(argv[0], "usage: desktop_local_agent <kelto-agent> [rounds]");
  // Made absolute so that it does not depend on the directory it is later used from.
  const std::string program = fs::absolute(argv[1]);
  // Zero, a negative number or text that is no number becomes one round, so each median has a
  // value.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  char tmpl[] = "/tmp/desktop-local-agent-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) kelto::bench::die(argv[0], "mkdtemp failed");
  const std::string home = tmpl;
  // HOME is the temporary folder itself and the others are folders inside it, such as
  // home/XDG_STATE_HOME. They are set before the agent is created and before currentEnvironment is
  // read, so both agents see them.
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
    std::string path = std::string(v) == "HOME" ? home : home + "/" + v;
    fs::create_directories(path);
    ::setenv(v, path.c_str(), 1);
  }
  LocalAgent::Places places{home + "/agent", home + "/workspace", home + "/agent.log", program};
  auto agent = LocalAgent::create({places, LocalAgent::Timing{}, nullptr, nullptr, nullptr});

  std::vector<double> install, copy, durable, start, bareStart, stop, bareStop;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    // By the time a later round installs again, the round before has stopped its managed agent and
    // waited for the one started by hand.
    if (auto st = agent->install({"plimbo", "K", "", "", ""}); !st) kelto::bench::die(argv[0], st.error().text());
    install.push_back(msSince(t));

    // The same bytes by hand: the program copied, the file written.
    std::string text = keltomac::configText(agent->config());
    // The clock restarts here so that building the config text is not charged to the copy.
    t = Clock::now();
    // The copy from the last pass is still there, and copy_file would throw without
    // overwrite_existing.
    fs::copy_file(program, home + "/bare-copy", fs::copy_options::overwrite_existing);
    // The stream is a temporary, closed at the end of the statement, so the text has left the
    // program's buffer before the time is taken.
    std::ofstream(home + "/bare-config.json") << text;
    copy.push_back(msSince(t));
    // And durably, as install writes: both flushed to disk before they count.
    t = Clock::now();
    fs::copy_file(program, home + "/bare-copy", fs::copy_options::overwrite_existing);
    std::ofstream(home + "/bare-config.json") << text;
    for (const char* f : {"/bare-copy", "/bare-config.json"}) {
      // fsync flushes the file, not just what this descriptor wrote, so a fresh read-only
      // descriptor is enough.
      int fd = ::open((home + f).c_str(), O_RDONLY | O_CLOEXEC);
      ::fsync(fd);
      ::close(fd);
    }
    durable.push_back(msSince(t));

    t = Clock::now();
    agent->start();
    while (agent->state().kind == LocalAgent::State::Kind::kStarting) g_main_context_iteration(nullptr, TRUE);
    // Leaving kStarting is not yet success; any state but kRunning ends the bench.
    if (agent->state().kind != LocalAgent::State::Kind::kRunning) {
      kelto::bench::die(argv[0], "the agent did not start: " + keltomac::stateWord(agent->state()));
    }
    start.push_back(msSince(t));
    t = Clock::now();
    agent->stop();
    // No main loop turn comes between, so the figure is the time the stop call itself takes.
    stop.push_back(msSince(t));

    // Runs the installed program in the same agent folder and is polled on the same port, so the
    // managed agent has to be stopped first.
    kelto::ProcessOptions opts;
    opts.argv = {places.binaryURL(), "--standalone"};
    opts.dir = places.agentDir;
    opts.env = keltomac::agentEnvironment(kelto::currentEnvironment(),
                                          {places.agentDir, static_cast<long>(::getpid()), "bench"});
    opts.stdoutMode = opts.stderrMode = kelto::StdioMode::kNull;
    t = Clock::now();
    auto proc = kelto::Process::spawn(opts);
    if (!proc) kelto::bench::die(argv[0], proc.error().text());
    while (!versionAnswers(agent->port())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Polling adds up to about one pause: an agent ready 3 ms into a sleep is noticed some 7 ms
    // later.
    bareStart.push_back(msSince(t));
    t = Clock::now();
    ::kill(proc->pid(), SIGTERM);
    (void)proc->wait(kelto::Context::background());
    // Waiting for the child before the next round keeps its end from overlapping the next install
    // and start.
    bareStop.push_back(msSince(t));
  }
  // Comes after the last child has ended, since the agents ran inside this folder.
  fs::remove_all(home);

  using kelto::bench::median;
  std::printf("medians of %d rounds\n", rounds);
  std::printf("start to running        %8.1f ms   by hand, /version every 10 ms %8.1f ms   (+%.1f ms)\n",
              median(start), median(bareStart), median(start) - median(bareStart));
  std::printf("stop to the child's end %8.1f ms   SIGTERM and waitpid           %8.1f ms   (+%.1f ms)\n",
              median(stop), median(bareStop), median(stop) - median(bareStop));
  std::printf("install                 %8.1f ms   copy and write                %8.1f ms   (%.2fx)\n",
              median(install), median(copy), median(install) / median(copy));
  std::printf("                                      the same flushed to disk      %8.1f ms   (%.2fx)\n",
              median(durable), median(install) / median(durable));
  return 0;
}
