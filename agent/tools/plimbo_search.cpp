// Web search through the model service's search helpers, and the auxiliary hit objects of its
// answers.
#include "tools/plimbo_search.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/model_catalog.hpp"
#include "models/model_errors.hpp"
#include "models/plimbo_meta.hpp"
#include "models/search_helpers.hpp"

namespace kelto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSystemPrompt =
    "You are a web search backend. Search the web for the user's query, then answer with a concise summary "
    "followed by 3-5 source URLs with brief descriptions. Answer in the language of the query. Never answer "
    "from memory alone.";
constexpr std::string_view kUnverifiedSnippet =
    "plimbo answered without running its web-search helper — treat the following as model knowledge, not "
    "search results.";
constexpr size_t kAnswerLimit = 4u << 20;
constexpr size_t kBodyShown = 300;
constexpr size_t kAuxSnippetRunes = 600;
constexpr auto kSearchTimeout = std::chrono::seconds(150);

const RE2& auxMarker() {
  static const auto* re = new RE2(R"re((?m)^(plimbo_aux_[A-Za-z0-9_]+):[ \t]*([^\n]*?)\n?[ \t]*\{)re");
  return *re;
}

std::string shownBody(std::string_view body) {
  if (body.size() <= kBodyShown) return std::string(body);
  return std::string(body.substr(0, kBodyShown)) + "...";
}

// At most limit bytes; what lies past it is not read.
Result<std::string> readAtMost(http::ResponseBody& body, size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (out.size() < limit) {
    size_t n = TRY(body.read(std::span<char>(buf.data(), std::min(buf.size(), limit - out.size()))));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

struct SearchStep {
  std::string kind{};
  std::int64_t status = 0;
};

struct PlimboAnswer {
  bool hasChoice = false;
  std::string content{};
  std::int64_t costMicros = 0;
  std::vector<SearchStep> steps{};
};

// A member that must be an object when present; null when absent or null.
Result<const json*> objectMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object())
    return failf("json: cannot unmarshal {} into field {} of type object", jsonKind(*it), key);
  return &*it;
}
Result<const json*> listMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array())
    return failf("json: cannot unmarshal {} into field {} of type array", jsonKind(*it), key);
  return &*it;
}

