// The instance prefix, the waiting-job condition and the capacity of a project process.
#include "processes/process_claims.hpp"

#include "base/crypto.hpp"
#include "work/work_record.hpp"

namespace kelto {

const std::string& processInstancePrefix() {
  static const std::string* prefix = new std::string(uuidV4() + ":");
  return *prefix;
}

const std::string& processWaitingCondition() {
  // The prefix is a UUID of our own, so it goes into the text as it is.
  static const std::string* sql = new std::string(
      "(r.turn_owner NOT LIKE '" + processInstancePrefix() +
      "%' AND EXISTS(SELECT 1 FROM agent_work w WHERE w.session_key=r.session_key AND w.status='waiting_children'))");
  return *sql;
}

Result<ProcessCapacity> processCapacity(WorkQuery& q, std::string_view processID) {
  static const std::string* sql = new std::string(
      "SELECT COUNT(*), CAST(COALESCE(SUM(CASE WHEN " + processWaitingCondition() +
      " THEN 0 ELSE 1 END),0) AS INTEGER) FROM process_runs r "
      "WHERE r.process_id=? AND r.state IN ('accepted','starting','running')");
  ProcessCapacity c;
  TRY(q.queryRow(*sql, dbArgs(processID), c.live, c.executing));
  return c;
}

}  // namespace kelto
