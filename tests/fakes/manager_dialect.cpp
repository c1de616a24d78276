// The manager's gateway and failover routes for the fake server, with the failover signature check.
#include "fakes/manager_dialect.hpp"

#include <map>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/anthropic_dialect.hpp"

namespace kelto::testing::manager {

using nlohmann::json;

namespace {

// Gives s.size() when only blanks remain, so callers test the index before reading a character.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The text of one top-level member's value, as it stands in the object's text.
Result<std::string> rawMember(std::string_view text, std::string_view key) {
  // Signatures cover the bytes as sent, and parsing then printing again could change spacing or
  // order, so the value is cut out of the text. From {"a":1,"payload":{"x":2}} the key payload
  // yields {"x":2}. Each value is consumed whole, so a nested member of the same name is not
  // matched; of duplicates the first wins.
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return fail("body is not an object");
  ++i;
  while (true) {
    i = skipSpace(text, i);
    if (i < text.size() && text[i] == '}') return failf("no member {}", key);
    auto name = TRY(parseFirstJSONValue(text.substr(i)));
    if (!name.value.is_string()) return fail("member name is not a string");
    i = skipSpace(text, i + name.size);
    if (i >= text.size() || text[i] != ':') return fail("missing ':'");
    i = skipSpace(text, i + 1);
    auto value = TRY(parseFirstJSONValue(text.substr(i)));
    if (name.value.get<std::string>() == key) return std::string(text.substr(i, value.size));
    i = skipSpace(text, i + value.size);
    if (i < text.size() && text[i] == ',') ++i;
  }
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

ScriptedResponse refusal(int status, std::string_view message) {
  return jsonAnswer(status, {{"error", message}});
}

}  // namespace

ScriptedResponse checkinAnswer(const nlohmann::json& body) { return jsonAnswer(200, body); }

Responder echoAuthorization(int status) {
  return [status](const RecordedRequest& req) {
    return jsonAnswer(status, {{"error", "rejected"}, {"authorization", req.header("Authorization")}});
  };
}

ScriptedResponse standaloneAnswer() { return jsonAnswer(200, {{"status", "ok"}}); }

Responder requireBearer(std::string token, Responder next) {
  // The whole header must match, scheme spelling and single space included. `next` runs only after
  // a match, so a refused request uses up none of the answers of a sequence behind it.
  return [token = std::move(token), next = std::move(next)](const RecordedRequest& req) {
    if (req.header("Authorization") != "Bearer " + token) return refusal(401, "unauthorized");
    return next(req);
  };
}

Responder agentAPIRoute(std::string token, std::vector<ScriptedResponse> answers, int unavailable) {
  // The refusals come first: unavailable = 2 with answers A and B gives 503, 503, A, B. The count
  // must not be negative, since the cast to size_t would make it huge.
  std::vector<ScriptedResponse> all(static_cast<size_t>(unavailable), refusal(503, "manager restarting"));
  all.insert(all.end(), answers.begin(), answers.end());
  return requireBearer(std::move(token), sequence(std::move(all)));
}

ScriptedResponse resetAfterRead() { return ScriptedResponse{.closeWithoutAnswer = true}; }

ScriptedResponse gatewayAnswer(std::string_view text) {
  return anthropic::messageResponse(anthropic::messageJSON(text));
}

ScriptedResponse gatewayError(int status, std::string_view code, std::string_view message) {
  // The error type is derived from the status, while the code is passed through as the caller gave
  // it.
  return anthropic::errorResponse(status, anthropic::errorTypeFor(status), message, {.code = code});
}

Responder gitCredentialAnswer(std::string token, std::string_view username, std::string_view password) {
  // One key=value pair per line, the form git credential helpers speak. Nothing is escaped, so a
  // newline inside either value would start another line.
  ScriptedResponse lines{.body = fmt::format("username={}\npassword={}\n", username, password)};
  lines.header("Content-Type", "text/plain");
  return requireBearer(std::move(token), sequence({lines}));
}

ScriptedResponse projectReposAnswer(const nlohmann::json& repos, bool wrapped) {
  return jsonAnswer(200, wrapped ? json{{"repos", repos}} : repos);
}

json codeSearchHit(std::string_view file, int lineStart, int lineEnd, std::string_view content, double score,
                   std::string_view language) {
  return {{"chunk_id", fmt::format("{}:{}", file, lineStart)},
          {"file", file},
          {"language", language},
          {"line_start", lineStart},
          {"line_end", lineEnd},
          {"content", content},
          {"distance", 1 - score},
          {"score", score}};
}

ScriptedResponse codeSearchAnswer(std::string_view repo, std::string_view query, const json& hits, int chunkCount,
                                  int queryTokens) {
  // k is the number of hits given here, not a limit read from the request.
  return jsonAnswer(200, {{"repo", repo},
                          {"query", query},
                          {"k", hits.size()},
                          {"results", hits},
                          {"query_tokens", queryTokens},
                          {"query_chunk_count", chunkCount}});
}

FakeApprovals::FakeApprovals(FakeModelServer& server, std::int64_t agentID)
    : server_(server), base_(fmt::format("/api/agents/{}/approvals", agentID)) {
  // The handlers capture `this`, so the object must outlive the requests the server routes to it.
  // Agent 7 gets the base /api/agents/7/approvals.
  server_.route("POST", base_, [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    // A refused creation takes no number, so the ids handed out have no gaps.
    if (unavailable_ > 0) {
      --unavailable_;
      return refusal(503, "manager restarting");
    }
    return jsonAnswer(200, {{"id", fmt::format("ap-{}", nextID_++)}});
  });
  server_.route("GET", base_ + "/*", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    std::string status = "pending";
    // One list and one counter serve every approval id. With pending, approved the polls answer
    // pending, approved, approved and so on: the index stops at the last entry. An empty list
    // leaves the answer at pending.
    if (!statuses_.empty()) status = statuses_[std::min(polled_++, statuses_.size() - 1)];
    return jsonAnswer(200, {{"status", status}});
  });
  // The wildcard takes any POST below the base, so the suffix is checked here. Resolving changes
  // nothing in what the status polls answer; only `statuses` does.
  server_.route("POST", base_ + "/*", [](const RecordedRequest& req) {
    if (!req.path.ends_with("/resolve")) return refusal(404, "no such route");
    return jsonAnswer(200, {{"status", "ok"}});
  });
}

void FakeApprovals::statuses(std::vector<std::string> list) {
  std::lock_guard lk(mu_);
  statuses_ = std::move(list);
  // A new list starts at its first entry, however many polls came before.
  polled_ = 0;
}

void FakeApprovals::createUnavailable(int times) {
  std::lock_guard lk(mu_);
  unavailable_ = times;
}

std::string FakeApprovals::createPath() const { return base_; }
std::vector<RecordedRequest> FakeApprovals::created() const { return server_.requests("POST", base_); }
std::vector<RecordedRequest> FakeApprovals::statusPolls() const { return server_.requests("GET", base_ + "/*"); }
// The pattern does not ask for /resolve, so a POST that was answered 404 can be among these.
std::vector<RecordedRequest> FakeApprovals::resolutions() const { return server_.requests("POST", base_ + "/*"); }

// Keeps the payload twice: payload is its exact text, which the signature covers, and payloadJSON
// the parsed value, which the canonical check prints again. The first missing or undecodable field
// ends the parse with its error.
Result<FailoverRequest> parseFailoverRequest(std::string_view body) {
  json j = TRY(parseJSON(body));
  FailoverRequest out;
  std::string requestB64, signatureB64;
  TRY(readField(j, "agent_id", out.agentID));
  TRY(readField(j, "ai_request_body", requestB64));
  TRY(readField(j, "signature", signatureB64));
  out.payload = TRY(rawMember(body, "payload"));
  out.payloadJSON = j.value("payload", json());
  if (!out.payloadJSON.is_object()) return fail("payload is not an object");
  out.aiRequestBody = TRY(base64Decode(requestB64));
  out.signature = TRY(base64Decode(signatureB64));
  return out;
}

Result<std::string> ed25519PublicKeyFromOpenSSH(std::string_view line) {
  auto fields = split(trimSpace(line), " ");
  // Type and key are needed; a trailing comment, the usual third field, is ignored.
  if (fields.size() < 2 || fields[0] != "ssh-ed25519") return fail("not an ssh-ed25519 public key");
  std::string blob = TRY(base64Decode(fields[1]));
  // string "ssh-ed25519", string key: each with a 4-byte length.
  constexpr std::string_view kType = "ssh-ed25519";
  // 4 + 11 + 4 + 32 = 51 bytes, with the type name after the first length. Once this holds, the
  // last 32 bytes are the raw key.
  if (blob.size() != 4 + kType.size() + 4 + 32 || blob.substr(4, kType.size()) != kType) {
    return fail("unexpected public key blob");
  }
  return blob.substr(blob.size() - 32);
}

// Answers false for any failure, including a key of the wrong length, which leaves pkey null and
// stops the chain there. Ed25519 does its own hashing, so the digest argument is null and the
// message is passed in one call.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  PKeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A failed check leaves entries in this thread's OpenSSL error queue, where a later TLS call on
  // the thread could take them for its own.
  ERR_clear_error();
  return ok;
}

