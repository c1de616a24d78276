// The team-chat turn: set-up, the model steps with tools and operator injections, the answer, the
// usage report and the closing steps; the typing pulse and the workspace file posts.
#include "channels/parlowick_turn.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_access.hpp"
#include "channels/parlowick_buttons.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/parlowick_live.hpp"
#include "cli_engines/claude_code.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_turns/claude_stream.hpp"
#include "core/browser_calls.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "models/model_errors.hpp"
#include "models/plimbo_session.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace_files.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/tool_services.hpp"
#include "turns/channel_context.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/live_turn.hpp"
#include "turns/permission_gate.hpp"
#include "turns/runtime_context.hpp"
#include "turns/supervised_actions.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_stream.hpp"
#include "work/context_generation.hpp"

namespace kelto {

struct PwTypingPulse::State {
  ParlowickState* st = nullptr;
  std::string channelID;
  std::string rootID;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

namespace {

constexpr std::string_view kPhotosOnly = "📷";
constexpr std::string_view kQuestionOnly = "❓";
constexpr std::string_view kLengthLimit =
    "_(The agent reached the response length limit. Send a follow-up message to continue.)_";
constexpr std::string_view kNoAnswer =
    "_(The agent ended the turn without an answer. It may have reached the context limit; send a follow-up "
    "message.)_";
constexpr std::string_view kInjectHint = "💉 operator hint received";

std::string chatType(std::string_view type) {
  if (type == "O") return "public";
  if (type == "P") return "private";
  if (type == "D") return "dm";
  if (type == "G") return "group";
  return std::string(type);
}

ContentBlock textBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

void postPlain(ParlowickState* st, const std::string& channelID, const std::string& rootID, std::string_view text) {
  if (Status sent = st->pwPostMessage(channelID, text, rootID); !sent)
    KLOG("[parlowick] post failed: {}", sent.error().text());
}

// One turn of one channel; lives on the queue runner's task.
class ParlowickTurn {
 public:
  ParlowickTurn(ParlowickState* st, std::string key, std::string prompt, std::string channelID, std::string rootID,
                const std::optional<ImageData>& image)
      : st_(st),
        key_(std::move(key)),
        prompt_(std::move(prompt)),
        channelID_(std::move(channelID)),
        rootID_(std::move(rootID)),
        image_(image) {}

  std::string run();

 private:
  // The answer text; none when the turn ended without one (its notice is shown already).
  std::optional<std::string> runSteps();
  ContentBlock runTool(const ContentBlock& use);
  // Closes the live post with a notice; without one the notice goes out as a post when asked.
  void closeWith(std::string_view note, bool postWithoutLive);
  std::string deliver(std::string answer);
  // The turn handed to the Claude Code CLI, one CLI session per thread.
  std::string runClaudeCode(ExitSteps& exits);

  ParlowickState* const st_;
  const std::string key_;
  const std::string prompt_;
  const std::string channelID_;
  const std::string rootID_;
  const std::optional<ImageData> image_;
  std::shared_ptr<const Config> cfg_ = config();

