// Contextual memory access: eligibility, native connections, readiness and embeddings.
#include "knowledge/memory_context.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_driver.hpp"
#include "core/db/transfer.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Checks that contextual memory can be used, lends out native PostgreSQL connections, fetches
// embeddings from the Plimbo endpoint and prepares text and vectors for it and for SQL.
// contextMemoryReady tests eligibility, then the server and pgvector versions, and records the
// extension's schema per pool; contextMemoryVectorSchema reads that record and answers "public"
// until a check has succeeded. contextualEmbed posts a batch of texts as one document and hands
// the answer to decodeContextEmbeddings, which accepts it whole or not at all. The schema record
// is the state shared between calls, and a mutex guards it.
constexpr size_t kEmbedAnswerLimit = 8u << 20;
// The largest magnitude accepted for a vector component: 65504 passes, 65505 fails the whole
// answer.
constexpr double kHalfMax = 65504.0;
constexpr size_t kPartBytes = 1800;
// A line feed or blank counts as a cutting point only beyond this offset, so a break near the
// start of a window does not produce a tiny part.
constexpr size_t kPartMinCut = 900;

// Pool to the quoted schema of its vector extension; a replaced pool has no entry.
struct VectorSchemas {
  // Guards entries. The pools are held weakly, so remembering a schema does not keep a replaced
  // pool alive.
  std::mutex mu;
  std::vector<std::pair<std::weak_ptr<Database>, std::string>> entries;
};

VectorSchemas& vectorSchemas() {
  static VectorSchemas* s = new VectorSchemas();  // read by tasks that may outlive static teardown
  return *s;
}

// Entries of dead pools and any older entry of this pool go before the new one is added. The list
// therefore holds at most one entry per pool, and a repeated readiness check replaces the schema
// instead of leaving the old one to be found first.
void rememberVectorSchema(const std::shared_ptr<Database>& db, std::string quoted) {
  auto& s = vectorSchemas();
  std::lock_guard lk(s.mu);
  std::erase_if(s.entries, [&](const auto& e) { return e.first.expired() || e.first.lock() == db; });
  s.entries.emplace_back(db, std::move(quoted));
}

std::string memoryContextOriginOf(std::string_view url) {
  url = trimSpace(url);
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", hostStart);
  std::string origin(url.substr(0, end));
  if (scheme == std::string_view::npos) origin = "https://" + origin;
  return origin;
}

}  // namespace

bool contextMemoryPlimboConfigured() { return contextMemoryPlimboConfigured(*config()); }

bool contextMemoryPlimboConfigured(const Config& cfg) {
  if (trimSpace(cfg.openaiCompatKey).empty()) return false;
  const std::string provider = uiProvider(cfg);
  if (provider == "plimbo") return true;
  // For the two CLI providers the provider name says nothing about where the compatible key
  // belongs, so the address has to be a Plimbo one as well.
  return (provider == "claude-cli" || provider == "gemini-cli") && isPlimboURL(cfg.openaiCompatURL);
}

// Both configuration tests use one snapshot, so a change of settings in between cannot mix two
// configurations. The tests on settings come first, since the last one may need a connection.
bool contextMemoryEligible(const Context& ctx) {
  auto cfg = config();
  if (!cfg->standalone || !contextMemoryPlimboConfigured(*cfg)) return false;
  if (!databaseOpen()) return false;
  auto db = agentDB();
  return db && databaseIsPostgres(ctx, *db);
}

// The NativePG lives on the stack of this callback and refers to a borrowed connection, so fn must
// not keep it, or its handle, after returning. An error from fn becomes the result of the
// borrowing call.
Status contextMemoryPGOn(const Context& ctx, Database& db, const NativePGFn& fn) {
  return db.withDriverConnection(ctx, [&](DBDriverConn& conn) -> Status {
    if (dynamic_cast<PostgresDialect*>(db.connector().dialect()) == nullptr) return fail("PostgreSQL is required");
    pg_conn* handle = postgresNativeHandle(conn);
    if (handle == nullptr) return fail("native PostgreSQL connection unavailable");
    NativePG native{conn, handle};
    return fn(native);
  });
}

