// The OpenAI chat-completions answer: JSON records, the event-stream reader, the Cohere-token
// repair and the merging of provider metadata.
#include "models/openai_stream.hpp"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/model_errors.hpp"
#include "models/model_watchdog.hpp"
#include "models/openai_chunk_scan.hpp"

namespace kelto {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- decoding ----

// A raw JSON member as compact text; null and absent give "".
Status readRaw(const json& obj, std::string_view key, std::string& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  out = dumpJSON(*it);
  return {};
}

Status readFunction(const json& obj, OpenAIFunctionCall& out) {
  if (obj.is_null()) return {};
  TRY(readField(obj, "name", out.name));
  auto args = obj.find("arguments");
  if (args != obj.end() && args->is_object()) {
    // Some servers send the arguments as an object instead of its text.
    out.arguments = dumpJSON(*args);
    return {};
  }
  return readField(obj, "arguments", out.arguments);
}

Status readObjectMember(const json& obj, std::string_view key, const json*& out) {
  out = nullptr;
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return failf("json: cannot unmarshal {} into field {} of type object", jsonKind(*it), quote(key));
  }
  out = &*it;
  return {};
}

Status readArray(const json& obj, std::string_view key, const json*& out) {
  out = nullptr;
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return failf("json: cannot unmarshal {} into field {} of type array", jsonKind(*it), quote(key));
  }
  out = &*it;
  return {};
}

Status requireObject(const json& j, std::string_view type) {
  if (j.is_null() || j.is_object()) return {};
  return failf("json: cannot unmarshal {} into a value of type {}", jsonKind(j), type);
}

// One tool-call piece of a streamed delta.
struct ToolPiece {
  std::int64_t index = 0;
  std::string id;
  OpenAIFunctionCall function;
  std::string extraContent;
};

struct ChoiceDelta {
  std::string content;
  std::string reasoningContent;
  std::string reasoning;
  std::vector<ToolPiece> tools;
  std::string finishReason;
};

struct Chunk {
  std::string model;
  std::vector<ChoiceDelta> choices;
  std::optional<OpenAIUsage> usage;
  const json* plimbo = nullptr;
};

Result<ToolPiece> toolPieceFrom(const json& j) {
  TRY(requireObject(j, "tool call"));
  ToolPiece p;
  TRY(readField(j, "index", p.index));
  // Accumulators are created up to the index: refuse one that would make thousands of them.
  if (p.index < 0 || p.index > kOpenAIMaxToolCallIndex) {
    return failf("tool call index {} is outside 0..{}", p.index, kOpenAIMaxToolCallIndex);
  }
  TRY(readField(j, "id", p.id));
  const json* fn = nullptr;
  TRY(readObjectMember(j, "function", fn));
  if (fn) TRY(readFunction(*fn, p.function));
  TRY(readRaw(j, "extra_content", p.extraContent));
  return p;
}

Result<ChoiceDelta> choiceDeltaFrom(const json& j) {
  TRY(requireObject(j, "choice"));
  ChoiceDelta c;
  TRY(readField(j, "finish_reason", c.finishReason));
  const json* delta = nullptr;
  TRY(readObjectMember(j, "delta", delta));
  if (!delta) return c;
  TRY(readField(*delta, "content", c.content));
  TRY(readField(*delta, "reasoning_content", c.reasoningContent));
  TRY(readField(*delta, "reasoning", c.reasoning));
  const json* tools = nullptr;
  TRY(readArray(*delta, "tool_calls", tools));
  if (tools) {
    for (const json& t : *tools) c.tools.push_back(TRY(toolPieceFrom(t)));
  }
  return c;
}

Result<Chunk> chunkFrom(const json& j) {
  TRY(requireObject(j, "stream chunk"));
  Chunk c;
  TRY(readField(j, "model", c.model));
  const json* choices = nullptr;
  TRY(readArray(j, "choices", choices));
  if (choices) {
    for (const json& ch : *choices) c.choices.push_back(TRY(choiceDeltaFrom(ch)));
  }
  const json* usage = nullptr;
  TRY(readObjectMember(j, "usage", usage));
  if (usage) c.usage = TRY(oaiUsageFromJSON(*usage));
  if (j.is_object()) {
    auto p = j.find("plimbo");
    if (p != j.end()) c.plimbo = &*p;
  }
  return c;
}

