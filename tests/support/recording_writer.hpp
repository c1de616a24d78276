// A ResponseWriter that records what a handler wrote, for handler unit tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/memory_writer.hpp"

namespace kelto::testing {

using RecordingWriter = http::MemoryResponseWriter;

// A request with the given method, path, headers and body.
http::Request makeRequest(std::string method, std::string path, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace kelto::testing
