/*
 * Remembers which conversations had their activity stamp written in the current second, for one
 * database at a time, so that a repeated write can be skipped. A caller reads the second, asks
 * whether the stamp is due, writes it, and after the commit notes it with that same second. The
 * question is what moves the shared state to a new second or database; a note for any other pair
 * is ignored. A separate weak pointer marks the database whose answers carry the stamp themselves.
 * One mutex guards all of it.
 */
#include "core/activity_stamps.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

namespace kelto {
namespace {

// Compares ownership instead of addresses, which also works once the weak side has expired. Two
// empty pointers count as the same, hence the extra null check in activityStampedWithAnswers.
bool sameDatabase(const std::weak_ptr<Database>& a, const std::shared_ptr<Database>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

struct ActivityStamps {
  std::mutex mu;
  std::weak_ptr<Database> db;  // kept weak: a database opened later at the same address is another
  std::int64_t second = 0;
  std::set<std::string, std::less<>> sessions;
  std::weak_ptr<Database> withAnswers;

  bool sameLocked(const std::shared_ptr<Database>& on, std::int64_t now) const {
    return second == now && sameDatabase(db, on);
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
  // If another thread has moved the state on meanwhile, the note is lost, which costs at most one
  // repeated write.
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
  return db && sameDatabase(s.withAnswers, db) && !s.withAnswers.expired();
}

}  // namespace kelto
