// Recall hits shared by conversation search and contextual memory search: the hit record,
// keyword scoring, running top lists, reciprocal-rank fusion and excerpts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct RecallHit {
  std::string id;       // identity for fusion
  std::string session;  // conversation key of a conversation hit
  std::string source;   // label of a memory folder; the title of a contextual hit
  std::string path;     // note file of a memory hit; empty for conversation hits
  std::string text;
  std::string role;
  std::string created;
  std::int64_t convID = 0;
  std::int64_t lastID = 0;  // contextual hits only
  std::string segment;      // non-empty marks a contextual hit
  int line = 0;
  double score = 0;
};

inline constexpr size_t kRecallTop = 40;
inline constexpr double kRecallFusion = 60;

// Sum of the characters of the query's tokens found in the text, tripled when all are found, plus
// 20 when the whole query is found; 20 or 0 for a query without tokens.
[[nodiscard]] double recallLexicalScore(std::string_view text, std::string_view query);
// Stable by score, higher first, cut to 40.
void recallTop(std::vector<RecallHit>& hits);
// Reciprocal-rank fusion: a hit at position p (from 1) of a list adds 1/(60 + p) to its id's
// fused hit; first-met fields kept; stable by fused score; nothing cut.
[[nodiscard]] std::vector<RecallHit> recallFuse(const std::vector<std::vector<RecallHit>>& lists);
// At most 1800 characters, starting at most 450 characters before the first match.
[[nodiscard]] std::string recallExcerpt(std::string_view text, std::string_view query);

}  // namespace kelto