// The error frame a chunk carries, or nullopt. A member that is neither an object nor null makes
// the chunk invalid.
Result<std::optional<Error>> errorFrame(const json& j) {
  const json* e = nullptr;
  TRY(readObjectMember(j, "error", e));
  if (!e) return std::optional<Error>();
  return std::optional<Error>(openAIStreamErrorFrom(TRY(openAIStreamErrorFromJSON(*e))));
}

// A progress note of the Plimbo service: its upstream is still producing output while it buffers.
// A note that does not fit is ignored.
void notePlimboProgress(const Context& ctx, const json& plimbo) {
  if (!plimbo.is_object()) return;
  auto progress = modelRequestProgress(ctx);
  if (!progress) return;
  auto note = plimbo.find("progress");
  if (note == plimbo.end() || !note->is_object()) return;
  std::string phase;
  std::string attemptID;
  std::int64_t events = 0;
  std::int64_t outputEvents = 0;
  if (!readField(*note, "phase", phase) || !readField(*note, "attempt_id", attemptID) ||
      !readField(*note, "events", events) || !readField(*note, "output_events", outputEvents)) {
    return;
  }
  if (phase != "main_model" || attemptID.empty() || attemptID.size() > 160 || outputEvents <= 0 ||
      events < outputEvents) {
    return;
  }
  (void)progress->noteUpstream(attemptID, outputEvents);
}

// ---- Cohere tokens ----

const RE2& actionBlockRE() {
  static const RE2 re(R"((?s)<\|START_ACTION\|>(.*?)<\|END_ACTION\|>)");
  return re;
}

const RE2& thinkingBlockRE() {
  static const RE2 re(R"((?s)<\|START_THINKING\|>(.*?)<\|END_THINKING\|>)");
  return re;
}

const RE2& leftoverTokenRE() {
  static const RE2 re(R"(<\|/?[A-Za-z_]+\|>)");
  return re;
}

constexpr std::array<std::string_view, 11> kCohereMarkers = {
    "<|START_RESPONSE|>", "<|END_RESPONSE|>", "<|START_TEXT|>", "<|END_TEXT|>",
    "<|START_OF_TURN|>",  "<|END_OF_TURN|>",  "<|START_TURN|>", "<|END_TURN|>",
    "<|CHATBOT_TOKEN|>",  "<|SYSTEM_TOKEN|>", "<|USER_TOKEN|>",
};

std::string withoutCohereBlocksAndMarkers(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, actionBlockRE(), "");
  RE2::GlobalReplace(&s, thinkingBlockRE(), "");
  for (std::string_view marker : kCohereMarkers) s = replaceAll(s, marker, "");
  return s;
}

std::vector<std::string> blockInsides(const std::string& text, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece input(text);
  std::string inside;
  while (RE2::FindAndConsume(&input, re, &inside)) out.push_back(inside);
  return out;
}

struct CohereAction {
  std::string name;
  std::string id;
  std::string arguments;
};

Result<std::string> orderedString(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("json: field {} is not a string", quote(key));
  return it->get<std::string>();
}

std::string orderedRaw(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return dumpJSON(*it);
}

Result<CohereAction> cohereActionFrom(const ordered_json& j) {
  if (!j.is_object()) return fail("json: action is not an object");
  std::string toolCallID = TRY(orderedString(j, "tool_call_id"));
  std::string id = TRY(orderedString(j, "id"));
  std::string toolName = TRY(orderedString(j, "tool_name"));
  std::string name = TRY(orderedString(j, "name"));
  CohereAction a;
  a.name = toolName.empty() ? name : toolName;
  a.id = toolCallID.empty() ? id : toolCallID;
  a.arguments = orderedRaw(j, "parameters");
  if (a.arguments.empty()) a.arguments = orderedRaw(j, "arguments");
  return a;
}

