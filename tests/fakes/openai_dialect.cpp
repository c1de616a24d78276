// Chat Completions wire texts for the fake server, its refusing responders, and the script
// members that build them.
#include "fakes/openai_dialect.hpp"

#include <iterator>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "fakes/fake_script.hpp"

namespace kelto::testing::openai {

using nlohmann::json;

namespace {

// The total is computed from the two counts here. Cached tokens are not added to it: 10 prompt, 5
// completion and 4 cached tokens give a total of 15.
json usageJSON(const Usage& u) {
  json out = {{"prompt_tokens", u.promptTokens},
              {"completion_tokens", u.completionTokens},
              {"total_tokens", u.promptTokens + u.completionTokens}};
  if (u.cachedTokens != 0) out["prompt_tokens_details"] = {{"cached_tokens", u.cachedTokens}};
  return out;
}

// Builds the one error shape shared by errorResponse, where it is the whole body, and errorFrame,
// where it is one line of a stream. The message is written even when empty.
json errorJSON(const ErrorFields& e) {
  json err = {{"message", e.message}};
  if (!e.type.empty()) err["type"] = e.type;
  if (!e.code.is_null()) err["code"] = e.code;
  // The test is on the optional, not on the bool inside it: an explicit false is written as false,
  // and only an unset value leaves the member out.
  if (e.retryable) err["retryable"] = *e.retryable;
  if (e.retryAfterMs != 0) err["retry_after_ms"] = e.retryAfterMs;
  if (!e.requestID.empty()) err["request_id"] = e.requestID;
  if (e.status != 0) err["status"] = e.status;
  return {{"error", std::move(err)}};
}

// The type is read as a JSON value with a null default, so a part whose type is missing or not a
// string compares unequal instead of throwing.
bool isImagePart(const json& part) { return part.is_object() && part.value("type", json()) == "image_url"; }

}  // namespace

// ---- stream lines ----

std::string dataLine(const json& chunk) { return "data: " + dumpJSON(chunk) + "\n\n"; }

// [DONE] is not JSON, so this line is written out whole rather than through dataLine, which would
// quote it.
std::string doneLine() { return "data: [DONE]\n\n"; }

// One line feed, not two: in an event stream a blank line ends the event, so this name still
// belongs to the data line that follows it.
std::string eventLine(std::string_view name) { return fmt::format("event: {}\n", name); }

std::string commentLine(std::string_view text) { return fmt::format(": {}\n", text); }

// The finish_reason member is present in every chunk: null while the answer is still running, the
// given text once a reason is passed. An empty reason counts as none.
std::string deltaChunk(const json& delta, std::string_view finishReason, std::string_view model) {
  json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  if (!finishReason.empty()) choice["finish_reason"] = finishReason;
  return dataLine({{"id", "chatcmpl-fake"},
                   {"object", "chat.completion.chunk"},
                   {"model", model},
                   {"choices", json::array({std::move(choice)})}});
}

std::string contentChunk(std::string_view text, std::string_view model) {
  return deltaChunk({{"content", text}}, {}, model);
}

std::string reasoningContentChunk(std::string_view text, std::string_view model) {
  return deltaChunk({{"reasoning_content", text}}, {}, model);
}

std::string reasoningChunk(std::string_view text, std::string_view model) {
  return deltaChunk({{"reasoning", text}}, {}, model);
}

// The id and the name are sent only in this chunk. The later pieces from toolCallArguments carry
// nothing but the index, so both must be given the same index for a reader to join them.
std::string toolCallHead(int64_t index, std::string_view id, std::string_view name,
                         const json& extraContent) {
  json call = {
      {"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", ""}}}};
  if (!extraContent.is_null()) call["extra_content"] = extraContent;
  return deltaChunk({{"tool_calls", json::array({std::move(call)})}});
}

// A piece need not be valid JSON by itself. The pieces {"a": and 1} only form the arguments
// {"a":1} once a reader has joined them in order.
std::string toolCallArguments(int64_t index, std::string_view piece) {
  return deltaChunk(
      {{"tool_calls", json::array({{{"index", index}, {"function", {{"arguments", piece}}}}})}});
}

