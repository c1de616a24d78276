// The team-chat bot's commands in the team's command menu: their registration with the server,
// the callback the manager relays when a user picks one, and the connector's debug status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct ParlowickState;

// The server's command record.
struct PwMMCommand {
  std::string id;
  std::string teamID;
  std::string trigger;
  std::string method;
  std::string username;
  std::string iconURL;
  bool autoComplete = false;
  std::string autoCompleteDesc;
  std::string autoCompleteHint;
  std::string displayName;
  std::string description;
  std::string url;
  std::string token;
};
// Keys in the server's order; empty id, username, icon_url and token are left out.
[[nodiscard]] nlohmann::ordered_json toJSON(const PwMMCommand& c);
[[nodiscard]] PwMMCommand pwCommandFromJSON(const nlohmann::json& j);

struct PwSlashEntry {
  std::string_view trigger;
  std::vector<std::string_view> aliases;
  std::string_view displayName;
  std::string_view description;
  std::string_view hint;
};
// The commands offered in the menu, in order (29 entries, 31 names).
[[nodiscard]] const std::vector<PwSlashEntry>& pwSlashCommands();

// The server's token recorded for a trigger (lower case, no "/"); "" when none.
[[nodiscard]] std::string pwSlashToken(std::string_view trigger);
void pwRecordSlashToken(const std::string& trigger, const std::string& token);

// manager_host with its scheme and without trailing "/", then "/api/parlowick/cmd/<agent_id>";
// "" without a manager host.
[[nodiscard]] std::string pwManagerProxyURL();

[[nodiscard]] Result<std::vector<PwMMCommand>> pwListExistingCommands(ParlowickState* state);
[[nodiscard]] Result<PwMMCommand> pwCreateCommand(ParlowickState* state, const PwMMCommand& command);
[[nodiscard]] Status pwUpdateCommand(ParlowickState* state, const PwMMCommand& command);
[[nodiscard]] Status pwDeleteCommand(ParlowickState* state, const std::string& id);

// Creates, updates and deletes the team's commands until they match the table.
void registerParlowickCommands(ParlowickState* state);

void pwSlashEphemeral(http::ResponseWriter& w, std::string_view text);

// Tests: the delay before registration (2 s).
void setPwSlashRegistrationDelayForTesting(std::chrono::milliseconds delay);

}  // namespace kelto
