// The model of the soak, load and crash runs: answers that name the message they answer, so a
// follower can tell its own turn from the replay of the one before.
//
//   {"soak_model": {"path": "/v1/chat/completions", "chunk_ms": 50}}
//
// The last user message holds a token "soak:<name>" and may ask for more: "[tool]" answers with
// one shell call running `true` (the round after its result gets the answer), "[big]" streams an
// answer of 200 KB, "[paced N]" streams N small chunks `chunk_ms` apart. Every answer starts with
// "ack soak:<name>" (the name taken from the last user message that holds one, as a context
// hand-off puts the agent's own text last); titles and requests without a stream (summaries)
// get a short plain answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;
}

namespace kelto::testing::soak {

struct SoakModelOptions {
  std::chrono::milliseconds chunkGap{50};  // between the chunks of a paced answer
};

// The answer text a request gets (without the stream framing); "" for a tool call.
std::string answerText(std::string_view lastUserText, bool afterToolResult);

Responder soakModel(SoakModelOptions options = {});

// Script member: the section "soak_model".
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::soak
