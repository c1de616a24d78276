// Names are looked at character by character with utf8proc's categories and grapheme breaks;
// files through POSIX calls, so a folder's mode and kind are checked without following links.
#include "desktop/core/browser/browser_downloads.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/web_view_rules.hpp"

namespace keltomac {
namespace {

// The bytes are a view into the scanned text, which has to outlive the rune and stay unchanged.
struct Rune {
  utf8proc_int32_t cp;
  std::string_view bytes;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) n = 1;  // the text is valid UTF-8 by now; this only guards the loop
    out.push_back({cp, s.substr(pos, static_cast<size_t>(n))});
    pos += static_cast<size_t>(n);
  }
  return out;
}

bool isWhite(utf8proc_int32_t cp) {
  // These are control characters to utf8proc, not separators, so the category test below would
  // miss them.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The last path component as a path library gives it: trailing slashes do not count.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone ends up as "/". filename() then drops that character and falls back to
  // "download".
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string BrowserDownloads::filename(std::string_view name) {
  std::string text = kelto::toValidUTF8(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string last(lastComponent(text));

  std::vector<Rune> kept;
  auto all = runes(last);
  for (const auto& r : all) {
    auto cat = utf8proc_category(r.cp);
    // Format characters go as well as control characters: a right-to-left override, for one, could
    // make a name display with a different ending.
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || r.cp == '/' || r.cp == ':') continue;
    kept.push_back(r);
  }
  size_t b = 0, e = kept.size();
  while (b < e && isWhite(kept[b].cp)) ++b;
  while (e > b && isWhite(kept[e - 1].cp)) --e;
  while (b < e && kept[b].cp == '.') ++b;

  std::string out;
  for (size_t i = b; i < e; ++i) out.append(kept[i].bytes);
  if (out.size() > kMaxNameBytes) {
    // Whole characters (grapheme clusters) only, so no accent is parted from its letter.
    std::string cut;
    std::string cluster;
    utf8proc_int32_t state = 0, prev = -1;
    for (const auto& r : runes(out)) {
      // True when a new character may start at this rune, so the cluster collected so far is
      // complete. The state carries over between calls because some breaks depend on more than two
      // neighbouring runes.
      if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, r.cp, &state)) {
        if (cut.size() + cluster.size() > kMaxNameBytes) break;
        cut += cluster;
        cluster.clear();
      }
      cluster.append(r.bytes);
      prev = r.cp;
    }
    // Adds the last cluster, which no break followed. After an early exit the pending cluster
    // still does not fit and is refused again. With a limit of 5 bytes, "abcdé" needs 6 and is cut
    // to "abcd".
    if (!cluster.empty() && cut.size() + cluster.size() <= kMaxNameBytes) cut += cluster;
    out = std::move(cut);
  }
  return out.empty() ? "download" : out;
}

// Unlike the agent page's rule, white space before the value is allowed.
bool BrowserDownloads::isAttachment(std::optional<std::string_view> contentDisposition, bool canShowMIME) {
  if (!contentDisposition) return responseIsDownload(std::nullopt, canShowMIME);
  std::string_view v = *contentDisposition;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return responseIsDownload(v, canShowMIME);
}

std::string BrowserDownloads::httpStatusText(int status) {
  return "The server returned HTTP " + std::to_string(status) + "; no file was saved.";
}

nlohmann::json BrowserDownloads::Record::json() const {
  nlohmann::json j = {{"id", id}, {"status", state}, {"filename", filename}, {"local_to", "mac"}};
  // While the download is held its live count is reported, afterwards the stored number. The path
  // appears only on completion, so the temporary file is never given out.
  j["bytes_received"] = download ? download->receivedBytes() : bytes;
  if (download && download->totalBytes() > 0) j["total_bytes"] = download->totalBytes();
  if (state == "completed" && destination) j["path"] = *destination;
  if (error) j["error"] = *error;
  return j;
}

// Null for a download that is unknown or already finished. That makes a late or repeated report
// from the engine harmless: the first outcome stands.
std::shared_ptr<BrowserDownloads::Record> BrowserDownloads::activeRecord(const DownloadPort* d) const {
  auto it = active_.find(d);
  return it == active_.end() ? nullptr : it->second;
}

