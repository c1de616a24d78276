// The team-chat commands: dispatch, the model and persona commands, the channel overrides and the
// hub bridge commands.
#include "channels/parlowick_commands.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_lock.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_access.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/parlowick_live.hpp"
#include "channels/parlowick_queue.hpp"
#include "channels/restart_guard.hpp"
#include "channels/telegram_commands.hpp"
#include "channels/telegram_model_menu.hpp"
#include "core/config.hpp"
#include "core/config_commit.hpp"
#include "core/database.hpp"
#include "core/program_path.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/hub_client.hpp"
#include "mcp/mcp_services.hpp"
#include "ops/binary_update.hpp"
#include "ops/mfa_gate.hpp"
#include "session/chat_commands.hpp"
#include "turns/history_compaction.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

constexpr std::string_view kHubNotConfigured = "🔌 Hub not configured. See `/qv-hub` for setup instructions.";

std::atomic<std::shared_ptr<const PwHubOps>>& hubOpsSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const PwHubOps>>(std::make_shared<const PwHubOps>());
  return *slot;
}

// The seam's members where set, the real client elsewhere.
PwHubOps hubOps() {
  PwHubOps ops = *hubOpsSlot().load();
  if (!ops.configured) ops.configured = [] { return hubConfigured(); };
  if (!ops.createPair)
    ops.createPair = [](std::string_view a, std::string_view b, std::string_view reason) {
      return hubCreatePair(Context::background(), a, b, reason, 0);
    };
  if (!ops.createSelfLink)
    ops.createSelfLink = [](std::string_view user, std::string_view role, std::string_view reason) {
      return hubCreateSelfLink(Context::background(), user, role, reason);
    };
  if (!ops.listSessions) ops.listSessions = [] { return hubListSessions(Context::background()); };
  if (!ops.closeSession)
    ops.closeSession = [](std::int64_t id) { return hubCloseSession(Context::background(), id); };
  return ops;
}

// "short" only restricts the bot, so any member may pick it.
bool tighteningParlowickPersona(std::string_view slug) { return slug == "short"; }

nlohmann::json overrideBody(const std::string& channelID) {
  return {{"chat_id", channelID}, {"channel", "parlowick"}};
}

// One command being run; words[0] is the command word as typed.
struct PwCommand {
  ParlowickState* st;
  const PwPost& post;
  std::string_view text;
  std::vector<std::string> words;
  bool admin;

  std::string key() const { return "parlowick:" + post.channelID; }
  std::string arg(size_t i) const { return i < words.size() ? words[i] : std::string(); }
  void reply(std::string_view message) const {
    if (Status sent = st->pwPostMessage(post.channelID, message, post.id); !sent)
      KLOG("[parlowick] post failed: {}", sent.error().text());
  }
  ChatReply replier() const {
    return [this](std::string_view message) { reply(message); };
  }
  // The refusal every admin-only command gives, naming the word as typed.
  bool refuseMember() const {
    if (admin) return false;
    reply(fmt::format("⛔ {} is admin-only.", words[0]));
    return true;
  }
};

// Tells the manager first and changes the channel only when it accepted, so the next check-in
// does not silently undo the change.
void applyOverride(const PwCommand& c, const std::function<Status()>& report,
                   const std::function<void()>& local, std::string_view done) {
  if (Status told = report(); !told) {
    KLOG("[parlowick] channel setting update for {} refused: {}", c.post.channelID, told.error().text());
    c.reply("❌ channel setting update failed: " + told.error().text());
    return;
  }
  local();
  c.reply(done);
}

void setPersonaOverride(const PwCommand& c, const std::string& slug, std::string_view done) {
  const std::string channel = c.post.channelID;
  const std::string sender = c.post.userID;
  applyOverride(
      c, [&] { return corvSetChatPersonaFor(channel, slug, sender); },
      [&] { setLocalChatPersona(channel, slug); }, done);
}

void setModeOverride(const PwCommand& c, const std::string& mode, std::string_view done) {
  if (c.refuseMember()) return;
  const std::string channel = c.post.channelID;
  const std::string sender = c.post.userID;
  applyOverride(
      c, [&] { return corvSetChatModeFor(channel, mode, sender); }, [&] { setLocalChatMode(channel, mode); },
      done);
}