Responder verifyFailover(std::string publicKey, Responder next) {
  return [publicKey = std::move(publicKey), next = std::move(next)](const RecordedRequest& req) {
    auto parsed = parseFailoverRequest(req.body);
    if (!parsed) return refusal(400, parsed.error().text());
    // The text must equal marshalGoCompact's output byte for byte: one extra space is refused even
    // when the signature over it is right. This runs before the signature check, so such a payload
    // gets its own message.
    if (marshalGoCompact(parsed->payloadJSON) != parsed->payload)
      return refusal(401, "payload not canonical");
    if (!ed25519Verify(publicKey, parsed->payload, parsed->signature)) return refusal(401, "bad signature");
    return next(req);
  };
}

Responder failoverAnswer(std::string publicKey, std::string text) {
  return verifyFailover(std::move(publicKey), [text = std::move(text)](const RecordedRequest& req) {
    // `next` receives only the request, so the body is parsed a second time here, after
    // verifyFailover has accepted it.
    auto parsed = parseFailoverRequest(req.body);
    // The inner request decides the form of the answer: "stream": true gives an event stream,
    // while a missing or false flag, or an inner body that does not parse, gives one plain
    // message.
    auto refused = parsed ? parseJSON(parsed->aiRequestBody) : Result<json>(json());
    if (refused && refused->is_object() && refused->value("stream", false)) {
      return anthropic::StreamBuilder().text({text}).stop("end_turn", 1).response();
    }
    return gatewayAnswer(text);
  });
}

