// The base of the server-side memory features: the eligibility switch, the native PostgreSQL
// connection, the vector store's readiness, contextual embeddings, vector text and text parts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

struct pg_conn;

namespace kelto {

class DBDriverConn;
class Database;
struct Config;

inline constexpr size_t kContextVectorSize = 1024;
inline constexpr std::string_view kContextEmbedModel = "voyage-context-4";
inline constexpr std::string_view kContextEmbedPath = "/native/voyage/contextualizedembeddings";

// Standalone, Plimbo configured with a key, the agent pool open and on PostgreSQL (borrows a
// connection each time).
[[nodiscard]] bool contextMemoryEligible(const Context& ctx);
// A non-blank key and the Plimbo provider (or a coding CLI pointed at a Plimbo address).
[[nodiscard]] bool contextMemoryPlimboConfigured();
[[nodiscard]] bool contextMemoryPlimboConfigured(const Config& cfg);

// A native connection borrowed from the agent pool. Statements go through `conn` as written:
// "$n" placeholders, unnamed, several statements at once only without arguments, cancelled
// when their context ends. `handle` is the libpq connection under it.
struct NativePG {
  DBDriverConn& conn;
  pg_conn* handle;
};
using NativePGFn = std::function<Status(NativePG&)>;

// Runs fn on one native connection of the agent pool; the callback opens and ends its own
// transactions.
[[nodiscard]] Status contextMemoryPG(const Context& ctx, const NativePGFn& fn);
// The same on a given pool (tests, benchmarks).
[[nodiscard]] Status contextMemoryPGOn(const Context& ctx, Database& db, const NativePGFn& fn);

// No error when the vector store is usable; records the extension's schema for the pool.
[[nodiscard]] Status contextMemoryReady(const Context& ctx);
// The quoted schema of the vector extension for the current pool, or "public".
[[nodiscard]] std::string contextMemoryVectorSchema();
[[nodiscard]] std::string contextMemoryVectorSchema(const Database* db);

// Whether an extension version passes the 0.8 floor ("0.7.4" no, "0.8.0" and "1.0" yes).
[[nodiscard]] bool pgvectorVersionAccepted(std::string_view version);
// A name as a quoted SQL identifier: in double quotes, inner double quotes doubled.
[[nodiscard]] std::string quoteIdentifier(std::string_view name);

// A failed answer of the embeddings endpoint; attached as the error's detail.
struct ContextEmbeddingError {
  int status = 0;
  std::chrono::seconds retryAfter{0};
  std::string text() const;
};

// Retry-After as whole seconds or any of the three HTTP date forms, relative to now; 0 when
// neither, limited to 0..24 h.
[[nodiscard]] std::chrono::seconds parseRetryAfter(std::string_view value,
                                                   std::chrono::system_clock::time_point now);

// The endpoint: the origin of openai_compat_url with the contextual path.
[[nodiscard]] std::string contextEmbedURL();

// One vector of kContextVectorSize values per text, in order; the texts form one document.
// inputType is "document" or "query".
[[nodiscard]] Result<std::vector<std::vector<float>>> contextualEmbed(const Context& ctx, std::string_view key,
                                                                      const std::vector<std::string>& texts,
                                                                      std::string_view inputType);
// The answer body's checks alone (the 200 case), for the tests of bad answers.
[[nodiscard]] Result<std::vector<std::vector<float>>> decodeContextEmbeddings(std::string_view body,
                                                                              size_t texts);

// "[v1,v2,...]": each value the shortest text that reads back as the same float.
[[nodiscard]] std::string contextVector(const std::vector<float>& vec);
// Parts of at most 1800 bytes, cut after a late line feed or blank, never inside a character.
[[nodiscard]] std::vector<std::string> contextTextParts(std::string_view text);

}  // namespace kelto
