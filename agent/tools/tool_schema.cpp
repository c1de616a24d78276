// Schema functions of the tool framework.
#include "tools/tool_schema.hpp"

#include "base/log.hpp"
#include "core/db/database.hpp"

namespace kelto {

void initWebSearchSchema(Database& db) {
  auto made = db.exec(Context::background(),
                      "CREATE TABLE IF NOT EXISTS web_search_logs (\n"
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      " provider TEXT NOT NULL,\n"
                      " query TEXT NOT NULL,\n"
                      " result_count INTEGER DEFAULT 0,\n"
                      " latency_ms INTEGER DEFAULT 0,\n"
                      " status TEXT NOT NULL DEFAULT 'ok',\n"
                      " error_message TEXT,\n"
                      " created_at DATETIME DEFAULT (datetime('now'))\n"
                      " ); CREATE INDEX IF NOT EXISTS idx_websearch_created ON web_search_logs(created_at);");
  if (!made) KLOG("[web_search] schema init failed: {}", made.error().text());
}

}  // namespace kelto
