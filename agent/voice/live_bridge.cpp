// The live voice bridge: admission, the two sockets and their readers, the session loop's frames
// and conversation rows, and the connection test.
#include "voice/live_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/ws_client.hpp"
#include "base/ws_server.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "ops/agent_lock.hpp"
#include "ops/mfa_gate.hpp"
#include "projects/project_schema.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/template_policy.hpp"
#include "turns/execution_history.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_control.hpp"
#include "voice/internal/live_run.hpp"
#include "voice/live_sessions.hpp"
#include "voice/live_settings.hpp"
#include "voice/live_tools.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kWriteLimit = 5s;
// A full audio chunk of 32000 bytes is 42668 characters of base64, so it fits this limit together
// with the JSON around it.
constexpr std::size_t kBrowserReadLimit = 65536;
// At 16000 samples a second and two bytes a sample this is one second of single-channel audio; a
// larger chunk ends the session.
constexpr std::size_t kMaxAudioBytes = 32000;
constexpr std::size_t kMaxTextBytes = 8000;
// Counts the bytes of all transcript fragments of one request together, not of one frame. The
// output limit below counts the collected answer the same way, and passing either ends the
// session.
constexpr std::size_t kMaxInput = 24000;
constexpr std::size_t kMaxOutput = 48000;
constexpr std::size_t kTestBodyLimit = 8192;
constexpr auto kTestDeadline = 25s;
constexpr std::size_t kSearchDetailBytes = 160;

// Stands in the user row while no transcript is known; rewriteAnchor overwrites it with the first
// one that arrives.
constexpr std::string_view kTranscriptPending = "[Live voice request; transcription pending]";
constexpr std::string_view kPartialMarker = "\n[Live interrupted or ended; this may be a partial response.]";
constexpr std::string_view kEndNote =
    "[Gemini Live ended before task completion was confirmed. Pending tools were canceled; started actions "
    "may have partial effects. Inspect state before retrying. No automatic reconnect or tool replay.]";
constexpr std::string_view kStopInstruction =
    "Stop the current task and wait for my next request. Do not retry canceled tools.";
constexpr std::string_view kSessionRequired = "valid web chat session required";
constexpr std::string_view kBusy = "a chat or Live session is already active";

// Allocated once and never freed, as is the slot below, so a thread still running while the
// process exits does not meet a destroyed mutex.
std::mutex& hooksMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Starts with default hooks rather than a null pointer, so callers of geminiLiveHooks can
// dereference the result before any hooks were set.
std::shared_ptr<const GeminiLiveHooks>& hooksSlot() {
  static auto* slot = new std::shared_ptr<const GeminiLiveHooks>(std::make_shared<GeminiLiveHooks>());
  return *slot;
}

