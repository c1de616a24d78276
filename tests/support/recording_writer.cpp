// Hand-built requests for handler tests.
#include "support/recording_writer.hpp"

namespace kelto::testing {

http::Request makeRequest(std::string method, std::string path, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  http::Headers h;
  // Fields go in one by one in the order given, so a name listed twice reaches add() twice.
  for (auto& [k, v] : headers) h.add(k, v);
  return http::inProcessRequest(std::move(method), std::move(path), std::move(body), std::move(h));
}

}  // namespace kelto::testing
