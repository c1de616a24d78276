// One live voice session's state and the work of its loop, shared by the bridge (frames, the
// conversation rows) and the tools (the call queue): both halves run on the session's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "voice/live_settings.hpp"

namespace kelto {

class GeminiLiveInputInbox;

// Where the loop writes: the browser's socket or the provider's.
class LiveOutput {
 public:
  virtual ~LiveOutput() = default;
  // One text message within the write limit.
  [[nodiscard]] virtual Status send(std::string_view text) = 0;
  // A ping control frame with an empty payload.
  [[nodiscard]] virtual Status ping() = 0;
  // Whether a send that did not wait for its outcome has failed since.
  [[nodiscard]] virtual bool failed() const { return false; }
};

struct GeminiLiveCall {
  std::string id{}, name{}, args{};
};

struct GeminiLivePending {
  GeminiLiveCall call{};
  ToolDefinition tool{};
  std::int64_t anchor = 0;
  std::optional<CancelFunc> cancel{};  // set once it started
  bool approval = false;               // waits for the user's decision
  bool approved = false;
  std::int64_t stepID = 0;
  std::optional<std::int64_t> auditID{};
};

struct GeminiLiveToolResult {
  GeminiLiveCall call{};
  std::string tool{}, result{}, status{};
  std::vector<nlohmann::ordered_json> userRequests{};
};

// A browser frame.
struct GeminiLiveClient {
  std::string type{}, data{}, text{}, id{};
  bool approve = false;
};
[[nodiscard]] Result<GeminiLiveClient> decodeGeminiLiveClient(std::string_view text);

// A provider frame; members the loop does not use are ignored.
struct GeminiLiveServer {
  struct Part {
    std::string text{};
    bool thought = false;
    std::string mimeType{}, data{};
  };
  bool error = false, goAway = false;
  std::optional<std::vector<std::string>> cancelIDs{};
  bool content = false;  // serverContent present
  std::vector<Part> parts{};
  std::vector<std::string> searchQueries{};
  std::size_t groundingChunks = 0;
  std::string inputTranscript{};
  bool outputTranscription = false;  // present, whatever its text
  std::string outputTranscript{};
  bool interrupted = false, turnComplete = false;
  std::string interactionStatus{};  // serverContent's own when it has one
  std::vector<GeminiLiveCall> calls{};
  nlohmann::json usage{};  // null when absent or empty
};
[[nodiscard]] Result<GeminiLiveServer> decodeGeminiLiveServer(std::string_view text);

// What wakes the loop, in arrival order; each kind bounded (browser 16, provider 32, tool results
// 8, reader ends 2, one wake).
class LiveEvents {
 public:
  enum class Kind { kBrowser, kProvider, kToolResult, kReaderEnded, kWake };
  struct Event {
    Kind kind = Kind::kWake;
    GeminiLiveClient client{};
    GeminiLiveServer server{};
    GeminiLiveToolResult result{};
  };
  // Waits while the kind is full; false once ctx ended (the event is dropped).
  [[nodiscard]] bool push(const Context& ctx, Event event);
  // Never waits: a wake already queued stands for this one.
  void wake();
  // The oldest event; none at the deadline or once ctx ended.
  [[nodiscard]] std::optional<Event> next(const Context& ctx, std::chrono::steady_clock::time_point deadline);

 private:
  static std::size_t capacity(Kind kind);
  std::mutex mu_;
  std::condition_variable_any ready_;  // the loop waits for an event
  std::condition_variable_any room_;   // a reader waits for room
  std::deque<Event> events_;
  std::map<Kind, std::size_t> counts_;
  // Waiters, so that a busy queue costs no wake-ups nobody waits for.
  int loopWaiting_ = 0;
  int pushersWaiting_ = 0;
};

// Session waits that the black-box tests shorten (KELTO_LIVE_TIME_SCALE, a factor up to 1).
struct LiveTiming {
  std::chrono::milliseconds sessionLimit{std::chrono::seconds(900)};
  std::chrono::milliseconds pingEvery{std::chrono::seconds(20)};
};
[[nodiscard]] LiveTiming liveTiming();

class GeminiLiveRun {
 public:
  struct Setup {
    Context ctx;  // ends at the session limit, with the conversation's storage bound
    CancelFunc cancel;
    std::string session;
    GeminiLiveSettings settings;
    std::map<std::string, ToolDefinition> tools;
    std::shared_ptr<LiveEvents> events;
    std::chrono::milliseconds pingEvery{std::chrono::seconds(20)};
  };
  GeminiLiveRun(Setup setup, LiveOutput& browser, LiveOutput& upstream);
  ~GeminiLiveRun();

  // The loop: until the session ends, then close.
  void run();

  // One loop step each; false ends the session (exposed for the tests of the loop's rules).
  [[nodiscard]] bool handleServer(const GeminiLiveServer& frame);
  [[nodiscard]] bool handleClient(const GeminiLiveClient& frame);
  [[nodiscard]] bool finishTool(GeminiLiveToolResult result);
  [[nodiscard]] bool deliverUserInputReplies();
  // Ends the session's work: once, whatever ended it.
  void close();

  // The tools half (live_tools.cpp).
  [[nodiscard]] bool queueTool(const GeminiLiveCall& call);
  void startNext();
  [[nodiscard]] bool toolResponse(const std::string& id, const std::string& name, const std::string& output,
                                  const std::string& status);
  void cancelCalls(const std::vector<std::string>& ids);
  void cancelAll();
  [[nodiscard]] bool handleApproval(const std::string& id, bool approve);
  // Joins a tool task that has ended or is ending.
  void joinTool();

  const std::string& turnID() const { return turnID_; }
  std::int64_t anchor() const { return anchor_; }
  const std::string& status() const { return status_; }
  bool running() const { return !running_.empty(); }

  void setInbox(std::shared_ptr<GeminiLiveInputInbox> inbox) { inbox_ = std::move(inbox); }

 private:
  [[nodiscard]] bool emit(const nlohmann::ordered_json& event);
  [[nodiscard]] bool sendProvider(const nlohmann::ordered_json& frame);
  [[nodiscard]] bool emitState(std::string_view state);
  [[nodiscard]] bool ensureAnchor();
  [[nodiscard]] bool rewriteAnchor();
  [[nodiscard]] bool flushOutput(bool partial);
  [[nodiscard]] bool sendUserText(const std::string& text, std::int64_t anchorRow);
  [[nodiscard]] bool appendOutput(const std::string& fragment);
  [[nodiscard]] bool lockAllows() const;
  [[nodiscard]] bool toolStillAllowed(const ToolDefinition& tool) const;
  void newRequest();
  void closeHeld(GeminiLivePending& p, const std::string& status, const std::string& detail);
  void startCall(GeminiLivePending& p);
  // A context for rows and records that must be written after the session ended.
  [[nodiscard]] Context writeContext() const;

  Setup s_;
  LiveOutput& browser_;
  LiveOutput& upstream_;
  std::shared_ptr<GeminiLiveInputInbox> inbox_;
  std::string turnID_;

  std::map<std::string, GeminiLivePending> pending_;
  std::set<std::string> seen_;
  std::deque<std::string> queue_;
  std::string running_;
  int callCount_ = 0;
  std::thread toolThread_;

  std::int64_t anchor_ = 0;
  std::string input_, output_;
  std::string status_ = "listening";
  bool clientInterrupted_ = false;
  bool closed_ = false;
  bool broken_ = false;  // a write to either socket failed: the session ends
};

}  // namespace kelto
