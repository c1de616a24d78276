#include "core/activity_stamps.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

namespace kelto {
namespace {

struct ActivityStamps {
  std::mutex mu;
  std::weak_ptr<Database> db;  // kept weak: a database opened later at the same address is another
  std::int64_t second = 0;
  std::set<std::string, std::less<>> sessions;
  std::weak_ptr<Database> withAnswers;

  bool sameLocked(const std::shared_ptr<Database>& on, std::int64_t now) const {
    return second == now && !db.owner_before(on) && !on.owner_before(db);
  }
};

ActivityStamps& activityStamps() {
  static auto* stamps = new ActivityStamps;
  return *stamps;
}

}  // namespace

std::int64_t activityStampSecond() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

bool activityStampDue(const std::shared_ptr<Database>& db, std::int64_t second, std::string_view session) {
  ActivityStamps& s = activityStamps();
  std::lock_guard lk(s.mu);
  if (!s.sameLocked(db, second)) {
    // A new second or another database: the stamps before it are forgotten.
    s.sessions.clear();
    s.db = db;
    s.second = second;
    return true;
  }
  return !s.sessions.contains(session);
}

void noteActivityStamped(const std::shared_ptr<Database>& db, std::int64_t second, std::string_view session) {
  ActivityStamps& s = activityStamps();
  std::lock_guard lk(s.mu);
  if (s.sameLocked(db, second)) s.sessions.emplace(session);
}

void stampActivityWithAnswers(const std::shared_ptr<Database>& db) {
  ActivityStamps& s = activityStamps();
  std::lock_guard lk(s.mu);
  s.withAnswers = db;
}

bool activityStampedWithAnswers(const std::shared_ptr<Database>& db) {
  ActivityStamps& s = activityStamps();
  std::lock_guard lk(s.mu);
  return db && !s.withAnswers.owner_before(db) && !db.owner_before(s.withAnswers) && !s.withAnswers.expired();
}

}  // namespace kelto