// Accepts "webui:" followed by 1 to 100 ASCII letters, digits, "_" or "-". "webui:a-1" passes,
// while "webui:" and "webui:a/b" do not.
bool validLiveSessionKey(std::string_view key) {
  if (!key.starts_with("webui:")) return false;
  const std::string_view id = key.substr(6);
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The object at a member: none when absent or null, an error for another kind.
Result<const json*> objectAt(const json& j, std::string_view key) {
  // The pointer returned points into `j`, so it is valid only while the parsed document lives.
  // Null and absent are treated alike, which lets the decoder skip an optional member with one
  // `if`.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return failf("{}: not an object", key);
  return &*it;
}
Result<const json*> arrayAt(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return failf("{}: not an array", key);
  return &*it;
}

// Guards the conversation's own level: an empty or unknown value fails here, and the level from
// the settings then stays in force.
bool liveThinkingLevel(std::string_view level) {
  return level == "low" || level == "medium" || level == "high";
}

// The provider is told the language by name, and hears it as that code.
std::string withLanguageRule(std::string system, const std::string& language) {
  // A language without a known name adds no rule, and the system text goes out unchanged.
  if (auto name = geminiLiveLanguageName(language)) {
    const std::string n(*name);
    system += "\nThe user speaks " + n + ". Treat their speech as " + n +
              " unless it is unmistakably another language, transcribe it as " + n +
              ", and always reply in " + n + ".";
  }
  return system;
}

// Writes wait for their outcome here, so a failure reaches emit at once and failed() can keep its
// default.
class BrowserSocket : public LiveOutput {
 public:
  explicit BrowserSocket(ws::ServerConn& conn) : conn_(conn) {}
  Status send(std::string_view text) override { return conn_.writeText(text, kWriteLimit); }
  // No control frame is needed: the loop sends the browser a JSON "ping" event on the same tick.
  Status ping() override { return {}; }

 private:
  ws::ServerConn& conn_;
};

// Frames to the provider leave from its connection's own thread without the loop waiting for
// each: a failed one ends the session at the loop's next step, which it wakes.
class ProviderSocket : public LiveOutput {
 public:
  ProviderSocket(ws::Conn& conn, std::shared_ptr<LiveEvents> events)
      : conn_(conn), events_(std::move(events)) {}
  // Success means only that the frame was handed over; the outcome comes later through failed().
  // Once one write has failed, further frames are refused here.
  Status send(std::string_view text) override {
    if (failed_->load()) return fail("write to the provider failed");
    // The callback may run after this object is gone, so it shares ownership of the flag and holds
    // the queue only weakly.
    conn_.writeTextAsync(std::string(text), kWriteLimit,
                         [failed = failed_, events = std::weak_ptr<LiveEvents>(events_)](Status st) {
                           if (st) return;
                           // Set before the wake, so that the loop finds the flag up when it
                           // checks failed() after waking.
                           failed->store(true);
                           if (auto e = events.lock()) e->wake();
                         });
    return {};
  }
  Status ping() override { return conn_.ping("", kWriteLimit); }
  bool failed() const override { return failed_->load(); }

 private:
  ws::Conn& conn_;
  std::shared_ptr<LiveEvents> events_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void setGeminiLiveHooks(GeminiLiveHooks hooks) {
  std::lock_guard lk(hooksMutex());
  // Replaces the pointer, not the object behind it: a caller that already took the hooks keeps
  // using its own set until it lets go.
  hooksSlot() = std::make_shared<const GeminiLiveHooks>(std::move(hooks));
}

std::shared_ptr<const GeminiLiveHooks> geminiLiveHooks() {
  std::lock_guard lk(hooksMutex());
  return hooksSlot();
}

LiveTiming liveTiming() {
  LiveTiming t;
  if (const char* v = std::getenv("KELTO_LIVE_TIME_SCALE"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    // The whole string must be a number strictly between 0 and 1, otherwise the defaults stay.
    // "0.5" gives a limit of 450 s and a ping every 10 s; "0.5x", "0" and "2" change nothing.
    if (end != v && *end == '\0' && f > 0 && f < 1) {
      t.sessionLimit = std::chrono::milliseconds(static_cast<std::int64_t>(t.sessionLimit.count() * f));
      t.pingEvery = std::chrono::milliseconds(static_cast<std::int64_t>(t.pingEvery.count() * f));
    }
  }
  return t;
}

// ---- Frames ----

Result<GeminiLiveClient> decodeGeminiLiveClient(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail("invalid Live client frame");
  GeminiLiveClient c;
  const json& j = *parsed;
  // One member of the wrong type rejects the whole frame, and the browser's reader then ends the
  // session instead of acting on half a command.
  if (!readField(j, "type", c.type, KeyMatch::kFoldCase) ||
      !readField(j, "data", c.data, KeyMatch::kFoldCase) ||
      !readField(j, "text", c.text, KeyMatch::kFoldCase) || !readField(j, "id", c.id, KeyMatch::kFoldCase) ||
      !readField(j, "approve", c.approve, KeyMatch::kFoldCase)) {
    return fail("invalid Live client frame");
  }
  return c;
}

Result<GeminiLiveServer> decodeGeminiLiveServer(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail("invalid Live provider frame");
  const json& j = *parsed;
  GeminiLiveServer f;
  // Presence alone counts for these two, whatever the value; handleServer ends the session on
  // either.
  f.error = j.contains("error");
  f.goAway = j.contains("goAway");
  TRY(readField(j, "interactionStatus", f.interactionStatus));
  if (const json* cancel = TRY(objectAt(j, "toolCallCancellation"))) {
    std::vector<std::string> ids;
    TRY(readField(*cancel, "ids", ids));
    // Set even when the list is empty, so "no cancellation" and "a cancellation without ids" stay
    // distinct.
    f.cancelIDs = std::move(ids);
  }
  if (const json* content = TRY(objectAt(j, "serverContent"))) {
    f.content = true;
    if (const json* turn = TRY(objectAt(*content, "modelTurn"))) {
      if (const json* parts = TRY(arrayAt(*turn, "parts"))) {
        for (const json& p : *parts) {
          // A part of the wrong kind fails the frame instead of being skipped, since the
          // provider's reader treats a frame it cannot decode as the end of the connection.
          if (!p.is_object()) return fail("parts: not an object");
          GeminiLiveServer::Part part;
          TRY(readField(p, "text", part.text));
          TRY(readField(p, "thought", part.thought));
          if (const json* inline_ = TRY(objectAt(p, "inlineData"))) {
            TRY(readField(*inline_, "mimeType", part.mimeType));
            TRY(readField(*inline_, "data", part.data));
          }
          f.parts.push_back(std::move(part));
        }
      }
    }
    if (const json* grounding = TRY(objectAt(*content, "groundingMetadata"))) {
      TRY(readField(*grounding, "webSearchQueries", f.searchQueries));
      if (const json* chunks = TRY(arrayAt(*grounding, "groundingChunks")))
        f.groundingChunks = chunks->size();
    }
    if (const json* in = TRY(objectAt(*content, "inputTranscription")))
      TRY(readField(*in, "text", f.inputTranscript));
    if (const json* out = TRY(objectAt(*content, "outputTranscription"))) {
      // Recorded even when the text is empty: handleServer then ignores the text parts of this
      // frame, which would otherwise show the same words twice.
      f.outputTranscription = true;
      TRY(readField(*out, "text", f.outputTranscript));
    }
    TRY(readField(*content, "interrupted", f.interrupted));
    TRY(readField(*content, "turnComplete", f.turnComplete));
    std::string own;
    TRY(readField(*content, "interactionStatus", own));
    // The status inside serverContent wins over the one read at the top level; an empty one leaves
    // that in place.
    if (!own.empty()) f.interactionStatus = std::move(own);
  }
  if (const json* call = TRY(objectAt(j, "toolCall"))) {
    if (const json* calls = TRY(arrayAt(*call, "functionCalls"))) {
      for (const json& c : *calls) {
        if (!c.is_object()) return fail("functionCalls: not an object");
        GeminiLiveCall lc;
        TRY(readField(c, "id", lc.id));
        TRY(readField(c, "name", lc.name));
        // Arguments travel on as JSON text. Absent or null arguments leave the string empty rather
        // than "null".
        if (auto a = c.find("args"); a != c.end() && !a->is_null()) lc.args = a->dump();
        f.calls.push_back(std::move(lc));
      }
    }
  }
  if (auto u = j.find("usageMetadata"); u != j.end() && !u->is_null() && !u->empty()) f.usage = *u;
  return f;
}

// ---- Events ----

std::size_t LiveEvents::capacity(Kind kind) {
  // Counted per kind so that one busy source cannot take another's room: with 16 browser frames
  // waiting, the browser's reader is held back while provider frames and tool results still get
  // in.
  switch (kind) {
    case Kind::kBrowser: return 16;
    case Kind::kProvider: return 32;
    case Kind::kToolResult: return 8;
    case Kind::kReaderEnded: return 2;
    case Kind::kWake: return 1;
  }
  return 1;
}

bool LiveEvents::push(const Context& ctx, Event event) {
  std::unique_lock lk(mu_);
  // Taken out before the event is moved into the queue, because the wait and the count both need
  // it.
  const Kind kind = event.kind;
  ++pushersWaiting_;
  // A full kind holds its reader here until next() takes one of that kind or ctx ends. This is
  // what slows a peer that sends faster than the loop works.
  const bool room = room_.wait(lk, ctx.stopToken(), [&] { return counts_[kind] < capacity(kind); });
  --pushersWaiting_;
  if (!room) return false;
  counts_[kind] += 1;
  events_.push_back(std::move(event));
  // Read under the lock, while the notification comes after unlocking so that the woken loop does
  // not at once block on the mutex. No wake-up is lost: a loop that begins to wait later sees the
  // queued event first.
  const bool wake = loopWaiting_ > 0;
  lk.unlock();
  if (wake) ready_.notify_one();
  return true;
}

void LiveEvents::wake() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    // Callers include the provider's write callback, which must not block, so a second wake is
    // dropped instead of waiting for room. One is enough, as the loop checks all its conditions
    // after each step.
    if (counts_[Kind::kWake] >= 1) return;
    counts_[Kind::kWake] = 1;
    events_.push_back(Event{.kind = Kind::kWake});
    wake = loopWaiting_ > 0;
  }
  if (wake) ready_.notify_one();
}

std::optional<LiveEvents::Event> LiveEvents::next(const Context& ctx,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  ++loopWaiting_;
  // Returns at once when something is queued, even if the deadline has passed, so queued events
  // come before the ping.
  const bool any = ready_.wait_until(lk, ctx.stopToken(), deadline, [&] { return !events_.empty(); });
  --loopWaiting_;
  if (!any) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  counts_[e.kind] -= 1;
  const bool wake = pushersWaiting_ > 0;
  lk.unlock();
  // All waiters are woken because they may wait for different kinds. Waking just one could pick
  // the browser's reader when the room is for a provider frame, and the other reader would sleep
  // on.
  if (wake) room_.notify_all();
  return e;
}

// ---- The session loop ----

GeminiLiveRun::GeminiLiveRun(Setup setup, LiveOutput& browser, LiveOutput& upstream)
    : s_(std::move(setup)), browser_(browser), upstream_(upstream), turnID_("live-" + uuidV4()) {}

GeminiLiveRun::~GeminiLiveRun() {
  // Does nothing when run() has already closed the session. The join that follows still matters,
  // since destroying a joinable std::thread terminates the process.
  close();
  joinTool();
}

Context GeminiLiveRun::writeContext() const { return toolFinishContext(s_.ctx); }

bool GeminiLiveRun::emit(const ordered_json& event) {
  // Once either socket has failed, nothing more is written to either: `broken_` is shared with
  // sendProvider and never reset.
  if (broken_) return false;
  if (!browser_.send(dumpJSON(event))) broken_ = true;
  return !broken_;
}

bool GeminiLiveRun::sendProvider(const ordered_json& frame) {
  if (broken_) return false;
  if (!upstream_.send(dumpJSON(frame))) broken_ = true;
  return !broken_;
}

bool GeminiLiveRun::emitState(std::string_view state) {
  // Kept even if the send fails, because sendUserText and close read it to tell whether work was
  // under way.
  status_ = std::string(state);
  return emit({{"type", "state"}, {"state", state}});
}

bool GeminiLiveRun::lockAllows() const {
  auto st = lockStateGet();
  // A lock state that cannot be read counts as locked.
  if (!st) return false;
  return !st->locked || lockChannelIsUnlocked(s_.session);
}

void GeminiLiveRun::newRequest() {
  // Zero means that the current request has no row yet, so the next ensureAnchor inserts one. The
  // earlier row stays in the conversation as it is.
  anchor_ = 0;
  input_.clear();
}

// Makes sure the request has its one user row and does nothing when it has. Without any text yet
// the row gets the pending marker, so that what follows has a row to belong to.
bool GeminiLiveRun::ensureAnchor() {
  if (anchor_ != 0) return true;
  auto id = insertMessageWithImage(writeContext(), s_.session, "user",
                                   input_.empty() ? std::string(kTranscriptPending) : input_, "");
  if (!id) {
    KLOG("[gemini-live] cannot save the user row: {}", id.error().text());
    return false;
  }
  anchor_ = *id;
  return true;
}

bool GeminiLiveRun::rewriteAnchor() {
  auto db = agentDB();
  if (!db) return false;
  auto gate = sessionWriteGate().read();
  // Writes the whole of `input_`, not the latest fragment, so every update leaves a complete text.
  // The session key in the condition keeps the update within this conversation.
  auto done = db->exec(writeContext(), "UPDATE conversations SET content=? WHERE id=? AND session_key=?",
                       dbArgs(input_, anchor_, s_.session));
  if (!done) KLOG("[gemini-live] cannot update the user row: {}", done.error().text());
  return done.has_value();
}

bool GeminiLiveRun::flushOutput(bool partial) {
  // Blank output makes no row and counts as success, so callers can flush without asking whether
  // anything was said.
  if (trimSpace(output_).empty()) return true;
  std::string text = std::move(output_);
  // A moved-from string has no promised content. Clearing it keeps a later flush, such as the one
  // in close, from writing the same answer again.
  output_.clear();
  if (partial) text += kPartialMarker;
  auto id = insertMessageWithImage(writeContext(), s_.session, "assistant", text, "");
  if (!id) {
    KLOG("[gemini-live] cannot save the answer row: {}", id.error().text());
    return false;
  }
  return true;
}

bool GeminiLiveRun::appendOutput(const std::string& fragment) {
  // Checked before adding, so `output_` never passes the limit: at 47990 bytes a fragment of 10
  // still fits and one of 11 ends the session. The text collected so far is then saved by close as
  // partial.
  if (output_.size() + fragment.size() > kMaxOutput) return false;
  output_ += fragment;
  return emit({{"type", "transcript"}, {"role", "assistant"}, {"text", fragment}});
}

// Starts a new user turn from typed text or from a queued reply. `anchorRow` is the row a reply
// already has, or 0 to have ensureAnchor insert one.
bool GeminiLiveRun::sendUserText(const std::string& text, std::int64_t anchorRow) {
  if (s_.ctx.done()) return false;
  // Must be worked out before cancelAll and flushOutput clear the very state it looks at. True
  // means the provider may still report the old turn as interrupted; handleServer then keeps the
  // new anchor instead of dropping it.
  clientInterrupted_ = status_ == "thinking" || status_ == "working" || !pending_.empty() ||
                       !running_.empty() || !output_.empty();
  cancelAll();
  // The cut-off answer is saved before the new user row, which keeps the rows in the order of the
  // conversation.
  if (!flushOutput(true)) return false;
  anchor_ = anchorRow;
  input_ = text;
  if (!ensureAnchor()) return false;
  if (!emit({{"type", "utterance_end"}}) ||
      !emit({{"type", "transcript"}, {"role", "user"}, {"text", text}}) || !emitState("thinking")) {
    return false;
  }
  ordered_json turn;
  turn["role"] = "user";
  turn["parts"] = ordered_json::array({{{"text", text}}});
  ordered_json frame;
  frame["clientContent"]["turns"] = ordered_json::array({std::move(turn)});
  frame["clientContent"]["turnComplete"] = true;
  return sendProvider(frame);
}

bool GeminiLiveRun::handleServer(const GeminiLiveServer& f) {
  if (f.error) {
    (void)emit(
        {{"type", "error"},
         {"message", "Provider reported an error. Session ended; check key permissions, model and quota."}});
    return false;
  }
  if (f.goAway) {
    (void)emit(
        {{"type", "error"},
         {"message",
          "Provider is closing this session. Ended without replaying tools; start a new Live session when "
          "ready."}});
    return false;
  }
  // Comes before the content and the new calls, so ids withdrawn by this frame are dealt with
  // before anything is queued from it.
  if (f.cancelIDs) cancelCalls(*f.cancelIDs);
  std::string status = f.interactionStatus;
  if (f.content) {
    if (f.interrupted) {
      cancelAll();
      if (!emit({{"type", "interrupted"}}) || !flushOutput(true)) return false;
      // When the user's own new text caused the interruption, sendUserText has already set the
      // anchor and input of the next request, and resetting them here would split it into two
      // rows. Otherwise the old request is over and the next speech starts a new row.
      if (!clientInterrupted_) newRequest();
      clientInterrupted_ = false;
    }
    if (!f.searchQueries.empty() || f.groundingChunks > 0) {
      std::vector<std::string> detail;
      if (f.groundingChunks > 0) detail.push_back(fmt::format("{} sources", f.groundingChunks));
      std::string queries = join(f.searchQueries, " · ");
      if (queries.size() > kSearchDetailBytes)
        queries = std::string(cutBytes(queries, kSearchDetailBytes)) + "…";
      if (!queries.empty()) detail.push_back(std::move(queries));
      // The provider gives no id for its search, so the clock in nanoseconds supplies one that
      // tells the events apart.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      ordered_json ev{{"type", "tool"},
                      {"id", fmt::format("google-search-{}", std::chrono::nanoseconds(now).count())},
                      {"name", "google_search"},
                      {"status", "succeeded"}};
      if (!detail.empty()) ev["detail"] = join(detail, " · ");
      if (!emit(ev)) return false;
    }
    if (!f.inputTranscript.empty()) {
      // An answer still held while listening belongs to the previous request. It is saved as
      // complete before the new user row is written, or the two would be stored in the wrong
      // order.
      if (status_ == "listening" && !flushOutput(false)) return false;
      if (input_.size() + f.inputTranscript.size() > kMaxInput) return false;
      input_ += f.inputTranscript;
      // Read before ensureAnchor sets the anchor. A new row already holds the whole input; only an
      // older one needs the update. With fragments "Hel" and "lo", the first inserts "Hel" and the
      // second rewrites the row to "Hello".
      const bool fresh = anchor_ == 0;
      if (!ensureAnchor() || (!fresh && !rewriteAnchor())) return false;
      if (!emit({{"type", "transcript"}, {"role", "user"}, {"text", f.inputTranscript}})) return false;
    }
    if (!f.outputTranscript.empty() && !appendOutput(f.outputTranscript)) return false;
    for (const GeminiLiveServer::Part& p : f.parts) {
      // The model's thoughts are neither shown nor saved, and plain text counts only when the
      // frame brings no output transcription.
      if (!p.text.empty() && !p.thought && !f.outputTranscription) {
        if (!appendOutput(p.text)) return false;
      }
      // Matched by prefix because the type may carry parameters such as a sample rate, which are
      // passed on to the browser.
      if (p.mimeType.starts_with("audio/pcm")) {
        if (!emit({{"type", "audio"}, {"data", p.data}, {"mime_type", p.mimeType}})) return false;
      }
    }
    if (f.turnComplete) {
      if (!flushOutput(false) || !emit({{"type", "utterance_end"}})) return false;
      // For this model a completed turn without a status stands for "IDLE". With any other model a
      // completed turn saves the answer, but the state changes only when a status arrives.
      if (s_.settings.model == kGeminiLivePlainModel && status.empty()) status = "IDLE";
    }
  }
  // Queued before the status is looked at, so that calls arriving in the same frame as "IDLE" can
  // still lead to "working" instead of "listening".
  for (const GeminiLiveCall& call : f.calls) {
    if (!queueTool(call)) return false;
  }
  if (status == "IDLE") {
    if (!flushOutput(false)) return false;
    if (!pending_.empty() || !running_.empty()) {
      if (!emitState("working")) return false;
    } else {
      if (!emitState("listening")) return false;
      clientInterrupted_ = false;
      // Only a truly idle session forgets the request. While a call is pending or running, the
      // anchor stays with the request that asked for it.
      newRequest();
    }
  } else if (status == "IN_PROGRESS") {
    if (!emitState("thinking")) return false;
  }
  if (!f.usage.is_null() && !emit({{"type", "usage"}, {"usage", f.usage}})) return false;
  return !broken_;
}

