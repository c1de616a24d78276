#include "turns/execution_history.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/manager_link.hpp"
#include "turns/credential_masks.hpp"
#include "turns/internal/history_testing.hpp"

namespace kelto {

namespace {

using nlohmann::json;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kInputStringLimit = 12000;
constexpr size_t kInputLimit = 20000;
constexpr size_t kResultLimit = 32000;

constexpr std::string_view kShortenedMarker =
    "\n[... output shortened; inspect the original source for omitted detail ...]\n";
static_assert(kShortenedMarker.size() == 76);

constexpr std::string_view kNotSavedNote =
    "Execution started but its outcome was not saved. It may have run. Inspect current state before any "
    "retry.";

// Additional data of every sealed record; assembled at run time so the bytes do not sit in the
// binary as one string.
std::string executionLabel() {
  std::string label = "kelto";
  label += "-exec";
  label += "-hist";
  label += "-v1";
  return label;
}

std::mutex& keyMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::function<Status()>& keyFault() {
  static auto* fault = new std::function<Status()>;
  return *fault;
}

struct InFlight {
  std::mutex mu;
  std::unordered_set<std::int64_t> ids;
};

InFlight& inFlight() {
  static auto* set = new InFlight;
  return *set;
}

std::atomic<std::shared_ptr<const ExecutionWorkHooks>>& workHooks() {
  static auto* hooks = new std::atomic<std::shared_ptr<const ExecutionWorkHooks>>(
      std::make_shared<const ExecutionWorkHooks>());
  return *hooks;
}

constexpr ContextKey<std::int64_t> runningStepKey{"running-execution-step"};

Result<std::string> createKeyFile(const std::string& dir, const std::string& path) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  bool anyStep = false;
  auto asked = db->queryRow(Context::background(),
                            "SELECT EXISTS(SELECT 1 FROM conversation_tool_steps) OR "
                            "EXISTS(SELECT 1 FROM conversation_tool_steps_deleted)",
                            {}, anyStep);
  if (!asked) return failWrap("execution history key unavailable", asked.error());
  if (anyStep) return fail("execution history key is missing; restore it instead of replacing it");

  std::string key(kKeySize, '\0');
  randomBytes(std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()));
  // Written whole under a temporary name and then linked, so the key name never points at a
  // partial key, and a key another process linked first is never replaced.
  auto tmp = writeTempFile(dir, key, 0600);
  if (!tmp) return failWrap("execution history key unavailable", tmp.error());
  Status linked = keyFault() ? keyFault()() : Status{};
  if (linked) linked = publishByHardLink(*tmp, path);
  if (linked) return key;
  (void)removeFile(*tmp);  // best effort: a leftover temporary is removed at the next start
  if (!isExist(linked.error())) return failWrap("execution history key unavailable", linked.error());
  auto existing = readFile(path);
  if (!existing) return failWrap("execution history key unavailable", existing.error());
  return std::move(*existing);
}

// The key, read anew each time so that a restored file takes effect at once.
Result<std::string> executionKey(bool create) {
  std::lock_guard lk(keyMutex());
  const std::string dir = config()->dataDir;
  const std::string path = dir + "/" + std::string(kExecutionKeyFile);
  auto read = readFile(path);
  std::string key;
  if (read) {
    key = std::move(*read);
  } else if (create && isNotExist(read.error())) {
    key = TRY(createKeyFile(dir, path));
  } else {
    return failWrap("execution history key unavailable", read.error());
  }
  if (key.size() != kKeySize) return fail("execution history key is invalid");
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> sealWithKey(const std::string& key, std::string_view plain) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  randomBytes(std::span(reinterpret_cast<uint8_t*>(out.data()), kNonceSize));
  const std::string label = executionLabel();
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(out)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) == 1;
  size_t written = 0;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(c.get(), bytes(out) + kNonceSize, &len, bytes(plain),
                           static_cast<int>(plain.size())) == 1;
    written = static_cast<size_t>(len);
  }
  ok = ok && EVP_EncryptFinal_ex(c.get(), bytes(out) + kNonceSize + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(out) + kNonceSize + plain.size()) ==
           1;
  if (!ok) return fail("cannot seal execution history");
  return out;
}

