// The checks on one final reply: the evidence verifier, the claim text, the premature-stop test
// and the reply class, for a 24 KB reply after 100 tool calls; set against RE2 alone searching
// every pattern those checks use once over the same reply.
//
//   final_checks_bench
#include <cstdio>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "bench_util.hpp"
#include "turns/completion_contract.hpp"
#include "turns/evidence_verifier.hpp"
#include "turns/internal/check_patterns.hpp"
#include "turns/reply_checks.hpp"

namespace kelto {
namespace {

constexpr int kRuns = 300;
constexpr std::size_t kReplyBytes = 24 * 1024;
constexpr int kCalls = 100;

[[noreturn]] void die(const std::string& what) { bench::die("final_checks_bench", what); }

// 100 successful calls with results of about 1 KB; every tenth names a build artefact.
TurnEvidence evidence() {
  TurnEvidence ev;
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    ev.callIDs.push_back(id);
    ev.toolNames[id] = i % 3 == 0 ? "shell" : "file_read";
    ev.inputs[id] = R"({"command":"make -C module_)" + std::to_string(i) + R"( test"})";
    std::string result = "[tool-execution status=succeeded]\n[execution_id=" + std::to_string(i) + "]\n";
    while (result.size() < 1000)
      result += "ok  module_" + std::to_string(i) + "/case_" + std::to_string(result.size()) + "\n";
    if (i % 10 == 0) result += "wrote artefact-" + std::to_string(i) + ".tar.gz\n";
    ev.results[id] = result;
    ev.statuses[id] = "succeeded";
  }
  ev.instructions = {"Run the module tests, fix what fails and report."};
  return ev;
}

// Prose lines with list marks, bold, quotes, backtick values, a Hebrew paragraph and a code block.
std::string reply() {
  std::string out = "## Result\n\nAll module tests pass now. Summary of the run:\n\n";
  std::string code = "```\n";
  for (int i = 0; i < 40; ++i) code += "ok  module_" + std::to_string(i) + "/case_0042  0.01s\n";
  code += "```\n";
  for (int i = 0; out.size() < kReplyBytes; ++i) {
    const std::string n = std::to_string(i % kCalls);
    switch (i % 6) {
      case 0:
        out += "- **module_" + n + "**: the parser change, \"kept as is\", passes all 12 cases.\n";
        break;
      case 1:
        out += "- Built `artefact-" + std::to_string((i % 10) * 10) +
               ".tar.gz` and checked its size, however the log is long.\n";
        break;
      case 2:
        out += "  • The fix in module_" + n + " keeps the old behaviour; the tests cover both paths!\n";
        break;
      case 3: out += "המודול " + n + " עובר את כל הבדיקות, אבל הבנייה איטית מעט.\n"; break;
      case 4: out += "> The earlier note said module_" + n + " was flaky.\n"; break;
      default: out += i % 30 == 5 ? code : "\n";
    }
  }
  return out;
}

int run() {
  const TurnEvidence ev = evidence();
  const std::string text = reply();
  if (!validateAgainstEvidence(text, &ev).empty()) die("the reply raised violations");
  if (prematureStop(text, ev, false)) die("the reply was judged a premature stop");
  if (classifyReply(text, 0) != ReplyClass::kComplete) die("the reply was not complete");

  std::vector<const re2::RE2*> all = completionContractPatterns();
  for (const auto* p : evidenceVerifierPatterns()) all.push_back(p);
  for (const auto* p : replyCheckPatterns()) all.push_back(p);

  const double checks = bench::medianUs(kRuns, [&] {
    (void)validateAgainstEvidence(text, &ev);
    (void)currentClaimText(text);
    (void)prematureStop(text, ev, false);
    (void)classifyReply(text, 0);
  });
  const double verifier = bench::medianUs(kRuns, [&] { (void)validateAgainstEvidence(text, &ev); });
  const double claim = bench::medianUs(kRuns, [&] { (void)currentClaimText(text); });
  const double premature = bench::medianUs(kRuns, [&] { (void)prematureStop(text, ev, false); });
  const double classify = bench::medianUs(kRuns, [&] { (void)classifyReply(text, 0); });
  const double re2Alone = bench::medianUs(kRuns, [&] {
    for (const auto* p : all) (void)RE2::PartialMatch(text, *p);
  });

  std::printf("reply %zu bytes, %d tool calls, %zu patterns\n", text.size(), kCalls, all.size());
  std::printf("all four checks          %8.1f us (median of %d)\n", checks, kRuns);
  std::printf("  validateAgainstEvidence %7.1f us\n", verifier);
  std::printf("  currentClaimText        %7.1f us\n", claim);
  std::printf("  prematureStop           %7.1f us\n", premature);
  std::printf("  classifyReply           %7.1f us\n", classify);
  std::printf("RE2 alone, each pattern once over the reply %8.1f us\n", re2Alone);
  std::printf("ratio %.2f\n", checks / re2Alone);
  return 0;
}

}  // namespace
}  // namespace kelto

int main() { return kelto::run(); }
