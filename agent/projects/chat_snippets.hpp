// Saved message snippets of the conversation side panel: the record, its field rules, rendering
// and /ui/api/snippets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

class DBRows;

struct SnippetField {
  std::string name;
  bool multiline = false;
  bool required = false;
  std::string defaultValue;
};

struct ChatSnippet {
  std::int64_t id = 0;
  std::int64_t version = 0;
  std::string scope;  // "global", "project" or "session"
  std::string owner;  // '' for global, the project id or the session key; never sent to the page
  std::string title;
  std::string text;
  std::string color;
  std::vector<SnippetField> fields;
};

// The snippet as the page sees it (no owner; "fields" always a list).
[[nodiscard]] nlohmann::ordered_json chatSnippetJSON(const ChatSnippet& s);
[[nodiscard]] nlohmann::ordered_json snippetFieldsJSON(const std::vector<SnippetField>& fields);

// The current row (id, version, scope, owner, title, body, color, fields_json), fields decoded.
[[nodiscard]] Result<ChatSnippet> scanChatSnippet(DBRows& rows);

// Checks the fields against each other and the placeholders of the text, trimming the field
// names in place; the error text is the one the page shows.
[[nodiscard]] Status validateSnippetFields(ChatSnippet& s);

// The message with every placeholder replaced by its field's value (given, else the default).
[[nodiscard]] Result<std::string> renderChatSnippet(const ChatSnippet& s,
                                                    const std::map<std::string, std::string>& values);

// GET lists what a conversation may use; POST creates, updates, deletes or renders one.
void uiHandleSnippets(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
