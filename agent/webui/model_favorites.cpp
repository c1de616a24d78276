/*
 * Keeps a numbered list of favorite models for each model scope, and turns the short references
 * that callers use into model IDs. Each list is one JSON row in the settings table, keyed by
 * prefix and scope. The same decoding and validation guard it when it is posted and again when it
 * is read, so a damaged row gives an error and not a partial list. Resolving a reference reads the
 * list of the current scope, so one number can mean different models after the engine changes.
 */
#include "webui/model_favorites.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "webui/internal/model_ids.hpp"
#include "webui/session_create.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr size_t kModelFavoritesBodyLimit = 8192;
constexpr size_t kModelIDMaxBytes = 256;
constexpr size_t kMaxFavorites = 9;
constexpr std::string_view kSettingPrefix = "model_favorites:";
constexpr std::string_view kBadEntry = "Favorites need unique numbers 1–9 and unique, valid model IDs";

// Refuses an ID with space around it instead of trimming it, so that the stored text is exactly
// what was sent.
bool validModelID(std::string_view id) {
  if (id.empty() || id.size() > kModelIDMaxBytes || hasControlChar(id)) return false;
  return trimSpace(id) == id;
}

// The list as posted or stored: an array of {slot: integer, model: text}.
Result<std::vector<ModelFavorite>> decodeFavorites(const json& value) {
  if (!value.is_array()) return fail("favorites must be a list");
  std::vector<ModelFavorite> out;
  for (const json& item : value) {
    if (!item.is_object()) return fail("a favorite must be an object");
    auto slot = item.find("slot");
    auto model = item.find("model");
    if (slot == item.end() || !slot->is_number_integer() || model == item.end() || !model->is_string())
      return fail("a favorite needs an integer slot and a model");
    // Out-of-range numbers are kept out of range so the rules refuse them.
    const long long n = slot->get<long long>();
    // Clamping comes before the narrowing to int: 4294967297 would otherwise turn into slot 1, but
    // becomes 100 and is refused by validateModelFavorites.
    out.push_back({static_cast<int>(std::clamp<long long>(n, -1, 100)), model->get<std::string>()});
  }
  return out;
}

ordered_json favoritesJSON(const std::vector<ModelFavorite>& favorites) {
  ordered_json list = ordered_json::array();
  for (const auto& f : favorites) list.push_back({{"slot", f.slot}, {"model", f.model}});
  return list;
}

}  // namespace

Status validateModelFavorites(const std::vector<ModelFavorite>& favorites) {
  if (favorites.size() > kMaxFavorites) return fail("Choose up to nine favorite models");
  std::set<int> slots;
  std::set<std::string> models;
  for (const auto& f : favorites) {
    // insert().second is false for a value already in the set, so this one condition finds
    // repeated slots and models as well as bad ones. An empty list passes.
    if (f.slot < 1 || f.slot > 9 || !slots.insert(f.slot).second || !models.insert(f.model).second ||
        !validModelID(f.model))
      return fail(std::string(kBadEntry));
  }
  return {};
}

Result<std::vector<ModelFavorite>> readModelFavorites(std::string_view scope) {
  auto value = TRY(readSettingRow(std::string(kSettingPrefix) + std::string(scope)));
  // No row and a stored null both mean that nothing has been chosen yet, which is an empty list
  // and not an error.
  if (!value) return std::vector<ModelFavorite>{};
  json decoded = TRY(parseJSON(*value));
  if (decoded.is_null()) return std::vector<ModelFavorite>{};
  auto favorites = TRY(decodeFavorites(decoded));
  TRY(validateModelFavorites(favorites));
  // Rows are stored in the order the client sent, so the sorting happens here, on reading.
  std::ranges::sort(favorites, {}, &ModelFavorite::slot);
  return favorites;
}

Result<std::string> modelReference(const json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  // A number becomes its digit as text, the form resolveModelReference looks up: 3 gives "3". 0,
  // 10 and 3.0 are refused.
  if (value.is_number_integer()) {
    const long long n = value.get<long long>();
    if (n >= 1 && n <= 9) return std::to_string(n);
  }
  return fail("model must be an ID, default, or a favorite number 1–9");
}

