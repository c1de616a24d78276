// Fuzz target: the reader of Telegram poll answers. Whatever the updates hold, the offset never
// goes back, each update is handed over at most once (the same answer polled again from the new
// offset hands over nothing), and an update without a valid id is counted, not handed over.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "channels/telegram_api.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t steer = in.byte();
  // Even: the input is the answer's result list; odd: the whole answer.
  const std::string body =
      steer % 2 == 0 ? R"({"ok":true,"result":)" + std::string(in.rest()) + "}" : std::string(in.rest());
  const std::int64_t before = steer / 2 * 3;
  std::int64_t offset = before;
  const kelto::TGPoll poll = kelto::readTGUpdates(body, offset);
  KELTO_CHECK(offset >= before);

  std::int64_t last = before - 1;
  for (const kelto::TGUpdate& u : poll.updates) {
    KELTO_CHECK(u.updateID > last);
    last = u.updateID;
  }
  KELTO_CHECK(offset == (poll.updates.empty() ? before : last + 1));

  auto answer = kelto::parseJSON(body);
  const bool list =
      answer && answer->is_object() && answer->contains("result") && (*answer)["result"].is_array();
  if (list) {
    KELTO_CHECK(poll.updates.size() + poll.withoutID <= (*answer)["result"].size());
  } else {
    KELTO_CHECK(poll.updates.empty() && poll.withoutID == 0);
  }

  std::int64_t again = offset;
  const kelto::TGPoll second = kelto::readTGUpdates(body, again);
  KELTO_CHECK(second.updates.empty() && again == offset && second.withoutID == poll.withoutID);
  return 0;
}
