// What a turn can honestly say about its end: the tool calls it recorded, the notice appended to
// an unfinished answer, and the save of a text that ends a turn.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace kelto {

// The tool calls of one turn; owned by the turn task alone.
struct TurnEvidence {
  bool verificationOff = false;
  std::vector<std::string> callIDs{};
  std::map<std::string, std::string> toolNames{};
  std::map<std::string, std::string> results{};
  std::map<std::string, std::string> inputs{};
  std::map<std::string, std::string> statuses{};
  std::vector<std::string> instructions{};  // the turn's message first, delivered injections after
};

// The text with the note that the task is unfinished and what the tools did.
[[nodiscard]] std::string unfinishedTurnNotice(const std::string& text, const TurnEvidence& evidence);
// Stores the text as an assistant row; on failure the text says it may be missing after a reload.
[[nodiscard]] std::string persistTurnOutcome(const Context& ctx, const std::string& session,
                                             const std::string& text);

}  // namespace kelto