bool GeminiLiveRun::handleClient(const GeminiLiveClient& c) {
  if (c.type == "audio") {
    // Only the size is checked; the provider gets the browser's text as it came.
    auto pcm = base64Decode(c.data);
    // Samples are two bytes wide, so an odd length means a cut sample. Undecodable, empty,
    // oversized or odd data ends the session.
    if (!pcm || pcm->empty() || pcm->size() > kMaxAudioBytes || pcm->size() % 2 != 0) return false;
    // A raw line break is not allowed inside a JSON string, so such data goes through the JSON
    // writer, which escapes it.
    if (c.data.find_first_of("\r\n") != std::string::npos) {
      return sendProvider(
          {{"realtimeInput", {{"audio", {{"mimeType", "audio/pcm;rate=16000"}, {"data", c.data}}}}}});
    }
    // Base64 without line breaks needs no escaping, so the frame is put together as text.
    if (broken_) return false;
    if (!upstream_.send(R"({"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":")" + c.data +
                        R"("}}})")) {
      // This send goes around sendProvider, so it has to record the failure itself.
      broken_ = true;
    }
    return !broken_;
  }
  if (c.type == "audio_end") return sendProvider({{"realtimeInput", {{"audioStreamEnd", true}}}});
  if (c.type == "text") {
    const std::string text(trimSpace(c.text));
    if (text.empty() || text.size() > kMaxTextBytes) return false;
    return sendUserText(text, 0);
  }
  if (c.type == "interrupt") {
    cancelAll();
    // The user stopped the work without starting a new request, so there is no new anchor to
    // protect if the provider reports an interruption afterwards.
    clientInterrupted_ = false;
    if (!flushOutput(true) || !emit({{"type", "interrupted"}})) return false;
    newRequest();
    ordered_json turn;
    turn["role"] = "user";
    // Goes to the provider only: it is neither saved as a user row nor shown as a transcript.
    turn["parts"] = ordered_json::array({{{"text", kStopInstruction}}});
    ordered_json frame;
    frame["clientContent"]["turns"] = ordered_json::array({std::move(turn)});
    frame["clientContent"]["turnComplete"] = true;
    return sendProvider(frame);
  }
  if (c.type == "approval") return handleApproval(c.id, c.approve) && !broken_;
  return false;  // "end" and anything unknown end the session
}