// The actions of one block: a list of them, or one; nothing when the block is neither.
std::vector<CohereAction> cohereActions(std::string_view inside) {
  auto parsed = parseOrderedJSON(trimSpace(inside));
  if (!parsed) return {};
  if (parsed->is_array()) {
    std::vector<CohereAction> out;
    bool ok = true;
    for (const ordered_json& item : *parsed) {
      auto a = cohereActionFrom(item);
      if (!a) {
        ok = false;
        break;
      }
      out.push_back(std::move(*a));
    }
    if (ok) return out;
    return {};
  }
  auto one = cohereActionFrom(*parsed);
  if (!one) return {};
  return {std::move(*one)};
}

// ---- merging metadata ----

void mergeInto(ordered_json& older, const ordered_json& newer) {
  for (auto it = newer.begin(); it != newer.end(); ++it) {
    auto existing = older.find(it.key());
    if (existing != older.end() && existing->is_object() && it->is_object()) {
      mergeInto(*existing, *it);
    } else {
      older[it.key()] = *it;
    }
  }
}

// ---- the stream ----

class StreamReader {
 public:
  StreamReader(const Context& ctx, const ModelStreamCallbacks& callbacks)
      : ctx_(ctx), callbacks_(callbacks) {}

  OpenAIStreamResult read(http::ResponseBody& body) {
    bool done = false;
    std::optional<Error> readErr;
    while (!done) {
      if (ctx_.done()) return failed(ctx_.err().value_or(errCanceled()));
      auto line = body.readLine(kOpenAIStreamMaxLine);
      if (!line) {
        readErr = std::move(line.error());
        break;
      }
      if (!line->has_value()) break;
      std::string_view text = trimSpace(**line);
      if (!text.starts_with("data:")) continue;  // event names, comments, blank separators
      std::string_view data = trimSpace(text.substr(5));
      if (data.empty()) continue;
      if (data == "[DONE]") {
        done = true;
        break;
      }
      if (auto err = apply(data)) return failed(std::move(*err));
    }
    if (readErr) return failed(std::move(*readErr));
    if (ctx_.done()) return failed(ctx_.err().value_or(errCanceled()));
    if (!done && result_.finishReason.empty()) {
      return failed(
          Error::wrap("provider stream ended without a completion marker", errUnexpectedEndOfInput()));
    }
    OpenAIChoiceMsg& msg = result_.message;
    msg.responseModel = result_.model;
    msg.content = std::move(text_);
    msg.reasoningContent = std::move(reasoningContent_);
    msg.reasoning = std::move(reasoning_);
    for (std::size_t i = 0; i < acc_.size(); ++i) {
      ToolAcc& a = acc_[i];
      OpenAIToolCall call;
      call.id = a.id.empty() ? "call_" + std::to_string(i) : std::move(a.id);
      call.function.name = std::move(a.name);
      call.function.arguments = std::move(a.args);
      call.extraContent = std::move(a.extraContent);
      msg.toolCalls.push_back(std::move(call));
    }
    return std::move(result_);
  }

 private:
  struct ToolAcc {
    std::string id;
    std::string name;
    std::string args;
    std::string extraContent;
  };

  OpenAIStreamResult failed(Error err) {
    result_.message = {};
    result_.error = std::move(err);
    return std::move(result_);
  }

  static const ModelStreamCallback* callback(const ModelStreamCallback& cb) { return cb ? &cb : nullptr; }

  // One data line; the error that ends the stream, if any.
  std::optional<Error> apply(std::string_view data) {
    // Most chunks carry a piece of text and nothing else: read past the JSON tree.
    if (auto plain = scanPlainChunk(data)) {
      Chunk chunk{.model = std::move(plain->model)};
      chunk.choices.reserve(plain->choices.size());
      for (PlainChunkChoice& c : plain->choices) {
        chunk.choices.push_back({.content = std::move(c.content),
                                 .reasoningContent = std::move(c.reasoningContent),
                                 .reasoning = std::move(c.reasoning),
                                 .finishReason = std::move(c.finishReason)});
      }
      return applyChunk(chunk);
    }
    auto parsed = parseJSON(data);
    if (!parsed) return Error::wrap("invalid provider stream event", std::move(parsed.error()));
    auto frame = errorFrame(*parsed);
    if (!frame) return Error::wrap("invalid provider stream event", std::move(frame.error()));
    if (*frame) return std::move(**frame);
    auto chunk = chunkFrom(*parsed);
    if (!chunk) return Error::wrap("invalid provider stream event", std::move(chunk.error()));
    return applyChunk(*chunk);
  }

