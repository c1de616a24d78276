// The web_search tool: the provider the settings choose, one search through it, the hits as the
// tool's text, and the record of every search in web_search_logs and, managed, at the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Any field may be empty.
struct WebSearchHit {
  std::string title{};
  std::string url{};
  std::string snippet{};
};

// Decodes `query` from the tool input and runs the search on the turn's context.
[[nodiscard]] Result<std::string> executeWebSearch(const Context& ctx, std::string_view input);

// The whole search: the trimmed query, the provider, its hits formatted, the log. ctx reaches
// only the model-service search; the hosted requests end by their own time-outs.
[[nodiscard]] Result<std::string> runWebSearchContext(const Context& ctx, std::string_view query);

// "plimbo", "openai", "anthropic", "tavily" or "duckduckgo". wait: a stale model catalog is
// fetched before answering.
[[nodiscard]] std::string pickWebSearchProviderWait(bool wait);
// The provider in use for the settings view, with the model for the model service.
[[nodiscard]] std::string webSearchActiveLabel();

[[nodiscard]] Result<std::vector<WebSearchHit>> searchOpenAI(std::string_view query);
[[nodiscard]] Result<std::vector<WebSearchHit>> searchAnthropic(std::string_view query);
[[nodiscard]] Result<std::vector<WebSearchHit>> searchTavily(std::string_view query);
[[nodiscard]] Result<std::vector<WebSearchHit>> searchDuckDuckGo(std::string_view query);

[[nodiscard]] std::string formatSearchResults(std::string_view provider, std::string_view query,
                                              const std::vector<WebSearchHit>& hits);

struct WebSearchLogEntry {
  std::string provider{};
  std::string query{};
  std::int64_t resultCount = 0;
  std::int64_t latencyMs = 0;
  std::string status{};        // "ok" or "error"
  std::string errorMessage{};  // empty on success
};
// Inserts the row on the caller's task, then reports to the manager on a task of its own.
void logWebSearch(const WebSearchLogEntry& entry);
// Managed mode only; a transport failure is logged.
void postWebSearchLogToManager(const WebSearchLogEntry& entry);

}  // namespace kelto
