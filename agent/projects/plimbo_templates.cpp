// The remote template library: source, fetch, decoding, cache and warm-up.
#include "projects/plimbo_templates.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/plimbo_meta.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_services.hpp"
#include "projects/template_bundle.hpp"

namespace kelto {
namespace {

constexpr size_t kMaxBody = 2u << 20;
constexpr auto kFetchTimeout = std::chrono::seconds(8);
constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr std::string_view kTemplatesPath = "/v1/kelto/session-templates";

// Whether a host is the domain itself or one of its subdomains: "x.<domain>" is, "evil<domain>"
// is not.
bool onDomain(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool loopbackHost(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" || host.starts_with("127.");
}

std::string schemeOf(std::string_view url) {
  auto at = url.find("://");
  return at == std::string_view::npos ? std::string() : toLowerASCII(url.substr(0, at));
}

}  // namespace

std::string plimboTemplateTag(std::string_view key) {
  std::string_view k = trimSpace(key);
  return k.empty() ? std::string() : sha256Hex(k);
}

std::string currentPlimboTemplateSource() {
  auto cfg = config();
  if (!cfg->standalone || uiProvider(*cfg) != "plimbo") return {};
  if (!onDomain(hostOfURL(cfg->openaiCompatURL), plimboDomain())) return {};
  return std::string(trimSpace(cfg->openaiCompatKey));
}

std::string plimboTemplatesURL() {
  const char* env = std::getenv("KELTO_PLIMBO_TEMPLATES_URL");
  if (env != nullptr && *env != '\0') return env;
  return "https://" + plimboDomain() + std::string(kTemplatesPath);
}

nlohmann::ordered_json plimboTemplateStatusJSON(const PlimboTemplateStatus& s) {
  nlohmann::ordered_json j{{"connected", s.connected}, {"available", s.available}, {"count", s.count}};
  if (!s.updatedAt.empty()) j["updated_at"] = s.updatedAt;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

Result<std::vector<SessionTemplate>> decodePlimboTemplates(std::string_view body, std::string_view tag) {
  constexpr const char kFormat[] = "Plimbo returned an unsupported template format";
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return fail(kFormat);
  const nlohmann::json& j = *parsed;
  auto format = j.find("format");
  auto version = j.find("version");
  auto list = j.find("templates");
  if (format == j.end() || !format->is_string() || format->get<std::string>() != kTemplateBundleFormat ||
      version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1 ||
      version->get<std::int64_t>() > 5 || list == j.end() || !list->is_array())
    return fail(kFormat);
  if (list->size() > 1000) return fail("Plimbo returned an invalid template list");

  static constexpr std::array<std::string_view, 4> kLocks = {"model", "effort", "storage", "system_prompt"};
  std::vector<SessionTemplate> out;
  std::set<std::string> seen;
  size_t position = 0;
  for (const nlohmann::json& entry : *list) {
    ++position;
    auto decoded = sessionTemplateFromJSON(entry);
    if (!decoded) return fail(fmt::format("Plimbo template {} is invalid", position));
    if (auto locks = entry.find("locks"); locks != entry.end()) {
      if (!locks->is_object()) return fail(fmt::format("Plimbo template {} has invalid locks", position));
      for (const auto& [name, value] : locks->items()) {
        if (std::ranges::find(kLocks, name) == kLocks.end() || !value.is_boolean())
          return fail(fmt::format("Plimbo template {} has unsupported locks; update the agent", position));
      }
    }
    SessionTemplate t = std::move(*decoded);
    const std::string sourceID(trimSpace(t.id));
    t.id.clear();
    t.source.clear();
    t.sourceID.clear();
    t.projectID.clear();
    t.needsReview = false;
    t.updatedAt.clear();
    if (auto valid = validateTemplate(t); !valid)
      return fail(fmt::format("Plimbo template {} is incompatible: {}", position, valid.error().text()));
    std::string id = "plimbo_" + sha256Hex(std::string(tag) + "\n" + encodeSessionTemplate(t));
    if (!seen.insert(id).second) continue;  // identical templates appear once
    t.id = std::move(id);
    t.source = "plimbo";
    t.sourceID = sourceID;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<SessionTemplate>> PlimboTemplateLibrary::fetch(const Context& ctx, const std::string& key) {
  const std::string url = plimboTemplatesURL();
  const std::string scheme = schemeOf(url);
  const std::string host = hostOfURL(url);
  // The key goes out as a bearer token: never in clear outside this machine.
  if (host.empty() || (scheme != "https" && !(scheme == "http" && loopbackHost(host))))
    return fail("Could not prepare Plimbo template request");
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + key);
  req.headers.set("Accept", "application/json");
  req.options.timeout = kFetchTimeout;
  req.options.followRedirects = false;

  auto bounded = withTimeout(ctx, kFetchTimeout);
  const Context use = withValue(bounded.ctx, plimboWorkflowKey, std::string("templates"));
  auto response = http::defaultTransport()->roundTrip(use, std::move(req));
  if (!response) return fail("Could not reach Plimbo templates. Try refreshing the library");
  if (response->status == 401 || response->status == 403)
    return fail("Plimbo denied access to templates. Check the configured virtual key and its permissions");
  if (response->status != 200)
    return fail(fmt::format("Plimbo templates are unavailable (HTTP {}). Try refreshing the library", response->status));

  constexpr const char kIncomplete[] = "Plimbo template response is incomplete or larger than 2 MB";
  std::string body;
  std::array<char, 64 * 1024> buf{};
  // One byte past the cap is enough to know the answer is too large; the rest is never read.
  while (body.size() <= kMaxBody) {
    const size_t want = std::min(buf.size(), kMaxBody + 1 - body.size());
    auto n = response->body->read(std::span<char>(buf.data(), want));
    if (!n) {
      response->body->close();
      return fail(kIncomplete);
    }
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  response->body->close();
  if (body.size() > kMaxBody) return fail(kIncomplete);
  return decodePlimboTemplates(body, plimboTemplateTag(key));
}

PlimboTemplateLibrary::PlimboTemplateLibrary(Clock clock, Fetcher fetcher)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      fetcher_(fetcher ? std::move(fetcher) : Fetcher(&PlimboTemplateLibrary::fetch)) {}

PlimboTemplateLoad PlimboTemplateLibrary::load(const Context& ctx, std::string_view key, bool refresh) {
  const auto called = clock_();
  std::lock_guard lock(mu_);
  const std::string tag = plimboTemplateTag(key);
  if (tag != tag_ || tag.empty()) {
    tag_ = tag;
    cached_.clear();
    status_ = PlimboTemplateStatus{.connected = !tag.empty()};
    fetched_ = false;
  }
  if (tag.empty()) return {.templates = {}, .status = status_};
  if (fetched_) {
    const bool fresh = called - fetchedAt_ < kCacheFor;
    if ((!refresh && fresh) || fetchedAt_ > called) return {.templates = cached_, .status = status_};
  }
  auto got = fetcher_(ctx, std::string(trimSpace(key)));
  fetchedAt_ = clock_();
  fetched_ = true;
  cached_.clear();
  status_ = PlimboTemplateStatus{.connected = true};
  if (!got) {
    status_.error = got.error().text();
    KLOG("[projects] remote template library: {}", status_.error);
  } else {
    cached_ = std::move(*got);
    status_.available = true;
    status_.count = static_cast<int>(cached_.size());
    status_.updatedAt = formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(fetchedAt_));
  }
  return {.templates = cached_, .status = status_};
}

PlimboTemplateLibrary& plimboTemplateLibrary() {
  static auto* library = new PlimboTemplateLibrary();  // never destroyed: warm-ups may outlive main
  return *library;
}

Result<SessionTemplate> getPlimboSessionTemplate(std::string_view id) {
  const std::string key = currentPlimboTemplateSource();
  PlimboTemplateLoad loaded = plimboTemplateLibrary().load(Context::background(), key, true);
  if (currentPlimboTemplateSource() != key) return fail("Plimbo connection changed. Reopen the template library");
  if (!loaded.status.error.empty()) return fail(loaded.status.error);
  for (SessionTemplate& t : loaded.templates) {
    if (t.id == id) return std::move(t);
  }
  return fail("This Plimbo template changed or is no longer assigned to the current key. Reopen the template library");
}

void warmPlimboTemplates() {
  std::string key = currentPlimboTemplateSource();
  if (key.empty()) return;
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;  // one warm-up at a time; the next load refreshes anyway
  std::thread([key = std::move(key)] {
    (void)plimboTemplateLibrary().load(Context::background(), key, false);
    running = false;
  }).detach();
}

}  // namespace kelto
