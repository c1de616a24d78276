// The snapshot of a working directory that tells the page when the agent saved a file: every
// regular file's size and modification time, breadth-first under an entry budget.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct SessionFileActivity {
  std::string workspace;
  // Relative path ("docs/report.md") and stamp "<size>:<mtime in ns>", in scan order.
  std::vector<std::pair<std::string, std::string>> files;
  bool truncated = false;
};

// The reply's JSON text ({"workspace","files","truncated"}), written directly: an ordered JSON
// object looks up every key it adds, which is quadratic over thousands of files.
[[nodiscard]] std::string sessionFileActivityJSON(const SessionFileActivity& activity);

// Scans dir through a rooted handle, reading at most budget entries, 32 levels deep, never
// following links. A missing dir gives an empty, complete snapshot; unreadable parts only set
// truncated. Fails when dir exists but cannot be opened, or when ctx ends.
[[nodiscard]] Result<SessionFileActivity> readSessionFileActivity(const Context& ctx, const std::string& dir,
                                                                  int budget);

}  // namespace kelto
