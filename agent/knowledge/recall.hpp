// Recall hits shared by conversation search and contextual memory search: the hit record,
// keyword scoring, running top lists, reciprocal-rank fusion and excerpts; the candidates drawn
// from memory notes, the conversation history and the local semantic index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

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

inline constexpr size_t kRecallChunkChars = 1800;
inline constexpr size_t kRecallScanBudget = 16u << 20;
inline constexpr size_t kRecallFileLimit = 2u << 20;
inline constexpr std::string_view kRecallEmbedNote = "Embeddings unavailable; using text retrieval.";

// Paragraph chunks of a note file: blank lines split them, a line over 1800 characters is cut in
// pieces of its own, and no chunk grows past 1800 characters. Text not yet redacted or trimmed.
struct RecallChunk {
  int line = 0;  // first line, from 1
  std::string text;
};
[[nodiscard]] std::vector<RecallChunk> recallChunks(std::string_view text);

struct RecallMemoryRoot {
  std::string path;
  std::string label;
};
// The conversation's own folder; with allScopes or without a key every known folder: the
// workspace (no key only), each project's, each conversation's outside a project.
[[nodiscard]] Result<std::vector<RecallMemoryRoot>> recallMemoryRoots(const Context& ctx, bool allScopes);

struct RecallMemory {
  std::vector<RecallHit> keyword;  // score above 0
  std::vector<RecallHit> wide;     // every chunk, with collectAll
  bool truncated = false;          // the 16 MiB budget or a file's 2 MiB share ran out
  Status status{};                 // the context's error when cancelled, with what was gathered
};
// exact: only chunks holding the whole query.
[[nodiscard]] RecallMemory recallMemoryCandidates(const Context& ctx, std::string_view query,
                                                  const std::vector<RecallMemoryRoot>& roots, bool collectAll,
                                                  bool exact);

struct RecallConversations {
  std::vector<RecallHit> hits;
  std::string note;
  Status status{};
};
// mode "text" skips the semantic index and keeps only messages holding the whole query.
[[nodiscard]] RecallConversations recallConversationCandidates(
    const Context& ctx, std::string_view query, std::string_view mode,
    const std::function<bool(std::string_view key)>& accept);

}  // namespace kelto
