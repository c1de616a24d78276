// A turn's tool calls as the evidence checks see them, for the contract, verifier and outcome
// tests.
#pragma once

#include <optional>
#include <string>

#include "turns/turn_outcome.hpp"

namespace kelto::testing {

// One call with the next id; without a status the call has none recorded.
inline void addCall(TurnEvidence& ev, const std::string& tool, const std::string& input,
                    const std::string& result, std::optional<std::string> status = std::nullopt) {
  const std::string id = "call" + std::to_string(ev.callIDs.size() + 1);
  ev.callIDs.push_back(id);
  ev.toolNames[id] = tool;
  ev.inputs[id] = input;
  ev.results[id] = result;
  if (status) ev.statuses[id] = *status;
}

}  // namespace kelto::testing
