// The process-wide tool catalogue generation.
#include "core/tool_catalog_generation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <ranges>
#include <utility>

#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/db/sql_tokens.hpp"
#include "core/statement_answers.hpp"

namespace kelto {
namespace {
std::atomic<std::int64_t> gGeneration{0};

// Tool permissions, projects and their policy, template locks, mail accounts and their project
// grants, the knowledge base's project bindings and the lock. The conversation's own preferences
// live in session_meta, which every turn writes; their cache raises the generation instead.
constexpr std::array<std::string_view, 15> kCatalogueTables = {
    "permissions",
    "projects",
    "session_template_locks",
    "session_templates",
    "gmail_accounts",
    "gmail_project_accounts",
    "gmail_settings",
    "google_project_access",
    "merrowel_accounts",
    "merrowel_project_accounts",
    "kb_projects",
    "kb_project_bindings",
    "kb_mcp_settings",
    "agent_lock_state",
    "agent_lock_channels",
};

constexpr auto kShortestCatalogueTable =
    std::ranges::min(kCatalogueTables | std::views::transform(&std::string_view::size));
constexpr auto kLongestCatalogueTable =
    std::ranges::max(kCatalogueTables | std::views::transform(&std::string_view::size));

bool catalogueTable(std::string_view word) {
  // Most words of a statement are keywords and columns of another length: schema scripts pass
  // here word by word.
  if (word.size() < kShortestCatalogueTable || word.size() > kLongestCatalogueTable) return false;
  const char first = toLowerASCII(word[0]);
  return std::ranges::any_of(kCatalogueTables, [&](std::string_view t) {
    return t.size() == word.size() && t[0] == first && equalFoldASCII(word, t);
  });
}

bool scanForCatalogueWrite(std::string_view sql) {
  if (readOnlySQL(sql)) return false;
  SQLScanner scanner(sql);
  SQLTokenView t;
  while (scanner.next(t)) {
    if (!t.quoted && catalogueTable(t.text)) return true;
  }
  return false;
}

}  // namespace

std::int64_t toolCatalogGeneration() { return gGeneration.load(); }

void bumpToolCatalogGeneration() { gGeneration.fetch_add(1); }

bool changesToolCatalogueInput(std::string_view sql) {
  return keptStatementAnswer<scanForCatalogueWrite>(sql);
}

void CatalogueWriteWatch::statement(std::string_view sql, bool inTransaction) {
  // A transaction a script began and ended has no commit() call of its own.
  if (!inTransaction && std::exchange(pending_, false)) bumpToolCatalogGeneration();
  if (!changesToolCatalogueInput(sql)) return;
  if (inTransaction) {
    pending_ = true;
  } else {
    bumpToolCatalogGeneration();
  }
}

void CatalogueWriteWatch::ended(bool committed) {
  if (pending_ && committed) bumpToolCatalogGeneration();
  pending_ = false;
}

}  // namespace kelto
