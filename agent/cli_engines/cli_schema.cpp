// Schema functions and one-time imports of the coding-CLI engines: placeholders that create nothing until the
// subsystem is built.
#include "cli_engines/cli_schema.hpp"

namespace kelto {

void initClaudeCodeUsageSchema(Database&) {}
Status migrateLegacyKimiSessions() { return {}; }

}  // namespace kelto
