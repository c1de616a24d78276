// The agent lock's gate decision alone, as every chat and queue message meets it: not configured,
// configured but not engaged, engaged with the channel unlocked, and engaged (the refusal), beside
// the one indexed read the pass path should cost. The dispatcher's check is measured the same way.
//
//   lock_decision_bench [calls] [folder]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "ops/agent_lock.hpp"

namespace {

using kelto::bench::die;
using kelto::bench::nsPerOp;

constexpr const char* kProgram = "lock_decision_bench";

void must(const kelto::Status& st, const char* what) {
  if (!st) die(kProgram, std::string(what) + ": " + st.error().text());
}

void row(const char* state, long calls) {
  const double read = nsPerOp(calls, [] {
    std::int64_t locked = 0;
    (void)kelto::agentDB()->queryRow(kelto::Context::background(),
                                     "SELECT locked FROM agent_lock_state WHERE id = 1", {}, locked);
  });
  const double gateX = nsPerOp(calls, [] { (void)kelto::LockGate("webui:x", "hello there"); });
  const double gateY = nsPerOp(calls, [] { (void)kelto::LockGate("webui:y", "hello there"); });
  const double holdY = nsPerOp(calls, [] { (void)kelto::lockChannelHold("webui:y"); });
  std::printf("%-26s %10.2f %14.2f %14.2f %14.2f\n", state, read / 1000, gateX / 1000, gateY / 1000,
              holdY / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  const std::string path = kelto::bench::openAgentDB(kProgram, folder, "lock-gate");

  std::printf("us per call (median of 5 rounds of %ld)\n", calls);
  std::printf("%-26s %10s %14s %14s %14s\n", "state", "bare read", "gate unlocked", "gate locked",
              "hold locked");
  row("not configured", calls);
  auto secret = kelto::lockTOTPSecret();
  if (!secret) die(kProgram, secret.error().text());
  must(kelto::lockStateInitSecret(*secret), "init");
  must(kelto::lockStateSetEnabled(true), "enable");
  row("configured, not engaged", calls);
  must(kelto::lockStateSetLocked(true), "engage");
  must(kelto::lockChannelUnlock("webui:x"), "unlock");
  row("engaged", calls);

  kelto::bench::closeAgentDB(path);
  return 0;
}
