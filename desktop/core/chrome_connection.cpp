// The script runs as a GSubprocess whose output is read on the main loop, bounded in size and
// time; nothing of the connection is touched until the run has ended. The pause at quit blocks,
// but never for longer than its bound.
#include "desktop/core/chrome_connection.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/core/app_log.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {
namespace fs = std::filesystem;
namespace {

std::optional<bool> flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Owned by this user or root, writable by nobody else.
bool privatelyOwned(const struct stat& st) {
  return (st.st_uid == ::getuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file with its links resolved, when it and its folder are safe to run from.
std::optional<fs::path> safeFile(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat file {}, folder {};
  if (::stat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !privatelyOwned(file)) return std::nullopt;
  if (::stat(real.parent_path().c_str(), &folder) != 0 || !privatelyOwned(folder)) return std::nullopt;
  return real;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.string(), f = folder.string();
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/';
}

bool rootOwned(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

GSubprocess* spawn(const ChromePayload& payload, const std::string& command, GSubprocessFlags flags,
                   std::string* error) {
  GError* err = nullptr;
  GSubprocess* child = g_subprocess_new(flags, &err, payload.node.c_str(), payload.script.c_str(), command.c_str(),
                                        nullptr);
  if (child == nullptr) {
    if (error != nullptr) *error = err->message;
    g_error_free(err);
  }
  return child;
}

// One run of the script for perform: reads its output to the end or the limit, then waits.
struct ScriptRun : std::enable_shared_from_this<ScriptRun> {
  GSubprocess* child = nullptr;
  GInputStream* out = nullptr;
  std::string output;
  bool cut = false;
  guint timer = 0;
  size_t limit = 0;
  std::function<void(ChromeAnswer)> done;
  std::shared_ptr<ScriptRun> self;

  ~ScriptRun() {
    if (timer != 0) g_source_remove(timer);
    if (child != nullptr) g_object_unref(child);
  }
  void read() {
    g_input_stream_read_bytes_async(out, 1 << 16, G_PRIORITY_DEFAULT, nullptr, onRead, this);
  }
  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<ScriptRun*>(data);
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    gsize n = 0;
    const char* p = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
    if (n > 0) r->output.append(p, n);
    if (bytes != nullptr) g_bytes_unref(bytes);
    if (r->output.size() > r->limit) {
      // More than any state: it is no answer, and the script need not go on.
      r->cut = true;
      g_subprocess_force_exit(r->child);
    } else if (n > 0) {
      r->read();
      return;
    }
    g_subprocess_wait_async(r->child, nullptr, onExit, r);
  }
  static void onExit(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<ScriptRun*>(data);
    auto keep = std::move(r->self);
    (void)g_subprocess_wait_finish(r->child, result, nullptr);
    bool zero = g_subprocess_get_if_exited(r->child) && g_subprocess_get_exit_status(r->child) == 0;
    r->done(readChromeAnswer(r->output, r->cut, zero));
  }
};

}  // namespace

std::optional<ChromeSnapshot> ChromeSnapshot::decode(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  ChromeSnapshot s;
  for (auto [key, into] : std::initializer_list<std::pair<const char*, bool*>>{{"installed", &s.installed},
                                                                               {"enabled", &s.enabled},
                                                                               {"desired", &s.desired},
                                                                               {"owned", &s.owned},
                                                                               {"legacy", &s.legacy},
                                                                               {"conflict", &s.conflict}}) {
    auto v = flag(j, key);
    if (!v) return std::nullopt;
    *into = *v;
  }
  auto version = text(j, "version"), path = text(j, "extensionPath"), scope = text(j, "scope");
  auto profiles = j.find("profiles");
  if (!version || !path || !scope || profiles == j.end() || !profiles->is_array()) return std::nullopt;
  s.version = *version;
  s.extensionPath = *path;
  s.scope = *scope;
  for (const auto& p : *profiles) {
    auto id = text(p, "profileId"), name = text(p, "name");
    auto busy = p.is_object() ? flag(p, "busy") : std::nullopt;
    if (!id || !name || !busy) return std::nullopt;
    s.profiles.push_back({*id, *name, *busy});
  }
  return s;
}

ChromeAnswer readChromeAnswer(std::string_view output, bool cut, bool exitedZero) {
  if (cut) return {std::nullopt, std::string(kChromeNotOpened)};
  auto j = nlohmann::json::parse(output, nullptr, false);
  if (j.is_object() && !j.empty()) {
    if (auto error = text(j, "error")) return {std::nullopt, *error};
  }
  if (!exitedZero) return {std::nullopt, std::string(kChromeNotFinished)};
  if (auto s = ChromeSnapshot::decode(j)) return {*s, std::nullopt};
  return {std::nullopt, std::string(kChromeNotOpened)};
}

std::optional<ChromePayload> chromePayload(const std::string& appFolder) {
  std::error_code ec;
  fs::path app = fs::canonical(appFolder, ec);
  if (ec) return std::nullopt;
  fs::path folder = fs::path(appFolder) / "Resources" / "chrome-bridge";
  auto node = safeFile(folder / "runtime" / "bin" / "node");
  auto script = safeFile(folder / "src" / "manage.js");
  if (!node || !script || !inside(*script, app) || ::access(node->c_str(), X_OK) != 0) return std::nullopt;
  // A runtime out of the folder is taken only as a system program: root's, in root's folder.
  if (!inside(*node, app) && !(rootOwned(*node) && rootOwned(node->parent_path()))) return std::nullopt;
  // The script is named as it lies in the folder; the runtime as it is started.
  return ChromePayload{node->string(), (folder / "src" / "manage.js").string()};
}

ChromeConnection& ChromeConnection::shared() {
  static auto* c = new std::shared_ptr<ChromeConnection>(create({appFolderPath()}));  // for the whole run
  return **c;
}

std::shared_ptr<ChromeConnection> ChromeConnection::create(Options options) {
  return std::shared_ptr<ChromeConnection>(new ChromeConnection(std::move(options)));
}

ChromeConnection::~ChromeConnection() = default;

unsigned long ChromeConnection::subscribe(Observer fn) {
  observers_[nextObserver_] = std::move(fn);
  return nextObserver_++;
}

void ChromeConnection::unsubscribe(unsigned long token) { observers_.erase(token); }

void ChromeConnection::changed() {
  auto list = observers_;  // an observer may unsubscribe
  for (auto& [token, fn] : list) fn();
}

void ChromeConnection::perform(const std::string& command) {
  if (busy_ || refreshing_) return;
  if (previewRunner) {
    snapshot_ = previewRunner(command);
    checking_ = false;
    changed();
    return;
  }
  bool status = command == "status";
  if (status) {
    refreshing_ = true;
  } else {
    busy_ = true;
    message_.reset();
  }
  auto payload = chromePayload(options_.appFolder);
  if (!payload) {
    message_ = std::string(kNoChromePayload);
    checking_ = busy_ = refreshing_ = false;
    changed();
    return;
  }
  changed();
  std::weak_ptr<ChromeConnection> weak = weak_from_this();
  auto finish = [weak, command](ChromeAnswer answer) {
    if (auto self = weak.lock()) self->completed(std::move(answer), command);
  };
  std::string error;
  GSubprocess* child = spawn(*payload, command,
                             static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                             &error);
  if (child == nullptr) {
    logLine("[chrome] " + command + " could not start: " + error);
    finish({std::nullopt, std::string(kChromeNotOpened)});
    return;
  }
  auto run = std::make_shared<ScriptRun>();
  run->child = child;
  run->out = g_subprocess_get_stdout_pipe(child);
  run->limit = options_.outputLimit;
  run->done = finish;
  run->self = run;
  // A script that never ends is ended; its exit then counts as not finished.
  run->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(options_.commandLimit.count()),
      [](gpointer data) -> gboolean {
        auto* r = static_cast<ScriptRun*>(data);
        r->timer = 0;
        g_subprocess_force_exit(r->child);
        return G_SOURCE_REMOVE;
      },
      run.get(), nullptr);
  run->read();
}

void ChromeConnection::completed(ChromeAnswer answer, const std::string& command) {
  busy_ = refreshing_ = checking_ = false;
  if (answer.snapshot) snapshot_ = std::move(*answer.snapshot);
  if (answer.message) message_ = std::move(answer.message);
  changed();
  // The page shows the state after a failed command.
  if (message_ && answer.message && command != "status") perform("status");
}

void ChromeConnection::pauseOnQuit() {
  if (!snapshot_.desired && !snapshot_.enabled) return;
  auto payload = chromePayload(options_.appFolder);
  if (!payload) return;
  GSubprocess* child = spawn(*payload, "pause",
                             static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                             nullptr);
  if (child == nullptr) return;  // failures of the pause are not reported
  GCancellable* cancel = g_cancellable_new();
  struct Bound {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto bound = std::make_shared<Bound>();
  std::thread timer([bound, cancel, limit = options_.pauseLimit] {
    std::unique_lock lock(bound->mu);
    if (!bound->cv.wait_for(lock, limit, [&] { return bound->ended; })) g_cancellable_cancel(cancel);
  });
  bool finished = g_subprocess_wait(child, cancel, nullptr) != FALSE && !g_cancellable_is_cancelled(cancel);
  {
    std::lock_guard lock(bound->mu);
    bound->ended = true;
  }
  bound->cv.notify_all();
  timer.join();
  if (!finished) {
    logLine(fmt::format("[chrome] pause did not finish in {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(options_.pauseLimit).count()));
    g_subprocess_force_exit(child);
    (void)g_subprocess_wait(child, nullptr, nullptr);
  }
  g_object_unref(cancel);
  g_object_unref(child);
}

void ChromeConnection::copyFolder() {
  if (copyText) copyText(snapshot_.extensionPath);
  message_ = std::string(kChromeFolderCopied);
  changed();
}

namespace ChromeIntegration {

std::optional<std::string> chromeProgram() {
  for (const char* name : {"google-chrome", "chromium"}) {
    if (char* found = g_find_program_in_path(name)) {
      std::string path = found;
      g_free(found);
      return path;
    }
  }
  return std::nullopt;
}

Offer offerNow(bool chromeInstalled, bool appActive, bool windowVisible, bool sheetShown) {
  if (defaults().boolean(kOfferKey).value_or(false)) return Offer::kMade;
  if (!chromeInstalled) return Offer::kNoChrome;
  if (!appActive || !windowVisible || sheetShown) return Offer::kNotNow;
  defaults().set(kOfferKey, true);
  return Offer::kShow;
}

void openChrome() {
  if (auto chrome = chromeProgram()) {
    GError* err = nullptr;
    std::string page(kExtensionsPage);
    GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &err, chrome->c_str(), page.c_str(), nullptr);
    if (child == nullptr) {
      logLine("[chrome] could not open " + *chrome + ": " + err->message);
      g_error_free(err);
      return;
    }
    g_object_unref(child);
    return;
  }
  std::string page(kDownloadPage);
  // Whether a browser opened is not ours to know.
  (void)g_app_info_launch_default_for_uri(page.c_str(), nullptr, nullptr);
}

}  // namespace ChromeIntegration

}  // namespace keltomac
