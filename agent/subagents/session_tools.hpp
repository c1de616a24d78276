// The tools that reach beyond one conversation: project_sessions and send_session_message (to
// the other conversations of its project) and session_files (deliverables in its working
// directory, with the download link the Files panel opens).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace kelto {

// sessionMessageToolDefinitions (subagent_services.hpp) offers the first two.

// "send_session_message" sends; any other name lists the project's conversations.
[[nodiscard]] Result<std::string> executeSessionMessageTool(const Context& ctx, std::string_view tool,
                                                            std::string_view input);
// At most 20,000 bytes, one JSON object, unknown keys refused; `known` are the record's keys.
[[nodiscard]] Result<nlohmann::json> decodeSessionMessageInput(std::string_view input,
                                                               std::initializer_list<std::string_view> known);

// session_files: list, write (new files only) or publish into the working directory.
[[nodiscard]] Result<std::string> executeSessionFiles(const Context& ctx, std::string_view input);

// What session_files asks of the web UI, which app installs.
struct SessionToolHooks {
  // The listing of the open folder (closed by the callee) as the Files panel shows it, with
  // `workspace` set to the working directory.
  std::function<Result<nlohmann::ordered_json>(UniqueFd folder, const std::string& workspace,
                                               const std::string& path)>
      listDirectory;
};
void setSessionToolHooks(SessionToolHooks hooks);

}  // namespace kelto
