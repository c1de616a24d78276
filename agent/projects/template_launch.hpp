// Launching a session template: rendering its prompt and opening message, the checks that say
// whether it may start now, the once-per-request launch that writes the conversation's settings,
// saved prompt, run row and locks, and the compact start row of the first turn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "projects/session_templates.hpp"

namespace kelto {

class DBTx;

// Attached to the "Missing required template fields: ..." error; found through wrapping.
struct MissingTemplateFields {
  std::vector<std::string> keys{};
  std::vector<std::string> names{};  // "Label (key)"
};
[[nodiscard]] Error missingTemplateFieldsError(MissingTemplateFields missing);

using TemplateValues = std::map<std::string, std::string>;

struct RenderedTemplate {
  std::string systemPrompt{};
  std::string message{};
  TemplateValues values{};
};
[[nodiscard]] Result<RenderedTemplate> renderTemplate(const TemplateValues& values, const SessionTemplate& t);

// The model the template starts with, or why it may not start now.
[[nodiscard]] Result<std::string> templateRuntimeSettings(const SessionTemplate& t);

struct TemplateLaunch {
  std::string sessionKey{};
  std::string message{};
  bool reused = false;
};
// Runs inside the launch transaction with the new conversation key; its error aborts the launch.
using TemplateLaunchHook = std::function<Status(DBTx& tx, const std::string& sessionKey)>;
// Launches the stored template (or `definition` in its place) once per request id: a retry with
// the same id answers the first launch as reused and writes nothing.
[[nodiscard]] Result<TemplateLaunch> prepareTemplateDefinition(std::string_view templateID,
                                                               std::string_view requestID,
                                                               const TemplateValues& values,
                                                               const std::optional<SessionTemplate>& definition = {},
                                                               const TemplateLaunchHook& hook = {});

struct TemplateStartEvent {
  std::int64_t id = 0;
  std::string name{};
  std::string createdAt{};
};
[[nodiscard]] nlohmann::ordered_json templateStartEventJSON(const TemplateStartEvent& e);
// Stores the first turn's template-start row; the message must be the launch's own.
[[nodiscard]] Result<TemplateStartEvent> insertTemplateInput(std::string_view sessionKey, std::string_view message,
                                                             std::string_view requestID);

}  // namespace kelto