Responder hermesWebUITarball(std::string publicKey, std::function<ScriptedResponse()> answer) {
  return [publicKey = std::move(publicKey), answer = std::move(answer)](const RecordedRequest& req) {
    auto body = parseJSON(req.body);
    auto payload = rawMember(req.body, "payload");
    // The object check must precede the lookups, because operator[] with a text key throws on an
    // array. On an object it inserts null for a missing key, which then fails the type test and
    // ends in 400.
    if (!body || !body->is_object() || !payload || !(*body)["agent_id"].is_number_integer() ||
        !(*body)["signature"].is_string())
      return refusal(400, "bad request body");
    auto p = parseJSON(*payload);
    // Exactly these three members are accepted. The size is tested before the lookups, since
    // operator[] would add a missing key; past this point all three exist, so the value printed
    // below is the one received.
    if (!p || !p->is_object() || p->size() != 3 || !(*p)["agent_key"].is_string() ||
        !(*p)["nonce"].is_string() || !(*p)["timestamp"].is_number_integer())
      return refusal(400, "bad payload");
    if (marshalGoCompact(*p) != *payload) return refusal(401, "payload not canonical");
    // A signature that is not base64 counts as a bad one and gets 401 here, whereas
    // parseFailoverRequest reports it as an error and so leads to 400.
    auto signature = base64Decode((*body)["signature"].get<std::string>());
    if (!signature || !ed25519Verify(publicKey, *payload, *signature)) return refusal(401, "bad signature");
    // Called anew for each verified request, so the answer can differ from one to the next.
    return answer();
  };
}

