// Follow-up suggestions: after an answer the helper model proposes the user's next message, kept
// on the answer's row (followup_text, followup_status) and shown by the page as ghost text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "models/message.hpp"

namespace kelto {

class Database;

// The helper's system text (1064 bytes).
extern const std::string_view kFollowupInstruction;

// True without a key or a project; otherwise the project must exist with suggestions on.
[[nodiscard]] bool projectSuggestionsEnabled(std::string_view key);
// The global switch, availability, the project and the conversation's own preference.
[[nodiscard]] bool sessionSuggestionsEnabled(std::string_view key);

// After a finished turn whose answer is stored: claims the answer's row and starts its job in the
// background; returns at once. Nothing happens unless every condition holds.
void startFollowupSuggestion(const std::string& key, const std::string& systemText,
                             const std::vector<Message>& messages, const std::string& finalAnswer,
                             const std::string& outcome);
// The same after a coding-CLI turn that ended normally, with the history rebuilt from storage.
void startCLIFollowupSuggestion(const std::string& key, const std::string& finalText, const std::string& outcome);

// Whether the row is still the conversation's newest.
[[nodiscard]] bool followupStillCurrent(Database& db, const std::string& key, std::int64_t rowID);

void cancelFollowupSuggestion(std::string_view key);
void cancelAllFollowupSuggestions();
void cancelProjectFollowupSuggestions(std::string_view projectID);

// The suggestion as stored, or "" when it must not be shown.
[[nodiscard]] std::string cleanFollowup(std::string_view key, std::string_view text);

// A conversation's registered job: the answer row it works on, and the end of its work (after its
// final row state is written).
class FollowupJob {
 public:
  explicit FollowupJob(std::int64_t id) : id_(id) {}
  std::int64_t id() const { return id_; }
  // True once finished; false when the context ended first.
  [[nodiscard]] bool waitDone(const Context& ctx);
  void markDone();

 private:
  const std::int64_t id_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};
[[nodiscard]] std::shared_ptr<FollowupJob> currentFollowupJob(std::string_view key);

// GET (the newest row's suggestion) and POST (dismiss) of /ui/api/followup-suggestion.
void uiHandleFollowupSuggestion(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
