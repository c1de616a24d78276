// code_search through the manager's index.
#include "tools/code_search.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Counted in bytes, not characters. A hit of exactly 1500 bytes is shown whole; one of 1501 is cut
// and marked as truncated.
constexpr std::size_t kHitContentBytes = 1500;

// Stops at the first field that cannot be read. decodeResponse passes that error up, so one
// malformed hit fails the whole reply instead of being dropped.
Status readHit(const json& j, CodeSearchHit& h) {
  TRY(readField(j, "chunk_id", h.chunkID));
  TRY(readField(j, "file", h.file));
  TRY(readField(j, "language", h.language));
  TRY(readField(j, "line_start", h.lineStart));
  TRY(readField(j, "line_end", h.lineEnd));
  TRY(readField(j, "content", h.content));
  TRY(readField(j, "distance", h.distance));
  return readField(j, "score", h.score);
}

Result<CodeSearchResponse> decodeResponse(std::string_view body) {
  const json j = TRY(parseJSON(body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into the search reply", jsonKind(j));
  CodeSearchResponse r;
  TRY(readField(j, "repo", r.repo));
  TRY(readField(j, "query", r.query));
  TRY(readField(j, "k", r.k));
  TRY(readField(j, "query_tokens", r.queryTokens));
  TRY(readField(j, "query_chunk_count", r.queryChunkCount));
  // A missing or null "results" means no hits; any other value that is not an array is an error.
  if (auto it = j.find("results"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return failf("json: cannot unmarshal {} into field \"results\"", jsonKind(*it));
    for (const json& item : *it) {
      CodeSearchHit hit;
      // A null entry still adds a hit with default values, so the number of hits matches the
      // length of the array.
      if (!item.is_null()) TRY(readHit(item, hit));
      r.results.push_back(std::move(hit));
    }
  }
  return r;
}

// The first entry whose vector index can be searched, else the first.
Result<std::string> chooseRepo(const json& list) {
  // The list must not be empty, because the fallback below takes its front;
  // pickDefaultRepoForCodeSearch checks that before both calls.
  const json* chosen = nullptr;
  for (const json& e : list) {
    if (e.is_object() && e.value("vector_enabled", false) == true && e.value("vector_status", "") == "ready") {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr) chosen = &list.front();
  std::string name;
  if (chosen->is_object()) TRY(readField(*chosen, "name", name));
  return name;
}

// In UTF-8 every byte of a character outside ASCII is 0x80 or above. The cast matters where char
// is signed: such bytes would be negative there and the comparison would never hold.
bool hasNonASCII(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Accepts two reply shapes, a bare array of repositories or an object with a "repos" array, and
// leaves the choice among the entries to chooseRepo.
Result<std::string> pickDefaultRepoForCodeSearch(const Context& ctx, const ManagerCallOptions& options) {
  const ManagerAnswer answer = TRY(callManager(ctx, "GET", "/api/agent/project-repos", {}, {}, options));
  if (answer.status >= 400) return failf("project-repos HTTP {}", answer.status);
  auto reply = parseJSON(answer.body);
  if (reply && reply->is_array()) {
    if (reply->empty()) return fail("agent has no project repos");
    return chooseRepo(*reply);
  }
  // Points into `reply`, so it is valid only as long as that value lives.
  const json* repos = nullptr;
  if (reply && reply->is_object()) {
    if (auto it = reply->find("repos"); it != reply->end() && it->is_array()) repos = &*it;
  }
  if (repos == nullptr || repos->empty()) return fail("project-repos: cannot parse response");
  return chooseRepo(*repos);
}

// The language warning goes first, before the split into hits and no hits, so the model sees it in
// both cases. Without hits the text ends with search tips instead of next steps.
std::string formatCodeSearchResults(const CodeSearchResponse& reply, bool nonEnglish) {
  std::string out;
  if (nonEnglish) {
    out += "⚠️ Heads-up: your query contained non-English characters. ";
    out += "voyage-code-3 is optimized for English. ";
    out += "Translate the user's intent to English next time for better results.\n\n";
  }
  if (reply.results.empty()) {
    out += fmt::format("No matches found in repo {} for query: {}\n\n", quote(reply.repo), quote(reply.query));
    out += "Tips:\n";
    out += "  • Rephrase using technical English (function names, library terms)\n";
    out += "  • Try broader terms first, then narrow down\n";
    out += "  • If you know the file, use file_read directly\n";
    return out;
  }
  out += fmt::format("Found {} match(es) in repo {} for: {}\n", reply.results.size(), quote(reply.repo),
                     quote(reply.query));
  out += fmt::format("Repo has {} indexed chunks. Query cost: {} tokens.\n\n", reply.queryChunkCount, reply.queryTokens);
  int n = 0;
  for (const CodeSearchHit& h : reply.results) {
    out += fmt::format("═══ #{}  score={:.3f}  ═══\n", ++n, h.score);
    out += fmt::format("📄 {}:{}-{}  ({})\n\n", h.file, h.lineStart, h.lineEnd, h.language);
    // Remembers where the content begins, so that the check below can tell empty content from
    // content that ends in a line break; the header just written ends in one itself.
    const std::size_t start = out.size();
    if (h.content.size() > kHitContentBytes) {
      out += cutBytes(h.content, kHitContentBytes);
      out += "\n…(truncated; use file_read to see full chunk)";
    } else {
      out += h.content;
    }
    // Ends the content's last line if needed; the line break after it then leaves a blank line
    // before the next hit.
    if (out.size() == start || out.back() != '\n') out += '\n';
    out += '\n';
  }
  out += "Next steps:\n";
  out += "  • If a hit looks right, use file_read on its path before editing.\n";
  out += "  • If results are weak, refine the query with more specific terms.\n";
  out += "  • If you need exact-string matching, switch to grep.\n";
  return out;
}

// Input is checked in full before the manager is called. Without a repo argument there are two
// calls: one to list the repositories and one to search.
Result<std::string> executeCodeSearch(const Context& ctx, std::string_view input, const ManagerCallOptions& options) {
  // Blank input is read as an empty object, so it ends in the "query is required" error and not in
  // a JSON parse error.
  auto args = parseJSON(trimSpace(input).empty() ? std::string_view("{}") : input);
  std::string query, repo;
  std::int64_t k = 0;
  // Each later step runs only while `decoded` is still good, so the first error is kept and gets
  // wrapped in one place.
  Status decoded = args ? Status{} : Status(fail(args.error()));
  if (decoded && !args->is_object()) decoded = failf("json: cannot unmarshal {} into the input", jsonKind(*args));
  if (decoded) decoded = readField(*args, "query", query);
  if (decoded) decoded = readField(*args, "repo", repo);
  if (decoded) decoded = readField(*args, "k", k);
  if (!decoded) return fail(Error::wrap("code_search: invalid input", decoded.error()));

  query = std::string(trimSpace(query));
  if (query.empty()) return fail("code_search: query is required (in English)");
  // Zero, negative or missing k becomes 5 and larger values stop at 20: -1 gives 5, 7 stays 7, 50
  // gives 20.
  k = k <= 0 ? 5 : std::min<std::int64_t>(k, 20);
  const bool nonEnglish = hasNonASCII(query);
  if (repo.empty()) {
    auto picked = pickDefaultRepoForCodeSearch(ctx, options);
    if (!picked) return fail(Error::wrap("code_search: no repo argument and no default available", picked.error()));
    repo = std::move(*picked);
  }
  json body = {{"query", query}};
  if (k != 0) body["k"] = k;

  // The repository name is escaped because it becomes part of the request path.
  auto answer = callManager(ctx, "POST", "/api/agent/code-search/" + pathEscape(repo), {}, dumpJSON(body), options);
  const int status = answer ? answer->status : 0;
  // Tested before the plain failures, since a degraded manager can show up as a call error or as
  // an HTTP status; status 0 stands for no answer. The text is returned as a normal result, so the
  // tool call itself does not fail.
  if (IsManagerDegraded(answer ? nullptr : &answer.error(), status)) return managerDegradedText("code_search");
  if (!answer) return fail(Error::wrap("code_search: manager call", answer.error()));
  if (status < 400) {
    auto reply = decodeResponse(answer->body);
    if (!reply) return fail(Error::wrap("code_search: parse response", reply.error()));
    return formatCodeSearchResults(*reply, nonEnglish);
  }
  // The raw body is the fallback; a JSON object with a string "error" gives the shorter message.
  std::string detail = answer->body;
  if (auto j = parseJSON(answer->body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string()) detail = it->get<std::string>();
  }
  return failf("code_search: manager HTTP {}: {}", status, detail);
}

}  // namespace kelto
