#include "turns/model_rounds.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/anthropic_client.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/openai_client.hpp"
#include "session/session_prefs.hpp"
#include "turns/runtime_context.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_outcome.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_start.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallKeepaliveEvery = 15s;
constexpr std::string_view kToolCallsMissing = "Tool calls are not available in this build yet.";

// Bare keep-alive comments while a call that streams nothing to the client runs, so that
// proxies between the agent and the browser keep the connection.
class CallKeepalive {
 public:
  explicit CallKeepalive(std::shared_ptr<TurnStream> stream) : stream_(std::move(stream)) {
    thread_ = std::thread([this] {
      const Context bg = Context::background();
      while (!stop_.waitFor(bg, kCallKeepaliveEvery)) stream_->bareKeepalive();
    });
  }
  CallKeepalive(const CallKeepalive&) = delete;
  CallKeepalive& operator=(const CallKeepalive&) = delete;
  ~CallKeepalive() {
    stop_.notify();
    thread_.join();
  }

 private:
  std::shared_ptr<TurnStream> stream_;
  Notifier stop_;
  std::thread thread_;
};

std::string textOf(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == "text") out += b.text;
  }
  return out;
}

class ModelRounds {
 public:
  explicit ModelRounds(ModelRoundsInput in) : in_(std::move(in)), cfg_(config()) {}

  void run() {
    const Context& ctx = in_.ctx;
    limit_ = toolRoundLimit(cfg_->maxIterations);
    evidence_.verificationOff = in_.verificationOff;
    if (!in_.message.empty()) evidence_.instructions.push_back(in_.message);
    buildTools();
    // The round budget is a plain counter here, so its prompt section depends on the tool list only.
    system_ = buildSystemPrompt(ctx, in_.session, tools_, limit_);
    rememberSystemOverhead(in_.session, tokensFromChars(static_cast<std::int64_t>(system_.size())) +
                                            tokensFromChars(static_cast<std::int64_t>(toolsJSON_.size())));

    for (;;) {
      if (used_ >= limit_ && !hasTool(tools_, "request_tool_rounds")) return endTurn("", "");
      ++round_;
      model_ = currentModel();
      const ModelRouting route = routeModel(model_, cfg_->provider);
      if (modelChanged()) {
        buildTools();
        emit({.type = "model_changed", .content = model_});
      }
      const std::string runtime = buildRuntimeText(
          in_.session, {.contextText = turnContextPrompt(in_.session, std::chrono::system_clock::now()),
                        .used = used_,
                        .limit = limit_,
                        .savedPlan = in_.savedPlanID != 0});
      if (toolCatalogueGeneration() != generation_) buildTools();
      rememberSystemOverhead(in_.session, tokensFromChars(static_cast<std::int64_t>(system_.size())) +
                                              tokensFromChars(static_cast<std::int64_t>(runtime.size())) +
                                              tokensFromChars(static_cast<std::int64_t>(toolsJSON_.size())));
      if (ctx.done()) return endTurnInterrupted(interruptedTurnReason(ctx));
      if (used_ >= limit_) {
        return endTurnInterrupted(
            "Tool-round budget exhausted; open Tasks to resume and request another block.");
      }

      auto response = call(route, runtime);
      if (!response) return failedCall(response.error());
      const std::string roundText = textOf(response->content);
      cumCacheCreate_ += response->usage.cacheCreationInputTokens;
      cumCacheRead_ += response->usage.cacheReadInputTokens;
      for (const auto& b : response->content) {
        if (b.type == "tool_use") return endTurnInterrupted(std::string(kToolCallsMissing));
      }
      return endTurn(roundText, roundText);
    }
  }

 private:
  void emit(SSEEvent ev) { in_.stream->emit(std::move(ev)); }

  std::string currentModel() {
    std::lock_guard lk(in_.switchTurn->mu);
    return in_.switchTurn->model;
  }

  bool modelChanged() {
    std::lock_guard lk(in_.contextTurn->mu);
    if (in_.contextTurn->model == model_) return false;
    in_.contextTurn->model = model_;
    in_.contextTurn->promptTokens = 0;
    return true;
  }

  void buildTools() {
    tools_ = turnToolCatalogue(in_.ctx, in_.session);
    toolsJSON_ = toolListJSON(tools_);
    generation_ = toolCatalogueGeneration();
  }

  std::string answer() {
    std::lock_guard lk(answerMu_);
    return answer_;
  }

