// Recall scoring, fusion and excerpts.
#include "knowledge/recall.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/text.hpp"
#include "knowledge/tool_memory.hpp"

namespace kelto {
namespace {

constexpr double kWholeQueryBonus = 20;
constexpr double kAllTokensFactor = 3;
constexpr size_t kExcerptChars = 1800;
constexpr size_t kExcerptLead = 450;

// Byte offset of the n-th character.
size_t charOffset(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += std::max<size_t>(1, decodeRune(s, at).size);
  return std::min(at, s.size());
}

}  // namespace

double recallLexicalScore(std::string_view text, std::string_view query) {
  const std::string lower = toLowerASCII(text);
  const std::string wanted = toLowerASCII(query);
  const std::vector<std::string> tokens = tokenize(query);
  const bool whole = !wanted.empty() && lower.find(wanted) != std::string::npos;
  if (tokens.empty()) return whole ? kWholeQueryBonus : 0;
  double sum = 0;
  bool all = true;
  for (const std::string& t : tokens) {
    if (lower.find(t) != std::string::npos) {
      sum += static_cast<double>(runeCount(t));
    } else {
      all = false;
    }
  }
  if (all) sum *= kAllTokensFactor;
  if (whole) sum += kWholeQueryBonus;
  return sum;
}

void recallTop(std::vector<RecallHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
  if (hits.size() > kRecallTop) hits.resize(kRecallTop);
}

std::vector<RecallHit> recallFuse(const std::vector<std::vector<RecallHit>>& lists) {
  std::vector<RecallHit> fused;
  std::unordered_map<std::string, size_t> at;
  for (const auto& list : lists) {
    for (size_t p = 0; p < list.size(); ++p) {
      auto [it, fresh] = at.try_emplace(list[p].id, fused.size());
      if (fresh) {
        fused.push_back(list[p]);
        fused.back().score = 0;
      }
      fused[it->second].score += 1.0 / (kRecallFusion + static_cast<double>(p + 1));
    }
  }
  std::stable_sort(fused.begin(), fused.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
  return fused;
}

std::string recallExcerpt(std::string_view text, std::string_view query) {
  if (runeCount(text) <= kExcerptChars) return std::string(text);
  const std::string lower = toLowerASCII(text);
  size_t found = std::string::npos;
  if (const std::string wanted = toLowerASCII(query); !wanted.empty()) found = lower.find(wanted);
  if (found == std::string::npos) {
    for (const std::string& t : tokenize(query)) {
      if ((found = lower.find(t)) != std::string::npos) break;
    }
  }
  size_t startChar = 0;
  if (found != std::string::npos) {
    const size_t before = runeCount(text.substr(0, found));
    startChar = before > kExcerptLead ? before - kExcerptLead : 0;
  }
  const size_t from = charOffset(text, startChar);
  const size_t to = charOffset(text.substr(from), kExcerptChars);
  return std::string(text.substr(from, to));
}

}  // namespace kelto
