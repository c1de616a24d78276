// Arming follows the page's messages and the mouse; the reply and placement rules run when the
// drop target reads the dragged file.
#include "desktop/core/file_drag.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/core/agent_page.hpp"
#include "desktop/core/browser/browser_downloads.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

bool isConversationFile(std::string_view url, std::optional<std::string_view> agent) {
  if (!permits(url, agent)) return false;
  auto p = parseURL(url);
  if (!p || p->path != "/ui/api/session-files") return false;
  auto action = firstQueryValue(p->query, "action");
  return action && (*action == "download" || *action == "archive");
}

std::optional<std::string> fileName(std::string_view name) {
  if (kelto::trimSpace(name).empty()) return std::nullopt;
  return BrowserDownloads::filename(name);
}

void FileDragArming::setAgentURL(std::optional<std::string> url) {
  agentURL_ = std::move(url);
  armed_.reset();
}

void FileDragArming::message(std::string_view bodyJSON, std::optional<std::string_view> pageURL, bool primaryDown,
                             std::chrono::steady_clock::time_point now) {
  armed_.reset();
  if (!permits(pageURL, agentURL_)) return;
  if (!primaryDown) return;
  auto body = nlohmann::json::parse(bodyJSON, nullptr, false);
  if (!body.is_object()) return;
  auto url = body.find("url");
  auto name = body.find("name");
  if (url == body.end() || !url->is_string() || name == body.end() || !name->is_string()) return;
  const auto& address = url->get_ref<const std::string&>();
  if (!parseURL(address) || !isConversationFile(address, agentURL_)) return;
  auto safe = fileName(name->get_ref<const std::string&>());
  if (!safe) return;
  armed_ = DragFile{address, *safe, now};
}

std::optional<DragFile> FileDragArming::beginIfArmed(std::chrono::steady_clock::time_point now) {
  if (!armed_ || now - armed_->armedAt >= kWindow) return std::nullopt;
  auto file = std::move(*armed_);
  armed_.reset();
  return file;
}

bool isDragReplyAccepted(int status, std::optional<std::string_view> finalURL, std::string_view source,
                         std::optional<std::string_view> contentDisposition) {
  if (status != 200 || !finalURL || !isConversationFile(*finalURL, source)) return false;
  if (!contentDisposition) return false;
  std::string_view cd = *contentDisposition;
  while (!cd.empty() && (cd.front() == ' ' || cd.front() == '\t')) cd.remove_prefix(1);
  return kelto::toLowerASCII(cd).starts_with("attachment");
}

std::string dragReplyError(int status) {
  return "The agent did not return a downloadable file (HTTP " + std::to_string(status) +
         "). Check your sign-in and try again.";
}

kelto::Result<std::string> placeDraggedFile(const std::string& downloaded, const std::string& folder,
                                            const std::string& name, const std::string& originURL) {
  // Where the file system has no extended attributes the file goes without the mark.
  (void)::setxattr(downloaded.c_str(), "user.xdg.origin.url", originURL.data(), originURL.size(), 0);
  if (::chmod(downloaded.c_str(), 0600) != 0) return std::unexpected(kelto::osError("chmod", downloaded, errno));
  std::string target = folder + "/" + name;
  if (target != downloaded) {
    if (auto st = moveIntoPlace(downloaded, target); !st) return std::unexpected(st.error());
  }
  return target;
}

}  // namespace keltomac
