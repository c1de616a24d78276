// The web_search tool: provider choice, the hosted searches, the result text and the search log.
#include "tools/web_search.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"
#include "manager/manager_client.hpp"
#include "models/anthropic_client.hpp"
#include "models/openai_client.hpp"
#include "tools/plimbo_search.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Hits = std::vector<WebSearchHit>;

// One prompt shared by searchOpenAI and searchAnthropic; {} takes the trimmed query. It asks for
// the sources inside the prose, and both functions hand that prose on as a single hit without a
// title or URL of its own.
constexpr std::string_view kPromptFormat =
    "Search the web for: {}\n\nReturn a concise summary plus 3-5 source URLs with brief descriptions.";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Kelto-Agent)";
constexpr size_t kWebSearchBodyShown = 500;
constexpr size_t kPageShown = 8000;
// "The whole body" in practice: far above any search answer.
constexpr size_t kHostedBodyLimit = 64u << 20;

// Keeps a parse error readable when the body is large: 500 bytes pass unchanged, while 501 bytes
// become the first 500 plus "...". The size counted is bytes, not characters.
std::string webSearchShownBody(std::string_view body) {
  if (body.size() <= kWebSearchBodyShown) return std::string(body);
  return std::string(body.substr(0, kWebSearchBodyShown)) + "...";
}

// Sent on a context of its own: a stopped turn does not cut a search short, its time-out does.
Result<http::WholeResponse> hostedRequest(http::ClientRequest req, std::chrono::seconds timeout) {
  // With a background context this is the only time bound on the request, so each caller has to
  // pass a sensible one: 60 seconds for OpenAI, 90 for Anthropic, 30 for Tavily, 15 for
  // DuckDuckGo.
  req.options.timeout = timeout;
  return http::fetch(Context::background(), std::move(req), kHostedBodyLimit);
}

// Sets only what the JSON providers share. Authentication differs between them, so the callers add
// it afterwards: a bearer header, an x-api-key header, or a key inside the body.
http::ClientRequest jsonPost(std::string url, const ordered_json& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("Content-Type", "application/json");
  req.body = dumpJSON(body);
  return req;
}

// Puts the provider and the start of the body into the message but keeps the original error as the
// cause. An HTML page sent in place of JSON can thus be recognised from the error text alone.
Error parseError(std::string_view provider, const Error& cause, std::string_view body) {
  return Error::wrapping(
      fmt::format("parse {} response: {} (body={})", provider, cause.text(), webSearchShownBody(body)), cause);
}

// A list member of an object; null when absent or null, an error for another kind.
Result<const json*> webSearchListMember(const json& obj, std::string_view key) {
  // Three outcomes that callers must keep apart: an error for a wrong shape, a null pointer for
  // nothing there, and a pointer to the array. The pointer reaches into obj, so it is valid only
  // while the parsed document lives.
  if (!obj.is_object()) return failf("json: cannot unmarshal {} into an object", jsonKind(obj));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array())
    return failf("json: cannot unmarshal {} into field {} of type array", jsonKind(*it), key);
  return &*it;
}

// Whether a matching part with empty text still adds its line feed. Two empty parts give "\n\n"
// under kKept and "" under kSkipped; the callers trim before testing for emptiness, so both end as
// "returned no text".
enum class EmptyParts { kKept, kSkipped };

// The text of the content parts of the given types, each followed by a line feed.
Result<std::string> partTexts(const json& parts, std::initializer_list<std::string_view> types,
                              EmptyParts empty) {
  std::string out;
  for (const json& p : parts) {
    if (p.is_null()) continue;
    // Both fields are read before the type is tested, so a field that cannot be read fails the
    // whole answer even in a part whose type is not wanted.
    std::string type;
    std::string text;
    TRY(readField(p, "type", type, KeyMatch::kFoldCase));
    TRY(readField(p, "text", text, KeyMatch::kFoldCase));
    if (std::find(types.begin(), types.end(), type) == types.end()) continue;
    if (text.empty() && empty == EmptyParts::kSkipped) continue;
    out += text + "\n";
  }
  return out;
}

