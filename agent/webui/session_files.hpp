// A web conversation's working directory for the page and for other subsystems: the listing,
// the safe save of an upload, download links and the /ui/api/session-files route.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/rooted_dir.hpp"
#include "base/text.hpp"
#include "session/session_file_save.hpp"
#include "session/workspace.hpp"  // sessionRelativePath, the path rule of every caller

namespace kelto {

// "The conversation's working directory changed. Refresh Files and try again" (409).
const Error& errWorkspaceChanged();

struct SessionFileEntry {
  std::string name, path;
  bool directory = false, link = false;
  std::int64_t size = 0;
  SysTime modified;
};

struct SessionFileListing {
  std::string workspace, path, parent;
  std::vector<SessionFileEntry> entries;
  std::string revision;
  bool truncated = false, locked = false;
};

[[nodiscard]] nlohmann::ordered_json sessionFileListingJSON(const SessionFileListing& listing);

// One folder, read through folder (closed on every way out): at most 5001 entries read, 1000
// returned, directories first, then by lower-cased name; upload temporaries, and hidden names
// unless hidden, left out. path fills `path`, `parent` and every entry's path.
[[nodiscard]] Result<SessionFileListing> listSessionDirectory(UniqueFd folder, const std::string& path,
                                                              bool dirsOnly, bool hidden);

// The status of a refusal: 403 permission or template lock, 404 not found, 409 exists or
// errWorkspaceChanged, else 400.
[[nodiscard]] int sessionFilesStatus(const Error& err);

// GET and POST /ui/api/session-files (behind uiAuth).
void uiHandleSessionFiles(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