ScriptedResponse hermesWebUIPackage(std::string bytes, std::optional<std::string> sha) {
  ScriptedResponse r{
      .status = 200, .headers = {{"Content-Type", "application/gzip"}}, .body = std::move(bytes)};
  // Without a sha the header is left out altogether; a given one is sent as it is, not compared
  // with the bytes.
  if (sha) r.headers.emplace_back("X-Hermes-Webui-SHA", *sha);
  return r;
}

TunnelFake::TunnelFake(FakeModelServer& server) {
  server.route("GET", std::string(kTunnelPath), peer_.upgrade());
  // The handler keeps its own copy of the answerPings_ pointer and reads the flag on each frame,
  // so setAnswerPings takes effect on open connections too.
  peer_.onMessage([answer = answerPings_](websocket::Peer& peer, const websocket::Frame& f) {
    const json j = f.json();
    if (!answer->load() || !j.is_object() || j.value("type", "") != "ping") return;
    json pong = {{"type", "pong"}};
    // The id goes back with whatever JSON type it had; a ping without one gets a pong without one.
    if (j.contains("id")) pong["id"] = j["id"];
    (void)peer.sendText(dumpJSON(pong), f.connection);  // a connection gone is the test's to see
  });
}

void TunnelFake::setAnswerPings(bool on) { *answerPings_ = on; }

Status TunnelFake::request(std::string_view id, std::string_view method, std::optional<std::string> body,
                           size_t connection) {
  // Id and method are escaped as JSON strings, but the body is spliced in as text, so it must
  // already be JSON and reaches the agent byte for byte. Id r1, method m and body [1, 2] give
  // {"type":"request","id":"r1","method":"m","body":[1, 2]}.
  std::string frame = fmt::format(R"({{"type":"request","id":{},"method":{})", dumpJSON(json(std::string(id))),
                                  dumpJSON(json(std::string(method))));
  if (body) frame += ",\"body\":" + *body;
  return peer_.sendText(frame + "}", connection);
}

Status TunnelFake::ping(std::string_view id, size_t connection) {
  return peer_.sendText(dumpJSON(json{{"type", "ping"}, {"id", id}}), connection);
}

std::optional<json> TunnelFake::typed(std::string_view type, std::string_view id,
                                      std::chrono::milliseconds timeout) const {
  // Type and id must both match, so replies to several requests can arrive in any order. A frame
  // without an id matches only an empty one.
  auto f = peer_.waitFrame(
      [&](const websocket::Frame& fr) {
        const json j = fr.json();
        return j.is_object() && j.value("type", "") == type && j.value("id", "") == id;
      },
      timeout);
  if (!f) return std::nullopt;
  return f->json();
}

std::optional<json> TunnelFake::response(std::string_view id, std::chrono::milliseconds timeout) const {
  return typed("response", id, timeout);
}
std::optional<json> TunnelFake::pong(std::string_view id, std::chrono::milliseconds timeout) const {
  return typed("pong", id, timeout);
}

std::vector<websocket::Frame> TunnelFake::agentPings() const {
  std::vector<websocket::Frame> out;
  for (auto& f : peer_.frames()) {
    const json j = f.json();
    // Counts pings whether or not setAnswerPings let them be answered.
    if (j.is_object() && j.value("type", "") == "ping") out.push_back(f);
  }
  return out;
}

void serveReports(FakeModelServer& server) {
  server.route("POST", std::string(kUsagePath), {jsonAnswer(200, {{"status", "ok"}})});
  server.route("POST", std::string(kChatEventPath), {jsonAnswer(200, {{"status", "ok"}})});
}

FakeHistory::FakeHistory(FakeModelServer& server, std::string gatewayToken)
    : server_(server), token_(std::move(gatewayToken)) {
  server_.route("GET", std::string(kHistoryPath), [this](const RecordedRequest& req) { return answer(req); });
}

