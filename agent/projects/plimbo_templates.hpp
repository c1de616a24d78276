// The remote template library of the Plimbo model service: the templates the service assigns to
// the agent's key, fetched on loopback-or-HTTPS only, cached for 60 seconds per key and never
// stored locally. Only a digest of the key (the tag) is remembered, and neither is ever shown.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "projects/session_templates.hpp"

namespace kelto {

// The configured OpenAI-compatible key, trimmed, when a remote library applies (standalone,
// provider Plimbo, its URL on the Plimbo domain or below it); else "".
[[nodiscard]] std::string currentPlimboTemplateSource();
// Lower-case hex SHA-256 of the trimmed key; "" for an empty key.
[[nodiscard]] std::string plimboTemplateTag(std::string_view key);

// The library endpoint: "https://<plimboDomain>/v1/kelto/session-templates", or
// KELTO_PLIMBO_TEMPLATES_URL when set (tests).
[[nodiscard]] std::string plimboTemplatesURL();

// JSON: "connected", "available", "count", "updated_at" and "error" (both left out when empty).
struct PlimboTemplateStatus {
  bool connected = false;
  bool available = false;
  int count = 0;
  std::string updatedAt{};
  std::string error{};
  bool operator==(const PlimboTemplateStatus&) const = default;
};
[[nodiscard]] nlohmann::ordered_json plimboTemplateStatusJSON(const PlimboTemplateStatus& s);

struct PlimboTemplateLoad {
  std::vector<SessionTemplate> templates{};
  PlimboTemplateStatus status{};
};

class PlimboTemplateLibrary {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Fetcher = std::function<Result<std::vector<SessionTemplate>>(const Context&, const std::string& key)>;

  // Tests give a clock and a fetcher; the defaults are the system clock and fetch().
  explicit PlimboTemplateLibrary(Clock clock = {}, Fetcher fetcher = {});

  // The templates of the key's source and their status; a deep copy. Holds the mutex across any
  // fetch, so concurrent loads wait for one fetch and reuse it.
  [[nodiscard]] PlimboTemplateLoad load(const Context& ctx, std::string_view key, bool refresh);
  // One GET of the library with the key as bearer token: 8 s overall, no redirects, at most
  // 2 MiB read.
  [[nodiscard]] static Result<std::vector<SessionTemplate>> fetch(const Context& ctx, const std::string& key);

 private:
  std::mutex mu_;
  Clock clock_;
  Fetcher fetcher_;
  std::string tag_;
  std::chrono::system_clock::time_point fetchedAt_{};
  bool fetched_ = false;
  std::vector<SessionTemplate> cached_;
  PlimboTemplateStatus status_;
};

// The process-wide library.
[[nodiscard]] PlimboTemplateLibrary& plimboTemplateLibrary();

// The library's answer (an export file) as remote templates with ids bound to the tag; one bad
// entry refuses the whole list.
[[nodiscard]] Result<std::vector<SessionTemplate>> decodePlimboTemplates(std::string_view body, std::string_view tag);

// A remote template by its "plimbo_" id, loaded with a refresh.
[[nodiscard]] Result<SessionTemplate> getPlimboSessionTemplate(std::string_view id);

}  // namespace kelto
