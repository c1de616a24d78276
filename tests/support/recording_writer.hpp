// A ResponseWriter that records what a handler wrote, for handler unit tests.
#pragma once

#include <string>

#include "base/http_server.hpp"

namespace kelto::testing {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<http::Hijacked> hijack() override { return fail("not supported in tests"); }

  const std::string& body() const { return body_; }
  const http::Headers& headers() const { return headers_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// A request with the given method, path, headers and body.
http::Request makeRequest(std::string method, std::string path, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace kelto::testing
