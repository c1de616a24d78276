// The manager's knowledge base as three tools: one request each, the answer as Markdown.
#include "tools/knowledge_tools.hpp"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "tools/internal/service_call.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

namespace {

using nlohmann::json;

constexpr std::string_view kKnowledgePath = "/api/agent/knowledge";
constexpr std::string_view kService = "knowledge API";
// callService puts this before the cause when no whole answer arrives; refusal uses the same words
// with the HTTP status added.
constexpr std::string_view kFailure = "knowledge API error";

Result<ServiceAnswer> callKnowledge(const Config& cfg, std::string method, std::string url, std::string body = {}) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  setGatewayAuth(req, cfg);
  // Must be tested before body is moved into the request. A GET passes no body and so gets no
  // Content-Type.
  if (!body.empty()) req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  // callService runs on a background context, so ending the turn does not cut the request short;
  // this timeout limits the wait.
  req.options.timeout = std::chrono::seconds(15);
  return callService(std::move(req), kService, kFailure);
}

Error refusal(const ServiceAnswer& a) {
  return Error(fmt::format("knowledge API error {}: {}", a.status, answerText(a.body)));
}

// A search hit fills only title, summary, content and tags; the other three stay empty and the
// search output does not use them.
struct Article {
  std::string slug, title, summary, content, tags, visibility, updatedAt;
};

// The members of a hit or article; a member of the wrong kind fails the whole answer.
Status readArticle(const json& j, Article& a, bool full) {
  // The id is read for its kind alone and then dropped: one that is not an integer makes the
  // answer count as undecodable.
  std::int64_t id = 0;
  TRY(readField(j, "id", id, KeyMatch::kFoldCase));
  TRY(readField(j, "title", a.title, KeyMatch::kFoldCase));
  TRY(readField(j, "summary", a.summary, KeyMatch::kFoldCase));
  TRY(readField(j, "content_md", a.content, KeyMatch::kFoldCase));
  TRY(readField(j, "tags", a.tags, KeyMatch::kFoldCase));
  // Hits end here, with the author's name checked in the same way and dropped. Only a single
  // article goes on to slug, visibility and date.
  if (!full) {
    std::string author;
    return readField(j, "created_by_name", author, KeyMatch::kFoldCase);
  }
  TRY(readField(j, "slug", a.slug, KeyMatch::kFoldCase));
  TRY(readField(j, "visibility", a.visibility, KeyMatch::kFoldCase));
  return readField(j, "updated_at", a.updatedAt, KeyMatch::kFoldCase);
}

Result<std::vector<Article>> decodeHits(std::string_view body) {
  const json j = TRY(parseJSON(body));
  std::vector<Article> hits;
  // A null answer is an empty list, which the search reports as nothing found, not as an error.
  if (j.is_null()) return hits;
  if (!j.is_array()) return failf("json: cannot unmarshal {} into a list", jsonKind(j));
  for (const json& item : j) {
    Article a;
    // A null item still becomes an article with empty fields, so it counts in the total.
    if (!item.is_null()) {
      if (!item.is_object()) return failf("json: cannot unmarshal {} into an article", jsonKind(item));
      TRY(readArticle(item, a, false));
    }
    hits.push_back(std::move(a));
  }
  return hits;
}

}  // namespace