Result<PlimboAnswer> decodeAnswer(std::string_view body) {
  json j = TRY(parseJSON(body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a response object", jsonKind(j));
  PlimboAnswer a;
  if (const json* choices = TRY(listMember(j, "choices")); choices && !choices->empty()) {
    a.hasChoice = true;
    const json& first = (*choices)[0];
    if (first.is_object()) {
      if (const json* msg = TRY(objectMember(first, "message"))) {
        TRY(readField(*msg, "content", a.content, KeyMatch::kFoldCase));
      }
    }
  }
  if (const json* meta = TRY(objectMember(j, "plimbo"))) {
    TRY(readField(*meta, "cost_micros", a.costMicros, KeyMatch::kFoldCase));
    if (const json* steps = TRY(listMember(*meta, "execution_steps"))) {
      for (const json& s : *steps) {
        SearchStep step;
        if (s.is_object()) {
          TRY(readField(s, "kind", step.kind, KeyMatch::kFoldCase));
          TRY(readField(s, "status", step.status, KeyMatch::kFoldCase));
        }
        a.steps.push_back(std::move(step));
      }
    }
  }
  return a;
}

}  // namespace

std::vector<std::string> plimboSearchModels(bool wait) {
  std::vector<std::string> tavily;
  std::vector<std::string> others;
  auto entries = catalogSnapshot(wait);
  if (!entries) return {};
  // The catalog map is ordered by id, so each group comes out in id order.
  for (const auto& [id, entry] : *entries) {
    std::vector<std::string> kinds = searchHelperKinds(entry);
    if (kinds.empty()) continue;
    (toLowerASCII(join(kinds, ",")).find("tavily") != std::string::npos ? tavily : others).push_back(id);
  }
  tavily.insert(tavily.end(), others.begin(), others.end());
  return tavily;
}

Result<std::vector<WebSearchHit>> searchPlimbo(const Context& ctx, std::string_view query) {
  const std::vector<std::string> models = plimboSearchModels(true);
  if (models.empty()) return fail("the catalog lists no model with a web-search helper");
  std::optional<Error> last;
  for (size_t i = 0; i < models.size() && i < 2; ++i) {
    auto hits = plimboSearchOnce(ctx, models[i], query);
    if (hits) return hits;
    last = std::move(hits.error());
    // Another model would meet the same busy targets or session rules.
    if (isPlimboAffinityError(*last)) break;
    KLOG("[web_search] plimbo {}: {}", models[i], last->text());
  }
  return fail(std::move(*last));
}

Result<std::vector<WebSearchHit>> plimboSearchOnce(const Context& ctx, std::string_view model,
                                                   std::string_view query) {
  std::shared_ptr<const Config> cfg = config();
  ordered_json body = {{"model", model},
                       {"stream", false},
                       {"max_tokens", 1500},
                       {"messages",
                        {{{"role", "system"}, {"content", kSystemPrompt}},
                         {{"role", "user"}, {"content", "Search the web for: " + std::string(query)}}}}};
  std::string base = cfg->openaiCompatURL;
  while (base.ends_with('/')) base.pop_back();

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.set("Content-Type", "application/json");
  if (!cfg->openaiCompatKey.empty()) req.headers.set("Authorization", "Bearer " + cfg->openaiCompatKey);
  req.body = dumpJSON(body);
  req.options.timeout = kSearchTimeout;
  req.options.insecureTLS = cfg->provider == "openai_compat" && cfg->openaiCompatInsecureTLS;
  const auto requestBytes = static_cast<std::int64_t>(req.body.size());

  const Context reqCtx = withValue(ctx, plimboWorkflowKey, std::string("web-search"));
  auto transport = plimboMetaTransport(http::newCurlTransport());
  http::ClientResponse resp = TRY(transport->roundTrip(reqCtx, std::move(req)));
  std::string answer;
  if (resp.body) answer = TRY(readAtMost(*resp.body, kAnswerLimit));
  if (resp.status >= 400)
    return fail(newModelHTTPError("Plimbo", resp.status, resp.headers, answer, requestBytes));

  auto decoded = decodeAnswer(answer);
  if (!decoded) {
    return fail(Error::wrapping(
        fmt::format("parse plimbo response: {} (body={})", decoded.error().text(), shownBody(answer)),
        decoded.error()));
  }
  if (!decoded->hasChoice) return failf("plimbo returned no choices ({})", shownBody(answer));

  AuxSplit split = splitPlimboAux(decoded->content);
  std::vector<std::string> searchSteps;
  bool searched = false;
  for (const SearchStep& s : decoded->steps) {
    if (s.kind.find("search") == std::string::npos) continue;
    searchSteps.push_back(fmt::format("{}:{}", s.kind, s.status));
    searched = searched || s.status == 200;
  }
  KLOG("[web_search] plimbo model={} search_steps={} cost=${:.4f}", model, goList(searchSteps),
       static_cast<double>(decoded->costMicros) / 1000000.0);

  const std::string text(trimSpace(split.answer));
  if (text.empty() && split.hits.empty()) return fail("plimbo returned no text");
  std::vector<WebSearchHit> hits;
  if (!searched && !decoded->steps.empty())
    hits.push_back({"Unverified", "", std::string(kUnverifiedSnippet)});
  if (!text.empty()) hits.push_back({fmt::format("Answer ({})", model), "", text});
  hits.insert(hits.end(), split.hits.begin(), split.hits.end());
  return hits;
}

AuxSplit splitPlimboAux(std::string_view text) {
  AuxSplit out;
  std::string_view rest = text;
  for (;;) {
    re2::StringPiece marker;
    if (!auxMarker().Match(rest, 0, rest.size(), RE2::UNANCHORED, &marker, 1)) {
      out.answer.append(rest);
      return out;
    }
    const size_t start = static_cast<size_t>(marker.data() - rest.data());
    const size_t brace = start + marker.size() - 1;
    const std::ptrdiff_t end = jsonObjectEnd(rest, brace);
    if (end < 0) {
      out.answer.append(rest);
      return out;
    }
    const auto e = static_cast<size_t>(end);
    out.answer.append(rest.substr(0, start));
    std::vector<WebSearchHit> hits = parseAuxHits(rest.substr(brace, e - brace));
    if (hits.empty()) {
      out.answer.append(rest.substr(start, e - start));
    } else {
      out.hits.insert(out.hits.end(), hits.begin(), hits.end());
    }
    rest = rest.substr(e);
    const size_t kept = rest.find_first_not_of(" \t\r\n");
    rest = kept == std::string_view::npos ? std::string_view() : rest.substr(kept);
  }
}

std::vector<WebSearchHit> parseAuxHits(std::string_view objectText) {
  auto decode = [&]() -> Result<std::vector<WebSearchHit>> {
    json j = TRY(parseJSON(objectText));
    if (!j.is_object()) return fail("not an object");
    std::vector<WebSearchHit> hits;
    for (std::string_view key : {"answer", "text", "output_text"}) {
      std::string v;
      TRY(readField(j, key, v, KeyMatch::kFoldCase));
      if (!trimSpace(v).empty()) {
        hits.push_back({"Search answer", "", v});
        break;
      }
    }
    const json* results = TRY(listMember(j, "results"));
    if (!results) return hits;
    for (const json& r : *results) {
      if (!r.is_object()) continue;
      WebSearchHit hit;
      std::string content;
      std::string snippet;
      TRY(readField(r, "title", hit.title, KeyMatch::kFoldCase));
      TRY(readField(r, "url", hit.url, KeyMatch::kFoldCase));
      TRY(readField(r, "content", content, KeyMatch::kFoldCase));
      TRY(readField(r, "snippet", snippet, KeyMatch::kFoldCase));
      if (hit.url.empty() && hit.title.empty()) continue;
      hit.snippet = content.empty() ? std::move(snippet) : std::move(content);
      if (runeCount(hit.snippet) > kAuxSnippetRunes)
        hit.snippet = truncateRunes(hit.snippet, kAuxSnippetRunes) + "…";
      hits.push_back(std::move(hit));
    }
    return hits;
  };
  auto hits = decode();
  return hits ? std::move(*hits) : std::vector<WebSearchHit>{};
}

}  // namespace kelto