// The delta is an empty object rather than null, so a reader can still look for members in it.
std::string finishChunk(std::string_view reason) { return deltaChunk(json::object(), reason); }

// The choices list is present but empty, so a reader that takes the first choice without checking
// the length will trip over this chunk.
std::string usageChunk(const Usage& usage) {
  return dataLine({{"id", "chatcmpl-fake"}, {"choices", json::array()}, {"usage", usageJSON(usage)}});
}

// A frame arrives after the HTTP status has already been sent, so a status for the failure can
// only travel inside the error object.
std::string errorFrame(const ErrorFields& error) { return dataLine(errorJSON(error)); }

// ---- StreamBuilder ----

StreamBuilder::StreamBuilder(std::string model) : model_(std::move(model)) {}

// Each piece becomes a chunk of its own, so the way the caller splits the text sets the chunk
// boundaries. An empty list adds nothing.
StreamBuilder& StreamBuilder::content(std::vector<std::string> pieces) {
  for (const auto& p : pieces) lines_.push_back(contentChunk(p, model_));
  return *this;
}

StreamBuilder& StreamBuilder::reasoningContent(std::vector<std::string> pieces) {
  for (const auto& p : pieces) lines_.push_back(reasoningContentChunk(p, model_));
  return *this;
}

StreamBuilder& StreamBuilder::reasoning(std::vector<std::string> pieces) {
  for (const auto& p : pieces) lines_.push_back(reasoningChunk(p, model_));
  return *this;
}

// The head has to come before the pieces, since it introduces the index they refer to. With no
// pieces the call keeps the empty arguments of its head.
StreamBuilder& StreamBuilder::toolCall(int64_t index, std::string_view id, std::string_view name,
                                       std::vector<std::string> argumentPieces, const json& extraContent) {
  lines_.push_back(toolCallHead(index, id, name, extraContent));
  for (const auto& p : argumentPieces) lines_.push_back(toolCallArguments(index, p));
  return *this;
}

StreamBuilder& StreamBuilder::finish(std::string_view reason) {
  lines_.push_back(finishChunk(reason));
  return *this;
}

StreamBuilder& StreamBuilder::usage(const Usage& usage) {
  lines_.push_back(usageChunk(usage));
  return *this;
}

StreamBuilder& StreamBuilder::error(const ErrorFields& error) {
  lines_.push_back(errorFrame(error));
  return *this;
}

// No line feeds are added, so the caller supplies the framing. Text that lacks its closing line
// feeds runs into the next line of the stream.
StreamBuilder& StreamBuilder::raw(std::string text) {
  lines_.push_back(std::move(text));
  return *this;
}

// Nothing adds this line by itself: a stream built without this call ends without the [DONE]
// marker.
StreamBuilder& StreamBuilder::done() {
  lines_.push_back(doneLine());
  return *this;
}