void setAudienceOverride(const PwCommand& c, const std::string& audience, std::string_view done) {
  if (c.refuseMember()) return;
  const std::string channel = c.post.channelID;
  const std::string sender = c.post.userID;
  applyOverride(
      c, [&] { return corvSetChatAudienceFor(channel, audience, sender); },
      [&] { setLocalChatAudience(channel, audience); }, done);
}

std::string statusText() {
  const auto cfg = config();
  const auto elapsed =
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - programStartTime());
  return fmt::format(
      "🐝 **Kelto Agent**\n⏱ Uptime: {}\n🔢 Version: `v{}`\n🤖 Agent: `{}`\n📡 Parlowick: {}\n🧠 Model: "
      "`{}`",
      pwUptimeText(elapsed), cfg->version, cfg->agentName, cfg->parlowickURL, cfg->anthropicModel);
}

void compactCommand(const PwCommand& c) {
  if (const std::string a = c.arg(1); a == "dry" || a == "dry-run") {
    c.reply(
        "Smart compaction no longer uploads preview artifacts. No changes were made. Use /compact to reduce "
        "this "
        "conversation.");
    return;
  }
  c.reply("⏳ Smart compaction…");
  launchChannelTask(
      "parlowick", "pw-compact", [st = c.st, channel = c.post.channelID, root = c.post.id, key = c.key()] {
        if (Status sent = st->pwPostMessage(channel, compactChatConversation(key, "parlowick"), root); !sent)
          KLOG("[parlowick] post failed: {}", sent.error().text());
      });
}

void clearCommand(const PwCommand& c) {
  if (databaseOpen()) {
    if (Status archived = archiveChannelConversation(c.key(), "clear"); !archived) {
      c.reply("❌ /clear failed: " + archived.error().text());
      return;
    }
  }
  c.reply("🧹 Conversation history cleared.");
}

void restartCommand(const PwCommand& c) {
  if (c.refuseMember()) return;
  KLOG("[parlowick] /restart requested by {} in channel={}", c.post.userID, c.post.channelID);
  c.reply(scheduleSelfRestart() ? "🔄 Restarting in 2s…" : "ℹ Restart already in progress.");
}

void updateCommand(const PwCommand& c) {
  if (c.refuseMember()) return;
  KLOG("[parlowick] /update requested by {} in channel={}", c.post.userID, c.post.channelID);
  c.reply("📦 Checking for updates…");
  launchChannelTask("parlowick", "pw-update", [st = c.st, channel = c.post.channelID, root = c.post.id] {
    std::string text = selfUpdate();
    if (text.empty()) text = "✅ Already on latest version (v" + config()->version + ")";
    if (Status sent = st->pwPostMessage(channel, text, root); !sent)
      KLOG("[parlowick] post failed: {}", sent.error().text());
  });
}

void injectCommand(const PwCommand& c) {
  if (c.words.size() < 2) {
    c.reply("Usage: /inject <hint text>");
    return;
  }
  std::string_view rest = trimSpace(c.text);
  rest.remove_prefix(std::min(rest.size(), c.words[0].size()));
  const std::string hint(trimSpace(rest));
  queueInjection(c.key(), kInjectTTL, "", hint, {}, "parlowick:" + c.post.userID);
  c.reply(fmt::format("💉 Injected. Queue depth: {}", peekInjectCount(c.key())));
}

void queueCommand(const PwCommand& c) {
  size_t queued = 0;
  {
    std::lock_guard lk(pwChannelStateMu());
    queued = pwChannelStateFor(c.post.channelID).queue.size();
  }
  c.reply(queued == 0 ? std::string("📭 Queue is empty.") : fmt::format("📨 {} message(s) queued.", queued));
}

// Drops the queue and the running flag (a running turn goes on); the count and whether it was set.
std::pair<size_t, bool> dropChannelQueue(const std::string& channelID) {
  std::lock_guard lk(pwChannelStateMu());
  PwChannelState& s = pwChannelStateFor(channelID);
  const size_t dropped = s.queue.size();
  const bool wasRunning = s.running;
  s.queue.clear();
  s.running = false;
  s.runningSince.reset();
  return {dropped, wasRunning};
}

