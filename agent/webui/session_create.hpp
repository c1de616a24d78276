// The model picker's catalogue, the default model for new conversations per provider scope, and
// the creation of an empty web conversation that takes that default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// SHA-256 (lower-case hex) of the provider id, a line feed and the compatible server's base
// address; the address counts only for the providers that talk to such a server.
[[nodiscard]] std::string newSessionModelScope();

// The stored default model of a scope; empty when none is stored.
[[nodiscard]] Result<std::string> readNewSessionModel(std::string_view scope);

// Model ids offered by the coding CLIs installed now; empty when none is.
[[nodiscard]] std::vector<std::string> cliEngineModelChoices();

// Creates the session_meta row of a new, empty web conversation (key "webui:..."), optionally in
// a project, with the scope's default model. Fails with "conversation already exists" when the
// key is taken.
[[nodiscard]] Status createWebUISession(std::string_view key, std::string_view projectID);

// GET /ui/api/models and GET|POST /ui/api/new-session-model.
void uiHandleModels(http::ResponseWriter& w, http::Request& r);
void uiHandleNewSessionModel(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
