// In-process requests.
#include "base/memory_writer.hpp"

namespace kelto::http {

Request inProcessRequest(std::string method, std::string path, std::string body, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.proto = "HTTP/1.1";
  r.headers = std::move(headers);
  if (!body.empty()) r.contentLength = body.size();
  r.setBody(stringBody(std::move(body)));
  return r;
}

}  // namespace kelto::http
