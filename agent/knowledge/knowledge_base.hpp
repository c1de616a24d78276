// The project knowledge store on PostgreSQL: its schema, the scoped transaction every knowledge
// action runs in, and versioned pages with revisions and conflict refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class DBDriverConn;

// ---- Records ----

struct KBSource {
  std::string reference{};
  std::string date{};
  bool operator==(const KBSource&) const = default;
};

struct KBLink {
  std::string id{};
  std::string relation{};
};

struct KBAttachment {
  std::string id{};
  std::string name{};
  std::string mime{};
  std::int64_t size = 0;
  std::string description{};
  std::string text{};
  std::string sha256{};
};

struct KBPage {
  std::string id{};
  std::string project{};
  std::int64_t version = 0;
  std::string kind{};
  std::string key{};
  std::string title{};
  std::string content{};
  std::string status{};
  std::vector<KBSource> sources{};
  std::vector<KBLink> links{};
  std::vector<KBAttachment> attachments{};
  std::string updatedAt{};
};

[[nodiscard]] nlohmann::ordered_json kbPageJSON(const KBPage& page);
[[nodiscard]] Result<KBPage> kbPageFromJSON(std::string_view text);

// One knowledge base assigned to a project.
struct KBProjectGrant {
  std::string id{};      // kb_id
  std::string access{};  // "read" or "write"
  bool operator==(const KBProjectGrant&) const = default;
};

// One knowledge request: every key may be left out. The configuration keys are optional, since
// a key that is absent (or null) says something else than an empty value.
struct KBRequest {
  std::string id{};
  std::int64_t expectedVersion = 0;
  std::string kind{};
  std::string key{};
  std::string title{};
  std::string content{};
  std::string status{};
  std::string source{};
  std::string sourceDate{};
  std::string reason{};
  std::string kbID{};
  std::string expectedProject{};
  std::string expectedKB{};
  std::int64_t expectedBinding = 0;
  std::string query{};
  int limit = 0;
  int offset = 0;
  std::int64_t version = 0;
  std::string targetID{};
  std::int64_t targetVersion = 0;
  std::string resolution{};
  std::string relation{};
  bool remove = false;
  std::string path{};
  std::string description{};
  std::string attachmentID{};
  std::optional<std::vector<KBProjectGrant>> kbBindings{};
  std::optional<std::string> defaultKB{};
  std::optional<bool> enabled{};
  std::optional<std::string> sharedProject{};
  std::optional<std::string> sharedAccess{};
};

// Decodes a JSON object into a request, refusing keys it does not have (unless told to ignore
// them) and values of the wrong type with the JSON reader's texts.
enum class KBUnknownKeys { kRefuse, kIgnore };
[[nodiscard]] Result<KBRequest> decodeKBRequest(std::string_view text,
                                                KBUnknownKeys unknown = KBUnknownKeys::kRefuse);

// The resolved scope of a knowledge action.
struct KBScope {
  std::string project{};
  std::string kb{};
  std::int64_t version = 0;
  std::string access{};  // "read" or "write"
};

// A page already holding the content or key of the one being written.
struct KBConflict {
  KBPage existing{};
  std::string message{};
  std::string text() const;
};

// The scope a turn was pinned to when it started; a turn whose scope moved since fails instead
// of switching. Carried by the context; absent outside turns.
struct KBStorageBinding {
  std::string session{};
  std::string kind{};  // "project" for project conversations
  std::string id{};
  std::optional<Error> err{};
};
struct KBBinding {
  std::string session{};
  KBScope scope{};
  std::optional<Error> err{};
};
[[nodiscard]] Context withKBStorageBinding(const Context& ctx, KBStorageBinding binding);
[[nodiscard]] Context withKBBinding(const Context& ctx, KBBinding binding);
// The knowledge binding ctx carries, or null.
[[nodiscard]] const KBBinding* kbBindingOf(const Context& ctx);

// ---- Errors shared by the knowledge actions (compared with errorIs) ----

