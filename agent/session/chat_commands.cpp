// The web chat commands: one table by exact first word, the status banner, the usage text from
// the stored rows, and the verbose switch of the conversation.
#include "session/chat_commands.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/program_path.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "models/model_catalog.hpp"
#include "session/session_prefs.hpp"

namespace kelto {

namespace {

// Answers slash commands typed in the web chat without involving the model. handleUIChatSlash
// picks a reply by the first word: fixed text, the status banner, the verbose switch or a usage
// report. The report reads token counts through a hook for one engine and counts stored messages
// for the others. Hooks are shared state behind a mutex and are copied out before use.
constexpr std::string_view kHelp =
    "**Commands**\n- `/status` — agent status (uptime, version, engine, model)\n- `/usage` — token & cost usage for "
    "this session\n- `/qv-verbose` — toggle the full reasoning trail (default: tool names only)\n- `/compactmode` — "
    "smart context reduction (automatic at 55%)\n- `/help` — this list";
constexpr std::string_view kVerboseOn =
    "🔍 Verbose display **on** — includes model reasoning and tool result summaries alongside tool names. Send "
    "/qv-verbose again to turn it off; resets after restart.";
constexpr std::string_view kVerboseOff = "🔉 Verbose display **off** — shows tool names only.";
// The 55% is plain text here and in kHelp, so a changed threshold means editing both.
constexpr std::string_view kCompactMode =
    "🗜 Smart compaction is active. /compact summarizes older context, keeps recent messages and bounded code, and "
    "archives the originals. The same reducer runs automatically when context reaches 55%.";

struct HookSlot {
  std::mutex mu;
  ChatCommandHooks hooks;
};
HookSlot& hookSlot() {
  // Allocated once and never freed, so the slot stays valid for threads or destructors that still
  // run while the program exits.
  static auto* slot = new HookSlot();
  return *slot;
}
// Returns a copy made under the lock. The caller then runs the hook without holding the mutex, so
// a slow hook does not block setChatCommandHooks, and one that calls it does not deadlock.
ChatCommandHooks hooks() {
  std::lock_guard lk(hookSlot().mu);
  return hookSlot().hooks;
}

std::string windowSourceText(std::string_view source) {
  if (source == "catalog") return "from the provider catalog";
  if (source == "override") return "operator setting";
  if (source == "known") return "built-in figure for this model family";
  if (source == "engine") return "the coding CLI's own figure for this model";
  // Reached by any source not named above, so a new source needs its own line or it is reported as
  // the default.
  return "built-in default — the catalog gave no size for this model";
}

std::string toggleVerbose(std::string_view session) {
  return std::string(toggleUIVerbose(session) ? kVerboseOn : kVerboseOff);
}

}  // namespace

void setChatCommandHooks(ChatCommandHooks h) {
  std::lock_guard lk(hookSlot().mu);
  hookSlot().hooks = std::move(h);
}

// Only the first word counts and it must match exactly: "/help me" gives the help text, while
// "/helpful" gives no value. No value also means an unknown command, so the caller can treat the
// text as an ordinary message.
std::optional<std::string> handleUIChatSlash(std::string_view session, std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  std::size_t end = 0;
  while (end < trimmed.size()) {
    const DecodedRune r = decodeRune(trimmed, end);
    if (isSpaceRune(r.rune)) break;
    // Steps at least one byte even if the decoder reports size zero, or the loop would never end.
    end += r.size > 0 ? static_cast<std::size_t>(r.size) : 1;
  }
  const std::string_view word = trimmed.substr(0, end);
  if (!word.starts_with('/')) return std::nullopt;
  if (word == "/help") return std::string(kHelp);
  if (word == "/usage") return renderUsageForSession(session);
  if (word == "/status") return chatStatusBanner();
  if (word == "/verbose" || word == "/qv-verbose") return toggleVerbose(session);
  if (word == "/compactmode" || word == "/compact-mode") return std::string(kCompactMode);
  return std::nullopt;
}

std::string compactUptime(std::chrono::seconds elapsed) {
  // A negative duration is shown as 0s. For 3725 seconds the parts are 1, 2 and 5, giving
  // "1h2m5s"; once hours appear, zero minutes and seconds are still printed.
  const std::int64_t total = std::max<std::int64_t>(elapsed.count(), 0);
  const std::int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string chatStatusBanner() {
  const auto cfg = config();
  // The steady clock keeps uptime right when the system time is changed.
  const auto elapsed = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - programStartTime());
  return fmt::format(
      "🟢 **Ostrabel Agent**\n⏱ Uptime: {}\n🔢 Version: `v{}`\n🤖 Agent: `{}`\n⚙️ Engine: `{}`\n🧠 Model: `{}`",
      compactUptime(elapsed), cfg->version, cfg->agentName, cfg->agentType.empty() ? "standard" : cfg->agentType,
      cfg->anthropicModel);
}

std::string renderUsageForSession(std::string_view session) {
  const std::string model = effectiveModel(session);
  const int window = modelContextWindow(model);
  if (config()->agentType == "claude-code") {
    const ChatCommandHooks h = hooks();
    const auto u = h.claudeUsage ? h.claudeUsage(session) : std::nullopt;
    // A missing hook, no record and a record with neither input nor output tokens all give the
    // same reply, even if cache counts are present.
    if (!u || (u->inputTokens <= 0 && u->outputTokens <= 0)) return "📊 No usage recorded yet for this session.";
    // Share of the window taken by input tokens: 50,000 of 200,000 gives 25.0%. An unknown window
    // of zero gives 0 and avoids a division by zero.
    const double share = window > 0 ? 100.0 * static_cast<double>(u->inputTokens) / window : 0.0;
    return fmt::format(
        "📊 Session Usage\n━━━━━━━━━━━━━━━\n🧠 Model: {}\n📥 Input: {} tokens\n📤 Output: {} tokens\n📦 Total: {} "
        "tokens\n💾 Cache read: {} | create: {}\n📏 Context: {:.1f}% of {}\n🔄 Turns: {}\n💰 Est. cost: ${:.4f}",
        model, formatTokens(u->inputTokens), formatTokens(u->outputTokens),
        formatTokens(u->inputTokens + u->outputTokens), formatTokens(u->cacheReadTokens),
        formatTokens(u->cacheCreateTokens), share, formatTokens(window), u->turnCount,
        estimateCostUSD(u->inputTokens, u->outputTokens, u->cacheReadTokens, u->cacheCreateTokens, model));
  }
  const std::int64_t messages = countMessages(Context::background(), std::string(session));
  return fmt::format("📊 Session Usage\n━━━━━━━━━━━━━━━\n🧠 Model: {}\n💬 Messages: {}\n📏 Context window: {} tokens ({})",
                     model, messages, formatTokens(window), windowSourceText(contextWindowSource(model)));
}

double estimateCostUSD(std::int64_t input, std::int64_t output, std::int64_t cacheRead, std::int64_t cacheWrite,
                       std::string_view model) {
  struct Prices {
    double input, output, cacheRead, cacheWrite;
  };
  const std::string lower = toLowerASCII(model);
  // Prices are dollars per million tokens. These apply to any model whose name contains neither
  // word tested below.
  Prices p{3, 15, 0.3, 3.75};
  if (lower.find("opus") != std::string::npos) {
    p = {15, 75, 1.5, 18.75};
  } else if (lower.find("haiku") != std::string::npos) {
    p = {0.25, 1.25, 0.03, 0.3};
  }
  // Cached reads are taken out of the input so they are not charged twice, and never below zero.
  // At the default prices, 1,000,000 input with 400,000 of it cached and 100,000 output costs 1.80
  // + 0.12 + 1.50 = 3.42.
  const double uncached = static_cast<double>(std::max<std::int64_t>(input - cacheRead, 0));
  return (uncached * p.input + static_cast<double>(output) * p.output + static_cast<double>(cacheRead) * p.cacheRead +
          static_cast<double>(cacheWrite) * p.cacheWrite) /
         1'000'000;
}

std::string formatTokens(std::int64_t n) {
  // Tests run from the largest limit down, so each sees only smaller numbers: 1,500,000 gives
  // "1.5M", 12,300 gives "12.3K", 1,230 gives "1.23K" and 999 stays as it is.
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000);
  if (n >= 10'000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1000);
  if (n >= 1000) return fmt::format("{:.2f}K", static_cast<double>(n) / 1000);
  return std::to_string(n);
}

}  // namespace kelto