void verboseCommand(const PwCommand& c) {
  const std::string& channel = c.post.channelID;
  bool on = !pwVerboseEnabled(channel);
  if (c.words.size() > 1) {
    const std::string v = toLowerASCII(c.words[1]);
    on = v == "on" || v == "1" || v == "true" || v == "כן";
  }
  pwSetVerbose(channel, on);
  c.reply(on ? "🔍 Verbose display **on** — shows the full reasoning trail. Resets to compact display after "
               "restart. "
               "Send /verbose again to turn it off."
             : "📋 **Compact** display (default) — tool calls and the answer only.");
}

std::string withoutAt(std::string_view user) {
  if (user.starts_with('@')) user.remove_prefix(1);
  return std::string(user);
}

std::string joinFrom(const std::vector<std::string>& words, size_t from) {
  std::vector<std::string> rest;
  for (size_t i = from; i < words.size(); ++i) rest.push_back(words[i]);
  return join(rest, " ");
}

void hubCommand(const PwCommand& c) {
  if (hubOps().configured()) {
    c.reply(
        "🔌 **Hub Bridge** — connected.\nCommands:\n• `/qv-hub-pair @alice @bob [reason]` — open a bridge "
        "between two "
        "people\n• `/qv-hub-link @user [host|client] [reason]` — bridge yourself with someone\n• "
        "`/qv-hub-sessions` "
        "— list active sessions\n• `/qv-hub-close <session_id>` — close a session\n\nYou can also just ask "
        "in chat "
        "(\"open a bridge between alice and bob\") and the agent will do it.");
    return;
  }
  c.reply(
      "🔌 **Hub Bridge** — not configured.\nAsk an admin to set Hub URL + Token in Manager → Settings → Hub "
      "Bridge. "
      "Once set, the bot exposes `/qv-hub-pair`, `/qv-hub-link`, `/qv-hub-sessions`, `/qv-hub-close` and the "
      "LLM "
      "gets `hub_*` tools too.");
}

// The hub's calls need it configured; false when the reply said it is not.
bool hubReady(const PwCommand& c, const PwHubOps& ops) {
  if (ops.configured()) return true;
  c.reply(kHubNotConfigured);
  return false;
}

void hubPairCommand(const PwCommand& c) {
  if (c.refuseMember()) return;
  const PwHubOps ops = hubOps();
  if (!hubReady(c, ops)) return;
  if (c.words.size() < 3) {
    c.reply("Usage: `/qv-hub-pair @user_a @user_b [reason]`");
    return;
  }
  const std::string a = withoutAt(c.words[1]);
  const std::string b = withoutAt(c.words[2]);
  auto made = ops.createPair(a, b, joinFrom(c.words, 3));
  if (!made) {
    c.reply("❌ Hub pair failed: " + made.error().text());
    return;
  }
  c.reply(
      fmt::format("🔗 **Bridge opened**\nSession: `{}`\nFor **{}**: {}\nFor **{}**: {}\n_(Share each link "
                  "with the matching "
                  "person.)_",
                  made->sessionID, a, made->linkA, b, made->linkB));
}

void hubLinkCommand(const PwCommand& c) {
  if (c.refuseMember()) return;
  const PwHubOps ops = hubOps();
  if (!hubReady(c, ops)) return;
  if (c.words.size() < 2) {
    c.reply("Usage: `/qv-hub-link @user [host|client] [reason]`");
    return;
  }
  const std::string user = withoutAt(c.words[1]);
  std::string role = "host";
  size_t reasonFrom = 2;
  if (const std::string r = c.arg(2); r == "host" || r == "client") {
    role = r;
    reasonFrom = 3;
  }
  auto made = ops.createSelfLink(user, role, joinFrom(c.words, reasonFrom));
  if (!made) {
    c.reply("❌ Hub self-link failed: " + made.error().text());
    return;
  }
  c.reply(fmt::format("🔗 **Self-link opened** (agent is `{}`)\nSession: `{}`\nLink for **{}**: {}", role,
                      made->sessionID, user, made->link));
}

