// Storage of the conversation session ids sent to Plimbo.
#include "models/plimbo_session.hpp"

#include "base/crypto.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "models/model_errors.hpp"

namespace kelto {
namespace {

constexpr size_t kMaxSessionIDBytes = 256;

Error identityError(std::string_view what) {
  return Error::wrapping(errPlimboConversationIdentity().text() + ": " + std::string(what),
                         errPlimboConversationIdentity());
}

// A web UI conversation keeps its own UUID as its id, so the service sees the same id the page
// shows; every other conversation gets a random one.
std::string newSessionID(std::string_view key) {
  // The longer prefix must come first: "webui:tpl_" keys also start with "webui:", and the break
  // after the first match would leave "tpl_..." to the UUID parser. A remainder that is no UUID
  // falls through to a random id.
  for (std::string_view prefix : {"webui:tpl_", "webui:"}) {
    if (!key.starts_with(prefix)) continue;
    if (auto id = parseUUID(key.substr(prefix.size()))) return formatUUID(*id);
    break;
  }
  return uuidV4();
}

// A missing row is an empty optional, not an error, so storedOrNewID can tell "create one" from a
// database failure.
Result<std::optional<std::string>> readSessionID(Database& db, const Context& ctx, std::string_view key) {
  std::string id;
  auto st = db.queryRow(ctx, "SELECT session_id FROM conversation_affinity WHERE session_key=?",
                        dbArgs(std::string(key)), id);
  if (st) return std::optional<std::string>(std::move(id));
  if (errorIs(st.error(), errNoRows())) return std::optional<std::string>();
  return fail(st.error());
}

Result<std::string> storedOrNewID(Database& db, const Context& ctx, std::string_view key) {
  if (auto id = TRY(readSessionID(db, ctx, key))) return *id;
  // Two first requests may race here: the loser's insert does nothing and both read the winner's.
  TRY(db.exec(ctx, "INSERT OR IGNORE INTO conversation_affinity (session_key, session_id) VALUES (?, ?)",
              dbArgs(std::string(key), newSessionID(key))));
  if (auto id = TRY(readSessionID(db, ctx, key))) return *id;
  // Reached only if the row is gone again between the insert and this read.
  return fail(errNoRows());
}

}  // namespace

Context withPlimboConversation(const Context& ctx, std::string key) {
  return withValue(ctx, plimboConversationKey,
                   PlimboConversationScope{std::move(key), sessionKeyFromCtx(ctx)});
}

std::string plimboConversation(const Context& ctx) {
  std::string current = sessionKeyFromCtx(ctx);
  // The scope lapses once the session key changes: set for "T" under "A", it yields "T" while the
  // key is "A", but "B" on a derived context whose key is "B".
  if (const auto* scope = ctx.value(plimboConversationKey); scope && scope->parent == current) {
    return scope->session;
  }
  return current;
}

Result<PreparedPlimboIdentity> preparePlimboIdentity(const Context& ctx) {
  std::string key = plimboConversation(ctx);
  // An id already on the context is reused only for the same conversation. It is not read from the
  // database again, so a context prepared before a rotation keeps sending the old id.
  if (const auto* have = ctx.value(plimboIdentityKey); have && have->session == key) {
    return PreparedPlimboIdentity{ctx, have->id};
  }
  std::string id = key.empty() ? uuidV4() : TRY(plimboConversationID(ctx, key));
  // The identity is recorded even for an empty key, so repeated requests on the returned context
  // share one random id.
  Context out = withValue(ctx, plimboIdentityKey, PlimboIdentity{key, id});
  return PreparedPlimboIdentity{std::move(out), std::move(id)};
}

Result<std::string> plimboConversationID(const Context& ctx, std::string_view key) {
  auto db = agentDB();
  if (!db) return fail(identityError("conversation database unavailable"));
  auto id = storedOrNewID(*db, ctx, key);
  if (!id) return fail(identityError(id.error().text()));
  // Stored ids are checked on each read because they go into a header. A bad one is reported, not
  // replaced.
  if (!validPlimboSessionID(*id)) return fail(identityError("invalid saved ID; repair conversation storage"));
  return id;
}

bool validPlimboSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIDBytes) return false;
  for (char c : id) {
    // Bytes above 127 fail either way: they are negative where char is signed and exceed 126 where
    // it is not.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

Status rotatePlimboSessionsTx(const Context& ctx, DBTx& tx, std::string_view condition, const DBArgs& args) {
  // SQLite evaluates randomblob for each row, so every conversation gets a different id. Sixteen
  // bytes give 32 hex digits, which validPlimboSessionID accepts.
  std::string sql = "UPDATE conversation_affinity SET session_id=lower(hex(randomblob(16))) WHERE ";
  if (condition == "session_key=?" || condition == "1=1") {
    sql += condition;
  } else {
    // The condition becomes part of the SQL text and args fill only its placeholders, so their
    // number and order must match.
    sql += "session_key IN (SELECT session_key FROM conversations WHERE " + std::string(condition) + ")";
  }
  TRY(tx.exec(ctx, sql, args));
  return {};
}

Status ensurePlimboSessionSchema(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS conversation_affinity ("
              "session_key TEXT PRIMARY KEY, session_id TEXT NOT NULL)"));
  return {};
}

}  // namespace kelto