// Prefers the top-level output_text and falls back to text gathered from output[].content[]. The
// list is walked in either case, so a malformed output is an error even when output_text is
// filled.
Result<std::string> openAIAnswerText(std::string_view body) {
  json j = TRY(parseJSON(body));
  std::string text;
  TRY(readField(j, "output_text", text, KeyMatch::kFoldCase));
  const json* output = TRY(webSearchListMember(j, "output"));
  std::string built;
  // The conditional yields a temporary array, a copy or an empty one, which the range-for keeps
  // alive for the whole loop; a missing list simply means no iterations.
  for (const json& item : output ? *output : json::array()) {
    if (item.is_null()) continue;
    const json* content = TRY(webSearchListMember(item, "content"));
    if (content) built += TRY(partTexts(*content, {"output_text", "text"}, EmptyParts::kKept));
  }
  return text.empty() ? built : text;
}

// Only parts of type "text" count, so the blocks that describe the search tool's own work are
// passed over. A missing content list gives an empty string, which searchAnthropic turns into an
// error.
Result<std::string> anthropicAnswerText(std::string_view body) {
  json j = TRY(parseJSON(body));
  const json* content = TRY(webSearchListMember(j, "content"));
  return content ? partTexts(*content, {"text"}, EmptyParts::kSkipped) : std::string();
}

// The summary answer, when there is one, becomes the first hit with an empty URL, so it is
// numbered and counted like a page: an answer plus 8 results is logged as 9.
Result<Hits> tavilyHits(std::string_view body) {
  json j = TRY(parseJSON(body));
  std::string answer;
  TRY(readField(j, "answer", answer, KeyMatch::kFoldCase));
  const json* results = TRY(webSearchListMember(j, "results"));
  Hits hits;
  if (!answer.empty()) hits.push_back({"Tavily Answer", "", answer});
  for (const json& r : results ? *results : json::array()) {
    if (r.is_null()) continue;
    WebSearchHit hit;
    TRY(readField(r, "title", hit.title, KeyMatch::kFoldCase));
    TRY(readField(r, "url", hit.url, KeyMatch::kFoldCase));
    TRY(readField(r, "content", hit.snippet, KeyMatch::kFoldCase));
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Does nothing unless the agent is managed and has both a manager host and a gateway token. It
// blocks for the length of the request, which is why logWebSearch gives it a thread; a failure to
// send ends in the log and does not reach the search.
void postReport(const Config& cfg, const WebSearchLogEntry& entry) {
  if (cfg.standalone || cfg.managerHost.empty() || cfg.gatewayToken.empty()) return;
  ordered_json report = {
      {"gateway_token", cfg.gatewayToken}, {"provider", entry.provider},    {"query", entry.query},
      {"result_count", entry.resultCount}, {"latency_ms", entry.latencyMs}, {"status", entry.status},
      {"error", entry.errorMessage}};
  http::ClientRequest req = jsonPost(managerURL(cfg, "/api/agent/web-search-log"), report);
  req.headers.set("Authorization", "Bearer " + cfg.gatewayToken);
  req.options.timeout = std::chrono::seconds(10);
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) {
    KLOG("[web_search] manager log post failed: {}", resp.error().text());
    return;
  }
  // The answer is of no interest, whatever its status.
  if (resp->body) resp->body->close();
}

}  // namespace

Result<std::string> executeWebSearch(const Context& ctx, std::string_view input) {
  nlohmann::json args = TRY(toolArgs(input));
  std::string query;
  TRY(readField(args, "query", query, KeyMatch::kFoldCase));
  return runWebSearchContext(ctx, query);
}