  // A chunk however it was read: its text, reasoning, tool pieces, finish and usage.
  std::optional<Error> applyChunk(Chunk& chunk) {
    if (chunk.plimbo) notePlimboProgress(ctx_, *chunk.plimbo);
    if (chunk.usage && (chunk.usage->promptTokens > 0 || chunk.usage->completionTokens > 0)) {
      result_.usage = *chunk.usage;
    }
    for (ChoiceDelta& c : chunk.choices) {
      std::string piece = c.reasoningContent + c.reasoning;
      if (!piece.empty()) {
        noteModelProgress(ctx_, "reasoning", static_cast<std::int64_t>(piece.size()));
        reasoningContent_ += c.reasoningContent;
        reasoning_ += c.reasoning;
        if (callbacks_.onThinking) callbacks_.onThinking(piece);
      }
      if (!c.content.empty()) {
        noteModelProgress(ctx_, "text", static_cast<std::int64_t>(c.content.size()));
        text_ += c.content;
        if (const ModelStreamCallback* onText = callback(callbacks_.onText)) showVisible(*onText);
      }
      for (ToolPiece& p : c.tools) {
        noteModelProgress(ctx_, "tool_input",
                          static_cast<std::int64_t>(p.function.name.size() + p.function.arguments.size()));
        auto index = static_cast<std::size_t>(p.index);
        if (acc_.size() <= index) acc_.resize(index + 1);
        ToolAcc& a = acc_[index];
        if (!p.id.empty()) a.id = std::move(p.id);
        if (!p.function.name.empty()) a.name = std::move(p.function.name);
        a.extraContent = mergeOpenAIMetadata(a.extraContent, p.extraContent);
        a.args += p.function.arguments;
      }
      if (!c.finishReason.empty()) result_.finishReason = std::move(c.finishReason);
    }
    if (!chunk.model.empty()) result_.model = std::move(chunk.model);
    return std::nullopt;
  }

  // Passes the text not yet shown. A trailing "<" waits for the next piece: it may open a special
  // token. Once a token has appeared, only what cohereVisibleStable keeps is shown.
  void showVisible(const ModelStreamCallback& onText) {
    if (!cohere_ && text_.find("<|") != std::string::npos) cohere_ = true;
    if (!cohere_) {
      std::size_t end = text_.size();
      if (text_.ends_with('<')) --end;
      if (end > shown_) {
        onText(std::string_view(text_).substr(shown_, end - shown_));
        shown_ = end;
      }
      return;
    }
    std::string visible = cohereVisibleStable(text_);
    if (visible.size() > shown_) {
      onText(std::string_view(visible).substr(shown_));
      shown_ = visible.size();
    }
  }

  const Context& ctx_;
  const ModelStreamCallbacks& callbacks_;
  OpenAIStreamResult result_;
  std::string text_;
  std::string reasoningContent_;
  std::string reasoning_;
  std::vector<ToolAcc> acc_;
  std::size_t shown_ = 0;
  bool cohere_ = false;
};

}  // namespace

// ---- records ----

Result<OpenAIToolCall> oaiToolCallFromJSON(const json& j) {
  TRY(requireObject(j, "tool call"));
  OpenAIToolCall c;
  TRY(readField(j, "id", c.id));
  TRY(readField(j, "type", c.type));
  const json* fn = nullptr;
  TRY(readObjectMember(j, "function", fn));
  if (fn) TRY(readFunction(*fn, c.function));
  TRY(readRaw(j, "extra_content", c.extraContent));
  return c;
}

