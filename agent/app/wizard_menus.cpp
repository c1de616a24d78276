// The setup wizard's other menus: Telegram, Parlowick, agent, behaviour, updates, web UI and
// memory, with their main-menu labels and the web UI's access printout.
#include "app/config_wizard.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "channels/bot_credentials.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "models/provider_identity.hpp"
#include "ops/self_update.hpp"
#include "ops/web_tls.hpp"
#include "webui/settings_patch.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

// A prompt file is read whole; past this it is surely not a system prompt.
constexpr std::uint64_t kPromptFileLimit = 4u << 20;

std::string noneIfBlank(const std::string& s) { return trimSpace(s).empty() ? "none" : s; }

// The first 80 characters of the system prompt on one line.
std::string promptSummary(const std::string& prompt) {
  std::string flat = prompt;
  for (char& ch : flat) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return truncateRunes(flat, 80);
}

}  // namespace

std::string tgLabel() {
  auto cfg = config();
  if (cfg->telegramToken.empty()) return "off";
  return fmt::format("on · users: {} · groups: {}", noneIfBlank(cfg->telegramAllowedUsers),
                     noneIfBlank(cfg->telegramAllowedGroups));
}

std::string webuiLabel() {
  auto cfg = config();
  if (!cfg->standalone) return "available in standalone mode";
  if (!cfg->webuiEnabled || cfg->webuiPassword.empty()) return "off";
  auto urls = webuiURLs();
  if (!urls.empty()) return fmt::format("on · {} · user {}", urls.front(), cfg->webuiUser);
  return fmt::format("enabled · {}/ui/ (configured) · user {}", localBaseURL(), cfg->webuiUser);
}

std::string memoryLabel() {
  auto cfg = config();
  if (!cfg->standalone) return "managed by the manager";
  if (!cfg->semanticMemory || cfg->voyageKey.empty()) return "off (local Voyage embeddings)";
  nlohmann::json status = semanticStatus();
  return fmt::format("on · {} · {} indexed, {} pending", effectiveEmbedModel(*cfg), status.value("indexed", nlohmann::json(0)).dump(),
                     status.value("pending", nlohmann::json(0)).dump());
}

void CfgUI::printWebUIAccess(bool managedNote) {
  auto cfg = config();
  if (!cfg->webuiEnabled || cfg->webuiPassword.empty()) {
    say("   web UI is off — enable it in `{} config` → 9\n", binName());
    return;
  }
  auto urls = webuiURLs();
  if (urls.empty()) {
    say("   configured local URL (on this machine; service status not checked):\n");
    urls.push_back(localBaseURL() + "/ui/");
  }
  for (const std::string& url : urls) say("     {}\n", url);
  say("     user:     {}\n     password: {}\n", cfg->webuiUser, cfg->webuiPassword);
  if (managedNote && !cfg->standalone) say("   (served only while the agent runs in standalone mode)\n");
}

void CfgUI::telegramMenu() {
  auto cfg = config();
  say("\nTelegram: {}\n", tgLabel());
  const std::string token = askSecret("Bot token (from @BotFather)", cfg->telegramToken);
  if (token.empty()) {
    if (!cfg->telegramToken.empty()) {
      edit([](Config& c) { c.telegramToken.clear(); });
      set("telegram: off", true);
    }
    return;
  }
  if (token != cfg->telegramToken || yes("   Test the token now? [y/N] ")) {
    say("   testing … ");
    std::fflush(out_);
    auto bot = testTelegramToken(token);
    if (!bot) {
      say("✗ {}\n", bot.error().text());
      if (!yes("   Keep it anyway? [y/N] ")) return;
    } else {
      say("✓ bot @{}\n", *bot);
    }
  }
  edit([&](Config& c) { c.telegramToken = token; });
  set("telegram token", token != cfg->telegramToken);
  editText("Allowed user IDs (comma-separated; empty = nobody)", &Config::telegramAllowedUsers, "allowed users");
  editText("Allowed group/chat IDs (comma-separated)", &Config::telegramAllowedGroups, "allowed groups");
  editText("Admin user IDs (may approve actions; empty = allowed users)", &Config::telegramAdminUsers, "admin users");
  editBool("Reply in groups only when mentioned", &Config::telegramMentionOnly, "mention-only");
}

