// Contextual memory indexing: segmentation, the per-conversation indexing and the pass.
#include "knowledge/context_memory_index.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "models/message.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Turns stored conversations into embedded passages in PostgreSQL. A pass picks the sessions that
// are due, and for each one reads a consistent snapshot, cuts its messages into segments and
// embeds only those whose hash differs from the stored one. Each segment is saved in its own
// transaction, so an interrupted session keeps its progress. The session is marked as indexed only
// after all its segments are in place. Every save checks that the revision is still the one in the
// snapshot; other failures are recorded with a growing retry delay.
constexpr size_t kSegmentMessages = 50;
constexpr size_t kSegmentBytes = 22000;
constexpr auto kSegmentGap = 4h;
constexpr size_t kChunkBytes = 1800;
constexpr size_t kTitleChars = 240;
constexpr size_t kExcerptChars = 500;
constexpr int kPassSessions = 5;
constexpr int kEmbedsPerSession = 4;
constexpr double kMinRetrySeconds = 30;
// Part of every segment hash: a new value makes all stored hashes differ, so every segment is
// embedded again.
constexpr std::string_view kHashVersion = "context-4-1024-v1";
constexpr std::string_view kSummaryPrefix = "[CONVERSATION SUMMARY]";

// Covers whatever affects the stored passage, including the header, which quotes the passage
// before it. A changed ending in one segment therefore also renews the next one. The ordered JSON
// keeps fields as written here, so reordering them changes every hash.
std::string segmentHash(const ContextSegment& seg) {
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const ContextChunk& c : seg.chunks) chunks.push_back({{"Text", c.text}, {"First", c.first}, {"Last", c.last}});
  nlohmann::ordered_json doc = {{"Version", kHashVersion},
                                {"Header", seg.header},
                                {"Chunks", chunks},
                                {"PreviousFirst", seg.previousFirst},
                                {"PreviousLast", seg.previousLast}};
  return sha256Hex(doc.dump());
}

// Takes messages through add() in order, then finish() once. messages_ and bytes_ describe the
// open segment and are reset with it, while previous_ and counter_ run on across segments.
class Segmenter {
 public:
  // Redacts before cutting, because a cut could leave a fragment that redaction no longer
  // recognises.
  explicit Segmenter(std::string_view title) {
    title_ = contextCut(redactExecutionText(title), kTitleChars);
  }

  void add(const ContextSource& src) {
    const auto at = contextTime(src.created);
    // The 51st message starts a new segment, and so does one sent four hours or more after the
    // last: 09:00 followed by 13:00 splits. The gap is tested only when both times could be read.
    if (messages_ >= kSegmentMessages || (previous_ && at && *at - *previous_ >= kSegmentGap)) close();
    for (const std::string& part : contextTextParts(src.text)) {
      const std::string line = fmt::format("[{}] {}: {}", src.created, src.role, part);
      // Checked for each part, so one long message can be spread over several segments.
      if (bytes_ + line.size() > kSegmentBytes) close();
      if (open_.chunks.empty()) {
        // The first message's id plus a running number, such as "7:0" and then "60:1". The number
        // keeps keys distinct when one long message opens two segments.
        open_.key = fmt::format("{}:{}", src.id, counter_++);
        open_.started = src.created;
      }
      open_.ended = src.created;
      // The strict comparison leaves room for the newline: 1000 bytes plus a line of 799 makes
      // exactly 1800, while a line of 800 opens a new chunk.
      if (!open_.chunks.empty() && open_.chunks.back().text.size() + line.size() < kChunkBytes) {
        open_.chunks.back().text += '\n';
        open_.chunks.back().text += line;
        open_.chunks.back().last = src.id;
      } else {
        open_.chunks.push_back({line, src.id, src.id});
      }
      bytes_ += line.size();
    }
    ++messages_;
    // An unreadable time clears the previous one, so the next message is not tested for a gap
    // either.
    previous_ = at;
  }

  std::vector<ContextSegment> finish() {
    close();
    return std::move(out_);
  }

