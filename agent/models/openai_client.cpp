// The OpenAI-compatible chat client: the request body, one attempt's passes with the reasoning,
// image and failover fallbacks, the answer checks and repairs, and the mapping of the answer.
#include "models/openai_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/request_context.hpp"
#include "models/anthropic_client.hpp"
#include "models/demo_model.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_catalog.hpp"
#include "models/model_errors.hpp"
#include "models/model_watchdog.hpp"
#include "models/openai_messages.hpp"
#include "models/openai_stream.hpp"
#include "models/plimbo_meta.hpp"
#include "models/plimbo_session.hpp"
#include "models/search_helpers.hpp"
#include "models/tool_repair.hpp"
#include "models/vision_switch.hpp"

namespace kelto {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Turns a model call into chat-completions requests and the answer into an AnthropicResponse.
// callOpenAI settles the conversation identity and repeats once, with a repair request, when the
// tool calls come back malformed. Under it callOpenAIAttempt builds the body, runs
// ChatAttempt::pass until ModelRetry stops asking for more, then checks and maps the answer. A
// pass sends, applies the reasoning, image and failover fallbacks, and reads a stream or a whole
// body. Rejected reasoning models, written tool lists and the failover proxy are shared by the
// process, each under its own mutex.
constexpr std::string_view kOpenAIChatPath = "/v1/chat/completions";
constexpr std::string_view kOpenAICompatChatSuffix = "/chat/completions";
// Refusals are read only this far: enough for their text, never a whole answer.
constexpr size_t kRefusalReadLimit = 4096;
constexpr size_t kMaxErrorBody = 1u << 20;
constexpr size_t kOpenaiClientMaxAnswerBytes = 256u << 20;
constexpr auto kEmptyReplyPause = 1500ms;

// Codes of the model service that callers must see as they are (affinity and capacity handling).
constexpr std::array<std::string_view, 6> kSessionCodes = {
    "targets_busy",         "invalid_session_id",   "session_id_required",
    "affinity_unavailable", "capacity_unavailable", "session_target_unavailable"};

// Names are kept exactly as given, without trimming or case folding, so marking and testing must
// use the same spelling. They stay until clearReasoningRejected or the end of the process.
struct RejectedModels {
  std::mutex mu;
  std::unordered_set<std::string> names;
};

RejectedModels& rejectedModels() {
  static auto* set = new RejectedModels();  // never destroyed: threads may outlive main
  return *set;
}

struct FailoverProxySlot {
  std::mutex mu;
  AIFailoverProxy proxy;
};

FailoverProxySlot& failoverProxySlot() {
  static auto* slot = new FailoverProxySlot();
  return *slot;
}

Result<std::string> proxyRefusedRequest(std::string_view provider, std::string_view reason,
                                        std::string_view body) {
  AIFailoverProxy proxy;
  {
    // The proxy is copied under the lock and called after it is released, so a slow call does not
    // block the setter.
    std::lock_guard lk(failoverProxySlot().mu);
    proxy = failoverProxySlot().proxy;
  }
  if (proxy) return proxy(provider, reason, body);
  return proxyAIRequest(provider, reason, body);
}

// ---- seams of parts not built yet ----

bool plimboTaggedEndpoint(std::string_view endpoint) { return plimboTagged(endpoint); }

// One conversation identity for every attempt of a call (the corrective one included), so the
// service keeps the conversation on one target.
Result<Context> withChatIdentity(const Context& ctx, std::string_view endpoint) {
  // Other endpoints keep the caller's context unchanged; for this one a failed preparation fails
  // the call before anything is sent.
  if (!plimboChatRequest("POST", endpoint)) return ctx;
  auto identity = TRY(preparePlimboIdentity(ctx));
  return std::move(identity.ctx);
}

// ---- small helpers ----

bool debugOn() {
  // Unset, empty, "0" and "false" mean off; any other word turns the output on.
  std::string v = envWord(envValue(kOpenAIDebugEnv));
  return !v.empty() && v != "0" && v != "false";
}

// A lenient test in the manner of Go's url.Parse: control characters, a malformed scheme or a
// blank in the host make it fail; nearly anything else parses.
bool urlParses(std::string_view s) {
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  if (s.starts_with(':')) return false;  // "missing protocol scheme"
  auto sep = s.find("://");
  // Without "://" there is no scheme or host to check, so a bare "name/path" passes.
  if (sep == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = s.substr(sep + 3);
  // The host ends at the first slash, question mark or hash, so a blank refuses the URL only
  // before that point; one in the path passes.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return host.find(' ') == std::string_view::npos;
}

std::string openaiClientReadUpTo(http::ResponseBody& body, size_t limit) {
  std::string out;
  std::array<char, 4096> buf;
  while (out.size() < limit) {
    // The last read is cut to what is left of the limit: with 1000 of 4096 bytes in hand, it asks
    // for at most 3096.
    auto n = body.read(std::span<char>(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n || *n == 0) break;  // an error body is only shown: what arrived is enough
    out.append(buf.data(), *n);
  }
  return out;
}

bool hasSessionCode(const Error& err) {
  const auto* h = errorAs<ModelHTTPError>(err);
  return h != nullptr &&
         std::find(kSessionCodes.begin(), kSessionCodes.end(), h->code) != kSessionCodes.end();
}

// Matches parts of words in any ASCII case, so "Images" counts. The result decides whether a
// refusal is remembered for the model or treated as passing.
bool mentionsImages(std::string_view text) {
  std::string lower = toLowerASCII(text);
  for (std::string_view word : {"image", "vision", "multimodal", "modality", "media"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

json toolEntries(const std::vector<ToolDefinition>& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    out.push_back(
        {{"type", "function"},
         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.inputSchema}}}});
  }
  return out;
}

// Order counts: the same tools in another order are a different list, because the written text
// would differ.
bool sameTools(const std::vector<ToolDefinition>& a, const std::vector<ToolDefinition>& b) {
  return std::ranges::equal(a, b, [](const ToolDefinition& x, const ToolDefinition& y) {
    return x.name == y.name && x.description == y.description && x.inputSchema == y.inputSchema;
  });
}

// The mark holds its owner alive but only borrows the list, which must stay in place and unchanged
// for as long as the owner lives.
struct UnchangingToolList {
  std::shared_ptr<const void> owner;
  const std::vector<ToolDefinition>* tools = nullptr;
};
const ContextKey<UnchangingToolList> kUnchangingToolList{"unchanging_tool_list"};

// The "tools" member's text. A turn's model calls repeat the same list, whose entries cost most of
// a request body to build and write; lists are matched by value, so a changed list is never sent
// stale, and comparing is far cheaper than writing. Lists their callers marked unchanging (one per
// conversation's turns) are then known by identity: an owner still alive cannot have let another
// list take its list's address.
std::shared_ptr<const std::string> toolsText(const Context& ctx, const std::vector<ToolDefinition>& tools) {
  struct Known {
    std::weak_ptr<const void> owner;
    const std::vector<ToolDefinition>* tools;
  };
  struct Kept {
    std::vector<ToolDefinition> tools;
    std::shared_ptr<const std::string> text;
    std::deque<Known> known;  // newest last
  };
  static std::mutex mu;
  static std::vector<Kept> kept;  // most recent first; a few lists (modes, reduced lists) at once
  constexpr size_t kKept = 4, kKnown = 64;
  const UnchangingToolList* marked = ctx.value(kUnchangingToolList);
  // The mark speaks for one list only. A reduced list built in callOpenAIAttempt has another
  // address and is compared by value.
  if (marked != nullptr && marked->tools != &tools) marked = nullptr;
  auto knownHere = [&](const Kept& k) {
    // An owner that has died locks to null and so cannot match a living one, even if a new list
    // now sits at the old address.
    return std::ranges::any_of(
        k.known, [&](const Known& n) { return n.tools == marked->tools && n.owner.lock() == marked->owner; });
  };
  auto remember = [&](Kept& k) {
    k.known.push_back({marked->owner, marked->tools});
    // Forgetting the oldest identity costs only a comparison by value the next time that list
    // comes.
    if (k.known.size() > kKnown) k.known.pop_front();
  };
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < kept.size(); ++i) {
      // A known identity goes straight to the hit. Otherwise the lists are compared in full, and a
      // match is remembered so that the next call with this mark can skip the comparison.
      if (marked == nullptr || !knownHere(kept[i])) {
        if (!sameTools(kept[i].tools, tools)) continue;
        if (marked != nullptr) remember(kept[i]);
      }
      // Moves the hit to the front and keeps the order of the rest: A, B, C with a hit on C
      // becomes C, A, B. Eviction from the back then drops the list unused for longest.
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return kept.front().text;
    }
  }
  // Written without the lock, so two threads that meet a new list together may both write and
  // insert it. The texts are equal, and the spare entry merely takes up a place until it drops off
  // the end.
  auto text = std::make_shared<const std::string>(dumpJSON(toolEntries(tools)));
  std::lock_guard lk(mu);
  kept.insert(kept.begin(), Kept{tools, text, {}});
  if (marked != nullptr) remember(kept.front());
  // Requests that still hold the evicted text keep it alive through their shared_ptr.
  if (kept.size() > kKept) kept.pop_back();
  return text;
}

