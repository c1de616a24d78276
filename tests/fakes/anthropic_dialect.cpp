// Anthropic wire texts for the fake server and the script members that build them.
#include "fakes/anthropic_dialect.hpp"

#include "base/json.hpp"
#include "fakes/fake_script.hpp"

namespace kelto::testing::anthropic {

using nlohmann::json;

namespace {

// Produces Anthropic's wire format for the fake server, from single events up to whole routes.
// Small functions turn JSON into event texts, StreamBuilder strings these together while numbering
// the content blocks, and streamResponse makes one chunk of each event. Whole messages and errors
// go out as plain JSON answers instead. The routes for models and for a coding CLI are built from
// these parts, and the script functions at the end read the same answers from JSON, becoming
// usable once registerScript has been called on the loader.
json usageJSON(const Usage& u) {
  return {{"input_tokens", u.inputTokens},
          {"cache_creation_input_tokens", u.cacheCreationInputTokens},
          {"cache_read_input_tokens", u.cacheReadInputTokens},
          {"output_tokens", u.outputTokens}};
}

// Optional members appear only when set, so default options give just type and message. An
// explicit retryable of false is still written, while an unset one is left out.
json errorBody(std::string_view type, std::string_view message, const ErrorOptions& o) {
  json err = {{"type", type}, {"message", message}};
  if (!o.code.is_null()) err["code"] = o.code;
  if (o.retryable) err["retryable"] = *o.retryable;
  if (o.retryAfterMs > 0) err["retry_after_ms"] = o.retryAfterMs;
  return {{"type", "error"}, {"error", std::move(err)}};
}

}  // namespace

// The blank line ends the event for the reader. Callers repeat the type inside the data, as
// Anthropic's own streams do.
std::string sseEvent(std::string_view type, const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, dumpJSON(data));
}

