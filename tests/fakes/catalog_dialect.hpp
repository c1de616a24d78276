// The model list of an OpenAI-compatible server as the fake serves it: entries in each shape
// servers use to declare reasoning efforts and context lengths, and the broken answers a reader
// must survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"

namespace kelto::testing::catalog {

inline constexpr std::string_view kModelsPath = openai::kModelsPath;

// {"id": id, "context_length": n}; the length is left out when 0.
nlohmann::json modelEntry(std::string_view id, int64_t contextLength = 0);

// ---- Reasoning shapes, each added to an entry ----

// "reasoning": {"levels": [...], "default": def}; the default is left out when empty.
nlohmann::json withReasoningObject(nlohmann::json entry, const nlohmann::json& levels,
                                   std::string_view def = {});
// A top-level member such as "reasoning_efforts" holding a list or an object.
nlohmann::json withEffortMember(nlohmann::json entry, std::string_view member, nlohmann::json value);
// "plimbo_documented_parameters": {"reasoning_effort": {"enum": [...], "default": def}}.
nlohmann::json withDocumentedEffort(nlohmann::json entry, const nlohmann::json& values,
                                    std::string_view def = {});
// "capabilities": {"effort": effort}.
nlohmann::json withEffortCapabilities(nlohmann::json entry, nlohmann::json effort);

// "plimbo_helpers": {"models": [{"id": "<id>-helper-<n>", "kind": kind}...]}: the helper models
// the service runs for the entry's model.
nlohmann::json withHelpers(nlohmann::json entry, const std::vector<std::string>& kinds);

// ---- Answers of GET /v1/models ----

// {"object":"list","data": entries}.
void serveCatalog(FakeModelServer& server, const nlohmann::json& entries);
// {"object":"list"} without data.
void serveCatalogWithoutData(FakeModelServer& server);
// A valid list whose body is longer than bytes.
void serveOversizedCatalog(FakeModelServer& server, size_t bytes = (4u << 20) + 1);
// {"error":{"message": message}} with the status.
void serveCatalogError(FakeModelServer& server, int status, std::string_view message);
// Any body as it is, with status 200.
void serveCatalogBody(FakeModelServer& server, std::string body);

std::vector<RecordedRequest> catalogRequests(const FakeModelServer& server);

}  // namespace kelto::testing::catalog
