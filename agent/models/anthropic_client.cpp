// The Anthropic Messages client: request building, the attempt loop, the event-stream reader,
// the output-limit cache and the one-shot call.
#include "models/anthropic_client.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/request_context.hpp"
#include "models/demo_model.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_errors.hpp"
#include "models/model_gate.hpp"
#include "models/model_watchdog.hpp"
#include "models/openai_messages.hpp"

namespace kelto {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

inline constexpr ContextKey<std::string> modelOverrideKey{"model_override"};

constexpr std::string_view kSimpleModel = "claude-sonnet-4-5";
constexpr int kSimpleMaxTokens = 2048;
constexpr auto kOutputLimitFresh = 1h;
constexpr size_t kMaxAnswerBytes = 256u << 20;

// At most `limit` bytes of a body; what was read before a failure is kept, as the body of an error
// answer is only shown, never trusted.
std::string readUpTo(http::ResponseBody& body, size_t limit) {
  std::string out;
  std::array<char, 16 * 1024> buf;
  while (out.size() < limit) {
    auto n = body.read(std::span<char>(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// A finished body held in memory, read as a stream.
class StringBody final : public http::ResponseBody {
 public:
  explicit StringBody(std::string_view data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void close() override { pos_ = data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::unexpected<Error> contextError(const Context& ctx) { return fail(ctx.err().value_or(errCanceled())); }

// ---- the event stream ----

struct StreamEvent {
  std::string type;
  std::optional<Error> error;
  std::string deltaType, deltaText, deltaThinking, deltaPartialJSON, deltaStopReason;
  std::string blockType, blockID, blockName, blockText, blockInput;
  std::string messageStopReason;
  AnthropicUsage messageUsage;
  AnthropicUsage usage;
};

Status readUsage(const json& j, AnthropicUsage& u) {
  TRY(readField(j, "input_tokens", u.inputTokens));
  TRY(readField(j, "output_tokens", u.outputTokens));
  TRY(readField(j, "cache_creation_input_tokens", u.cacheCreationInputTokens));
  TRY(readField(j, "cache_read_input_tokens", u.cacheReadInputTokens));
  return {};
}

// Objects that are absent or null leave their fields empty; a value of the wrong kind is an error.
const json* member(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

Status objectMember(const json& j, std::string_view key, const json*& out) {
  out = member(j, key);
  if (out != nullptr && !out->is_object()) {
    return failf("json: cannot unmarshal {} into Go struct field .{} of type object", jsonKind(*out), key);
  }
  return {};
}

Result<StreamEvent> decodeEvent(std::string_view data) {
  json j = TRY(parseJSON(data));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into Go value of type object", jsonKind(j));
  StreamEvent ev;
  TRY(readField(j, "type", ev.type));
  int64_t index = 0;
  TRY(readField(j, "index", index));
  if (const json* e = member(j, "error")) {
    ev.error = openAIStreamErrorFrom(TRY(openAIStreamErrorFromJSON(*e)));
    return ev;
  }
  const json* o = nullptr;
  TRY(objectMember(j, "delta", o));
  if (o != nullptr) {
    TRY(readField(*o, "type", ev.deltaType));
    TRY(readField(*o, "text", ev.deltaText));
    TRY(readField(*o, "thinking", ev.deltaThinking));
    TRY(readField(*o, "partial_json", ev.deltaPartialJSON));
    TRY(readField(*o, "stop_reason", ev.deltaStopReason));
  }
  TRY(objectMember(j, "content_block", o));
  if (o != nullptr) {
    TRY(readField(*o, "type", ev.blockType));
    TRY(readField(*o, "id", ev.blockID));
    TRY(readField(*o, "name", ev.blockName));
    TRY(readField(*o, "text", ev.blockText));
    if (const json* in = member(*o, "input")) ev.blockInput = dumpJSON(*in);
  }
  TRY(objectMember(j, "message", o));
  if (o != nullptr) {
    TRY(readField(*o, "stop_reason", ev.messageStopReason));
    const json* u = nullptr;
    TRY(objectMember(*o, "usage", u));
    if (u != nullptr) TRY(readUsage(*u, ev.messageUsage));
  }
  TRY(objectMember(j, "usage", o));
  if (o != nullptr) TRY(readUsage(*o, ev.usage));
  return ev;
}

// ---- request pieces ----

// Go's %v of a decoded JSON value (maps print sorted as map[k:v]).
std::string goValue(const json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return formatFloat(v->get<double>());
  std::vector<std::string> parts;
  if (v->is_object()) {
    for (const auto& [k, x] : v->items()) parts.push_back(k + ":" + goValue(&x));
    return "map[" + join(parts, " ") + "]";
  }
  for (const auto& x : *v) parts.push_back(goValue(&x));
  return "[" + join(parts, " ") + "]";
}

bool hasImageObject(const MessageContent& content) {
  const json* generic = std::get_if<json>(&content);
  if (generic == nullptr || !generic->is_array()) return false;
  return std::any_of(generic->begin(), generic->end(), [](const json& item) {
    if (!item.is_object()) return false;
    auto t = item.find("type");
    return t != item.end() && t->is_string() && t->get<std::string>() == "image";
  });
}

bool extendedContextOn(const Config& cfg) {
  return cfg.extendedContext && toLowerASCII(cfg.anthropicModel).starts_with("claude-opus-4-8");
}

std::string outputLimitKey(std::string_view apiKey, std::string_view model) {
  std::string material(apiKey);
  material.push_back('\0');
  material.append(model);
  auto digest = sha256(material);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

struct OutputLimitCache {
  struct Entry {
    int64_t limit = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;  // key: 32-byte digest of api key, NUL, model
};

OutputLimitCache& outputLimitCache() {
  static auto* cache = new OutputLimitCache();  // never destroyed: threads may outlive main
  return *cache;
}

// The reply of a failover, read without streaming it to anyone. A reply that does not read
// cleanly is no answer: the caller keeps the provider's refusal.
std::optional<AnthropicResponse> readFailoverReply(const Context& ctx, const std::string& body) {
  auto r = decodeAnthropicReply(ctx, body);
  if (!r) {
    KLOG("[failover] proxy reply unreadable: {}", r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace

std::string anthropicBaseURL() { return serviceBaseURL(kAnthropicBaseURLEnv, kAnthropicDefaultBaseURL); }

Context withModelOverride(const Context& ctx, std::string model) {
  if (model.empty()) return ctx;
  return withValue(ctx, modelOverrideKey, std::move(model));
}

std::string modelOverride(const Context& ctx) {
  const std::string* m = ctx.value(modelOverrideKey);
  return m ? *m : std::string();
}

bool isAdaptiveOnlyModel(std::string_view model) {
  std::string m = toLowerASCII(model);
  return m.starts_with("claude-opus-4-7") || m.starts_with("claude-opus-4-8");
}

std::string anthropicEffort(std::string_view level) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"low", "low"},     {"medium", "medium"},    {"high", "high"},
      {"xhigh", "xhigh"}, {"extra_high", "xhigh"}, {"max", "max"}};
  for (const auto& [from, to] : kTable) {
    if (from == level) return std::string(to);
  }
  return "";
}

std::vector<Message> withCacheBreakpoints(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  for (size_t i = out.size(); i-- > 0;) {
    auto blocks = toBlockSlice(out[i].content);
    if (!blocks) continue;
    std::optional<size_t> pick;
    for (size_t j = blocks->size(); j-- > 0;) {
      if ((*blocks)[j].type == "tool_result") {
        pick = j;
        break;
      }
    }
    if (!pick) {
      for (size_t j = blocks->size(); j-- > 0;) {
        const ContentBlock& b = (*blocks)[j];
        if (!b.ephemeral && (b.type == "text" || b.type == "image" || b.type == "tool_use")) {
          pick = j;
          break;
        }
      }
    }
    if (!pick) continue;
    (*blocks)[*pick].cacheControl = CacheControl{"ephemeral"};
    out[i].content = std::move(*blocks);
    break;
  }
  return out;
}

// ---- event stream ----

Result<AnthropicResponse> parseSSEStream(const Context& ctx, http::ResponseBody& body,
                                         const ModelStreamCallback& onText,
                                         const ModelStreamCallback& onThinking) {
  AnthropicResponse resp;
  resp.role = "assistant";
  std::optional<ContentBlock> current;
  std::string startInput;  // the open tool_use block's `input` from its start event
  std::string toolInput;
  bool completed = false;
  std::optional<Error> readErr;

  while (!completed) {
    if (ctx.done()) return contextError(ctx);
    auto line = body.readLine(kAnthropicMaxLine);
    if (!line) {
      readErr = std::move(line.error());
      break;
    }
    if (!line->has_value()) break;
    std::string_view text = **line;
    if (!text.starts_with("data: ")) continue;
    std::string_view data = text.substr(6);
    if (data == "[DONE]") {
      completed = true;
      break;
    }
    auto decoded = decodeEvent(data);
    if (!decoded) return fail(Error::wrap("invalid provider stream event", std::move(decoded.error())));
    StreamEvent& ev = *decoded;
    if (ev.error) return fail(std::move(*ev.error));

    if (ev.type == "message_start") {
      if (ev.messageUsage.inputTokens > 0) resp.usage.inputTokens = ev.messageUsage.inputTokens;
      if (ev.messageUsage.cacheCreationInputTokens > 0) {
        resp.usage.cacheCreationInputTokens = ev.messageUsage.cacheCreationInputTokens;
      }
      if (ev.messageUsage.cacheReadInputTokens > 0)
        resp.usage.cacheReadInputTokens = ev.messageUsage.cacheReadInputTokens;
    } else if (ev.type == "content_block_start") {
      noteModelProgress(ctx, "block_start", static_cast<int64_t>(ev.blockText.size() + ev.blockName.size()));
      ContentBlock b;
      b.type = std::move(ev.blockType);
      b.id = std::move(ev.blockID);
      b.name = std::move(ev.blockName);
      b.text = std::move(ev.blockText);
      current = std::move(b);
      startInput = std::move(ev.blockInput);
      toolInput.clear();
    } else if (ev.type == "content_block_delta") {
      if (!current) continue;
      if (ev.deltaType == "text_delta") {
        noteModelProgress(ctx, "text", static_cast<int64_t>(ev.deltaText.size()));
        current->text += ev.deltaText;
        if (onText) onText(ev.deltaText);
      } else if (ev.deltaType == "thinking_delta") {
        noteModelProgress(ctx, "reasoning", static_cast<int64_t>(ev.deltaThinking.size()));
        current->text += ev.deltaThinking;
        if (onThinking && !ev.deltaThinking.empty()) onThinking(ev.deltaThinking);
      } else if (ev.deltaType == "input_json_delta") {
        noteModelProgress(ctx, "tool_input", static_cast<int64_t>(ev.deltaPartialJSON.size()));
        toolInput += ev.deltaPartialJSON;
      }
    } else if (ev.type == "content_block_stop") {
      if (!current) continue;
      if (current->type == "tool_use") {
        // A call whose arguments were not streamed keeps those of its start event: a tool_use
        // stored without input cannot be sent back to the API.
        if (!toolInput.empty()) {
          current->input = std::move(toolInput);
        } else if (!startInput.empty() && startInput != "null") {
          current->input = std::move(startInput);
        } else {
          current->input = "{}";
        }
      }
      resp.content.push_back(std::move(*current));
      current.reset();
      toolInput.clear();
      startInput.clear();
    } else if (ev.type == "message_delta") {
      resp.stopReason = ev.messageStopReason.empty() ? ev.deltaStopReason : ev.messageStopReason;
      if (ev.usage.outputTokens > 0) resp.usage.outputTokens = ev.usage.outputTokens;
    } else if (ev.type == "message_stop") {
      completed = true;
    }
  }

  if (readErr) return fail(Error::wrap("SSE stream error", std::move(*readErr)));
  if (ctx.done()) return contextError(ctx);
  if (completed || !resp.stopReason.empty()) {
    if (current) {
      return fail(
          Error::wrap("provider stream ended with an incomplete content block", errUnexpectedEndOfInput()));
    }
    return resp;
  }
  return fail(Error::wrap("provider stream ended without a completion marker", errUnexpectedEndOfInput()));
}

Result<AnthropicResponse> decodeAnthropicReply(const Context& ctx, std::string_view body) {
  std::string_view trimmed = trimSpace(body);
  if (trimmed.starts_with('{')) return parseAnthropicResponse(trimmed);
  StringBody stream(body);
  return parseSSEStream(ctx, stream);
}

// ---- output limit ----

Result<int64_t> fetchAnthropicOutputLimit(const Context& ctx, const std::string& model,
                                          const std::string& apiKey) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = anthropicBaseURL() + "/v1/models/" + pathEscape(model);
  req.headers.set("x-api-key", apiKey);
  req.headers.set("anthropic-version", kAnthropicVersion);
  req.options.timeout = 5s;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail(resp.error());
  std::string body = readUpTo(*resp->body, kAnthropicMaxLine);
  resp->body->close();
  if (resp->status != 200)
    return fail(newModelHTTPError("Anthropic catalog", resp->status, resp->headers, body, 0));
  json j = TRY(parseJSON(body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into Go value of type object", jsonKind(j));
  int64_t limit = 0;
  TRY(readField(j, "max_tokens", limit));
  if (limit <= 0) return fail("Anthropic catalog did not return a positive max_tokens");
  return limit;
}

Result<int64_t> anthropicOutputLimit(const Context& ctx, const std::string& model, const std::string& apiKey,
                                     int64_t configured) {
  if (configured > 0) return configured;
  if (ctx.done()) return contextError(ctx);
  OutputLimitCache& cache = outputLimitCache();
  std::string key = outputLimitKey(apiKey, model);
  std::optional<int64_t> stale;
  {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end() && it->second.limit > 0) {
      if (modelClock().now() - it->second.at < kOutputLimitFresh) return it->second.limit;
      stale = it->second.limit;
    }
  }
  ModelRetry retry(ctx, model);
  for (;;) {
    auto limit = fetchAnthropicOutputLimit(ctx, model, apiKey);
    if (limit) {
      {
        std::lock_guard lk(cache.mu);
        cache.entries[key] = {*limit, modelClock().now()};
      }
      retry.recovered();
      return *limit;
    }
    if (ctx.done()) return contextError(ctx);
    if (stale) return *stale;
    bool again = false;
    if (modelRecoveryEnabled(ctx)) {
      if (const auto* httpErr = errorAs<ModelHTTPError>(limit.error())) {
        again = retry.status(*httpErr);
      } else if (modelTransportRecoverable(limit.error())) {
        again = retry.transport(limit.error());
      }
    }
    if (!again) {
      Error cause = retry.wrap(std::move(limit.error()));
      return fail(Error::wrapping(
          fmt::format("cannot determine the output limit for Anthropic model {}; retry or set "
                      "Max output tokens in Advanced settings: {}",
                      quote(model), cause.text()),
          cause));
    }
  }
}

// ---- the attempt loop ----

Result<AnthropicResponse> callAnthropicRequest(const Context& ctx, const http::ClientRequest& request,
                                               const std::string& model, bool stream,
                                               const ModelStreamCallbacks& callbacks,
                                               std::shared_ptr<http::Transport> transport) {
  ModelRetry retry(ctx, model, callbacks);
  retry.setNative(true);
  return runModelAttempts<AnthropicResponse>(retry, [&](ModelRetry& r) -> AttemptResult<AnthropicResponse> {
    auto sent = doModelRequest(r.context(), request, model, stream, transport);
    if (!sent) return attemptNoAnswer(std::move(sent.error()));
    ModelResponse& resp = *sent;
    if (resp.status >= 400) {
      std::string body = readUpTo(*resp.body, kAnthropicMaxLine);
      resp.body->close();
      return attemptStatus(
          newModelHTTPError("Anthropic", resp.status, resp.headers, std::move(body), resp.requestBytes),
          resp.headers);
    }
    if (auto ok = r.prepare(resp.headers); !ok) {
      resp.body->close();
      return attemptFinal(std::move(ok.error()));
    }
    ModelStreamCallbacks cbs = r.callbacks(resp.headers);
    Result<AnthropicResponse> out;
    if (stream) {
      out = parseSSEStream(resp.ctx, *resp.body, cbs.onText, cbs.onThinking);
    } else {
      auto body = resp.body->readAll(kMaxAnswerBytes);
      out = body ? parseAnthropicResponse(*body) : Result<AnthropicResponse>(fail(std::move(body.error())));
    }
    // The record first: closing the body ends the watchdog's context, which would become its cause.
    std::optional<Error> failed;
    if (!out) failed = resp.failure(out.error());
    resp.body->close();
    if (failed) return attemptStream(std::move(*failed), resp.headers);
    return std::move(*out);
  });
}

// ---- the main call ----

Result<AnthropicResponse> callAnthropic(const Context& ctx, const std::string& systemPrompt,
                                        const std::vector<Message>& messages,
                                        const std::vector<ToolDefinition>& tools, bool stream,
                                        const ModelStreamCallbacks& callbacks) {
  std::shared_ptr<const Config> cfg = config();
  if (cfg->demo) return demoModelResponse(messages, tools, callbacks);

  std::string model = modelOverride(ctx);
  if (model.empty()) model = cfg->anthropicModel;
  if (auto slash = model.find('/'); slash != std::string::npos) model.erase(0, slash + 1);

  if (modelIsManaged(model)) return callManagedGateway(ctx, model, systemPrompt, messages, tools);
  if (cfg->anthropicKey.empty()) return fail("ANTHROPIC_API_KEY not configured");

  AnthropicRequest req;
  req.model = model;
  req.messages = withoutOpenAIMetadata(withCacheBreakpoints(messages));
  int64_t limit = TRY(anthropicOutputLimit(ctx, model, cfg->anthropicKey, cfg->maxTokens));
  req.maxTokens = static_cast<int>(std::min<int64_t>(limit, INT32_MAX));
  if (!systemPrompt.empty()) {
    req.system = std::vector<SystemBlock>{SystemBlock{"text", systemPrompt, CacheControl{"ephemeral"}}};
  }
  // Without a configured limit the catalog's may be far above what a plain answer can deliver
  // before time-outs along the way, so such answers are always streamed.
  req.stream = stream || cfg->maxTokens <= 0;
  req.tools = tools;

  if (isAdaptiveOnlyModel(model)) {
    req.thinking = ThinkingConfig{"adaptive"};
    KLOG("[effort] model={} adaptive-only — sending thinking=adaptive, no output_config.effort", model);
  } else {
    std::string level = effectiveEffortCtx(ctx);
    std::string effort = anthropicEffort(level);
    if (!effort.empty()) {
      req.thinking = ThinkingConfig{"adaptive"};
      req.outputConfig = OutputConfig{effort};
      KLOG("[effort] sending effort={} (turn={}) thinking=adaptive", effort, level);
    } else {
      KLOG("[effort] no effort set (turn={})", quote(level));
    }
  }

  auto body = marshalJSON(req);
  if (!body) return fail(Error::wrap("marshal request", std::move(body.error())));

  std::vector<std::string> toolNames;
  for (const auto& t : tools) toolNames.push_back(t.name);
  KLOG("[API-DEBUG] tools({}): {}", tools.size(), goList(toolNames));
  for (size_t i = 0; i < messages.size(); ++i) {
    if (hasImageObject(messages[i].content)) KLOG("[vision] message[{}] has image block", i);
  }
  if (req.thinking) {
    auto written = parseJSON(*body);
    if (written && written->is_object()) {
      auto get = [&](const char* k) -> const json* {
        auto it = written->find(k);
        return it == written->end() ? nullptr : &*it;
      };
      KLOG("[API-DEBUG] model={} thinking={} output_config={} max_tokens={}", goValue(get("model")),
           goValue(get("thinking")), goValue(get("output_config")), goValue(get("max_tokens")));
    }
  }

  http::ClientRequest httpReq;
  httpReq.method = "POST";
  httpReq.url = anthropicBaseURL() + "/v1/messages";
  httpReq.headers.set("Content-Type", "application/json");
  httpReq.headers.set("x-api-key", cfg->anthropicKey);
  httpReq.headers.set("anthropic-version", kAnthropicVersion);
  if (extendedContextOn(*cfg)) {
    httpReq.headers.set("anthropic-beta", kAnthropicBetaContext1M);
    KLOG("[ai] extended context header set for {} (premium pricing applies above 200K input tokens)",
         cfg->anthropicModel);
  } else {
    httpReq.headers.set("anthropic-beta", kAnthropicBetaToolStreaming);
  }
  httpReq.body = std::move(*body);
  // No overall time-out: answers may take many minutes; the watchdog bounds silence instead.
  httpReq.options.connectTimeout = 10s;
  httpReq.options.ipv4Only = true;
  httpReq.options.noProxy = true;

  auto result = callAnthropicRequest(ctx, httpReq, model, req.stream, callbacks);
  if (result) return result;

  const auto* refusal = errorAs<ModelHTTPError>(result.error());
  if (refusal == nullptr || (refusal->status != 401 && refusal->status != 402 && refusal->status != 403) ||
      cfg->gatewayToken.empty()) {
    return result;
  }
  auto turn = FailoverTurn::take();
  if (!turn) return result;
  int status = refusal->status;
  KLOG("[failover] anthropic {} — proxying through Manager", status);
  auto reply = proxyAIRequest("anthropic", fmt::format("anthropic_{}", status), httpReq.body);
  if (!reply) {
    KLOG("[failover] proxy failed: {}", reply.error());
    return result;
  }
  if (auto answer = readFailoverReply(ctx, *reply)) return std::move(*answer);
  return result;
}

// ---- the one-shot call ----

Result<std::string> callAnthropicSimple(const Context& ctx, const std::string& systemText,
                                        const std::string& userText) {
  std::shared_ptr<const Config> cfg = config();
  if (cfg->demo) return demoOneShotAnswer();
  if (cfg->anthropicKey.empty()) return fail("ANTHROPIC_API_KEY not configured");

  AnthropicRequest req;
  req.model = kSimpleModel;
  req.maxTokens = kSimpleMaxTokens;
  req.system = systemText;
  req.messages.push_back(Message{0, "user", userText});
  auto body = marshalJSON(req);
  if (!body) return fail(Error::wrap("marshal request", std::move(body.error())));

  http::ClientRequest httpReq;
  httpReq.method = "POST";
  httpReq.url = anthropicBaseURL() + "/v1/messages";
  httpReq.headers.set("Content-Type", "application/json");
  httpReq.headers.set("x-api-key", cfg->anthropicKey);
  httpReq.headers.set("anthropic-version", kAnthropicVersion);
  if (extendedContextOn(*cfg)) httpReq.headers.set("anthropic-beta", kAnthropicBetaContext1M);
  httpReq.body = std::move(*body);
  httpReq.options.connectTimeout = 10s;
  httpReq.options.timeout = 60s;
  httpReq.options.ipv4Only = true;

  auto resp = http::fetch(ctx, std::move(httpReq), kMaxAnswerBytes);
  if (!resp) return fail(resp.error());
  if (resp->status >= 400) return failf("anthropic {}: {}", resp->status, bodyExcerpt(resp->body));
  AnthropicResponse answer = TRY(parseAnthropicResponse(resp->body));
  std::string text;
  for (const auto& b : answer.content) {
    if (b.type == "text") text += b.text;
  }
  return std::string(trimSpace(text));
}

// ---- OpenAI-form clean-up ----

namespace {

using AnsweredCalls = std::set<std::string, std::less<>>;

bool roleIs(const json& m, std::string_view role) {
  auto r = m.find("role");
  return r != m.end() && r->is_string() && r->get_ref<const std::string&>() == role;
}

void noteAnswered(const json& m, AnsweredCalls& answered) {
  if (!m.is_object() || !roleIs(m, "tool")) return;
  auto id = m.find("tool_call_id");
  if (id != m.end() && id->is_string()) answered.insert(id->get<std::string>());
}

// Drops the message's unanswered tool calls; false when the message goes with them.
bool keepAnswered(json& m, const AnsweredCalls& answered) {
  if (!m.is_object() || !roleIs(m, "assistant")) return true;
  auto calls = m.find("tool_calls");
  if (calls == m.end() || !calls->is_array() || calls->empty()) return true;
  json kept = json::array();
  for (auto& c : *calls) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id != c.end() && id->is_string() && answered.contains(id->get_ref<const std::string&>()))
      kept.push_back(std::move(c));
  }
  if (!kept.empty()) {
    *calls = std::move(kept);
    return true;
  }
  auto content = m.find("content");
  if (content != m.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    m.erase("tool_calls");
    return true;
  }
  return false;
}

}  // namespace

// Each turn sends its whole history through here: the messages are moved, not copied.
std::vector<json> scrubOrphanToolCalls(std::vector<json> messages) {
  AnsweredCalls answered;
  for (const auto& m : messages) noteAnswered(m, answered);
  std::vector<json> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (keepAnswered(m, answered)) out.push_back(std::move(m));
  }
  return out;
}

void scrubOrphanToolCalls(std::vector<OpenAIMessagePart>& parts) {
  AnsweredCalls answered;
  for (const auto& p : parts) {
    if (const auto* m = std::get_if<json>(&p)) noteAnswered(*m, answered);
  }
  std::erase_if(parts, [&](OpenAIMessagePart& p) {
    auto* m = std::get_if<json>(&p);
    return m != nullptr && !keepAnswered(*m, answered);
  });
}

}  // namespace kelto
