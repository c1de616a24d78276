// The peer, manager and image routes of the agent's outward tools for the fake server.
#include "fakes/agent_services_dialect.hpp"

#include <array>
#include <cstring>

#include "base/json.hpp"
#include "base/multipart.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto::testing::services {

// Builds the answers the fake gives to the agent's outward tools and takes apart the multipart
// requests it recorded. Event lines made here become the chunks of a peer stream, image answers
// are plain JSON, and manager routes put a bearer check in front of a list of answers.
std::string eventLine(std::string_view type, std::string_view content) {
  return "data: " + dumpJSON(nlohmann::json{{"type", type}, {"content", content}}) + "\n\n";
}

ScriptedResponse peerStream(const std::vector<std::string>& lines, std::chrono::milliseconds gap, bool hold) {
  ScriptedResponse r;
  r.header("Content-Type", "text/event-stream");
  for (const std::string& line : lines) r.chunks.push_back({gap, line});
  // A line that starts with a colon is a comment in an event stream, so the client sees traffic
  // but no event.
  if (hold) r.stall = Stall{.keepAlive = ": keep-alive\n\n", .every = std::chrono::milliseconds(50)};
  return r;
}

ScriptedResponse imageAnswer(std::string_view url, std::string_view revisedPrompt) {
  return jsonAnswer(200, {{"created", 1}, {"data", {{{"url", url}, {"revised_prompt", revisedPrompt}}}}});
}

void managerRoute(FakeModelServer& server, std::string method, std::string pattern, std::string token,
                  std::vector<ScriptedResponse> answers) {
  server.route(std::move(method), std::move(pattern), manager::requireBearer(std::move(token), sequence(std::move(answers))));
}

Result<std::vector<FormField>> formFields(const RecordedRequest& req) {
  size_t at = 0;
  const std::string& body = req.body;
  // Feeds the reader from the recorded body; at keeps the position between calls, and 0 is
  // returned once the body is used up.
  auto reader = TRY(http::MultipartReader::open(req.header("Content-Type"), [&](std::span<char> out) -> Result<size_t> {
    const size_t n = std::min(out.size(), body.size() - at);
    std::memcpy(out.data(), body.data() + at, n);
    at += n;
    return n;
  }));
  std::vector<FormField> fields;
  TRY(reader.firstPart());
  for (bool more = true; more;) {
    // Name, file name and type are taken before nextPart moves the reader on.
    FormField f{reader.formName(), reader.fileName(), reader.headers().get("Content-Type"), {}};
    std::array<char, 16384> buf;
    // A part over 16384 bytes takes several reads; 0 marks its end.
    for (;;) {
      const size_t n = TRY(reader.read(buf));
      if (n == 0) break;
      f.data.append(buf.data(), n);
    }
    fields.push_back(std::move(f));
    more = TRY(reader.nextPart());
  }
  return fields;
}

}  // namespace kelto::testing::services