  Result<AnthropicResponse> call(const ModelRouting& route, const std::string& runtime) {
    if (round_ > 1) in_.stream->bareKeepalive();
    emit({.type = "activity"});

    std::size_t mark = 0;
    {
      std::lock_guard lk(answerMu_);
      mark = answer_.size();
    }
    const Context callCtx = withModelOverride(in_.ctx, model_);
    const Context hooked = withModelStreamHooks(
        callCtx,
        [this](const std::string& notice) {
          emit({.status = "waiting", .type = "model_retry", .content = notice});
        },
        [this, mark] {
          std::string kept;
          {
            std::lock_guard lk(answerMu_);
            if (answer_.size() > mark) answer_.resize(mark);
            kept = answer_;
          }
          emit({.type = "model_retry_revision", .content = kept});
        },
        [this] { emit({.status = "recovered", .type = "model_retry"}); });

    const bool verbose = uiVerboseEnabled(in_.session);
    ModelStreamCallbacks callbacks;
    callbacks.onText = [this](std::string_view text) {
      {
        std::lock_guard lk(answerMu_);
        answer_ += text;
      }
      emit({.type = "chunk", .content = std::string(text)});
    };
    callbacks.onThinking = [this, verbose](std::string_view text) {
      if (!verbose) return;
      emit({.type = "thinking", .content = std::string(text)});
    };

    const std::vector<Message> sent = withTurnContext(in_.messages, runtime);
    Result<AnthropicResponse> response = fail("no call");
    if (route.managed) {
      CallKeepalive keepalive(in_.stream);
      response = callManagedGateway(callCtx, route.name, system_, sent, tools_);
    } else if (route.openAIStyle) {
      CallKeepalive keepalive(in_.stream);
      response = callOpenAI(hooked, route.name, system_, sent, tools_, true, callbacks);
    } else {
      response = callAnthropic(hooked, system_, sent, tools_, true, callbacks);
    }
    if (!response) return response;

    bool streamed = false;
    {
      std::lock_guard lk(answerMu_);
      streamed = answer_.size() != mark;
    }
    if (!streamed) {
      // A gateway answer arrives whole; the client still gets it as text chunks.
      for (const auto& b : response->content) {
        if (b.type != "text" || b.text.empty()) continue;
        {
          std::lock_guard lk(answerMu_);
          answer_ += b.text;
        }
        emit({.type = "chunk", .content = b.text});
      }
    }
    used_ += 1;
    account(*response, sent);
    return response;
  }

  void account(const AnthropicResponse& response, const std::vector<Message>& sent) {
    const AnthropicUsage& u = response.usage;
    cumOut_ += u.outputTokens;
    lastPrompt_ = u.inputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
    rememberCacheHit(in_.session, u.inputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens);
    const std::int64_t estimate =
        estimateMessagesTokens(sent) +
        tokensFromChars(static_cast<std::int64_t>(system_.size() + toolsJSON_.size()));
    {
      std::lock_guard lk(in_.contextTurn->mu);
      in_.contextTurn->promptTokens = lastPrompt_;
      in_.contextTurn->estimatedTokens = estimate;
    }
    recordTokenCalibration(in_.session, lastPrompt_, estimate);
    calls_ += 1;
    cumIn_ += u.inputTokens;
    const double cached = static_cast<double>(u.cacheReadInputTokens + u.inputTokens);
    const double hit = cached < 1 ? 0.0 : 100.0 * static_cast<double>(u.cacheReadInputTokens) / cached;
    KLOG(
        "[tokens] iter={} in={} out={} cache_create={} cache_read={} hit={:.0f}% cum_in={} cum_out={} "
        "model={}",
        round_, u.inputTokens, u.outputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens, hit,
        cumIn_, cumOut_, model_);
  }

  // The text streamed so far, kept as a draft in front of the notice.
  std::string withDraftAnswer(const std::string& notice) {
    const std::string draft(trimSpace(answer()));
    if (draft.empty()) return notice;
    in_.recorder->includeDraft(draft);
    return draft + "\n\n" + notice;
  }

  void endTurnInterrupted(const std::string& notice) {
    const std::string text = withDraftAnswer(unfinishedTurnNotice(notice, evidence_));
    const std::string recorded = in_.recorder->outcome(text, "");
    emit({.status = "interrupted", .type = "done", .content = recorded});
  }

