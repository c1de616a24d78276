// Turns of a hermes agent: one complete answer from the Hermes gateway's local API, the hermes
// command line when the gateway cannot be reached, and one Hermes session per conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "mcp/hermes_install.hpp"

namespace kelto {

struct HermesAnswer {
  std::string reply;
  std::string sessionID;  // empty when Hermes announced none
};

// Runs one turn into w (the live turn), after the loop's start: thinking, chunk, done; the answer or the
// error is stored in the conversation.
void streamHermes(const Context& ctx, http::ResponseWriter& w, const std::string& key,
                  const std::string& message);

// The gateway first; the command line only when no answer could have begun there.
[[nodiscard]] Result<HermesAnswer> runHermesQuery(const Context& ctx, const std::string& prompt,
                                                  const std::string& sessionID, int maxTurns);
[[nodiscard]] Result<HermesAnswer> runHermesQueryHTTP(const Context& ctx, const HermesPaths& paths,
                                                      const std::string& prompt,
                                                      const std::string& sessionID);
// The command line alone.
[[nodiscard]] Result<HermesAnswer> runHermesQueryCLI(const Context& ctx, const HermesPaths& paths,
                                                     const std::string& prompt, const std::string& sessionID,
                                                     int maxTurns);

// Set on a failure of the HTTP path after which the command line may run the prompt instead:
// nothing reached Hermes that could have started work.
struct HermesBeforeStatus {};

// The reply collected from a streamed answer: "data: " payloads up to [DONE], undecodable ones
// skipped, every choice's delta content in order; trimmed.
[[nodiscard]] Result<std::string> readHermesSSE(http::ResponseBody& body);
// The command line's output: the first session_id line gives the id, the other lines the reply.
[[nodiscard]] HermesAnswer parseHermesCLIOutput(std::string_view out);

// The model sent to Hermes, and the label of the turn's events and usage report.
[[nodiscard]] std::string hermesModelName(std::string_view anthropicModel);
[[nodiscard]] std::string hermesModelLabel(std::string_view anthropicModel);

[[nodiscard]] std::string loadHermesAPIKey(const HermesPaths& paths);
// "session-" + lower-case hex SHA-256 of the key + ".id" in the state folder, so no two keys share
// a file.
[[nodiscard]] std::string hermesSessionCachePath(const HermesPaths& paths, const std::string& key);
[[nodiscard]] std::string loadCachedHermesSessionID(const HermesPaths& paths, const std::string& key);
void saveCachedHermesSessionID(const HermesPaths& paths, const std::string& key, const std::string& id);

}  // namespace kelto
