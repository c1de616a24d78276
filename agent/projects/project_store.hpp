// Projects and saved system prompts as other subsystems look them up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto {

struct Project {
  std::string id{};
  std::string name{};
};

struct CustomPrompt {
  std::string id{};
  std::string name{};
  std::string body{};
  bool allowView = true;
  std::string updatedAt{};
};

// The project with this id; none for an empty or unknown id. Finds none until projects are stored.
[[nodiscard]] std::optional<Project> getProject(std::string_view id);
// A project's tool policy. Until projects store one, every policy allows every tool.
struct ToolPolicy {
  [[nodiscard]] bool allows(std::string_view tool) const;
};
// The tool policy of the conversation's project; an empty key or no project allows everything.
[[nodiscard]] ToolPolicy sessionToolPolicy(std::string_view sessionKey);

// The saved prompt with this id; none without a database, an id or a stored prompt. Finds none
// until prompts are stored.
[[nodiscard]] std::optional<CustomPrompt> getPrompt(std::string_view id);

}  // namespace kelto

namespace kelto {

struct PromptInfo {
  std::string id{};
  std::string name{};
};
// The saved system prompt the conversation uses; empty until prompts are stored.
[[nodiscard]] PromptInfo effectivePromptInfo(std::string_view sessionKey);

}  // namespace kelto
