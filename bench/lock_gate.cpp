// Queue adds through the web UI's queue route with the agent lock not configured, configured but
// not engaged (the pass path), and engaged (every add refused with the locked prompt), in rounds
// that take turns so that the three share the machine's state.
//
//   lock_gate_bench [adds per round] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/wiring.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "ops/agent_lock.hpp"
#include "support/recording_writer.hpp"
#include "turns/message_queue.hpp"

namespace {

using kelto::bench::die;
using kelto::bench::median;

constexpr const char* kProgram = "lock_gate_bench";

enum Mode { kNoLock, kConfigured, kEngaged, kModes };
constexpr const char* kModeNames[kModes] = {"not configured", "configured, not engaged", "engaged (refused)"};

void must(const kelto::Status& st, const char* what) {
  if (!st) die(kProgram, std::string(what) + ": " + st.error().text());
}

void enter(Mode mode) {
  must(kelto::lockStateReset(), "reset");
  if (mode == kNoLock) return;
  auto secret = kelto::lockTOTPSecret();
  if (!secret) die(kProgram, secret.error().text());
  must(kelto::lockStateInitSecret(*secret), "secret");
  must(kelto::lockStateSetEnabled(true), "enable");
  if (mode == kEngaged) must(kelto::lockStateSetLocked(true), "engage");
}

// Adds per second over n adds spread across 40 conversations.
double addsPerSecond(const kelto::http::ServeMux& mux, Mode mode, int round, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string body = "{\"action\":\"add\",\"mode\":\"next\",\"session_key\":\"webui:b" +
                             std::to_string(i % 40) + "\",\"id\":\"m" + std::to_string(mode) + "-" +
                             std::to_string(round) + "-" + std::to_string(i) +
                             "\",\"text\":\"a queued message of ordinary length\"}";
    auto r =
        kelto::testing::makeRequest("POST", "/ui/api/message-queue", body,
                                    {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}});
    r.host = "127.0.0.1:1";
    kelto::testing::RecordingWriter w;
    mux.serve(w, r);
    if (w.status() != 200) die(kProgram, std::to_string(w.status()) + " " + w.body());
    const bool refused = w.body().starts_with("{\"handled\":true");
    if (refused != (mode == kEngaged)) die(kProgram, std::string(kModeNames[mode]) + ": " + w.body());
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string path = kelto::bench::openAgentDB(kProgram, folder, "lock-gate-bench");
  kelto::installTurnLoopHooks();
  kelto::http::ServeMux mux;
  kelto::registerQueueWebUIRoutes(mux, [](kelto::http::Handler h) { return h; });

  constexpr int kRounds = 7;
  std::vector<double> figures[kModes];
  for (int round = 0; round < kRounds; ++round) {
    for (int m = 0; m < kModes; ++m) {
      const Mode mode = static_cast<Mode>((m + round) % kModes);
      enter(mode);
      figures[mode].push_back(addsPerSecond(mux, mode, round, n));
      // Delivered rows leave the 50-row limit of each conversation.
      auto done = kelto::agentDB()->exec(kelto::Context::background(),
                                         "UPDATE chat_message_queue SET state='delivered'");
      if (!done) die(kProgram, done.error().text());
    }
  }
  const double base = median(figures[kNoLock]);
  for (int m = 0; m < kModes; ++m)
    std::printf("%-26s %8.0f adds/s (%5.1f%% of not configured)\n", kModeNames[m], median(figures[m]),
                100.0 * median(figures[m]) / base);
  kelto::bench::closeAgentDB(path);
  return 0;
}
