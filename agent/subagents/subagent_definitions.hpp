// The model-facing side of local subagents: the tool definitions a conversation is offered
// (declared with the services as localSubagentDefinitions) and the three prompt sections, with
// every text read from one resource file, subagent_texts.json.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The resource file's text under `name`; "" for a name it does not hold.
[[nodiscard]] std::string_view subagentText(std::string_view name);

// The child section (with its structured delegation context) for a conversation that has a
// session_subagents row; in standalone mode the parent section for a conversation whose turn
// tools hold spawn_subagent; "" otherwise.
[[nodiscard]] std::string localSubagentPrompt(const std::string& session);
// The parent's open children ("## Current subagents", one line each, archived ones left out),
// under the same conditions as the parent section; "" without any.
[[nodiscard]] std::string localSubagentStatusPrompt(const std::string& session);

}  // namespace kelto
