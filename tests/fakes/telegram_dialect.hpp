// The Telegram Bot API as the fake server speaks it: method paths under the bot token, the
// answers, and the multipart forms of file uploads taken apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::telegram {

// "/bot<token>/<method>".
std::string methodPath(std::string_view token, std::string_view method);

// {"ok":true,"result":{}}.
ScriptedResponse okAnswer();
// A refusal as the Bot API writes it: {"ok":false,"error_code":status,"description":...}.
ScriptedResponse errorAnswer(int status, std::string_view description);
// getMe of a bot: {"ok":true,"result":{"id":...,"is_bot":true,"username":...}}.
ScriptedResponse getMeAnswer(std::string_view username);

struct FormPart {
  std::string name;
  std::string fileName;  // empty for plain fields
  std::string contentType;
  std::string data;
};
// The parts of a multipart/form-data request, in order; fails on a body the boundary does not frame.
[[nodiscard]] Result<std::vector<FormPart>> parseMultipart(const RecordedRequest& req);
// The part called name, or null.
const FormPart* findPart(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace kelto::testing::telegram
