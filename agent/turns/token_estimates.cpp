// Token estimates from byte counts, the per-conversation memories that correct them, and the usage
// columns of session_meta.
#include "turns/token_estimates.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "session/session_prefs.hpp"
#include "turns/model_history.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

// Estimates how many tokens a conversation occupies by counting bytes, and corrects the result
// with figures the provider reported. Content sizes add up from blocks to messages to a history;
// contextUsageEstimate() adds the system overhead, scales the sum by the session's calibration and
// prefers the last reported prompt when that is larger. The corrections live in process-wide
// memories keyed by session, each with its own lock. Only the last turn's usage is also kept in
// session_meta, so it can be read back after a restart.
constexpr std::int64_t kPerBlockTokens = 6;
constexpr std::int64_t kPerMessageTokens = 6;
constexpr std::int64_t kImageBytesPerToken = 750;
// Added only when the overhead is computed from the soul and the tools; a remembered overhead is
// returned without it.
constexpr std::int64_t kOverheadReserve = 3000;
constexpr double kMinCalibration = 0.5;
constexpr double kMaxCalibration = 4.0;

// One value per conversation, replaced whole; safe from any thread.
template <class T>
class SessionMemory {
 public:
  // Returns a copy, so nothing refers into the map once the lock is released. The empty optional
  // keeps "never set" apart from a stored 0 or false.
  std::optional<T> get(const std::string& session) const {
    std::lock_guard lk(mu_);
    auto it = values_.find(session);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& session, T value) {
    std::lock_guard lk(mu_);
    values_[session] = std::move(value);
  }
  void erase(const std::string& session) {
    std::lock_guard lk(mu_);
    values_.erase(session);
  }
  void clear() {
    std::lock_guard lk(mu_);
    values_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, T> values_;
};

using TurnUsage = std::pair<std::int64_t, std::int64_t>;

// Each member locks separately, so two reads may straddle an update from another thread.
struct Memories {
  SessionMemory<double> calibration;
  SessionMemory<bool> cacheHit;
  SessionMemory<std::int64_t> overhead;
  SessionMemory<TurnUsage> lastPrompt;
};

Memories& memories() {
  static auto* m = new Memories();  // never destroyed: used by detached turn threads
  return *m;
}

// Never destroyed: read by detached turn threads.
std::atomic<std::shared_ptr<const TokenEstimateHooks>>& tokenEstimatesHookSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const TokenEstimateHooks>>(
      std::make_shared<const TokenEstimateHooks>());
  return *slot;
}

// The returned pointer keeps its hook set alive for the caller even if setTokenEstimateHooks()
// swaps in another meanwhile. The slot always holds a set, though its functions may be empty.
std::shared_ptr<const TokenEstimateHooks> tokenEstimatesHooks() { return tokenEstimatesHookSlot().load(); }

std::int64_t byteCount(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

// Counts the bytes of the data string as stored, rounding down: 75000 bytes give 100 tokens, and
// fewer than 750 give none.
std::int64_t imageTokens(std::int64_t dataBytes) { return dataBytes / kImageBytesPerToken; }

std::int64_t blocksTokens(const std::vector<ContentBlock>& blocks) {
  std::int64_t total = 0;
  // A replay record shared by several blocks goes to the provider once.
  std::unordered_set<const ProviderReasoningReplay*> replays;
  for (const auto& b : blocks) {
    total += estimateBlockTokens(b);
    // Sharing is judged by address, not by content: two blocks pointing at one 400-byte record add
    // 100 tokens once, while two equal copies add 200.
    if (b.providerReplay && replays.insert(b.providerReplay.get()).second) {
      total += tokensFromChars(byteCount(b.providerReplay->content));
    }
  }
  return total;
}

// Each "text" or "content" string costs its tokens plus the block overhead, so 12 bytes of text
// give 3 + 6 = 9. A nested array under "content" is not counted, and anything but an array at the
// top gives 0.
std::int64_t jsonTokens(const nlohmann::json& content) {
  if (!content.is_array()) return 0;
  std::int64_t total = 0;
  for (const auto& obj : content) {
    if (!obj.is_object()) continue;
    for (const char* key : {"text", "content"}) {
      auto it = obj.find(key);
      if (it != obj.end() && it->is_string()) {
        total += tokensFromChars(byteCount(it->get_ref<const std::string&>())) + kPerBlockTokens;
      }
    }
    auto source = obj.find("source");
    if (source != obj.end() && source->is_object()) {
      auto data = source->find("data");
      if (data != source->end() && data->is_string()) {
        total += imageTokens(byteCount(data->get_ref<const std::string&>()));
      }
    }
  }
  return total;
}

std::string sessionModel(const std::string& session) {
  std::string model = getSessionPrefs(session).model;
  return model.empty() ? config()->anthropicModel : model;
}

}  // namespace