Result<OpenAIChoiceMsg> oaiChoiceMsgFromJSON(const json& j) {
  TRY(requireObject(j, "message"));
  OpenAIChoiceMsg m;
  TRY(readField(j, "content", m.content));
  TRY(readField(j, "reasoning_content", m.reasoningContent));
  TRY(readField(j, "reasoning", m.reasoning));
  const json* calls = nullptr;
  TRY(readArray(j, "tool_calls", calls));
  if (calls) {
    for (const json& c : *calls) m.toolCalls.push_back(TRY(oaiToolCallFromJSON(c)));
  }
  return m;
}

Result<OpenAIUsage> oaiUsageFromJSON(const json& j) {
  TRY(requireObject(j, "usage"));
  OpenAIUsage u;
  TRY(readField(j, "prompt_tokens", u.promptTokens));
  TRY(readField(j, "completion_tokens", u.completionTokens));
  const json* details = nullptr;
  TRY(readObjectMember(j, "prompt_tokens_details", details));
  if (details) TRY(readField(*details, "cached_tokens", u.cachedTokens));
  return u;
}

Result<OpenAIChatResponse> parseOpenAIChatResponse(std::string_view body) {
  json j = TRY(parseJSON(body));
  TRY(requireObject(j, "chat completion"));
  OpenAIChatResponse r;
  TRY(readField(j, "model", r.model));
  const json* choices = nullptr;
  TRY(readArray(j, "choices", choices));
  if (choices) {
    for (const json& c : *choices) {
      TRY(requireObject(c, "choice"));
      OpenAIChoice choice;
      TRY(readField(c, "finish_reason", choice.finishReason));
      const json* msg = nullptr;
      TRY(readObjectMember(c, "message", msg));
      if (msg) choice.message = TRY(oaiChoiceMsgFromJSON(*msg));
      r.choices.push_back(std::move(choice));
    }
  }
  const json* usage = nullptr;
  TRY(readObjectMember(j, "usage", usage));
  if (usage) r.usage = TRY(oaiUsageFromJSON(*usage));
  return r;
}

// ---- stream ----

OpenAIStreamResult readOpenAIStream(const Context& ctx, http::ResponseBody& body,
                                    const ModelStreamCallbacks& callbacks) {
  return StreamReader(ctx, callbacks).read(body);
}

// ---- Cohere ----

void normalizeCohereMessage(OpenAIChoiceMsg& msg) {
  if (msg.content.find("<|") == std::string::npos) return;
  for (const std::string& inside : blockInsides(msg.content, actionBlockRE())) {
    for (CohereAction& a : cohereActions(inside)) {
      if (a.name.empty()) continue;
      OpenAIToolCall call;
      call.id = a.id.empty() ? "call_" + std::to_string(msg.toolCalls.size() + 1) : std::move(a.id);
      call.type = "function";
      call.function.name = std::move(a.name);
      call.function.arguments = a.arguments.empty() ? "{}" : std::move(a.arguments);
      msg.toolCalls.push_back(std::move(call));
    }
  }
  for (const std::string& inside : blockInsides(msg.content, thinkingBlockRE())) {
    std::string_view thought = trimSpace(inside);
    if (thought.empty()) continue;
    if (!msg.reasoningContent.empty()) msg.reasoningContent += '\n';
    msg.reasoningContent += thought;
  }
  std::string content = withoutCohereBlocksAndMarkers(msg.content);
  RE2::GlobalReplace(&content, leftoverTokenRE(), "");
  msg.content = std::string(trimSpace(content));
}

std::string cohereVisibleStable(std::string_view text) {
  std::string s = withoutCohereBlocksAndMarkers(text);
  if (auto open = s.find("<|"); open != std::string::npos) s.resize(open);
  return s;
}

// ---- metadata ----

std::string mergeOpenAIMetadata(std::string_view older, std::string_view newer) {
  if (trimSpace(newer).empty()) return std::string(older);
  auto n = parseOrderedJSON(newer);
  if (n && n->is_null()) return std::string(older);
  if (trimSpace(older).empty() || !n || !n->is_object()) return std::string(newer);
  auto o = parseOrderedJSON(older);
  if (!o || !o->is_object()) return std::string(newer);
  mergeInto(*o, *n);
  return dumpJSON(*o);
}

}  // namespace kelto
