// The compatible server's model catalog: the reader, the cache, the refresh and the lookups.
#include "models/model_catalog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/tool_catalog_generation.hpp"
#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/model_services.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Applies to one whole catalog request. A caller that waits in catalogSnapshot can first queue
// behind another fetch on fetchMu, so its total wait isn't bounded by this value alone.
constexpr auto kCatalogTimeout = 20s;
constexpr auto kCatalogFreshFor = 10min;
// A failed fetch counts as fresh for the last minute of the window, so the next waits a minute.
constexpr auto kCatalogRetryAfterFailure = 1min;
constexpr std::string_view kChatSuffix = "/chat/completions";
// Searched in this order by catalogEntryContextLength, so an earlier name wins when an entry
// carries several.
constexpr std::array<std::string_view, 4> kLengthMembers = {"context_length", "context_window",
                                                            "max_context_tokens", "max_input_tokens"};
// The position in this array is the sort rank in capabilityEfforts. A name that is absent gets
// rank 7, the array size, and sorts after the known ones.
constexpr std::array<std::string_view, 7> kKnownEffortOrder = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};

// ---- engine hooks ----

std::mutex& hooksLock() {
  static auto* mu = new std::mutex();  // never destroyed: read by detached threads
  return *mu;
}

// Hands out the shared slot without locking, so the caller must hold hooksLock() for as long as it
// uses the reference.
CatalogEngineHooks& hooksSlot() {
  static auto* h = new CatalogEngineHooks();
  return *h;
}

// Returns a copy, so the lock is released before a callback runs. A callback may therefore be
// slow, or install new hooks, without blocking or deadlocking on hooksLock().
CatalogEngineHooks hooks() {
  std::lock_guard lk(hooksLock());
  return hooksSlot();
}

// An empty result covers both an API model and the time before a hook is installed. Callers treat
// the two alike and go on to the catalog.
std::string engineFor(std::string_view model) {
  auto h = hooks();
  return h.engineForModel ? h.engineForModel(model) : std::string();
}

// ---- the configured connection ----

// Only the OpenAI-compatible provider, Plimbo among its servers, has a catalog.
bool hasCatalog(const Config& cfg) {
  std::string p = uiProvider(cfg);
  return p == "openai_compat" || p == "plimbo";
}

// These three values are the cache's identity: a change in one of them makes catalogSnapshot
// discard what it holds, because another key may see another list.
CatalogConnection configuredConnection(const Config& cfg) {
  return {cfg.openaiCompatURL, cfg.openaiCompatKey, cfg.openaiCompatInsecureTLS};
}

// The context catalog requests go out on. The request metadata names the workflow "catalog"
// for the path /models already; a caller-set workflow would be put on this context.
Context catalogRequestContext() { return Context::background(); }

// Slashes go first so that the suffix test can match: "/v1/chat/completions/" becomes
// "/v1/chat/completions" and then "/v1", to which compatCatalog adds "/models". A blank URL gives
// an empty string, which compatCatalog rejects.
std::string catalogBase(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(kChatSuffix)) s.remove_suffix(kChatSuffix.size());
  return std::string(s);
}

std::shared_ptr<http::Transport> catalogTransport(bool insecure) {
  // A transport of its own, so connections that skip certificate checks are never shared.
  std::shared_ptr<http::Transport> t = insecure ? http::newCurlTransport() : http::defaultTransport();
  // The check keeps a transport that already has the Plimbo wrapper from being wrapped a second
  // time.
  if (!isPlimboMetaTransport(t)) t = plimboMetaTransport(std::move(t));
  return t;
}