Result<std::string> resolveModelReference(std::string_view reference) {
  const std::string_view ref = trimSpace(reference);
  if (ref.empty() || ref.size() > kModelIDMaxBytes || hasControlChar(ref)) return fail("Invalid model ID");
  const std::string scope = newSessionModelScope();
  if (ref == "default") {
    // The scope's saved choice for new sessions wins; without one, the configured Anthropic model
    // is used.
    std::string model = TRY(readNewSessionModel(scope));
    return model.empty() ? config()->anthropicModel : model;
  }
  // Only a single digit is a favorite number: "3" gives the model in slot 3, or an error if that
  // slot is empty, while "10" falls through and is returned as a model ID.
  if (ref.size() == 1 && ref[0] >= '1' && ref[0] <= '9') {
    const auto favorites = TRY(readModelFavorites(scope));
    for (const auto& f : favorites)
      if (f.slot == ref[0] - '0') return f.model;
    return fail(fmt::format("Favorite #{} is not assigned for this provider; use list_models", ref));
  }
  return std::string(ref);
}

// Denies by default: an empty key, a session without a project and a project that can't be found
// all give false.
bool sessionAllowsModelSwitch(std::string_view sessionKey) {
  if (sessionKey.empty()) return false;
  const SessionPrefs prefs = getSessionPrefs(sessionKey);
  if (prefs.project.empty()) return false;
  const auto project = getProject(prefs.project);
  return project && project->allowModelSwitch;
}

void uiHandleModelFavorites(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    w.header().set("Allow", "GET, POST");
    return jsonError(w, 405, "GET or POST required");
  }
  const std::string scope = newSessionModelScope();
  if (r.method == "POST") {
    if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
      return jsonError(w, 403, "Same-origin JSON required");
    auto body = r.readBody(kModelFavoritesBodyLimit);
    auto decoded = body ? parseJSON(*body) : Result<json>(fail("body too large"));
    if (!decoded || !decoded->is_object()) return jsonError(w, 400, "scope and favorites are required");
    auto list = decoded->find("favorites");
    if (list == decoded->end() || list->is_null()) return jsonError(w, 400, "scope and favorites are required");
    auto favorites = decodeFavorites(*list);
    if (!favorites) return jsonError(w, 400, "scope and favorites are required");
    std::string sent;
    if (auto it = decoded->find("scope"); it != decoded->end() && it->is_string()) sent = it->get<std::string>();
    // Guards against a picker opened under another engine, whose list would otherwise overwrite
    // this scope's favorites. A scope that is missing or not text is compared as an empty string.
    if (sent != scope) return jsonError(w, 409, "Engine changed. Reopen the model picker.");
    if (auto valid = validateModelFavorites(*favorites); !valid) return jsonError(w, 400, valid.error().text());
    auto db = agentDB();
    if (!db) return jsonError(w, 503, "history database unavailable");
    // Replaces the scope's whole list, so posting an empty array clears it.
    auto saved = db->exec(r.ctx(),
                          "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=datetime('now')",
                          dbArgs(std::string(kSettingPrefix) + scope, dumpJSON(favoritesJSON(*favorites))));
    if (!saved) {
      KLOG("[webui] save the model favorites: {}", saved.error().text());
      return jsonError(w, 500, "Could not save favorites");
    }
  }
  // A successful POST comes through here as well, so its answer is the list read back from
  // storage, in slot order.
  auto favorites = readModelFavorites(scope);
  if (!favorites) {
    // Tells a missing database from other failures by the error's text, so this string must match
    // the one reported by the settings read.
    if (r.method == "GET" && favorites.error().text() == "history database unavailable")
      return jsonError(w, 503, "history database unavailable");
    KLOG("[webui] read the model favorites: {}", favorites.error().text());
    return jsonError(w, 500, "Could not read favorites");
  }
  jsonResponse(w, 200, ordered_json{{"scope", scope}, {"favorites", favoritesJSON(*favorites)}});
}

}  // namespace kelto
