// The manager's model routes as the fake server speaks them: the AI gateway (bearer check, whole
// answers, capacity refusals) and the signed failover proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/websocket_peer.hpp"

namespace kelto::testing::manager {

inline constexpr std::string_view kGatewayPath = "/api/ai/gateway";
inline constexpr std::string_view kFailoverPath = "/api/ai-failover";
inline constexpr std::string_view kGitCredentialPath = "/api/agent/git-credential";
inline constexpr std::string_view kStandalonePath = "/api/agent-standalone";
inline constexpr std::string_view kCheckinPath = "/api/agent-checkin";
inline constexpr std::string_view kProjectReposPath = "/api/agent/project-repos";
// Followed by the repository name as one path segment.
inline constexpr std::string_view kCodeSearchPrefix = "/api/agent/code-search/";
inline constexpr std::string_view kTunnelPath = "/api/agent-tunnel";
inline constexpr std::string_view kUsagePath = "/api/agent/usage";
inline constexpr std::string_view kChatEventPath = "/api/agent/chat-event";
inline constexpr std::string_view kHistoryPath = "/api/agent/history";
inline constexpr std::string_view kCompactSessionPath = "/api/agent/compact-session";
inline constexpr std::string_view kLongMessagePath = "/api/agent/long-message";
// The integration catalog: GET the catalog and the installed list, POST {"slug"} to add, DELETE
// the prefix followed by the slug as one path segment to remove.
inline constexpr std::string_view kMCPCatalogPath = "/api/agent/mcp/catalog";
inline constexpr std::string_view kMCPAddPath = "/api/agent/mcp/add";
inline constexpr std::string_view kMCPInstalledPath = "/api/agent/mcp/installed";
inline constexpr std::string_view kMCPRemovePrefix = "/api/agent/mcp/";

// The agent API's mail, calendar, repository and task routes (GET /mail/list, /mail/labels and
// /mail/{id}; POST /mail/send; GET and POST /calendar/events, PATCH and DELETE /calendar/events/{id};
// GET and POST /repos, GET /repos/{id}/clone-url; GET and POST /tasks, PATCH /tasks/{id}).
inline constexpr std::string_view kAgentMailPrefix = "/api/agent/mail/";
inline constexpr std::string_view kAgentCalendarEventsPath = "/api/agent/calendar/events";
inline constexpr std::string_view kAgentReposPath = "/api/agent/repos";
inline constexpr std::string_view kAgentTasksPath = "/api/agent/tasks";

// Answers only requests carrying "Authorization: Bearer <token>"; others get 401.
Responder requireBearer(std::string token, Responder next);

// One of the agent API routes above behind requireBearer: `unavailable` answers of 503 first, then
// the scripted answers in turn (the last one again).
Responder agentAPIRoute(std::string token, std::vector<ScriptedResponse> answers, int unavailable = 0);
// A connection closed once the request was read, as a manager that died while carrying it out.
ScriptedResponse resetAfterRead();

// The manager's acknowledgement of an agent that went standalone: {"status":"ok"}.
ScriptedResponse standaloneAnswer();

// A check-in answer: status 200 with the checkinResponse body.
ScriptedResponse checkinAnswer(const nlohmann::json& body);
// An answer of `status` whose body echoes the request's Authorization header, as a careless
// manager's error page would.
Responder echoAuthorization(int status);

// A whole gateway answer: one message with a text block.
ScriptedResponse gatewayAnswer(std::string_view text);
// A gateway refusal in the provider error form, with `code` as error.code.
ScriptedResponse gatewayError(int status, std::string_view code, std::string_view message);

// The git-credential route behind requireBearer: credential lines for git's helper protocol.
Responder gitCredentialAnswer(std::string token, std::string_view username, std::string_view password);

// The repository list: a bare array of {name, vector_enabled, vector_status}, or the same under
// `repos` when wrapped.
ScriptedResponse projectReposAnswer(const nlohmann::json& repos, bool wrapped);
// One code-search hit and the reply that carries hits.
nlohmann::json codeSearchHit(std::string_view file, int lineStart, int lineEnd, std::string_view content,
                             double score, std::string_view language = "go");
ScriptedResponse codeSearchAnswer(std::string_view repo, std::string_view query, const nlohmann::json& hits,
                                  int chunkCount = 120, int queryTokens = 7);

// The approvals of the agent API ("/api/agents/<id>/approvals"): create answers "ap-1", "ap-2", ...;
// a status request answers the scripted statuses in turn (the last one again once they run out,
// "pending" when none is scripted); resolve answers 200 and is recorded. Scripted 503s come first
// on create, then the routes answer as above.
class FakeApprovals {
 public:
  FakeApprovals(FakeModelServer& server, std::int64_t agentID);
  void statuses(std::vector<std::string> list);
  void createUnavailable(int times);
  std::string createPath() const;
  std::vector<RecordedRequest> created() const;
  std::vector<RecordedRequest> statusPolls() const;
  std::vector<RecordedRequest> resolutions() const;