bool BrowserDownloads::begin(const std::shared_ptr<DownloadPort>& download) {
  if (closed_) {
    download->cancel();
    return false;
  }
  // A second begin for the same download keeps its record instead of adding another.
  if (active_.contains(download.get())) return true;
  auto rec = std::make_shared<Record>();
  rec->id = kelto::uuidV4();
  std::ranges::transform(rec->id, rec->id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  records_.push_back(rec);
  // The oldest finished records go first. When none is finished the loop ends, because a running
  // download must keep its record.
  while (records_.size() > kMaxRecords) {
    auto old = std::ranges::find_if(records_, [](const auto& r) { return !r->inProgress(); });
    if (old == records_.end()) break;
    records_.erase(old);
  }
  if (active_.size() < kMaxActive) {
    rec->download = download;
    active_[download.get()] = rec;
    changed();
    return true;
  }
  // Over the limit the record stays in the list as failed, so the summary can show the refusal. It
  // never enters active_, so later reports about this download find nothing.
  rec->state = "failed";
  rec->error = std::string(kTooMany);
  download->cancel();
  changed();
  return false;
}

std::optional<std::string> BrowserDownloads::decideDestination(const DownloadPort* download,
                                                               std::optional<int> httpStatus,
                                                               std::string_view suggestedName) {
  auto rec = activeRecord(download);
  if (!rec) return std::nullopt;
  // Checked before any folder is made. A 204 passes and a 404 ends the download; without an HTTP
  // status there is nothing to check.
  if (httpStatus && (*httpStatus < 200 || *httpStatus > 299)) {
    finishWithError(download, httpStatusText(*httpStatus), false);
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) {
    finishWithError(download, ec.message(), false);
    return std::nullopt;
  }
  struct stat st {};
  // create_directories accepts a link to a folder, but lstat looks at the link itself, so the kind
  // test below refuses it.
  if (::lstat(directory_.c_str(), &st) != 0) {
    finishWithError(download, std::strerror(errno), false);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    finishWithError(download, std::string(kNotADirectory), false);
    return std::nullopt;
  }
  // One folder per record id, so two downloads with the same name do not overwrite each other.
  // mkdir also fails if the folder already exists.
  std::string own = directory_ + "/" + rec->id;
  if (::mkdir(own.c_str(), 0700) != 0 || ::chmod(own.c_str(), 0700) != 0) {
    std::string why = own + ": " + std::strerror(errno);
    finishWithError(download, why, false);
    return std::nullopt;
  }
  rec->directory = own;
  rec->filename = filename(suggestedName);
  rec->destination = own + "/" + rec->filename;
  // In the same folder as the final name, so that finished() can move it by a rename within one
  // file system.
  rec->temporary = own + "/.partial";
  rec->state = "downloading";
  changed();
  return rec->temporary;
}

void BrowserDownloads::finishWithError(const DownloadPort* download, const std::string& description, bool cancelled) {
  auto rec = activeRecord(download);
  if (!rec) return;
  // Taken out first, so a second report for this download finds no record. The record itself stays
  // in records_ for the summary.
  active_.erase(download);
  rec->state = cancelled ? "cancelled" : "failed";
  rec->error = description;
  rec->download.reset();
  if (rec->directory) removeFolder(*rec->directory);  // nothing of a failed download stays
  changed();
}

void BrowserDownloads::finished(const DownloadPort* download) {
  auto rec = activeRecord(download);
  // Without a decided destination there is no file to move, and the record is left alone.
  if (!rec || !rec->temporary || !rec->destination) return;
  const std::string& tmp = *rec->temporary;
  std::string origin = rec->download->sourceURL();
  // Where the file system keeps extended attributes, the file says where it came from.
  if (!origin.empty()) (void)::setxattr(tmp.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0);
  // Done before the rename, so the file never appears under its final name with wider permissions.
  if (::chmod(tmp.c_str(), 0600) != 0) {
    finishWithError(download, tmp + ": " + std::strerror(errno), false);
    return;
  }
  if (::rename(tmp.c_str(), rec->destination->c_str()) != 0) {
    finishWithError(download, *rec->destination + ": " + std::strerror(errno), false);
    return;
  }
  struct stat st {};
  // The size on disk replaces the engine's count, or 0 if it cannot be read. It is set before the
  // download is released, because json() reads bytes from then on.
  rec->bytes = ::stat(rec->destination->c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  rec->state = "completed";
  rec->download.reset();
  active_.erase(download);
  changed();
}

void BrowserDownloads::cancelAll() {
  // Set first, so a download that begins while the others are being cancelled is refused.
  closed_ = true;
  // Finished here rather than when the engine confirms: a closing tab is gone by then, and its
  // files must not stay. cancel() may report back at once and change active_.
  std::vector<std::shared_ptr<DownloadPort>> running;
  // The copies keep each download alive while finishWithError releases the record's own reference.
  for (auto& [_, rec] : active_) running.push_back(rec->download);
  for (auto& d : running) {
    if (!d) continue;
    d->cancel();
    // If cancel() has already reported back, the record is no longer active and this call does
    // nothing.
    finishWithError(d.get(), "cancelled", true);
  }
}

nlohmann::json BrowserDownloads::summaries() const {
  nlohmann::json out = nlohmann::json::array();
  std::vector<const Record*> done;
  for (const auto& r : records_) {
    if (r->inProgress()) {
      out.push_back(r->json());
    } else {
      done.push_back(r.get());
    }
  }
  // Running downloads come first, then only the newest finished ones in their old order: with 5
  // finished and a limit of 3, the start is 2. The comparison keeps the unsigned subtraction from
  // wrapping when there are fewer.
  size_t from = done.size() > kFinishedInSummary ? done.size() - kFinishedInSummary : 0;
  for (size_t i = from; i < done.size(); ++i) out.push_back(done[i]->json());
  return out;
}

nlohmann::json BrowserDownloads::addingMetadata(nlohmann::json answer) const {
  // The answer has to be a JSON object or null; for another type the key access throws. The list
  // is added even when it is empty, the note only when there are records.
  answer["downloads"] = summaries();
  if (!records_.empty()) answer["download_note"] = std::string(kNote);
  return answer;
}

std::string browserDownloadFolder() {
  // GLib returns null when no download folder is configured; "Downloads" in the home folder then
  // stands in. Nothing is created here.
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string base = dl != nullptr && dl[0] != '\0' ? dl : std::string(g_get_home_dir()) + "/Downloads";
  return base + "/Kelto";
}

}  // namespace keltomac
