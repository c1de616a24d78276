// The web UI's Vault route.
#include "session/vault_routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "session/vault_store.hpp"

namespace kelto {

namespace {

constexpr size_t kVaultBodyLimit = 1 << 20;

struct VaultAction {
  std::string action, name, value, description;
  std::optional<std::vector<std::string>> projectIDs;
};

std::optional<VaultAction> decodeVaultAction(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  VaultAction a;
  if (!readField(*j, "action", a.action, KeyMatch::kFoldCase) || !readField(*j, "name", a.name, KeyMatch::kFoldCase) ||
      !readField(*j, "value", a.value, KeyMatch::kFoldCase) ||
      !readField(*j, "description", a.description, KeyMatch::kFoldCase)) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  bool given = false;
  for (const auto& [key, v] : j->items()) {
    if (equalFoldASCII(key, "project_ids") && !v.is_null()) given = true;
  }
  if (given) {
    if (!readField(*j, "project_ids", ids, KeyMatch::kFoldCase)) return std::nullopt;
    a.projectIDs = std::move(ids);
  }
  return a;
}

void listing(http::ResponseWriter& w) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const VaultItem& item : vaultList()) items.push_back(vaultItemJSON(item));
  jsonResponse(w, 200, nlohmann::ordered_json{{"items", std::move(items)}, {"projects", vaultProjectOptions()}});
}

Status runVaultAction(const VaultAction& a) {
  if (a.action == "save") {
    const bool created = TRY(vaultPutWithProjects(a.name, a.value, a.description, a.projectIDs));
    KLOG("[vault] {} {} from the web UI ({} chars)", created ? "created" : "updated", quote(trimSpace(a.name)),
         a.value.size());
    return {};
  }
  if (a.action == "delete") {
    TRY(vaultDelete(a.name));
    KLOG("[vault] deleted {} from the web UI", quote(a.name));
    return {};
  }
  return fail("action must be save or delete");
}

}  // namespace

void uiHandleVault(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET") {
    if (!geminiLivePOST(w, r)) return;
    auto body = r.readBody(kVaultBodyLimit);
    std::optional<VaultAction> action = body ? decodeVaultAction(*body) : std::nullopt;
    if (!action) return jsonError(w, 400, "invalid JSON");
    if (auto st = runVaultAction(*action); !st) return jsonError(w, 400, st.error().text());
  }
  listing(w);
}

}  // namespace kelto