// An empty query fails before a provider is picked, so it leaves no log entry. From there on
// success and failure are both logged, and only then is the result formatted or the error wrapped
// with the provider's name.
Result<std::string> runWebSearchContext(const Context& ctx, std::string_view rawQuery) {
  const std::string query(trimSpace(rawQuery));
  if (query.empty()) return fail("empty query");
  std::string provider = pickWebSearchProviderWait(true);

  // The clock starts after the provider is picked, so time spent refreshing a stale model catalog
  // is not part of the logged latency. The steady clock keeps a change of the system time out of
  // the figure.
  const auto started = std::chrono::steady_clock::now();
  // The lambda captures provider by reference, so the last branch can set the name that the log
  // and the result text use below. Only the plimbo search receives ctx.
  Result<Hits> hits = [&]() -> Result<Hits> {
    if (provider == "plimbo") return searchPlimbo(ctx, query);
    if (provider == "openai") return searchOpenAI(query);
    if (provider == "anthropic") return searchAnthropic(query);
    if (provider == "tavily") return searchTavily(query);
    provider = "duckduckgo";
    return searchDuckDuckGo(query);
  }();
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  logWebSearch({.provider = provider,
                .query = query,
                .resultCount = hits ? static_cast<std::int64_t>(hits->size()) : 0,
                .latencyMs = latency.count(),
                .status = hits ? "ok" : "error",
                .errorMessage = hits ? std::string() : hits.error().text()});
  if (!hits) return fail(Error::wrap(fmt::format("web search via {} failed", provider), hits.error()));
  return formatSearchResults(provider, query, *hits);
}

// An explicit choice wins if it is usable. "auto", an unknown name or a provider without its key
// falls through to the fixed order: with "tavily" chosen, no Tavily key and an OpenAI key set, the
// answer is "openai". DuckDuckGo needs no key and so is the last resort.
std::string pickWebSearchProviderWait(bool wait) {
  std::shared_ptr<const Config> cfg = config();
  const std::string chosen = toLowerASCII(trimSpace(cfg->webSearchProvider));
  // One config snapshot serves the whole decision, so a settings change halfway cannot mix old and
  // new keys. The plimbo test asks for its list of search models and may fetch, depending on wait.
  auto usable = [&](std::string_view p) {
    if (p == "plimbo") return !plimboSearchModels(wait).empty();
    if (p == "openai") return !cfg->openaiKey.empty();
    if (p == "anthropic") return !cfg->anthropicKey.empty();
    if (p == "tavily") return !cfg->tavilyKey.empty();
    return p == "duckduckgo";
  };
  if (chosen != "auto" && usable(chosen)) return chosen;
  for (std::string_view p : {"openai", "anthropic", "tavily", "plimbo"}) {
    if (usable(p)) return std::string(p);
  }
  return "duckduckgo";
}

// Passes wait as false both times so that the label does not wait for a catalog fetch. The models
// are asked for a second time and may be gone by then, hence the check before front().
std::string webSearchActiveLabel() {
  std::string provider = pickWebSearchProviderWait(false);
  if (provider == "plimbo") {
    std::vector<std::string> models = plimboSearchModels(false);
    if (!models.empty()) return "plimbo (" + models.front() + ")";
  }
  return provider;
}

Result<Hits> searchOpenAI(std::string_view query) {
  // The API expects tools to be a list; the extra pair of braces makes an array around the single
  // object.
  ordered_json body = {{"model", "gpt-4o-mini"},
                       {"tools", {{{"type", "web_search_preview"}}}},
                       {"input", fmt::format(kPromptFormat, query)}};
  http::ClientRequest req = jsonPost(openAIBaseURL() + "/v1/responses", body);
  req.headers.set("Authorization", "Bearer " + config()->openaiKey);
  http::WholeResponse resp = TRY(hostedRequest(std::move(req), std::chrono::seconds(60)));
  if (resp.status >= 400) return failf("openai responses api {}: {}", resp.status, bodyExcerpt(resp.body));
  auto text = openAIAnswerText(resp.body);
  if (!text) return fail(parseError("openai", text.error(), resp.body));
  // An answer of nothing but white space counts as a failure, so it is logged with status "error"
  // instead of passing as one empty hit.
  if (trimSpace(*text).empty()) return fail("openai returned no text");
  return Hits{{"", "", std::move(*text)}};
}

Result<Hits> searchAnthropic(std::string_view query) {
  ordered_json body = {
      {"model", "claude-3-5-sonnet-latest"},
      {"max_tokens", 1024},
      {"tools", {{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 3}}}},
      {"messages", {{{"role", "user"}, {"content", fmt::format(kPromptFormat, query)}}}}};
  http::ClientRequest req = jsonPost(anthropicBaseURL() + "/v1/messages", body);
  req.headers.set("x-api-key", config()->anthropicKey);
  // This API requires a version header on each request.
  req.headers.set("anthropic-version", "2023-06-01");
  http::WholeResponse resp = TRY(hostedRequest(std::move(req), std::chrono::seconds(90)));
  if (resp.status >= 400) return failf("anthropic {}: {}", resp.status, bodyExcerpt(resp.body));
  auto text = anthropicAnswerText(resp.body);
  if (!text) return fail(parseError("anthropic", text.error(), resp.body));
  if (trimSpace(*text).empty()) return fail("anthropic returned no text");
  return Hits{{"", "", std::move(*text)}};
}

