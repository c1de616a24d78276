// Up to nine favorite models per provider scope, the route the model picker edits them through,
// and the model references tool arguments use ("default", a favorite number or a model ID).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct ModelFavorite {
  int slot = 0;
  std::string model{};
};

// None, or the first rule the list breaks: at most nine entries; slots 1 to 9 and model IDs
// each used once, IDs 1 to 256 bytes without control characters or padding.
[[nodiscard]] Status validateModelFavorites(const std::vector<ModelFavorite>& favorites);

// The stored favorites of a scope (see newSessionModelScope), sorted by slot; none stored is an
// empty list, a stored list that breaks the rules an error.
[[nodiscard]] Result<std::vector<ModelFavorite>> readModelFavorites(std::string_view scope);

// The text of a tool's `model` argument: null is empty, a string is kept, an integer 1 to 9 is
// its digits; anything else is an error.
[[nodiscard]] Result<std::string> modelReference(const nlohmann::json& value);

// "default", a favorite number 1-9 or a model ID, turned into a model ID for the current scope.
[[nodiscard]] Result<std::string> resolveModelReference(std::string_view reference);

// Whether the conversation's project lets the model switch models itself; false outside one.
[[nodiscard]] bool sessionAllowsModelSwitch(std::string_view sessionKey);

// GET|POST /ui/api/model-favorites.
void uiHandleModelFavorites(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