bool GeminiLiveRun::deliverUserInputReplies() {
  // Replies wait until no call is pending or running, because sendUserText cancels all calls.
  // Returning true here means "nothing to do, go on"; the ids stay in the inbox for a later step.
  if (!inbox_ || !pending_.empty() || !running_.empty()) return true;
  const std::vector<std::string> ids = inbox_->takeAll();
  if (ids.empty()) return true;
  if (!lockAllows()) return false;
  for (const std::string& id : ids) {
    if (s_.ctx.done()) return false;
    const std::string queueID = "user-request:" + id;
    std::optional<QueuedMessage> row;
    std::int64_t rowID = 0;
    bool failed = false;
    {
      // Reading, claiming and consuming happen under one lock, so no other holder of it can take
      // the row between the check and the claim. The block ends before the text is sent, so the
      // lock is not held during socket writes.
      std::lock_guard lk(dispatchLock());
      auto read = readQueuedMessage(s_.session, queueID);
      if (!read) {
        // A row that no longer exists is not a failure; the reply is just skipped, like one that
        // is held or not pending.
        failed = !errorIs(read.error(), errNoRows());
      } else if (read->state == "pending" && !read->held && claimQueuedMessage(s_.session, queueID)) {
        auto consumed = consumeQueuedMessage(writeContext(), s_.session, queueID, "");
        if (consumed) {
          row = std::move(*read);
          // The row made by consuming becomes the anchor, so sendUserText does not insert the
          // reply a second time.
          rowID = *consumed;
        } else {
          failed = true;
          if (auto db = agentDB()) {
            (void)db->exec(writeContext(),
                           "UPDATE chat_message_queue SET state='pending' WHERE session_key=? AND id=? AND "
                           "state='claimed'",
                           dbArgs(s_.session, queueID));  // the reply stays queued either way
          }
        }
      }
    }
    if (failed) {
      (void)emit(
          {{"type", "error"},
           {"message", "Live could not receive the saved reply. It remains in the conversation queue."}});
      return false;
    }
    if (row && !sendUserText(row->text, rowID)) return false;
  }
  return true;
}

