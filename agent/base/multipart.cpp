// The streamed multipart reader and the attachment header.
#include "base/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace kelto::http {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The parameters of a header value after its first element ("form-data; name=...").
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = toLowerASCII(trimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      value = std::string(trimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string paramOf(std::string_view v, std::string_view key) {
  for (auto& [k, val] : headerParams(v)) {
    if (k == key) return val;
  }
  return {};
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, Source source)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), source_(std::move(source)) {}

Result<MultipartReader> MultipartReader::open(std::string_view contentType, Source source) {
  std::string boundary = paramOf(contentType, "boundary");
  if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
  return MultipartReader(std::move(boundary), std::move(source));
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_(std::span<char>(buf_.data() + old, kChunk));
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Status MultipartReader::firstPart() {
  // The first boundary line, at the start or after a preamble.
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    if (view.starts_with(dashBoundary_)) break;
    size_t at = view.find("\r\n" + dashBoundary_);
    if (at != std::string_view::npos) {
      pos_ += at + 2;
      break;
    }
    // Keep only what may still begin the boundary line.
    if (view.size() > dashBoundary_.size() + 2) pos_ = buf_.size() - (dashBoundary_.size() + 2);
    if (!TRY(fill())) return fail("multipart: NextPart: EOF");
  }
  pos_ += dashBoundary_.size();
  if (!TRY(partHeaders())) return fail("multipart: NextPart: EOF");
  return {};
}

Result<bool> MultipartReader::nextPart() {
  char skip[4096];
  while (TRY(read(skip)) > 0) {
  }
  return partHeaders();
}

Result<bool> MultipartReader::partHeaders() {
  headers_ = Headers();
  formName_.clear();
  fileName_.clear();
  partEnded_ = false;
  size_t lineEnd;
  for (;;) {
    if (buf_.size() - pos_ < 2 && TRY(fill())) continue;
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    if (view.starts_with("--")) return false;  // the closing boundary
    lineEnd = view.find("\r\n");
    if (lineEnd != std::string_view::npos) {
      if (!trimSpace(view.substr(0, lineEnd)).empty()) return fail("multipart: NextPart: malformed boundary line");
      break;
    }
    if (view.size() > kMaxHeaderBytes) return fail("multipart: NextPart: message too large");
    if (!TRY(fill())) return fail("multipart: NextPart: unexpected EOF");
  }
  pos_ += lineEnd + 2;
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    if (view.starts_with("\r\n")) {  // no headers
      pos_ += 2;
      break;
    }
    const size_t headEnd = view.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) {
      for (std::string_view line : split(view.substr(0, headEnd), "\r\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("multipart: NextPart: malformed MIME header line");
        headers_.add(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
      }
      pos_ += headEnd + 4;
      break;
    }
    if (view.size() > kMaxHeaderBytes) return fail("multipart: NextPart: message too large");
    if (!TRY(fill())) return fail("multipart: NextPart: unexpected EOF");
  }
  const std::string disposition = headers_.get("Content-Disposition");
  if (toLowerASCII(trimSpace(disposition.substr(0, disposition.find(';')))) == "form-data") {
    formName_ = paramOf(disposition, "name");
    fileName_ = paramOf(disposition, "filename");
  }
  return true;
}

Result<size_t> MultipartReader::read(std::span<char> out) {
  if (partEnded_ || out.empty()) return size_t{0};
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos_);
    size_t at = view.find(delimiter_);
    size_t ready = at != std::string_view::npos
                       ? at
                       : (view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0);
    if (ready > 0) {
      size_t n = std::min(ready, out.size());
      std::memcpy(out.data(), view.data(), n);
      pos_ += n;
      return n;
    }
    if (at == 0) {
      partEnded_ = true;
      pos_ += delimiter_.size();
      return size_t{0};
    }
    if (!TRY(fill())) return fail("multipart: NextPart: unexpected EOF");
  }
}

std::string attachmentDisposition(std::string_view name) {
  bool token = !name.empty(), printable = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) printable = false;
    if (!tokenChar(c)) token = false;
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (printable) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  return "attachment; filename*=" + extendedParameterValue(name);
}

std::string extendedParameterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    const bool attrChar = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attrChar) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace kelto::http
