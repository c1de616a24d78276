// One-shot model calls and automatic conversation titles.
#include "voice/session_titles.hpp"

#include <atomic>

#include <re2/re2.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "models/content_text.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_errors.hpp"
#include "models/plimbo_session.hpp"
#include "projects/project_schema.hpp"
#include "voice/title_text.hpp"

namespace kelto {

// Names web UI conversations from their stored messages with a one-shot model call, and falls back
// to the message text when the model gives nothing. userLine and sessionSubstance turn stored rows
// into a transcript and a word count, generateTitle asks the model, and setAutoTitle writes to
// session_meta. earlyTitle runs at a turn's start, maybeAutoTitleSession after it, and
// backfillSessionTitles over untitled rows. They share the title_src column, where 0 is a user's
// title, 1 a final one and 2 a provisional one. The upsert in setAutoTitle enforces that order
// itself, so the checks before it mainly save model calls.
bool titledConversation(std::string_view key) { return key.starts_with("webui:"); }

const std::string_view kTitleInstruction =
    "You name chat conversations the way Claude and ChatGPT do. Reply with ONLY the title: 2 to 6 words, "
    "specific and instantly recognisable, in the language the user writes in. Name what the user wants, using "
    "the concrete names, products, sites or people involved. If they attached or pasted text, name the request "
    "about it (e.g. a pasted email + 'answer this' → 'Reply to Marvek about the refund'). Never start with "
    "'Conversation about', 'Request for', 'שיחה על' or 'בקשה ל'. No quotes, no trailing period, no emoji, no "
    "preamble, no explanation.";

namespace {

constexpr std::string_view kDemoTitle = "Kelto demo";
constexpr std::size_t kTranscriptRunes = 2400;
// One message adds at most 500 code points, and generateTitle cuts the whole transcript to 2400,
// so fewer than five long messages already fill it.
constexpr std::size_t kContributionRunes = 500;
constexpr std::size_t kExcerptRunes = 240;
constexpr std::size_t kTitleRunes = 60;
constexpr auto kAttemptDeadline = std::chrono::seconds(25);

// Atomic because a test may set the pauses from another thread while a backfill reads them.
std::atomic<std::int64_t> gBackfillFirstMs{20'000};
std::atomic<std::int64_t> gBackfillBetweenMs{1'500};

std::string collapse(std::string_view s) { return join(fields(s), " "); }

// An empty agent type counts as standard. For other types generateTitle gives "", so after a turn
// the title can still come from the message text.
bool namingAgent() {
  const std::string& type = config()->agentType;
  return type.empty() || type == "standard";
}

// One message of "fix login" (two words) gives a provisional title, while "fix login page" or a
// second message of any length gives a final one.
bool finalBy(const SessionSubstance& s) { return s.userMessages > 1 || s.substanceWords > 2; }

struct StoredTitle {
  std::string title;
  std::int64_t source = 0;
};

// Read errors count as no title.
StoredTitle storedTitle(Database& db, const std::string& key) {
  // After a failed read the callers go on to name the conversation. A user's title still stands,
  // because setAutoTitle tests the row again in its own statement.
  StoredTitle t;
  (void)db.queryRow(Context::background(),
                    "SELECT COALESCE(title,''), COALESCE(title_src,0) FROM session_meta WHERE session_key=?",
                    dbArgs(key), t.title, t.source);
  return t;
}

// Compared as code points, since the curly quotes take several bytes in UTF-8 and a trim by bytes
// could cut into one.
bool isTitleTrim(char32_t r) {
  switch (r) {
    case ' ':
    case '*':
    case '_':
    case '"':
    case '\'':
    case U'“':
    case U'”':
    case U'«':
    case U'»':
    case U'‘':
    case U'’':
    case '.':
    case ':': return true;
    default: return false;
  }
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string textOf(const std::vector<char32_t>& runes, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) appendRune(out, runes[i]);
  return out;
}

bool isPreamble(std::string_view line) {
  const std::string lower = toLowerASCII(line);
  for (std::string_view p : {"sure", "here", "title", "כותרת", "הנה", "בטח"}) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// A save that changed nothing is not logged: the row already had a title that must stay.
void logSave(const std::string& key, const Result<bool>& saved, const std::string& title, std::string_view how) {
  if (!saved) {
    KLOG("[session-title] {}: save failed: {}", key, saved.error().text());
  } else if (*saved) {
    KLOG("[session-title] {} → {} ({})", key, quote(title), how);
  }
}

}  // namespace

// Takes the first line that is not a preamble, or what follows the colon of a preamble line.
// 'Title: "Fix login page."' becomes 'Fix login page', while "Sure, here it is:" has nothing after
// its colon, so the next line is tried.
std::string cleanTitle(std::string_view answer) {
  const std::string_view whole = trimSpace(answer);
  // The whole answer stays as the fallback. The preamble test looks only at how a line starts, so
  // a lone "Hereford trip" is taken for a preamble, yet survives as the title through this value.
  std::string line(whole);
  for (const std::string& raw : split(whole, "\n")) {
    const std::string_view t = trimSpace(raw);
    if (t.empty()) continue;
    if (!isPreamble(t)) {
      line = std::string(t);
      break;
    }
    if (auto colon = t.find(':'); colon != std::string_view::npos) {
      const std::string_view after = trimSpace(t.substr(colon + 1));
      if (!after.empty()) {
        line = std::string(after);
        break;
      }
    }
  }
  if (line.starts_with('#')) line.erase(0, 1);
  std::vector<char32_t> runes = runesOf(line);
  std::size_t from = 0, to = runes.size();
  while (from < to && isTitleTrim(runes[from])) ++from;
  while (to > from && isTitleTrim(runes[to - 1])) --to;
  std::string title = collapse(textOf(runes, from, to));
  // The ellipsis comes on top of the 60 code points, so a cut title can have 61.
  if (runeCount(title) > kTitleRunes) title = std::string(trimSpace(truncateRunes(title, kTitleRunes))) + "…";
  return title;
}

// Consume matches only at the start and moves rest forward, so a block in the middle of a message
// stays in rest. A block holding "Hello" followed by "answer this" gives blocks {"Hello"} and rest
// "answer this".
ContextBlocks splitContextBlocks(std::string_view text) {
  // Compiled once on first use and never destroyed, so a thread that is still naming at exit can
  // go on using it.
  static const RE2* block =
      new RE2(R"re(\[(?:Attached text|Quoted message) · [0-9,]+ chars\]\n"""\n((?s:.*?))\n"""(?:\n|$)\n*)re");
  ContextBlocks out;
  constexpr std::string_view kInject = "[operator inject]";
  if (text.starts_with(kInject) && (text.size() == kInject.size() || text[kInject.size()] == '\n')) {
    // When the marker is the whole text there is no newline to drop; min keeps remove_prefix
    // within the text.
    text.remove_prefix(std::min(text.size(), kInject.size() + 1));
  }
  re2::StringPiece rest(text.data(), text.size());
  std::string captured;
  while (RE2::Consume(&rest, *block, &captured)) out.blocks.push_back(captured);
  out.rest = std::string(trimSpace(std::string_view(rest.data(), rest.size())));
  return out;
}

// With pasted text and a request, line shows both but substance is the request alone, so a long
// email with "answer this" counts as two words. With pasted text only, its excerpt is the
// substance. An empty result means the row has no words of the user.
UserLine userLine(std::string_view storedContent) {
  const FlattenedContent flat = uiFlatten(storedContent);
  const std::string_view text = trimSpace(flat.text);
  if (!flat.ok || text.empty()) return {};
  ContextBlocks split = splitContextBlocks(text);
  if (!split.blocks.empty()) {
    std::string excerpt = collapse(split.blocks.front());
    if (runeCount(excerpt) > kExcerptRunes) excerpt = truncateRunes(excerpt, kExcerptRunes) + "…";
    if (!split.rest.empty()) return {split.rest + "\n(attached text: " + excerpt + ")", split.rest};
    return {"(pasted text: " + excerpt + ")", excerpt};
  }
  // Warnings and notes of the system are not the user's words.
  if (split.rest.empty() || split.rest.starts_with("⚠") || split.rest.starts_with("(")) return {};
  return {split.rest, split.rest};
}

// Only the first 24 rows are read, so the counts describe the opening of the conversation, not all
// of it. A database error gives hasUser false, on which the callers stop.
SessionSubstance sessionSubstance(const std::string& key) {
  SessionSubstance s;
  auto db = agentDB();
  if (!db) return s;
  auto rows = db->query(Context::background(),
                        "SELECT role, content FROM conversations WHERE session_key=? ORDER BY id LIMIT 24",
                        dbArgs(key));
  if (!rows) return s;
  while (rows->next()) {
    std::string role, content;
    if (!rows->scan(role, content)) continue;
    std::string text;
    if (role == "user") {
      UserLine ul = userLine(content);
      if (ul.line.empty()) continue;
      ++s.userMessages;
      // Counted on the substance before the transcript cut, so the 500 code point limit does not
      // change whether a title is final.
      s.substanceWords += static_cast<int>(fields(ul.substance).size());
      s.hasUser = true;
      text = std::move(ul.line);
    } else {
      const FlattenedContent flat = uiFlatten(content);
      const std::string_view t = trimSpace(flat.text);
      if (!flat.ok || t.empty() || t.starts_with("[") || t.starts_with("⚠") || t.starts_with("(")) continue;
      text = std::string(t);
    }
    s.transcript += role == "user" ? "User: " : "Assistant: ";
    s.transcript += truncateRunes(text, kContributionRunes);
    s.transcript += "\n\n";
  }
  return s;
}

// Several rows are tried because a row that holds just a warning or a note gives no substance.
std::string firstUserMessage(const std::string& key) {
  auto db = agentDB();
  if (!db) return {};
  auto rows = db->query(Context::background(),
                        "SELECT content FROM conversations WHERE session_key=? AND role='user' ORDER BY id LIMIT 8",
                        dbArgs(key));
  if (!rows) return {};
  while (rows->next()) {
    std::string content;
    if (!rows->scan(content)) continue;
    if (UserLine ul = userLine(content); !ul.substance.empty()) return ul.substance;
  }
  return {};
}

std::string titleModelName() {
  const auto cfg = config();
  std::string model = cfg->anthropicModel;
  // A model configured as "vendor/claude-x" is compared as "claude-x".
  if (auto slash = model.find('/'); slash != std::string::npos) model = model.substr(slash + 1);
  if (cfg->provider == "anthropic" ||
      (cfg->provider.empty() && model.starts_with("claude") && !modelIsManaged(model)))
    return "claude-haiku-4-5";
  return {};
}

// Only a first failure that is not an affinity error is tried again. An answer that cleans down to
// fewer than two code points counts as no title and is not retried.
std::string generateTitle(std::string_view transcript, const std::string& key) {
  if (config()->demo) return std::string(kDemoTitle);
  if (!namingAgent()) return {};
  const std::string user = "Conversation so far:\n\n" + truncateRunes(transcript, kTranscriptRunes) + "\nTitle:";
  const std::vector<std::string> models{titleModelName()};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Each attempt gets a context of its own, so the second has its full 25 seconds however long
    // the first took.
    CancelableContext ctx = withTimeout(withPlimboConversation(Context::background(), key), kAttemptDeadline);
    auto answer = modelOneShot(ctx.ctx, std::string(kTitleInstruction), user, models);
    ctx.cancel();
    if (answer) {
      std::string title = cleanTitle(*answer);
      return runeCount(title) < 2 ? std::string() : title;
    }
    const bool affinity = isPlimboAffinityError(answer.error());
    if (attempt == 1 && !affinity) {
      KLOG("[session-title] model naming attempt 1 failed ({}) — retrying", answer.error().text());
      continue;
    }
    KLOG("[session-title] model naming failed ({}) — using the message text", answer.error().text());
    break;
  }
  return {};
}

Result<bool> setAutoTitle(const std::string& key, const std::string& title, int source) {
  // Taken before the retention check and held through the write, so a removal that waits on this
  // gate cannot come between them and leave a session_meta row behind for a removed conversation.
  auto gate = sessionWriteGate().read();
  if (sessionRemovedByRetention(key)) return false;
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // A user's title (source 0) and a final one are never replaced.
  auto done = TRY(db->exec(Context::background(),
                           "INSERT INTO session_meta(session_key, archived, title, title_src) VALUES(?, 0, ?, ?) "
                           "ON CONFLICT(session_key) DO UPDATE SET title=excluded.title, title_src=excluded.title_src "
                           "WHERE session_meta.title IS NULL OR session_meta.title='' OR session_meta.title_src=2",
                           dbArgs(key, title, std::int64_t{source})));
  // A protected row fails the upsert's WHERE and counts as zero affected rows, which callers see
  // as false, not as an error.
  return done.rowsAffected > 0;
}

// Works only while at most one user row is stored, and has no fallback to the message text; that
// is left to maybeAutoTitleSession. onTitle is called only after the row changed, so no title is
// published that was not saved.
void earlyTitle(const std::string& key, const std::string& message,
                const std::function<void(const std::string& title)>& onTitle) {
  auto db = agentDB();
  if (!titledConversation(key) || !db) return;
  if (StoredTitle t = storedTitle(*db, key); !t.title.empty() && t.source != 2) return;
  std::int64_t users = 0;
  (void)db->queryRow(Context::background(),
                     "SELECT COUNT(*) FROM conversations WHERE session_key=? AND role='user'", dbArgs(key), users);
  if (users > 1) return;
  const UserLine ul = userLine(message);
  if (ul.line.empty()) return;
  const std::string title = generateTitle("User: " + ul.line + "\n\n", key);
  if (title.empty()) return;
  // The same word limit as finalBy: "hi there" is saved as provisional, three words as final.
  auto saved = setAutoTitle(key, title, fields(ul.substance).size() < 3 ? 2 : 1);
  logSave(key, saved, title, "model, at turn start");
  if (saved && *saved && onTitle) onTitle(title);
}

void maybeAutoTitleSession(const std::string& key, const std::string& message) {
  auto db = agentDB();
  if (!titledConversation(key) || !db) return;
  const StoredTitle stored = storedTitle(*db, key);
  if (!stored.title.empty() && stored.source != 2) return;
  const SessionSubstance s = sessionSubstance(key);
  if (!s.hasUser) return;
  const bool final = finalBy(s);
  // A provisional title is replaced only once the new one would be final, which spares a model
  // call while the conversation is still thin.
  if (!stored.title.empty() && !final) return;
  const std::string count = std::to_string(s.userMessages);
  if (std::string title = generateTitle(s.transcript, key); !title.empty()) {
    logSave(key, setAutoTitle(key, title, final ? 1 : 2), title, "model, after " + count + " user message(s)");
    return;
  }
  // The model gave nothing, so an existing provisional title is kept and not swapped for the
  // message text.
  if (!stored.title.empty()) return;
  std::string title = titleFromText(firstUserMessage(key));
  if (title.empty()) title = titleFromText(userLine(message).substance);
  if (title.empty()) return;
  // Saved as provisional even when the substance is enough for a final title, so a later turn can
  // ask the model again.
  logSave(key, setAutoTitle(key, title, 2), title, "provisional, after " + count + " user message(s)");
}

// Reads all keys before the first model call, newest conversations first, so that no query stays
// open during slow calls.
void backfillSessionTitles(const Context& ctx) {
  if (!agentDB() || !namingAgent()) return;
  if (!sleepFor(ctx, std::chrono::milliseconds(gBackfillFirstMs.load()))) return;
  auto db = agentDB();
  if (!db) return;
  std::vector<std::string> keys;
  if (auto rows = db->query(ctx,
                            "SELECT c.session_key FROM conversations c LEFT JOIN session_meta m ON "
                            "m.session_key=c.session_key WHERE c.session_key LIKE 'webui:%' AND COALESCE(m.title,'')='' "
                            "GROUP BY c.session_key ORDER BY MAX(c.id) DESC LIMIT 60")) {
    while (rows->next()) {
      std::string key;
      if (rows->scan(key)) keys.push_back(std::move(key));
    }
  }
  int named = 0;
  for (const std::string& key : keys) {
    if (ctx.done()) break;
    // A turn may have named the conversation since the list was read; looking again saves the
    // model call.
    std::string now;
    (void)db->queryRow(Context::background(), "SELECT COALESCE(title,'') FROM session_meta WHERE session_key=?",
                       dbArgs(key), now);
    if (!now.empty()) continue;
    const SessionSubstance s = sessionSubstance(key);
    if (!s.hasUser) continue;
    std::string title = generateTitle(s.transcript, key);
    int source = finalBy(s) ? 1 : 2;
    if (title.empty()) {
      title = titleFromText(firstUserMessage(key));
      source = 2;
    }
    if (title.empty()) continue;
    auto saved = setAutoTitle(key, title, source);
    if (!saved) {
      KLOG("[session-title] {}: save failed: {}", key, saved.error().text());
    } else if (*saved) {
      ++named;
      KLOG("[session-title] backfill {} → {}", key, quote(title));
    }
    // The pause follows a save attempt only; conversations skipped above go by without one.
    if (!sleepFor(ctx, std::chrono::milliseconds(gBackfillBetweenMs.load()))) break;
  }
  if (named > 0) KLOG("[session-title] backfill named {} untitled conversation(s)", named);
}

void setBackfillPausesForTesting(std::chrono::milliseconds first, std::chrono::milliseconds between) {
  gBackfillFirstMs = first.count();
  gBackfillBetweenMs = between.count();
}

}  // namespace kelto
