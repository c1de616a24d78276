/*
 * Builds the bodies the fake hub sends: two envelope helpers that differ in the success flag, and
 * a session record that `ok` can wrap as its data. The functions share no state, so route handlers
 * may call them in any order.
 */
#include "fakes/hub_dialect.hpp"

#include <string>

namespace kelto::testing::hub {

using nlohmann::json;

ScriptedResponse ok(const json& data) { return jsonAnswer(200, {{"success", true}, {"data", data}}); }

ScriptedResponse refusal(int status, std::string_view error, std::string_view details) {
  return jsonAnswer(status, {{"success", false}, {"error", error}, {"details", details}});
}

json session(int id, std::string_view type, std::string_view agentToken) {
  // The id also goes into the text fields: session 7 gets purpose "pairing 7" and links ending in
  // a7 and b7.
  const std::string n = std::to_string(id);
  return {{"session_id", id},
          {"type", type},
          {"status", "active"},
          {"purpose", "pairing " + n},
          {"users", {"alice", "bob"}},
          {"link_a", "https://hub.test/j/a" + n},
          {"link_b", "https://hub.test/j/b" + n},
          {"link", ""},
          {"agent_token", agentToken},
          {"agent_side", ""},
          {"expires_at", "2026-12-17T10:00:00Z"},
          {"created_at", "2026-12-17T09:00:00Z"}};
}

}  // namespace kelto::testing::hub