Result<std::string> openWithKey(const std::string& key, std::string_view data) {
  const std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view rest = data.substr(kNonceSize);
  if (rest.size() < kTagSize) return fail("cannot decrypt execution history");
  const std::string_view cipher = rest.substr(0, rest.size() - kTagSize);
  std::string tag(rest.substr(cipher.size()));
  std::string plain(cipher.size(), '\0');
  const std::string label = executionLabel();
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, bytes(label), static_cast<int>(label.size())) == 1;
  size_t written = 0;
  if (ok && !cipher.empty()) {
    ok = EVP_DecryptUpdate(c.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) == 1;
    written = static_cast<size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1 &&
       EVP_DecryptFinal_ex(c.get(), bytes(plain) + written, &len) == 1;
  if (!ok) return fail("cannot decrypt execution history");
  return plain;
}

nlohmann::ordered_json replayJSON(const ProviderReasoningReplay& r) {
  return nlohmann::ordered_json{
      {"endpoint", r.endpoint}, {"route", r.route}, {"model", r.model}, {"content", r.content}};
}

// ---- Redaction ----

// Credential prefixes: knowledge-base tokens (kbt_), knowledge MCP keys (keltokbm_), model-service
// keys (plb_), cloud-manager tokens (kmgrt_), template update codes (ktu_), hub tokens (khub_), and the
// published forms of OpenAI project keys and Anthropic API keys. A model-service request id is plb_req_
// followed by 32 lower-case hex digits and is no secret.
constexpr std::string_view kRequestIDPrefix = "plb_req_";

const RE2& privateKeyPattern() {
  static const auto* re =
      new RE2(R"((?s)-----BEGIN [^-\n]*PRIVATE KEY-----.*?(?:-----END [^-\n]*PRIVATE KEY-----|\z))");
  return *re;
}

const RE2& tokenPattern() {
  static const auto* re =
      new RE2(R"(\b(?:kbt_|keltokbm_|plb_|kmgrt_|ktu_|khub_|sk-proj-|sk-ant-)[A-Za-z0-9_-]{12,})");
  return *re;
}

const RE2& assignmentPattern() {
  static const auto* re = new RE2(
      R"((?i)(authorization\s*[:=]\s*(?:bearer|basic)\s+|(?:password|passwd|secret|api[_-]?key|access[_-]?token)\s*[:=]\s*["']?)[^\s"'&,;]+)");
  return *re;
}

