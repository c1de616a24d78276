// HTTP pieces shared by the server and the client: header maps and status texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::http {

// Header fields in arrival order; names compare case-insensitively (ASCII).
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// multipart/form-data pieces: a plain field, and a file part of type application/octet-stream.
// The body ends with "--<boundary>--\r\n" after the last part.
void appendFormField(std::string& body, std::string_view boundary, std::string_view name, std::string_view value);
void appendFormFile(std::string& body, std::string_view boundary, std::string_view name, std::string_view fileName,
                    std::string_view data);
// A file part's header lines and the blank line after them; its bytes and a CRLF follow.
void appendFormFileHeader(std::string& body, std::string_view boundary, std::string_view name,
                          std::string_view fileName);

// "OK", "Not Found", ... ; "" for unknown codes.
std::string_view statusText(int status);

// Percent-decoding of a path ("%2F" stays decoded); false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace = false);
// The query parameters of a raw query text, decoded, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// Go's path.Clean for URL paths: one leading "/", no "." or ".." elements, no doubled slashes;
// a trailing slash is kept when the input had one.
std::string cleanPath(std::string_view path);

}  // namespace kelto::http