void CfgUI::parlowickMenu() {
  auto cfg = config();
  say("\nParlowick: {}\n", parlowickLabel());
  const std::string url = askDefault("Server URL (e.g. https://chat.example.com)", cfg->parlowickURL);
  const std::string token = askSecret("Bot access token", cfg->parlowickBotToken);
  if (url.empty() || token.empty()) {
    if (!cfg->parlowickURL.empty() || !cfg->parlowickBotToken.empty()) {
      edit([&](Config& c) {
        c.parlowickURL = url;
        c.parlowickBotToken = token;
      });
      set("parlowick: off (url or token empty)", true);
    }
    return;
  }
  const bool same = url == cfg->parlowickURL && token == cfg->parlowickBotToken;
  if (!same || yes("   Test the connection now? [y/N] ")) {
    say("   testing … ");
    std::fflush(out_);
    auto bot = testParlowick(url, token);
    if (!bot) {
      say("✗ {}\n", bot.error().text());
      if (!yes("   Keep it anyway? [y/N] ")) return;
    } else {
      say("✓ bot @{}\n", *bot);
    }
  }
  edit([&](Config& c) {
    c.parlowickURL = url;  // as typed: the test alone adds a scheme
    c.parlowickBotToken = token;
  });
  set("parlowick url/token", !same);
  editText("Allowed usernames (comma-separated; empty = nobody)", &Config::parlowickAllowedUsers, "allowed users");
  editText("Allowed channel IDs (comma-separated)", &Config::parlowickAllowedChannels, "allowed channels");
  editText("Admin usernames (may approve actions)", &Config::parlowickAdminUsers, "admin users");
  editBool("Reply in channels only when mentioned", &Config::parlowickMentionOnly, "mention-only");
}

void CfgUI::agentMenu() {
  auto cfg = config();
  say("\n");
  editText("Agent name", &Config::agentName, "agent_name");

  say("System prompt ({} chars): {}…\n", cfg->systemPrompt.size(), promptSummary(cfg->systemPrompt));
  say("  1) type a new prompt (single line)   2) load from a file   Enter) keep\n");
  const std::string choice = ask("> ");
  if (choice == "1") {
    const std::string prompt = ask("prompt: ");
    if (!prompt.empty()) {
      edit([&](Config& c) { c.systemPrompt = prompt; });
      set("system_prompt", prompt != cfg->systemPrompt);
    }
  } else if (choice == "2") {
    const std::string path = ask("file path: ");
    auto text = readFileLimited(path, kPromptFileLimit);
    if (!text) {
      say("   ✗ {}\n", text.error().text());
    } else {
      const std::string prompt(trimSpace(*text));
      edit([&](Config& c) { c.systemPrompt = prompt; });
      set(fmt::format("system_prompt ({} chars from {})", prompt.size(), path), prompt != cfg->systemPrompt);
    }
  }

  const std::string effort = toLowerASCII(askDefault("Effort (low|medium|high|extra_high|max)", cfg->effort));
  edit([&](Config& c) { c.effort = effort; });
  set("effort", effort != cfg->effort);
  editInt("Max output tokens (0 = automatic)", &Config::maxTokens, "max_tokens");
  editText("Workspace dir", &Config::workspaceDir, "workspace_dir");
}

void CfgUI::behaviourMenu() {
  auto cfg = config();
  say("\n");
  editBool("Permission gate (ask before shell/file actions)", &Config::permissionGate, "permission_gate");
  editBool("Strict agentic (act, don't just plan)", &Config::strictAgentic, "strict_agentic");
  editBool("Turn verifier (block unsupported claims)", &Config::turnVerifier, "turn_verifier");
  editBool("Extended 1M context (opus-4-8 only)", &Config::extendedContext, "extended_context");
  const std::string provider = toLowerASCII(
      askDefault("Web search provider (auto|openai|anthropic|tavily|plimbo|duckduckgo)", cfg->webSearchProvider));
  edit([&](Config& c) { c.webSearchProvider = provider; });
  set("web_search_provider", provider != cfg->webSearchProvider);
  if (provider == "tavily" || provider == "auto") {
    const std::string key = askSecret("Tavily API key", cfg->tavilyKey);
    edit([&](Config& c) { c.tavilyKey = key; });
    set("tavily_key", key != cfg->tavilyKey);
  }
  editText("Browser service URL (empty = browser tool off)", &Config::browserServiceURL, "browser_service_url");
  editInt("HTTP port", &Config::port, "port");
  listenMenu();
}

// Which interfaces the agent listens on: this computer only, or every one (reachable from the
// network, so the plain-HTTP warning), or an address typed in.
void CfgUI::listenMenu() {
  const std::string old = config()->bindAddr;
  const bool local = old == "127.0.0.1" || old == "localhost" || old == "::1" || old == "[::1]";
  const bool every = old.empty() || old == "0.0.0.0" || old == "::" || old == "[::]";
  const std::string current = local ? "1" : every ? "2" : old;
  std::string answer =
      askDefault("Listen on: 1 = this computer only, 2 = every network interface (or an address)", current);
  if (answer == current) return;
  if (answer == "1") answer = "127.0.0.1";
  if (answer == "2") answer.clear();
  if (answer == old) return;
  edit([&](Config& c) { c.bindAddr = answer; });
  set("bind_addr", true);
  if (answer != "127.0.0.1") {
    say("   ⚠ other computers on the network can reach this agent; without HTTPS (webui_tls) its sign-in\n"
        "     password and pages cross the network in plain text\n");
  }
  if (config()->listenInterfaces) {
    say("   note: the interfaces chosen in the web page's settings (Security) take the place of this\n");
  }
}

