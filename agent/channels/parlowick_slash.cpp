// Registration of the team-chat commands, the relayed callback and the debug status.
#include "channels/parlowick_slash.hpp"

#include <atomic>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_services.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_connector.hpp"
#include "core/config.hpp"
#include "core/manager_address.hpp"

namespace kelto {
namespace {

constexpr size_t kFormLimit = 1u << 20;

std::atomic<std::int64_t>& registrationDelayMs() {
  static std::atomic<std::int64_t> ms{2000};
  return ms;
}

struct SlashTokens {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> byTrigger;
};
SlashTokens& slashTokens() {
  static auto* tokens = new SlashTokens();  // read by callback tasks up to the process end
  return *tokens;
}

std::string parlowickSlashStr(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

// The first value of each field; none when the body is not a readable form.
std::optional<std::map<std::string, std::string>> readForm(http::Request& r) {
  auto body = r.readBody(kFormLimit);
  if (!body) return std::nullopt;
  std::map<std::string, std::string> form;
  for (std::string_view raw : {std::string_view(*body), std::string_view(r.rawQuery)}) {
    if (raw.empty()) continue;
    for (const std::string& pair : split(raw, "&")) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      std::string name, value;
      if (!http::percentDecode(std::string_view(pair).substr(0, eq), name, true)) return std::nullopt;
      if (eq != std::string::npos && !http::percentDecode(std::string_view(pair).substr(eq + 1), value, true))
        return std::nullopt;
      form.try_emplace(std::move(name), std::move(value));
    }
  }
  return form;
}

std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

PwMMCommand wanted(const PwSlashEntry& e, std::string_view name, const std::string& team,
                   const std::string& url) {
  PwMMCommand c;
  c.teamID = team;
  c.trigger = std::string(name);
  // Not an assignment from a literal: GCC 12's release build misreads it as an overlapping copy.
  c.method = std::string(1, 'P');
  c.autoComplete = true;
  c.autoCompleteDesc = std::string(e.description);
  c.autoCompleteHint = std::string(e.hint);
  c.displayName = std::string(e.displayName);
  c.description = std::string(e.description);
  c.url = url;
  return c;
}

bool sameMenuEntry(const PwMMCommand& have, const PwMMCommand& want) {
  return have.url == want.url && have.autoCompleteDesc == want.autoCompleteDesc &&
         have.autoCompleteHint == want.autoCompleteHint && have.displayName == want.displayName &&
         have.description == want.description && have.autoComplete;
}

// The address with any user info masked: a credential may sit there.
std::string withoutUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = std::string_view(url).substr(start, end - start).rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + "[redacted]@" + url.substr(start + at + 1);
}

}  // namespace

nlohmann::ordered_json toJSON(const PwMMCommand& c) {
  nlohmann::ordered_json j;
  if (!c.id.empty()) j["id"] = c.id;
  j["team_id"] = c.teamID;
  j["trigger"] = c.trigger;
  j["method"] = c.method;
  if (!c.username.empty()) j["username"] = c.username;
  if (!c.iconURL.empty()) j["icon_url"] = c.iconURL;
  j["auto_complete"] = c.autoComplete;
  j["auto_complete_desc"] = c.autoCompleteDesc;
  j["auto_complete_hint"] = c.autoCompleteHint;
  j["display_name"] = c.displayName;
  j["description"] = c.description;
  j["url"] = c.url;
  if (!c.token.empty()) j["token"] = c.token;
  return j;
}

PwMMCommand pwCommandFromJSON(const nlohmann::json& j) {
  PwMMCommand c;
  c.id = parlowickSlashStr(j, "id");
  c.teamID = parlowickSlashStr(j, "team_id");
  c.trigger = parlowickSlashStr(j, "trigger");
  c.method = parlowickSlashStr(j, "method");
  c.username = parlowickSlashStr(j, "username");
  c.iconURL = parlowickSlashStr(j, "icon_url");
  if (auto it = j.find("auto_complete"); j.is_object() && it != j.end() && it->is_boolean())
    c.autoComplete = it->get<bool>();
  c.autoCompleteDesc = parlowickSlashStr(j, "auto_complete_desc");
  c.autoCompleteHint = parlowickSlashStr(j, "auto_complete_hint");
  c.displayName = parlowickSlashStr(j, "display_name");
  c.description = parlowickSlashStr(j, "description");
  c.url = parlowickSlashStr(j, "url");
  c.token = parlowickSlashStr(j, "token");
  return c;
}

