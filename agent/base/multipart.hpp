// A multipart/form-data body read as it arrives: the part headers, then the part's bytes up to
// its closing boundary, never the whole body in memory.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto::http {

class MultipartReader {
 public:
  using Source = std::function<Result<size_t>(std::span<char>)>;

  // The boundary comes from the Content-Type's parameter; without one this fails.
  [[nodiscard]] static Result<MultipartReader> open(std::string_view contentType, Source source);

  // Reads the first part's headers (the preamble before it skipped); a body without a part fails.
  [[nodiscard]] Status firstPart();
  // Skips what is left of the current part and reads the next one's headers; false after the
  // closing boundary.
  [[nodiscard]] Result<bool> nextPart();
  const Headers& headers() const { return headers_; }
  // The form field name and the raw filename parameter of the part's Content-Disposition ("" when
  // absent, or when it is not form-data).
  const std::string& formName() const { return formName_; }
  const std::string& fileName() const { return fileName_; }

  // The part's bytes; 0 once its closing boundary came. A body that ends before it fails.
  [[nodiscard]] Result<size_t> read(std::span<char> out);

 private:
  MultipartReader(std::string boundary, Source source);
  [[nodiscard]] Result<bool> fill();  // false at the end of the source
  // The rest of a boundary line and the part headers after it; false at the closing boundary.
  [[nodiscard]] Result<bool> partHeaders();

  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;     // CRLF "--" boundary
  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool partEnded_ = false;
  Headers headers_;
  std::string formName_, fileName_;
};

// A Content-Disposition value for a download named name: the name as a token or quoted string
// when it is printable ASCII, else RFC 6266's filename*=UTF-8''<percent-encoded>.
[[nodiscard]] std::string attachmentDisposition(std::string_view name);
// A header parameter value in RFC 2231's extended form: UTF-8'' and the percent-encoded bytes.
[[nodiscard]] std::string extendedParameterValue(std::string_view value);

}  // namespace kelto::http