std::string endpointURL(const Config& cfg, OpenAIMode mode) {
  return mode == OpenAIMode::kCompat ? compatChatURL(cfg.openaiCompatURL)
                                     : openAIBaseURL() + std::string(kOpenAIChatPath);
}

// Any provider other than "openai_compat" is handled as OpenAI itself.
OpenAIMode modeOf(const Config& cfg) {
  return cfg.provider == "openai_compat" ? OpenAIMode::kCompat : OpenAIMode::kOpenAI;
}

// ---- one attempt ----

// An answer choice as one pass read it.
struct ChatAnswer {
  OpenAIChoiceMsg message{};
  std::string finishReason{};
  OpenAIUsage usage{};
  std::string model{};  // the answering model the body or stream reported
  std::string requestID{};
  // Travels as an answer, not a failure, so the retry state never judges it; callOpenAIAttempt
  // turns it into an error.
  bool noChoices = false;
};

// A pass ends in a chat answer, or in an answer the failover proxy gave in the provider's place.
using PassAnswer = std::variant<ChatAnswer, AnthropicResponse>;

struct PassFailure {
  AttemptFailure failure;
  bool asIs = false;  // returned to the caller unwrapped and without retry
};

using PassResult = std::expected<PassAnswer, PassFailure>;

// A failure for the retry state to judge.
std::unexpected<PassFailure> judged(std::unexpected<AttemptFailure> f) {
  return std::unexpected(PassFailure{std::move(f.error())});
}
// A failure the caller must see exactly as it is (its code decides what happens next).
std::unexpected<PassFailure> asIs(Error err) {
  // The kind is a filler here: callOpenAIAttempt tests asIs and returns before the retry state
  // would look at it.
  return std::unexpected(PassFailure{AttemptFailure{AttemptFailureKind::kFinal, std::move(err), {}}, true});
}