 private:
  // Does nothing but reset the counters when no chunk is open, so it can be called at any point.
  void close() {
    if (!open_.chunks.empty()) {
      ContextSegment seg = std::move(open_);
      seg.header = fmt::format("Conversation: {}\nTime: {} — {}", title_, seg.started, seg.ended);
      // Has to run before the push below, while out_.back() is still the preceding segment. That
      // one has at least one chunk, because empty segments are not pushed.
      if (!out_.empty()) {
        const ContextChunk& prev = out_.back().chunks.back();
        seg.previousFirst = prev.first;
        seg.previousLast = prev.last;
        seg.header += "\nPrevious passage (excerpt): " + contextCut(prev.text, kExcerptChars);
      }
      // The header is embedded as a single text, so an oversized one is cut to its first part.
      if (seg.header.size() > kChunkBytes) seg.header = contextTextParts(seg.header).front();
      // Comes last because the hash must cover the final header and the link to the previous
      // passage.
      seg.hash = segmentHash(seg);
      out_.push_back(std::move(seg));
    }
    open_ = ContextSegment{};
    messages_ = 0;
    bytes_ = 0;
  }

  std::string title_;
  ContextSegment open_;
  size_t messages_ = 0;
  size_t bytes_ = 0;
  std::optional<std::chrono::system_clock::time_point> previous_;
  int counter_ = 0;
  std::vector<ContextSegment> out_;
};

// Builds a PostgreSQL array literal such as {"7:0","60:1"}. Quotes and backslashes are escaped so
// that an item cannot end its own string; an empty list gives {}.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Reads the configuration on each call, so switching the feature off stops a running pass at its
// next check.
bool switchedOff() { return !config()->postgresContextMemory; }

struct Snapshot {
  std::int64_t revision = 0;
  std::string title;
  std::vector<ContextSource> sources;
  std::map<std::string, std::string> hashes;
};

// Repeatable read makes all the queries see the same state. Otherwise a message arriving between
// them could be indexed under a revision that does not include it.
Result<Snapshot> readSnapshot(const Context& ctx, DBDriverConn& c, const std::string& session) {
  Snapshot snap;
  PgTx tx = TRY(PgTx::begin(ctx, c, DBTxOptions{.readOnly = true, .isolation = DBIsolation::repeatableRead}));
  auto head = TRY(pgRow(ctx, c,
                        "SELECT s.revision,COALESCE(m.title,'') FROM context_memory_sessions s JOIN session_meta m "
                        "USING(session_key) WHERE s.session_key=$1",
                        dbArgs(session)));
  // The join also leaves no row when the session has no session_meta entry; the pass skips such a
  // session without a retry.
  if (!head) return fail(errNoRows());
  snap.revision = pgInt((*head)[0]);
  snap.title = pgText((*head)[1]);
  for (const PgRow& r : TRY(pgRows(ctx, c,
                                   "SELECT id,role,content,created_at FROM context_memory_source WHERE session_key=$1 "
                                   "ORDER BY id",
                                   dbArgs(session)))) {
    ContextSource src{pgInt(r[0]), pgText(r[1]), contextSourceText(pgText(r[1]), pgText(r[2])), pgText(r[3])};
    if (!src.text.empty()) snap.sources.push_back(std::move(src));
  }
  for (const PgRow& r : TRY(pgRows(ctx, c, "SELECT segment_key,content_hash FROM context_memory_segments WHERE session_key=$1",
                                   dbArgs(session)))) {
    snap.hashes[pgText(r[0])] = pgText(r[1]);
  }
  TRY(tx.commit());
  return snap;
}

// Expects one vector more than the segment has chunks, the header's being first.
Status storeSegment(const Context& ctx, DBDriverConn& c, const std::string& session, std::int64_t revision,
                    const ContextSegment& seg, const std::vector<std::vector<float>>& vectors) {
  PgTx tx = TRY(PgTx::begin(ctx, c));
  // The row lock holds the revision still until the commit, so text from an outdated snapshot is
  // not stored.
  auto now = TRY(pgRow(ctx, c, "SELECT revision FROM context_memory_sessions WHERE session_key=$1 FOR UPDATE",
                       dbArgs(session)));
  if (!now || pgInt((*now)[0]) != revision) return fail(errContextSourceChanged());
  // The key may already exist with an older hash, so the old row makes way for the new one.
  TRY(pgExec(ctx, c, "DELETE FROM context_memory_segments WHERE session_key=$1 AND segment_key=$2",
             dbArgs(session, seg.key)));
  TRY(pgExec(ctx, c,
             "INSERT INTO context_memory_segments(session_key,segment_key,content_hash,header,started_at,ended_at,"
             "previous_first,previous_last) VALUES($1,$2,$3,$4,$5,$6,$7,$8)",
             dbArgs(session, seg.key, seg.hash, seg.header, seg.started, seg.ended, seg.previousFirst, seg.previousLast)));
  const std::string insert = "INSERT INTO context_memory_chunks(session_key,segment_key,ordinal,first_id,last_id,content,"
                             "embedding) VALUES($1,$2,$3,$4,$5,$6,$7::" +
                             contextMemoryVectorSchema() + ".halfvec)";
  for (size_t i = 0; i < seg.chunks.size(); ++i) {
    const ContextChunk& ch = seg.chunks[i];
    // Vector 0 is the header's: it gives the chunks their context and is not stored.
    TRY(pgExec(ctx, c, insert,
               dbArgs(session, seg.key, static_cast<std::int64_t>(i), ch.first, ch.last, ch.text,
                      contextVector(vectors[i + 1]))));
  }
  return tx.commit();
}

