// The Knowledge panel's routes of the web UI: every knowledge action, file uploads, attachment
// downloads and previews, and the page a kb_open link lands on.
#pragma once

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// The answer for a knowledge error: 403, 401, 404, 409 (with "existing" for a conflict) or 400.
void kbHTTPError(http::ResponseWriter& w, const Error& err);

// /ui/api/knowledge: GET reads, POST every action as same-origin JSON.
void uiHandleKB(http::ResponseWriter& w, http::Request& r);
// /ui/api/knowledge/upload: a multipart form with "metadata" (the request) and "file".
void uiHandleKBUpload(http::ResponseWriter& w, http::Request& r);
// /ui/api/knowledge/file: one attachment of one page version, for download or preview.
void uiHandleKBFile(http::ResponseWriter& w, http::Request& r);
// /ui/api/knowledge/view: a small page opening one knowledge page in the panel.
void uiHandleKBView(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
