// Which live jobs of a project process execute and which wait for their children: the instance
// prefix of this agent run's turn claims, the waiting-job condition and the capacity count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class WorkQuery;

// A new random UUID and ":", made once per agent run; every turn claim of this run starts with
// it, so claims an earlier run left behind never match.
[[nodiscard]] const std::string& processInstancePrefix();

// The SQL condition of a waiting job over run rows aliased r: not claimed by this run and its
// conversation's durable work waits for children.
[[nodiscard]] const std::string& processWaitingCondition();

struct ProcessCapacity {
  std::int64_t live = 0;       // runs accepted, starting or running
  std::int64_t executing = 0;  // live runs that are not waiting
};
// One query over the process's live runs, through the pool or an open transaction.
[[nodiscard]] Result<ProcessCapacity> processCapacity(WorkQuery& q, std::string_view processID);

}  // namespace kelto
