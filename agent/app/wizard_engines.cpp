// The setup wizard's engine menu: Plimbo, the Anthropic and OpenAI APIs, coding CLIs and
// OpenAI-compatible servers, each tested live before it is stored, and the engine and full tests.
#include <algorithm>

#include "app/cli.hpp"
#include "app/config_wizard.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "channels/bot_credentials.hpp"
#include "cli_engines/engine_labels.hpp"
#include "models/key_probe.hpp"
#include "models/model_probes.hpp"
#include "models/provider_identity.hpp"
#include "webui/settings_patch.hpp"

namespace kelto {
namespace {

constexpr size_t kPreviewIDs = 12;

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string withoutTrailingSlashes(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Coding CLIs and Hermes answer through their own engines; an API engine brings back "standard".
void resetAgentType(Config& c) {
  if (c.agentType == "claude-code" || c.agentType == "gemini-cli" || c.agentType == "hermes") {
    c.agentType = "standard";
  }
}

TLSCheck tlsCheck(bool skip) { return skip ? TLSCheck::kSkip : TLSCheck::kVerify; }

// An OpenAI-compatible engine as Plimbo's and the custom server's setups store it.
struct CompatEngine {
  std::string url, key, model;
  bool skipTLS = false, chatOnly = false, claudeCache = false;
};

void storeCompatEngine(Config& c, const CompatEngine& e) {
  c.provider = "openai_compat";
  c.openaiCompatURL = e.url;
  c.openaiCompatKey = e.key;
  c.openaiCompatInsecureTLS = e.skipTLS;
  c.openaiCompatNoTools = e.chatOnly;
  c.openaiCompatClaudeCache = e.claudeCache;
  c.anthropicModel = e.model;
  resetAgentType(c);
}

}  // namespace

std::string plimboDefaultModel(const std::vector<std::string>& ids, std::string_view current) {
  if (!current.empty() && contains(ids, current)) return std::string(current);
  for (std::string_view preferred : {"default-security", "claude-opus"}) {
    if (contains(ids, preferred)) return std::string(preferred);
  }
  for (const std::string& id : ids) {
    if (!id.starts_with("embed-") && id != kPlimboEmbedModel) return id;
  }
  return std::string(current);
}

std::string proposedAPIModel(std::string_view provider, std::string_view current) {
  if (provider == "anthropic" && (isOpenAIModel(current) || current == "claudecli")) return "claude-sonnet-4-6";
  if (provider == "openai" && !isOpenAIModel(current)) return "gpt-5";
  return std::string(current);
}

void CfgUI::preview(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> shown(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kPreviewIDs)));
  if (ids.size() > kPreviewIDs) shown.emplace_back("…");
  say("   {}\n", join(shown, "  "));
}

bool CfgUI::chatProbe(std::string_view provider, std::string_view key, std::string_view model,
                      std::optional<std::string_view> serverURL, bool skipTLSCheck) {
  say("   asking {} «{}» … ", model, kProbeQuestion);
  std::fflush(out_);
  ChatProbe p = serverURL ? probeModelChatAt(provider, key, model, *serverURL, tlsCheck(skipTLSCheck))
                          : probeModelChat(provider, key, model);
  if (p.error) {
    say("✗ {}\n", p.error->text());
    return false;
  }
  say("✓ «{}» ({})\n", p.reply, fmtTook(p.took));
  return true;
}

bool CfgUI::toolProbe(std::string_view key, std::string_view model, std::string_view url, bool skipTLSCheck,
                      bool chatOnly, std::string_view noun) {
  say("   checking tool calling (function calling) … ");
  std::fflush(out_);
  if (Status tools = probeCompatTools(key, model, url, tlsCheck(skipTLSCheck)); !tools) {
    say("✗ {}\n   This {} cannot run the agent's tools (shell/files/web). It can still chat.\n", tools.error().text(),
        noun);
    return yes("   Run in chat-only mode (never send tools)? [y/N] ");
  }
  say("✓ supported\n");
  return chatOnly;
}