Status contextMemoryPG(const Context& ctx, const NativePGFn& fn) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  return contextMemoryPGOn(ctx, *db, fn);
}

bool pgvectorVersionAccepted(std::string_view version) {
  auto fields = split(version, ".");
  // Fields are compared as numbers, so "0.10.0" passes because 10 >= 8, where a text comparison
  // would refuse it. A missing field, or one with anything but a number in it, counts as 0:
  // "0.8beta" reads as 0 and 0 and is refused.
  auto field = [&](size_t i) -> int {
    if (i >= fields.size()) return 0;
    int v = 0;
    std::string_view f = fields[i];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    return ec == std::errc() && end == f.data() + f.size() ? v : 0;
  };
  return field(0) != 0 || field(1) >= 8;
}

// The name a"b becomes "a""b", so a quote within it cannot end the identifier early.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The checks go from cheap to specific and stop at the first failure, whose text is meant for the
// user. The schema is recorded only when each of them has passed, so a failed check leaves an
// earlier record as it was.
Status contextMemoryReady(const Context& ctx) {
  if (!contextMemoryEligible(ctx)) {
    return fail("This mode requires Plimbo with an API key and an active PostgreSQL database");
  }
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::string schema;
  TRY(contextMemoryPGOn(ctx, *db, [&](NativePG& pg) -> Status {
    // The cast matters: pgInt reads a text value as 0, which would fail the version test below.
    auto version = TRY(pgRow(ctx, pg.conn, "SELECT current_setting('server_version_num')::int"));
    if (!version || pgInt((*version)[0]) < 160000) return fail("PostgreSQL 16 or newer is required");
    auto ext = pgRow(ctx, pg.conn, "SELECT extversion FROM pg_extension WHERE extname='vector'");
    // A failed query and an empty result get the same answer here, the request to install the
    // extension.
    if (!ext || !*ext) return fail("Install pgvector 0.8 or newer in this database first (CREATE EXTENSION vector)");
    if (!pgvectorVersionAccepted(pgText((**ext)[0]))) return fail("pgvector 0.8 or newer is required");
    auto ns = TRY(pgRow(ctx, pg.conn,
                        "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid=e.extnamespace "
                        "WHERE e.extname='vector'"));
    if (!ns) return fail("Install pgvector 0.8 or newer in this database first (CREATE EXTENSION vector)");
    schema = pgText((*ns)[0]);
    return {};
  }));
  rememberVectorSchema(db, quoteIdentifier(schema));
  return {};
}

std::string contextMemoryVectorSchema() {
  auto db = agentDB();
  return contextMemoryVectorSchema(db.get());
}

// Locking the weak pointer before comparing addresses keeps a new pool that happens to reuse a
// dead pool's address from inheriting its schema. A null db matches no entry and gives "public".
// Recorded schemas are already quoted, so the result goes into SQL without further quoting.
std::string contextMemoryVectorSchema(const Database* db) {
  auto& s = vectorSchemas();
  std::lock_guard lk(s.mu);
  for (const auto& [pool, quoted] : s.entries) {
    if (auto held = pool.lock(); held && held.get() == db) return quoted;
  }
  return "public";
}

std::string ContextEmbeddingError::text() const {
  if (status == 401 || status == 403) {
    return fmt::format("Plimbo Voyage access denied (HTTP {}); check that the configured Plimbo key permits Voyage as-is",
                       status);
  }
  if (status == 429) return "Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background";
  return fmt::format("Plimbo Voyage returned HTTP {}", status);
}

