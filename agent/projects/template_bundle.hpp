// Template files: the export bundle and its feature version, the all-or-nothing import, and the
// strict decoding and optimistic replacement of one local template from pasted JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "projects/session_templates.hpp"

namespace kelto {

inline constexpr std::string_view kTemplateBundleFormat = "kelto.session-templates";

// JSON: "format", "version", "templates".
struct TemplateBundle {
  std::string format{};
  int version = 0;
  std::vector<SessionTemplate> templates{};
};
[[nodiscard]] nlohmann::ordered_json templateBundleJSON(const TemplateBundle& b);
// A plain record decode; each template as sessionTemplateFromJSON reads it.
[[nodiscard]] Result<TemplateBundle> templateBundleFromJSON(const nlohmann::json& j);

// Use-only, or a remote template whose system prompt is locked: never exported, imported,
// replaced or copied.
[[nodiscard]] bool protectedTemplate(const SessionTemplate& t);

// The file contents: protected templates dropped, local identity cleared, the lowest version
// that covers every feature used.
[[nodiscard]] TemplateBundle exportSessionTemplates(std::vector<SessionTemplate> list);
// Checks every template before the first row, then writes them all in one transaction with
// fresh ids, marked for review. Returns the number imported.
[[nodiscard]] Result<int> importSessionTemplates(std::string_view format, int version,
                                                 std::vector<SessionTemplate> templates);
// The replacement of `current` from a pasted template object or a one-template export: unknown
// members refused at every level (names matched without regard to case), the id kept, the
// project kept unless "project_id" is given.
[[nodiscard]] Result<SessionTemplate> decodeTemplateReplacement(std::string_view raw, const SessionTemplate& current);

struct TemplateAnswer {
  int status = 200;
  nlohmann::ordered_json body{};
};
// "replace" (preview off) and "replace_preview": status and JSON body.
[[nodiscard]] TemplateAnswer replaceSessionTemplate(std::string_view id, std::string_view expectedUpdatedAt,
                                                    std::string_view raw, bool preview);
void uiReplaceSessionTemplate(http::ResponseWriter& w, std::string_view id, std::string_view expectedUpdatedAt,
                              std::string_view raw, bool preview);

}  // namespace kelto