void GeminiLiveRun::run() {
  if (inbox_) {
    // Held weakly so that the inbox, which others may keep, does not keep this session's queue
    // alive.
    std::weak_ptr<LiveEvents> events = s_.events;
    inbox_->onWake([events] {
      if (auto e = events.lock()) e->wake();
    });
  }
  auto nextTick = std::chrono::steady_clock::now() + s_.pingEvery;
  bool go = emitState("listening");
  while (go) {
    auto ev = s_.events->next(s_.ctx, nextTick);
    // Checked before the event is looked at: one that came out together with the end of ctx is
    // dropped and starts no new work.
    if (s_.ctx.done()) {
      const bool limit = s_.ctx.err() && errorIs(*s_.ctx.err(), errDeadlineExceeded());
      (void)emit(
          {{"type", "ended"},
           {"message", limit ? "15-minute Live session limit reached. Tools were canceled without replay; "
                               "start a new session to continue."
                             : "Live ended. Active tools were canceled; inspect partial effects before "
                               "retrying."}});
      break;
    }
    if (!ev) {
      // The tick moves on only when it was served. Steady traffic can delay a ping but not cancel
      // it, as the first empty queue after the deadline brings it.
      nextTick = std::chrono::steady_clock::now() + s_.pingEvery;
      // Checking the lock on every tick is what ends a quiet session after the agent is locked, as
      // no frame would otherwise prompt the check.
      go = lockAllows() && emit({{"type", "ping"}});
      if (go && !upstream_.ping()) go = false;
    } else {
      switch (ev->kind) {
        // Needs no work of its own: the checks after the switch look for a failed provider write
        // and for waiting replies.
        case LiveEvents::Kind::kWake: break;
        case LiveEvents::Kind::kToolResult: go = finishTool(std::move(ev->result)); break;
        case LiveEvents::Kind::kBrowser: go = handleClient(ev->client); break;
        case LiveEvents::Kind::kProvider: go = handleServer(ev->server); break;
        case LiveEvents::Kind::kReaderEnded:
          (void)emit({{"type", "ended"},
                      {"message", "Live connection closed. No automatic reconnect or tool replay."}});
          go = false;
          break;
      }
    }
    // The order matters: replies are taken from the inbox only if the step succeeded and both
    // sockets still work, so an ending session leaves them alone.
    go = go && !broken_ && !upstream_.failed() && deliverUserInputReplies() && !broken_;
  }
  if (inbox_) inbox_->onWake({});
  close();
}

