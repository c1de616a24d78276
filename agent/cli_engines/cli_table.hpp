// The managed coding CLIs: their table, paths, lifecycle lock, recovery marker and account generation.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// One managed CLI.
struct LocalCLISpec {
  std::string ID;       // the key of its lock, folders, status and profiles; also its engine name
  std::string Name;     // display name
  std::string Binary;   // the executable's file name
  std::string Package;  // the npm package that provides it
  std::string HomeEnv;  // variable that moves its configuration folder; empty when it has none
  std::string HomeDir;  // its configuration folder inside the user's home folder
  std::string Login;    // arguments of its own sign-in command; empty when it signs in interactively
  std::string Docs;     // the maker's public sign-in instructions
};

// The four managed CLIs, in the order the status listing shows them.
const std::vector<LocalCLISpec>& localCLISpecs();
// The row of id; nullptr when id is not a managed CLI.
const LocalCLISpec* findLocalCLISpec(std::string_view id);

// A reader/writer lock that is only ever tried, never waited for. Unlike std::shared_mutex either
// side may be released from another thread than the one that took it: a management job takes the
// exclusive side in its request handler and drops it when its background work ends, and a CLI run
// may end on a reader thread. The member names are the standard ones, so std::unique_lock and
// std::shared_lock work with std::try_to_lock.
class CLILifecycleLock {
 public:
  [[nodiscard]] bool try_lock();
  void unlock();
  [[nodiscard]] bool try_lock_shared();
  void unlock_shared();
  // Whether either side is held now: what a try of the exclusive side would find, without taking
  // it (a status read must never make a management request fail for a moment).
  [[nodiscard]] bool held() const { return state_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<int> state_{0};  // 0 free, n > 0 shared holders, -1 held exclusively
};

// The lock of a CLI id: one per id text, made on first request and kept for the life of the process.
CLILifecycleLock& cliLifecycleLock(std::string_view id);

// Releases the shared side of a CLI's lock once: on the first call, or on destruction when it was
// never called. Move-only; calling it again does nothing.
class CLIUseRelease {
 public:
  CLIUseRelease() = default;
  explicit CLIUseRelease(CLILifecycleLock& lock) : lock_(&lock) {}
  CLIUseRelease(CLIUseRelease&& other) noexcept : lock_(other.lock_.exchange(nullptr)) {}
  CLIUseRelease& operator=(CLIUseRelease&& other) noexcept;
  CLIUseRelease(const CLIUseRelease&) = delete;
  CLIUseRelease& operator=(const CLIUseRelease&) = delete;
  ~CLIUseRelease() { (*this)(); }

  void operator()();

 private:
  std::atomic<CLILifecycleLock*> lock_{nullptr};
};

// Takes the shared side of id's lock for a CLI run, without waiting. Fails with the "being managed"
// text while a management job holds the exclusive side, and with cliProfilePending's error (the lock
// then released again) while an account switch is unfinished or its marker cannot be read.
[[nodiscard]] Result<CLIUseRelease> acquireCLIUse(std::string_view id);

// <data>/cli-tools/<id>/current/bin/<Binary> when id is a managed CLI and that path is a regular file
// with an execute bit, following symbolic links; otherwise "".
std::string cliManagedBinary(std::string_view id);

// The CLI's configuration folder: the row's HomeEnv variable when it names one that is set and
// non-empty (unchanged), otherwise the user's home folder joined with HomeDir.
std::string cliHome(const LocalCLISpec& spec);

// PATH for a CLI child: the executable's folder, npm's folder when npm is found (cliFindNPM), then the
// agent's own PATH, joined with ":".
std::string cliRuntimePath(std::string_view exe);

// The account the agent runs as: $USER when non-empty, else the system's name for the effective
// user, else "".
std::string cliOSUser();

// A process-wide operation that tests replace (the runner, the npm lookup and the like); every caller
// goes through it. Empty means the real operation.
template <class Fn>
class ReplaceableCLIOperation {
 public:
  Fn get() const {
    std::lock_guard lk(mu_);
    return fn_;
  }
  Fn set(Fn fn) {
    std::lock_guard lk(mu_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

// npm's path or "". Goes through the replaceable lookup (defaultCLIFindNPM unless a test set one).
std::string cliFindNPM();
// The real lookup: the first "npm" on PATH, then the usual install places, then the nvm versions
// under the home folder in lexical order; the first that exists and is not a folder.
std::string defaultCLIFindNPM();
using CLIFindNPMFunc = std::function<std::string()>;
// Replaces the lookup every caller uses and returns the previous one; an empty function puts the
// real one back.
CLIFindNPMFunc setCLIFindNPMForTesting(CLIFindNPMFunc fn);

// <data>/cli-profiles/<id>/switch-pending: present while an account switch has not completed.
std::string cliPendingPath(std::string_view id);
// <data>/cli-profiles/<id>/account-generation.
std::string cliGenerationPath(std::string_view id);

// Reads one of the small per-CLI files (marker, generation): never through a symbolic link, only a
// regular file (a FIFO never blocks the read), at most 100 bytes (a larger file, or one that grows
// past that while read, fails). A missing file fails with an error that satisfies isNotExist.
[[nodiscard]] Result<std::string> readCLISmallFile(const std::string& path);

// No error when id has no pending-switch marker; otherwise the text that refuses CLI runs: the
// interrupted switch naming the archive to restore, or "Could not inspect CLI account recovery
// state: ..." when the marker cannot be read (a link, a folder, a FIFO, more than 100 bytes).
[[nodiscard]] Status cliProfilePending(std::string_view id);

// The account generation of id, unchanged; "" when id is not a managed CLI or the file is missing or
// unreadable (before the first account switch there is none).
std::string cliAccountGeneration(std::string_view id);

}  // namespace kelto
