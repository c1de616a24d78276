// A local child conversation as its parent, the web UI and the turn machinery see it, read from
// its rows; and the model a new child gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto {

// A result file written into a conversation's working directory. JSON keys in field order.
struct SubagentArtifact {
  std::string path{};
  std::string relativePath{};
  std::string workspace{};
  std::string downloadURL{};
  std::string sha256{};
  std::int64_t bytes = 0;
  std::int64_t chars = 0;
  bool operator==(const SubagentArtifact&) const = default;
};
[[nodiscard]] nlohmann::ordered_json subagentArtifactJSON(const SubagentArtifact& a);
// nullopt for an empty, "null" or unreadable text.
[[nodiscard]] std::optional<SubagentArtifact> decodeSubagentArtifact(std::string_view json);

struct LocalSubagent {
  std::string sessionKey{};
  std::string parentSession{};
  std::string title{};
  std::string model{};
  std::string status{};
  SubagentContext context{};
  std::optional<SubagentArtifact> resultFile{};
  std::string resultFileError{};
  std::int64_t reportChars = 0;
  std::string result{};
  std::int64_t resultOffset = 0;
  std::int64_t resultChars = 0;
  bool resultTruncated = false;
  std::string error{};
  std::string updatedAt{};
  std::int64_t timeoutSeconds = 0;
  bool presented = false;
  bool archived = false;
  std::string url{};
};
[[nodiscard]] nlohmann::ordered_json localSubagentJSON(const LocalSubagent& s);

// "/ui/#/chat/" and the key as one escaped path segment.
[[nodiscard]] std::string subagentChatURL(std::string_view key);

// One child. A key without a session_subagents row gives errNoRows unchanged; no database:
// "Conversation database unavailable".
[[nodiscard]] Result<LocalSubagent> localSubagentGet(std::string_view key);
// The parent's children by key; the first failed read fails the list.
[[nodiscard]] Result<std::vector<LocalSubagent>> localSubagentList(std::string_view parent);
// The child when the non-empty parent owns it; otherwise "Subagent does not belong to this
// conversation".
[[nodiscard]] Result<LocalSubagent> ownsLocalSubagent(std::string_view parent, std::string_view child);

// The model a child of parent gets for the requested reference; "" means the configured default.
[[nodiscard]] Result<std::string> subagentModel(std::string_view parent, std::string_view requested);

}  // namespace kelto