void GeminiLiveRun::close() {
  if (closed_) return;
  // Set first, so a second call returns at once whether it comes from the destructor or elsewhere.
  closed_ = true;
  // Worked out before cancelAll, which changes what is pending; afterwards a session cut off in
  // mid-task could look finished.
  const bool unfinished =
      status_ == "thinking" || status_ == "working" || !pending_.empty() || !running_.empty();
  // From here `s_.ctx` is ended, and the rows below are written through writeContext instead. The
  // partial answer goes first and the end note after it, so they read in order.
  s_.cancel();
  cancelAll();
  (void)flushOutput(true);  // a failed write was logged; nothing more can be done at the end
  if (unfinished) {
    if (auto id = insertMessageWithImage(writeContext(), s_.session, "assistant", std::string(kEndNote), "");
        !id) {
      KLOG("[gemini-live] cannot save the end note: {}", id.error().text());
    }
  }
  joinTool();
}

// ---- Setup, admission and the test ----

std::string geminiLiveSetup(const GeminiLiveSettings& s, const std::string& system,
                            const std::vector<ordered_json>& declarations) {
  ordered_json generation;
  generation["responseModalities"] = ordered_json::array({"AUDIO"});
  generation["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"] = s.voice;
  // Sent for this model only, in upper case: "low" becomes "LOW".
  if (s.model == kGeminiLiveThinkingModel)
    generation["thinkingConfig"]["thinkingLevel"] = toUpperASCII(s.thinking);
  // Stays an empty object when the language is unknown. It is still sent, because its presence is
  // what asks for transcripts, from which the conversation rows are made.
  ordered_json transcription = ordered_json::object();
  if (geminiLiveLanguageName(s.language)) transcription["languageCodes"] = ordered_json::array({s.language});
  ordered_json setup;
  setup["model"] = "models/" + s.model;
  setup["generationConfig"] = std::move(generation);
  setup["systemInstruction"]["parts"] =
      ordered_json::array({{{"text", withLanguageRule(system, s.language)}}});
  setup["inputAudioTranscription"] = transcription;
  setup["outputAudioTranscription"] = transcription;
  ordered_json tools = ordered_json::array();
  if (s.googleSearch) tools.push_back({{"googleSearch", ordered_json::object()}});
  if (!declarations.empty()) tools.push_back({{"functionDeclarations", declarations}});
  // Left out altogether when there is neither search nor a declaration.
  if (!tools.empty()) setup["tools"] = std::move(tools);
  return dumpJSON(ordered_json{{"setup", std::move(setup)}});
}

