// The web UI routes that serve stored chat images and workspace files.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/image?id=<message>&index=<n>: an image of a stored message (or of its archived copy
// after compaction), from the images folder only.
void uiHandleImage(http::ResponseWriter& w, http::Request& r);
// /ui/api/wsfile?path=<relative path>: a workspace file of a served type; links are followed
// only while they stay inside the workspace.
void uiHandleWSFile(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
