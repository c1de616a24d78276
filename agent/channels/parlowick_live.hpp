// The live post of a team-chat turn: a placeholder edited into a trail of tool calls (and, with
// the channel's verbose switch on, reasoning) with a cursor, continued in a fresh post when long,
// and finished with the answer. A failed edit switches the display off for the rest of the turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kelto {

struct ParlowickState;

inline constexpr std::string_view kPwPlaceholder = "💭 _Thinking..._";
inline constexpr std::string_view kPwContinuing = "💭 _Continuing..._";
inline constexpr std::string_view kPwCursor = "▌";
inline constexpr std::string_view kPwStopped = "_(Stopped)_";
inline constexpr std::chrono::milliseconds kPwFlushEvery{1200};
inline constexpr std::chrono::milliseconds kPwStreamIdle{1500};
inline constexpr size_t kPwParagraphBytes = 800;
inline constexpr size_t kPwSummaryBytes = 200;
inline constexpr size_t kPwRolloverBytes = 3500;
inline constexpr size_t kPwInPlaceAnswerBytes = 15'500;

// The per-channel verbose switch, in memory only (off after a restart).
[[nodiscard]] bool pwVerboseEnabled(const std::string& channelID);
void pwSetVerbose(const std::string& channelID, bool on);

// Line breaks become blanks and runs of blanks one blank.
[[nodiscard]] std::string escapeInline(std::string_view text);
// escapeInline, and backticks become "´" so the text cannot end an inline code span.
[[nodiscard]] std::string escapeInlineCode(std::string_view text);

class PwLivePost : public std::enable_shared_from_this<PwLivePost> {
 public:
  // Posts the placeholder; null when it could not be created (the turn then runs without one).
  [[nodiscard]] static std::shared_ptr<PwLivePost> create(ParlowickState* state, std::string channelID,
                                                          std::string rootID);

  void appendReasoning(std::string_view text);
  void appendStreamingText(std::string_view delta);
  void appendToolStart(std::string_view tool);
  void appendToolResult(std::string_view tool, std::string_view result, bool failed);
  // Delivers the answer (in place of the placeholder, or below the finished trail). When ok is
  // false the caller posts the answer itself.
  [[nodiscard]] std::pair<std::string, bool> finalize(std::string_view answer);
  // Closes the post with the trail and the note (cancellation, error, length limit).
  bool abort(std::string_view note);
  void maybeFlush(bool force);
  void flushStreamBuf();

  [[nodiscard]] std::string postID() const;
  [[nodiscard]] int chunkIndex() const;

  struct Private;
  PwLivePost(ParlowickState* state, std::string channelID, std::string rootID, bool verbose, std::string postID,
             const Private&);

 private:
  [[nodiscard]] Status patch(const std::string& postID, std::string_view text);
  void appendParagraphLocked(std::string_view text);
  [[nodiscard]] bool flushStreamBufLocked();
  // Returns the timer it replaces, to be cancelled once mu_ is released.
  [[nodiscard]] std::uint64_t armIdleFlushLocked();
  void rollToFreshPost(const std::string& text);
  [[nodiscard]] bool goneLocked() const { return failed_ || closed_; }

  ParlowickState* const st_;
  const std::string channelID_;
  const std::string rootID_;
  const bool verbose_;

  // Flushes, rollovers, finalize and abort run one at a time; taken before mu_.
  std::mutex flushMu_;
  mutable std::mutex mu_;
  std::string postID_;
  std::string buffer_;
  std::chrono::steady_clock::time_point lastFlush_;
  bool failed_ = false;
  bool closed_ = false;
  bool rolloverPending_ = false;
  int chunkIndex_ = 0;
  std::string streamBuf_;
  std::uint64_t streamTimer_ = 0;
  std::uint64_t streamGen_ = 0;
};

}  // namespace kelto
