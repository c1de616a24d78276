// The managed Vault: VAULT.md lookups and the manager's /api/agent/vault requests.
#include "tools/vault_tools_managed.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "session/vault_store.hpp"
#include "tools/internal/service_call.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

namespace {

using nlohmann::json;

constexpr std::string_view kVaultPath = "/api/agent/vault";
constexpr std::string_view kVaultToolsManagedService = "vault API";
// A hand-written list of secrets; anything larger is not one and is left to the manager.
constexpr std::uint64_t kVaultFileLimit = 1u << 20;

std::optional<std::string> workspaceVaultValue(const Config& cfg, std::string_view name) {
  if (cfg.workspaceDir.empty()) return std::nullopt;
  auto text = readFileLimited(cfg.workspaceDir + "/VAULT.md", kVaultFileLimit);
  if (!text) return std::nullopt;
  return vaultFileValue(*text, name);
}

// The name's place in the manager's path, or the refusal of a name that would leave it.
Result<std::string> vaultItemURL(const Config& cfg, std::string_view name) {
  const auto segments = escapedSegments(name);
  if (!segments) return failf("invalid name {}", quote(name));
  return managerAPIURL(cfg, kVaultPath) + "/" + *segments;
}

// One vault request with a JSON body; what cannot be sent or read is the error.
Result<ServiceAnswer> vaultRequest(const Config& cfg, std::string method, std::string url, std::string body,
                                   std::string_view failure) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  setGatewayAuth(req, cfg);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.options.timeout = std::chrono::seconds(15);
  return callService(std::move(req), kVaultToolsManagedService, failure);
}

}  // namespace

std::optional<std::string> vaultFileValue(std::string_view fileText, std::string_view name) {
  const std::string needle = std::string(name) + ":";
  if (fileText.find(needle) == std::string_view::npos) return std::nullopt;
  const std::string prefix = "- " + needle;
  for (const std::string& line : split(fileText, "\n")) {
    const std::string_view t = trimSpace(line);
    if (!t.starts_with(prefix)) continue;
    return std::string(trimSpace(t.substr(t.find(':') + 1)));
  }
  return std::nullopt;
}

Result<std::string> executeManagedVaultGet(std::string_view input) {
  std::string name;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    return readField(args, "name", name, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (name.empty()) return fail("name is required");

  const std::shared_ptr<const Config> cfg = config();
  if (auto value = workspaceVaultValue(*cfg, name)) return std::move(*value);
  http::ClientRequest req;
  req.method = "GET";
  req.url = TRY(vaultItemURL(*cfg, name));
  setGatewayAuth(req, *cfg);
  req.options.timeout = std::chrono::seconds(10);
  const ServiceAnswer a = TRY(callService(std::move(req), kVaultToolsManagedService, "vault API error"));
  if (a.status != 200) return failf("vault API error {}: {}", a.status, answerText(a.body));
  std::string value;
  if (auto j = parseJSON(a.body); j && j->is_object()) (void)readField(*j, "value", value, KeyMatch::kFoldCase);
  if (!value.empty()) return value;
  return answerText(a.body);
}

Result<std::string> executeManagedVaultSave(std::string_view input) {
  std::string name, value, category, secretType, description;
  bool update = false;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    TRY(readField(args, "name", name, KeyMatch::kFoldCase));
    TRY(readField(args, "value", value, KeyMatch::kFoldCase));
    TRY(readField(args, "category", category, KeyMatch::kFoldCase));
    TRY(readField(args, "secret_type", secretType, KeyMatch::kFoldCase));
    TRY(readField(args, "description", description, KeyMatch::kFoldCase));
    return readField(args, "update", update, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (name.empty()) return fail("name is required");
  if (value.empty()) return fail("value is required");
  TRY(checkVaultValueSize(value));

  const std::shared_ptr<const Config> cfg = config();
  const std::string itemURL = TRY(vaultItemURL(*cfg, name));
  if (update) {
    const ServiceAnswer a = TRY(vaultRequest(*cfg, "PATCH", itemURL, dumpJSON(json{{"value", value}}), "vault update error"));
    if (a.status == 200) return fmt::format("Secret {} updated.", quote(name));
    // 403: the agent may not change that secret, so it gets one of its own under the name.
    if (a.status != 403) return failf("vault update failed ({}): {}", a.status, answerText(a.body));
  }
  const nlohmann::ordered_json created = {{"name", name},
                                          {"value", value},
                                          {"category", category},
                                          {"secret_type", secretType},
                                          {"description", description}};
  const ServiceAnswer a =
      TRY(vaultRequest(*cfg, "POST", managerAPIURL(*cfg, kVaultPath), dumpJSON(created), "vault create error"));
  if (a.status == 201) return fmt::format("Secret {} saved.", quote(name));
  if (a.status == 409) {
    return failf("a secret named {} already exists. Pass update=true to overwrite (requires existing access).",
                 quote(name));
  }
  return failf("vault save failed ({}): {}", a.status, answerText(a.body));
}

}  // namespace kelto