// At most limit+1 bytes, enough to tell an oversized body.
Result<std::string> readCatalogBody(http::ResponseBody& body, size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (out.size() <= limit) {
    // With a limit of 10 and 4 bytes read, this asks for at most 7 more. The result can reach 11
    // bytes, which ends the loop and shows the caller that the limit was passed.
    size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto n = body.read(std::span<char>(buf.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Decodes {"data": [objects]}; elements without a non-empty text id are skipped.
Result<CompatCatalog> decodeCatalog(std::string_view body) {
  // A body of the wrong overall shape fails as a whole, so blockingSnapshot keeps its older
  // entries instead of replacing them with an empty list.
  auto invalid = [] { return fail("invalid model catalog JSON"); };
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return invalid();
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array()) return invalid();
  CompatCatalog out;
  for (auto& el : *data) {
    if (el.is_null()) continue;
    // A null element is skipped, but a number, text or array in the list rejects the whole
    // catalog.
    if (!el.is_object()) return invalid();
    auto id = el.find("id");
    if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    // The id is copied out before el is moved into the map, since the move empties the element it
    // was read from.
    std::string key = *id;
    out.ids.push_back(key);
    // When an id occurs twice, the later object replaces the earlier one, while ids keeps both
    // occurrences.
    out.entries.insert_or_assign(std::move(key), std::move(el));
  }
  return out;
}

// ---- the cache ----

struct CatalogCache {
  // Guards the fields from connection to generation. It is held for short state changes and not
  // across a network request.
  std::mutex mu;
  CatalogConnection connection;
  std::shared_ptr<const CatalogEntries> entries;  // null: nothing cached
  std::optional<std::chrono::steady_clock::time_point> fetchedAt;
  // Set when catalogSnapshot starts a background fetch, so that further callers that don't wait
  // start no second one.
  bool refreshing = false;
  // Raised by drop() and rememberCatalog(). blockingSnapshot compares it before and after its
  // request to learn whether the cache changed meanwhile. Its own store leaves the number alone,
  // because fetchMu already keeps two such fetches apart.
  uint64_t generation = 0;
  // Serialises blocking fetches; taken before mu, never while holding it.
  std::mutex fetchMu;

  // The caller must hold mu. An age of exactly 10 minutes already counts as stale.
  bool fresh(std::chrono::steady_clock::time_point now) const {
    return entries && fetchedAt && now - *fetchedAt < kCatalogFreshFor;
  }
  // The caller must hold mu. Readers that hold the old shared pointer keep a valid map, since only
  // the cache's own reference is released. Raising the generation stops a fetch already under way
  // from storing its result here.
  void drop() {
    entries.reset();
    fetchedAt.reset();
    refreshing = false;
    ++generation;
    bumpToolCatalogGeneration();  // context windows size the share left for outside tools
  }
};

CatalogCache& cache() {
  static auto* c = new CatalogCache();  // never destroyed: used by detached threads
  return *c;
}

std::shared_ptr<const CatalogEntries> blockingSnapshot(const CatalogConnection& want) {
  // Runs on the caller's thread when it waits, or on the detached thread that catalogSnapshot
  // starts. The request is made between two locked sections: the first decides whether a fetch is
  // needed, the second stores the outcome if the cache still belongs to the same connection and
  // generation.
  auto& c = cache();
  std::lock_guard fetchLk(c.fetchMu);
  uint64_t generation = 0;
  {
    auto cfg = config();
    std::lock_guard lk(c.mu);
    // Time may have passed while waiting for fetchMu, so the connection is compared with both the
    // configuration and the cache. Entries of another server or key are not returned.
    if (configuredConnection(*cfg) != want || c.connection != want) return nullptr;
    // A caller that queued behind another fetch finds its result here and sends no request of its
    // own.
    if (c.fresh(modelClock().now())) return c.entries;
    generation = c.generation;
  }
  // Only fetchMu is held here. Holding mu as well would make callers that don't wait block for the
  // length of the request.
  auto fetched = compatCatalog(want.url, want.key, want.insecure);
  // The configuration is read again because it may have changed during the request. The copy taken
  // before the fetch would hide that.
  auto cfg = config();
  std::lock_guard lk(c.mu);
  if (configuredConnection(*cfg) != want || c.connection != want) return nullptr;
  if (c.generation != generation) return c.entries;  // a store or reset came in between
  c.refreshing = false;
  auto now = modelClock().now();
  if (fetched) {
    c.entries = std::make_shared<const CatalogEntries>(std::move(fetched->entries));
    c.fetchedAt = now;
    bumpToolCatalogGeneration();
  } else {
    // Back-dates the fetch by 10 - 1 = 9 minutes, so fresh() stays true for one more minute. Older
    // entries, if there are any, remain in use.
    c.fetchedAt = now - (kCatalogFreshFor - kCatalogRetryAfterFailure);
    // An empty map stands for "asked, nothing known". A null pointer would make fresh() false, and
    // a failing server would then be asked again on each waiting lookup.
    if (!c.entries) c.entries = std::make_shared<const CatalogEntries>();
  }
  return c.entries;
}

// One entry inside the snapshot that holds it, so lookups need not copy it.
struct EntryRef {
  // Keeps the map alive while entry points into it, even if the cache is replaced in the meantime.
  // Don't keep entry beyond the life of this object.
  std::shared_ptr<const CatalogEntries> all;
  const json* entry = nullptr;
  explicit operator bool() const { return entry != nullptr; }
};

EntryRef findEntry(std::string_view model);

// ---- levels of an entry ----

const json* catalogMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string_view nonEmptyText(const json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// True only for an explicit false. A missing member or one of another type doesn't switch anything
// off.
bool isFalse(const json* v) { return v != nullptr && v->is_boolean() && !v->get<bool>(); }

// Takes the first non-empty text among the members, unless a default is known already.
void noteDefault(std::string& def, const json& obj, std::initializer_list<std::string_view> keys) {
  // The first source to name a default wins, because later calls leave a non-empty def alone. The
  // order of calls in candidateLevels is thus the order of precedence.
  if (!def.empty()) return;
  for (auto k : keys) {
    if (auto t = nonEmptyText(catalogMember(obj, k)); !t.empty()) {
      def = std::string(t);
      return;
    }
  }
}

// The capability form: effort names switched on, known ones first in their order.
json capabilityEfforts(const json& effort) {
  std::vector<std::string> names;
  for (auto it = effort.begin(); it != effort.end(); ++it) {
    if (it.key() == "supported" || it.key() == "default") continue;
    const json& v = it.value();
    // An effort is on when it is true, or an object whose "supported" isn't false. For {"high":
    // true, "low": {}, "max": false, "turbo": {}} the names are high, low and turbo, and sorting
    // by rank 4, 2 and 7 gives low, high, turbo.
    bool on = (v.is_boolean() && v.get<bool>()) || (v.is_object() && !isFalse(catalogMember(v, "supported")));
    if (on) names.push_back(it.key());
  }
  auto rank = [](const std::string& n) {
    auto pos = std::find(kKnownEffortOrder.begin(), kKnownEffortOrder.end(), n);
    return static_cast<size_t>(pos - kKnownEffortOrder.begin());
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    // Names outside the known order share one rank, so the alphabet decides between them.
    return a < b;
  });
  return json(names);
}

// The candidate list of the first source that declares one; null when none does. A source that
// decides on something other than a list gives an empty list.
json candidateLevels(const json& entry, std::string& def) {
  // A source without a list may still set the default before the search moves on. With
  // {"reasoning": {"default": "high"}, "think_efforts": ["low", "high"]} the default comes from
  // the first member and the list from the second.
  if (const json* r = catalogMember(entry, "reasoning"); r != nullptr && r->is_object()) {
    noteDefault(def, *r, {"default", "default_effort"});
    for (auto k : {"levels", "supported_efforts", "valid_efforts", "efforts", "values", "enum"}) {
      // The first of these members that is present settles the matter, even when it isn't an
      // array. Later sources are then not consulted.
      if (const json* v = catalogMember(*r, k)) return v->is_array() ? *v : json::array();
    }
  }
  for (auto k : {"reasoning_efforts", "think_efforts", "supported_reasoning_efforts", "thinking_levels",
                 "reasoning_levels"}) {
    const json* v = catalogMember(entry, k);
    if (v == nullptr) continue;
    if (v->is_array()) return *v;
    // Unlike the "reasoning" object above, an unusable value here doesn't end the search: the next
    // member name is tried.
    if (!v->is_object() || isFalse(catalogMember(*v, "support"))) continue;
    noteDefault(def, *v, {"default_effort", "default"});
    for (auto lk : {"valid_efforts", "levels", "values", "enum"}) {
      if (const json* l = catalogMember(*v, lk); l != nullptr && l->is_array()) return *l;
    }
  }
  if (const json* docs = catalogMember(entry, "plimbo_documented_parameters");
      docs != nullptr && docs->is_object()) {
    if (const json* re = catalogMember(*docs, "reasoning_effort"); re != nullptr && re->is_object()) {
      noteDefault(def, *re, {"default"});
      if (const json* e = catalogMember(*re, "enum"); e != nullptr && e->is_array()) return *e;
    }
  }
  if (const json* caps = catalogMember(entry, "capabilities"); caps != nullptr && caps->is_object()) {
    if (const json* effort = catalogMember(*caps, "effort");
        effort != nullptr && effort->is_object() && !isFalse(catalogMember(*effort, "supported"))) {
      noteDefault(def, *effort, {"default"});
      return capabilityEfforts(*effort);
    }
  }
  // Becomes a JSON null, which catalogReasoningLevels tells from a list with is_array().
  return nullptr;
}

// ---- context lengths ----

std::optional<int> wholeTokens(const json& v) {
  // The caller must pass a number, as catalogEntryContextLength does through positiveNumber.
  // Unsigned, signed and floating values are handled apart so that the range is checked before
  // narrowing to int.
  constexpr auto kMax = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n == 0) return std::nullopt;
    return n <= static_cast<uint64_t>(kMax) ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n <= 0) return std::nullopt;
    return n <= kMax ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  double d = std::trunc(v.get<double>());
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  // 131072.9 is cut to 131072, and 0.5 becomes 0 and gives none.
  if (!(d >= 1 && d <= kMax)) return std::nullopt;
  return static_cast<int>(d);
}

bool positiveNumber(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<int64_t>() > 0;
  return v.is_number_float() && v.get<double>() > 0;
}

// ---- the refresh ----

void logCatalogFailure(std::string_view model, const Error& err) {
  KLOG("[catalog] {}: could not read the model catalog ({}) — context window stays at the built-in default",
       model, err.text());
}

// Fetches even when the cache is fresh, offers the result to the cache, and writes to the
// configuration only if the model is still the configured one.
void refreshTask(const CatalogConnection& conn, const std::string& model) {
  auto fetched = compatCatalog(conn.url, conn.key, conn.insecure);
  if (!fetched) {
    logCatalogFailure(model, fetched.error());
    return;
  }
  auto found = fetched->entries.find(model);
  std::optional<json> entry;
  // The entry is copied because the map that holds it is moved into the cache on the next line.
  if (found != fetched->entries.end()) entry = found->second;
  // False means the connection was changed during the request, so this result must not reach the
  // configuration either.
  if (!rememberCatalog(conn, std::move(fetched->entries))) return;
  if (!entry) {
    KLOG("[catalog] {}: not listed by the provider — context window stays at the built-in default", model);
    return;
  }
  // The user may have picked another model while the request ran. Its configured levels and window
  // must not be overwritten with those of this one.
  if (model != config()->anthropicModel) return;
  CatalogLevels levels = catalogReasoningLevels(*entry);
  int length = catalogEntryContextLength(*entry).value_or(0);
  // An entry that declares neither levels nor a length leaves the saved values as they are.
  if (levels.levels.empty() && length <= 0) return;
  Status saved = updateConfig([&](Config& cfg) {
    // The three values are written together, so they describe the same entry. If it declares
    // levels but no length, the stored length becomes 0, which the lookups read as unset.
    cfg.reasoningLevels = levels.levels;
    cfg.reasoningDefault = levels.defaultLevel;
    cfg.catalogContextLength = length;
  });
  if (!saved) KLOG("[catalog] {}: could not save the configuration: {}", model, saved.error().text());
  KLOG("[catalog] {}: context window {} tokens, {} thinking level(s) (from provider catalog)", model, length,
       levels.levels.size());
}

// The end of one refresh task, which a caller may wait for.
struct RefreshDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

// ---- reading ----

Result<CompatCatalog> compatCatalog(std::string_view baseURL, std::string_view key, bool insecure) {
  std::string base = catalogBase(baseURL);
  if (base.empty()) return fail("no server URL");
  http::ClientRequest req;
  req.method = "GET";
  req.url = base + "/models";
  if (!key.empty()) req.headers.set("Authorization", "Bearer " + std::string(key));
  req.options.timeout = kCatalogTimeout;
  req.options.insecureTLS = insecure;
  auto resp = TRY(catalogTransport(insecure)->roundTrip(catalogRequestContext(), std::move(req)));
  auto body = readCatalogBody(*resp.body, kCatalogMaxBytes);
  // Closed before the read result is examined, so the failure paths below release the body as
  // well.
  resp.body->close();
  if (!body) return fail(Error::wrap("could not read the model catalog", std::move(body.error())));
  // Tested before the status, so an oversized error page is reported by its size and isn't parsed
  // for a message.
  if (body->size() > kCatalogMaxBytes) return fail("model catalog exceeds 4 MiB");
  if (resp.status >= 300) {
    return failf("HTTP {} from {}/models — {}", resp.status, base, apiErrorMessage(*body));
  }
  return decodeCatalog(*body);
}

// ---- the cache ----

std::shared_ptr<const CatalogEntries> catalogSnapshot(bool wait) {
  // Callers that don't wait get whatever is cached, stale or not. Callers that wait get fresh
  // entries straight away or go through blockingSnapshot.
  auto cfg = config();
  if (!hasCatalog(*cfg)) return nullptr;
  CatalogConnection want = configuredConnection(*cfg);
  auto& c = cache();
  {
    std::lock_guard lk(c.mu);
    // The cache adopts a new connection here, and the old entries are dropped in the same locked
    // section so that they can't be served for it.
    if (c.connection != want) {
      c.connection = want;
      c.drop();
    }
    bool fresh = c.fresh(modelClock().now());
    if (!fresh && !wait && !c.refreshing) {
      c.refreshing = true;
      // The new thread needs mu and so gets past its first check only after this block ends. want
      // is captured by value because the thread can outlive this call.
      std::thread([want] { (void)blockingSnapshot(want); }).detach();
    }
    if (fresh || !wait) return c.entries;
  }
  // Called after the block has released mu, since blockingSnapshot takes fetchMu first. The
  // opposite order could deadlock with a fetch that is storing its result.
  return blockingSnapshot(want);
}

namespace {

EntryRef findEntry(std::string_view model) {
  if (model.empty()) return {};
  // Waits, so a lookup on a stale cache can block for a network request.
  EntryRef ref{catalogSnapshot(true)};
  if (!ref.all) return {};
  if (auto it = ref.all->find(model); it != ref.all->end()) ref.entry = &it->second;
  return ref;
}

}  // namespace

std::optional<json> catalogEntry(std::string_view model) {
  if (auto ref = findEntry(model)) return *ref.entry;
  return std::nullopt;
}

bool rememberCatalog(const CatalogConnection& connection, CatalogEntries entries) {
  auto cfg = config();
  if (!hasCatalog(*cfg) || configuredConnection(*cfg) != connection) return false;
  // The map is wrapped before mu is taken, which keeps the locked section down to a few
  // assignments.
  auto stored = std::make_shared<const CatalogEntries>(std::move(entries));
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.connection = connection;
  c.entries = std::move(stored);
  c.fetchedAt = modelClock().now();
  c.refreshing = false;
  // Tells a blockingSnapshot that is still waiting for its server to discard its own result and
  // return these entries.
  ++c.generation;
  bumpToolCatalogGeneration();
  return true;
}

void resetCatalogCache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.drop();
  // An empty connection differs from a configured one that has a URL, so the next catalogSnapshot
  // adopts the configured connection anew.
  c.connection = {};
}

