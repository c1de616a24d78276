// /compact and /ui/api/compact: a person's request to compact one conversation now.
#include <limits>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "turns/chat_routes.hpp"
#include "turns/history_compaction.hpp"

namespace kelto {
namespace {

// Answers a request to compact one conversation, from a general path and from the web page under
// /ui/. decodeCompactRequest reduces the body to a session and a count of recent messages to keep,
// handleCompact passes these to smartCompactHistory, and each outcome is mapped to an HTTP status
// and a JSON body.
constexpr std::size_t kCompactBodyLimit = 4096;
constexpr std::string_view kInvalidKey = "A valid session_key is required";

struct CompactRequest {
  std::string session;
  std::int64_t keep = 0;
};

// Every failure, from an unreadable body to a keep_recent of the wrong type, ends as nullopt, so
// the client sees the same 400 for all of them.
std::optional<CompactRequest> decodeCompactRequest(http::Request& r) {
  auto body = r.readBody(kCompactBodyLimit);
  if (!body) return std::nullopt;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  CompactRequest out;
  auto key = j->find("session_key");
  if (key == j->end() || !key->is_string()) return std::nullopt;
  out.session = std::string(trimSpace(key->get_ref<const std::string&>()));
  if (out.session.empty()) return std::nullopt;
  // A missing or null keep_recent leaves keep at 0. A fraction such as 2.0 is refused, because
  // JSON stores it as a float.
  if (auto keep = j->find("keep_recent"); keep != j->end() && !keep->is_null()) {
    if (!keep->is_number_integer()) return std::nullopt;
    // A negative count takes the default.
    out.keep = keep->is_number_unsigned()
                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                         keep->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                   : std::max<std::int64_t>(keep->get<std::int64_t>(), 0);
  }
  return out;
}

}  // namespace

void handleCompact(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  const bool ui = r.path.starts_with("/ui/");
  // Only the web page's path has this check. The content type is matched by its start, so
  // "application/json; charset=utf-8" passes.
  if (ui && (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))) {
    return jsonError(w, 403, "same-origin JSON request required");
  }
  const auto req = decodeCompactRequest(r);
  if (!req) return jsonError(w, 400, kInvalidKey);
  auto result = smartCompactHistory(r.ctx(), req->session, req->keep, true);
  if (!result) {
    const Error& err = result.error();
    if (errorIs(err, errDeadlineExceeded())) {
      KLOG("[compact] session={} timed out", quote(req->session));
      return jsonError(w, 408,
                       sessionCLIEngine(req->session) == "codex-cli"
                           ? "Native context compaction timed out; completion could not be confirmed. "
                             "Conversation messages were kept"
                           : "Context compaction timed out; the original history and CLI session were kept");
    }
    // Nothing left to compact is a normal outcome, so it must be caught before the general 409
    // below.
    if (errorIs(err, errAlreadyCompact())) {
      return jsonResponse(w, 200,
                          nlohmann::ordered_json{{"session_key", req->session}, {"compacted", 0}, {"unchanged", true}});
    }
    return jsonError(w, 409, err.text());
  }
  nlohmann::ordered_json out{{"session_key", req->session}};
  // Named: iterating items() of a temporary would outlive the temporary.
  const nlohmann::ordered_json counts = toJSON(*result);
  for (const auto& [key, value] : counts.items()) out[key] = value;
  // Set after the counts, so it replaces any summary they contain. The web page gets only the
  // receipt line unless the engine compacted natively; the other path gets the stored summary.
  out["summary"] = ui && !result->native ? std::string(kReceiptHead) : result->summary;
  jsonResponse(w, 200, out);
}

}  // namespace kelto
