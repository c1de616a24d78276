// The arguments of every gmail_ and email_ tool, the Gmail tool executor and the message views
// the model reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct GmailAttachmentInput {
  std::string path{};
  std::string name{};
};

struct GmailLabelColor {
  std::string textColor{};
  std::string backgroundColor{};
};

// Filter rules; each refuses keys it does not know.
struct GmailFilterCriteria {
  std::string from{}, to{}, subject{}, query{}, negatedQuery{};
  bool hasAttachment = false;
  bool excludeChats = false;
  std::int64_t size = 0;
  std::string sizeComparison{};
};
struct GmailFilterAction {
  std::vector<std::string> addLabelIds{};
  std::vector<std::string> removeLabelIds{};
  std::string forward{};
};

// Keys are matched ignoring letter case and unknown keys ignored; a value of the wrong JSON type
// fails the whole decode. Optional members tell an absent (or null) value from an empty one.
struct GmailToolInput {
  std::string filter{};  // filter_id
  std::optional<GmailFilterCriteria> criteria{};
  std::optional<GmailFilterAction> filterAction{};  // action
  std::string account{};                            // account_id
  std::string query{};
  std::string page{};       // page_token
  std::int64_t max = 0;     // max_results
  std::string message{};    // message_id
  std::string attachment{}; // attachment_id
  std::optional<std::int64_t> attachmentIndex{};
  std::string path{};
  std::optional<std::vector<std::string>> to{};
  std::vector<std::string> cc{};
  std::vector<std::string> bcc{};
  std::string subject{};
  std::string body{};  // body_text
  bool replyAll = false;
  std::optional<std::vector<std::string>> add{};     // add_labels
  std::optional<std::vector<std::string>> remove{};  // remove_labels
  std::string html{};                                // body_html
  std::optional<std::vector<GmailAttachmentInput>> attachments{};
  std::string label{};  // label_id
  std::optional<std::string> labelName{};  // name
  std::optional<GmailLabelColor> labelColor{};
  std::optional<std::string> labelVisibility{};
  std::optional<std::string> messageVisibility{};
  std::string draft{};  // draft_id
};

// The tool's raw JSON arguments; fails on anything that is not an object of the right types.
[[nodiscard]] Result<GmailToolInput> decodeGmailToolInput(std::string_view raw);

// Gmail's message resource, as far as the tools read it. Parts deeper than the view walks are
// not kept.
struct GmailHeader {
  std::string name{};
  std::string value{};
};
struct GmailPart {
  std::string mime{};
  std::string filename{};
  std::vector<GmailHeader> headers{};
  std::string data{};  // URL-safe base64
  std::string attachmentID{};
  std::int64_t size = 0;
  std::vector<GmailPart> parts{};
};
struct GmailMessage {
  std::string id{};
  std::string threadID{};
  std::string snippet{};
  std::optional<std::vector<std::string>> labels{};
  GmailPart payload{};
};
// Members of unexpected types read as absent: the view shows what it can.
[[nodiscard]] GmailMessage gmailMessageFromJSON(const nlohmann::json& j);
// The value of the first header of that name, ignoring letter case; "" when none.
[[nodiscard]] std::string gmailHeader(const std::vector<GmailHeader>& headers, std::string_view name);

// The view of a message: headers and labels; with withBody its text and attachments; with
// withBothBodies the plain and HTML texts apart as well.
[[nodiscard]] nlohmann::json gmailMessageViewWithAlternatives(bool withBody, bool withBothBodies,
                                                              const GmailMessage& message);

// Whether an id is 1 to 128 ASCII letters, digits, "_" or "-".
[[nodiscard]] bool plainGmailID(std::string_view id);

// A Gmail listing at path: at most max_results entries of the reply's member key (10 when 0;
// outside 1 to 25 fails), each made into its view, under key with next_page_token and
// result_size_estimate.
[[nodiscard]] Result<std::string> gmailListing(const Context& ctx, const std::string& token, std::string_view path,
                                               std::string_view key, const GmailToolInput& in,
                                               const std::function<Result<nlohmann::json>(const nlohmann::json&)>& view);

// Runs one gmail_ tool for the conversation the context carries; the result is compact JSON.
[[nodiscard]] Result<std::string> executeGmail(const Context& ctx, std::string_view tool, std::string_view raw);
// As executeGmail with the arguments decoded already.
[[nodiscard]] Result<std::string> executeGmailInput(const Context& ctx, std::string_view tool,
                                                    const GmailToolInput& input);

}  // namespace kelto
