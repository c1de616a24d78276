// What a turn can honestly say about its end: the tool calls it recorded, how each ended, the
// notice appended to an unfinished answer with a digest of the steps, and the save of a text
// that ends a turn.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace kelto {

// The tool calls of one turn; owned by the turn task alone.
struct TurnEvidence {
  bool verificationOff = false;
  std::vector<std::string> callIDs{};
  std::map<std::string, std::string> toolNames{};
  std::map<std::string, std::string> results{};  // as given back to the model, wrapper included
  std::map<std::string, std::string> inputs{};   // raw input after any rewrite
  std::map<std::string, std::string> statuses{};
  std::vector<std::string> instructions{};  // the turn's message first, delivered injections after

  // A recorded status decides; else a result that does not read as failed; else no.
  [[nodiscard]] bool toolSucceeded(const std::string& callID) const;
  [[nodiscard]] bool hasPossibleSuccessfulFileMutation() const;
};

// Whether a tool's result text reads as a failure (exit line, error markers, held calls).
[[nodiscard]] bool toolResultFailed(std::string_view result);
// The stored status of a finished call: "canceled", "failed" or "succeeded".
[[nodiscard]] std::string executionStatus(const Context& callCtx, std::string_view tool,
                                          std::string_view result, bool callFailed);
// Whether the call might have changed files or outside state; anything unknown might.
[[nodiscard]] bool toolCouldMutateFiles(std::string_view tool, std::string_view rawInput);

// "Steps this turn:" with one line per call (at most 30), or "" without calls.
[[nodiscard]] std::string turnStepsDigest(const TurnEvidence& evidence);
[[nodiscard]] std::string summarizeToolInput(std::string_view tool, std::string_view input);
// The values a call's input is recognised by (the command, path, URL or query), unquoted and
// joined by blanks; the compact JSON when it has none of them.
[[nodiscard]] std::string toolInputGist(std::string_view tool, std::string_view input);
[[nodiscard]] std::string browserPageFromResult(std::string_view result);
// The first n characters with "…" appended when the text is longer.
[[nodiscard]] std::string cutChars(std::string_view s, std::size_t n);
// The first non-blank line, trimmed, cut to limit characters with "…" appended.
[[nodiscard]] std::string firstLineOf(std::string_view text, std::size_t limit);

// The answer claims to have changed files or outside state (its present, positive clauses only).
[[nodiscard]] bool claimsFileMutation(std::string_view answer);
// The answer to save and show: withheld when it claims a change no successful tool could make,
// prefixed with a warning when the verifier finds unsupported claims.
[[nodiscard]] std::string protectCompletionClaim(const std::string& answer, const TurnEvidence& evidence);

// The text with the note that the task is unfinished and what the tools did.
[[nodiscard]] std::string unfinishedTurnNotice(const std::string& text, const TurnEvidence& evidence);
// Stores the text as an assistant row; on failure the text says it may be missing after a reload.
[[nodiscard]] std::string persistTurnOutcome(const Context& ctx, const std::string& session,
                                             const std::string& text);

}  // namespace kelto