  void failedCall(const Error& err) {
    if (in_.ctx.done()) return endTurnInterrupted(interruptedTurnReason(in_.ctx));
    const std::string text = friendlyModelError(err);
    in_.recorder->modelFailure();
    emit({.type = "error", .content = text});
    const std::string recorded =
        in_.recorder->outcome(withDraftAnswer(unfinishedTurnNotice(text, evidence_)), "");
    rememberTurnUsage(in_.session, lastPrompt_, cumOut_);
    emit({.status = "failed",
          .type = "done",
          .content = recorded,
          .inputTokens = cumIn_,
          .outputTokens = cumOut_,
          .cacheTokens = cumCacheCreate_ + cumCacheRead_,
          .model = model_});
  }

  void endTurn(const std::string& finalAnswer, const std::string& rawFinal) {
    std::string final(trimSpace(finalAnswer));
    if (in_.ctx.done()) return endTurnInterrupted(interruptedTurnReason(in_.ctx));
    std::string status = "answer";
    std::string raw = rawFinal;
    if (final.empty()) {
      final = withDraftAnswer(unfinishedTurnNotice(
          "The turn ended without a final answer (empty response or execution/context limit).", evidence_));
      status = "interrupted";
      raw.clear();
    }
    const std::string recorded = in_.recorder->outcome(final, raw);
    if (recorded != final) status = "failed";
    KLOG("[turn-cost] iterations={} input={} output={} cache_create={} cache_read={} total={}", calls_,
         cumIn_, cumOut_, cumCacheCreate_, cumCacheRead_, cumIn_ + cumOut_ + cumCacheCreate_ + cumCacheRead_);
    rememberTurnUsage(in_.session, lastPrompt_, cumOut_);
    emit({.status = status,
          .type = "done",
          .content = recorded,
          .inputTokens = cumIn_,
          .outputTokens = cumOut_,
          .cacheTokens = cumCacheCreate_ + cumCacheRead_,
          .contextTokens = lastPrompt_,
          .model = model_});
  }

  ModelRoundsInput in_;
  std::shared_ptr<const Config> cfg_;
  TurnEvidence evidence_;
  std::vector<ToolDefinition> tools_;
  std::string toolsJSON_;
  std::int64_t generation_ = 0;
  std::string system_;
  std::string model_;
  int limit_ = 0;
  int used_ = 0;
  int round_ = 0;
  int calls_ = 0;
  std::mutex answerMu_;
  std::string answer_;  // every answer chunk of the turn; the client's draft when it stops
  std::int64_t cumIn_ = 0, cumOut_ = 0, cumCacheCreate_ = 0, cumCacheRead_ = 0, lastPrompt_ = 0;
};

}  // namespace

ModelRouting routeModel(const std::string& model, const std::string& provider) {
  ModelRouting r{.name = model};
  // An OpenAI-compatible server may serve names with a vendor prefix; the others never do.
  if (provider != "openai_compat") {
    if (auto slash = r.name.find('/'); slash != std::string::npos) r.name = r.name.substr(slash + 1);
  }
  for (std::string_view prefix : {"gpt", "o1", "o3", "o4"}) {
    if (r.name.starts_with(prefix)) r.openAIStyle = true;
  }
  if (provider == "openai" || provider == "openai_compat") {
    r.openAIStyle = true;
  } else if (provider == "anthropic") {
    r.openAIStyle = false;
  }
  r.managed = provider.empty() && modelIsManaged(r.name);
  return r;
}

int toolRoundLimit(int configured) {
  if (configured < 1) return 60;
  return std::min(configured, 500);
}

std::string interruptedTurnReason(const Context& ctx) {
  if (const auto hooks = turnLoopHooks(); hooks->interruptedTurnReason)
    return hooks->interruptedTurnReason(ctx);
  if (auto err = ctx.err(); err && errorIs(*err, errDeadlineExceeded())) {
    return "⚠️ The turn reached its configured time limit before completion. Inspect its saved work "
           "before "
           "continuing.";
  }
  return "⛔ Stopped before completion.";
}

std::vector<Message> turnMessages(std::vector<Message> history, const std::string& message,
                                  const ImageAttachments& images) {
  for (Message& m : history) {
    if (m.role != "system") continue;
    m.role = "user";
    if (auto* text = std::get_if<std::string>(&m.content)) *text = "[prior conversation summary]\n" + *text;
  }
  if (!images.empty()) {
    auto blocks = contentBlocks(images, message);
    if (!history.empty() && history.back().role == "user") {
      history.back().content = std::move(blocks);
    } else {
      history.push_back({.role = "user", .content = std::move(blocks)});
    }
  } else if (history.empty() || history.back().role != "user") {
    history.push_back({.role = "user", .content = message});
  }
  return history;
}

void runModelRounds(ModelRoundsInput in) { ModelRounds(std::move(in)).run(); }

}  // namespace kelto