void CfgUI::updatesMenu() {
  auto cfg = config();
  say("\n");
  if (!cfg->standalone) {
    say("Managed agents are updated by the manager's rollout; nothing to set here.\n");
    return;
  }
  const bool wasOn = !cfg->disableAutoUpdate;
  const bool on = askBool("Daily anonymous auto-update", wasOn);
  if (on != wasOn) {
    edit([&](Config& c) { c.disableAutoUpdate = !on; });
    set(on ? "auto-update on" : "auto-update off", true);
  }
  std::string base = askDefault("Update base URL", updateBase());
  if (base == kMakerAPIBase) base.clear();  // the empty text means the built-in address
  if (base != cfg->updateBase) {
    edit([&](Config& c) { c.updateBase = base; });
    set("update_base", true);
  }
  say("   manual update any time:  {} selfupdate {}\n", binName(), updateBase());
}

void CfgUI::webuiMenu() {
  say("\nWeb UI: {}\n", webuiLabel());
  if (!config()->standalone) {
    say("   The web UI is part of standalone mode (menu 1). Managed agents use the Ostrabel dashboard.\n");
    return;
  }
  say("  1) Show access details (URL, user, password)\n"
      "  2) Enable / regenerate password\n"
      "  3) Set username + password\n"
      "  4) Disable\n"
      "  b) back\n");
  const std::string choice = ask("> ");
  if (choice == "1") {
    printWebUIAccess(false);
  } else if (choice == "2") {
    edit([](Config& c) {
      if (c.webuiUser.empty()) c.webuiUser = "admin";
      c.webuiPassword = randomPassword(16);
      c.webuiEnabled = true;
    });
    unsaved_ = true;
    say("   ✓ web UI enabled with a new password:\n");
    printWebUIAccess(false);
  } else if (choice == "3") {
    const std::string stored = config()->webuiUser;
    const std::string user = askDefault("Username", stored.empty() ? "admin" : stored);
    const std::string password = askHidden("Password (min 8 chars): ");
    if (password.size() < 8) {
      say("   ✗ too short — unchanged\n");
      return;
    }
    edit([&](Config& c) {
      c.webuiUser = user;
      c.webuiPassword = password;
      c.webuiEnabled = true;
    });
    unsaved_ = true;
    say("   ✓ credentials set\n");
    printWebUIAccess(false);
  } else if (choice == "4") {
    edit([](Config& c) { c.webuiEnabled = false; });
    unsaved_ = true;
    say("   ✓ web UI disabled (takes effect after restart)\n");
  }
}

void CfgUI::memoryMenu() {
  auto cfg = config();
  say("\nSemantic memory: {}\n", memoryLabel());
  if (!cfg->standalone) {
    say("   Managed agents search their history through the manager; nothing to set here.\n");
    return;
  }
  if (uiProvider() == "plimbo" && !trimSpace(cfg->openaiCompatKey).empty()) {
    std::vector<std::string> changes;
    edit([&](Config& c) { applyPlimboSemantic(c, changes); });
    set("Plimbo semantic memory", !changes.empty());
    say("   Locked to Plimbo: {}, using the engine API key. Change the key in Engine settings.\n", kPlimboEmbedModel);
    return;
  }
  const bool on = askBool("Enable local semantic memory (conversation_search over this machine's history)",
                          cfg->semanticMemory);
  if (!on) {
    set("semantic_memory off", cfg->semanticMemory);
    edit([](Config& c) { c.semanticMemory = false; });
    return;
  }
  const std::string key = askSecret("Voyage API key (pa-…)", cfg->voyageKey);
  const std::string model = askDefault("Embedding model (voyage-3.5 | voyage-3.5-lite | voyage-3-large | voyage-code-3)",
                                       effectiveEmbedModel(*cfg));
  say("   testing Voyage … ");
  std::fflush(out_);
  auto dims = testVoyageKey(key, model);
  if (!dims) {
    say("✗ {}\n", dims.error().text());
    if (!yes("   Keep these settings anyway? [y/N] ")) return;
  } else {
    say("✓ {} — {} dimensions\n", model, *dims);
  }
  const std::string stored = model == kDefaultEmbedModel ? std::string() : model;
  const bool same = cfg->semanticMemory && key == cfg->voyageKey && stored == cfg->embedModel;
  edit([&](Config& c) {
    c.semanticMemory = true;
    c.voyageKey = key;
    c.embedModel = stored;
  });
  set("semantic memory on", !same);
  say("   indexing starts when the agent (re)starts; the web UI shows progress under Settings → Semantic memory\n");
}

}  // namespace kelto
