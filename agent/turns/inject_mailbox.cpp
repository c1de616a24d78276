// The inject mailbox and the /inject route.
#include "turns/inject_mailbox.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "turns/queue_api.hpp"

namespace kelto {
namespace {

// The same cap as a chat request: an injection is never larger than a message.
constexpr std::size_t kInjectBodyLimit = 30 * 1024 * 1024;

struct Mailbox {
  std::mutex mu;
  const Clock* clock = nullptr;
  std::map<std::string, std::vector<InjectedMsg>> messages;  // an entry only while it has messages
};

Mailbox& mailbox() {
  static auto* m = new Mailbox();
  return *m;
}

std::chrono::system_clock::time_point nowLocked(const Mailbox& m) {
  return (m.clock != nullptr ? *m.clock : realClock()).wallNow();
}

bool alive(const InjectedMsg& msg, std::chrono::system_clock::time_point now) {
  return msg.expires && *msg.expires > now;
}

struct InjectRequest {
  std::string sessionID;
  std::string message;
  std::string from;
};

Result<InjectRequest> decodeInjectRequest(http::Request& r) {
  auto body = TRY(r.readBody(kInjectBodyLimit));
  auto first = TRY(parseFirstJSONValue(body));
  const nlohmann::json& j = first.value;
  InjectRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return failf("json: cannot unmarshal {} into an inject request", jsonKind(j));
  TRY(readField(j, "session_id", req.sessionID, KeyMatch::kFoldCase));
  TRY(readField(j, "message", req.message, KeyMatch::kFoldCase));
  TRY(readField(j, "from", req.from, KeyMatch::kFoldCase));
  return req;
}

}  // namespace

void queueInjection(const std::string& session, std::chrono::nanoseconds ttl, const std::string& id,
                    const std::string& text, const ImageAttachments& images, const std::string& from) {
  std::string trimmed(trimSpace(text));
  if (trimmed.empty() && images.empty()) return;
  Mailbox& m = mailbox();
  std::lock_guard lk(m.mu);
  const auto now = nowLocked(m);
  m.messages[session].push_back(InjectedMsg{.id = id,
                                            .text = std::move(trimmed),
                                            .images = images,
                                            .from = from,
                                            .queued = now,
                                            .expires = now + ttl});
}

std::vector<InjectedMsg> drainInjects(const std::string& session) {
  Mailbox& m = mailbox();
  std::lock_guard lk(m.mu);
  auto it = m.messages.find(session);
  if (it == m.messages.end()) return {};
  std::vector<InjectedMsg> taken = std::move(it->second);
  m.messages.erase(it);
  const auto now = nowLocked(m);
  std::vector<InjectedMsg> out;
  for (InjectedMsg& msg : taken) {
    if (alive(msg, now)) out.push_back(std::move(msg));
  }
  return out;
}

int peekInjectCount(const std::string& session) {
  Mailbox& m = mailbox();
  std::lock_guard lk(m.mu);
  auto it = m.messages.find(session);
  if (it == m.messages.end()) return 0;
  const auto now = nowLocked(m);
  int n = 0;
  for (const InjectedMsg& msg : it->second) n += alive(msg, now) ? 1 : 0;
  return n;
}

void forgetInjects(const std::string& session) {
  Mailbox& m = mailbox();
  std::lock_guard lk(m.mu);
  m.messages.erase(session);
}

void handleInject(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  auto req = decodeInjectRequest(r);
  if (!req) return jsonError(w, 400, "invalid json: " + req.error().text());
  const std::string session(trimSpace(req->sessionID));
  const std::string message(trimSpace(req->message));
  if (session.empty()) return jsonError(w, 400, "session_id is required");
  if (message.empty()) return jsonError(w, 400, "message is required");
  // An injection reaches the model as a chat message does, so it passes the same lock.
  if (auto notice = lockGateNotice(session, message))
    return jsonResponse(w, 200,
                        nlohmann::ordered_json{
                            {"queued", 0}, {"handled", true}, {"notice", *notice}, {"session_id", session}});
  queueInjection(session, kInjectTTL, "", message, {}, req->from.empty() ? "operator" : req->from);
  jsonResponse(
      w, 200,
      nlohmann::ordered_json{{"queued", 1}, {"pending", peekInjectCount(session)}, {"session_id", session}});
}

void setInjectMailboxClockForTesting(const Clock* clock) {
  Mailbox& m = mailbox();
  std::lock_guard lk(m.mu);
  m.clock = clock;
  m.messages.clear();
}

}  // namespace kelto