// Holds what the passes of one attempt send. A fallback edits body_ or messages_ in place, so a
// later pass starts from the reduced request and does not repeat the refusal. retry_ is a
// reference and must outlive this object.
class ChatAttempt {
 public:
  ChatAttempt(std::shared_ptr<const Config> cfg, OpenAIMode mode, std::string url, std::string key,
              std::string model, json body, std::vector<OpenAIMessagePart> messages,
              std::shared_ptr<const std::string> tools, bool stream, ModelRetry& retry)
      : cfg_(std::move(cfg)),
        mode_(mode),
        url_(std::move(url)),
        key_(std::move(key)),
        model_(std::move(model)),
        body_(std::move(body)),
        messages_(std::move(messages)),
        tools_(std::move(tools)),
        stream_(stream),
        retry_(retry) {}

  PassResult pass();
  const json& body() const { return body_; }

 private:
  bool compat() const { return mode_ == OpenAIMode::kCompat; }
  // Null means no tools were sent, which also turns off the markup guard and the check for
  // stripped tools.
  bool sendsTools() const { return tools_ != nullptr; }
  Result<ModelResponse> send();
  std::string bodyText() const;
  Error watchdogFailure(const ModelResponse& resp, const Error& err) const {
    // Only an error met after the request's context ended gets the watchdog's record; any other
    // read error is passed on as it is.
    return resp.ctx.done() ? resp.failure(err) : err;
  }
  PassResult readStream(ModelResponse& resp, BufferedResponseBody& body);
  PassResult readWhole(ModelResponse& resp, BufferedResponseBody& body);

  std::shared_ptr<const Config> cfg_;
  OpenAIMode mode_;
  std::string url_;
  std::string key_;
  std::string model_;
  json body_;  // without its "messages" and "tools", which are sent as messages_ and tools_ say
  std::vector<OpenAIMessagePart> messages_;
  std::shared_ptr<const std::string> tools_;
  bool stream_;
  ModelRetry& retry_;
};

// The body as sent. Written again where a refusal needs it rather than kept: body_, messages_ and
// tools_ do not change between a send and the reading of its answer. The members go in sorted
// order, as dumpJSON writes an object, so the bytes are those of the whole body built ("tools"
// sorts last).
std::string ChatAttempt::bodyText() const {
  std::string text;
  // Room for all of it at once: the tools and a long history are most of the bytes.
  text.reserve(writtenOpenAIMessagesSize(messages_) + (tools_ ? tools_->size() : 0) + 1024);
  text += '{';
  bool messagesWritten = false;
  auto writeMessages = [&] {
    // The opening brace is one byte, so a longer text means a member has been written and a comma
    // is due.
    if (text.size() > 1) text += ',';
    text += R"("messages":)";
    appendOpenAIMessages(text, messages_);
    messagesWritten = true;
  };
  for (const auto& [key, value] : body_.items()) {
    // The messages go in before the first key that sorts after them: max_tokens, messages, model,
    // stream. If no key does, they follow the loop.
    if (!messagesWritten && key > "messages") writeMessages();
    if (text.size() > 1) text += ',';
    appendJSONString(text, key);
    text += ':';
    text += dumpJSON(value);
  }
  if (!messagesWritten) writeMessages();
  if (tools_) {
    text += R"(,"tools":)";
    text += *tools_;
  }
  text += '}';
  return text;
}

Result<ModelResponse> ChatAttempt::send() {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers.set("Content-Type", "application/json");
  // A compatible endpoint may be configured without a key; the header is then left out rather than
  // sent with an empty token.
  if (!key_.empty()) req.headers.set("Authorization", "Bearer " + key_);
  // Read anew for each send, so a fallback that renews the key before calling send gets the new
  // one.
  req.headers.set("Idempotency-Key", retry_.idempotencyKey());
  req.body = bodyText();
  // No overall time-out: the watchdog bounds silence instead.
  req.options.connectTimeout = 10s;
  req.options.ipv4Only = true;
  req.options.noProxy = true;
  // Certificate checks can be turned off only for the compatible endpoint; in OpenAI mode the
  // setting has no effect.
  req.options.insecureTLS = compat() && cfg_->openaiCompatInsecureTLS;
  return doModelRequest(retry_.context(), std::move(req), model_, stream_);
}

