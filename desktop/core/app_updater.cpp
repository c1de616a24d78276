// Phases live on the main loop; the hashing, unpacking and moving run on a thread of their own
// that hops back for every phase change. The signature covers version and checksum, so it is
// checked before anything is downloaded.
#include "desktop/core/app_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/core/agent_session.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/app_update/release_install.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/local_agent/agent_config.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/shell_alerts.hpp"

namespace keltomac {
namespace {

using PhaseKind = UpdatePhase::Kind;

// Shown through fail() when install() finds no key under which the known release verifies. The
// download has not begun at that point, so there is no work folder to remove.
constexpr std::string_view kNotVerified = "the release signature does not verify";

// The phases in which an install owns the updater: check() and install() return at once, and a
// manifest answer that arrives late is dropped. kChecking is not among them, so an install may
// begin while a manifest request is still out.
bool busy(const UpdatePhase& p) {
  return p.kind == PhaseKind::kDownloading || p.kind == PhaseKind::kInstalling || p.kind == PhaseKind::kRestarting;
}

// What the worker hands back: a failure text, or the note of a finished swap. A failure leaves
// the app folder as it was.
struct WorkerResult {
  // When true, text is the note of the swap and may be empty; when false, it is the message for
  // fail().
  bool ok = false;
  std::string text;
};

// Runs on the worker thread and so takes values and a callback instead of the updater. The signed
// statement holds version and checksum but not the archive's address, so the checksum comparison
// is what ties the downloaded bytes to the signature. It has to come before unpacking.
WorkerResult finishRelease(const UpdateRelease& release, const std::string& work, const std::string& appFolder,
                           const std::function<void()>& installing) {
  auto sum = fileSHA256(work + "/app.zip");
  if (!sum) return {false, sum.error().text()};
  if (*sum != release.sha256) return {false, "the download is damaged (checksum mismatch)"};
  // Called only once the checksum matches, so a damaged download goes from kDownloading straight
  // to kFailed.
  installing();
  // A folder of its own keeps the unpacked files apart from app.zip, so findAppFolder searches
  // only what the archive held.
  std::string unpacked = work + "/release";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return {false, "mkdir " + unpacked + ": " + g_strerror(errno)};
  if (auto s = unpackArchive(work + "/app.zip", unpacked); !s) return {false, s.error().text()};
  auto app = findAppFolder(unpacked);
  if (!app) return {false, "the archive has no .app inside"};
  auto replaced = replaceApp(*app, appFolder, work);
  if (!replaced) return {false, replaced.error().text()};
  return {true, replaced->note};
}

}  // namespace

std::string AppUpdater::describe(const Phase& phase) {
  switch (phase.kind) {
    case PhaseKind::kAvailable: return "Update to " + phase.text + " — Install";
    case PhaseKind::kDownloading: return "Downloading " + std::to_string(phase.percent) + "%…";
    case PhaseKind::kFailed: return "Update failed: " + phase.text;
    case PhaseKind::kIdle: return "";
    case PhaseKind::kChecking: return "Checking for updates…";
    case PhaseKind::kInstalling: return "Installing…";
    case PhaseKind::kRestarting: return "Restarting…";
    case PhaseKind::kUpToDate: return "Up to date (" + appVersion() + ")";
  }
  return "";
}

AppUpdater::Options AppUpdater::defaultOptions() {
  Options o;
  o.appFolder = appFolderPath();
  o.appVersion = appVersion();
  // Read again at every check, so a changed "updateBase" default counts from the next check on. A
  // missing or empty value falls back to the built-in base.
  o.updateBase = [] {
    auto stored = defaults().string("updateBase");
    return stored && !stored->empty() ? *stored : std::string(kBuiltInUpdateBase);
  };
  std::string folder = o.appFolder;
  o.trustedKeys = [folder] { return trustedUpdateKeys(folder); };
  return o;
}

AppUpdater& AppUpdater::shared() {
  // The pointer is never deleted, so no destructor runs at exit while timers or a worker may still
  // refer to the updater.
  static auto* updater = new std::shared_ptr<AppUpdater>(create(defaultOptions()));  // for the whole run
  return **updater;
}

std::shared_ptr<AppUpdater> AppUpdater::create(Options options) {
  if (!options.relaunch) {
    options.relaunch = [](const std::string& folder) { return spawnRelaunch(folder, ::getpid()); };
  }
  // The constructor is private, which rules out make_shared. The shared_ptr has to exist before
  // start(), check() or install(), because their callbacks hold weak_from_this().
  return std::shared_ptr<AppUpdater>(new AppUpdater(std::move(options)));
}

AppUpdater::~AppUpdater() { stop(); }

void AppUpdater::stop() {
  removeSource(firstTimer_);
  removeSource(periodTimer_);
  // A cancelled check's callback returns before it erases its entry, so checks_ does not change
  // under this loop even if cancel() reports back at once.
  for (auto& [id, c] : checks_) c->cancel();
  checks_.clear();
  if (download_) download_->cancel();
  download_.reset();
}

void AppUpdater::setPhase(Phase phase) {
  phase_ = std::move(phase);
  // The observer gets a copy of this phase from a later turn of the main loop, not from inside
  // setPhase. By then phase() may already be further on, but each change is still handed over with
  // its own value.
  runOnMainLoop<AppUpdater>(weak_from_this(), [p = phase_](AppUpdater& self) {
    if (self.onPhase) self.onPhase(p);
  });
}

// kFailed is not a busy phase and release_ stays as it is, so another install() tries the same
// release again in a new work folder.
void AppUpdater::fail(const std::string& message) {
  logLine("[app-update] update failed: " + message);
  setPhase(Phase::failed(message));
}

void AppUpdater::start() {
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  removeSource(firstTimer_);
  removeSource(periodTimer_);
  firstTimer_ = runOnMainLoop<AppUpdater>(
      weak,
      [](AppUpdater& self) {
        // This one-shot timer is spent; without the reset, stop() would pass on an id that no
        // longer belongs to it.
        self.firstTimer_ = 0;
        self.check(false);
      },
      options_.firstCheck);
  // The first periodic check comes a whole period after start. With the default options the checks
  // run at 8 seconds, 6 hours, 12 hours and so on.
  periodTimer_ = repeatOnMainLoop<AppUpdater>(weak, [](AppUpdater& self) { self.check(false); }, options_.period);
}

void AppUpdater::check(bool manual) {
  if (busy(phase_)) return;
  std::string base = options_.updateBase ? options_.updateBase() : std::string(kBuiltInUpdateBase);
  auto url = manifestURL(base, std::chrono::system_clock::now());
  if (!url) return;
  // A manual check reports the reason as a failure. An automatic one stays quiet and only takes a
  // kChecking phase back to idle. The plain this is good enough because refused runs either inside
  // check() or after the reply callback has locked the updater.
  auto refused = [this, manual](const std::string& reason) {
    if (manual) {
      fail("could not read the release list (" + reason + ")");
    } else if (phase_.kind == PhaseKind::kChecking) {
      setPhase(Phase::of(PhaseKind::kIdle));
    }
  };
  if (!secureAddress(*url)) {
    refused("insecure address");
    return;
  }
  if (manual) setPhase(Phase::of(PhaseKind::kChecking));
  AgentCall call;
  call.url = *url;
  call.timeoutMs = static_cast<int>(options_.manifestTimeout.count());
  call.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  // Checks may overlap, so each request has its own number, under which its callback removes
  // exactly its own entry.
  int id = ++lastCheck_;
  auto req = agentSend(call, [weak, manual, base, id, refused](const AgentReply& reply, bool cancelled) {
    auto self = weak.lock();
    if (!self || cancelled) return;
    self->checks_.erase(id);
    if (busy(self->phase_)) return;  // an install began meanwhile; this answer changes nothing
    if (!reply.transportOK) {
      refused(reply.error.empty() ? "HTTP 0" : reply.error);
      return;
    }
    auto reading = readManifest(reply.status, reply.body, base);
    switch (reading.kind) {
      case ManifestReading::Kind::kRefused:
        refused(reading.reason);
        return;
      case ManifestReading::Kind::kNoChange:
        return;
      case ManifestReading::Kind::kRelease:
        break;
    }
    if (versionLess(self->options_.appVersion, reading.release.version)) {
      self->release_ = reading.release;
      logLine("[app-update] " + reading.release.version + " available (running " + self->options_.appVersion + ")");
      self->setPhase(Phase::available(reading.release.version));
    } else {
      // Forgets a release that an earlier check had offered, so that install() asks the manifest
      // again instead of fetching it.
      self->release_.reset();
      self->setPhase(Phase::of(manual ? PhaseKind::kUpToDate : PhaseKind::kIdle));
    }
  });
  if (req) checks_[id] = req;
}

void AppUpdater::install() {
  if (!release_) {
    check(true);
    return;
  }
  if (busy(phase_)) return;
  // A copy, because the download callback and the worker use it long after this call.
  UpdateRelease release = *release_;
  // Without a key source the list is empty, no signature can verify, and the install ends here.
  if (!releaseSignatureVerifies(release, options_.trustedKeys ? options_.trustedKeys() : std::vector<std::string>{})) {
    fail(std::string(kNotVerified));
    return;
  }
  GError* err = nullptr;
  // GLib replaces the X's and creates the folder for this user only. On success the returned
  // string has to be freed, on failure the error.
  char* dir = g_dir_make_tmp("kelto-update-XXXXXX", &err);
  if (dir == nullptr) {
    std::string text = err->message;
    g_error_free(err);
    fail(text);
    return;
  }
  std::string work = dir;
  g_free(dir);
  // Set before the request starts: from here busy() holds off other checks and installs, and the
  // progress callback only counts while the phase is kDownloading.
  setPhase(Phase::downloading(0));
  AgentCall call;
  call.url = release.zip;
  call.timeoutMs = static_cast<int>(options_.downloadStall.count());
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  download_ = agentDownload(
      call, work + "/app.zip",
      [weak](long long received, long long total) {
        auto self = weak.lock();
        if (!self || total <= 0) return;
        // Received bytes are capped at the total, so 512 of 2048 gives 25 and 2050 of 2048 gives
        // 100. With an unknown total the display stays at 0.
        int percent = static_cast<int>(std::min(received, total) * 100 / total);
        // Many pieces can fall within one percent; only a new whole number becomes a phase change.
        if (self->phase_.kind == PhaseKind::kDownloading && self->phase_.percent != percent) {
          self->setPhase(Phase::downloading(percent));
        }
      },
      [weak, release, work](const AgentReply& reply, bool cancelled) {
        auto self = weak.lock();
        // With the updater gone or the request cancelled, no later step would remove the work
        // folder, so it is removed here.
        if (!self || cancelled) {
          removeFolder(work);
          return;
        }
        self->download_.reset();
        if (!reply.error.empty() || reply.status != 200) {
          removeFolder(work);
          self->fail("download failed: " + (reply.error.empty() ? "HTTP " + std::to_string(reply.status) : reply.error));
          return;
        }
        self->downloaded(release, work);
      });
  if (!download_) {
    removeFolder(work);
    fail("download failed: " + release.zip + " is no address");
  }
}

void AppUpdater::downloaded(const UpdateRelease& release, const std::string& work) {
  // The thread gets copies and a weak reference, and it leaves every phase change to the main
  // loop. So phase_ needs no lock, and a running worker does not keep the updater alive.
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  std::string appFolder = options_.appFolder;
  std::thread([weak, release, work, appFolder] {
    auto result = finishRelease(release, work, appFolder, [weak] {
      runOnMainLoop<AppUpdater>(weak, [](AppUpdater& self) { self.setPhase(Phase::of(PhaseKind::kInstalling)); });
    });
    runOnMainLoop<AppUpdater>(weak, [result, release, work](AppUpdater& self) {
      if (!result.ok) {
        // Nothing outside the work folder changed: it holds only what this attempt made.
        removeFolder(work);
        self.fail(result.text);
        return;
      }
      self.installed(release, work, result.text);
    });
  }).detach();
}

void AppUpdater::installed(const UpdateRelease& release, const std::string& work, const std::string& note) {
  (void)work;  // left in the temporary folder: it may hold the old version
  if (!note.empty()) logLine("[app-update] the old version stays beside the new one: " + note);
  logLine("[app-update] installed " + release.version + " at " + options_.appFolder + " — relaunching");
  setPhase(Phase::of(PhaseKind::kRestarting));
  if (auto s = options_.relaunch(options_.appFolder); !s) {
    logLine("[app-update] could not start the relaunch: " + s.error().text());
  }
  // The relaunch waits for this process to go, so the app has to be asked to end. The delay gives
  // the main loop time to show kRestarting first.
  runOnMainLoop<AppUpdater>(
      weak_from_this(),
      [](AppUpdater& self) {
        if (self.terminate) self.terminate();
      },
      options_.terminateAfter);
}

}  // namespace keltomac