void hubSessionsCommand(const PwCommand& c) {
  const PwHubOps ops = hubOps();
  if (!hubReady(c, ops)) return;
  auto list = ops.listSessions();
  if (!list) {
    c.reply("❌ Hub list failed: " + list.error().text());
    return;
  }
  if (list->empty()) {
    c.reply("📭 No active Hub sessions.");
    return;
  }
  std::string text = fmt::format("🔗 **{} active session(s):**\n", list->size());
  for (const HubSession& s : *list)
    text += fmt::format("• `{}` — {} (users: {}) — {}\n", s.sessionID, s.type, join(s.users, ", "), s.status);
  c.reply(text);
}

void hubCloseCommand(const PwCommand& c) {
  if (c.refuseMember()) return;
  const PwHubOps ops = hubOps();
  if (!hubReady(c, ops)) return;
  if (c.words.size() < 2) {
    c.reply("Usage: `/qv-hub-close <session_id>`");
    return;
  }
  const std::string& raw = c.words[1];
  std::int64_t id = 0;
  const bool digits = !raw.empty() && raw.size() <= 18 &&
                      std::all_of(raw.begin(), raw.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits) id = std::stoll(raw);
  if (id < 1) {
    c.reply("Usage: `/qv-hub-close <session_id>` (numeric)");
    return;
  }
  if (Status closed = ops.closeSession(id); !closed) {
    c.reply("❌ Hub close failed: " + closed.error().text());
    return;
  }
  c.reply(fmt::format("✅ Session `{}` closed.", id));
}

using CommandFn = std::function<void(const PwCommand&)>;

// Both forms of every command; the hub commands only with the prefix.
const std::map<std::string, CommandFn, std::less<>>& commandTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, CommandFn, std::less<>>();
    auto both = [t](std::string_view word, CommandFn fn) {
      (*t)["/" + std::string(word)] = fn;
      (*t)["/qv-" + std::string(word)] = std::move(fn);
    };
    both("help", [](const PwCommand& c) { c.reply(pwHelpText()); });
    for (const char* w : {"status", "corv"}) both(w, [](const PwCommand& c) { c.reply(statusText()); });
    both("usage", [](const PwCommand& c) { c.reply(renderUsageForSession(c.key())); });
    for (const char* w : {"compress", "compact"}) both(w, compactCommand);
    both("clear", clearCommand);
    both("short", [](const PwCommand& c) {
      setPersonaOverride(c, "short", "📏 Short replies engaged. Send /qv-full to revert.");
    });
    both("custom", [](const PwCommand& c) {
      if (!config()->personas.contains("custom")) {
        c.reply(
            "ℹ️ No Custom Persona is configured for this agent. Ask an admin to set one in the agent edit "
            "modal in "
            "Corv.");
        return;
      }
      setPersonaOverride(c, "custom", "🎭 Custom persona engaged (agent default voice).");
    });
    both("full", [](const PwCommand& c) {
      if (!c.admin) {
        c.reply("⛔ /qv-full is admin-only. Ask a Parlowick admin to lift /qv-short.");
        return;
      }
      const std::string channel = c.post.channelID;
      applyOverride(
          c, [&] { return corvClearChatPersonaFor(channel); }, [&] { clearLocalChatPersona(channel); },
          "✅ Full persona restored.");
    });
    both("secure", [](const PwCommand& c) {
      setModeOverride(c, "out_of_band", "🔒 Supervised approval mode engaged for this channel.");
    });
    both("inline",
         [](const PwCommand& c) { setModeOverride(c, "inline", "✅ Inline approval mode restored."); });
    both("everyone", [](const PwCommand& c) {
      setAudienceOverride(c, "everyone", "📣 Channel opened to everyone (allowlist bypassed).");
    });
    both("allowed", [](const PwCommand& c) {
      setAudienceOverride(c, "allowed", "🔐 Channel restricted to allowed users only.");
    });
    both("persona", [](const PwCommand& c) {
      if (c.words.size() < 2) {
        c.reply(pwShowPersonaState(c.post.channelID));
        return;
      }
      (void)pwSetChatPersonaCmd(c.post.channelID, c.post.userID, c.words[1], c.replier());
    });
    both("model", [](const PwCommand& c) { (void)pwSwitchModelCmd(c.post.userID, c.arg(1), c.replier()); });
    both("restart", restartCommand);
    both("update", updateCommand);
    both("stop", [](const PwCommand& c) {
      c.reply(cancelTurnWithCause(c.key(), std::nullopt) ? "⛔ Stopped current turn."
                                                         : "ℹ Nothing to stop right now.");
    });
    both("inject", injectCommand);
    both("queue", queueCommand);
    both("clearqueue", [](const PwCommand& c) {
      auto [dropped, wasRunning] = dropChannelQueue(c.post.channelID);
      std::string text = fmt::format("🧹 Dropped {} queued message(s).", dropped);
      if (wasRunning) text += " 🔄 Cleared stuck running-flag — next message will run a fresh turn.";
      c.reply(text);
    });
    both("reset", [](const PwCommand& c) {
      auto [dropped, wasRunning] = dropChannelQueue(c.post.channelID);
      (void)wasRunning;
      c.reply(fmt::format("🔄 Channel reset. Dropped {} queued message(s). Ready for new turn.", dropped));
    });
    both("verbose", verboseCommand);
    both("lock", [](const PwCommand& c) { lockParlowickHandleLock(c.st, c.post.channelID, c.post.id); });
    both("unlock", [](const PwCommand& c) {
      std::vector<std::string> args(c.words.begin() + 1, c.words.end());
      lockParlowickHandleUnlock(c.st, c.post.channelID, c.post.id, args);
    });
    (*t)["/qv-hub"] = hubCommand;
    (*t)["/qv-hub-pair"] = hubPairCommand;
    (*t)["/qv-hub-link"] = hubLinkCommand;
    (*t)["/qv-hub-sessions"] = hubSessionsCommand;
    (*t)["/qv-hub-close"] = hubCloseCommand;
    return t;
  }();
  return *table;
}

