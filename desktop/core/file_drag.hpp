// The rules of dragging a conversation's files out of the agent page: which messages arm a
// drag, for how long, which replies are the file, and where the file is put for the drop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace keltomac {

// A conversation-file address of the agent: the agent-page test, the path
// "/ui/api/session-files" and a first "action" item of "download" or "archive".
bool isConversationFile(std::string_view url, std::optional<std::string_view> agent);
// The page's name made safe; nullopt when it is empty after trimming white space.
std::optional<std::string> fileName(std::string_view name);

struct DragFile {
  std::string url;
  std::string name;
  std::chrono::steady_clock::time_point armedAt;
};

// Arming: idle, armed by a valid message while the primary button is down, then a drag within
// 5 seconds, or idle again after a mouse-up, another message or a change of agent.
class FileDragArming {
 public:
  static constexpr std::chrono::seconds kWindow{5};

  void setAgentURL(std::optional<std::string> url);
  const std::optional<std::string>& agentURL() const { return agentURL_; }
  // A keltoFileDrag message: its body as JSON text and the view's address at this moment.
  void message(std::string_view bodyJSON, std::optional<std::string_view> pageURL, bool primaryDown,
               std::chrono::steady_clock::time_point now);
  void mouseUp() { armed_.reset(); }
  // The file to drag when armed within the window (arming is then used up); nullopt otherwise,
  // and a stale arming stays until the next mouse-up or message.
  std::optional<DragFile> beginIfArmed(std::chrono::steady_clock::time_point now);
  const std::optional<DragFile>& armed() const { return armed_; }

 private:
  std::optional<std::string> agentURL_;
  std::optional<DragFile> armed_;
};

// The download reply is the file asked for: HTTP 200, its final address still a
// conversation-file address of the agent that source belongs to, and an attachment.
bool isDragReplyAccepted(int status, std::optional<std::string_view> finalURL, std::string_view source,
                         std::optional<std::string_view> contentDisposition);
// What the drop target and the log are told about a refused reply.
std::string dragReplyError(int status);

// Puts a finished download at folder/name for the drop: mode 0600 and the origin attribute
// (where the file system keeps extended attributes). Returns the file's path.
[[nodiscard]] kelto::Result<std::string> placeDraggedFile(const std::string& downloaded, const std::string& folder,
                                                          const std::string& name, const std::string& originURL);

}  // namespace keltomac
