// The Chrome connection: the app folder's bundled manage script run one command at a time, the
// state it prints published to the settings page, paused at quit, and the one-time offer and
// Chrome's own opening.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltomac {

inline constexpr std::string_view kNoChromePayload =
    "This build has no bundled Chrome connection. Update Kelto to use Chrome settings.";
inline constexpr std::string_view kChromeNotOpened = "Chrome settings could not be opened. Try restarting Kelto.";
inline constexpr std::string_view kChromeNotFinished =
    "Chrome settings did not finish. The connection remains blocked until it is enabled successfully.";
inline constexpr std::string_view kChromeFolderCopied =
    "Folder path copied. In Chrome’s folder chooser, press ⌘⇧G and paste it.";

struct ChromeProfile {
  std::string profileId;
  std::string name;
  bool busy = false;
  bool operator==(const ChromeProfile&) const = default;
};

struct ChromeSnapshot {
  bool installed = false, enabled = false, desired = false, owned = false, legacy = false, conflict = false;
  std::string version;
  std::string extensionPath;
  std::vector<ChromeProfile> profiles;
  std::string scope = "projects";

  // Every key required with its type; unknown keys ignored.
  static std::optional<ChromeSnapshot> decode(const nlohmann::json& j);
  bool operator==(const ChromeSnapshot&) const = default;
};

// What one run of the script means: a new snapshot, or a message for the user.
struct ChromeAnswer {
  std::optional<ChromeSnapshot> snapshot;
  std::optional<std::string> message;
};
// output: all the script printed (cut: more than the app reads), exitedZero: it exited with 0.
[[nodiscard]] ChromeAnswer readChromeAnswer(std::string_view output, bool cut, bool exitedZero);

// The payload's two files, checked: both regular files owned by this user or root and writable
// by nobody else, in folders nobody else can write; the script inside the app folder (links
// resolved), the runtime too unless it is a root-owned program of the system.
struct ChromePayload {
  std::string node;
  std::string script;
};
[[nodiscard]] std::optional<ChromePayload> chromePayload(const std::string& appFolder);

class ChromeConnection : public std::enable_shared_from_this<ChromeConnection> {
 public:
  struct Options {
    std::string appFolder;
    std::chrono::milliseconds commandLimit{100000};
    std::chrono::milliseconds pauseLimit{10000};
    size_t outputLimit = 1 << 20;
  };
  // Over the running app folder; made on first use.
  static ChromeConnection& shared();
  static std::shared_ptr<ChromeConnection> create(Options options);
  ~ChromeConnection();
  ChromeConnection(const ChromeConnection&) = delete;
  ChromeConnection& operator=(const ChromeConnection&) = delete;

  const ChromeSnapshot& snapshot() const { return snapshot_; }
  bool busy() const { return busy_; }
  bool refreshing() const { return refreshing_; }
  bool checking() const { return checking_; }
  const std::optional<std::string>& message() const { return message_; }

  // Runs one command ("status", "enable", "disable", "remove", "resume"); dropped while another
  // runs. The outcome arrives on the published fields.
  void perform(const std::string& command);
  // At quit, on the main thread: "pause" when the connection is or is meant to be on, waited for
  // at most pauseLimit, then ended.
  void pauseOnQuit();
  // Puts the extension folder on the clipboard through copyText and says so.
  void copyFolder();

  // Stands in for the script (previews); the app never sets it.
  std::function<ChromeSnapshot(const std::string&)> previewRunner;
  // The clipboard, set by the app.
  std::function<void(const std::string&)> copyText;

  using Observer = std::function<void()>;
  unsigned long subscribe(Observer fn);
  void unsubscribe(unsigned long token);

 private:
  explicit ChromeConnection(Options options) : options_(std::move(options)) {}
  void completed(ChromeAnswer answer, const std::string& command);
  void changed();

  Options options_;
  ChromeSnapshot snapshot_;
  bool busy_ = false;
  bool refreshing_ = false;
  bool checking_ = true;
  std::optional<std::string> message_;
  std::map<unsigned long, Observer> observers_;
  unsigned long nextObserver_ = 1;
};

namespace ChromeIntegration {

inline constexpr std::string_view kOfferKey = "kelto.chrome.integratedOffer.v1";
inline constexpr std::string_view kExtensionsPage = "chrome://extensions";
inline constexpr std::string_view kDownloadPage = "https://www.google.com/chrome/";

// Chrome on PATH: google-chrome, else chromium.
[[nodiscard]] std::optional<std::string> chromeProgram();

// Whether the one-time offer is shown now. The flag is stored before the sheet shows, so the
// offer is made once even when the app quits meanwhile.
enum class Offer { kMade, kNoChrome, kNotNow, kShow };
[[nodiscard]] Offer offerNow(bool chromeInstalled, bool appActive, bool windowVisible, bool sheetShown);

// Chrome on its extensions page, or Chrome's download page in the default browser.
void openChrome();

}  // namespace ChromeIntegration

}  // namespace keltomac
