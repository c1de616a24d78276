// The writing side of a running turn: the one event sink of the turn loop, the stream's write
// lock and closed flag, the keep-alive comments, the holding back of the final `done` event while
// end-of-turn work still runs, and the steps that run on every way out of a turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

class LiveTurn;
class TurnActivityRecorder;

// Work registered during a turn, run on the way out in reverse order of registration. A step
// that throws is logged and the rest still run.
class ExitSteps {
 public:
  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;
  ~ExitSteps() { run(); }

  void add(std::string name, std::function<void()> step);
  void run() noexcept;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// What the end of a turn asks of the subsystems that own scheduled actions, context tools and
// follow-up suggestions. Empty members: no after action, nothing to compact, no suggestion.
struct TurnStreamHooks {
  std::function<bool(const std::string& queueInputID)> afterActionConfigured;
  std::function<Status(const Context& ctx, const std::string& queueInputID, const std::string& session,
                       const std::string& phase, const TurnEventSink& sink)>
      scheduledContextAction;
  std::function<void(const std::string& queueInputID)> finishScheduledContextActions;
  // True when the context was compacted or reset after the answer.
  std::function<bool(const Context& ctx, SessionContextTurn& turn, const std::string& outcome,
                     const TurnEventSink& sink)>
      compactAfterAnswer;
  std::function<void(const std::string& session, const std::string& content, const std::string& status)>
      startCLIFollowupSuggestion;
  // The conversation's stored last prompt size.
  std::function<std::int64_t(const std::string& session)> lastPromptTokens;
  // Whether a coding CLI serves the conversation; unset asks the engine choice.
  std::function<bool(const std::string& session)> cliBound;
};
void setTurnStreamHooks(TurnStreamHooks hooks);
[[nodiscard]] std::shared_ptr<const TurnStreamHooks> turnStreamHooks();

struct TurnStreamSetup {
  Context ctx;
  std::string session;
  std::string queueInputID;
  bool afterActionConfigured = false;
  std::shared_ptr<TurnActivityRecorder> recorder;
  std::shared_ptr<SessionContextTurn> contextTurn;
  std::string message{};  // the user's message of the turn
};

// One per turn, shared by the turn task, the keep-alive timer and whoever holds its sink.
class TurnStream : public std::enable_shared_from_this<TurnStream> {
 public:
  explicit TurnStream(http::ResponseWriter& out);
  TurnStream(const TurnStream&) = delete;
  TurnStream& operator=(const TurnStream&) = delete;
  ~TurnStream();

  // The turn's bookkeeping, known once the stream is open.
  void begin(TurnStreamSetup setup);
  void setCLITurn();

  // The turn's event sink; events after close() are dropped.
  void emit(SSEEvent ev);
  // The same, giving the event back as it went: the one the turn published and keeps (shared,
  // not copied), else the event itself. For a reader of a large content after the event.
  [[nodiscard]] std::shared_ptr<const SSEEvent> emitKept(SSEEvent ev);
  [[nodiscard]] TurnEventSink sink();
  // ": keepalive\n\n", for the model-call keep-alive.
  void bareKeepalive();

  // ": keepalive <unix>\n\n" every interval until stopKeepalive() or the turn context ends.
  void startKeepalive(std::chrono::nanoseconds every = std::chrono::seconds(15));
  void stopKeepalive();

  // The end-of-turn work: the after action, the CLI compaction and suggestion, then the held
  // `done` event.
  void finish();
  // Nothing is written after this.
  void close();

  bool closed() const;
  std::optional<SSEEvent> heldDone() const;

 private:
  void writeLocked(const std::string& frame);
  void emitKeeping(SSEEvent ev, std::shared_ptr<const SSEEvent>* kept);
  void scheduleTick();

  http::ResponseWriter& out_;
  LiveTurn* const live_;  // out_ when it is a turn: events go to it without a frame
  mutable std::mutex writeMu_;
  bool closed_ = false;
  std::string doneStatus_;
  std::string doneContent_;
  bool doneSeen_ = false;
  bool errorSeen_ = false;
  std::optional<SSEEvent> held_;
  bool releasing_ = false;
  bool cliTurn_ = false;
  TurnStreamSetup setup_;

  std::mutex keepaliveMu_;
  bool keepaliveStopped_ = true;
  std::uint64_t keepaliveTimer_ = 0;
  std::chrono::nanoseconds keepaliveEvery_{};
};

}  // namespace kelto