PassResult ChatAttempt::pass() {
  auto sent = send();
  if (!sent) return judged(attemptNoAnswer(Error::wrap("OpenAI API error", std::move(sent.error()))));
  ModelResponse resp = std::move(*sent);
  // A refusal text already read by a fallback that did not apply: later steps use it as the body.
  std::optional<std::string> readRefusal;

  // Runs at most once per attempt when it applies: the member is erased before the second send,
  // and this condition requires it.
  if (compat() && (resp.status == 400 || resp.status == 422) && body_.contains("reasoning_effort")) {
    std::string text = openaiClientReadUpTo(*resp.body, kRefusalReadLimit);
    resp.body->close();
    Error err = newModelHTTPError("OpenAI", resp.status, resp.headers, text, resp.requestBytes);
    // Must come before any fallback: sending again would replace the answer whose code the caller
    // has to act on.
    if (hasSessionCode(err)) return asIs(std::move(err));
    // A refusal that does not mention reasoning leaves the request alone. Its text is kept because
    // the body is closed by now and cannot be read again.
    if (toLowerASCII(text).find("reasoning") != std::string::npos) {
      markReasoningRejected(model_);
      body_.erase("reasoning_effort");
      KLOG(
          "[openai-compat] {}: {} rejected reasoning_effort ({}) — retrying without it and not sending it to "
          "this "
          "model again",
          url_, model_, cutBytes(trimSpace(text), 100));
      // The body has changed, so this is a new request; under the old key a service could take it
      // for a repeat of the refused one.
      retry_.renewIdempotencyKey();
      auto again = send();
      if (!again) return judged(attemptNoAnswer(Error::wrap("OpenAI API error", std::move(again.error()))));
      // The new answer goes through the steps below like a first one, so a 400 about images can
      // still lead to the next fallback.
      resp = std::move(*again);
    } else {
      readRefusal = std::move(text);
    }
  }

  // Images are dropped only where there are some to drop and the model is not already marked as
  // refusing them.
  if (compat() && (resp.status == 400 || resp.status == 415 || resp.status == 422) &&
      !visionDisabledFor(model_) && hasOpenAIImageParts(messages_)) {
    std::string text = readRefusal ? std::move(*readRefusal) : openaiClientReadUpTo(*resp.body, kRefusalReadLimit);
    readRefusal.reset();
    resp.body->close();
    Error err = newModelHTTPError("OpenAI", resp.status, resp.headers, text, resp.requestBytes);
    if (hasSessionCode(err)) return asIs(std::move(err));
    // Kept because resp is replaced by the second answer, while the decision below is about the
    // first.
    const int firstStatus = resp.status;
    // Changes only this attempt's messages, not the caller's history. Later passes of the attempt
    // go without images too, even when the refusal is judged to be passing.
    stripOpenAIImageParts(messages_);
    retry_.renewIdempotencyKey();
    auto again = send();
    if (!again) return judged(attemptNoAnswer(Error::wrap("OpenAI API error", std::move(again.error()))));
    resp = std::move(*again);
    // Only success without the images suggests that they were the trouble. Any other status goes
    // on to the handling below with its own body.
    if (resp.status == 200) {
      std::string shown(cutBytes(trimSpace(text), 120));
      // A 415 is enough by itself; a 400 or 422 must also speak of images. Otherwise nothing is
      // remembered, and one odd failure does not take images away from the model.
      if (firstStatus == 415 || mentionsImages(text)) {
        disableVisionFor(model_, kVisionRefusalMemory);
        KLOG("[openai-compat] {}: model {} refused images (HTTP {}: {}) — not sending images to it for {}",
             url_, model_, firstStatus, shown, formatDuration(kVisionRefusalMemory));
      } else {
        KLOG(
            "[openai-compat] {}: HTTP {} on a request with images ({}) — TRANSIENT, retried without them for "
            "this "
            "turn only; {} keeps accepting images",
            url_, firstStatus, shown, model_);
      }
    }
  }

  if (resp.status == 200) {
    const std::string requestID = modelRequestID(resp.headers);
    // Checked before the body is read, so no text of an answer made without the tools reaches the
    // callbacks.
    if (sendsTools() && equalFoldASCII(trimSpace(resp.headers.get("X-Plimbo-Tools-Stripped")), "true")) {
      resp.body->close();
      KLOG("[tool-contract] session={} model={} request_id={} tools_stripped=true",
           quote(sessionKeyFromCtx(retry_.context())), quote(model_), quote(requestID));
      return asIs(newModelToolsStrippedError(model_, requestID));
    }
    if (auto ok = retry_.prepare(resp.headers); !ok) {
      resp.body->close();
      return judged(attemptFinal(std::move(ok.error())));
    }
    // Telling a stream from a plain body may take a look at the first bytes. The wrapper gives
    // them again to whichever reader follows.
    BufferedResponseBody buffered(*resp.body);
    // A streamed request may still be answered with plain JSON, which is then read whole. A
    // request without streaming is never read as a stream.
    PassResult out = stream_ && looksLikeSSE(buffered, resp.headers.get("Content-Type"))
                         ? readStream(resp, buffered)
                         : readWhole(resp, buffered);
    resp.body->close();
    if (out) {
      // Both readers leave the id empty, so it is filled in here, from the headers of the answer
      // that was finally read.
      if (auto* a = std::get_if<ChatAnswer>(&*out)) a->requestID = requestID;
    }
    return out;
  }

  // A text taken over from a fallback holds at most 4096 bytes; one read here may reach 1 MiB.
  std::string text = readRefusal ? std::move(*readRefusal) : openaiClientReadUpTo(*resp.body, kMaxErrorBody);
  resp.body->close();
  const int status = resp.status;
  if ((status == 401 || status == 402 || status == 403) && !cfg_->gatewayToken.empty()) {
    // The turn is held until the proxy's reply has been decoded. Without one, the refusal is
    // handled as any other status.
    if (auto turn = FailoverTurn::take()) {
      KLOG("[failover] openai {} — proxying through Manager", status);
      auto reply = proxyRefusedRequest("openai", fmt::format("openai_{}", status), bodyText());
      if (!reply) {
        KLOG("[failover] proxy failed: {}", reply.error());
      } else if (auto answer = decodeAnthropicReply(retry_.context(), *reply)) {
        // This ends the attempt: the caller returns a proxied answer without the checks made on a
        // chat answer.
        return PassAnswer(std::move(*answer));
      } else {
        // Not an answer: the provider's refusal stands.
        KLOG("[failover] proxy reply unreadable: {}", answer.error());
      }
    }
  }
  // Refusals that no fallback resolved end here, and so does a failed proxy call, which is only
  // logged and leaves the provider's own error to be judged.
  return judged(attemptStatus(
      newModelHTTPError("OpenAI", status, resp.headers, std::move(text), resp.requestBytes), resp.headers));
}