struct PersonaRow {
  std::string slug;
  std::string label;
  std::string note;
};

}  // namespace

std::string pwUptimeText(std::chrono::seconds elapsed) {
  const std::int64_t total = std::max<std::int64_t>(0, elapsed.count());
  const std::int64_t h = total / 3600;
  const std::int64_t m = total % 3600 / 60;
  const std::int64_t s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string pwShowModelState() {
  const std::string current = config()->anthropicModel;
  std::string text = "🧠 **Current model:** `" + current + "`\n\n**Available models:**\n";
  for (const ModelMenuRow& row : modelMenuChoices())
    text += fmt::format("{}`{}` — {} · _{}_\n", row.id == current ? "▶ " : "  ", row.id, row.label, row.desc);
  text += "\nUse `/qv-model <id>` to switch. Admin only.\nThe new model takes effect on the next message.";
  return text;
}

bool pwSwitchModelCmd(std::string_view senderID, std::string_view argument, const ChatReply& reply) {
  const std::string id(trimSpace(argument));
  if (id.empty()) {
    reply(pwShowModelState());
    return true;
  }
  if (!isAdminUserOn("parlowick", senderID)) {
    reply("⛔ Only admins can switch the model.");
    return true;
  }
  const std::vector<ModelMenuRow> choices = modelMenuChoices();
  auto row = std::find_if(choices.begin(), choices.end(), [&](const ModelMenuRow& r) { return r.id == id; });
  if (row == choices.end()) {
    std::vector<std::string> ids;
    for (const ModelMenuRow& r : choices) ids.push_back(r.id);
    reply(fmt::format("❌ Unknown model `{}`. Available: {}", id, join(ids, ", ")));
    return true;
  }
  if (config()->anthropicModel == id) {
    reply(fmt::format("ℹ️ Already using `{}`.", id));
    return true;
  }
  auto told = callManager(Context::background(), "PATCH", kManagerAgentSelfPath, {},
                          dumpJSON(nlohmann::json{{"model", id}}));
  if (!told || told->status != 200)
    KLOG("[parlowick-model] manager PATCH failed (status={}, err={}) — updating locally only",
         told ? told->status : 0, told ? std::string("<nil>") : told.error().text());
  std::string old;
  publishConfigEdit([&](Config& cfg) {
    old = cfg.anthropicModel;
    cfg.anthropicModel = id;
  });
  KLOG("[parlowick-model] {} → {} (requested by {})", old, id, senderID);
  reply(fmt::format("✅ Model switched: `{}` → `{}`\nThe next message will use the new model.", old,
                    row->label));
  return true;
}

std::string pwShowPersonaState(const std::string& channelID) {
  const auto cfg = config();
  std::string current = "default";
  std::string source = "implicit";
  if (auto it = cfg->parlowickChatPersonas.find(channelID);
      it != cfg->parlowickChatPersonas.end() && !it->second.empty()) {
    current = it->second;
    source = "channel lock";
  }
  std::vector<PersonaRow> rows;
  auto configured = [&](const char* slug) { return cfg->personas.find(slug); };
  if (auto it = configured("default"); it != cfg->personas.end()) {
    rows.push_back({"default", it->second.label, ""});
  } else {
    rows.push_back({"default", "Default (full responses)", "(implicit — falls back to the agent soul)"});
  }
  if (auto it = configured("custom"); it != cfg->personas.end())
    rows.push_back({"custom", it->second.label, ""});
  if (auto it = configured("short"); it != cfg->personas.end()) {
    rows.push_back({"short", it->second.label, ""});
  } else {
    rows.push_back({"short", "Short replies", "(built-in fallback — admin can override in Corv)"});
  }
  for (const auto& [slug, persona] : cfg->personas) {  // a std::map: ascending byte order
    if (slug == "default" || slug == "custom" || slug == "short") continue;
    rows.push_back({slug, persona.label, ""});
  }
  std::string text = fmt::format("Current: **{}** ({})\n\nAvailable:\n", current, source);
  for (const PersonaRow& r : rows) {
    const char* marker = r.slug == current ? "▶ " : "  ";
    if (r.note.empty()) {
      text += fmt::format("{}`{}` — {}\n", marker, r.slug, r.label);
    } else {
      text += fmt::format("{}`{}` — {} {}\n", marker, r.slug, r.label, r.note);
    }
  }
  text += "\nUse `/qv-persona <slug>` to switch. Admin needed to loosen (e.g. back to default).";
  return text;
}

bool pwSetChatPersonaCmd(const std::string& channelID, std::string_view senderID, std::string_view argument,
                         const ChatReply& reply) {
  const std::string slug = toLowerASCII(trimSpace(argument));
  if (slug.empty()) {
    reply(pwShowPersonaState(channelID));
    return true;
  }
  const auto cfg = config();
  if (slug != "default" && !cfg->personas.contains(slug)) {
    std::set<std::string> names = {"default", "short"};
    for (const auto& [name, persona] : cfg->personas) names.insert(name);
    reply(fmt::format("❌ unknown persona `{}`. Available: {}", slug,
                      join(std::vector<std::string>(names.begin(), names.end()), ", ")));
    return true;
  }
  if (!tighteningParlowickPersona(slug) && !isAdminUserOn("parlowick", senderID)) {
    reply("⛔ Only admins can switch to a less restricted persona (e.g. `/persona default`).");
    return true;
  }
  const Status told = slug == "default" ? corvClearChatPersonaFor(channelID)
                                        : corvSetChatPersonaFor(channelID, slug, std::string(senderID));
  if (!told) {
    reply("❌ persona update failed: " + told.error().text());
    return true;
  }
  // Every turn builds its prompt afresh, so the next message already answers in the new persona.
  setLocalChatPersona(channelID, slug);
  reply(fmt::format("✅ persona=`{}`. It applies from the next message.", slug));
  return true;
}

void setLocalChatPersona(const std::string& channelID, const std::string& slug) {
  publishConfigEdit([&](Config& cfg) { cfg.parlowickChatPersonas[channelID] = slug; });
}
void clearLocalChatPersona(const std::string& channelID) {
  publishConfigEdit([&](Config& cfg) { cfg.parlowickChatPersonas.erase(channelID); });
}
void setLocalChatMode(const std::string& channelID, const std::string& mode) {
  publishConfigEdit([&](Config& cfg) { cfg.parlowickChatModes[channelID] = mode; });
}
void setLocalChatAudience(const std::string& channelID, const std::string& audience) {
  publishConfigEdit([&](Config& cfg) { cfg.parlowickChatAudiences[channelID] = audience; });
}

Status corvSetChatPersonaFor(const std::string& channelID, const std::string& slug,
                             const std::string& senderID) {
  nlohmann::json body = overrideBody(channelID);
  body["persona_slug"] = slug;
  body["set_by_user_id"] = senderID;
  return corvChatOverridePost("/chat-personas", body);
}
Status corvClearChatPersonaFor(const std::string& channelID) {
  return corvChatOverridePost("/chat-personas/clear", overrideBody(channelID));
}
Status corvSetChatModeFor(const std::string& channelID, const std::string& mode,
                          const std::string& senderID) {
  nlohmann::json body = overrideBody(channelID);
  body["mode"] = mode;
  body["set_by_user_id"] = senderID;
  return corvChatOverridePost("/chat-mode", body);
}
Status corvSetChatAudienceFor(const std::string& channelID, const std::string& audience,
                              const std::string& senderID) {
  nlohmann::json body = overrideBody(channelID);
  body["audience"] = audience;
  body["set_by_user_id"] = senderID;
  return corvChatOverridePost("/chat-audience", body);
}

std::string pwHelpText() {
  static constexpr std::string_view kLines[] = {
      "🛠 Kelto bot commands",
      "",
      "All commands use the **/qv-** prefix so they don't collide with",
      "Mattermost's own built-ins (/clear, /status, /help, …). The legacy",
      "plain form still works when typed in chat — only the autocomplete",
      "dropdown shows the new prefix.",
      "",
      "/qv-help        — show this list",
      "/qv-status      — uptime + agent identity + version",
      "/qv-usage       — session token usage + cost",
      "/qv-compress    — smart compress (gpt-4o) of conversation history",
      "                  add \"dry\" arg for preview without changes",
      "/qv-clear       — wipe this channel's conversation history",
      "/qv-compact     — summarise history to free up context",
      "/qv-short       — short replies mode (anyone)",
      "/qv-custom      — restore agent custom persona (anyone)",
      "/qv-full        — restore full persona (admin)",
      "/qv-secure      — supervised approval mode for this channel (admin)",
      "/qv-inline      — restore inline approval (admin)",
      "/qv-everyone    — open channel to everyone (admin)",
      "/qv-allowed     — restrict to allowlist (admin)",
      "/qv-persona     — show or change channel persona",
      "/qv-model       — show or change AI model (admin)",
      "/qv-restart     — restart agent process",
      "/qv-update      — pull latest binary and restart",
      "/qv-stop        — cancel current turn",
      "/qv-inject TXT  — feed a mid-turn hint to the running agent",
      "/qv-queue       — show queued messages",
      "/qv-clearqueue  — drop queued + clear stuck running flag",
      "/qv-reset       — hard reset channel (queue + running flag)",
      "",
      "**Hub Bridge (when configured):**",
      "/qv-hub             — Hub status + help",
      "/qv-hub-pair @a @b  — open bridge between two users",
      "/qv-hub-link @u     — bridge yourself with another user",
      "/qv-hub-sessions    — list active bridges",
      "/qv-hub-close <id>  — close a bridge session",
  };
  std::string text;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    if (i > 0) text += '\n';
    text += kLines[i];
  }
  return text;
}

bool handleSlashCommand(ParlowickState* state, const PwPost& post, std::string_view text) {
  if (!state) return false;
  if (!isAllowedOn("parlowick", post.userID, post.channelID)) return true;
  auto channel = state->fetchChannel(post.channelID);
  const bool direct = channel && channel->type == "D";
  MFAChannelVerdict gate = mfaChannelGate("parlowick-user:" + post.userID, text, direct);
  if (gate.consumed) {
    if (!gate.reply.empty()) {
      if (Status sent = state->pwPostMessage(post.channelID, gate.reply, post.rootID); !sent)
        KLOG("[parlowick] post failed: {}", sent.error().text());
    }
    return true;
  }
  if (!text.starts_with("/")) return false;
  std::vector<std::string> words = fields(text);
  if (words.empty()) return false;
  const auto& table = commandTable();
  auto it = table.find(words[0]);
  if (it == table.end()) return false;
  const PwCommand cmd{state, post, text, std::move(words), isAdminUserOn("parlowick", post.userID)};
  it->second(cmd);
  return true;
}

void setPwHubOpsForTesting(PwHubOps ops) {
  hubOpsSlot().store(std::make_shared<const PwHubOps>(std::move(ops)));
}

}  // namespace kelto