bool isRequestID(std::string_view m) {
  if (m.size() != 40 || !m.starts_with(kRequestIDPrefix)) return false;
  return std::all_of(m.begin() + kRequestIDPrefix.size(), m.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string maskTokens(std::string_view text) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && tokenPattern().Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    const std::string_view m(match.data(), match.size());
    out.append(isRequestID(m) ? m : std::string_view("[TOKEN REDACTED]"));
    pos = at + m.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool redactedMember(std::string_view name) {
  const std::string lower = toLowerASCII(name);
  for (std::string_view part : {"password", "secret", "token"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (std::string_view whole : {"authorization", "cookie", "api_key", "private_key", "value"}) {
    if (lower == whole) return true;
  }
  return false;
}

void makeSafe(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (redactedMember(it.key())) {
        it.value() = "[REDACTED]";
      } else {
        makeSafe(it.value());
      }
    }
  } else if (v.is_array()) {
    for (json& e : v) makeSafe(e);
  } else if (v.is_string()) {
    v = boundExecutionText(redactExecutionText(v.get_ref<const std::string&>()), kInputStringLimit);
  }
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string maskCredentialTokens(std::string_view text) { return maskTokens(text); }

std::string executionHistoryLabel() { return executionLabel(); }

void setExecutionKeyFaultForTesting(std::function<Status()> fault) {
  std::lock_guard lk(keyMutex());
  keyFault() = std::move(fault);
}

Result<std::string> sealExecution(const ProviderReasoningReplay* replay, const json& input,
                                  std::string_view result) {
  const std::string key = TRY(executionKey(true));
  // Written by hand to keep the key order of the record.
  std::string payload = "{";
  if (replay) payload += "\"provider_replay\":" + dumpJSON(replayJSON(*replay)) + ",";
  payload += "\"input\":" + dumpJSON(input) + ",\"result\":" + dumpJSON(json(std::string(result))) + "}";
  const std::string sealed = TRY(sealWithKey(key, payload));
  return base64Encode(sealed);
}

Result<OpenedExecution> openExecution(std::string_view sealed) {
  const std::string key = TRY(executionKey(false));
  auto data = base64Decode(sealed);
  if (!data || data->size() < kNonceSize) return fail("invalid execution history record");
  const std::string plain = TRY(openWithKey(key, *data));
  const json payload = TRY(parseJSON(plain));
  if (!payload.is_object()) return fail("invalid execution history payload");
  OpenedExecution out;
  if (auto it = payload.find("input"); it != payload.end()) out.input = *it;
  TRY(readField(payload, "result", out.result));
  if (auto it = payload.find("provider_replay"); it != payload.end() && it->is_object()) {
    ProviderReasoningReplay r;
    TRY(readField(*it, "endpoint", r.endpoint));
    TRY(readField(*it, "route", r.route));
    TRY(readField(*it, "model", r.model));
    TRY(readField(*it, "content", r.content));
    out.providerReplay = std::make_shared<const ProviderReasoningReplay>(std::move(r));
  }
  return out;
}

std::string redactPrivateKeyBlocks(std::string_view text) {
  std::string out(text);
  // Most texts hold no key: the pattern runs only where one may begin.
  if (out.find("-----BEGIN ") != std::string::npos)
    RE2::GlobalReplace(&out, privateKeyPattern(), "[PRIVATE KEY REDACTED]");
  return out;
}

std::string redactExecutionText(std::string_view text) {
  std::string out = maskTokens(redactPrivateKeyBlocks(text));
  RE2::GlobalReplace(&out, assignmentPattern(), "\\1[REDACTED]");
  return maskConfiguredSecrets(out, *config());
}

std::string boundExecutionText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit < 92) return "[omitted]";
  size_t head = (3 * limit - 228) / 4;
  while (head > 0 && isContinuation(text[head])) --head;
  size_t tail = text.size() - (limit - 76) / 4;
  while (tail < text.size() && isContinuation(text[tail])) ++tail;
  std::string out(text.substr(0, head));
  out += kShortenedMarker;
  out += text.substr(tail);
  return out;
}

json safeExecutionInput(std::string_view rawInput) {
  auto parsed = parseJSON(rawInput);
  if (!parsed) return json{{"history", "invalid input omitted"}};
  json v = std::move(*parsed);
  makeSafe(v);
  if (dumpJSON(v).size() > kInputLimit) return json{{"history", "oversized input omitted"}};
  return v;
}

Result<std::int64_t> startExecutionStep(const Context& ctx, const std::string& session,
                                        std::int64_t anchorRowID, const std::string& tool,
                                        std::string_view rawInput, const ProviderReasoningReplay* replay) {
  const std::string sealed = TRY(sealExecution(replay, safeExecutionInput(rawInput), ""));
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  DBTx tx = TRY(db->begin(ctx));
  auto inserted = TRY(tx.exec(ctx,
                              "INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload)\n"
                              " SELECT id,?,'pending',? FROM conversations WHERE id=? AND session_key=?",
                              dbArgs(tool, sealed, anchorRowID, session)));
  if (inserted.rowsAffected == 0) return fail("request is no longer in conversation history");
  const std::int64_t id = inserted.lastInsertID;
  const auto hooks = workHooks().load();
  if (hooks->recordWorkExecution) TRY(hooks->recordWorkExecution(tx, ctx, session, id));
  TRY(tx.commit());
  return id;
}

Result<std::int64_t> startLiveExecutionStep(const Context& ctx, const std::string& session,
                                            std::int64_t anchorRowID, const std::string& tool,
                                            std::string_view rawInput,
                                            const ProviderReasoningReplay* replay) {
  InFlight& f = inFlight();
  std::lock_guard lk(f.mu);
  const std::int64_t id = TRY(startExecutionStep(ctx, session, anchorRowID, tool, rawInput, replay));
  f.ids.insert(id);
  return id;
}

void releaseLiveExecutionStep(std::int64_t stepID) {
  InFlight& f = inFlight();
  std::lock_guard lk(f.mu);
  f.ids.erase(stepID);
}

Context toolFinishContext(const Context& ctx) {
  return withTimeout(withoutCancel(ctx), kToolFinishTimeout).ctx;
}

Status finishExecutionStep(const Context& turnCtx, std::int64_t stepID, const std::string& tool,
                           std::string_view rawInput, const std::string& status, std::string_view result) {
  const Context ctx = toolFinishContext(turnCtx);
  struct Release {
    std::int64_t id;
    ~Release() { releaseLiveExecutionStep(id); }
  } release{stepID};

  std::string stored;
  if (tool.starts_with("vault_")) {
    stored = "[Vault contents are not retained. Retrieve the named secret from the vault again if needed.]";
  } else if (tool == "execution_history") {
    stored =
        "[History lookup completed. Use execution_history with these arguments to retrieve the original "
        "steps; "
        "recursive copies are not retained.]";
  } else {
    stored = boundExecutionText(redactExecutionText(result), kResultLimit);
  }
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::string payload;
  TRY(db->queryRow(ctx, "SELECT payload FROM conversation_tool_steps WHERE id=?", dbArgs(stepID), payload));
  const OpenedExecution opened = TRY(openExecution(payload));
  const std::string sealed =
      TRY(sealExecution(opened.providerReplay.get(), safeExecutionInput(rawInput), stored));
  auto updated = TRY(db->exec(ctx, "UPDATE conversation_tool_steps SET status=?,payload=? WHERE id=?",
                              dbArgs(status, sealed, stepID)));
  if (updated.rowsAffected == 0) return fail("execution history record no longer exists");
  return {};
}

// GCC 12 at -O3 sees the argument variants moved into the vector as maybe uninitialized (a false
// -Wmaybe-uninitialized in the inlined variant copy).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::vector<ExecutionStep>> loadExecutionSteps(const Context& ctx, const std::string& session,
                                                      std::int64_t beforeID, int limit,
                                                      bool includeArchived) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // Every turn asks for its conversation's newest steps, and a conversation that never used a
  // tool has none: the join walks all of its rows to find that out.
  static auto* withoutSteps = new AbsentRows(RowTable::toolSteps);
  const bool newest = beforeID <= 0 && !includeArchived;
  if (newest && withoutSteps->absent(*db, session)) return std::vector<ExecutionStep>{};
  const AbsentRows::Ticket ticket = withoutSteps->ticket(*db);
  const std::string live =
      "SELECT s.id,s.message_id,s.tool_name,s.status,s.created_at,s.payload FROM conversation_tool_steps s "
      "JOIN conversations c ON c.id=s.message_id WHERE c.session_key=?";
  std::string sql = live;
  DBArgs args = dbArgs(session);
  if (includeArchived) {
    sql = "SELECT s.id,s.message_id,s.tool_name,s.status,s.created_at,s.payload FROM (" + live +
          " UNION ALL SELECT id,message_id,tool_name,status,created_at,payload FROM "
          "conversation_tool_steps_deleted WHERE session_key=?) s WHERE 1=1";
    args.push_back(session);
  }
  if (beforeID > 0) {
    sql += " AND s.id < ?";
    args.push_back(beforeID);
  }
  sql += " ORDER BY s.id DESC LIMIT ?";
  args.emplace_back(static_cast<std::int64_t>(limit));

  struct Row {
    ExecutionStep step;
    std::string payload;
  };
  std::vector<Row> rows;
  {
    DBRows r = TRY(db->query(ctx, sql, args));
    while (r.next()) {
      Row row;
      TRY(r.scan(row.step.id, row.step.messageID, row.step.tool, row.step.status, row.step.createdAt,
                 row.payload));
      rows.push_back(std::move(row));
    }
    TRY(r.err());
  }
  if (newest && rows.empty()) withoutSteps->noteAbsent(ticket, session);
  std::vector<ExecutionStep> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    OpenedExecution opened = TRY(openExecution(row.payload));
    ExecutionStep& s = row.step;
    s.providerReplay = std::move(opened.providerReplay);
    s.input = std::move(opened.input);
    s.result = std::move(opened.result);
    if (s.status == "pending" || s.status == "unknown") {
      s.status = "unknown";
      s.result = std::string(trimSpace(std::string(kNotSavedNote) + "\n" + s.result));
    }
    out.push_back(std::move(s));
  }
  return out;
}
#pragma GCC diagnostic pop

std::unique_lock<std::mutex> lockInFlightSteps() { return std::unique_lock(inFlight().mu); }

bool stepInFlightLocked(std::int64_t stepID) { return inFlight().ids.contains(stepID); }

std::vector<std::int64_t> interruptedWorkExecutions(std::int64_t workID) {
  InFlight& f = inFlight();
  std::lock_guard lk(f.mu);
  const auto hooks = workHooks().load();
  if (!hooks->unresolvedWorkExecutions) return {};
  std::vector<std::int64_t> ids = hooks->unresolvedWorkExecutions(workID);
  std::erase_if(ids, [&](std::int64_t id) { return f.ids.contains(id); });
  return ids;
}

Context withRunningExecutionStep(const Context& ctx, std::int64_t stepID) {
  return withValue(ctx, runningStepKey, stepID);
}

std::int64_t runningExecutionStep(const Context& ctx) {
  const std::int64_t* id = ctx.value(runningStepKey);
  return id ? *id : 0;
}

void setExecutionWorkHooks(ExecutionWorkHooks hooks) {
  workHooks().store(std::make_shared<const ExecutionWorkHooks>(std::move(hooks)));
}

}  // namespace kelto
