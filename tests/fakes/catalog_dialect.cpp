// The fake's model lists in the reasoning shapes of compatible servers.
#include "fakes/catalog_dialect.hpp"

namespace kelto::testing::catalog {

using nlohmann::json;

json modelEntry(std::string_view id, int64_t contextLength) {
  json e = {{"id", id}, {"object", "model"}};
  if (contextLength != 0) e["context_length"] = contextLength;
  return e;
}

// Like the other with... helpers, takes the entry by value and returns it, so calls can be nested
// around modelEntry() to combine shapes. A member of the same name is replaced.
json withReasoningObject(json entry, const json& levels, std::string_view def) {
  json r = {{"levels", levels}};
  if (!def.empty()) r["default"] = def;
  entry["reasoning"] = std::move(r);
  return entry;
}

json withEffortMember(json entry, std::string_view member, json value) {
  entry[std::string(member)] = std::move(value);
  return entry;
}

json withDocumentedEffort(json entry, const json& values, std::string_view def) {
  json effort = {{"enum", values}};
  if (!def.empty()) effort["default"] = def;
  entry["plimbo_documented_parameters"] = {{"reasoning_effort", std::move(effort)}};
  return entry;
}

json withEffortCapabilities(json entry, json effort) {
  entry["capabilities"] = {{"effort", std::move(effort)}};
  return entry;
}

json withHelpers(json entry, const std::vector<std::string>& kinds) {
  // Starts as an array, so that an empty kinds gives "models": [] and not null.
  json models = json::array();
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Numbers start at 1 and follow the order of kinds: entry "m" with two kinds gives
    // "m-helper-1" and "m-helper-2". The id is read from the entry, so it must be set before this
    // call.
    models.push_back(
        {{"id", entry.value("id", "") + "-helper-" + std::to_string(i + 1)}, {"kind", kinds[i]}});
  }
  entry["plimbo_helpers"] = {{"models", std::move(models)}};
  return entry;
}

void serveCatalog(FakeModelServer& server, const json& entries) { openai::serveModels(server, entries); }

// The null stands for a missing data member, a different case from the empty list that
// serveCatalog() gives for an empty array.
void serveCatalogWithoutData(FakeModelServer& server) { openai::serveModels(server, nullptr); }

void serveOversizedCatalog(FakeModelServer& server, size_t bytes) {
  server.route("GET", std::string(kModelsPath), {openai::oversizedModelsResponse(bytes)});
}

void serveCatalogError(FakeModelServer& server, int status, std::string_view message) {
  server.route("GET", std::string(kModelsPath), {jsonAnswer(status, {{"error", {{"message", message}}}})});
}

// The body is neither parsed nor checked, so broken JSON can be served under a JSON content type,
// which tests the reader's parsing and not its handling of the type.
void serveCatalogBody(FakeModelServer& server, std::string body) {
  ScriptedResponse r;
  r.body = std::move(body);
  r.header("Content-Type", "application/json");
  server.route("GET", std::string(kModelsPath), {std::move(r)});
}

std::vector<RecordedRequest> catalogRequests(const FakeModelServer& server) {
  return server.requests("GET", kModelsPath);
}

}  // namespace kelto::testing::catalog
