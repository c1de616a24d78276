#include "turns/evidence_verifier.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "turns/completion_contract.hpp"
#include "turns/internal/check_patterns.hpp"

namespace kelto {
namespace {

constexpr std::array<std::string_view, 13> kComparisonPhrases = {
    "תואם",
    "תואמים",
    "מסונכרנים",
    "סונכרנו",
    "perfect match",
    "matches the",
    "values match",
    "are in sync",
    "now synchronized",
    "successfully updated",
    "successfully changed",
    "successfully set",
    "verified that",
};

constexpr std::array<std::string_view, 12> kWritePhrases = {
    "עדכנתי",         "שיניתי",    "כתבתי ל-", "הוספתי ל-",  "I updated",      "I wrote to",
    "I have updated", "I changed", "I set ",   "I have set", "wrote the file", "saved the file",
};

constexpr std::array<std::string_view, 21> kCurrentStatePhrases = {
    "תוקן",
    "תוקנה",
    "רץ עכשיו",
    "רצה עכשיו",
    "מאזין",
    "פעיל עכשיו",
    "online",
    "✅ online",
    "✅ תוקן",
    "is now running",
    "is online",
    "is listening",
    "now listening",
    "successfully started",
    "successfully restarted",
    "is healthy",
    "now responding",
    "is serving",
    "✅ fixed",
    "errored",
    "errored.",
};

constexpr std::array<std::string_view, 54> kActionMarkers = {
    "בוצע",
    "בוצעה",
    "ביצעתי",
    "הרצתי",
    "הופעל",
    "נעצר",
    "נמחק",
    "הפעלתי",
    "הסרתי",
    "יצרתי",
    "נוצרה",
    "נוצר ",
    "כתבתי",
    "שמרתי",
    "עדכנתי",
    "הוספתי",
    "ערכתי",
    "פתחתי",
    "נכנסתי",
    "ניווטתי",
    "הקלדתי",
    "גללתי",
    "לחצתי",
    "הקלקתי",
    "צילמתי",
    "I executed",
    "I have executed",
    "I ran ",
    "I have run ",
    "I just ran",
    "I stopped",
    "I deleted",
    "I removed",
    "I started",
    "I restarted",
    "I opened",
    "I navigated",
    "I typed",
    "I clicked",
    "I scrolled",
    "I created",
    "I have created",
    "I've created",
    "I wrote",
    "I added",
    "I updated",
    "I saved",
    "I edited",
    "has been created",
    "was created",
    "successfully created",
    "✓ done",
    "✅ done",
    "✅ Done",
};

// Matched case-sensitively in the raw reply: these are the exact prefixes the agent's own logs use.
constexpr std::array<std::string_view, 5> kLogLineMarkers = {
    "[modelDispatcher]", "[runtime/preset:", "[agent/anthropic]", "[gateway] running", "[gateway] ready",
};

constexpr std::size_t kShownValueBytes = 40;

constexpr std::string_view kActionHeader =
    "[ACTION-FAIL] Your action claim is not supported by successful execution evidence. Do not present it as "
    "completed.\n";
constexpr std::string_view kVerificationHeader =
    "[VERIFICATION FAIL] Your previous reply made claims I could not back with tool evidence from this "
    "turn:\n";
constexpr std::string_view kCorrectionClose =
    "\nThis is an answer-correction pass, not a new execution request. Answer the latest user message and "
    "preserve the relevant explanation. Correct or qualify unsupported statements using the evidence and "
    "conversation already available. Distinguish historical events and quotations from actions in this turn. "
    "Do not resume an old task, run checks, connect to hosts, or perform changes to satisfy this verifier. "
    "Execution tools are disabled during this correction; reply directly, or use finish_task if available. "
    "If "
    "the requested work has not been completed, say what remains instead of claiming success.\n";
constexpr std::string_view kUnsupportedMutation =
    "You claimed a file/system change, but no matching class of mutating tool succeeded. Read-only tool "
    "results cannot prove a repair. Retract the claim or complete and verify the authorized action.";

// The phrase tables hold mixed case ("I updated"); the claim text is lower-cased, and so are they,
// once. Hebrew has no case, so ASCII folding covers every entry.
template <std::size_t N>
std::array<std::string, N> lowered(const std::array<std::string_view, N>& table) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = toLowerASCII(table[i]);
  return out;
}

template <std::size_t N>
const std::string* firstContained(std::string_view text, const std::array<std::string, N>& table) {
  for (const std::string& phrase : table) {
    if (text.find(phrase) != std::string_view::npos) return &phrase;
  }
  return nullptr;
}

struct LoweredTables {
  std::array<std::string, 13> comparison = lowered(kComparisonPhrases);
  std::array<std::string, 12> write = lowered(kWritePhrases);
  std::array<std::string, 21> currentState = lowered(kCurrentStatePhrases);
};

const LoweredTables& tables() {
  static const auto* t = new LoweredTables();
  return *t;
}

bool hebrewLetters(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto r = decodeRune(s, pos);
    if (r.rune < 0x05D0 || r.rune > 0x05EA) return false;
    pos += r.size;
  }
  return true;
}