void CfgUI::modelMenu() {
  for (;;) {
    auto cfg = config();
    say("\nEngine: {}\n", modelLabel());
    say("  1) Plimbo          (Kelto's model service — one API key, every model in its catalog)\n"
        "  2) Anthropic API   (claude-* model + API key, tested live)\n"
        "  3) OpenAI API      (gpt-* / o-series model + API key, tested live)\n"
        "  4) Claude Code CLI (subscription login, no API key)\n"
        "  5) Gemini CLI      (Google login, no API key)\n"
        "  6) OpenAI-compatible server (Ollama / LM Studio / vLLM / proxy — custom URL, optional key, self-signed "
        "OK)\n"
        "  7) Test the current engine now\n");
    say("  8) Effort [{}]   9) Max tokens [{}]   10) Context window override [{}]\n",
        trimSpace(cfg->effort).empty() ? std::string("none") : cfg->effort, cfg->maxTokens, cfg->contextWindow);
    say("  b) back\n");
    const std::string a = toLowerASCII(ask("> "));
    if (a == "1") {
      setupPlimbo();
    } else if (a == "2") {
      setupAPI("anthropic");
    } else if (a == "3") {
      setupAPI("openai");
    } else if (a == "4") {
      setupCLI("claude", "claude-code", "claudecli",
               "npm install -g @anthropic-ai/claude-code   then:  " + binName() + " claudecli login");
    } else if (a == "5") {
      setupCLI("gemini", "gemini-cli", "", "npm install -g @google/gemini-cli   then:  gemini   (sign in once)");
    } else if (a == "6") {
      setupCompat();
    } else if (a == "7") {
      testEngine();
    } else if (a == "8") {
      std::string effort = toLowerASCII(askDefault("Effort (low|medium|high|extra_high|max)", cfg->effort));
      set("effort: " + effort, effort != cfg->effort);
      edit([&](Config& c) { c.effort = effort; });
    } else if (a == "9") {
      editInt("Max output tokens (0 = automatic)", &Config::maxTokens, "max_tokens");
    } else if (a == "10") {
      editInt("Context window override (0 = model default)", &Config::contextWindow, "context_window");
    } else {
      return;
    }
    if (closed_) return;
  }
}

void CfgUI::setupAPI(std::string_view provider) {
  const bool anthropic = provider == "anthropic";
  auto cfg = config();
  say("\n");
  std::string key = anthropic ? askSecret("Anthropic API key (sk-ant-…)", cfg->anthropicKey)
                              : askSecret("OpenAI API key (sk-…)", cfg->openaiKey);
  if (key.empty()) {
    say("   ✗ a key is required\n");
    return;
  }
  say("   testing key against {} … ", provider);
  std::fflush(out_);
  auto ids = anthropic ? testAnthropicKey(key) : testOpenAIKey(key);
  if (!ids) {
    say("✗ {}\n", ids.error().text());
    if (!yes("   Keep this key anyway? [y/N] ")) return;
  } else {
    say("✓ valid — {} models available\n", ids->size());
    preview(*ids);
  }
  std::string model = askDefault("Model id", proposedAPIModel(provider, cfg->anthropicModel));
  if (ids && !ids->empty() && !contains(*ids, model)) {
    say("   ⚠ {} is not in the list the API returned — keeping it, but check the id\n", quote(model));
  }
  if (!chatProbe(provider, key, model, std::nullopt, false) &&
      !yes("   The model did not answer. Keep this model anyway? [y/N] ")) {
    return;
  }
  edit([&](Config& c) {
    (anthropic ? c.anthropicKey : c.openaiKey) = key;
    c.provider = std::string(provider);
    c.anthropicModel = model;
    resetAgentType(c);
  });
  unsaved_ = true;
  say("   ✓ engine: {} API · {}\n", provider, model);
}

void CfgUI::setupCLI(std::string_view program, std::string_view agentType, std::string_view model,
                     std::string_view installHint) {
  auto path = lookPath(program);
  if (!path) {
    say("   ✗ {} is not on PATH. Install:  {}\n", quote(program), installHint);
    if (!yes("   Select it anyway? [y/N] ")) return;
  } else {
    say("   ✓ found {}\n", *path);
  }
  edit([&](Config& c) {
    c.agentType = std::string(agentType);
    if (!model.empty()) c.anthropicModel = std::string(model);
  });
  unsaved_ = true;
  say("   ✓ engine: {}\n", modelLabel());
  if (program == "claude") say("   login state:  {} claudecli status\n", binName());
}