// Takes bytes, at four to a token, rounded down: 7 gives 1 and 8 gives 2. Lengths 1 to 3 count as
// 1 so that short text is not free.
std::int64_t tokensFromChars(std::int64_t n) {
  if (n <= 0) return 0;
  if (n < 4) return 1;
  return n / 4;
}

// The fields are rounded separately: 10 bytes of text and 3 of input give 6 + 2 + 1 = 9. The
// provider replay is left to blocksTokens(), which can see whether blocks share it.
std::int64_t estimateBlockTokens(const ContentBlock& block) {
  std::int64_t total = kPerBlockTokens + tokensFromChars(byteCount(block.text)) +
                       tokensFromChars(byteCount(block.input)) + tokensFromChars(byteCount(block.content));
  if (block.source) total += imageTokens(byteCount(block.source->data));
  return total;
}

std::int64_t estimateContentTokens(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return tokensFromChars(byteCount(*text));
  if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content)) return blocksTokens(*blocks);
  if (const auto* generic = std::get_if<nlohmann::json>(&content)) return jsonTokens(*generic);
  return 0;
}

std::int64_t estimateMessagesTokens(const std::vector<Message>& messages) {
  std::int64_t total = 0;
  for (const auto& m : messages) total += estimateContentTokens(m.content) + kPerMessageTokens;
  return total;
}

// Gives what estimateMessagesTokens() would for one plain text message, without building it: 400
// bytes give 106. The parameter hides the helper function of the same name.
std::int64_t estimateTextMessageTokens(std::size_t byteCount) {
  return tokensFromChars(static_cast<std::int64_t>(byteCount)) + kPerMessageTokens;
}

std::int64_t estimateHistoryTokens(const Context& ctx, const std::string& session) {
  // The turn in the context may belong to another session, so its count is used only when the
  // names match. The lock ends with this block and is not held while the history is loaded.
  if (const auto turn = sessionContextTurn(ctx); turn && turn->session == session) {
    std::lock_guard lk(turn->mu);
    if (turn->historyTokens) return *turn->historyTokens;
  }
  auto h = tokenEstimatesHooks();
  auto history = h->modelHistory ? h->modelHistory(ctx, session) : modelConversationHistory(ctx, session, -1);
  if (history) return estimateMessagesTokens(*history);
  return estimateMessagesTokens(getConversationHistory(ctx, session, -1));
}

// Keeps only the latest ratio, within 0.5 to 4.0: 12000 reported against 8000 estimated gives 1.5,
// and 100 against 1000 is raised to 0.5. The estimate must be the unscaled one, because
// contextUsageEstimate() multiplies an unscaled sum by this ratio.
void recordTokenCalibration(const std::string& session, std::int64_t reported, std::int64_t estimated) {
  if (session.empty() || reported <= 0 || estimated <= 0) return;
  double ratio = static_cast<double>(reported) / static_cast<double>(estimated);
  memories().calibration.set(session, std::clamp(ratio, kMinCalibration, kMaxCalibration));
}

double tokenCalibrationFor(const std::string& session) {
  return memories().calibration.get(session).value_or(1.0);
}

void clearTokenCalibration(const std::string& session) { memories().calibration.erase(session); }

void rememberCacheHit(const std::string& session, std::int64_t input, std::int64_t cacheCreation,
                      std::int64_t cacheRead) {
  if (session.empty()) return;
  std::int64_t total = input + cacheCreation + cacheRead;
  // A hit means at least half of the prompt came from the cache: 500 read out of 1000 counts. A
  // total of zero keeps the earlier answer.
  if (total > 0) memories().cacheHit.set(session, 2 * cacheRead >= total);
}

bool sessionCacheHit(const std::string& session) { return memories().cacheHit.get(session).value_or(false); }

void rememberSystemOverhead(const std::string& session, std::int64_t tokens) {
  memories().overhead.set(session, tokens);
}

// The computed value is not remembered, so changes to the soul or the tools show on the next call.
// A 4000-byte soul without tools gives 1000 + 1 + 3000 = 4001.
std::int64_t sessionSystemOverhead(const std::string& session) {
  if (auto stored = memories().overhead.get(session)) return *stored;
  auto h = tokenEstimatesHooks();
  std::string soul = h->effectiveSoul ? h->effectiveSoul(session) : effectiveSoul(session);
  // No catalogue means no tools; "[]" and "null" measure the same single token.
  std::string tools = h->toolDefinitionsJSON ? h->toolDefinitionsJSON(session) : "[]";
  return tokensFromChars(byteCount(soul)) + tokensFromChars(byteCount(tools)) + kOverheadReserve;
}

std::pair<std::int64_t, std::int64_t> lastTurnUsage(const std::string& session) {
  if (auto remembered = memories().lastPrompt.get(session)) return *remembered;
  auto stored = loadTurnUsage(session);
  // A missing figure is not remembered, so a row written later is still found.
  if (stored.first <= 0) return {0, 0};
  memories().lastPrompt.set(session, stored);
  return stored;
}