const std::vector<PwSlashEntry>& pwSlashCommands() {
  static const auto* table = new std::vector<PwSlashEntry>{
      {"2fa", {}, "Verify identity", "Verify agent two-factor authentication in a private chat", "<code>"},
      {"qv-help", {}, "Help", "Show available commands", ""},
      {"qv-status", {"qv-corv"}, "Status", "Agent status: uptime, version, model", ""},
      {"qv-usage", {}, "Usage", "Token and cost report for this conversation", ""},
      {"qv-compress", {}, "Compress", "Smart compress the conversation (use 'dry' to preview)", "[dry]"},
      {"qv-clear", {}, "Clear", "Clear conversation history in this channel", ""},
      {"qv-compact", {}, "Compact", "Compact conversation context", ""},
      {"qv-short", {}, "Short replies", "Switch this channel to short reply style", ""},
      {"qv-verbose",
       {"verbose"},
       "Verbose trail",
       "Toggle the full reasoning trail (default: tools only; resets on restart)",
       ""},
      {"qv-custom", {}, "Custom persona", "Switch this channel to the agent custom (default) persona", ""},
      {"qv-full", {}, "Full replies", "Switch this channel to full reply style", ""},
      {"qv-secure", {}, "Secure mode", "Toggle inline approval mode (admin)", ""},
      {"qv-inline", {}, "Inline approvals", "Toggle inline approvals (admin)", ""},
      {"qv-everyone", {}, "Open channel", "Allow everyone in this channel (admin)", ""},
      {"qv-allowed", {}, "Restrict channel", "Restrict channel to allowed-users (admin)", ""},
      {"qv-persona", {}, "Persona", "Show or change the channel persona", "[slug]"},
      {"qv-model", {}, "Model", "Show or change the AI model (admin)", "[id]"},
      {"qv-restart", {}, "Restart", "Restart the agent process (picks up new config)", ""},
      {"qv-update", {}, "Update", "Pull latest binary from Manager and restart", ""},
      {"qv-stop", {}, "Stop", "Stop the current AI turn", ""},
      {"qv-inject", {}, "Inject", "Inject a hint into the running turn", "<hint text>"},
      {"qv-queue", {}, "Queue", "Show queued messages for this channel", ""},
      {"qv-clearqueue", {}, "Clear queue", "Drop queued messages for this channel", ""},
      {"qv-reset", {}, "Reset channel", "Hard reset this channel (queue + stuck running flag)", ""},
      {"qv-hub", {}, "Hub", "Hub Bridge status / help", ""},
      {"qv-hub-pair", {}, "Hub: pair users", "Open a bridge between two users", "@user_a @user_b [reason]"},
      {"qv-hub-link",
       {},
       "Hub: self-link",
       "Open a bridge between agent and one user",
       "@user [host|client] [reason]"},
      {"qv-hub-sessions", {}, "Hub: list", "List active Hub bridge sessions", ""},
      {"qv-hub-close", {}, "Hub: close", "Close a Hub bridge session", "<session_id>"},
  };
  return *table;
}

std::string pwSlashToken(std::string_view trigger) {
  SlashTokens& t = slashTokens();
  std::shared_lock lk(t.mu);
  auto it = t.byTrigger.find(trigger);
  return it == t.byTrigger.end() ? std::string() : it->second;
}

void pwRecordSlashToken(const std::string& trigger, const std::string& token) {
  SlashTokens& t = slashTokens();
  std::unique_lock lk(t.mu);
  t.byTrigger[trigger] = token;
}

std::string pwManagerProxyURL() {
  const auto cfg = config();
  const std::string base = managerBaseURL(cfg->managerHost);
  if (base.empty()) return {};
  return fmt::format("{}/api/parlowick/cmd/{}", base, cfg->agentID);
}

Result<std::vector<PwMMCommand>> pwListExistingCommands(ParlowickState* state) {
  const std::string body = TRY(state->pwHTTPCall(
      "GET", "/api/v4/commands?team_id=" + queryEscape(state->teamID()) + "&custom_only=true"));
  auto j = parseJSON(body);
  if (!j) return failWrap("decode commands list", j.error());
  if (!j->is_array()) return fail("decode commands list: not an array");
  std::vector<PwMMCommand> out;
  for (const auto& c : *j) out.push_back(pwCommandFromJSON(c));
  return out;
}