// "120" gives 120 s, and "90000" gives 86400 s, the 24-hour ceiling. "-5" and "1.5" are not all
// digits, so they are tried as dates and give 0 when that fails.
std::chrono::seconds parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trimSpace(value);
  constexpr std::chrono::seconds kMax = 24h;
  if (value.empty()) return 0s;
  std::chrono::seconds wait{0};
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number is limited while still unsigned, before it becomes a signed count of seconds. One
    // too long for 64 bits is read as the ceiling, not as no wait.
    wait = ec == std::errc() ? std::chrono::seconds(std::min<std::uint64_t>(n, kMax.count())) : kMax;
  } else {
    auto at = parseHTTPDate(value);
    if (!at) return 0s;
    wait = std::chrono::duration_cast<std::chrono::seconds>(*at - now);
  }
  // A date already past gives a negative difference, which becomes 0 here.
  return std::clamp(wait, std::chrono::seconds(0), kMax);
}

std::string contextEmbedURL() { return memoryContextOriginOf(config()->openaiCompatURL) + std::string(kContextEmbedPath); }

// Expects one outer entry with index 0, holding one item per text. Items may come in any order,
// since each is stored at its own index: an item with index 2 fills out[2]. The first bad item
// fails the whole call, so a caller does not receive a partly filled list.
Result<std::vector<std::vector<float>>> decodeContextEmbeddings(std::string_view body, size_t texts) {
  using json = nlohmann::json;
  const Error invalid("Invalid contextual embedding response");
  const Error incomplete("Incomplete contextual embedding response");
  const Error indices("Invalid contextual embedding dimensions or indices");
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(invalid);
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return fail(invalid);
  for (const json& outer : *data) {
    if (!outer.is_object()) return fail(invalid);
  }
  if (data->size() != 1) return fail(incomplete);
  const json& outer = (*data)[0];
  auto outerIndex = outer.find("index");
  if (outerIndex == outer.end() || !outerIndex->is_number_integer() || outerIndex->get<std::int64_t>() != 0) {
    return fail(incomplete);
  }
  auto inner = outer.find("data");
  if (inner == outer.end() || !inner->is_array()) return fail(invalid);
  if (inner->size() != texts) return fail(incomplete);

  std::vector<std::vector<float>> out(texts);
  std::vector<bool> seen(texts, false);
  for (const json& item : *inner) {
    if (!item.is_object()) return fail(invalid);
    auto embedding = item.find("embedding");
    if (embedding == item.end() || !embedding->is_array()) return fail(invalid);
    auto index = item.find("index");
    if (index == item.end() || !index->is_number_integer()) return fail(indices);
    const auto at = index->get<std::int64_t>();
    // The item count already equals texts, so refusing indices that are out of range or repeated
    // is enough to ensure that each slot is filled by the end.
    if (at < 0 || static_cast<size_t>(at) >= texts || seen[static_cast<size_t>(at)]) return fail(indices);
    if (embedding->size() != kContextVectorSize) return fail(indices);
    std::vector<float> vec;
    vec.reserve(kContextVectorSize);
    bool nonZero = false;
    for (const json& v : *embedding) {
      if (!v.is_number()) return fail(invalid);
      const double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > kHalfMax) return fail("Invalid embedding value");
      nonZero = nonZero || d != 0;
      vec.push_back(static_cast<float>(d));
    }
    // An all-zero vector has no direction, so a cosine distance to it is undefined.
    if (!nonZero) return fail("Empty embedding vector");
    seen[static_cast<size_t>(at)] = true;
    out[static_cast<size_t>(at)] = std::move(vec);
  }
  return out;
}