std::string StreamBuilder::body() const {
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// The lines are copied, not moved, so one builder can give several responses or be extended
// afterwards.
ScriptedResponse StreamBuilder::response(std::chrono::milliseconds gap) const {
  return streamResponse(lines_, gap);
}

ScriptedResponse streamResponse(std::vector<std::string> lines, std::chrono::milliseconds gap) {
  ScriptedResponse r;
  r.header("Content-Type", "text/event-stream");
  r.header("Cache-Control", "no-cache");
  r.header("X-Request-Id", "req_fake_stream");
  // The same gap is set on each chunk, the first one included, so it also sets the wait before the
  // stream's first line.
  for (auto& l : lines) r.chunks.push_back(BodyChunk{gap, std::move(l)});
  return r;
}

namespace {

// Unlike usageJSON, the detail objects are written even when their counts are 0, and reasoning
// tokens are reported as 0 whatever the usage holds.
json responsesUsage(const Usage& usage) {
  return {{"input_tokens", usage.promptTokens},
          {"input_tokens_details", {{"cached_tokens", usage.cachedTokens}}},
          {"output_tokens", usage.completionTokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", usage.promptTokens + usage.completionTokens}};
}

// The created event, the item's own events between its added and done events, and the completion.
ScriptedResponse responsesItemStream(const json& added, const json& done, std::vector<std::string> middle,
                                     const Usage& usage) {
  // The order follows the life of one output item: created, added, the middle events, done,
  // completed. The frames here fix output_index at 0 and the response id at resp_1, so the middle
  // events must speak of output 0 as well.
  std::vector<std::string> lines{
      dataLine({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
      dataLine({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}})};
  // The vector was passed by value, so its strings can be moved out without touching the caller's
  // data.
  lines.insert(lines.end(), std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  lines.push_back(dataLine({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done}}));
  lines.push_back(dataLine(
      {{"type", "response.completed"}, {"response", {{"id", "resp_1"}, {"usage", responsesUsage(usage)}}}}));
  // The response.completed event closes the stream; no [DONE] line is added, as it would be in a
  // chat stream.
  return streamResponse(std::move(lines));
}

}  // namespace

ScriptedResponse responsesTextStream(std::string_view text, const Usage& usage) {
  // Both versions of the item start from this base, so the id and role in the added and done
  // events cannot drift apart. They differ only in content: empty when added, the full text when
  // done.
  const json item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}};
  json done = item;
  done["content"] = json::array({{{"type", "output_text"}, {"text", text}}});
  json added = item;
  added["content"] = json::array();
  // The part opens with empty text and one delta then brings all of it. The item_id must equal the
  // id of the item above, as it ties these events to that item.
  return responsesItemStream(
      added, done,
      {dataLine({{"type", "response.content_part.added"}, {"item_id", "msg_1"}, {"output_index", 0},
                 {"content_index", 0}, {"part", {{"type", "output_text"}, {"text", ""}}}}),
       dataLine({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0},
                 {"content_index", 0}, {"delta", text}})},
      usage);
}

ScriptedResponse responsesFunctionCallStream(std::string_view name, std::string_view arguments,
                                             std::string_view callID, const Usage& usage) {
  // Two ids are at work: fc_1 names the output item and links the events to it, while call_id is
  // what a client quotes when it sends back the function's result.
  const json item = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", callID}, {"name", name}};
  json added = item;
  added["arguments"] = "";
  json done = item;
  done["arguments"] = arguments;
  done["status"] = "completed";
  // The full arguments appear three times: in the delta, in the arguments.done event and in the
  // finished item. A reader that appended all three would get them tripled.
  return responsesItemStream(
      added, done,
      {dataLine({{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"output_index", 0},
                 {"delta", arguments}}),
       dataLine({{"type", "response.function_call_arguments.done"}, {"item_id", "fc_1"}, {"output_index", 0},
                 {"arguments", arguments}})},
      usage);
}

// ---- whole answers ----

json completionJSON(const Completion& c) {
  // A non-null rawContent wins over the text, which lets a test send content of the wrong type: a
  // rawContent of 7 gives "content": 7. Otherwise content is a string, possibly empty.
  json message = {{"role", "assistant"}, {"content", c.rawContent.is_null() ? json(c.content) : c.rawContent}};
  if (!c.refusal.is_null()) message["refusal"] = c.refusal;
  if (!c.reasoningContent.empty()) message["reasoning_content"] = c.reasoningContent;
  if (!c.reasoning.empty()) message["reasoning"] = c.reasoning;
  // Without calls the member is left out altogether, not sent as an empty list.
  if (!c.toolCalls.empty()) {
    json calls = json::array();
    for (const auto& t : c.toolCalls) {
      json call = {{"id", t.id}, {"function", {{"name", t.name}, {"arguments", t.arguments}}}};
      if (!t.type.empty()) call["type"] = t.type;
      calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"model", c.model},
          {"choices",
           json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", c.finishReason}}})},
          {"usage", usageJSON(c.usage)}};
}

ScriptedResponse completionResponse(const Completion& completion) {
  ScriptedResponse r = jsonAnswer(200, completionJSON(completion));
  r.header("X-Request-Id", "req_fake_completion");
  // This header is sent beside the fixed X-Request-Id, not in place of it.
  if (!completion.requestID.empty()) r.header("X-Plimbo-Request-Id", completion.requestID);
  return r;
}

Responder chooseByRequest(std::vector<RequestChoice> choices, Responder otherwise) {
  // The counters outlive the call that creates them and change while requests are answered. They
  // sit behind a shared pointer because a mutex cannot be copied, and so copies of the returned
  // function count together.
  struct State {
    std::mutex mu;
    std::vector<RequestChoice> choices;
    std::vector<size_t> calls;
    size_t otherCalls = 0;
  };
  auto state = std::make_shared<State>();
  // The size is read before the move on the next line empties the vector. Entry i of calls belongs
  // to entry i of choices.
  state->calls.assign(choices.size(), 0);
  state->choices = std::move(choices);
  return [state, otherwise = std::move(otherwise)](const RecordedRequest& req) {
    const ChatRequest chat = chatRequest(req);
    const std::string last = chat.lastUserText();
    // A body that is not an object, or that has no stream member, counts as not streamed.
    const bool streamed = chat.body.is_object() && chat.body.value("stream", false);
    // Order matters: with choices for "plan" and then "plan b", a message holding "plan b" goes to
    // the first. Put the narrower text first.
    for (size_t i = 0; i < state->choices.size(); ++i) {
      const RequestChoice& c = state->choices[i];
      // An empty lastUserHolds is found in every string, so such a choice matches whatever the
      // message says, even when there is no user message.
      if (last.find(c.lastUserHolds) == std::string::npos) continue;
      if (c.stream && *c.stream != streamed) continue;
      // The request is copied so that its call number can be replaced by this choice's own count.
      // The first match sees 0 and the next 1, however many other requests came between.
      RecordedRequest own = req;
      {
        // The lock covers only the counter. The responder runs after it is released, so a slow
        // answer does not hold up other requests; the choices are only read and need no lock.
        std::lock_guard lk(state->mu);
        own.call = state->calls[i]++;
      }
      return c.answer(own);
    }
    RecordedRequest own = req;
    {
      std::lock_guard lk(state->mu);
      // Requests that match no choice share this one counter, apart from those of the choices.
      own.call = state->otherCalls++;
    }
    return otherwise(own);
  };
}

Responder besideTitles(Responder turns) {
  // Title requests do not use up the turns' numbers: after a turn, a title and another turn, the
  // turns' responder has seen calls 0 and 1. As stream is left unset, a streamed title request
  // also gets this whole answer.
  return chooseByRequest(
      {{.lastUserHolds = "Conversation so far:",
        .answer = [](const RecordedRequest&) { return completionResponse({.content = "A title"}); }}},
      std::move(turns));
}

ScriptedResponse errorResponse(int status, const ErrorFields& error, std::string_view retryAfter) {
  ScriptedResponse r = jsonAnswer(status, errorJSON(error));
  // This header is separate from retryAfterMs, which goes into the body as retry_after_ms. A test
  // can set either one, or both to different waits.
  if (!retryAfter.empty()) r.header("Retry-After", std::string(retryAfter));
  if (!error.requestID.empty()) r.header("X-Request-Id", error.requestID);
  return r;
}

// ---- refusals ----

Responder refuseReasoningEffort(int status, Responder next, std::string message) {
  return [status, next = std::move(next), message = std::move(message)](const RecordedRequest& req) {
    json body = req.json();
    // Only the presence of the key counts, so a null reasoning_effort is refused too. A body that
    // is not an object passes on to next.
    if (body.is_object() && body.contains("reasoning_effort")) {
      return errorResponse(status, {.message = message, .type = "invalid_request_error"});
    }
    return next(req);
  };
}

Responder refuseImages(int status, Responder next, std::string message) {
  return [status, next = std::move(next), message = std::move(message)](const RecordedRequest& req) {
    if (chatRequest(req).hasImageParts()) {
      return errorResponse(status, {.message = message, .type = "invalid_request_error"});
    }
    return next(req);
  };
}

Responder requireBearer(std::string key, Responder next) {
  return [key = std::move(key), next = std::move(next)](const RecordedRequest& req) {
    // The whole header value is compared, so even a different case in "Bearer" is answered with
    // 401.
    if (req.header("Authorization") != "Bearer " + key) {
      return errorResponse(401, {.message = "Incorrect API key provided",
                                 .type = "invalid_request_error",
                                 .code = "invalid_api_key"});
    }
    return next(req);
  };
}

// ---- models ----

void serveModels(FakeModelServer& server, const json& entries, std::string path) {
  json page = {{"object", "list"}};
  // Null and an empty list differ: null gives a page without data, while an empty list gives
  // "data": [].
  if (!entries.is_null()) page["data"] = entries;
  server.route("GET", std::move(path), {jsonAnswer(200, page)});
}

ScriptedResponse oversizedModelsResponse(size_t bytes) {
  // The padding sits inside a model entry, so the body stays valid JSON and its size is the only
  // unusual thing about it. The surrounding text comes on top of the requested bytes.
  return jsonAnswer(
      200, {{"object", "list"}, {"data", json::array({{{"id", "big"}, {"pad", std::string(bytes, 'x')}}})}});
}

// ---- recorded requests ----

ChatRequest chatRequest(const RecordedRequest& recorded) {
  ChatRequest out;
  // The presence check keeps a missing header (no value) apart from one that was sent empty.
  if (recorded.headers.has("Authorization")) out.authorization = recorded.header("Authorization");
  out.idempotencyKey = recorded.header("Idempotency-Key");
  out.body = recorded.json();
  return out;
}

std::vector<ChatRequest> chatRequests(const FakeModelServer& server, std::string_view path) {
  std::vector<ChatRequest> out;
  for (const auto& r : server.requests("POST", path)) out.push_back(chatRequest(r));
  return out;
}

std::vector<RecordedRequest> turnRequests(const FakeModelServer& server, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests("POST", path)) {
    // The phrase must open the message. A turn that only mentions it further on is kept.
    if (!chatRequest(r).lastUserText().starts_with("Conversation so far:")) out.push_back(std::move(r));
  }
  return out;
}

// The other readers call this before indexing the body: on a const JSON value, operator[] with a
// missing key is undefined behaviour.
bool ChatRequest::has(std::string_view key) const { return body.is_object() && body.contains(key); }

std::vector<std::string> ChatRequest::toolNames() const {
  std::vector<std::string> out;
  if (!has("tools") || !body["tools"].is_array()) return out;
  for (const auto& t : body["tools"]) {
    // Entries without a function object are skipped, while a function without a name still adds an
    // empty string.
    if (t.is_object() && t.contains("function") && t["function"].is_object()) {
      out.push_back(t["function"].value("name", ""));
    }
  }
  return out;
}

bool ChatRequest::hasImageParts() const {
  if (!has("messages") || !body["messages"].is_array()) return false;
  for (const auto& m : body["messages"]) {
    // Content given as plain text has no parts, so only lists are searched, in messages of every
    // role.
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& part : m["content"]) {
      if (isImagePart(part)) return true;
    }
  }
  return false;
}

