// The Gmail filter tools.
#include "mail/gmail_filters.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/google_client.hpp"
#include "mail/mime/addresses.hpp"

namespace kelto {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalidReply = "Google response was not valid JSON";
// Used when a create reply parses but holds no id. The filter may exist by then, so a blind retry
// could make a second one.
constexpr std::string_view kNoID = "Google did not return a filter ID. Inspect filters before retrying";

// A filter as read from a reply. Absent or null keys leave members at their defaults: createFilter
// refuses an empty id, while the update falls back to the requested one.
struct GmailFilter {
  std::string id{};
  GmailFilterCriteria criteria{};
  GmailFilterAction action{};
};

json filterText(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

// Allows up to 512 characters, where plainGmailID stops at 128. An empty id fails, as the path
// would then name no single filter.
bool filterID(std::string_view id) {
  if (id.empty() || id.size() > 512) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The one writer of both sides of the update's comparison and of every request body.
json filterJSON(const GmailFilterCriteria& c, const GmailFilterAction& a, std::string_view id = {}) {
  // Unset members are left out, so a rule Gmail omits and one the caller left empty give the same
  // text. Keys come out sorted, because nlohmann::json keeps objects in an ordered map. Label
  // lists keep their order, so ["A","B"] and ["B","A"] compare as different.
  json criteria = json::object();
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"from", &c.from},
                                   {"to", &c.to},
                                   {"subject", &c.subject},
                                   {"query", &c.query},
                                   {"negatedQuery", &c.negatedQuery},
                                   {"sizeComparison", &c.sizeComparison}}) {
    if (!value->empty()) criteria[key] = *value;
  }
  if (c.hasAttachment) criteria["hasAttachment"] = true;
  if (c.excludeChats) criteria["excludeChats"] = true;
  if (c.size != 0) criteria["size"] = c.size;
  json action = json::object();
  if (!a.addLabelIds.empty()) action["addLabelIds"] = a.addLabelIds;
  if (!a.removeLabelIds.empty()) action["removeLabelIds"] = a.removeLabelIds;
  if (!a.forward.empty()) action["forward"] = a.forward;
  json out{{"criteria", std::move(criteria)}, {"action", std::move(action)}};
  // Left out of request bodies and of the comparison, where it would make two filters with equal
  // rules differ.
  if (!id.empty()) out["id"] = std::string(id);
  return out;
}