Result<PwMMCommand> pwCreateCommand(ParlowickState* state, const PwMMCommand& command) {
  const nlohmann::json body = nlohmann::json::parse(toJSON(command).dump());
  const std::string answer = TRY(state->pwHTTPCall("POST", "/api/v4/commands", &body));
  auto j = parseJSON(answer);
  if (!j) return failWrap("decode create response", j.error());
  if (!j->is_object()) return fail("decode create response: not an object");
  return pwCommandFromJSON(*j);
}

Status pwUpdateCommand(ParlowickState* state, const PwMMCommand& command) {
  if (command.id.empty()) return fail("update needs ID");
  const nlohmann::json body = nlohmann::json::parse(toJSON(command).dump());
  TRY(state->pwHTTPCall("PUT", "/api/v4/commands/" + command.id, &body));
  return {};
}

Status pwDeleteCommand(ParlowickState* state, const std::string& id) {
  if (id.empty()) return fail("delete needs ID");
  TRY(state->pwHTTPCall("DELETE", "/api/v4/commands/" + id));
  return {};
}

void registerParlowickCommands(ParlowickState* state) {
  const auto cfg = config();
  if (!state || cfg->parlowickURL.empty() || cfg->parlowickBotToken.empty()) return;
  const std::string url = pwManagerProxyURL();
  if (url.empty()) {
    KLOG("[parlowick-slash] ManagerHost empty — cannot register commands");
    return;
  }
  const std::string team = state->teamID();
  if (team.empty()) {
    KLOG("[parlowick-slash] bot is in no team yet — slash commands not registered");
    return;
  }
  auto listed = pwListExistingCommands(state);
  if (!listed) {
    KLOG("[parlowick-slash] list existing commands failed: {} — aborting registration",
         listed.error().text());
    return;
  }
  std::map<std::string, PwMMCommand> existing;
  for (const PwMMCommand& c : *listed) existing.try_emplace(c.trigger, c);

  int created = 0, updated = 0, deleted = 0, failed = 0;
  std::set<std::string, std::less<>> ours;
  for (const PwSlashEntry& e : pwSlashCommands()) {
    std::vector<std::string_view> names = {e.trigger};
    names.insert(names.end(), e.aliases.begin(), e.aliases.end());
    for (std::string_view name : names) {
      ours.emplace(name);
      PwMMCommand want = wanted(e, name, team, url);
      const std::string trigger(name);
      if (auto have = existing.find(trigger); have != existing.end()) {
        if (sameMenuEntry(have->second, want)) {
          pwRecordSlashToken(trigger, have->second.token);
          continue;
        }
        want.id = have->second.id;
        want.token = have->second.token;
        if (Status s = pwUpdateCommand(state, want); !s) {
          KLOG("[parlowick-slash] update /{} failed: {}", trigger, s.error().text());
          ++failed;
        } else {
          pwRecordSlashToken(trigger, want.token);
          ++updated;
        }
        continue;
      }
      auto made = pwCreateCommand(state, want);
      if (!made) {
        KLOG("[parlowick-slash] create /{} failed: {}", trigger, made.error().text());
        ++failed;
        continue;
      }
      pwRecordSlashToken(trigger, made->token);
      ++created;
    }
  }
  // Other integrations share the listing; only commands calling back to this agent are ours.
  for (const PwMMCommand& c : *listed) {
    if (ours.contains(c.trigger) || c.url != url) continue;
    if (Status s = pwDeleteCommand(state, c.id); !s) {
      KLOG("[parlowick-slash] delete legacy /{} failed: {}", c.trigger, s.error().text());
      continue;
    }
    KLOG("[parlowick-slash] deleted legacy /{} (id={})", c.trigger, c.id);
    ++deleted;
  }
  KLOG("[parlowick-slash] registration done: {} created, {} updated, {} deleted, {} failed (team={})",
       created, updated, deleted, failed, team);
}

void pwKickoffSlashRegistration(ParlowickState* state) {
  if (!state) return;
  launchChannelTask("parlowick", "pw-slash-register", [state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(registrationDelayMs().load()));
    registerParlowickCommands(state);
  });
}

void pwSlashEphemeral(http::ResponseWriter& w, std::string_view text) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(dumpJSON(nlohmann::ordered_json{{"response_type", "ephemeral"}, {"text", text}}));
}

