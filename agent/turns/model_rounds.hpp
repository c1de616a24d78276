// The rounds of a turn on an API model: each asks the model with the turn's prompt, history and
// runtime context, streams the answer, and the turn ends on the answer, a failure or a stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "models/message.hpp"
#include "session/chat_images.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

class TurnStream;
class TurnActivityRecorder;

struct ModelRoundsInput {
  Context ctx;
  std::string session;
  std::string message;
  std::int64_t userRowID = 0;     // the stored row the turn's execution steps belong to
  std::vector<Message> messages;  // the model history with the turn's message
  std::shared_ptr<TurnStream> stream;
  std::shared_ptr<TurnActivityRecorder> recorder;
  std::shared_ptr<SessionContextTurn> contextTurn;
  std::shared_ptr<ModelSwitchTurn> switchTurn;
  bool verificationOff = false;
  std::int64_t savedPlanID = 0;
};

void runModelRounds(ModelRoundsInput in);

// The message list of a turn from the model history: stored summaries become user messages, and
// the turn's message (with its images) ends the list.
[[nodiscard]] std::vector<Message> turnMessages(std::vector<Message> history, const std::string& message,
                                                const ImageAttachments& images);

// Why a cancelled turn ended, as the user is told.
[[nodiscard]] std::string interruptedTurnReason(const Context& ctx);

// How a round reaches its model: the name the provider is asked for and which client calls it.
struct ModelRouting {
  std::string name;
  bool openAIStyle = false;
  bool managed = false;
};
[[nodiscard]] ModelRouting routeModel(const std::string& model, const std::string& provider);

// The round limit of a turn from the configured max_iterations.
[[nodiscard]] int toolRoundLimit(int configured);

}  // namespace kelto