void FakeHistory::add(HistoryRow row) {
  std::lock_guard lk(mu_);
  rows_.push_back(std::move(row));
}

void FakeHistory::add(std::vector<HistoryRow> rows) {
  // The lock is taken per row, so a request arriving meanwhile may see part of the list.
  for (HistoryRow& r : rows) add(std::move(r));
}

void FakeHistory::failPagesFrom(int fromPage) {
  std::lock_guard lk(mu_);
  // Pages are counted from 0 starting at this call: fromPage = 1 answers one page and refuses
  // every later one until clearFailure.
  failFrom_ = fromPage;
  pages_ = 0;
}

void FakeHistory::clearFailure() {
  std::lock_guard lk(mu_);
  failFrom_ = -1;
}

void FakeHistory::appendToPages(json extra) {
  std::lock_guard lk(mu_);
  extra_ = std::move(extra);
}

std::vector<RecordedRequest> FakeHistory::requests() const { return server_.requests("GET", std::string(kHistoryPath)); }

ScriptedResponse FakeHistory::answer(const RecordedRequest& req) {
  if (req.header("Authorization") != "Bearer " + token_) return refusal(401, "unauthorized");
  std::map<std::string, std::string> q;
  // A repeated query key keeps its last value.
  for (auto& [k, v] : http::parseQuery(req.rawQuery)) q[k] = v;
  std::lock_guard lk(mu_);
  json out = {{"agent_id", 7}, {"sessions", json::array()}, {"messages", json::array()}};
  // Returns before the failure check, so a summary neither fails nor counts as a page.
  if (q["summary"] == "1") {
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const HistoryRow& r : rows_) {
      // The count is still 0 the first time a key is seen, which keeps sessions in order of first
      // appearance: rows a, b, a give a with 2, then b with 1.
      if (counts[r.sessionKey]++ == 0) order.push_back(r.sessionKey);
    }
    for (const std::string& k : order) out["sessions"].push_back({{"session_key", k}, {"count", counts[k]}});
    return jsonAnswer(200, out);
  }
  // While failFrom_ is negative the test stops early and pages_ does not move.
  if (failFrom_ >= 0 && pages_++ >= failFrom_) return refusal(500, "history store unavailable");
  // since_id is exclusive, and both numbers must be decimal, as the conversions throw on other
  // text. Without since_id, rows with an id of 0 or less are not listed.
  const std::int64_t since = q.contains("since_id") ? std::stoll(q["since_id"]) : 0;
  const size_t limit = q.contains("limit") ? std::stoul(q["limit"]) : 500;
  const bool oneSession = q.contains("session_key");
  // Rows are answered in the order they were added, so paging needs ascending ids: 1, 2, 3 with
  // limit 2 gives 1, 2, then since_id=2 gives 3. Added as 1, 3, 2, the last would be lost after
  // since_id=3.
  for (const HistoryRow& r : rows_) {
    if (out["messages"].size() >= limit) break;
    if (r.id <= since || (oneSession && r.sessionKey != q["session_key"])) continue;
    out["messages"].push_back({{"id", r.id},
                               {"session_key", r.sessionKey},
                               {"role", r.role},
                               {"content", r.content},
                               {"created_at", r.createdAt}});
  }
  // Added after the filters and the limit, so these entries come with every page and can take it
  // past the limit.
  for (const json& e : extra_) out["messages"].push_back(e);
  return jsonAnswer(200, out);
}

void serveCompactSession(FakeModelServer& server) {
  server.route("POST", std::string(kCompactSessionPath), {jsonAnswer(200, {{"status", "ok"}})});
}

void serveLongMessage(FakeModelServer& server, std::string gatewayToken, std::string url, std::string slug) {
  server.route("POST", std::string(kLongMessagePath),
               requireBearer(std::move(gatewayToken), sequence({jsonAnswer(200, {{"url", url}, {"slug", slug}})})));
}

}  // namespace kelto::testing::manager