PassResult ChatAttempt::readStream(ModelResponse& resp, BufferedResponseBody& body) {
  ModelStreamCallbacks callbacks = retry_.callbacks(resp.headers);
  std::optional<ToolMarkupGuard> guard;
  if (sendsTools()) {
    // Has to wrap the callbacks and the body before reading starts, because it watches the text as
    // it arrives and may close the body midway.
    guard.emplace(callbacks, body, cfg_->recoverTextToolCalls);
    callbacks = guard->callbacks();
  }
  OpenAIStreamResult read = readOpenAIStream(resp.ctx, body, callbacks);
  ChatAnswer a;
  a.model = read.model;
  a.usage = read.usage;
  if (guard && guard->aborted()) {
    // The guard closed the body on markup: what it saw is the answer, and the failed read that the
    // close caused is no failure.
    a.message.content = guard->text();
    a.message.responseModel = read.model;
    // Reasoning is taken over only from a read that ended without an error; the text comes from
    // the guard in either case.
    if (!read.error) {
      a.message.reasoningContent = std::move(read.message.reasoningContent);
      a.message.reasoning = std::move(read.message.reasoning);
    }
    // The stream was cut short, so its own finish reason may not have arrived. "stop" lets the
    // later steps look for a tool call in the text.
    a.finishReason = "stop";
    return PassAnswer(std::move(a));
  }
  if (read.error) {
    // Before the close, not after: closing the body ends the watchdog's context, and an ordinary
    // error would then look like one of its stops.
    Error err = watchdogFailure(resp, *read.error);
    resp.body->close();
    return judged(attemptStream(Error::wrap("OpenAI stream error", std::move(err)), resp.headers));
  }
  a.message = std::move(read.message);
  a.finishReason = std::move(read.finishReason);
  return PassAnswer(std::move(a));
}

PassResult ChatAttempt::readWhole(ModelResponse& resp, BufferedResponseBody& body) {
  // No stream events mark progress here, so the bytes themselves must, or a long answer that keeps
  // arriving could be stopped as idle.
  modelResponseBodyProgress(resp);
  auto text = body.readAll(kOpenaiClientMaxAnswerBytes);
  if (!text) {
    Error err = watchdogFailure(resp, text.error());
    resp.body->close();
    return judged(attemptStream(Error::wrap("OpenAI response read error", std::move(err)), resp.headers));
  }
  auto parsed = parseOpenAIChatResponse(*text);
  if (!parsed) {
    // A body that arrived but does not parse is reported as final, unlike the read error above,
    // which is reported as a stream failure.
    Error err = watchdogFailure(resp, parsed.error());
    resp.body->close();
    return judged(attemptFinal(Error::wrap("OpenAI decode error", std::move(err))));
  }
  if (debugOn())
    KLOG("[debug-oai] status={} bytes={} head={}", resp.status, text->size(), cutBytes(*text, 300));
  ChatAnswer a;
  a.model = parsed->model;
  a.usage = parsed->usage;
  if (parsed->choices.empty()) {
    a.noChoices = true;
    return PassAnswer(std::move(a));
  }
  OpenAIChoice& first = parsed->choices.front();
  ModelStreamCallbacks callbacks = retry_.callbacks(resp.headers);
  std::string reasoning = first.message.reasoningContent + first.message.reasoning;
  // Callers that show text live get it here in one piece, reasoning first. This must precede the
  // move of the message below, which would leave nothing to pass on.
  if (callbacks.onThinking && !trimSpace(reasoning).empty()) callbacks.onThinking(reasoning);
  if (callbacks.onText && !first.message.content.empty()) callbacks.onText(first.message.content);
  a.message = std::move(first.message);
  a.finishReason = std::move(first.finishReason);
  return PassAnswer(std::move(a));
}

// ---- the answer ----

// The answer's text moves into the response: a long answer is not copied for it.
AnthropicResponse mapAnswer(ChatAnswer&& a, const std::string& url, const std::string& model,
                            OpenAIMode mode) {
  AnthropicResponse out;
  OpenAIChoiceMsg& m = a.message;
  // Either field may carry the reasoning, so both are joined. If nothing but blanks is left, there
  // is no thinking block.
  std::string thinking(trimSpace(m.reasoningContent + m.reasoning));
  if (!thinking.empty()) {
    ContentBlock b;
    b.type = "thinking";
    b.text = thinking;
    out.content.push_back(std::move(b));
  }
  if (!m.content.empty()) {
    ContentBlock b;
    b.type = "text";
    b.text = std::move(m.content);
    out.content.push_back(std::move(b));
  }
  // The name found on the message wins over the one reported by the body or stream.
  std::string answering = !m.responseModel.empty() ? m.responseModel : a.model;
  // Built once and given to each tool call. It takes only reasoningContent, which is why that
  // field was copied and not moved above.
  auto replay =
      newProviderReasoningReplay(url, model, answering, m.reasoningContent, mode == OpenAIMode::kCompat);
  for (const auto& call : m.toolCalls) {
    ContentBlock b;
    b.type = "tool_use";
    b.id = call.id;
    b.name = call.function.name;
    b.input = call.function.arguments;
    b.openAIExtraContent = call.extraContent;
    b.providerReplay = replay;
    out.content.push_back(std::move(b));
  }
  // Tool calls outrank the finish reason: an answer with calls stops for "tool_use" even if it
  // reports "length".
  if (!m.toolCalls.empty()) {
    out.stopReason = "tool_use";
  } else if (a.finishReason == "length") {
    out.stopReason = "max_tokens";
  } else {
    out.stopReason = "end_turn";
  }
  // The cached tokens are part of the prompt count and are taken out of it: 1000 prompt with 300
  // cached gives 700 input and 300 cache reads. Negative counts become 0, and the prompt is raised
  // first because clamp needs an upper bound not below the lower.
  std::int64_t prompt = std::max<std::int64_t>(a.usage.promptTokens, 0);
  std::int64_t cached = std::clamp<std::int64_t>(a.usage.cachedTokens, 0, prompt);
  out.usage.inputTokens = prompt - cached;
  out.usage.outputTokens = std::max<std::int64_t>(a.usage.completionTokens, 0);
  out.usage.cacheReadInputTokens = cached;
  return out;
}

// The configured provider has shown that it returns reasoning.
void noteReasoningSupport() {
  // Saves writing the config again for each answer with reasoning. A failed save is only logged,
  // since the answer itself is good.
  if (config()->reasoningSupport == "model") return;
  if (auto saved = updateConfig([](Config& c) { c.reasoningSupport = "model"; }); !saved) {
    KLOG("[openai] could not save reasoning_support: {}", saved.error());
  }
}

}  // namespace