const Error& errKBPageChanged();
const Error& errKBStorageScopeChanged();
const Error& errKBAssociationChanged();
const Error& errKBNotAssigned();
const Error& errKBReadOnly();
const Error& errKBMCPDenied();
const Error& errKBMCPKeyInvalid();
const Error& errKBMCPDisabled();

// ---- Schema and scoped transactions ----

inline constexpr std::int64_t kKBSchemaLock = 734915;
inline constexpr std::int64_t kKBLock = 734916;

// The two schema texts with every "halfvec" qualified by the quoted vector schema.
[[nodiscard]] std::string kbMainSchemaText(std::string_view vectorSchema);
[[nodiscard]] std::string kbMCPSchemaText();
// The tables of the main text that need no vector type (for servers without the extension).
[[nodiscard]] std::string kbPlainSchemaText();

// Makes sure the knowledge tables exist on the current pool; prepared once per pool.
[[nodiscard]] Status ensureKB(const Context& ctx);

enum class KBAccessNeed { kAny, kEnabled };
enum class KBLockMode { kShared, kExclusive };

// The callback of a scoped transaction: the open transaction's connection and the scope.
using KBTxFn = std::function<Status(DBDriverConn& tx, const KBScope& scope)>;

// Runs fn in one transaction whose knowledge scope has been resolved and checked; commits
// when fn succeeds, rolls back on every other path.
[[nodiscard]] Status kbScopedTransaction(const Context& ctx, const std::string& session, KBAccessNeed need,
                                         KBLockMode lock, const KBTxFn& fn, const KBRequest& req);

// ---- Utilities ----

// Now in UTC as RFC 3339 with up to nine fractional digits.
[[nodiscard]] std::string kbNow();
// NFKC, lower case, white-space fields joined by single spaces.
[[nodiscard]] std::string kbNormalize(std::string_view text);
[[nodiscard]] std::string kbHash(std::string_view kind, std::string_view key, std::string_view content);

// ---- Pages ----

[[nodiscard]] std::string kbBody(const KBPage& page);
[[nodiscard]] Status kbValidate(const KBPage& page);
// version <= 0 reads the current page, a positive one that revision.
[[nodiscard]] Result<KBPage> kbRead(const Context& ctx, DBDriverConn& tx, std::string_view kb, std::string_view id,
                                    std::int64_t version);
// Writes the page as its next version (status, version and updated_at change in place).
[[nodiscard]] Status kbPersist(const Context& ctx, DBDriverConn& tx, KBPage& page, std::string_view actor,
                               std::string_view reason);

struct KBSaveResult {
  KBPage page{};
  bool duplicate = false;
};
// Creates (no id) or updates (id and expected version) a page from a request.
[[nodiscard]] Result<KBSaveResult> kbSave(const Context& ctx, DBDriverConn& tx, std::string_view kb,
                                          std::string_view actor, const KBRequest& req);

// ---- Operations ----

// What a knowledge action answers: named JSON values, with the page it answers kept as a record
// so that each caller can present it its own way.
struct KBResult {
  std::map<std::string, nlohmann::ordered_json> values{};
  std::optional<KBPage> page{};
  // One object with sorted keys; the page under "page".
  [[nodiscard]] nlohmann::ordered_json toJSON() const;
};

// JSON text with "<", ">" and "&" escaped inside strings; never fails.
[[nodiscard]] std::string mustKBJSON(const nlohmann::ordered_json& value);
[[nodiscard]] std::string mustKBJSON(const KBResult& result);

// Who asks: the user (the web UI) may configure access and works without agent access enabled
// for reading; the agent's tools may not.
enum class KBCaller { kUser, kAgent };

// Runs one knowledge action (status, configure, catalog, list, search, get, open, history, save,
// import, attach, detach, link, resolve, archive, restore, reindex) for the conversation's
// project; fileName and fileBytes are the document of an import or attach.
[[nodiscard]] Result<KBResult> kbOperation(const Context& ctx, const std::string& session, std::string_view action,
                                           KBCaller caller, std::string_view fileName, std::string_view fileBytes,
                                           KBRequest req);

}  // namespace kelto