Result<std::vector<std::vector<float>>> contextualEmbed(const Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& texts,
                                                        std::string_view inputType) {
  nlohmann::ordered_json body = {{"model", kContextEmbedModel},
                                 {"inputs", nlohmann::ordered_json::array({texts})},
                                 {"input_type", inputType},
                                 {"output_dimension", kContextVectorSize},
                                 {"output_dtype", "float"}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = contextEmbedURL();
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", "Kelto-Agent/3.1");
  req.headers.set("Authorization", "Bearer " + std::string(key));
  req.body = body.dump();
  req.options.timeout = 60s;
  req.options.followRedirects = false;  // a redirect is the answer itself
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) {
    // A cancelled or expired context is reported as itself, so that callers can tell it from an
    // unreachable service.
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    return fail("Could not reach Plimbo Voyage");  // the cause may name the address; not passed on
  }
  if (resp->status != 200) {
    if (resp->body) resp->body->close();
    // The status and the wait travel as the error's detail, so a caller can schedule a retry
    // without parsing the message.
    ContextEmbeddingError e{resp->status, parseRetryAfter(resp->headers.get("Retry-After"),
                                                          std::chrono::system_clock::now())};
    return fail(Error(e.text()).withDetail(e));
  }
  std::string text = resp->body ? resp->body->readUpTo(kEmbedAnswerLimit) : std::string();
  if (resp->body) resp->body->close();
  // Checked before decoding: a body cut short by cancellation would otherwise be reported as an
  // invalid response.
  if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
  return decodeContextEmbeddings(text, texts.size());
}

// Takes the shortest scientific form from to_chars and rewrites exponents from -4 to 5 in plain
// notation: 0.05 is "5e-02" and comes out as 0.05, while a million stays "1e+06". Moving the point
// leaves the digits alone, so the value still reads back exactly. An empty vector gives "[]".
std::string contextVector(const std::vector<float>& vec) {
  std::string out = "[";
  out.reserve(vec.size() * 12 + 2);
  char buf[64];
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i > 0) out += ',';
    const float v = vec[i];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    // Infinities and NaN have to leave here, because their text lacks the exponent that the
    // parsing below relies on.
    if (ec != std::errc() || !std::isfinite(v)) {
      out += sci;
      continue;
    }
    const size_t e = sci.find('e');
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so "e+03" is read from after the sign and
    // "e-02" from the sign itself.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (v == 0) {
      out += std::signbit(v) ? "-0" : "0";
      continue;
    }
    if (exp < -4 || exp >= 6) {
      out += sci;
      continue;
    }
    // Plain notation from the shortest digits.
    std::string_view mant = sci.substr(0, e);
    const bool neg = mant.front() == '-';
    if (neg) mant.remove_prefix(1);
    std::string digits;
    for (char c : mant) {
      if (c != '.') digits += c;
    }
    if (neg) out += '-';
    if (exp < 0) {
      out += "0.";
      // The first digit sits at place -exp after the point, so -exp - 1 zeros go before it: for
      // 0.05, exp is -2 and one zero is added.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // 1234.5 has digits "12345" and exp 3, so four digits go before the point. 100 has the
      // single digit "1" and exp 2, so two zeros are added and no point.
      const size_t intLen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
      } else {
        out.append(digits, 0, intLen);
        out += '.';
        out.append(digits, intLen);
      }
    }
  }
  out += ']';
  return out;
}

// Joining the parts gives the text back unchanged, since the line feed or blank at a cut stays
// with the part before it. Empty text gives no parts. Each round removes at least one byte, so the
// loop ends on malformed input too.
std::vector<std::string> contextTextParts(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const size_t window = std::min(text.size(), kPartBytes);
    size_t cut = window;
    // text[cut] is the first byte outside the window. If it continues a character, the cut moves
    // back to that character's start: one occupying bytes 1799 to 1801 moves the cut from 1800 to
    // 1799.
    if (text.size() > window) {
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = window;  // no character start: not UTF-8, cut where the window ends
      const std::string_view head = text.substr(0, cut);
      const size_t lf = head.rfind('\n');
      const size_t blank = head.find_last_of(" \t");
      // A line feed wins over a later blank: with a line feed at 1200 and a blank at 1790 the part
      // is 1201 bytes. At offset 900 exactly neither counts, and the cut stays at the end of the
      // window.
      if (lf != std::string_view::npos && lf > kPartMinCut) {
        cut = lf + 1;
      } else if (blank != std::string_view::npos && blank > kPartMinCut) {
        cut = blank + 1;
      }
    }
    parts.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return parts;
}

}  // namespace kelto
