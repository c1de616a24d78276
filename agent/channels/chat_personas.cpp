// Persona choice of a Telegram chat and the commands that change it.
#include "channels/chat_personas.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channels/parlowick_access.hpp"
#include "core/config_commit.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kPersonaCallLimit{8};

PersonaConfig builtInShort() {
  return PersonaConfig{std::string(builtInShortPersonaPrompt()), std::string(kShortPersonaLabel)};
}

std::optional<SelectedPersona> fromEntry(const Config& cfg, const std::map<std::string, std::string>& entries,
                                         std::int64_t id) {
  auto it = entries.find(std::to_string(id));
  if (it == entries.end() || it->second.empty()) return std::nullopt;
  if (auto p = cfg.personas.find(it->second); p != cfg.personas.end()) return SelectedPersona{p->first, p->second};
  if (it->second == "short") return SelectedPersona{"short", builtInShort()};
  return std::nullopt;
}

Status personaCall(std::string_view method, const std::string& path, const std::optional<nlohmann::json>& body) {
  auto a = corvAPIRequest(Context::background(), method, path, body, kPersonaCallLimit);
  if (!a) return fail(a.error());
  if (auto refused = corvRefusal(*a)) return fail(*refused);
  return {};
}

// The chats already told that "short" is the built-in one; until the process ends.
struct ShortNotices {
  std::mutex mu;
  std::set<std::int64_t> told;
};
ShortNotices& shortNotices() {
  static auto* n = new ShortNotices;
  return *n;
}

std::string switchedText(std::string_view name) {
  return fmt::format("✅ persona={}. It applies from the next message.", name);
}

}  // namespace

std::optional<SelectedPersona> selectPersona(std::int64_t chatID, std::int64_t userID) {
  const auto cfg = config();
  if (auto p = fromEntry(*cfg, cfg->telegramChatPersonas, chatID)) return p;
  if (auto p = fromEntry(*cfg, cfg->telegramUserPersonas, userID)) return p;
  for (const char* fallback : {"custom", "default"}) {
    if (auto it = cfg->personas.find(fallback); it != cfg->personas.end()) return SelectedPersona{it->first, it->second};
  }
  return std::nullopt;
}

Status callCorvSetChatPersona(std::int64_t chatID, std::string_view name, std::int64_t userID) {
  TRY(personaCall("POST", "/chat-personas",
                  nlohmann::json{{"chat_id", chatID}, {"persona_slug", name}, {"set_by_user_id", userID}}));
  publishConfigEdit([&](Config& cfg) { cfg.telegramChatPersonas[std::to_string(chatID)] = std::string(name); });
  return {};
}

Status callCorvClearChatPersona(std::int64_t chatID) {
  TRY(personaCall("DELETE", "/chat-personas/" + std::to_string(chatID), std::nullopt));
  publishConfigEdit([&](Config& cfg) { cfg.telegramChatPersonas.erase(std::to_string(chatID)); });
  return {};
}

bool setChatPersonaCmd(std::int64_t chatID, std::int64_t userID, std::string_view name, bool admin,
                       const OpenPersonas& openPersonas, const ChatReply& reply) {
  const auto cfg = config();
  if (name != "default" && !cfg->personas.contains(std::string(name))) {
    std::string available = "default";
    for (const auto& [n, persona] : cfg->personas)
      if (n != "default") available += " " + n;
    reply(fmt::format("❌ unknown persona {}. available: [{}]", quote(name), available));
    return true;
  }
  if (!admin && !openPersonas.contains(name)) {
    reply("⛔ Only admins can switch to a less restricted persona (e.g. /full or /persona default).");
    return true;
  }
  const Status s = name == "default" ? callCorvClearChatPersona(chatID) : callCorvSetChatPersona(chatID, name, userID);
  if (!s) {
    reply("❌ persona update failed: " + s.error().text());
    return true;
  }
  reply(switchedText(name));
  return true;
}

bool setShortPersonaCmd(std::int64_t chatID, std::int64_t userID, bool admin, const OpenPersonas& openPersonas,
                        const ChatReply& reply) {
  if (config()->personas.contains("short")) return setChatPersonaCmd(chatID, userID, "short", admin, openPersonas, reply);
  publishConfigEdit([](Config& cfg) { cfg.personas.try_emplace("short", builtInShort()); });
  if (Status s = callCorvSetChatPersona(chatID, "short", userID); !s) {
    reply("❌ persona update failed: " + s.error().text());
    return true;
  }
  bool first = false;
  {
    ShortNotices& n = shortNotices();
    std::lock_guard lock(n.mu);
    first = n.told.insert(chatID).second;
  }
  if (first)
    reply(
        "⚠️ This role has no `short` persona configured. Using the built-in default. Ask an admin to set one in Corv → "
        "Roles → Edit → Personas.");
  reply(switchedText("short"));
  return true;
}

std::string showPersonaState(std::int64_t chatID, std::int64_t userID) {
  const auto cfg = config();
  std::string current = "default";
  std::string source = "implicit";
  if (auto it = cfg->telegramChatPersonas.find(std::to_string(chatID));
      it != cfg->telegramChatPersonas.end() && !it->second.empty()) {
    current = it->second;
    source = "chat lock";
  } else if (auto u = cfg->telegramUserPersonas.find(std::to_string(userID));
             u != cfg->telegramUserPersonas.end() && !u->second.empty()) {
    current = u->second;
    source = "user override";
  }
  struct Row {
    std::string name, label, note;
  };
  std::vector<Row> rows;
  auto listed = [&](std::string_view name) -> const PersonaConfig* {
    auto it = cfg->personas.find(std::string(name));
    return it == cfg->personas.end() ? nullptr : &it->second;
  };
  if (const PersonaConfig* p = listed("default")) {
    rows.push_back({"default", p->label, ""});
  } else {
    rows.push_back({"default", "Default (full responses)", "(implicit — falls back to the agent soul)"});
  }
  if (const PersonaConfig* p = listed("custom")) rows.push_back({"custom", p->label, ""});
  if (const PersonaConfig* p = listed("short")) {
    rows.push_back({"short", p->label, ""});
  } else {
    rows.push_back({"short", "Short replies", "(built-in fallback — admin can override in Corv)"});
  }
  for (const auto& [name, persona] : cfg->personas)
    if (name != "default" && name != "custom" && name != "short") rows.push_back({name, persona.label, ""});

  std::string out = fmt::format("Current: {} ({})\n\nAvailable:\n", current, source);
  for (const Row& r : rows) {
    out += r.name == current ? "▶ " : "  ";
    out += fmt::format("{:<10} — {}", r.name, r.label);
    if (!r.note.empty()) out += " " + r.note;
    out += "\n";
  }
  out += "\nUse /persona <slug> to switch (admin needed to loosen).\nA switch applies from the next message.";
  return out;
}

}  // namespace kelto
