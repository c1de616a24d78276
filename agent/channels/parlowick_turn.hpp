// The team-chat turn: one prompt of one channel answered by the agent's own model and tool loop,
// with the typing indicator, the live post, the answer in posts, workspace images as files and
// the usage report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ask_user.hpp"
#include "session/chat_images.hpp"

namespace kelto {

struct ParlowickState;
class PwLivePost;

inline constexpr int kPwMaxSteps = 50;
inline constexpr std::chrono::seconds kPwTypingEvery{2};

// Runs the turn; the prompt is stored already. Returns the text posted ("" when none was).
[[nodiscard]] std::string chatStreamingParlowick(ParlowickState* state, const std::string& sessionKey,
                                                 const std::string& prompt, const std::string& channelID,
                                                 const std::string& rootID, const std::optional<ImageData>& image);

// The core rules, the configured prompt with the channel's persona, and the model identity.
[[nodiscard]] std::string chatSystemPromptForParlowick(const std::string& channelID);

// POST typing now and every 2 s until stop(); stop is safe from any task, any number of times.
class PwTypingPulse {
 public:
  struct State;
  explicit PwTypingPulse(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~PwTypingPulse() { stop(); }
  PwTypingPulse(const PwTypingPulse&) = delete;
  PwTypingPulse& operator=(const PwTypingPulse&) = delete;
  void stop();

 private:
  std::shared_ptr<State> state_;
};
[[nodiscard]] std::unique_ptr<PwTypingPulse> startPwTypingPulse(ParlowickState* state, const std::string& channelID,
                                                                const std::string& rootID);

// Each linked workspace image as a file post of its own; links outside the workspace are skipped.
void pwPostWorkspaceFiles(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                          const std::vector<std::string>& links);

// Delivers an answer: through the live post when there is one, else in posts; a question block
// becomes the rest of the text ("❓" when nothing remains) and then a button post, or its numbered
// form when buttons cannot be offered.
void pwDeliverAnswer(ParlowickState* state, PwLivePost* live, const std::string& channelID,
                     const std::string& rootID, const std::string& text);

}  // namespace kelto