void CfgUI::setupPlimbo() {
  auto cfg = config();
  say("\n");
  const bool storedPlimbo = isPlimboURL(cfg->openaiCompatURL);
  const std::string server = storedPlimbo ? withoutTrailingSlashes(cfg->openaiCompatURL) : plimboDefaultBaseURL();
  say("   server: {}   (fixed — no URL to type)\n", server);
  const std::string key(trimSpace(askSecret("Plimbo API key", storedPlimbo ? cfg->openaiCompatKey : "")));
  if (key.empty()) {
    say("   ✗ a key is required\n");
    return;
  }
  say("   listing {}/models … ", server);
  std::fflush(out_);
  auto ids = testCompatModels(server, key, TLSCheck::kVerify);
  if (!ids) {
    say("✗ {}\n", ids.error().text());
    if (!yes("   Keep this key anyway? [y/N] ")) return;
  } else {
    say("✓ {} models\n", ids->size());
    preview(*ids);
  }
  std::string model =
      askDefault("Model id", plimboDefaultModel(ids ? *ids : std::vector<std::string>{}, cfg->anthropicModel));
  if (!chatProbe("openai_compat", key, model, server, false) &&
      !yes("   The model did not answer. Keep these settings anyway? [y/N] ")) {
    return;
  }
  const bool chatOnly = toolProbe(key, model, server, false, false, "model");
  std::vector<std::string> notes;
  edit([&](Config& c) {
    storeCompatEngine(c, {.url = server, .key = key, .model = model, .chatOnly = chatOnly});
    // Conversation memory moves to the same service.
    applyPlimboSemantic(c, notes);
  });
  if (!notes.empty()) say("   ✓ conversation memory → plimbo ({})\n", join(notes, ", "));
  unsaved_ = true;
  say("   ✓ engine: {}\n", modelLabel());
}

void CfgUI::setupCompat() {
  auto cfg = config();
  say("\n");
  const std::string url = askDefault("Server base URL (e.g. http://192.168.1.50:11434/v1)", cfg->openaiCompatURL);
  if (trimSpace(url).empty()) {
    say("   ✗ a URL is required\n");
    return;
  }
  const std::string key = askSecret("API key (optional — many local servers accept none)", cfg->openaiCompatKey);
  bool skipTLS = cfg->openaiCompatInsecureTLS;
  if (toLowerASCII(url).starts_with("https://")) {
    skipTLS = askBool("Skip TLS certificate verification (self-signed cert)", skipTLS);
  }
  const std::string base = withoutTrailingSlashes(url);
  say("   listing {}/models … ", base);
  std::fflush(out_);
  auto ids = testCompatModels(url, key, tlsCheck(skipTLS));
  if (!ids) {
    say("⚠ {} — continuing (the chat test below is what matters)\n", ids.error().text());
  } else {
    say("✓ {} models\n", ids->size());
    preview(*ids);
  }
  const bool keepModel = !ids || ids->empty() || contains(*ids, cfg->anthropicModel);
  const std::string model = askDefault("Model id", keepModel ? cfg->anthropicModel : ids->front());
  if (!chatProbe("openai_compat", key, model, url, skipTLS) &&
      !yes("   The server did not answer. Keep these settings anyway? [y/N] ")) {
    return;
  }
  const bool chatOnly = toolProbe(key, model, url, skipTLS, cfg->openaiCompatNoTools, "server");
  const bool cacheProposal = cfg->openaiCompatClaudeCache && base == cfg->openaiCompatURL;
  const bool cache =
      askBool("This proxy supports Claude prompt caching (direct Plimbo connections are automatic)", cacheProposal);
  edit([&](Config& c) {
    storeCompatEngine(
        c, {.url = base, .key = key, .model = model, .skipTLS = skipTLS, .chatOnly = chatOnly, .claudeCache = cache});
  });
  unsaved_ = true;
  say("   ✓ engine: {}\n", modelLabel());
}

