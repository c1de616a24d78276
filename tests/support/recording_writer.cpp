// Hand-built requests for handler tests.
#include "support/recording_writer.hpp"

namespace kelto::testing {

http::Request makeRequest(std::string method, std::string path, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.proto = "HTTP/1.1";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  if (!body.empty()) r.contentLength = body.size();
  r.setBody(http::stringBody(std::move(body)));
  return r;
}

}  // namespace kelto::testing