// ---- public helpers ----

std::string openAIBaseURL() { return serviceBaseURL(kOpenAIBaseURLEnv, kOpenAIDefaultBaseURL); }

// Can be applied to its own result: a base ending in "/v1/" becomes "/v1/chat/completions", and
// one that already ends so is left alone.
std::string compatChatURL(std::string_view base) {
  std::string url(trimSpace(base));
  while (url.ends_with('/')) url.pop_back();
  if (!url.ends_with(kOpenAICompatChatSuffix)) url += kOpenAICompatChatSuffix;
  return url;
}

bool isOpenAIReasoningModel(std::string_view model) {
  // Tests only the start of the name, so "gpt-5-mini" counts and "openai/o3" does not.
  std::string m = toLowerASCII(model);
  return m.starts_with("gpt-5") || m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4");
}

bool reasoningRejectedFor(std::string_view model) {
  auto& set = rejectedModels();
  std::lock_guard lk(set.mu);
  return set.names.contains(std::string(model));
}

void markReasoningRejected(std::string_view model) {
  auto& set = rejectedModels();
  std::lock_guard lk(set.mu);
  set.names.insert(std::string(model));
}

void clearReasoningRejected() {
  auto& set = rejectedModels();
  std::lock_guard lk(set.mu);
  set.names.clear();
}

std::optional<std::string> openAIReasoningEffort(std::string_view model, std::string_view level,
                                                 OpenAIMode mode) {
  std::string lv = toLowerASCII(trimSpace(level));
  // Nullopt means that the member is left out of the request and the provider's default applies,
  // also for a model that has refused it before.
  if (lv.empty() || lv == "default" || reasoningRejectedFor(model)) return std::nullopt;
  if (mode == OpenAIMode::kCompat) {
    // A compatible endpoint is judged by the model's catalog entry, which may hold levels outside
    // the fixed list used for OpenAI.
    for (const auto& l : catalogLevelsFor(model).levels) {
      if (l.id == lv) return lv;
    }
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 4> kLevels = {"minimal", "low", "medium", "high"};
  if (isOpenAIReasoningModel(model) && std::find(kLevels.begin(), kLevels.end(), lv) != kLevels.end())
    return lv;
  return std::nullopt;
}

bool plimboClaudeCacheEndpoint(std::string_view endpoint, std::string_view model) {
  std::string m = toLowerASCII(trimSpace(model));
  // Lets "anthropic/claude-x" pass the same test as "claude-x".
  if (m.starts_with("anthropic/")) m.erase(0, std::string_view("anthropic/").size());
  if (!m.starts_with("claude-") || !urlParses(endpoint)) return false;
  if (plimboTaggedEndpoint(endpoint)) return true;
  auto cfg = config();
  // An exact comparison, which works because endpointURL builds the compatible endpoint through
  // the same function.
  return cfg->openaiCompatClaudeCache && endpoint == compatChatURL(cfg->openaiCompatURL);
}

std::string_view BufferedResponseBody::peek(size_t n) {
  n = std::min(n, size_);
  std::array<char, 4096> chunk;
  // Ends with enough bytes, at the end of input or on an error. An error is stored and not
  // reported here, so that read can hand out the bytes before it first.
  while (buf_.size() - pos_ < n && !eof_ && !error_) {
    auto got = inner_.read(std::span<char>(chunk.data(), std::min(chunk.size(), size_)));
    if (!got) {
      error_ = std::move(got.error());
    } else if (*got == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk.data(), *got);
    }
  }
  // The view points into buf_: use it before the next peek, read or close. It is shorter than
  // asked for when the body ended early.
  return std::string_view(buf_).substr(pos_, std::min(n, buf_.size() - pos_));
}

