// The read side of the settings page: every setting it edits, in thirteen sections, secrets
// masked.
#pragma once

#include <nlohmann/json.hpp>

namespace kelto {

// The object GET /ui/api/settings answers: engine, agent, telegram, parlowick, behaviour,
// updates, memory, mcp, dictation, short_voice, push, cloud and webui. Secrets appear only
// masked, each beside a "_set" flag; the sign-in password never appears. Never fails: each
// neighbour's view reports its own problems inside its object.
[[nodiscard]] nlohmann::json uiSettingsView();

}  // namespace kelto
