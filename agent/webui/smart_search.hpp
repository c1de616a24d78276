// AI search over past conversations: the helper model turns a request into search phrases, the
// live and deleted rows are searched for them, and the helper picks and explains the best of the
// redacted candidates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

inline constexpr std::size_t kSmartSearchTerms = 8;
inline constexpr std::size_t kSmartSearchResults = 12;
inline constexpr std::size_t kSmartSearchCandidates = 40;
inline constexpr std::size_t kSmartSearchRowsPerPhrase = 80;

extern const std::string_view kSmartSearchTermInstruction;
extern const std::string_view kSmartSearchMatchInstruction;

struct SmartSearchHit {
  std::int64_t id = 0;
  std::string session;
  std::string title;
  std::string role;
  std::string createdAt;
  std::string deletedAt;  // rows of deleted conversations only
  std::string reason;
  std::string snippet;
  std::string text;
  std::string matchReason;
  std::int64_t score = 0;  // never sent
};
[[nodiscard]] nlohmann::ordered_json toJSON(const SmartSearchHit& hit);

struct SmartSearchCandidates {
  std::vector<SmartSearchHit> hits;
  bool limited = false;
};
struct SmartSearchReply {
  std::vector<SmartSearchHit> results;
  std::vector<std::string> terms;
  bool limited = false;
};

// Masks every Vault value (of any item) longer than three bytes, the first listed winning at a
// position, then the configured secrets. Made once per search: the values are read once.
using SmartSearchRedactor = std::function<std::string(std::string_view)>;
[[nodiscard]] SmartSearchRedactor smartSearchRedactor();

// (context, system text, value, max tokens) → the model's answer text.
using SmartSearchModelCaller =
    std::function<Result<std::string>(const Context&, std::string_view, const nlohmann::ordered_json&, int)>;

// The helper request: model kelto-helper, low effort, not streamed, the system text and the
// value as JSON text in the user message.
[[nodiscard]] std::string smartSearchModelRequest(std::string_view systemText, const nlohmann::ordered_json& value,
                                                  int maxTokens);
// A JSON answer, a Markdown code fence around it tolerated.
[[nodiscard]] Result<nlohmann::json> smartSearchDecode(std::string_view answer);

// The rows matching each phrase (escaped for LIKE, bound as values), at most two per conversation
// per phrase, merged, ranked and cut to 40; texts and titles redacted.
[[nodiscard]] Result<SmartSearchCandidates> smartSearchCandidates(const Context& ctx, std::string_view scope,
                                                                  std::string_view sessionKey,
                                                                  std::string_view projectID,
                                                                  const std::vector<std::string>& phrases,
                                                                  const SmartSearchRedactor& redact);
[[nodiscard]] Result<SmartSearchReply> runSmartSearch(const Context& ctx, std::string_view query,
                                                      std::string_view scope, std::string_view sessionKey,
                                                      std::string_view projectID, const SmartSearchRedactor& redact,
                                                      const SmartSearchModelCaller& callModel);

// /ui/api/search/smart: GET tells whether it is available, POST searches.
void uiHandleSmartSearch(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
