// The web UI's work route: every plan of a conversation or project as the page shows it, and the
// user's controls over a plan (pause, cancel, reviewed resume, reset, hide and show).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "work/work_record.hpp"

namespace kelto {

inline constexpr std::size_t kWorkRouteBodyLimit = 8192;
// Plans per page of the listing.
inline constexpr int kWorkPageSize = 50;

// One plan as the page receives it: the plan snapshot followed by what the page adds.
struct WorkUIRecord {
  DurableWork work{};
  std::string sessionTitle{};
  std::map<std::string, std::int64_t> counts{};
  std::string activity{};
  std::vector<std::int64_t> unknownExecutions{};
  std::string reviewToken{};
  bool restricted = false;
  bool progressHidden = false;
  bool turnRunning = false;
  bool planReset = false;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const WorkUIRecord& r);

// Hides a template conversation's instructions (restricted), else masks secrets and Vault values
// in every text the plan shows.
void redactWorkUI(WorkUIRecord& r);

// Marks a control error that came from storage rather than from a refusal; the route answers 500.
struct WorkStorageFault {};

// Runs one control action; a refusal is an error whose text the user reads.
[[nodiscard]] Status controlDurableWork(const Context& ctx, const std::string& session, std::int64_t workID,
                                        std::string_view action, std::string_view reviewToken,
                                        std::string_view note);

// "/ui/api/work".
void uiHandleWork(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