Status finishSession(const Context& ctx, DBDriverConn& c, const std::string& session, std::int64_t revision,
                     const std::vector<ContextSegment>& segments) {
  PgTx tx = TRY(PgTx::begin(ctx, c));
  // Matching on the revision makes the update its own check: no row touched means that the
  // conversation changed or went away since the snapshot.
  const std::int64_t marked = TRY(pgExec(ctx, c,
                                         "UPDATE context_memory_sessions SET indexed_revision=revision,changes=0,attempts=0,"
                                         "last_error='',indexed_at=now(),next_attempt=now() WHERE session_key=$1 AND "
                                         "revision=$2",
                                         dbArgs(session, revision)));
  if (marked == 0) return fail(errContextSourceChanged());
  std::vector<std::string> keys;
  for (const ContextSegment& s : segments) keys.push_back(s.key);
  // Removes segments whose key the current text no longer produces. With no segments at all the
  // array is {}, nothing matches it and every stored segment of the session goes.
  TRY(pgExec(ctx, c, "DELETE FROM context_memory_segments WHERE session_key=$1 AND NOT(segment_key=ANY($2::text[]))",
             dbArgs(session, textArray(keys))));
  return tx.commit();
}

Status recordRetry(const Context& ctx, const std::string& session, const Error& err) {
  std::string text = "Contextual index could not be updated; retry scheduled";
  double delay = kMinRetrySeconds;
  // Only an embedding error's own text is stored, and it may ask for a longer wait; any other
  // error leaves the general message.
  if (const auto* e = errorAs<ContextEmbeddingError>(err)) {
    text = e->text();
    delay = std::max(delay, static_cast<double>(e->retryAfter.count()));
  }
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    // The right-hand sides see attempts before the increment, so the waits are 30, 60, 120 and 240
    // seconds, then 900 each time. The error's delay wins when longer: 100 seconds replaces 30 or
    // 60, but not 120.
    TRY(pgExec(ctx, pg.conn,
               "UPDATE context_memory_sessions SET attempts=attempts+1,last_error=$2,next_attempt=now()+make_interval("
               "secs=>GREATEST($3::float8,CASE WHEN attempts>=4 THEN 900 ELSE 30*power(2,attempts) END)) WHERE "
               "session_key=$1",
               dbArgs(session, text, delay)));
    return {};
  });
}

}  // namespace

// Counts characters, not bytes, so a multi-byte character is not split. The ellipsis comes on top
// of the limit.
std::string contextCut(std::string_view text, size_t chars) {
  if (runeCount(text) <= chars) return std::string(text);
  return truncateRunes(text, chars) + "…";
}

// A single shared object that callers recognise with errorIs. It is never deleted, so the
// reference stays valid until the process ends.
const Error& errContextSourceChanged() {
  static const Error* e = new Error("source changed during indexing");
  return *e;
}

// An empty result means that the message is not indexed.
std::string contextSourceText(std::string_view role, std::string_view content) {
  if (role != "user" && role != "assistant") return {};
  std::string text(trimSpace(content));
  // Content may be a JSON list of blocks, of which only the text ones are kept. If it does not
  // parse, as with "[note] call back", it stays as plain text.
  if (text.starts_with('[')) {
    auto parsed = parseOrderedJSON(text);
    if (parsed && parsed->is_array()) {
      if (auto blocks = contentBlocksFromJSON(*parsed)) {
        std::vector<std::string> texts;
        for (const ContentBlock& b : *blocks) {
          if (b.type == "text") texts.push_back(b.text);
        }
        text = std::string(trimSpace(join(texts, "\n")));
      }
    }
  }
  // Tested after the blocks are unpacked, so a summary stored inside a text block is left out too.
  if (text.starts_with(kSummaryPrefix)) return {};
  return redactExecutionText(text);
}

