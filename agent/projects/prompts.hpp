// Saved system prompts and the default prompt: which text is in force for a conversation (the
// soul), which saved prompts may be shown, the edits of the prompt dialog and its web route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "projects/project_store.hpp"

namespace kelto {

// JSON: "id", "name", "body" (left out when empty), "allow_view" (left out when unset),
// "updated_at".
[[nodiscard]] nlohmann::ordered_json customPromptJSON(const CustomPrompt& p);

// Saved prompts no template run uses, by lower-case name and creation; unreadable rows skipped.
[[nodiscard]] std::vector<CustomPrompt> listPrompts();
// id "" creates. The name is trimmed and cut to 60 characters, the body loses trailing blanks.
[[nodiscard]] Result<CustomPrompt> savePrompt(std::string_view id, std::string_view name, std::string_view body);
// Deletes the prompt and clears it from every conversation that picked it.
[[nodiscard]] Status deletePrompt(std::string_view id);
// Whether the prompt's text may be shown and copied: false for prompts of use-only templates and
// of templates that lock their system prompt, and whenever that cannot be read.
[[nodiscard]] bool promptCanView(std::string_view id);

// "file:<path>", "synced" or "config".
[[nodiscard]] std::string defaultSoulSource();
// Replaces the default prompt (and the synced copy, when there is one) and saves the configuration.
[[nodiscard]] Status saveDefaultSoul(std::string_view body);
// The soul in force for the conversation: its saved prompt, else the synced prompt, else the
// configured one. Never fails.
[[nodiscard]] std::string effectiveSoul(std::string_view sessionKey);

// {"prompts", "default": {"body", "source"}, "session": {"id", "name"}}.
[[nodiscard]] nlohmann::ordered_json promptsView(std::string_view sessionKey);

void uiHandlePrompts(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