Status stringInto(const json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(std::string(kInvalidReply));
  out = v.get<std::string>();
  return {};
}
// Appends, so out must start empty. A failure part way leaves the earlier items in it;
// filterFromJSON then drops the whole filter.
Status listInto(const json& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(std::string(kInvalidReply));
  for (const json& item : v) {
    if (!item.is_string()) return fail(std::string(kInvalidReply));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Gmail's filter read strictly: a key the criteria or action do not know fails.
Result<GmailFilter> filterFromJSON(const json& j) {
  const auto bad = [] { return fail(std::string(kInvalidReply)); };
  if (!j.is_object()) return bad();
  GmailFilter f;
  // Top-level keys other than these three are passed over. The criteria and action are strict
  // because a rule dropped silently would let the update take two different filters for equal.
  for (const auto& [key, value] : j.items()) {
    if (key == "id") {
      TRY(stringInto(value, f.id));
    } else if (key == "criteria") {
      if (value.is_null()) continue;
      if (!value.is_object()) return bad();
      for (const auto& [k, v] : value.items()) {
        GmailFilterCriteria& c = f.criteria;
        // Key and type are tested together, so a flag or size of the wrong type matches no branch
        // and ends in bad(): size 5.5 or hasAttachment "true" fails, while null reads as 0 or
        // false.
        if (k == "from") TRY(stringInto(v, c.from));
        else if (k == "to") TRY(stringInto(v, c.to));
        else if (k == "subject") TRY(stringInto(v, c.subject));
        else if (k == "query") TRY(stringInto(v, c.query));
        else if (k == "negatedQuery") TRY(stringInto(v, c.negatedQuery));
        else if (k == "sizeComparison") TRY(stringInto(v, c.sizeComparison));
        else if (k == "hasAttachment" && (v.is_boolean() || v.is_null())) c.hasAttachment = v.is_boolean() && v.get<bool>();
        else if (k == "excludeChats" && (v.is_boolean() || v.is_null())) c.excludeChats = v.is_boolean() && v.get<bool>();
        else if (k == "size" && (v.is_number_integer() || v.is_null())) c.size = v.is_null() ? 0 : v.get<std::int64_t>();
        else return bad();
      }
    } else if (key == "action") {
      if (value.is_null()) continue;
      if (!value.is_object()) return bad();
      for (const auto& [k, v] : value.items()) {
        if (k == "addLabelIds") TRY(listInto(v, f.action.addLabelIds));
        else if (k == "removeLabelIds") TRY(listInto(v, f.action.removeLabelIds));
        else if (k == "forward") TRY(stringInto(v, f.action.forward));
        else return bad();
      }
    }
  }
  return f;
}

Result<json> call(const Context& ctx, const std::string& token, std::string_view method, const std::string& path,
                  const json* body) {
  json answer;
  TRY(googleRequest(ctx, token, method, gmailAPIBase(), path, body, &answer));
  return answer;
}

// Returns the filter as the reply describes it, not as it was sent. An error from here does not
// prove that nothing was created, since the reply is checked after the request.
Result<GmailFilter> createFilter(const Context& ctx, const std::string& token, const GmailFilterCriteria& c,
                                 const GmailFilterAction& a) {
  const json body = filterJSON(c, a);
  const GmailFilter made = TRY(filterFromJSON(TRY(call(ctx, token, "POST", "/settings/filters", &body))));
  if (made.id.empty()) return fail(std::string(kNoID));
  return made;
}

}  // namespace

void addGmailFilterDefinitions(const GmailToolAdder& add) {
  // These property names match those filterJSON writes and filterFromJSON reads. A new criterion
  // has to be added to all of them, and to the emptiness check in validateGmailFilter.
  const json criteria{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"from", filterText("Sender")},
        {"to", filterText("Recipient")},
        {"subject", filterText("Subject phrase")},
        {"query", filterText("Gmail search syntax")},
        {"negatedQuery", filterText("Exclude matches")},
        {"hasAttachment", {{"type", "boolean"}}},
        {"excludeChats", {{"type", "boolean"}}},
        {"size", {{"type", "integer"}, {"minimum", 0}}},
        {"sizeComparison", {{"type", "string"}, {"enum", {"larger", "smaller"}}}}}}};
  const json labels{{"type", "array"}, {"items", {{"type", "string"}}}};
  const json action{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"addLabelIds", labels},
        {"removeLabelIds", labels},
        {"forward", filterText("Optional forwarding address already verified in Gmail. Forwarding requires explicit user "
                         "authorization.")}}}};
  add("gmail_filters", "List this account's automatic Gmail filters. Requires the project's separate filter access.",
      json::object(), {});
  add("gmail_filter_read", "Read one automatic Gmail filter.", {{"filter_id", filterText("Filter ID from gmail_filters")}},
      {"filter_id"});
  add("gmail_filter_create",
      "Create a persistent Gmail filter for future incoming mail. Does not apply to existing messages. Requires full "
      "project filter access and user authorization. Use gmail_search to preview matches.",
      {{"criteria", criteria}, {"action", action}}, {"criteria", "action"});
  add("gmail_filter_update",
      "Replace a Gmail filter using complete criteria and action, after reading it. Google has no atomic update: "
      "creates replacement before deleting the old filter. The returned filter ID changes. If deletion fails, both "
      "filters may exist; inspect before retrying. Requires full filter access and user authorization.",
      {{"criteria", criteria}, {"action", action}, {"filter_id", filterText("Existing filter ID")}},
      {"criteria", "action", "filter_id"});
  add("gmail_filter_delete",
      "Delete a Gmail filter permanently. Existing emails and labels are unchanged. Requires full project filter "
      "access and user authorization.",
      {{"filter_id", filterText("Filter ID")}}, {"filter_id"});
}