struct PatternCache {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<const RE2>, std::less<>> patterns;
};

PatternCache& patternCache() {
  static auto* cache = new PatternCache();
  return *cache;
}

// The table's patterns, fetched from the cache once rather than on every reply.
const std::array<const RE2*, kActionMarkers.size()>& tableMarkerPatterns();

void addViolation(std::vector<ClaimViolation>& out, std::string kind, std::string marker, std::string hint) {
  out.push_back({std::move(kind), std::move(marker), std::move(hint)});
}

}  // namespace

const RE2& actionMarkerRe(const std::string& pattern) {
  auto& cache = patternCache();
  std::lock_guard lk(cache.mu);
  auto& slot = cache.patterns[pattern];
  if (!slot) slot = std::make_unique<const RE2>(pattern);
  return *slot;
}

namespace {
// The whole-word pattern of a marker; none for an empty one.
const RE2* markerPattern(std::string_view marker) {
  const std::string m = toLowerASCII(trimSpace(marker));
  if (m.empty()) return nullptr;
  const std::string escaped = RE2::QuoteMeta(m);
  const std::string pattern = hebrewLetters(m)
                                  ? R"((^|[^\p{Hebrew}])[ושהכמלב]?)" + escaped + R"([וה]?([^\p{Hebrew}]|$))"
                                  : "(^|[^a-z0-9])" + escaped + "([^a-z0-9]|$)";
  return &actionMarkerRe(pattern);
}
}  // namespace

bool actionMarkerMatches(std::string_view lowerText, std::string_view marker) {
  const RE2* re = markerPattern(marker);
  return re != nullptr && RE2::PartialMatch(lowerText, *re);
}

bool isDataLike(std::string_view value) {
  if (value.size() <= 7 || value.find_first_of(" \t\n\r") != std::string_view::npos) return false;
  bool upper = false;
  bool lower = false;
  for (char c : value) {
    if (c == '-' || c == '_') continue;
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else {
      return true;  // punctuation or any non-ASCII byte
    }
  }
  return upper && lower;
}

