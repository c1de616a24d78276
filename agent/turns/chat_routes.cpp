// Turn-loop routes: /chat starts a turn and streams it; /compact is in compact_route.cpp.
#include "turns/chat_routes.hpp"

#include <array>

#include "base/json.hpp"
#include "core/json_response.hpp"
#include "session/chat_images.hpp"
#include "session/session_prefs.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

constexpr std::size_t kChatBodyLimit = 30 * 1024 * 1024;

struct ChatRequest {
  std::string message;
  std::string sessionKey;
  std::string model;
  std::optional<ImageData> image;
  ImageAttachments images;
  std::optional<bool> verbose;
};

// Reads the body up to the end of its first value, which must be an object: what follows it is
// never read. The object's end is found by a scan that tracks strings, so the parse runs once.
Result<std::string> readFirstObject(http::Request& r) {
  std::string body;
  std::array<char, 64 * 1024> buf;  // filled by each read before it is looked at; not cleared for nothing
  std::size_t scanned = 0;
  int depth = 0;
  bool started = false, inString = false, escaped = false;
  for (;;) {
    for (; scanned < body.size(); ++scanned) {
      const char c = body[scanned];
      if (!started) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '{') return fail("not an object");
        started = true;
        depth = 1;
        continue;
      }
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        body.resize(scanned + 1);
        return body;
      }
    }
    if (body.size() >= kChatBodyLimit) return fail("body too large");
    const std::size_t want = std::min(buf.size(), kChatBodyLimit - body.size());
    auto n = TRY(r.readSome(std::span<char>(buf.data(), want)));
    if (n == 0) return fail("unexpected EOF");
    body.append(buf.data(), n);
  }
}

Result<ChatRequest> decodeChatRequest(http::Request& r) {
  auto text = TRY(readFirstObject(r));
  auto value = TRY(parseFirstJSONValue(text));
  const nlohmann::json& j = value.value;
  if (!j.is_object()) return fail("not an object");
  ChatRequest req;
  TRY(readField(j, "message", req.message));
  TRY(readField(j, "session_key", req.sessionKey));
  TRY(readField(j, "model", req.model));
  if (auto it = j.find("image"); it != j.end() && !it->is_null()) req.image = TRY(imageDataFromJSON(*it));
  if (auto it = j.find("images"); it != j.end()) req.images = TRY(imageAttachmentsFromJSON(*it));
  if (auto it = j.find("verbose"); it != j.end() && !it->is_null()) {
    bool verbose = false;
    TRY(readField(j, "verbose", verbose));
    req.verbose = verbose;
  }
  return req;
}

}  // namespace

void handleChat(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto req = decodeChatRequest(r);
  if (!req) return jsonError(w, 400, "invalid JSON");
  auto images = combineChatImages(req->image, req->images);
  if (!images) return jsonError(w, 400, images.error().text());
  if (req->message.empty() && images->empty()) return jsonError(w, 400, "message required");
  const std::string key = req->sessionKey.empty() ? "agent:main:main" : req->sessionKey;
  if (req->verbose && uiVerboseEnabled(key) != *req->verbose) (void)toggleUIVerbose(key);

  const auto hooks = turnLoopHooks();
  if (hooks->lockChatGateBeforeAI && hooks->lockChatGateBeforeAI(w, key, req->message)) return;

  // Only a message typed into a direct chat may approve a held action.
  auto turn = startAgentTurnPreparedInput(TurnStart{.key = key,
                                                    .message = req->message,
                                                    .images = std::move(*images),
                                                    .model = req->model,
                                                    .mayApprove = true});
  if (!turn) return jsonError(w, 409, turn.error().text());
  serveTurn(w, r, *turn);
}

void registerTurnRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/chat", guard(handleChat));
  mux.handle("/inject", guard(handleInject));
  mux.handle("/compact", guard(handleCompact));
}

}  // namespace kelto