bool CfgUI::managedKeyNote(std::string_view provider) {
  auto cfg = config();
  if (cfg->standalone || cfg->managerHost.empty()) return false;
  say("ℹ managed agent: the {} key is delivered by the manager at start-up and is not stored\n"
      "  locally, so there is nothing to test here. Switch to standalone (menu 1) to hold your own key.\n",
      provider);
  return true;
}

void CfgUI::printKeyTest(std::string_view provider, std::string_view model,
                         const Result<std::vector<std::string>>& ids) {
  if (!ids) {
    say("✗ {} key: {}\n", provider, ids.error().text());
    return;
  }
  say("✓ {} key valid ({} models) · model {}: {}\n", provider, ids->size(), model,
      contains(*ids, model) ? "✓ available" : "⚠ not in the API's model list");
  auto cfg = config();
  const std::string& key = equalFoldASCII(provider, "openai") ? cfg->openaiKey : cfg->anthropicKey;
  (void)chatProbe(toLowerASCII(provider), key, model, std::nullopt, false);  // it prints its own outcome
}

void CfgUI::testEngine() {
  auto cfg = config();
  const std::string& model = cfg->anthropicModel;
  say("   ");
  if (cfg->agentType == "claude-code" || model == "claudecli") {
    std::fflush(out_);
    (void)printClaudeCLIStatus(out_);  // a missing CLI is part of what it prints
    return;
  }
  if (cfg->agentType == "gemini-cli") {
    if (auto path = lookPath("gemini")) {
      say("✓ gemini CLI: {}\n", *path);
    } else {
      say("✗ gemini CLI not on PATH\n");
    }
    return;
  }
  if (cfg->provider == "openai_compat") {
    const bool skipTLS = cfg->openaiCompatInsecureTLS;
    std::fflush(out_);
    auto ids = testCompatModels(cfg->openaiCompatURL, cfg->openaiCompatKey, tlsCheck(skipTLS));
    if (!ids) {
      say("⚠ {}/models: {} (not every server has it)\n   ", withoutTrailingSlashes(cfg->openaiCompatURL),
          ids.error().text());
    } else {
      say("✓ {} — {} models\n   ", cfg->openaiCompatURL, ids->size());
    }
    say("asking {} «{}» … ", model, kProbeQuestion);
    std::fflush(out_);
    ChatProbe p = probeModelChat("openai_compat", cfg->openaiCompatKey, model);
    if (p.error) {
      say("✗ {}\n", p.error->text());
    } else {
      say("✓ «{}» ({})\n", p.reply, fmtTook(p.took));
    }
    say("   tool calling: ");
    if (cfg->openaiCompatNoTools) {
      say("chat-only mode (openai_compat_no_tools=true)\n");
      return;
    }
    std::fflush(out_);
    if (Status tools = probeCompatTools(cfg->openaiCompatKey, model, cfg->openaiCompatURL, tlsCheck(skipTLS));
        !tools) {
      say("✗ not supported ({}) — the agent falls back to chat-only automatically\n", tools.error().text());
    } else {
      say("✓ supported\n");
    }
    return;
  }
  if (cfg->provider == "openai" || (cfg->provider.empty() && isOpenAIModel(model))) {
    if (cfg->openaiKey.empty() && managedKeyNote("OpenAI")) return;
    std::fflush(out_);
    printKeyTest("OpenAI", model, testOpenAIKey(cfg->openaiKey));
    return;
  }
  if (cfg->anthropicKey.empty() && managedKeyNote("Anthropic")) return;
  std::fflush(out_);
  printKeyTest("Anthropic", model, testAnthropicKey(cfg->anthropicKey));
}

void CfgUI::printProbe(std::string_view channel, const Result<std::string>& user) {
  if (!user) {
    say("   ✗ {}: {}\n", channel, user.error().text());
  } else {
    say("   ✓ {}: connected as @{}\n", channel, *user);
  }
}

void CfgUI::testAll() {
  say("Engine: {}\n", modelLabel());
  testEngine();
  auto cfg = config();
  if (!cfg->telegramToken.empty()) printProbe("Telegram", testTelegramToken(cfg->telegramToken));
  if (!cfg->parlowickBotToken.empty() && !cfg->parlowickURL.empty()) {
    printProbe("Parlowick", testParlowick(cfg->parlowickURL, cfg->parlowickBotToken));
  }
}

}  // namespace kelto