Result<Hits> searchTavily(std::string_view query) {
  // The key travels in the JSON body here, not in a header, so the request body must not be
  // written to a log.
  ordered_json body = {{"api_key", config()->tavilyKey},
                       {"query", query},
                       {"search_depth", "basic"},
                       {"max_results", 8},
                       {"include_answer", true}};
  http::ClientRequest req =
      jsonPost(serviceBaseURL(kTavilyBaseURLEnv, kTavilyDefaultBaseURL) + "/search", body);
  http::WholeResponse resp = TRY(hostedRequest(std::move(req), std::chrono::seconds(30)));
  if (resp.status >= 400) return failf("tavily {}: {}", resp.status, bodyExcerpt(resp.body));
  auto hits = tavilyHits(resp.body);
  if (!hits) return fail(Error::wrap("parse tavily response", hits.error()));
  if (hits->empty()) return fail("tavily returned no results");
  return hits;
}

// No parsing takes place: the hit is the raw start of the result page, at most 8000 bytes of HTML,
// left for the model to read. It is logged as one result however many links it holds.
Result<Hits> searchDuckDuckGo(std::string_view query) {
  http::ClientRequest req;
  req.url =
      serviceBaseURL(kDuckDuckGoBaseURLEnv, kDuckDuckGoDefaultBaseURL) + "/html/?q=" + queryEscape(query);
  req.headers.set("User-Agent", kUserAgent);
  http::WholeResponse resp = TRY(hostedRequest(std::move(req), std::chrono::seconds(15)));
  std::string page = resp.body.substr(0, std::min(resp.body.size(), kPageShown));
  // A rate-limit or challenge page is no search result.
  if (resp.status >= 400) return failf("duckduckgo {}: {}", resp.status, page);
  return Hits{{"", "", std::move(page)}};
}

std::string formatSearchResults(std::string_view provider, std::string_view query, const Hits& hits) {
  std::string out = fmt::format("Web search via {} for: {}\n\n", provider, query);
  // Numbers follow the position in the list and are printed only beside a title. A lone hit with
  // just a snippet, as from OpenAI, appears as indented text without "[1]".
  for (size_t i = 0; i < hits.size(); ++i) {
    const WebSearchHit& h = hits[i];
    if (!h.title.empty()) out += fmt::format("[{}] {}\n", i + 1, h.title);
    if (!h.url.empty()) out += fmt::format("    {}\n", h.url);
    if (!h.snippet.empty()) out += fmt::format("    {}\n", trimSpace(h.snippet));
    out += '\n';
  }
  return out;
}

// A failed insert is logged and the report still goes out; without a database only the report is
// tried. Neither outcome returns to the caller, so logging cannot fail a search.
void logWebSearch(const WebSearchLogEntry& entry) {
  if (std::shared_ptr<Database> db = agentDB()) {
    // Stays without a value on success, so that the row can tell "no error" from an empty message.
    std::optional<std::string> error;
    if (!entry.errorMessage.empty()) error = entry.errorMessage;
    auto inserted = db->exec(
        Context::background(),
        "INSERT INTO web_search_logs(provider,query,result_count,latency_ms,status,error_message) "
        "VALUES(?,?,?,?,?,?)",
        dbArgs(entry.provider, entry.query, entry.resultCount, entry.latencyMs, entry.status, error));
    if (!inserted) KLOG("[web_search] local log failed: {}", inserted.error().text());
  }
  // The settings of the search decide, not those of the moment the task runs.
  std::thread([entry, cfg = config()] { postReport(*cfg, entry); }).detach();
}

// Runs on the caller's thread with the settings of this moment, unlike the detached report of
// logWebSearch, so the caller may wait up to the 10-second time-out.
void postWebSearchLogToManager(const WebSearchLogEntry& entry) { postReport(*config(), entry); }

}  // namespace kelto
