// The hub_ tools: the model opens, lists, inspects and closes hub bridges. The agent's own
// credential of a bridge is never put in a result.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "mcp/hub_client.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

Json prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

ToolDefinition hubTool(const char* name, const char* description, Json props, std::vector<std::string> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return ToolDefinition{.name = name, .description = description, .inputSchema = std::move(schema)};
}

// The arguments as an object whose listed members have the JSON types asked for; a missing or
// null member is the zero value.
Result<Json> decodeArgs(std::string_view input, std::initializer_list<std::pair<const char*, bool>> textOrInt) {
  Json args = TRY(parseJSON(input));
  if (!args.is_object()) return fail("the arguments must be a JSON object");
  for (const auto& [key, isText] : textOrInt) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
      args[key] = isText ? Json("") : Json(0);
    } else if (isText ? !it->is_string() : !it->is_number_integer()) {
      return failf("{} must be {}", key, isText ? "a string" : "an integer");
    }
  }
  return args;
}

Result<Json> withToolError(std::string_view tool, Result<Json> decoded) {
  if (!decoded) return std::unexpected(Error::wrap(fmt::format("{}: bad input", tool), decoded.error()));
  return decoded;
}

Result<std::string> indented(const OJson& j) { return marshalGoIndent(j, 2); }

Result<std::int64_t> sessionIDArg(std::string_view tool, std::string_view input) {
  const Json args = TRY(withToolError(tool, decodeArgs(input, {{"session_id", false}})));
  const std::int64_t id = args["session_id"].get<std::int64_t>();
  if (id <= 0) return failf("{}: session_id is required (positive integer)", tool);
  return id;
}

Result<std::string> createPair(const Context& ctx, std::string_view input) {
  const Json a = TRY(withToolError(
      "hub_create_pair",
      decodeArgs(input, {{"label_a", true}, {"label_b", true}, {"purpose", true}, {"ttl_hours", false}})));
  const std::string labelA = a["label_a"].get<std::string>();
  const std::string labelB = a["label_b"].get<std::string>();
  if (trimSpace(labelA).empty() || trimSpace(labelB).empty()) {
    return fail("hub_create_pair: label_a and label_b are required");
  }
  const HubSession s = TRY(hubCreatePair(ctx, labelA, labelB, a["purpose"].get<std::string>(), a["ttl_hours"].get<std::int64_t>()));
  OJson out;  // keys in alphabetical order
  out["expires_at"] = s.expiresAt;
  out["instruction"] = fmt::format(
      "Send 'link_for_a' to {} and 'link_for_b' to {}. Each runs their link in a terminal to join their side of the "
      "bridge.",
      labelA, labelB);
  out["link_for_a"] = s.linkA;
  out["link_for_b"] = s.linkB;
  out["session_id"] = s.sessionID;
  return indented(out);
}

Result<std::string> createSelfLink(const Context& ctx, std::string_view input) {
  const Json a = TRY(
      withToolError("hub_create_self_link", decodeArgs(input, {{"label", true}, {"side", true}, {"purpose", true}})));
  const std::string label = a["label"].get<std::string>();
  if (trimSpace(label).empty()) return fail("hub_create_self_link: label is required");
  std::string side = a["side"].get<std::string>();
  if (side.empty()) side = "host";
  const HubSession s = TRY(hubCreateSelfLink(ctx, label, side, a["purpose"].get<std::string>()));
  OJson out;  // keys in alphabetical order
  out["expires_at"] = s.expiresAt;
  out["instruction"] = fmt::format("Send this link to {}. They open it to connect with the agent on the '{}' side.",
                                   label, side == "host" ? "client" : "host");
  out["link"] = s.link;
  out["session_id"] = s.sessionID;
  return indented(out);
}

Result<std::string> listSessions(const Context& ctx) {
  const std::vector<HubSession> sessions = TRY(hubListSessions(ctx));
  if (sessions.empty()) return std::string("No active Hub sessions.");
  OJson out = OJson::array();
  for (const HubSession& s : sessions) out.push_back(hubSessionJSON(s, false));
  return indented(out);
}

Result<std::string> getSession(const Context& ctx, std::string_view input) {
  const std::int64_t id = TRY(sessionIDArg("hub_get_session", input));
  return indented(hubSessionJSON(TRY(hubGetSession(ctx, id)), false));
}

Result<std::string> closeSession(const Context& ctx, std::string_view input) {
  const std::int64_t id = TRY(sessionIDArg("hub_close_session", input));
  TRY(hubCloseSession(ctx, id));
  return fmt::format("Session {} closed.", id);
}

}  // namespace

std::vector<ToolDefinition> hubToolDefinitions() {
  return {
      hubTool("hub_create_pair",
              "Open a Hub bridge between two users so they can collaborate (e.g. shared SSH session). Returns one "
              "link per user; share each link with the matching person. Use this when the user explicitly asks to "
              "connect two people, e.g. \"open a bridge between alice and bob\".",
              {{"label_a", prop("string",
                                "Label / identifier of the first participant (Mattermost username, display name, or "
                                "whatever the requester called them).")},
               {"label_b", prop("string", "Label / identifier of the second participant.")},
               {"purpose", prop("string", "Short human-readable reason for the bridge — shown in audit log.")},
               {"ttl_hours", prop("integer",
                                  "How long the links remain valid, in hours. Omit for the Hub default (usually 1 "
                                  "hour).")}},
              {"label_a", "label_b"}),
      hubTool("hub_create_self_link",
              "Open a Hub bridge where this agent is on one side and a named participant joins on the other. The "
              "'side' argument decides which role the agent takes. The returned 'link' is for the other person; the "
              "'agent_token' is what the bot would use to claim its own side (not exposed to the user). Use this "
              "when the requester wants to connect themselves (or someone they're proxying for) to the agent via a "
              "bridge.",
              {{"label", prop("string", "Label / identifier of the person to bridge with (username or display name).")},
               {"side", {{"type", "string"},
                         {"enum", {"host", "client"}},
                         {"description",
                          "'host' or 'client' — which side the agent takes. The other party automatically gets the "
                          "opposite side. If unsure, use 'host'."}}},
               {"purpose", prop("string", "Short reason for the bridge.")}},
              {"label"}),
      hubTool("hub_list_sessions",
              "List currently open Hub bridge sessions. Useful when the user asks 'what's open?' or before closing "
              "one.",
              Json::object(), {}),
      hubTool("hub_get_session",
              "Fetch full details of a single Hub bridge session (status, type, participants, expiry). Use when the "
              "user asks about a specific session by id.",
              {{"session_id", prop("integer", "Numeric id of the session to inspect.")}}, {"session_id"}),
      hubTool("hub_close_session",
              "Close an active Hub bridge session by its numeric id (get the id from hub_list_sessions first).",
              {{"session_id", prop("integer", "Numeric id of the session to close.")}}, {"session_id"}),
  };
}

HubToolAnswer executeHubTool(const Context& ctx, std::string_view tool, std::string_view input) {
  if (tool == "hub_create_pair") return {true, createPair(ctx, input)};
  if (tool == "hub_create_self_link") return {true, createSelfLink(ctx, input)};
  if (tool == "hub_list_sessions") return {true, listSessions(ctx)};
  if (tool == "hub_get_session") return {true, getSession(ctx, input)};
  if (tool == "hub_close_session") return {true, closeSession(ctx, input)};
  return {};
}

}  // namespace kelto