 private:
  FakeModelServer& server_;
  std::string base_;
  mutable std::mutex mu_;
  std::vector<std::string> statuses_;
  size_t polled_ = 0;
  int unavailable_ = 0;
  int nextID_ = 1;
};

// A failover request body taken apart.
struct FailoverRequest {
  std::int64_t agentID = 0;
  std::string payload;  // the `payload` member's text exactly as received
  nlohmann::json payloadJSON;
  std::string aiRequestBody;  // Base64-decoded
  std::string signature;      // Base64-decoded
};
[[nodiscard]] Result<FailoverRequest> parseFailoverRequest(std::string_view body);

// The 32 raw key bytes of an OpenSSH public key line ("ssh-ed25519 AAAA... comment").
[[nodiscard]] Result<std::string> ed25519PublicKeyFromOpenSSH(std::string_view line);
[[nodiscard]] bool ed25519Verify(std::string_view publicKey, std::string_view message,
                                 std::string_view signature);

// Checks a failover request as the manager does: a body that does not decode gets 400; a payload
// that does not re-encode (sorted keys, Go's escapes) to the bytes received, or whose signature
// over those bytes fails with publicKey, gets 401. Others are answered by `next`.
Responder verifyFailover(std::string publicKey, Responder next);
// verifyFailover answering with `text`: a whole message, or an event stream when the refused
// request asked for one.
Responder failoverAnswer(std::string publicKey, std::string text);

// The Hermes web UI package route: a body of {agent_id, payload, signature} whose payload
// (agent_key, nonce, timestamp) is canonical and signed with publicKey gets `answer`; others 401.
inline constexpr std::string_view kHermesWebUITarballPath = "/api/hermes-webui/tarball";
Responder hermesWebUITarball(std::string publicKey, std::function<ScriptedResponse()> answer);
// The package as the manager sends it: 200, application/gzip, X-Hermes-Webui-SHA when sha is set.
ScriptedResponse hermesWebUIPackage(std::string bytes, std::optional<std::string> sha);

// The manager's end of the agent tunnel on a fake server's upgrade route: it answers the agent's
// JSON pings with pongs, sends requests and JSON pings, and finds responses by id. Everything
// else (raw frames, closes, drops, refusals, stalls) goes through peer().
class TunnelFake {
 public:
  explicit TunnelFake(FakeModelServer& server);

  websocket::Peer& peer() { return peer_; }
  // Off: the agent's JSON pings go unanswered.
  void setAnswerPings(bool on);
  // A request frame; body, when given, is its JSON text.
  Status request(std::string_view id, std::string_view method, std::optional<std::string> body = std::nullopt,
                 size_t connection = 0);
  Status ping(std::string_view id, size_t connection = 0);
  // The first frame of type "response" (or "pong") with that id, waiting for it.
  std::optional<nlohmann::json> response(std::string_view id, std::chrono::milliseconds timeout) const;
  std::optional<nlohmann::json> pong(std::string_view id, std::chrono::milliseconds timeout) const;
  // The agent's JSON pings so far.
  std::vector<websocket::Frame> agentPings() const;

 private:
  std::optional<nlohmann::json> typed(std::string_view type, std::string_view id,
                                      std::chrono::milliseconds timeout) const;

  websocket::Peer peer_;
  std::shared_ptr<std::atomic<bool>> answerPings_ = std::make_shared<std::atomic<bool>>(true);
};

// The routes the agent reports to: usage and live thinking, each answered 200 {"status":"ok"}.
void serveReports(FakeModelServer& server);

// One message of the manager's history; created_at is RFC 3339 text as the manager writes it.
struct HistoryRow {
  std::int64_t id = 0;
  std::string sessionKey;
  std::string role = "user";
  std::string content;
  std::string createdAt = "2026-01-02T03:04:05Z";
};

// The manager's history endpoint behind the gateway bearer: ?summary=1 answers each conversation's
// count (in the order conversations first appear); ?session_key=&since_id=&limit= and
// ?since_id=&limit= answer the rows after since_id in the order stored, at most limit of them.
// Page answers can be made to fail; a page can be given extra rows as it is answered.
class FakeHistory {
 public:
  FakeHistory(FakeModelServer& server, std::string gatewayToken);
  void add(HistoryRow row);
  void add(std::vector<HistoryRow> rows);
  // The page requests (not the summary) numbered from 0 at `fromPage` on answer 500 until cleared.
  void failPagesFrom(int fromPage);
  void clearFailure();
  // Rows answered as they are, after the stored ones of every page (out of order, repeated, bad).
  void appendToPages(nlohmann::json extra);
  std::vector<RecordedRequest> requests() const;

 private:
  ScriptedResponse answer(const RecordedRequest& req);

  FakeModelServer& server_;
  std::string token_;
  mutable std::mutex mu_;
  std::vector<HistoryRow> rows_;
  nlohmann::json extra_ = nlohmann::json::array();
  int failFrom_ = -1;
  int pages_ = 0;
};

// The compaction mirror's route: 200 {"status":"ok"}.
void serveCompactSession(FakeModelServer& server);
// The long-message archive behind the gateway bearer: 200 {"url": url, "slug": slug}.
void serveLongMessage(FakeModelServer& server, std::string gatewayToken, std::string url, std::string slug);

}  // namespace kelto::testing::manager