Result<std::string> executeKnowledgeSearch(std::string_view input) {
  std::string query;
  // TRY returns from the function around it, so the lambda catches a bad argument and lets the
  // caller add "invalid params" to it.
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    return readField(args, "query", query, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (query.empty()) return fail("query is required");

  // The pointer is held to the end of the call, so the address and the token come from the same
  // settings.
  const std::shared_ptr<const Config> cfg = config();
  const ServiceAnswer a =
      TRY(callKnowledge(*cfg, "GET", managerAPIURL(*cfg, kKnowledgePath) + "?q=" + queryEscape(query)));
  // Anything but 200 is a tool error carrying the service's own text.
  if (a.status != 200) return fail(refusal(a));
  auto hits = decodeHits(a.body);
  // An answer that does not decode is still a success: the model gets its raw text instead of an
  // error about its form.
  if (!hits) return answerText(a.body);
  if (hits->empty()) return "No knowledge base articles found for: " + query;
  std::string out = fmt::format("Found {} articles:\n\n", hits->size());
  for (const Article& h : *hits) {
    out += fmt::format("## {}\n", h.title);
    if (!h.summary.empty()) out += fmt::format("*{}*\n", h.summary);
    if (!h.tags.empty()) out += fmt::format("Tags: {}\n", h.tags);
    out += fmt::format("\n{}\n\n---\n\n", h.content);
  }
  return out;
}

Result<std::string> executeKnowledgeGet(std::string_view input) {
  std::string raw;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    return readField(args, "slug", raw, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  // Trimmed before the test, so a slug of blanks alone is refused as missing.
  const std::string slug(trimSpace(raw));
  if (slug.empty()) return fail("slug is required");
  // A slug may contain "/", which stays a path separator; one with a "." or ".." part is refused
  // before any request is sent.
  const auto path = escapedSegments(slug);
  if (!path) return failf("invalid slug {}", quote(slug));

  const std::shared_ptr<const Config> cfg = config();
  const ServiceAnswer a =
      TRY(callKnowledge(*cfg, "GET", managerAPIURL(*cfg, kKnowledgePath) + "/" + *path));
  // Tested ahead of the general refusal so that the message can name the slug.
  if (a.status == 404) return failf("article with slug {} not found (or you do not have access)", quote(slug));
  if (a.status != 200) return fail(refusal(a));
  Article art;
  // The lambda runs at once, so a failed TRY ends only the decoding. art may then be half filled,
  // but the raw answer is returned in its place.
  auto decoded = [&]() -> Status {
    const json j = TRY(parseJSON(a.body));
    // A null answer counts as decoded and leaves the fields of art empty.
    if (j.is_null()) return {};
    if (!j.is_object()) return failf("json: cannot unmarshal {} into an article", jsonKind(j));
    return readArticle(j, art, true);
  }();
  if (!decoded) return answerText(a.body);
  std::string out = fmt::format("# {}\n", art.title);
  if (!art.summary.empty()) out += fmt::format("*{}*\n", art.summary);
  if (!art.tags.empty()) out += fmt::format("Tags: {}\n", art.tags);
  out += fmt::format("slug: {} | visibility: {} | updated: {}\n\n", art.slug, art.visibility, art.updatedAt);
  out += art.content;
  return out;
}

Result<std::string> executeKnowledgeSave(std::string_view input) {
  std::string title, content, summary, tags, slug, projectSlug;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    TRY(readField(args, "title", title, KeyMatch::kFoldCase));
    TRY(readField(args, "content", content, KeyMatch::kFoldCase));
    TRY(readField(args, "summary", summary, KeyMatch::kFoldCase));
    TRY(readField(args, "tags", tags, KeyMatch::kFoldCase));
    TRY(readField(args, "slug", slug, KeyMatch::kFoldCase));
    return readField(args, "project_slug", projectSlug, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  // Checked here so that an incomplete article costs no request.
  if (title.empty() || content.empty()) return fail("title and content are required");

  // The optional fields are always sent, as empty strings when the caller left them out.
  // ordered_json keeps the members in the order written here.
  const nlohmann::ordered_json body = {{"title", title}, {"content_md", content}, {"summary", summary},
                                       {"tags", tags},   {"slug", slug},          {"project_slug", projectSlug}};
  const std::shared_ptr<const Config> cfg = config();
  const ServiceAnswer a = TRY(callKnowledge(*cfg, "POST", managerAPIURL(*cfg, kKnowledgePath), dumpJSON(body)));
  // Both 200 and 201 count as saved, and the body of the answer is not looked at.
  if (a.status != 200 && a.status != 201) return fail(refusal(a));
  // The message follows from the arguments, not from the answer. A slug wins over a project: with
  // both given, the text speaks of an update and does not mention the project.
  if (!slug.empty()) return fmt::format("Article '{}' (slug={}) updated in the Knowledge Base.", title, slug);
  if (!projectSlug.empty()) {
    return fmt::format("Article '{}' saved to project '{}' in the Knowledge Base.", title, projectSlug);
  }
  // Reached when neither slug nor project_slug was given.
  return fmt::format(
      "Article '{}' saved to the Knowledge Base. It is pending admin review and will become visible once approved.",
      title);
}

}  // namespace kelto
