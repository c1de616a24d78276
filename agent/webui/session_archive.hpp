// A folder of a conversation's working directory as one ZIP file on disk, for download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/rooted_dir.hpp"

namespace kelto {

struct SessionArchive {
  UniqueFd file;       // unnamed: it disappears with its last descriptor; positioned at 0
  std::string name;    // "<last element>.zip", "workspace.zip" for "."
  std::uint64_t size = 0;
};

// Archives the folder rel (relative to root) into an unnamed temporary file: folders and regular
// files only, links, special files and upload temporaries left out, names below the folder's own
// name. A name with a backslash fails the whole archive; so does the request's end.
[[nodiscard]] Result<SessionArchive> prepareSessionArchive(const Context& ctx, const RootedDir& root,
                                                           std::string_view rel);

}  // namespace kelto
