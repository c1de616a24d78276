// One browser tab's downloads: where each file goes and under which name, its record from start
// to finish, and the summaries agents read. The web engine's download sits behind DownloadPort.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltomac {

// A download in progress, as the engine runs it.
class DownloadPort {
 public:
  virtual ~DownloadPort() = default;
  // Stops the download; the engine reports it later through finishWithError (cancelled).
  virtual void cancel() = 0;
  virtual uint64_t receivedBytes() const = 0;
  virtual uint64_t totalBytes() const = 0;  // 0 when unknown
  virtual std::string sourceURL() const = 0;
};

class BrowserDownloads {
 public:
  struct Record {
    std::string id;  // upper-case UUID, also the name of its own folder
    std::string state = "starting";
    std::string filename;
    std::optional<std::string> directory, temporary, destination;
    uint64_t bytes = 0;
    std::optional<std::string> error;
    std::shared_ptr<DownloadPort> download;  // while in progress
    bool inProgress() const { return state == "starting" || state == "downloading"; }
    nlohmann::json json() const;
  };

  static constexpr size_t kMaxActive = 8;
  static constexpr size_t kMaxRecords = 100;
  static constexpr size_t kFinishedInSummary = 20;
  static constexpr std::string_view kTooMany = "Too many simultaneous downloads in this tab (maximum 8).";
  static constexpr std::string_view kNotADirectory = "The download folder must be a directory, not a symbolic link.";
  static constexpr std::string_view kNote =
      "Downloads are saved on this Mac. Only status=completed includes a usable local path. While "
      "starting/downloading, read this same session again; do not click the download link again. Remote agents "
      "cannot read Mac paths directly.";
  static constexpr size_t kMaxNameBytes = 180;

  explicit BrowserDownloads(std::string directory) : directory_(std::move(directory)) {}

  // A safe single file name: backslashes read as slashes and only the last path component kept;
  // control and format characters, "/" and ":" removed; white space trimmed at both ends; leading
  // dots removed; whole characters cut from the end down to 180 UTF-8 bytes; "download" when
  // nothing is left.
  static std::string filename(std::string_view suggested);
  // Whether a response is saved rather than shown.
  static bool isAttachment(std::optional<std::string_view> contentDisposition, bool canShowMIME);
  // "The server returned HTTP 404; no file was saved."
  static std::string httpStatusText(int status);

  // A navigation became a download. False when it was refused (closed, or over the limit) and
  // cancelled.
  bool begin(const std::shared_ptr<DownloadPort>& download);
  // Where the engine writes the data (the record's ".partial"), or nothing: the download is then
  // finished as failed and the engine must cancel it. httpStatus: the response's, when HTTP.
  std::optional<std::string> decideDestination(const DownloadPort* download, std::optional<int> httpStatus,
                                               std::string_view suggestedName);
  // The engine reports a failure; cancelled for the engine's own cancellation.
  void finishWithError(const DownloadPort* download, const std::string& description, bool cancelled);
  // The engine wrote the whole file.
  void finished(const DownloadPort* download);
  // Closes the list: running downloads are cancelled and recorded so, their folders removed, and
  // new ones refused.
  void cancelAll();

  nlohmann::json summaries() const;
  nlohmann::json addingMetadata(nlohmann::json answer) const;
  const std::vector<std::shared_ptr<Record>>& records() const { return records_; }
  bool hasActive() const { return !active_.empty(); }
  bool closed() const { return closed_; }
  const std::string& directory() const { return directory_; }

  std::function<void()> onChange;

 private:
  void changed() {
    if (onChange) onChange();
  }
  std::shared_ptr<Record> activeRecord(const DownloadPort* d) const;

  std::string directory_;
  std::vector<std::shared_ptr<Record>> records_;
  std::map<const DownloadPort*, std::shared_ptr<Record>> active_;
  bool closed_ = false;
};

// The folder downloads of the built-in browser go to: the user's Downloads folder (XDG's, else
// ~/Downloads) + "/Kelto".
std::string browserDownloadFolder();

}  // namespace keltomac