void refreshCatalogForModel(const std::string& modelName, std::chrono::milliseconds maxWait) {
  std::string model(trimSpace(modelName));
  // Models run by a coding CLI don't come from the compatible server, so no request is made for
  // them.
  if (model.empty() || !engineFor(model).empty()) return;
  auto cfg = config();
  if (!hasCatalog(*cfg)) return;
  // Shared with the thread, because this function may return on timeout while the task still needs
  // the object.
  auto done = std::make_shared<RefreshDone>();
  // The connection is captured now, so that rememberCatalog can detect a change made while the
  // task runs.
  std::thread([conn = configuredConnection(*cfg), model, done] {
    refreshTask(conn, model);
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  if (maxWait <= 0ms) return;
  std::unique_lock lk(done->mu);
  // The predicate covers a task that finished before the wait began as well as spurious wake-ups.
  // A timeout ends only the wait, and the task carries on.
  done->cv.wait_for(lk, maxWait, [&] { return done->done; });
}

// ---- lookups ----

CatalogLevels catalogLevelsFor(std::string_view model) {
  // The engine is asked first, so a CLI model never picks up configured levels or a catalog entry.
  std::string engine = engineFor(model);
  if (engine == "codex-cli") {
    auto h = hooks();
    return h.codexLevels ? h.codexLevels(model) : CatalogLevels{};
  }
  if (!engine.empty()) return {};
  auto cfg = config();
  // Saved levels answer without touching the cache or the network. When none are saved, even the
  // configured model is looked up in the catalog.
  if (equalFoldASCII(model, cfg->anthropicModel) && !cfg->reasoningLevels.empty()) {
    return {cfg->reasoningLevels, cfg->reasoningDefault};
  }
  if (auto ref = findEntry(model)) return catalogReasoningLevels(*ref.entry);
  return {};
}

CatalogLevels catalogReasoningLevels(const json& entry) {
  CatalogLevels out;
  json candidates = candidateLevels(entry, out.defaultLevel);
  // Runs after candidateLevels, so a default stated beside the list outranks these entry-wide
  // members.
  noteDefault(out.defaultLevel, entry, {"default_reasoning_effort", "default_thinking_level"});
  if (candidates.is_array()) {
    for (const auto& el : candidates) {
      ReasoningLevelConfig level;
      if (el.is_string()) {
        level.id = el.get<std::string>();
      } else if (el.is_object()) {
        // An object is named by "id", or by "name" when that is missing, empty or not text. The
        // label falls back from "label" to "title" in the same way.
        level.id = std::string(nonEmptyText(catalogMember(el, "id")));
        if (level.id.empty()) level.id = std::string(nonEmptyText(catalogMember(el, "name")));
        level.label = std::string(nonEmptyText(catalogMember(el, "label")));
        if (level.label.empty()) level.label = std::string(nonEmptyText(catalogMember(el, "title")));
        if (const json* d = catalogMember(el, "default"); d != nullptr && d->is_boolean()) level.isDefault = *d;
      }
      // An empty id names no level a request could send.
      if (level.id.empty()) continue;
      out.levels.push_back(std::move(level));
    }
  }
  for (const auto& l : out.levels) {
    // A level marked as default overrides the default found so far, and the last marked one wins.
    // With "low" as default and "high" marked, the result is "high", and the next loop clears or
    // sets the flags to match.
    if (l.isDefault) out.defaultLevel = l.id;
  }
  for (auto& l : out.levels) l.isDefault = l.id == out.defaultLevel;
  return out;
}

ReasoningHint reasoningHint(std::string_view provider, std::string_view model, const json* entry) {
  if (entry != nullptr) {
    // A declared level list is the strongest evidence. Next comes the entry's parameter list,
    // which answers yes or no by itself. Only an entry with neither, or no entry at all, falls
    // through to the provider and name rules.
    if (!catalogReasoningLevels(*entry).levels.empty()) return {true, true};
    if (const json* params = catalogMember(*entry, "supported_parameters");
        params != nullptr && params->is_array()) {
      for (const auto& p : *params) {
        if (p == "reasoning" || p == "reasoning_effort" || p == "include_reasoning") return {true, true};
      }
      return {false, true};
    }
  }
  std::string m = toLowerASCII(model);
  if (provider == "openai") {
    bool on = m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4") || m.starts_with("gpt-5");
    return {on, true};
  }
  if (provider == "anthropic") return {m.starts_with("claude"), true};
  return {false, false};
}

std::optional<int> catalogEntryContextLength(const json& entry) {
  for (auto k : kLengthMembers) {
    const json* v = catalogMember(entry, k);
    // The first positive member decides. {"context_length": 0, "context_window": 8192} gives 8192,
    // but a first value of 3000000000 exceeds int and gives none, without a look at the later
    // members.
    if (v != nullptr && positiveNumber(*v)) return wholeTokens(*v);
  }
  return std::nullopt;
}

std::optional<int> catalogCtxLenFor(std::string_view model) {
  auto cfg = config();
  if (equalFoldASCII(model, cfg->anthropicModel) && cfg->catalogContextLength > 0) {
    return cfg->catalogContextLength;
  }
  if (auto ref = findEntry(model)) return catalogEntryContextLength(*ref.entry);
  return std::nullopt;
}

std::string contextWindowSource(std::string_view model) {
  // The checks run from most to least specific, and each return ends the search, so their order is
  // part of the result.
  if (engineFor(model) == "codex-cli") return "engine";
  auto cfg = config();
  bool configured = equalFoldASCII(model, cfg->anthropicModel);
  if (model == "kimi-cli" || model.starts_with("kimi-code/")) {
    // An explicit window counts only for the configured model. For other Kimi names the engine's
    // own size comes next.
    if (cfg->contextWindow > 0 && configured) return "override";
    if (kimiCatalogContextSize(model) > 0) return "engine";
    return "known";
  }
  if (model == "claudecli" || model.starts_with("claudecli/")) return "known";
  if (cfg->contextWindow == 0 && cfg->catalogContextLength > 0 && configured) return "catalog";
  if (cfg->contextWindow > 0 && configured) return "override";
  // Reached when the configuration gave no answer. It may wait for a catalog fetch, so this
  // function is not always a quick read.
  if (catalogCtxLenFor(model)) return "catalog";
  std::string m = toLowerASCII(model);
  for (std::string_view p : {"claude-", "gpt-4.1", "o1-", "o3-", "o4-", "gpt-5", "gpt-4"}) {
    if (m.starts_with(p)) return "known";
  }
  return "default";
}

void setCatalogEngineHooks(CatalogEngineHooks h) {
  std::lock_guard lk(hooksLock());
  hooksSlot() = std::move(h);
}

std::string catalogEngineForModel(std::string_view model) { return engineFor(model); }

int kimiCatalogContextSize(std::string_view model) {
  auto h = hooks();
  return h.kimiContextSize ? h.kimiContextSize(model) : 0;
}

nlohmann::json reasoningLevelsJSON(const std::vector<ReasoningLevelConfig>& levels) {
  // Gives a JSON null instead of an empty array, so a reader can tell "no levels" without
  // counting.
  if (levels.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : levels) {
    nlohmann::json one = {{"id", l.id}};
    if (!l.label.empty()) one["label"] = l.label;
    if (l.isDefault) one["default"] = true;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace kelto
