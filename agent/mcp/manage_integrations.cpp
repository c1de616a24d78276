#include "mcp/manage_integrations.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "manager/manager_client.hpp"

namespace kelto {

namespace {

using Json = nlohmann::json;

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The answer as a JSON array; objects that are not entries read as empty ones.
Result<Json> decodeArray(std::string_view body, std::string_view what) {
  auto parsed = parseJSON(body);
  if (!parsed) return failf("decode {}: {}", what, parsed.error().what());
  if (!parsed->is_array()) return failf("decode {}: the answer is not a JSON array", what);
  return std::move(*parsed);
}

Result<std::string> listCatalog(const Context& ctx) {
  const ManagerAnswer a = TRY(callManager(ctx, "GET", "/api/agent/mcp/catalog"));
  if (a.status > 299) return failf("catalog list failed (HTTP {}): {}", a.status, a.body);
  const Json entries = TRY(decodeArray(a.body, "catalog"));
  if (entries.empty()) return std::string("No integrations are available in the catalog yet. Ask the operator to add some.");
  std::string out = fmt::format("{} integration(s) available:\n\n", entries.size());
  out += "| slug | name | status | notes |\n|------|------|--------|-------|\n";
  for (const Json& e : entries) {
    std::string status = "ready to add";
    std::string notes = "—";
    if (flag(e, "requires_secret")) {
      if (flag(e, "secret_ready")) {
        notes = "credential present";
      } else {
        status = "needs credential";
        notes = "operator must add Vault item " + quote(text(e, "secret_vault_name"));
      }
    }
    out += fmt::format("| {} | {} | {} | {} |\n", text(e, "slug"), text(e, "name"), status, notes);
  }
  return out + "\nInstall with: manage_integrations(action: \"add\", slug: \"<slug>\")";
}

Result<std::string> addIntegration(const Context& ctx, const std::string& slug) {
  if (slug.empty()) return fail("slug is required for action=add");
  const ManagerAnswer a = TRY(callManager(ctx, "POST", "/api/agent/mcp/add", {}, dumpJSON(Json{{"slug", slug}})));
  const Json answer = parseJSON(a.body).value_or(Json::object());
  const Json fields = answer.is_object() ? answer : Json::object();
  if (a.status == 409) {
    std::string message = text(fields, "message");
    if (message.empty()) message = "This integration needs a credential that isn't in the Vault yet.";
    return "Cannot add yet — " + message;
  }
  if (a.status < 300) {
    return fmt::format(
        "Installed {}. Its tools will appear as mcp_{}_<tool> within ~30s (next sync). Run "
        "manage_integrations(action: \"installed\") to confirm.",
        quote(text(fields, "name")), text(fields, "slug"));
  }
  return failf("add failed (HTTP {}): {}", a.status, a.body);
}

Result<std::string> listInstalled(const Context& ctx) {
  const ManagerAnswer a = TRY(callManager(ctx, "GET", "/api/agent/mcp/installed"));
  if (a.status > 299) return failf("installed list failed (HTTP {}): {}", a.status, a.body);
  const Json entries = TRY(decodeArray(a.body, "installed"));
  if (entries.empty()) return std::string("You have no MCP integrations installed.");
  std::string out = fmt::format("{} installed:\n", entries.size());
  for (const Json& e : entries) {
    out += fmt::format("- {} ({}, {})\n", text(e, "name"), text(e, "transport"),
                       flag(e, "enabled") ? "enabled" : "disabled");
  }
  return out;
}

Result<std::string> removeIntegration(const Context& ctx, const std::string& slug) {
  if (slug.empty()) return fail("slug is required for action=remove");
  const ManagerAnswer a = TRY(callManager(ctx, "DELETE", "/api/agent/mcp/" + pathEscape(slug)));
  if (a.status == 404) return quote(slug) + " is not installed.";
  if (a.status < 300) return fmt::format("Removed {}. It will stop within ~30s (next sync).", quote(slug));
  return failf("remove failed (HTTP {}): {}", a.status, a.body);
}

}  // namespace

Result<std::string> executeManageIntegrations(const Context& ctx, std::string_view input) {
  auto parsed = parseJSON(input);
  if (!parsed) return failf("invalid params: {}", parsed.error().what());
  if (!parsed->is_object()) return fail("invalid params: the arguments must be a JSON object");
  const Json& args = *parsed;
  for (const char* key : {"action", "slug"}) {
    if (auto it = args.find(key); it != args.end() && !it->is_null() && !it->is_string()) {
      return failf("invalid params: {} must be a string", key);
    }
  }
  const auto cfg = config();
  if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) {
    return fail("manage_integrations requires manager_host and gateway_token");
  }
  const std::string given = text(args, "action");
  std::string action = toLowerASCII(trimSpace(given));
  const std::string slug(trimSpace(text(args, "slug")));
  if (action.empty() || action == "list") return listCatalog(ctx);
  if (action == "add") return addIntegration(ctx, slug);
  if (action == "installed") return listInstalled(ctx);
  if (action == "remove") return removeIntegration(ctx, slug);
  return failf("unknown action {} (use list, add, installed, remove)", quote(given));
}

}  // namespace kelto