Result<size_t> BufferedResponseBody::read(std::span<char> out) {
  if (pos_ < buf_.size()) {
    size_t n = std::min(out.size(), buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    // Once the peeked bytes are used up the buffer is emptied, and later reads go directly to the
    // inner body.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }
  // The stored error is given once, after the bytes that came before it.
  if (error_) {
    Error err = std::move(*error_);
    error_.reset();
    return fail(std::move(err));
  }
  if (eof_) return size_t{0};
  return inner_.read(out);
}

// Drops the peeked bytes and marks the end, so later reads give 0 unless an error from a peek is
// still waiting to be told.
void BufferedResponseBody::close() {
  buf_.clear();
  pos_ = 0;
  eof_ = true;
  inner_.close();
}

// A clear content type decides without touching the body. Otherwise the first 64 bytes do, and an
// empty or blank start counts as a plain body.
bool looksLikeSSE(BufferedResponseBody& body, std::string_view contentType) {
  std::string ct = toLowerASCII(contentType);
  if (ct.find("text/event-stream") != std::string::npos) return true;
  if (ct.find("application/json") != std::string::npos) return false;
  std::string_view head = body.peek(64);
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  head.remove_prefix(start);
  // A line that starts with a colon is a comment in an event stream, often sent to keep the
  // connection open; JSON cannot start with one.
  return head.starts_with("data:") || head.starts_with("event:") || head.starts_with(":");
}

void setOpenAIFailoverProxyForTesting(AIFailoverProxy proxy) {
  std::lock_guard lk(failoverProxySlot().mu);
  failoverProxySlot().proxy = std::move(proxy);
}

// ---- the attempt ----

Context withUnchangingToolList(const Context& ctx, std::shared_ptr<const void> owner,
                               const std::vector<ToolDefinition>& tools) {
  // Stores the address of the list, so the caller must later pass this very object and not a copy
  // for the mark to apply.
  return withValue(ctx, kUnchangingToolList, UnchangingToolList{std::move(owner), &tools});
}

Result<AnthropicResponse> callOpenAIAttempt(const Context& ctx, const std::string& model,
                                            const std::string& systemText,
                                            const std::vector<Message>& messages,
                                            const std::vector<ToolDefinition>& tools, bool stream,
                                            const ModelStreamCallbacks& callbacks, OpenAIAttemptRound round) {
  // One snapshot serves the whole attempt, so the URL, key and switches belong together even if
  // the config is changed meanwhile.
  std::shared_ptr<const Config> cfg = config();
  const OpenAIMode mode = modeOf(*cfg);
  const bool compat = mode == OpenAIMode::kCompat;
  const std::string url = endpointURL(*cfg, mode);
  const std::string key = compat ? cfg->openaiCompatKey : cfg->openaiKey;
  if (!compat && key.empty()) return fail("OpenAI API key not configured");

  const bool claudeCache = compat && plimboClaudeCacheEndpoint(url, model);
  // The marked copy only where breakpoints go in; otherwise the caller's list as it is.
  std::vector<Message> marked;
  if (claudeCache) marked = withCacheBreakpoints(messages);
  std::vector<OpenAIMessagePart> chat = buildOpenAIMessageParts(
      OpenAIEndpoint{url, compat, claudeCache}, model, systemText, claudeCache ? marked : messages);
  scrubOrphanToolCalls(chat);
  json body = json::object();
  body["model"] = model;
  // The two modes name the limit differently. At zero or below nothing is sent, and the provider's
  // default applies.
  if (cfg->maxTokens > 0) body[compat ? "max_tokens" : "max_completion_tokens"] = cfg->maxTokens;
  // The tools as sent: the contract checks judge the answer against exactly these. The caller's
  // list is copied only when some are left out of it.
  std::vector<ToolDefinition> reduced;
  const std::vector<ToolDefinition>* sent = &tools;
  if (compat && cfg->openaiCompatNoTools) {
    sent = &reduced;
  } else if (compat &&
             std::ranges::any_of(tools, [](const ToolDefinition& t) { return t.name == "web_search"; }) &&
             modelHasSearchHelper(model)) {
    reduced = dropLocalSearchForHelperModel(model, compat, tools);
    sent = &reduced;
  }
  const std::vector<ToolDefinition>& sentTools = *sent;
  std::shared_ptr<const std::string> toolsJSON;
  // With no tools left this stays null, and the body then has no "tools" member at all, not an
  // empty list.
  if (!sentTools.empty()) toolsJSON = toolsText(ctx, sentTools);

  std::string level = effectiveEffortCtx(ctx);
  if (auto effort = openAIReasoningEffort(model, level, mode)) {
    body["reasoning_effort"] = *effort;
    KLOG("[effort] openai model={} reasoning_effort={} (catalog level)", model, *effort);
  } else if (!level.empty()) {
    KLOG("[effort] openai model={}: level {} is not in this model's catalog — sending none (default)", model,
         quote(level));
  }
  if (stream) {
    body["stream"] = true;
    // Asks for token counts within the stream. Other compatible endpoints are not sent this
    // member.
    if (!compat || claudeCache) body["stream_options"] = {{"include_usage", true}};
  }

  ModelRetry retry(ctx, model, callbacks);
  ChatAttempt attempt(cfg, mode, url, key, model, std::move(body), std::move(chat), std::move(toolsJSON),
                      stream, retry);
  PassAnswer outcome;
  for (;;) {
    // Taken before each pass, the first included. When none is given, the context's own error is
    // reported, or a cancellation if it has none.
    if (!retry.acquireSlot()) {
      return fail(Error::wrap("OpenAI API error", retry.wrap(ctx.err().value_or(errCanceled()))));
    }
    PassResult r = attempt.pass();
    if (r) {
      outcome = std::move(*r);
      break;
    }
    // Tested before retryAfter, so the error reaches the caller without a retry and without the
    // wrapping that other failures get.
    if (r.error().asIs) return fail(std::move(r.error().failure.error));
    if (!retry.retryAfter(r.error().failure)) return fail(retry.wrap(std::move(r.error().failure.error)));
  }
  if (auto* proxied = std::get_if<AnthropicResponse>(&outcome)) {
    retry.recovered();
    return std::move(*proxied);
  }

  ChatAnswer& a = std::get<ChatAnswer>(outcome);
  const std::string session = sessionKeyFromCtx(ctx);
  if (a.noChoices) return fail("OpenAI: no choices returned");
  if (a.finishReason == "content_filter") return fail(newModelContentFilteredError(model, a.requestID));
  normalizeCohereMessage(a.message);

  // Tool markup counts as a malformed call only if tools were sent; otherwise it is ordinary text.
  if (!sentTools.empty() && unstructuredToolCallIndex(a.message.content) >= 0) {
    size_t blocks = 0;
    for (size_t at = a.message.content.find("<tool_call>"); at != std::string::npos;
         at = a.message.content.find("<tool_call>", at + 1)) {
      ++blocks;
    }
    std::optional<std::string> name;
    if (cfg->recoverTextToolCalls) name = recoverTextToolCall(a.message, sentTools);
    // An error of this type is what makes callOpenAI repeat the request with the repair message.
    if (!name) return fail(newModelToolFormatError(model, a.requestID));
    KLOG(
        "[tool-format] session={} model={} request_id={} recovered text tool call name={} "
        "blocks_in_response={}",
        quote(session), quote(model), quote(a.requestID), quote(*name), blocks);
    // The caller showed the markup as it streamed: replace it with the cleaned text.
    if (const ModelStreamHooks* hooks = ctx.value(modelStreamHooksKey); hooks != nullptr && hooks->reset) {
      hooks->reset();
      if (!a.message.content.empty() && callbacks.onText) callbacks.onText(a.message.content);
    }
  }

  // Must run before the contract check, so that calls whose empty arguments were normalized are
  // judged in their final form.
  int normalized = normalizeEmptyOpenAIToolArguments(a.message, a.finishReason, sentTools);
  if (std::string reason = openAIToolContract(a.message, a.finishReason, sentTools); !reason.empty()) {
    return fail(newModelToolFormatError(model, a.requestID, std::move(reason)));
  }
  if (normalized > 0) {
    KLOG(
        "[tool-format] session={} model={} request_id={} normalized empty arguments for {} parameterless "
        "calls",
        quote(session), quote(model), quote(a.requestID), normalized);
  }

  // Reasoning alone is enough for the reply not to count as empty; it is then returned as a
  // thinking block.
  const bool empty = trimSpace(a.message.content).empty() && a.message.toolCalls.empty() &&
                     trimSpace(a.message.reasoningContent + a.message.reasoning).empty();
  if (empty) {
    const json& sent = attempt.body();
    auto limitKey = compat ? "max_tokens" : "max_completion_tokens";
    std::string limit =
        sent.contains(limitKey) ? fmt::format("{} tokens", dumpJSON(sent[limitKey])) : "provider default";
    const bool first = round == OpenAIAttemptRound::kFirst;
    KLOG(
        "[openai] session={} model={} empty reply attempt={} finish={} requested_max_tokens={} input={} "
        "output={}",
        quote(session), model, first ? 1 : 2, quote(a.finishReason), limit, a.usage.promptTokens,
        a.usage.completionTokens);
    if (first) {
      // The repeat takes a slot of its own; holding this one across the pause would starve others.
      retry.release(false);
      if (auto slept = modelClock().sleep(ctx, kEmptyReplyPause); !slept) {
        // If the context ended during the pause, its error is the one reported.
        return fail(ctx.err().value_or(slept.error()));
      }
      // Starts over with a new body and retry state, so images stripped by a passing refusal are
      // sent again. The other round value keeps this to one repeat.
      return callOpenAIAttempt(ctx, model, systemText, messages, tools, stream, callbacks,
                               OpenAIAttemptRound::kAfterEmptyReply);
    }
    if (a.finishReason == "length") {
      return failf(
          "{} returned no usable text or tool calls after 2 attempts (HTTP 200, finish_reason=length, "
          "requested "
          "output limit={}). The provider reported an output-length limit; reasoning may consume this budget "
          "before "
          "an answer is produced. Check the model's output/reasoning limits with the provider, increase Max "
          "output "
          "tokens if supported, or switch model",
          model, limit);
    }
    return failf(
        "{} returned an empty reply after 2 attempts (HTTP 200, no text and no tool calls, "
        "finish_reason={}). Try "
        "again or switch model",
        model, quote(a.finishReason));
  }

  AnthropicResponse out = mapAnswer(std::move(a), url, model, mode);
  // Looking at the front is enough, since mapAnswer puts the thinking block first.
  if (!out.content.empty() && out.content.front().type == "thinking") noteReasoningSupport();
  // Reached only after the answer has passed every check; the error returns above skip it.
  retry.recovered();
  return out;
}

// ---- the call ----

Result<AnthropicResponse> callOpenAI(const Context& ctx, const std::string& model,
                                     const std::string& systemText, const std::vector<Message>& messages,
                                     const std::vector<ToolDefinition>& tools, bool stream,
                                     const ModelStreamCallbacks& callbacks) {
  std::shared_ptr<const Config> cfg = config();
  if (cfg->demo) return demoModelResponse(messages, tools, callbacks);

  const std::string url = endpointURL(*cfg, modeOf(*cfg));
  Context callCtx = ctx;
  // A URL that does not parse skips the identity step and goes on to the attempt. The context made
  // here serves both tries, so they share one identity.
  if (urlParses(url)) callCtx = TRY(withChatIdentity(ctx, url));

  // The history is copied only for the one repeat that adds the repair request to it.
  std::vector<Message> repaired;
  const std::vector<Message>* current = &messages;
  for (int attempt = 1;; ++attempt) {
    auto r = callOpenAIAttempt(callCtx, model, systemText, *current, tools, stream, callbacks);
    if (r) return r;
    const auto* broken = errorAs<ModelToolFormatError>(r.error());
    if (broken == nullptr) return r;

    const ModelStreamHooks* hooks = callCtx.value(modelStreamHooksKey);
    // Runs before the decision to repeat, so the malformed output already shown is withdrawn even
    // when the error goes back to the caller.
    if (hooks != nullptr && hooks->reset) hooks->reset();
    KLOG("[tool-format] session={} model={} request_id={} attempt={}", quote(sessionKeyFromCtx(callCtx)),
         quote(model), quote(broken->requestID), attempt);

    // No repeat after a second malformed answer, nor where the call has no tools to use correctly.
    if (attempt > 1 || tools.empty() || cfg->openaiCompatNoTools) return r;
    const int* limit = callCtx.value(modelRetryLimitKey);
    // A missing, zero or negative limit falls back to the default. A limit of 1 allows no second
    // request, so the error is returned.
    if ((limit != nullptr && *limit > 0 ? *limit : kModelShortAttemptLimit) < 2) return r;
    if (auto done = callCtx.err()) return fail(*done);

    if (hooks != nullptr && hooks->notice) hooks->notice(std::string(kToolContractRepairNotice));
    // The repair request is added to a copy as the last user message, so the caller's history
    // never contains it.
    repaired = *current;
    repaired.push_back(Message{0, "user", std::string(kToolContractRepairRequest)});
    current = &repaired;
  }
}

}  // namespace kelto