// Every refusal that needs an HTTP status comes before the WebSocket is accepted; after that,
// errors can only be sent as frames.
void uiHandleGeminiLiveWS(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" || r.headers.get("Origin").empty() || !geminiLiveSameOrigin(r)) {
    return jsonError(w, 403, "same-origin WebSocket required");
  }
  const std::string key = r.query("session_key");
  if (!validLiveSessionKey(key)) return jsonError(w, 400, kSessionRequired);
  auto policy = getTemplatePolicy(agentDB().get(), key);
  if (!policy || policy->locks.model || policy->locks.effort) {
    return jsonError(
        w, 403, "Gemini Live uses separate model and thinking settings; this template locks those settings");
  }
  auto settings = loadGeminiLiveSettings();
  if (!settings || !validateGeminiLiveSettings(*settings) || !settings->enabled) {
    return jsonError(w, 400, "enable and configure Gemini Live in Settings first");
  }
  // The conversation's own level overrides the saved one for this session only; the stored
  // settings are not changed.
  if (const std::string level = getSessionPrefs(key).liveThinking; liveThinkingLevel(level)) {
    settings->thinking = level;
  }
  if (auto lock = lockStateGet(); !lock || (lock->locked && !lockChannelIsUnlocked(key))) {
    return jsonError(w, 403, "unlock this conversation before starting Live");
  }
  const LiveTiming timing = liveTiming();
  auto limited = withTimeout(r.ctx(), timing.sessionLimit);
  const Context ctx = bindStorageContext(limited.ctx, key);
  const CancelFunc cancel = limited.cancel;
  {
    // Held over both the removal check and the registration, so that the two act as one step
    // towards anyone who needs the gate exclusively.
    auto gate = sessionWriteGate().read();
    if (sessionRemovedByRetention(key)) {
      cancel();
      return jsonError(w, 410, "This conversation was removed by its project retention policy");
    }
    // Failure means another session holds this key. The context is then cancelled by hand, because
    // `release` must not exist yet: its destructor would unregister that other session.
    if (!registerGeminiLive(key, [cancel] { cancel(); })) {
      cancel();
      return jsonError(w, 409, kBusy);
    }
  }
  // Declared before the sockets and so destroyed after them: the key becomes free for a new
  // session only when this one's connections are gone, on whichever path the function returns.
  struct Release {
    const std::string& key;
    CancelFunc cancel;
    ~Release() {
      cancel();
      unregisterGeminiLive(key);
      touchSessionActivity(key);
    }
  } release{key, cancel};

  auto accepted = ws::accept(w, r, kBrowserReadLimit);
  if (!accepted) return;
  std::unique_ptr<ws::ServerConn> browser = std::move(*accepted);
  // Ending the session wakes the browser's reader, whose read would otherwise wait on the peer.
  std::stop_callback wakeReader(ctx.stopToken(), [&browser] { browser->interrupt(); });
  const auto hooks = geminiLiveHooks();
  MFAStopWatch stopWatch =
      mfaWatchConnection(r, hooks->webActor ? hooks->webActor(r) : std::string(), cancel);
  struct StopWatch {
    MFAStopWatch& stop;
    ~StopWatch() { stop(); }
  } stopWatchOnExit{stopWatch};

  std::unique_ptr<ws::Conn> upstream;
  GeminiLiveTools tools;
  // The readers do not run yet, so the wait for the setup answer is the only reader of the
  // provider's socket. A failed dial leaves `upstream` null, which the error path checks.
  Status ready = [&]() -> Status {
    upstream = TRY(dialGeminiLive(ctx, *settings));
    tools = geminiLiveTools(key, settings->googleSearch);
    const std::string setup = geminiLiveSetup(*settings, geminiLiveSystem(ctx, key), tools.declarations);
    return waitGeminiLiveSetup(ctx, *upstream, setup);
  }();
  if (!ready) {
    const std::string shown = geminiLivePublicError(*settings, ready.error());
    KLOG("[gemini-live] setup failed model={}: {}", settings->model, shown);
    (void)browser->writeText(dumpJSON(ordered_json{{"type", "error"}, {"message", shown}}), kWriteLimit);
    if (upstream) upstream->close(1s);
    browser->close();
    browser->finish();
    return;
  }

  auto events = std::make_shared<LiveEvents>();
  BrowserSocket browserOut(*browser);
  ProviderSocket providerOut(*upstream, events);
  // Both readers only decode and queue; the session's state is changed by the loop, not by them.
  std::thread providerReader([&, events] {
    for (;;) {
      auto m = upstream->read(ctx);
      // A failed read and a frame that cannot be decoded end the same way, with one event that
      // makes the loop close the session.
      auto frame = m ? decodeGeminiLiveServer(*m) : Result<GeminiLiveServer>(fail(m.error()));
      if (!frame) {
        (void)events->push(ctx, {.kind = LiveEvents::Kind::kReaderEnded});
        return;
      }
      if (!events->push(ctx, {.kind = LiveEvents::Kind::kProvider, .server = std::move(*frame)})) return;
    }
  });
  std::thread browserReader([&, events] {
    for (;;) {
      auto m = browser->read();
      // Nothing of a frame that is not a whole JSON text reaches the provider.
      auto frame = m && m->text ? decodeGeminiLiveClient(m->data)
                                : Result<GeminiLiveClient>(fail(m ? Error("binary frame") : m.error()));
      if (!frame) {
        (void)events->push(ctx, {.kind = LiveEvents::Kind::kReaderEnded});
        return;
      }
      if (!events->push(ctx, {.kind = LiveEvents::Kind::kBrowser, .client = std::move(*frame)})) return;
    }
  });
  {
    // The block makes the run end, its tool thread joined, before the sockets it refers to are
    // closed.
    GeminiLiveRun run({.ctx = ctx,
                       .cancel = cancel,
                       .session = key,
                       .settings = *settings,
                       .tools = std::move(tools.byName),
                       .events = events,
                       .pingEvery = timing.pingEvery},
                      browserOut, providerOut);
    run.setInbox(openGeminiLiveInbox(key));
    run.run();
    closeGeminiLiveInbox(key);
  }
  // Cancelling releases a reader that waits for room or for the provider, and the interrupt
  // releases one that waits for the browser. Both threads must be joined before the sockets and
  // the other locals they refer to go away.
  cancel();
  browser->interrupt();
  providerReader.join();
  browserReader.join();
  upstream->close(1s);
  browser->close();
  browser->finish();
}