  Context ctx_;
  Context toolCtx_;
  std::shared_ptr<PwLivePost> live_;
  std::string system_;
  std::vector<ToolDefinition> tools_;
  std::int64_t systemTokens_ = 0;
  std::vector<Message> messages_;
  size_t turnStart_ = 0;  // this turn's user message in messages_
  bool recovered_ = false;
  AnthropicUsage sums_;
  std::vector<std::string> images_;
  std::vector<std::string> files_;
  bool hitCap_ = false;
  bool answered_ = false;
};

std::string ParlowickTurn::run() {
  auto registered = registerTurn(key_, RefuseRunning::kNo);
  if (!registered) {
    KLOG("[parlowick] channel={}: turn not started: {}", channelID_, registered.error().text());
    postPlain(st_, channelID_, rootID_, "⚠️ " + registered.error().text());
    return {};
  }
  // Run last to first: images, the last flush, typing, compaction, the live turn's end.
  ExitSteps exits;
  beginChannelTurn(exits, *registered, key_, ctx_, toolCtx_);

  // The exit step owns the pulse: locals here end before the exits run.
  std::shared_ptr<PwTypingPulse> pulse = startPwTypingPulse(st_, channelID_, rootID_);
  exits.add("stop typing", [pulse] { pulse->stop(); });
  live_ = PwLivePost::create(st_, channelID_, rootID_);
  exits.add("last flush", [this] {
    if (live_) live_->maybeFlush(true);
  });
  exits.add("post images", [this] {
    if (answered_) pwPostWorkspaceFiles(st_, channelID_, rootID_, files_);
  });

  messages_ = channelTurnHistory(ctx_, key_);
  if (image_ && !messages_.empty() && messages_.back().role == "user") {
    ContentBlock picture;
    picture.type = "image";
    picture.source = ImageSource{.type = "base64", .mediaType = image_->mediaType, .data = image_->data};
    messages_.back().content = std::vector<ContentBlock>{std::move(picture), textBlock(prompt_)};
  } else if (messages_.empty() || messages_.back().role != "user") {
    messages_.push_back({.role = "user", .content = prompt_});
  }
  turnStart_ = messages_.size() - 1;
  system_ = chatSystemPromptForParlowick(channelID_);
  tools_ = getToolDefinitionsForSession("");

  if (equalFoldASCII(trimSpace(cfg_->agentType), "claude-code")) return runClaudeCode(exits);
  std::optional<std::string> answer = runSteps();
  if (!answer) return {};
  return deliver(std::move(*answer));
}

std::optional<std::string> ParlowickTurn::runSteps() {
  systemTokens_ = channelSystemTokens(system_, tools_);
  int step = 0;
  for (;;) {
    if (step >= kPwMaxSteps) {
      hitCap_ = true;
      return std::string();
    }
    if (ctx_.done()) {
      KLOG("[parlowick] turn cancelled at iter={}", step);
      return std::nullopt;
    }
    const std::vector<Message> sent =
        withTurnContext(messages_, currentTimePrompt(std::chrono::system_clock::now()));
    Result<AnthropicResponse> response = callChannelModel(ctx_, cfg_->anthropicModel, system_, sent, tools_);
    if (!response) {
      if (ctx_.done()) {
        KLOG("[parlowick] turn cancelled at iter={}", step);
        return std::nullopt;
      }
      const std::string error = response.error().text();
      if (recoverChannelTurnContext(ctx_, key_, error, &recovered_, messages_, turnStart_)) continue;
      closeWith("⚠️ " + friendlyAPIError(error), true);
      return std::nullopt;
    }
    channelRecordUsage(key_, &*response, sent, systemTokens_);

    std::vector<ContentBlock> kept;
    std::vector<ContentBlock> results;
    std::vector<std::string> texts;
    bool usedTools = false;
    for (const ContentBlock& block : response->content) {
      if (block.type == "text") {
        kept.push_back(block);
        texts.push_back(block.text);
      } else if (block.type == "thinking") {
        if (live_) live_->appendReasoning(block.text);
      } else if (block.type == "tool_use") {
        usedTools = true;
        ContentBlock call = block;
        // A call without arguments still goes back to the provider as an object.
        if (trimSpace(call.input).empty()) call.input = "{}";
        kept.push_back(call);
        results.push_back(runTool(call));
      }
    }
    if (usedTools && live_)
      for (const std::string& t : texts) live_->appendReasoning(t);
    if (response->stopReason == "max_tokens" && texts.empty()) {
      KLOG("[parlowick] stop_reason=max_tokens with no text — surfacing to user");
      closeWith(kLengthLimit, false);
      return std::nullopt;
    }
    sums_.inputTokens += response->usage.inputTokens;
    sums_.outputTokens += response->usage.outputTokens;
    sums_.cacheCreationInputTokens += response->usage.cacheCreationInputTokens;
    sums_.cacheReadInputTokens += response->usage.cacheReadInputTokens;

    if (!usedTools) {
      std::string answer = texts.empty() ? std::string() : std::string(trimSpace(texts.back()));
      if (answer.empty()) answer = join(texts, "\n\n");
      return answer;
    }
    messages_.push_back({.role = "assistant", .content = std::move(kept)});
    images_ = rememberWorkspaceImages(std::move(images_), results);
    messages_.push_back({.role = "user", .content = withVisionBlocks(std::move(results))});
    if (std::vector<InjectedMsg> injected = drainInjects(key_); !injected.empty()) {
      std::vector<std::string> hints;
      for (const InjectedMsg& m : injected) hints.push_back(m.text);
      messages_.push_back({.role = "user", .content = "[operator inject]\n" + join(hints, "\n---\n")});
      if (live_) live_->appendReasoning(kInjectHint);
      KLOG("[parlowick] spliced {} operator inject(s) into turn, session={}", injected.size(), key_);
    }
    ++step;
  }
}

ContentBlock ParlowickTurn::runTool(const ContentBlock& call) {
  if (live_) live_->appendToolStart(call.name);
  ContentBlock result;
  result.type = "tool_result";
  result.toolUseID = call.id;
  // The channel's approval mode holds for the bot's own turns as for the turn loop's.
  if (SupervisionVerdict supervised =
          maybeSuperviseAction(key_, classifySessionToolCall(key_, call.name, call.input), call.name);
      supervised.blocked) {
    if (live_) live_->appendToolResult(call.name, supervised.text, true);
    result.content = std::move(supervised.text);
    return result;
  }
  const ToolCallResult ran = executeToolGated(toolCtx_, call.name, call.input);
  const std::string shown = ran.error ? "Error: " + ran.error->text() : ran.text;
  if (live_) live_->appendToolResult(call.name, shown, ran.error.has_value());
  result.content = channelToolResultText(ran, call.id, call.name, cfg_->strictAgentic);
  return result;
}

void ParlowickTurn::closeWith(std::string_view note, bool postWithoutLive) {
  if (live_ && live_->abort(note)) return;
  if (postWithoutLive) postPlain(st_, channelID_, rootID_, note);
}

// The engine's first finished text, taken without blocking the engine.
struct PwCLIResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;
  bool ended = false;  // the engine call returned

