// The fake's context limit and the usage it reports.
#include "fakes/context_limit.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_script.hpp"
#include "fakes/openai_dialect.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Sets the prompt figure in every JSON text of the answer (a whole body, or each "data: " line of
// a stream) through `patch`; texts that are not JSON stay as they are.
void patchJSONTexts(ScriptedResponse& r, const std::function<bool(json&)>& patch) {
  // Tries the text as one JSON document first. An event stream does not parse as one, so it falls
  // through to the line scan below, where a line such as "data: [DONE]" fails to parse and keeps
  // its bytes.
  auto patchText = [&](std::string& text) {
    if (auto whole = parseJSON(text); whole && patch(*whole)) {
      text = dumpJSON(*whole);
      return;
    }
    std::string out;
    std::size_t at = 0;
    bool changed = false;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.starts_with("data: ")) {
        if (auto j = parseJSON(std::string_view(line).substr(6)); j && patch(*j)) {
          line = "data: " + dumpJSON(*j);
          changed = true;
        }
      }
      // Puts the newline back just where the text had one, so the blank lines that separate events
      // survive and a last line without a newline stays without it.
      out += line;
      if (end < text.size()) out += '\n';
      at = end + 1;
    }
    if (changed) text = std::move(out);
  };
  patchText(r.body);
  // Chunks are patched one at a time, so a "data: " line split over two chunks is not recognised
  // and keeps its scripted figures.
  for (auto& c : r.chunks) patchText(c.data);
}

}  // namespace

ScriptedResponse ContextLimit::openAI(const RecordedRequest& req, const Responder& next) {
  // Read once, so that a set() from another thread cannot make the check and the message disagree.
  const auto limit = tokens_.load();
  const auto prompt = static_cast<std::int64_t>(req.body.size() / 4);
  // Compares bytes, not the rounded figure: with a limit of 100, a body of 400 bytes passes and
  // one of 401 is refused, although 401 / 4 is still 100.
  if (static_cast<std::int64_t>(req.body.size()) > 4 * limit) {
    ++refused_;
    return openai::errorResponse(
        400, {.message = fmt::format("This model's maximum context length is {} tokens. However, your messages "
                                     "resulted in {} tokens.",
                                     limit, prompt),
              .type = "invalid_request_error",
              .code = "context_length_exceeded"});
  }
  ScriptedResponse r = next(req);
  patchJSONTexts(r, [prompt](json& j) {
    auto usage = j.is_object() ? j.find("usage") : j.end();
    // Stream events may carry "usage": null; those are left as they are.
    if (!j.is_object() || usage == j.end() || !usage->is_object()) return false;
    // The total is rebuilt from the scripted completion count, with 0 for a missing one: a
    // 400-byte body and 7 completion tokens report 100 and 107.
    const std::int64_t completion = usage->value("completion_tokens", std::int64_t{0});
    (*usage)["prompt_tokens"] = prompt;
    (*usage)["total_tokens"] = prompt + completion;
    return true;
  });
  return r;
}

ScriptedResponse ContextLimit::anthropic(const RecordedRequest& req, const Responder& next) {
  const auto limit = tokens_.load();
  const auto prompt = static_cast<std::int64_t>(req.body.size() / 4);
  if (static_cast<std::int64_t>(req.body.size()) > 4 * limit) {
    ++refused_;
    return anthropic::errorResponse(400, "invalid_request_error",
                                    fmt::format("prompt is too long: {} tokens > {} maximum", prompt, limit));
  }
  ScriptedResponse r = next(req);
  patchJSONTexts(r, [prompt](json& j) {
    if (!j.is_object()) return false;
    json* holder = &j;
    // The usage of a message_start event sits inside its "message"; a whole answer has it at the
    // top level.
    if (auto m = j.find("message"); m != j.end() && m->is_object()) holder = &*m;
    auto usage = holder->find("usage");
    // A usage object that reports just output tokens does not gain an input figure here.
    if (usage == holder->end() || !usage->is_object() || !usage->contains("input_tokens")) return false;
    (*usage)["input_tokens"] = prompt;
    return true;
  });
  return r;
}

// Both interceptors share one ContextLimit, so refused() counts the two dialects together and
// set() changes both. The captured pointers keep it alive as long as the server holds the
// interceptors.
void installContextLimit(FakeModelServer& server, std::shared_ptr<ContextLimit> limit) {
  server.intercept("POST", std::string(openai::kChatPath),
                   [limit](const RecordedRequest& req, const Responder& next) { return limit->openAI(req, next); });
  server.intercept("POST", std::string(anthropic::kMessagesPath),
                   [limit](const RecordedRequest& req, const Responder& next) { return limit->anthropic(req, next); });
}

void registerContextLimitScript(ScriptLoader& loader) {
  loader.addSection("context_limit_tokens", [](const json& v, FakeModelServer& server) -> Status {
    // The type is checked before get() converts the value; 0, negative numbers and fractions such
    // as 1.5 are refused.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 1) return fail("must be a positive integer");
    installContextLimit(server, std::make_shared<ContextLimit>(v.get<std::int64_t>()));
    return {};
  });
}

}  // namespace kelto::testing
