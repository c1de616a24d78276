// File watches: confined signatures, the watches of a wake and their poll.
#include "work/work_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "projects/project_store.hpp"
#include "session/workspace.hpp"

namespace kelto {
namespace {

constexpr size_t kMaxWatches = 8;
constexpr size_t kPathLimit = 512;
constexpr int kPollBatch = 64;
constexpr std::int64_t kPollEvery = 15;

// Closed on every way out; the signature needs no close error.
using Fd = std::unique_ptr<int, void (*)(int*)>;
Fd ownFd(int fd) {
  return Fd(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

bool fileReadAllowed(const Context& ctx, std::string_view session) {
  return isToolAllowed(ctx, "file_read") && sessionToolPolicy(session).allows("file_read");
}

}  // namespace

Result<std::string> workRelativePath(std::string_view path) { return sessionRelativePath(path); }

Result<std::string> workFileSignature(const std::string& dir, const std::string& rel) {
  Fd root = ownFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (*root < 0) return fail(osError("open", dir, errno));
  open_how how{};
  // O_PATH: a FIFO or device is looked at, never opened, so nothing can block here.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  Fd file = ownFd(static_cast<int>(::syscall(SYS_openat2, *root, rel.c_str(), &how, sizeof how)));
  if (*file < 0) {
    const int err = errno;
    if (err == ENOENT) return std::string("missing");
    if (err == EXDEV) return fail("path must be inside the working directory");
    return fail(osError("open", rel, err));
  }
  struct stat st {};
  if (::fstat(*file, &st) != 0) return fail(osError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return fail("watch a regular file within this conversation's workspace");
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}", static_cast<std::int64_t>(st.st_size), ns);
}

// GCC 12 at -O3 sees the string TRY takes out of its result as maybe uninitialized (a false
// -Wmaybe-uninitialized in the inlined comparison).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::vector<PreparedWorkFile>> prepareWorkFiles(const Context& ctx, std::string_view session,
                                                       const std::vector<WorkFileWatch>& watches) {
  if (watches.size() > kMaxWatches) return fail("watch at most 8 workspace files");
  std::vector<PreparedWorkFile> out;
  if (watches.empty()) return out;
  if (!fileReadAllowed(ctx, session)) return fail("file_read is disabled for this conversation");
  const std::string dir = TRY(sessionWorkspace(session));
  for (const WorkFileWatch& w : watches) {
    const std::string rel = TRY(workRelativePath(w.path));
    if (rel == "." || rel.size() > kPathLimit || (w.when != "exists" && w.when != "changed"))
      return fail("files require a relative path and when=exists or changed");
    for (const PreparedWorkFile& p : out) {
      if (p.watch.path == rel) return fail("duplicate watched file");
    }
    const std::string sig = TRY(workFileSignature(dir, rel));
    out.push_back({.watch = {.path = rel, .when = w.when, .ready = w.when == "exists" && sig != "missing"},
                   .workspace = dir,
                   .signature = sig});
  }
  return out;
}
#pragma GCC diagnostic pop

Status saveWorkFiles(const Context& ctx, DBTx& tx, std::int64_t workID, const std::vector<PreparedWorkFile>& files) {
  TRY(tx.exec(ctx, "DELETE FROM work_file_watches WHERE work_id=?", dbArgs(workID)));
  for (const PreparedWorkFile& f : files) {
    TRY(tx.exec(ctx,
                "INSERT INTO work_file_watches(work_id, path, condition, workspace, signature, ready) "
                "VALUES(?, ?, ?, ?, ?, ?)",
                dbArgs(workID, f.watch.path, f.watch.when, f.workspace, f.signature, f.watch.ready)));
  }
  return {};
}

void pollWorkFiles() {
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  struct Due {
    std::int64_t workID = 0;
    std::string session, path, condition, workspace, signature;
  };
  std::vector<Due> due;
  {
    auto rows = db->query(ctx,
                          "SELECT f.work_id, w.session_key, f.path, f.condition, f.workspace, f.signature FROM "
                          "work_file_watches f JOIN agent_work w ON w.id=f.work_id WHERE f.ready=0 AND "
                          "f.checked_at<=? AND w.status='waiting_children' AND NOT EXISTS(SELECT 1 FROM "
                          "session_meta m WHERE m.session_key=w.session_key AND m.archived<>0) "
                          "ORDER BY f.checked_at LIMIT ?",
                          dbArgs(workNow() - kPollEvery, kPollBatch));
    if (!rows) return;  // the next tick tries again
    while (rows->next()) {
      Due d;
      if (!rows->scan(d.workID, d.session, d.path, d.condition, d.workspace, d.signature)) return;
      due.push_back(std::move(d));
    }
    if (!rows->err()) return;
  }
  if (due.empty()) return;
  // One look per conversation and pass: its directory and its file_read permission.
  struct Access {
    Result<std::string> dir;
    bool allowed;
  };
  std::unordered_map<std::string, Access> access;
  struct Outcome {
    const Due* watch;
    std::string pause;  // a reason pauses the plan, else the watch is marked
    bool ready = false;
  };
  std::vector<Outcome> outcomes;
  for (const Due& d : due) {
    auto it = access.find(d.session);
    if (it == access.end())
      it = access.emplace(d.session, Access{sessionWorkspace(d.session), fileReadAllowed(ctx, d.session)}).first;
    const Access& a = it->second;
    if (!a.dir) continue;
    if (*a.dir != d.workspace || !a.allowed) {
      outcomes.push_back({&d, "File watch stopped: workspace or file permissions changed"});
      continue;
    }
    auto sig = workFileSignature(*a.dir, d.path);
    if (!sig) {
      outcomes.push_back({&d, "File watch could not inspect its workspace file; review before resuming"});
      continue;
    }
    outcomes.push_back({&d, "", d.condition == "exists" ? *sig != "missing" : *sig != d.signature});
  }
  // One commit for the pass, flushed with the next flushed commit: a mark lost to a power cut is
  // found again by the next pass, which compares the same signatures.
  auto tx = db->begin(ctx, {.durability = DBDurability::kDeferred});
  if (!tx) return;  // the next tick tries again
  const std::int64_t now = workNow();
  for (const Outcome& o : outcomes) {
    const Due& d = *o.watch;
    Result<DBExecResult> r =
        o.pause.empty()
            // Matched on the stored watch, so one that a new wake replaced meanwhile is left alone.
            ? tx->exec(ctx,
                       "UPDATE work_file_watches SET ready=?, checked_at=? WHERE work_id=? AND path=? AND "
                       "signature=? AND condition=? AND workspace=?",
                       dbArgs(o.ready, now, d.workID, d.path, d.signature, d.condition, d.workspace))
            : tx->exec(ctx,
                       "UPDATE agent_work SET status='paused', reason=?, updated_at=datetime('now') WHERE id=? AND "
                       "status='waiting_children'",
                       dbArgs(o.pause, d.workID));
    if (!r) return;  // rolled back; the next tick tries again
  }
  (void)tx->commit();  // a failed commit leaves the watches due for the next tick
}

}  // namespace kelto
