// Results of outside operations published for a waiting plan: validated, fingerprinted, redacted,
// sealed at rest; and the web UI route that publishes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "work/work_record.hpp"

namespace kelto {

class DBTx;

// At most this many undelivered results per conversation.
inline constexpr std::int64_t kWorkResultInboxLimit = 128;

// 1 to 128 characters: a letter or digit, then letters, digits, ".", "_", ":" or "-".
[[nodiscard]] bool workOperationIDValid(std::string_view id);
// Checks ids, status, summary and reference; payload and fingerprint are not looked at.
[[nodiscard]] Status validateWorkExternalResult(const WorkExternalResult& r);
// Validates, fingerprints the record as received, redacts and seals it. Runs before any transaction.
[[nodiscard]] Result<WorkExternalResult> prepareWorkExternalResult(std::string_view session,
                                                                   const WorkExternalResult& r);
// Stores a prepared result inside the caller's transaction; the caller commits.
[[nodiscard]] Status publishWorkExternalResult(const Context& ctx, DBTx& tx, std::string_view session,
                                               const WorkExternalResult& prepared);
// The opened results for the wake's operation ids, in their order; ids without one are skipped.
[[nodiscard]] Result<std::vector<WorkExternalResult>> workExternalResults(const Context& ctx,
                                                                          std::string_view session,
                                                                          const WorkWake& wake);
// The compact record as published: what the fingerprint covers.
[[nodiscard]] std::string workExternalResultText(const WorkExternalResult& r);

// POST /ui/api/work-results.
void uiHandleWorkResult(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