std::optional<std::chrono::system_clock::time_point> contextTime(std::string_view text) {
  if (auto t = parseRFC3339(text)) return *t;
  const std::string s(text);
  std::tm tm{};
  char rest = 0;
  // The trailing %c detects leftovers: "2026-03-01 10:30:00" fills six fields and passes, while
  // any further character fills a seventh and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &rest) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<ContextSegment> contextSegments(std::string_view title, const std::vector<ContextSource>& sources) {
  Segmenter seg(title);
  for (const ContextSource& src : sources) {
    if (!src.text.empty()) seg.add(src);
  }
  return seg.finish();
}

// A success does not mean that the session is complete: the early returns below skip
// finishSession, which leaves it pending for a later pass.
IndexPass contextMemoryIndexSession(const Context& ctx, const std::string& session) {
  IndexPass out;
  if (Status st = ensureContextMemory(ctx); !st) return {0, st};
  out.status = contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    Snapshot snap = TRY(readSnapshot(ctx, pg.conn, session));
    const std::vector<ContextSegment> segments = contextSegments(snap.title, snap.sources);
    int embedded = 0;
    for (const ContextSegment& seg : segments) {
      if (switchedOff()) return {};
      // Unchanged segments do not use up the limit. Ten new ones therefore take three passes,
      // storing 4, 4 and 2, and the last pass marks the session.
      if (auto it = snap.hashes.find(seg.key); it != snap.hashes.end() && it->second == seg.hash) continue;
      // The rest waits for a later pass; the conversation stays pending.
      if (embedded == kEmbedsPerSession) return {};
      // The header goes first, which is why storeSegment reads the chunks' vectors from index 1.
      std::vector<std::string> texts{seg.header};
      for (const ContextChunk& ch : seg.chunks) texts.push_back(ch.text);
      // No transaction is open during this call, so the conversation may change meanwhile;
      // storeSegment catches that by its revision check.
      auto vectors = TRY(contextualEmbed(ctx, config()->openaiCompatKey, texts, "document"));
      ++embedded;
      TRY(storeSegment(ctx, pg.conn, session, snap.revision, seg, vectors));
      out.stored += static_cast<std::int64_t>(seg.chunks.size());
    }
    return finishSession(ctx, pg.conn, session, snap.revision, segments);
  });
  return out;
}

IndexPass contextMemoryIndexOnce(const Context& ctx) {
  IndexPass out;
  if (Status st = ensureContextMemory(ctx); !st) return {0, st};
  std::vector<std::string> due;
  out.status = contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    // Ten changes make a session due at once, fewer only after a quiet minute, so an active
    // conversation is not embedded again after every message.
    for (const PgRow& r : TRY(pgRows(ctx, pg.conn,
                                     fmt::format("SELECT session_key FROM context_memory_sessions WHERE "
                                                 "revision<>indexed_revision AND next_attempt<=now() AND (changes>=10 OR "
                                                 "changed_at<now()-interval '1 minute') ORDER BY next_attempt,changed_at "
                                                 "LIMIT {}",
                                                 kPassSessions)))) {
      due.push_back(pgText(r[0]));
    }
    return {};
  });
  if (!out.status) return out;
  // The keys were copied out first, so the query's callback has ended before each session starts
  // its own.
  for (const std::string& session : due) {
    if (switchedOff()) break;
    IndexPass one = contextMemoryIndexSession(ctx, session);
    out.stored += one.stored;
    if (one.status) continue;
    const Error& err = one.status.error();
    // A changed or vanished conversation is no failure: it gets no error and no delay, and a later
    // pass picks it up if it is still due.
    if (errorIs(err, errContextSourceChanged()) || errorIs(err, errNoRows())) continue;
    // Checked before the retry is recorded, so a cancelled pass does not count as a failed attempt
    // of the session.
    if (ctx.done()) {
      out.status = fail(ctx.err().value_or(errCanceled()));
      break;
    }
    // Without a saved delay the session would stay due straight away, so the pass stops here and
    // reports the problem.
    if (!recordRetry(ctx, session, err)) {
      out.status = fail("Could not save contextual memory retry state; check PostgreSQL connectivity");
      break;
    }
  }
  if (out.stored > 0) KLOG("[memory] indexed {} contextual chunks", out.stored);
  return out;
}

}  // namespace kelto