// Opens a stream with empty content and a null stop reason; the block events supply the content
// later and messageDelta supplies the reason.
std::string messageStart(const Usage& usage, std::string_view model) {
  return sseEvent("message_start", {{"type", "message_start"},
                                    {"message",
                                     {{"id", "msg_fake"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", model},
                                      {"content", json::array()},
                                      {"stop_reason", nullptr},
                                      {"usage", usageJSON(usage)}}}});
}

std::string contentBlockStart(int index, const json& block) {
  return sseEvent("content_block_start",
                  {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}

std::string textBlockStart(int index) { return contentBlockStart(index, {{"type", "text"}, {"text", ""}}); }

std::string thinkingBlockStart(int index) {
  return contentBlockStart(index, {{"type", "thinking"}, {"thinking", ""}});
}

// A streamed call normally starts with an empty input and gets its arguments through
// inputJSONDelta.
std::string toolUseBlockStart(int index, std::string_view id, std::string_view name, const json& input) {
  return contentBlockStart(index, {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
}

// The shared envelope of the four delta kinds below; index must be that of the block being filled.
static std::string delta(int index, const json& d) {
  return sseEvent("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
}

std::string textDelta(int index, std::string_view text) {
  return delta(index, {{"type", "text_delta"}, {"text", text}});
}

std::string thinkingDelta(int index, std::string_view thinking) {
  return delta(index, {{"type", "thinking_delta"}, {"thinking", thinking}});
}

// A fragment need not be valid JSON by itself: {"a": followed by 1} is fine, because the client
// joins the pieces before parsing.
std::string inputJSONDelta(int index, std::string_view partialJSON) {
  return delta(index, {{"type", "input_json_delta"}, {"partial_json", partialJSON}});
}

std::string signatureDelta(int index, std::string_view signature) {
  return delta(index, {{"type", "signature_delta"}, {"signature", signature}});
}

std::string contentBlockStop(int index) {
  return sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

// Carries what messageStart could not yet know: the stop reason and the output token count.
std::string messageDelta(std::string_view stopReason, int64_t outputTokens) {
  return sseEvent("message_delta", {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", outputTokens}}}});
}

std::string messageStop() { return sseEvent("message_stop", {{"type", "message_stop"}}); }

std::string ping() { return sseEvent("ping", {{"type", "ping"}}); }

std::string errorEvent(std::string_view type, std::string_view message) {
  return sseEvent("error", errorBody(type, message, {}));
}

// ---- StreamBuilder ----

StreamBuilder::StreamBuilder(Usage startUsage) { events_.push_back(messageStart(startUsage)); }

// The signature delta has to come after the thinking pieces and before the block's stop, since it
// belongs to the same block index.
StreamBuilder& StreamBuilder::thinking(std::vector<std::string> pieces) {
  int i = next_++;
  events_.push_back(thinkingBlockStart(i));
  for (const auto& p : pieces) events_.push_back(thinkingDelta(i, p));
  events_.push_back(signatureDelta(i, "c2lnbmF0dXJl"));
  events_.push_back(contentBlockStop(i));
  return *this;
}

// Takes the next free index and writes a complete block. The pieces "Hel" and "lo" give four
// events: start, two deltas, stop. An empty list leaves a block with only start and stop.
StreamBuilder& StreamBuilder::text(std::vector<std::string> pieces) {
  int i = next_++;
  events_.push_back(textBlockStart(i));
  for (const auto& p : pieces) events_.push_back(textDelta(i, p));
  events_.push_back(contentBlockStop(i));
  return *this;
}

// The pieces joined together form the call's arguments, whereas startInput travels in the start
// event. With no pieces, startInput is all the client gets.
StreamBuilder& StreamBuilder::toolUse(std::string_view id, std::string_view name,
                                      std::vector<std::string> jsonPieces, const json& startInput) {
  int i = next_++;
  events_.push_back(toolUseBlockStart(i, id, name, startInput));
  for (const auto& p : jsonPieces) events_.push_back(inputJSONDelta(i, p));
  events_.push_back(contentBlockStop(i));
  return *this;
}

// Appends the text as it is and uses up no block index, so later blocks are numbered as if it were
// not there.
StreamBuilder& StreamBuilder::raw(std::string event) {
  events_.push_back(std::move(event));
  return *this;
}

// Leaves the block without its stop event, for a stream that breaks off in the middle of a text. A
// later block still gets a new index.
StreamBuilder& StreamBuilder::openText(std::string_view text) {
  int i = next_++;
  events_.push_back(textBlockStart(i));
  events_.push_back(textDelta(i, text));
  return *this;
}

// Does not close a block left by openText; it only adds the two events that end the message.
StreamBuilder& StreamBuilder::stop(std::string_view stopReason, int64_t outputTokens) {
  events_.push_back(messageDelta(stopReason, outputTokens));
  events_.push_back(messageStop());
  return *this;
}

// Gives the stop reason but not the final event, so a client can be tested on a stream that ends
// just short of complete.
StreamBuilder& StreamBuilder::stopWithoutMessageStop(std::string_view stopReason, int64_t outputTokens) {
  events_.push_back(messageDelta(stopReason, outputTokens));
  return *this;
}

std::string StreamBuilder::body() const {
  std::string out;
  for (const auto& e : events_) out += e;
  return out;
}

// Passes a copy of the events, so the builder can be extended or asked for another response
// afterwards.
ScriptedResponse StreamBuilder::response(std::chrono::milliseconds gap) const {
  return streamResponse(events_, gap);
}

// One chunk per event lets the gap fall between events: five events with a gap of 20 ms take about
// 100 ms.
ScriptedResponse streamResponse(std::vector<std::string> events, std::chrono::milliseconds gap) {
  ScriptedResponse r;
  r.header("Content-Type", "text/event-stream; charset=utf-8");
  r.header("Cache-Control", "no-cache");
  r.header("request-id", "req_fake_stream");
  for (auto& e : events) r.chunks.push_back(BodyChunk{gap, std::move(e)});
  return r;
}

// ---- whole answers and errors ----

json messageJSON(std::string_view text, std::string_view stopReason, const Usage& usage) {
  return {{"id", "msg_fake"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-test"},
          {"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", stopReason},
          {"usage", usageJSON(usage)}};
}

ScriptedResponse messageResponse(const json& message) {
  ScriptedResponse r = jsonAnswer(200, message);
  r.header("request-id", "req_fake_message");
  return r;
}

// Statuses not listed, such as 500, fall to api_error.
std::string errorTypeFor(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

// The header's retryAfter and the body's retryAfterMs are separate options, so a test can send
// either one, both or neither.
ScriptedResponse errorResponse(int status, std::string_view type, std::string_view message,
                               const ErrorOptions& o) {
  ScriptedResponse r = jsonAnswer(status, errorBody(type, message, o));
  if (!o.retryAfter.empty()) r.header("Retry-After", o.retryAfter);
  if (!o.requestID.empty()) r.header("request-id", o.requestID);
  return r;
}

// Sends message_start first, so the client sees an answer that has begun but brings only pings and
// no content.
ScriptedResponse pingStall(std::chrono::milliseconds every,
                           std::optional<std::chrono::milliseconds> duration) {
  ScriptedResponse r = streamResponse({messageStart()});
  r.stall = Stall{ping(), every, duration};
  return r;
}

// ---- catalogue and auth ----

void serveModels(FakeModelServer& server, std::map<std::string, int64_t> maxTokens) {
  // Both handlers outlive this call and share one table through the pointer; it is const, so
  // neither can change what the other reads.
  auto models = std::make_shared<const std::map<std::string, int64_t>>(std::move(maxTokens));
  server.route("GET", "/v1/models/*", [models](const RecordedRequest& req) {
    // The route's pattern guarantees the prefix, so what remains of the path is the model name.
    std::string name = req.path.substr(std::string_view("/v1/models/").size());
    auto it = models->find(name);
    if (it == models->end()) {
      return errorResponse(404, "not_found_error", "model: " + name);
    }
    return jsonAnswer(200,
                      {{"type", "model"}, {"id", name}, {"display_name", name}, {"max_tokens", it->second}});
  });
  server.route("GET", "/v1/models", [models](const RecordedRequest&) {
    json data = json::array();
    // The list leaves out max_tokens; only the route for a single model reports it.
    for (const auto& [name, limit] : *models)
      data.push_back({{"type", "model"}, {"id", name}, {"display_name", name}});
    json page = {{"data", data}, {"has_more", false}};
    // An empty map has no first or last entry to read, so the ids are left out. Otherwise they
    // follow the map's sorted order.
    if (!models->empty()) {
      page["first_id"] = models->begin()->first;
      page["last_id"] = models->rbegin()->first;
    }
    return jsonAnswer(200, page);
  });
}

// The key is checked before the version, so a request with both wrong gets 401. The wrapped
// responder runs only when both are right.
Responder requireAuth(std::string apiKey, Responder next) {
  return [apiKey = std::move(apiKey), next = std::move(next)](const RecordedRequest& req) {
    if (req.header("x-api-key") != apiKey) {
      return errorResponse(401, "authentication_error", "invalid x-api-key");
    }
    if (req.header("anthropic-version") != "2023-06-01") {
      return errorResponse(400, "invalid_request_error", "anthropic-version: header is required");
    }
    return next(req);
  };
}

// ---- a coding CLI as the client ----

void serveClaudeCodePeer(FakeModelServer& server, std::function<PeerReply(const RecordedRequest& req)> reply) {
  server.route("POST", std::string(kMessagesPath), [reply](const RecordedRequest& req) {
    // Asked once per request, before the form of the answer is chosen, so a reply that counts its
    // calls stays in step for both forms.
    const PeerReply r = reply(req);
    const json body = req.json();
    // A body that is no object is answered as unstreamed; testing that first matters because
    // value() throws on anything else.
    if (!body.is_object() || !body.value("stream", false)) {
      json message = messageJSON(r.text, r.toolName.empty() ? "end_turn" : "tool_use", {.inputTokens = 10, .outputTokens = 5});
      // A tool call replaces the text block, so the reply's text is dropped when a tool is named.
      if (!r.toolName.empty())
        message["content"] = json::array({{{"type", "tool_use"}, {"id", "toolu_peer"}, {"name", r.toolName}, {"input", r.toolInput}}});
      return messageResponse(message);
    }
    StreamBuilder b({.inputTokens = 10});
    if (r.toolName.empty()) {
      b.text({r.text}).stop("end_turn", 5);
    } else {
      // The id includes req.call, so calls with different numbers get different ids and their tool
      // results can be told apart. The arguments go out as a single piece.
      b.toolUse("toolu_peer_" + std::to_string(req.call), r.toolName, {r.toolInput.dump()}).stop("tool_use", 5);
    }
    return b.response();
  });
  server.route("POST", std::string(kMessagesPath) + "/count_tokens", [](const RecordedRequest& req) {
    // A rough count of four bytes per token: a body of 4000 bytes reports 1000, and one under four
    // bytes reports 0.
    return jsonAnswer(200, {{"input_tokens", static_cast<std::int64_t>(req.body.size() / 4)}});
  });
  // Reads of unscripted paths get an empty object, so a CLI's side requests do not fail. Other
  // methods get a 404 that names the missing route.
  server.fallback([](const RecordedRequest& req) {
    if (req.method == "GET" || req.method == "HEAD") return jsonAnswer(200, json::object());
    return errorResponse(404, "not_found_error", "no route for " + req.method + " " + req.path);
  });
}

// ---- script members ----

namespace {

// A single text becomes one delta and a list becomes one delta per entry, so the script decides
// where the stream is split. One entry that is no text fails the whole list.
Result<std::vector<std::string>> pieces(const json& v) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  std::vector<std::string> out;
  if (!v.is_array()) return fail("expected a text or a list of texts");
  for (const auto& p : v) {
    if (!p.is_string()) return fail("expected a text or a list of texts");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Stops at the first member that cannot be read, which may leave u partly filled.
Status readUsage(const json& v, Usage& u) {
  TRY(readField(v, "input_tokens", u.inputTokens));
  TRY(readField(v, "output_tokens", u.outputTokens));
  TRY(readField(v, "cache_creation_input_tokens", u.cacheCreationInputTokens));
  TRY(readField(v, "cache_read_input_tokens", u.cacheReadInputTokens));
  return {};
}

// {"usage": {...}, "gap_ms": N, "events": [...]} or just the list of events. Each event is one of
// {"text": t|[t]}, {"thinking": t|[t]}, {"tool_use": {"id","name","input_json": t|[t],"input"}},
// {"open_text": t}, {"ping": true}, {"signature": t}, {"error": {"type","message"}},
// {"stop": reason, "output_tokens": N, "message_stop": bool}, {"raw": text}.
Result<ScriptedResponse> streamKind(const json& v) {
  Usage usage;
  int64_t gapMs = 0;
  // Points at the script's own list without copying it: v itself for the short form, or its
  // "events" member for the long one.
  const json* events = &v;
  if (v.is_object()) {
    if (auto it = v.find("usage"); it != v.end()) TRY(readUsage(*it, usage));
    TRY(readField(v, "gap_ms", gapMs));
    auto it = v.find("events");
    if (it == v.end()) return fail("needs events");
    events = &*it;
  }
  if (!events->is_array()) return fail("events must be a list");
  // The builder opens with message_start, so an empty list still gives a stream of one event.
  StreamBuilder b(usage);
  for (const auto& e : *events) {
    if (!e.is_object()) return fail("an event must be an object");
    // The first key found in this order decides the kind: an event with both "text" and "stop" is
    // sent as text, and its stop is ignored.
    if (auto it = e.find("text"); it != e.end()) {
      b.text(TRY(pieces(*it)));
    } else if (auto it = e.find("thinking"); it != e.end()) {
      b.thinking(TRY(pieces(*it)));
    } else if (auto it = e.find("tool_use"); it != e.end()) {
      // Calls without an id share this one, so a script with several tool calls should name their
      // ids.
      std::string id = "toolu_1", name;
      TRY(readField(*it, "id", id));
      TRY(readField(*it, "name", name));
      std::vector<std::string> input;
      if (auto in = it->find("input_json"); in != it->end()) input = TRY(pieces(*in));
      b.toolUse(id, name, std::move(input), it->value("input", json::object()));
    } else if (auto it = e.find("open_text"); it != e.end()) {
      std::string t;
      TRY(readField(e, "open_text", t));
      b.openText(t);
    } else if (e.contains("ping")) {
      b.raw(ping());
    } else if (auto it = e.find("signature"); it != e.end()) {
      std::string sig;
      TRY(readField(e, "signature", sig));
      // Sent under block index 0 whatever came before; a signature for another block can be
      // written with "raw".
      b.raw(signatureDelta(0, sig));
    } else if (auto it = e.find("error"); it != e.end()) {
      std::string type = "overloaded_error", message = "Overloaded";
      TRY(readField(*it, "type", type));
      TRY(readField(*it, "message", message));
      b.raw(errorEvent(type, message));
    } else if (auto it = e.find("stop"); it != e.end()) {
      std::string reason;
      int64_t out = 0;
      // The message ends completely unless the script sets message_stop to false.
      bool withStop = true;
      TRY(readField(e, "stop", reason));
      TRY(readField(e, "output_tokens", out));
      TRY(readField(e, "message_stop", withStop));
      if (withStop) {
        b.stop(reason, out);
      } else {
        b.stopWithoutMessageStop(reason, out);
      }
    } else if (auto it = e.find("raw"); it != e.end()) {
      std::string raw;
      TRY(readField(e, "raw", raw));
      // Goes out unchecked, so a script can send malformed events; it must bring its own blank
      // line at the end.
      b.raw(raw);
    } else {
      return failf("unknown stream event {}", dumpJSON(e));
    }
  }
  return b.response(std::chrono::milliseconds(gapMs));
}

// {"text", "stop_reason", "usage"} or a whole message object (one with "content").
Result<ScriptedResponse> messageKind(const json& v) {
  if (!v.is_object()) return fail("must be an object");
  // A whole message is sent unchanged, so "text", "stop_reason" and "usage" are not interpreted in
  // that case.
  if (v.contains("content")) return messageResponse(v);
  std::string text, stop = "end_turn";
  Usage usage;
  TRY(readField(v, "text", text));
  TRY(readField(v, "stop_reason", stop));
  if (auto it = v.find("usage"); it != v.end()) TRY(readUsage(*it, usage));
  return messageResponse(messageJSON(text, stop, usage));
}

// {"status", "type", "message", "code", "retryable", "retry_after_ms", "retry_after", "request_id"}
Result<ScriptedResponse> errorKind(const json& v) {
  if (!v.is_object()) return fail("must be an object");
  int status = 500;
  TRY(readField(v, "status", status));
  // The status must be read first because it picks the default type: 529 alone gives
  // overloaded_error, and a "type" in the script overrides that.
  std::string type = errorTypeFor(status), message = "error";
  ErrorOptions o;
  TRY(readField(v, "type", type));
  TRY(readField(v, "message", message));
  if (auto it = v.find("code"); it != v.end()) o.code = *it;
  // Set only when the key is there, so errorBody can tell a false from a missing value.
  if (v.contains("retryable")) {
    bool b = false;
    TRY(readField(v, "retryable", b));
    o.retryable = b;
  }
  TRY(readField(v, "retry_after_ms", o.retryAfterMs));
  TRY(readField(v, "retry_after", o.retryAfter));
  TRY(readField(v, "request_id", o.requestID));
  return errorResponse(status, type, message, o);
}

// {"every_ms", "for_ms"}; without for_ms until the client goes away.
Result<ScriptedResponse> stallKind(const json& v) {
  int64_t every = 1000;
  std::optional<std::chrono::milliseconds> duration;
  // Any value that is no object keeps the defaults: a ping each second with no time limit.
  if (v.is_object()) {
    TRY(readField(v, "every_ms", every));
    if (v.contains("for_ms")) {
      int64_t ms = 0;
      TRY(readField(v, "for_ms", ms));
      duration = std::chrono::milliseconds(ms);
    }
  }
  return pingStall(std::chrono::milliseconds(every), duration);
}

}  // namespace

void registerScript(ScriptLoader& loader) {
  // These names are what scripts use to pick an answer, so renaming one breaks the scripts that
  // mention it.
  loader.addAnswerKind("anthropic_stream", streamKind);
  loader.addAnswerKind("anthropic_message", messageKind);
  loader.addAnswerKind("anthropic_error", errorKind);
  loader.addAnswerKind("anthropic_stall", stallKind);
  loader.addSection("anthropic_models", [](const json& v, FakeModelServer& server) -> Status {
    if (!v.is_object()) return fail("must map model names to max_tokens");
    std::map<std::string, int64_t> limits;
    for (const auto& [name, limit] : v.items()) {
      if (!limit.is_number_integer()) return failf("max_tokens of {} must be an integer", name);
      limits[name] = limit.get<int64_t>();
    }
    // Reached only after the whole map has been checked, so one bad limit means no model route is
    // added.
    serveModels(server, std::move(limits));
    return {};
  });
}

}  // namespace kelto::testing::anthropic