std::int64_t lastProviderPrompt(const std::string& session) {
  std::int64_t input = lastTurnUsage(session).first;
  // A prompt larger than the model's window belongs to an earlier, larger model.
  std::int64_t window = modelContextWindow(sessionModel(session));
  // With a window of 128000, a remembered prompt of 180000 gives 0. An unknown window, zero or
  // less, leaves the figure as it is.
  if (window > 0 && window < input) return 0;
  return input;
}

// Clears only the memory; the next lastTurnUsage() reads the stored row again.
void forgetLastProviderPrompt(const std::string& session) { memories().lastPrompt.erase(session); }

ContextUsage contextUsageEstimate(const Context& ctx, const std::string& session) {
  // These engines skip estimation and calibration: the stored input and output are added up, read
  // straight from the database.
  if (std::string engine = sessionCLIEngine(session); engine == "codex-cli" || engine == "kimi-cli") {
    auto [input, output] = loadTurnUsage(session);
    if (input <= 0) return {0, "cli_unknown"};
    return {input + output, engine == "kimi-cli" ? "cli_transcript_estimate" : "cli_provider"};
  }
  double ratio = tokenCalibrationFor(session);
  std::int64_t estimate = estimateHistoryTokens(ctx, session) + sessionSystemOverhead(session);
  // Adding 0.5 rounds to the nearest token: 9001 at a ratio of 1.5 is 13501.5 and becomes 13502.
  if (estimate > 0) estimate = static_cast<std::int64_t>(ratio * static_cast<double>(estimate) + 0.5);
  if (std::int64_t provider = lastProviderPrompt(session); provider > estimate) return {provider, "provider"};
  return {estimate, ratio == 1.0 ? "estimate" : "calibrated_estimate"};
}

// A new row starts unarchived, while an existing one has only its two usage columns changed, so an
// archived conversation stays archived.
constexpr std::string_view kUsageUpsert =
    "INSERT INTO session_meta(session_key, archived, last_in, last_out) VALUES(?,0,?,?) "
    "ON CONFLICT(session_key) DO UPDATE SET last_in=excluded.last_in, last_out=excluded.last_out";

void persistTurnUsage(const std::string& session, std::int64_t input, std::int64_t output) {
  auto db = agentDB();
  if (!db || session.empty()) return;
  auto r =
      db->exec(Context::background(), kUsageUpsert, dbArgs(session, input, output), DBDurability::kDeferred);
  // The figure is advisory; the next turn writes it again.
  if (!r) KLOG("[tokens] save usage of {} failed: {}", session, r.error());
}

// Writes the figure inside the caller's transaction. False means nothing was attempted and the
// figure still needs storing, as rememberTurnUsage() does with kNo; true also covers a failed
// statement, which is only logged.
bool writeTurnUsage(DBTx& tx, const std::string& session, std::int64_t input, std::int64_t output) {
  if (input < 1 && output < 1) return true;
  auto db = agentDB();
  // On PostgreSQL a failed statement aborts the whole transaction, which would take the answer
  // down with it, so the figure is refused there.
  if (!db || db->isPostgres() || session.empty()) return false;
  // SQLite undoes the failed statement alone (a failing file fails the answer's own writes too):
  // the answer's commit goes on without the figure.
  if (auto r = tx.exec(Context::background(), kUsageUpsert, dbArgs(session, input, output)); !r) {
    KLOG("[tokens] save usage of {} failed: {}", session, r.error());
  }
  return true;
}

// No database, no row, a failed query and null columns all give zeros, so callers cannot tell them
// apart.
std::pair<std::int64_t, std::int64_t> loadTurnUsage(const std::string& session) {
  auto db = agentDB();
  if (!db) return {0, 0};
  std::int64_t input = 0, output = 0;
  Status st =
      db->queryRow(Context::background(),
                   "SELECT COALESCE(last_in,0), COALESCE(last_out,0) FROM session_meta WHERE session_key=?",
                   dbArgs(session), input, output);
  if (!st) return {0, 0};
  return {input, output};
}

void rememberTurnUsage(const std::string& session, std::int64_t input, std::int64_t output,
                       TurnUsageStored stored) {
  if (input < 1 && output < 1) return;
  // The memory is updated first and whatever happens to the row, so this process sees the new
  // figure even when saving it fails.
  memories().lastPrompt.set(session, {input, output});
  if (stored == TurnUsageStored::kNo) persistTurnUsage(session, input, output);
}

void setTokenEstimateHooks(TokenEstimateHooks h) {
  tokenEstimatesHookSlot().store(std::make_shared<const TokenEstimateHooks>(std::move(h)));
}

void resetTokenMemoriesForTesting() {
  auto& m = memories();
  m.calibration.clear();
  m.cacheHit.clear();
  m.overhead.clear();
  m.lastPrompt.clear();
}

}  // namespace kelto
