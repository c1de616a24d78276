// Serving an open file or bytes in memory as an HTTP body: conditional requests on its modification time and one
// byte range, streamed from disk in fixed chunks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/http_server.hpp"
#include "base/text.hpp"

namespace kelto::http {

// Answers r from the file fd (size bytes, modified at modTime): 304 for a met If-Modified-Since,
// 412 for a failed If-Unmodified-Since, 206 for one satisfiable "bytes=" range (unless an If-Range
// date no longer matches), 416 for an unsatisfiable one, else 200 with the whole file. Several
// ranges are answered with the whole file. Content-Type and other headers are the caller's, set
// before. The request's context is checked before every chunk.
void serveFileContent(ResponseWriter& w, const Request& r, int fd, std::uint64_t size, SysTime modTime);
// The same for bytes in memory, with no modification time (so no conditional answers).
void serveBytesContent(ResponseWriter& w, const Request& r, std::string_view data);

}  // namespace kelto::http