void uiHandleGeminiLiveTest(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto raw = r.readBody(kTestBodyLimit);
  auto parsed = raw ? parseJSON(*raw) : Result<json>(fail("no body"));
  std::string key;
  // An empty key is allowed and tests the settings without a conversation; any other must pass the
  // same check as a live session.
  if (!parsed || !parsed->is_object() || !readField(*parsed, "session_key", key, KeyMatch::kFoldCase) ||
      (!key.empty() && !validLiveSessionKey(key))) {
    return jsonError(w, 400, kSessionRequired);
  }
  // Unlike a live session, the test does not ask for `enabled`, so a configuration can be tried
  // before it is switched on.
  auto settings = loadGeminiLiveSettings();
  if (!settings) return jsonError(w, 400, settings.error().text());
  if (auto st = validateGeminiLiveSettings(*settings); !st) return jsonError(w, 400, st.error().text());
  if (!key.empty()) {
    if (const std::string level = getSessionPrefs(key).liveThinking; liveThinkingLevel(level)) {
      settings->thinking = level;
    }
  }
  const GeminiLiveTools tools = geminiLiveTools(key, settings->googleSearch);
  // One deadline covers the dial and the setup together, not 25 s for each.
  auto limited = withTimeout(r.ctx(), kTestDeadline);
  std::unique_ptr<ws::Conn> upstream;
  Status ready = [&]() -> Status {
    upstream = TRY(dialGeminiLive(limited.ctx, *settings));
    // Uses a fixed system text in place of the conversation's own, but the real tool declarations,
    // so the provider judges the same set a session would send.
    return waitGeminiLiveSetup(
        limited.ctx, *upstream,
        geminiLiveSetup(*settings, "Connection test. Wait for user input.", tools.declarations));
  }();
  if (!ready) {
    if (upstream) upstream->close(1s);
    return jsonError(w, 400, geminiLivePublicError(*settings, ready.error()));
  }
  jsonResponse(
      w, 200,
      ordered_json{{"ok", true},
                   {"message", fmt::format("Connected; provider accepted this model, voice, thinking and {} "
                                           "tool declarations. Microphone, audio playback and tool "
                                           "execution were not tested.",
                                           tools.declarations.size())}});
  upstream->close(1s);
}

}  // namespace kelto