  void offer(std::string_view t) {
    {
      std::lock_guard lk(mu);
      if (text) return;
      text = std::string(trimSpace(t));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

std::string ParlowickTurn::runClaudeCode(ExitSteps& exits) {
  const std::string cliKey = "parlowick:" + channelID_ + ":" + rootID_;
  auto files = std::make_shared<std::vector<std::string>>();
  exits.add("remove temporary files", [files] {
    std::error_code ec;
    for (const std::string& f : *files) std::filesystem::remove(f, ec);
  });

  std::string prompt = prompt_;
  if (image_) {
    auto saved = writePastedImageToTmp(*image_);
    if (!saved) {
      KLOG("[parlowick-claude-code] failed to save image: {}", saved.error().text());
    } else if (!saved->empty()) {
      files->push_back(*saved);
      KLOG("[parlowick-claude-code] attached image saved to {} ({})", *saved, image_->mediaType);
      while (prompt.ends_with('\n')) prompt.pop_back();
      prompt +=
          "\n\n[An image was attached to this message. It has been saved to: " + *saved +
          "\nUse your Read tool on that absolute path to view it. It will be cleaned up after the turn.]";
    }
  }
  const std::string marker = writeAskUserMarkerFile();
  if (!marker.empty()) files->push_back(marker);

  std::string model = getSessionPrefs(cliKey).model;
  if (model.empty()) model = cfg_->anthropicModel;
  ClaudeRunRequest req;
  req.prompt = prompt;
  req.systemPromptFile = marker;
  req.sessionID = sessionUUIDForKey(cliKey, sessionContextGeneration(key_));
  req.model = model;
  req.agentTools = true;
  // A secure channel keeps the CLI to the agent's own tools, which pass its approval mode.
  if (auto mode = cfg_->parlowickChatModes.find(channelID_);
      mode != cfg_->parlowickChatModes.end() && mode->second == "out_of_band")
    req.permission = ClaudePermission::kToolsOnly;

  auto result = std::make_shared<PwCLIResult>();
  ClaudeCodeCallbacks hooks;
  std::shared_ptr<PwLivePost> live = live_;
  hooks.onText = [live](const std::string& delta) {
    if (live) live->appendStreamingText(delta);
  };
  hooks.onToolUse = [live](const std::string& name, const std::string&) {
    if (live) live->appendToolStart(name);
  };
  hooks.onToolResult = [live](const std::string&, const std::string& text) {
    if (live) live->appendToolResult("", text, false);
  };
  hooks.onError = [result](const std::string& message) {
    result->offer("⚠️ " + friendlyAPIError(message));
  };
  hooks.onDone = [result](const ClaudeResponse& r) {
    KLOG("[parlowick-claude-code] turn done tool_uses={} cost=${:.4f} dur={:.0f}ms", r.toolCalls, r.costUSD,
         r.durationMs);
    result->offer(r.text);
  };
  const Context engineCtx = withSessionKey(ctx_, key_);
  launchChannelTask("parlowick", "pw-claude-code", [engineCtx, req, hooks, result] {
    runClaudeCodeStream(engineCtx, req, hooks);
    result->end();
  });

  std::string answer;
  {
    std::unique_lock lk(result->mu);
    while (!ctx_.done() && !result->text && !result->ended)
      result->cv.wait_for(lk, std::chrono::milliseconds(50));
    if (!ctx_.done()) answer = result->text.value_or("");
  }
  if (ctx_.done()) {
    if (live_) live_->abort("⏹️ cancelled");
    // The shared context ends the CLI; its files go once it has let go of them.
    std::unique_lock lk(result->mu);
    result->cv.wait_for(lk, std::chrono::seconds(5), [&] { return result->ended; });
    return {};
  }
  if (answer.empty()) answer = "_(no reply)_";
  (void)insertMessageWithImage(ctx_, key_, "assistant", answer, "");  // posted all the same
  answered_ = true;
  pwDeliverAnswer(st_, live_.get(), channelID_, rootID_, answer);
  return answer;
}

std::string ParlowickTurn::deliver(std::string answer) {
  if (trimSpace(answer).empty()) {
    if (hitCap_) {
      KLOG("[parlowick] hit {}-iter cap with no final text, channel={}", kPwMaxSteps, channelID_);
      closeWith(fmt::format("_(⏸️ Stopped after {} steps; the task is not complete. Send **'Summarize and continue'** "
                            "to save a checkpoint and resume, or **'Finish'** to summarize only what has been done.)_",
                            kPwMaxSteps),
                false);
    } else {
      KLOG("[parlowick] empty final text, channel={} session={}", channelID_, key_);
      closeWith(kNoAnswer, false);
    }
    return {};
  }
  (void)insertMessageWithImage(ctx_, key_, "assistant", answer, "");  // posted all the same

  StrippedImages stripped = stripWorkspaceImages(appendUnreferencedImages(answer, images_));
  files_ = std::move(stripped.links);
  answered_ = true;
  std::string text = stripped.text.empty() ? std::string(kPhotosOnly) : std::move(stripped.text);

  UsageReport report = channelUsageReport("parlowick", key_, cfg_->anthropicModel, sums_, prompt_, text);
  if (auto channel = st_->fetchChannel(channelID_)) {
    report.chatTitle = channel->name;
    report.chatType = chatType(channel->type);
  }
  reportUsageToManager(report);

  pwDeliverAnswer(st_, live_.get(), channelID_, rootID_, text);
  return text;
}

}  // namespace

std::string chatStreamingParlowick(ParlowickState* state, const std::string& sessionKey, const std::string& prompt,
                                   const std::string& channelID, const std::string& rootID,
                                   const std::optional<ImageData>& image) {
  if (!state) return {};
  return ParlowickTurn(state, sessionKey, prompt, channelID, rootID, image).run();
}

std::string chatSystemPromptForParlowick(const std::string& channelID) {
  const auto cfg = config();
  std::string configured = cfg->systemPrompt;
  if (auto persona = selectPersonaForChannel("parlowick", channelID)) {
    KLOG("[parlowick] persona={} (channel={})", persona->name, channelID);
    if (persona->name != "default" && !trimSpace(persona->persona.systemPrompt).empty())
      configured += "\n\n## Reply Style (persona=" + persona->name + ")\n" + persona->persona.systemPrompt;
  }
  return std::string(coreRulesPrompt()) + "\n" + configured +
         fmt::format(
             "\n\n## Model Identity (authoritative — do not contradict)\n- You are running on **{}**.\n- This "
             "agent's name is **{}** (v{}).\n- When asked which model you are, give the exact id above. Do not guess "
             "and do not pick a marketing name.\n",
             cfg->anthropicModel, cfg->agentName, cfg->version);
}

void PwTypingPulse::stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

std::unique_ptr<PwTypingPulse> startPwTypingPulse(ParlowickState* state, const std::string& channelID,
                                                  const std::string& rootID) {
  auto s = std::make_shared<PwTypingPulse::State>();
  s->st = state;
  s->channelID = channelID;
  s->rootID = rootID;
  launchChannelTask("parlowick", "pw-typing", [s] {
    nlohmann::json body = {{"channel_id", s->channelID}};
    if (!s->rootID.empty()) body["parent_id"] = s->rootID;
    std::unique_lock lk(s->mu);
    while (!s->stopped) {
      lk.unlock();
      (void)s->st->pwHTTPCall("POST", "/api/v4/users/me/typing", &body);  // a hint only
      lk.lock();
      s->cv.wait_for(lk, kPwTypingEvery, [&] { return s->stopped; });
    }
  });
  return std::make_unique<PwTypingPulse>(std::move(s));
}

void pwPostWorkspaceFiles(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                          const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    // Followed to its real path: a link inside the workspace may point anywhere.
    std::optional<std::string> path = wsFileRealPath(link);
    if (!path) continue;
    auto bytes = readFile(*path);
    if (!bytes) {
      KLOG("[parlowick] attachment {}: {}", link, bytes.error().text());
      continue;
    }
    const std::string name = std::filesystem::path(*wsFileFromURL(link)).filename().string();
    if (Status sent = state->pwUploadAndPost(channelID, name, *bytes, "", rootID); !sent)
      KLOG("[parlowick] upload {} failed: {}", name, sent.error().text());
  }
}

void pwDeliverAnswer(ParlowickState* state, PwLivePost* live, const std::string& channelID,
                     const std::string& rootID, const std::string& text) {
  std::optional<ParsedAskUser> question = pwParseAskUser(text);
  const std::string shown = !question ? text : question->text.empty() ? std::string(kQuestionOnly) : question->text;
  if (!live || !live->finalize(shown).second) {
    if (Status sent = state->pwPostChunked(channelID, shown, rootID); !sent)
      KLOG("[parlowick] post chunked failed: {}", sent.error().text());
  }
  if (!question) return;
  if (pwPostAskUser(state, channelID, rootID, question->spec)) return;
  if (Status sent = state->pwPostChunked(channelID, pwAskUserPlainText(question->spec), rootID); !sent)
    KLOG("[parlowick] post chunked failed: {}", sent.error().text());
}

}  // namespace kelto