std::vector<std::string> extractDataLikeQuoted(std::string_view text) {
  std::vector<std::string> values;
  std::unordered_set<std::string_view> seen;  // views into text, which outlives the scan
  auto collect = [&](std::string_view v) {
    if (isDataLike(v) && seen.insert(v).second) values.emplace_back(v);
  };
  constexpr std::string_view kFence = "```";
  std::size_t pos = 0;
  while ((pos = text.find('`', pos)) != std::string_view::npos) {
    if (text.substr(pos).starts_with(kFence)) {
      const std::size_t close = text.find(kFence, pos + kFence.size());
      if (close == std::string_view::npos) break;
      for (const std::string& line :
           split(text.substr(pos + kFence.size(), close - pos - kFence.size()), "\n"))
        collect(trimSpace(line));
      pos = close + kFence.size();
      continue;
    }
    const std::size_t close = text.find('`', pos + 1);
    if (close == std::string_view::npos) break;
    collect(text.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return values;
}

namespace {
const std::array<const RE2*, kActionMarkers.size()>& tableMarkerPatterns() {
  static const auto* patterns = [] {
    auto* out = new std::array<const RE2*, kActionMarkers.size()>();
    for (std::size_t i = 0; i < kActionMarkers.size(); ++i) (*out)[i] = markerPattern(kActionMarkers[i]);
    return out;
  }();
  return *patterns;
}
}  // namespace

std::vector<const RE2*> evidenceVerifierPatterns() {
  const auto& table = tableMarkerPatterns();
  return {table.begin(), table.end()};
}

std::string concatenatedResults(const TurnEvidence& evidence) {
  std::string out;
  auto add = [&](const std::map<std::string, std::string>& m, const std::string& id) {
    if (auto it = m.find(id); it != m.end()) out += it->second;
    out += '\n';
  };
  for (const std::string& id : evidence.callIDs) {
    add(evidence.results, id);
    add(evidence.inputs, id);
  }
  for (const std::string& message : evidence.instructions) {
    out += message;
    out += '\n';
  }
  return out;
}

std::vector<ClaimViolation> validateAgainstEvidence(std::string_view reply, const TurnEvidence* evidence) {
  std::vector<ClaimViolation> out;
  if (reply.empty() || evidence == nullptr || evidence->verificationOff) return out;
  const std::string claim = toLowerASCII(currentClaimText(reply));
  const std::size_t calls = evidence->callIDs.size();
  const auto& t = tables();

  if (calls < 2) {
    if (const auto* phrase = firstContained(claim, t.comparison)) {
      addViolation(out, "match", *phrase,
                   fmt::format("the phrase {} implies a comparison between two sources, but only {} tool "
                               "call(s) ran in this turn",
                               quote(*phrase), calls));
    }
  }
  if (calls == 0) {
    if (const auto* phrase = firstContained(claim, t.write)) {
      addViolation(
          out, "update", *phrase,
          fmt::format("the phrase {} claims a write/update happened, but no tool was invoked in this "
                      "turn",
                      quote(*phrase)));
    }
    if (const auto* phrase = firstContained(claim, t.currentState)) {
      addViolation(out, "state", *phrase,
                   fmt::format("the phrase {} asserts current external state, but no tool ran in this turn — "
                               "the claim is from memory, not evidence",
                               quote(*phrase)));
    }
  }
  const bool anySucceeded = std::ranges::any_of(
      evidence->callIDs, [&](const std::string& id) { return evidence->toolSucceeded(id); });
  if (!anySucceeded) {
    const auto& markerRes = tableMarkerPatterns();
    for (std::size_t i = 0; i < kActionMarkers.size(); ++i) {
      if (!RE2::PartialMatch(claim, *markerRes[i])) continue;
      const std::string_view marker = kActionMarkers[i];
      const std::string why = calls == 0
                                  ? std::string("no tool was invoked in this turn")
                                  : fmt::format("every tool you ran this turn ({}) returned an error", calls);
      addViolation(out, "action", std::string(marker),
                   fmt::format("the phrase {} claims you performed an action, but {} — the action did not "
                               "happen",
                               quote(marker), why));
      break;
    }
  }
  if (claimsFileMutation(reply) && !evidence->hasPossibleSuccessfulFileMutation())
    addViolation(out, "action", "unsupported-file-mutation", std::string(kUnsupportedMutation));

  const std::string evidenceText = concatenatedResults(*evidence);
  for (std::string_view marker : kLogLineMarkers) {
    if (reply.find(marker) == std::string_view::npos || evidenceText.find(marker) != std::string::npos)
      continue;
    addViolation(out, "action", std::string(marker),
                 fmt::format("the log-line marker {} appears in your reply but does not appear in any "
                             "tool_result from this turn — you can't quote logs you didn't read",
                             quote(marker)));
    break;
  }
  for (const std::string& value : extractDataLikeQuoted(reply)) {
    if (evidenceText.find(value) != std::string::npos) continue;
    // Cut at a byte count, as the hint promises, but never inside a character.
    const std::string shown =
        value.size() > kShownValueBytes ? std::string(cutBytes(value, kShownValueBytes)) + "..." : value;
    KLOG("[verifier] rule3 flag: literal={} absent from {} tool_result(s)", quote(shown), calls);
    addViolation(
        out, "quoted-value", value,
        fmt::format("the value `{}` is presented in your reply but does not appear in any tool_result "
                    "from this turn",
                    shown));
    break;
  }
  return out;
}

std::string renderVerificationFeedback(const std::vector<ClaimViolation>& violations) {
  if (violations.empty()) return {};
  const bool action =
      std::ranges::any_of(violations, [](const ClaimViolation& v) { return v.kind == "action"; });
  std::string out(action ? kActionHeader : kVerificationHeader);
  for (const ClaimViolation& v : violations) out += "- " + v.hint + "\n";
  out += "\n";
  out += kCorrectionClose;
  return out;
}

}  // namespace kelto