// Create and update call this before their first request, so rejected input changes nothing in the
// account.
Status validateGmailFilter(std::optional<GmailFilterCriteria>& criteria, const std::optional<GmailFilterAction>& action) {
  if (!criteria || !action) return fail("criteria and action are required");
  GmailFilterCriteria& c = *criteria;
  // Trimming comes before the emptiness test: a from of three spaces becomes "" and is no
  // criterion. The 8000 limit counts bytes of the trimmed text. sizeComparison is not trimmed and
  // must match exactly.
  for (std::string* s : {&c.from, &c.to, &c.subject, &c.query, &c.negatedQuery}) {
    *s = std::string(trimSpace(*s));
    if (s->size() > 8000) return fail("Filter criteria text is too long");
  }
  if (c.from.empty() && c.to.empty() && c.subject.empty() && c.query.empty() && c.negatedQuery.empty() &&
      !c.hasAttachment && !c.excludeChats && c.size == 0 && c.sizeComparison.empty())
    return fail("At least one filter criterion is required");
  const bool comparison = c.sizeComparison == "larger" || c.sizeComparison == "smaller";
  // A positive size needs a direction: 5000 with "" fails, 5000 with "larger" passes. A negative
  // size fails whatever the comparison.
  if (c.size < 0 || (!c.sizeComparison.empty() && !comparison) || (c.size > 0 && !comparison))
    return fail("Use a nonnegative size with sizeComparison larger or smaller");
  const GmailFilterAction& a = *action;
  if (a.addLabelIds.empty() && a.removeLabelIds.empty() && a.forward.empty())
    return fail("At least one filter action is required");
  if (a.addLabelIds.size() > 100 || a.removeLabelIds.size() > 100) return fail("Too many label IDs");
  std::set<std::string_view> added;
  for (const std::string& id : a.addLabelIds) {
    if (!plainGmailID(id) || !added.insert(id).second) return fail("Use distinct valid label IDs");
  }
  std::set<std::string_view> removed;
  // added is complete by now, so this pass finds both repeats and overlaps: adding A and B while
  // removing B fails at B.
  for (const std::string& id : a.removeLabelIds) {
    if (!plainGmailID(id) || !removed.insert(id).second || added.contains(id))
      return fail("Labels must be distinct and cannot be both added and removed");
  }
  if (!a.forward.empty()) {
    // The parsed address must equal the whole input, so text the parser reduces to a shorter
    // address, such as one with a display name, fails. Verification by Gmail is not tested here.
    auto parsed = mail::parseMailAddress(a.forward);
    if (!parsed || parsed->address != a.forward) return fail("forward must be one verified email address");
  }
  return {};
}

// List and read hand on Google's JSON unchanged. Create and update rebuild the reply through
// filterFromJSON and filterJSON, so their results hold id, criteria and action alone.
Result<std::string> executeGmailFilter(const Context& ctx, const std::string& token, std::string_view tool,
                                       const GmailToolInput& in) {
  if (tool == "gmail_filters") return dumpJSON(TRY(call(ctx, token, "GET", "/settings/filters", nullptr)));
  if (tool == "gmail_filter_create") {
    // A copy, since in is const and validation trims in place; the trimmed copy is what gets sent.
    std::optional<GmailFilterCriteria> criteria = in.criteria;
    TRY(validateGmailFilter(criteria, in.filterAction));
    const GmailFilter made = TRY(createFilter(ctx, token, *criteria, *in.filterAction));
    return dumpJSON(filterJSON(made.criteria, made.action, made.id));
  }
  if (tool != "gmail_filter_read" && tool != "gmail_filter_update" && tool != "gmail_filter_delete")
    return fail("Unknown filter operation");
  if (!filterID(in.filter)) return fail("A valid filter_id is required");
  const std::string path = "/settings/filters/" + pathEscape(in.filter);
  if (tool == "gmail_filter_read") return dumpJSON(TRY(call(ctx, token, "GET", path, nullptr)));
  if (tool == "gmail_filter_delete") {
    TRY(googleRequest(ctx, token, "DELETE", gmailAPIBase(), path, nullptr, nullptr));
    return dumpJSON(json{{"deleted", in.filter}});
  }
  std::optional<GmailFilterCriteria> criteria = in.criteria;
  TRY(validateGmailFilter(criteria, in.filterAction));
  // Read before any write. If the old filter holds a rule filterFromJSON does not know, the update
  // stops here and the old filter stays as it was.
  const GmailFilter old = TRY(filterFromJSON(TRY(call(ctx, token, "GET", path, nullptr))));
  // Equal rules mean no write, so the filter keeps its id. An old from "a" matches an input of " a
  // " when the rest agrees, as the input was trimmed above.
  if (dumpJSON(filterJSON(old.criteria, old.action)) == dumpJSON(filterJSON(*criteria, *in.filterAction)))
    return dumpJSON(filterJSON(old.criteria, old.action, old.id.empty() ? in.filter : old.id));
  // Creating first means a failure here leaves the old filter in place; deleting first could leave
  // none.
  const GmailFilter made = TRY(createFilter(ctx, token, *criteria, *in.filterAction));
  // Were the old id returned, the delete would remove the filter just made.
  if (made.id != in.filter) {
    // Not passed through TRY, because the error has to name both ids: at this point both filters
    // may be active.
    auto removed = googleRequest(ctx, token, "DELETE", gmailAPIBase(), path, nullptr, nullptr);
    if (!removed)
      return failf(
          "Replacement filter {} was created but old filter {} may still exist: {}. List filters before continuing",
          made.id, in.filter, removed.error().text());
  }
  return dumpJSON(filterJSON(made.criteria, made.action, made.id));
}

}  // namespace kelto