void handlePwSlashCommandCallback(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return plainError(w, 405, "method not allowed");
  // An empty gateway token would let any caller in.
  const std::string gateway = config()->gatewayToken;
  const std::string presented = r.headers.get("X-Manager-Token");
  if (gateway.empty() || presented.empty() || !constantTimeEqual(presented, gateway)) {
    KLOG("[parlowick-slash] callback with bad/missing X-Manager-Token from {}", r.remoteAddr);
    return plainError(w, 403, "forbidden");
  }
  auto form = readForm(r);
  if (!form) return plainError(w, 400, "bad form");
  const std::string token = field(*form, "token");
  const std::string command(trimSpace(field(*form, "command")));
  const std::string text(trimSpace(field(*form, "text")));
  const std::string channelID = field(*form, "channel_id");
  const std::string userID = field(*form, "user_id");
  const std::string userName = field(*form, "user_name");
  const std::string rootID = field(*form, "root_id");
  if (command.empty()) return plainError(w, 400, "missing command");

  std::string_view bare = command;
  if (bare.starts_with('/')) bare.remove_prefix(1);
  const std::string trigger = toLowerASCII(bare);
  const std::string recorded = pwSlashToken(trigger);
  if (recorded.empty()) {
    KLOG("[parlowick-slash] unknown trigger {} from {} — not registered locally", quote(trigger), userName);
    return pwSlashEphemeral(w, fmt::format("Command `{}` isn't registered with this bot.", command));
  }
  if (!constantTimeEqual(token, recorded)) {
    KLOG("[parlowick-slash] token mismatch for /{} from {}", trigger, userName);
    return plainError(w, 403, "bad token");
  }
  std::string message = "/" + trigger;
  if (!text.empty()) message += " " + text;
  PwPost post;
  post.id = rootID;
  post.rootID = rootID;
  post.userID = userID;
  post.channelID = channelID;
  post.message = message;

  ParlowickState* state = parlowickState();
  if (!state) return pwSlashEphemeral(w, "Agent connector not ready. Try again in a moment.");
  launchChannelTask("parlowick", "pw-slash", [state, post, command, trigger] {
    try {
      if (handleSlashCommand(state, post, post.message)) return;
      if (Status sent = state->pwPostMessage(
              post.channelID, fmt::format("ℹ️ Command `{}` isn't implemented yet.", command), "");
          !sent)
        KLOG("[parlowick] post failed: {}", sent.error().text());
    } catch (const std::exception& e) {
      KLOG("[parlowick-slash] dispatcher panic on /{}: {}", trigger, e.what());
    } catch (...) {
      KLOG("[parlowick-slash] dispatcher panic on /{}: unknown exception", trigger);
    }
  });
  pwSlashEphemeral(w, "");
  KLOG("[parlowick-slash] dispatched /{} by {} in {}", trigger, userName, channelID);
}

void parlowickDebugHandler(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  ParlowickState* state = parlowickState();
  if (!state) {
    w.writeHeader(200);
    (void)w.write(R"({"connector_started": false, "reason": "pwState is nil"})");
    return;
  }
  const PwStatus s = state->status();
  const auto cfg = config();
  // A time never set reads as the zero time, not the clock's epoch.
  auto stamp = [](std::chrono::system_clock::time_point t) {
    return t == std::chrono::system_clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                        : formatRFC3339Local(t);
  };
  nlohmann::ordered_json j;
  j["connector_started"] = true;
  j["connected"] = s.connected;
  j["bot_user_id"] = state->botUserID();
  j["bot_username"] = state->botUsername();
  j["team_id"] = state->teamID();
  j["last_connect_at"] = stamp(s.lastConnectAt);
  j["last_event_at"] = stamp(s.lastEventAt);
  j["last_event_type"] = s.lastEventType;
  j["events_received"] = s.eventsReceived;
  j["posts_received"] = s.postsReceived;
  j["posts_dispatched"] = s.postsDispatched;
  // Errors name addresses; a bearer must not ride along in one.
  std::string lastError = s.lastError;
  if (!cfg->parlowickBotToken.empty())
    lastError = replaceAll(lastError, cfg->parlowickBotToken, "[redacted]");
  if (!cfg->gatewayToken.empty()) lastError = replaceAll(lastError, cfg->gatewayToken, "[redacted]");
  j["last_error"] = lastError;
  j["config_url"] = withoutUserInfo(cfg->parlowickURL);
  j["config_has_token"] = !cfg->parlowickBotToken.empty();
  j["config_allowed_users"] = cfg->parlowickAllowedUsers;
  j["config_allowed_channels"] = cfg->parlowickAllowedChannels;
  j["config_mention_only"] = cfg->parlowickMentionOnly;
  w.writeHeader(200);
  (void)w.write(dumpJSON(j));
}

void setPwSlashRegistrationDelayForTesting(std::chrono::milliseconds delay) {
  registrationDelayMs().store(delay.count());
}

}  // namespace kelto