std::string ChatRequest::lastUserText() const {
  if (!has("messages") || !body["messages"].is_array()) return "";
  const auto& messages = body["messages"];
  // The walk starts at the end, and the first user message it meets decides the result. If that
  // message holds only an image the result is "", and earlier user messages are not consulted.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", json()) != "user") continue;
    // value() returns a temporary here; binding it to a const reference keeps it alive for the
    // rest of the loop body.
    const json& content = it->value("content", json());
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
      for (const auto& part : content) {
        if (!part.is_object() || part.value("type", json()) != "text") continue;
        // The line feed goes in only once there is text before it, so "a" and "b" give "a\nb" with
        // none at either end.
        if (!text.empty()) text += "\n";
        text += part.value("text", "");
      }
    }
    return text;
  }
  return "";
}

// ---- script members ----

namespace {

// A single text becomes a list of one, so "Hi" and ["Hi"] stream alike. One entry that is not a
// text fails the whole list.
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

Status readUsage(const json& v, Usage& u) {
  TRY(readField(v, "prompt_tokens", u.promptTokens));
  TRY(readField(v, "completion_tokens", u.completionTokens));
  TRY(readField(v, "cached_tokens", u.cachedTokens));
  return {};
}

// {"message", "type", "code", "retryable", "retry_after_ms", "request_id"}
Status readError(const json& v, ErrorFields& e) {
  // The status member is left to the callers because they use it differently: in a stream it goes
  // into the error object, in errorKind it becomes the HTTP status.
  if (!v.is_object()) return fail("an error must be an object");
  TRY(readField(v, "message", e.message));
  TRY(readField(v, "type", e.type));
  // The code is copied as raw JSON, so a script may give a text or a number and it is sent in that
  // form.
  if (auto it = v.find("code"); it != v.end()) e.code = *it;
  // Checked first so that an absent member leaves the optional unset, which errorJSON omits,
  // instead of turning into an explicit false.
  if (v.contains("retryable")) {
    bool b = false;
    TRY(readField(v, "retryable", b));
    e.retryable = b;
  }
  TRY(readField(v, "retry_after_ms", e.retryAfterMs));
  TRY(readField(v, "request_id", e.requestID));
  return {};
}

// {"model", "gap_ms", "events": [...]} or just the list of events. Each event is one of
// {"content": t|[t]}, {"reasoning_content": t|[t]}, {"reasoning": t|[t]},
// {"tool_call": {"index", "id", "name", "arguments": t|[t], "extra_content"}}, {"finish": reason},
// {"usage": {"prompt_tokens", "completion_tokens", "cached_tokens"}}, {"error": {..., "status"}},
// {"event": name}, {"comment": text}, {"raw": text}, {"done": true}.
Result<ScriptedResponse> streamKind(const json& v) {
  std::string model(kDefaultModel);
  int64_t gapMs = 0;
  // Points at the list without copying it: at v itself for the bare list form, or at its events
  // member once the object form is recognised.
  const json* events = &v;
  if (v.is_object()) {
    TRY(readField(v, "model", model));
    TRY(readField(v, "gap_ms", gapMs));
    auto it = v.find("events");
    if (it == v.end()) return fail("needs events");
    events = &*it;
  }
  if (!events->is_array()) return fail("events must be a list");
  StreamBuilder b(model);
  for (const auto& e : *events) {
    if (!e.is_object()) return fail("an event must be an object");
    std::string text;
    // One object yields one event, and the first key found in this order wins: {"content": "a",
    // "finish": "stop"} sends only the content chunk. Write two events to get both.
    if (auto it = e.find("content"); it != e.end()) {
      b.content(TRY(pieces(*it)));
    } else if (auto it = e.find("reasoning_content"); it != e.end()) {
      b.reasoningContent(TRY(pieces(*it)));
    } else if (auto it = e.find("reasoning"); it != e.end()) {
      b.reasoning(TRY(pieces(*it)));
    } else if (auto it = e.find("tool_call"); it != e.end()) {
      int64_t index = 0;
      std::string id, name;
      TRY(readField(*it, "index", index));
      TRY(readField(*it, "id", id));
      TRY(readField(*it, "name", name));
      std::vector<std::string> args;
      if (auto a = it->find("arguments"); a != it->end()) args = TRY(pieces(*a));
      // Without extra_content this passes null, which toolCallHead leaves out of the chunk.
      b.toolCall(index, id, name, std::move(args), it->value("extra_content", json()));
    } else if (e.contains("finish")) {
      TRY(readField(e, "finish", text));
      b.finish(text);
    } else if (auto it = e.find("usage"); it != e.end()) {
      Usage u;
      TRY(readUsage(*it, u));
      b.usage(u);
    } else if (auto it = e.find("error"); it != e.end()) {
      ErrorFields err;
      TRY(readError(*it, err));
      TRY(readField(*it, "status", err.status));
      b.error(err);
    } else if (e.contains("event")) {
      TRY(readField(e, "event", text));
      // Added as raw text, since the name line is only part of an event: the next entry in the
      // script supplies the data line it belongs to.
      b.raw(eventLine(text));
    } else if (e.contains("comment")) {
      TRY(readField(e, "comment", text));
      b.raw(commentLine(text));
    } else if (e.contains("raw")) {
      TRY(readField(e, "raw", text));
      b.raw(text);
    } else if (e.contains("done")) {
      // The presence of the key is enough; its value is not read.
      b.done();
    } else {
      // Failing here makes a misspelt key show up as a script error instead of a stream that
      // silently lacks an event.
      return failf("unknown stream event {}", dumpJSON(e));
    }
  }
  return b.response(std::chrono::milliseconds(gapMs));
}

// {"model", "content" (a text, or any JSON value in its place), "reasoning_content", "reasoning",
//  "finish_reason", "usage", "refusal", "request_id", "tool_calls": [{"id", "name", "arguments", "type"}]}
Result<ScriptedResponse> completionKind(const json& v) {
  if (!v.is_object()) return fail("must be an object");
  Completion c;
  TRY(readField(v, "model", c.model));
  if (auto it = v.find("content"); it != v.end() && it->is_string()) c.content = it->get<std::string>();
  TRY(readField(v, "reasoning_content", c.reasoningContent));
  TRY(readField(v, "reasoning", c.reasoning));
  TRY(readField(v, "finish_reason", c.finishReason));
  if (auto it = v.find("content"); it != v.end() && !it->is_string()) c.rawContent = *it;
  // Kept as JSON, so a refusal of any type is passed through; when absent it is null and
  // completionJSON omits it.
  c.refusal = v.value("refusal", json());
  TRY(readField(v, "request_id", c.requestID));
  if (auto it = v.find("usage"); it != v.end()) TRY(readUsage(*it, c.usage));
  if (auto it = v.find("tool_calls"); it != v.end()) {
    if (!it->is_array()) return fail("tool_calls must be a list");
    for (const auto& t : *it) {
      ToolCall call;
      TRY(readField(t, "id", call.id));
      TRY(readField(t, "name", call.name));
      TRY(readField(t, "arguments", call.arguments));
      TRY(readField(t, "type", call.type));
      c.toolCalls.push_back(std::move(call));
    }
  }
  return completionResponse(c);
}

// The error fields, "status" (of the answer, default 500) and "retry_after" (the header).
Result<ScriptedResponse> errorKind(const json& v) {
  ErrorFields e;
  TRY(readError(v, e));
  // The status is held apart from e.status, which stays 0, so the body does not repeat it. A
  // script with status 429 and retry_after "2" answers HTTP 429 with the header Retry-After: 2.
  int status = 500;
  TRY(readField(v, "status", status));
  std::string retryAfter;
  TRY(readField(v, "retry_after", retryAfter));
  return errorResponse(status, e, retryAfter);
}

}  // namespace

// The kind functions above are local to this source, so scripts reach them only through the names
// registered here.
void registerScript(ScriptLoader& loader) {
  loader.addAnswerKind("openai_stream", streamKind);
  loader.addAnswerKind("openai_completion", completionKind);
  loader.addAnswerKind("openai_error", errorKind);
  // {"path": "/v1/models", "data": [...]}; without data the list has no data member.
  loader.addSection("openai_models", [](const json& v, FakeModelServer& server) -> Status {
    if (!v.is_object()) return fail("must be an object");
    std::string path(kModelsPath);
    TRY(readField(v, "path", path));
    // A missing data member becomes null here, which serveModels turns into a page without data.
    serveModels(server, v.value("data", json()), path);
    return {};
  });
}

}  // namespace kelto::testing::openai
