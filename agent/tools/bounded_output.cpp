#include "tools/bounded_output.hpp"

#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

constexpr size_t kEncodedRunLimit = 2048;
constexpr size_t kEncodedPrefixScan = 1024;
constexpr size_t kMinEncodedPrefix = 32;
constexpr std::int64_t kErrorBudget = 2048;

enum ByteClass : unsigned char { kText, kControl, kMultiByte };

// ASCII controls other than the layout and terminal ones mark a stream as binary.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c : {10, 9, 13, 8, 12, 27}) t[c] = kText;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// True when s is a valid start of a multi-byte character that has not ended yet; an invalid
// pattern or a complete character is not incomplete.
bool incompleteUTF8(std::string_view s) {
  if (s.empty()) return false;
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (s.size() >= need) return false;
  if (s.size() > 1) {
    auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return false;
  }
  if (s.size() > 2 && !isContinuation(static_cast<unsigned char>(s[2]))) return false;
  return true;
}

}  // namespace

BoundedToolOutput::BoundedToolOutput(std::int64_t limit)
    : limit_(std::max<std::int64_t>(limit, 0)), headLimit_(3 * limit_ / 4), tailLimit_(limit_ - headLimit_) {}

void BoundedToolOutput::write(std::string_view p) {
  std::lock_guard lk(mu_);
  total_ += static_cast<std::int64_t>(p.size());
  inspect(p);
  size_t headRoom = static_cast<size_t>(headLimit_) - head_.size();
  size_t take = std::min(p.size(), headRoom);
  head_.append(p.substr(0, take));
  std::string_view r = p.substr(take);
  if (r.empty()) return;
  auto tailLimit = static_cast<size_t>(tailLimit_);
  if (tail_.capacity() < tailLimit) tail_.reserve(tailLimit);
  if (r.size() >= tailLimit) {
    tail_.assign(r.substr(r.size() - tailLimit));
    return;
  }
  if (size_t len = tail_.size() + r.size(); len > tailLimit)
    tail_.erase(0, len - tailLimit);  // shifts in place
  tail_.append(r);
}

void BoundedToolOutput::inspect(std::string_view chunk) {
  if (binary_) return;
  size_t i = 0;
  if (!pending_.empty()) {
    while (i < chunk.size() && incompleteUTF8(pending_)) pending_.push_back(chunk[i++]);
    if (incompleteUTF8(pending_)) return;
    if (decodeRune(pending_).size != pending_.size()) {
      binary_ = true;
      return;
    }
    pending_.clear();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  size_t n = chunk.size();
  while (i < n) {
    unsigned char cls = kByteClass[p[i]];
    if (cls == kText) {
      ++i;
      continue;
    }
    if (cls == kControl) {
      binary_ = true;
      return;
    }
    DecodedRune d = decodeRune(chunk, i);
    if (d.size > 1) {
      // Every character above U+007F is text, C1 controls included.
      i += d.size;
      continue;
    }
    std::string_view rest = chunk.substr(i);
    if (incompleteUTF8(rest)) {
      pending_.assign(rest);
    } else {
      binary_ = true;
    }
    return;
  }
}

bool BoundedToolOutput::isBinary(bool final) const {
  std::lock_guard lk(mu_);
  if (binary_) return true;
  if (final && !pending_.empty()) return true;
  if (knownBinaryMediaType(detectContentType(head_))) return true;
  return encodedMediaPrefix(head_);
}

std::string BoundedToolOutput::text(bool final) const {
  if (isBinary(final)) {
    return fmt::format(
        "[Binary output omitted from model context ({} bytes observed). Save it to a file and use a "
        "format-specific extractor; for video, inspect metadata or selected frames. This output was not "
        "inspected as text or media.]",
        total());
  }
  std::lock_guard lk(mu_);
  std::string out;
  if (total_ > limit_) {
    std::string_view h = trimUTF8End(head_);
    std::string_view t = tail_;
    while (!t.empty() && isContinuation(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    if (!final) t = trimUTF8End(t);
    auto omitted = total_ - static_cast<std::int64_t>(h.size() + t.size());
    out = fmt::format("{}\n... [{} output bytes omitted; showing beginning and end] ...\n{}", h, omitted, t);
  } else {
    out = head_ + tail_;
    if (!final) out.resize(trimUTF8End(out).size());
  }
  return collapseLongEncodedValues(out);
}

std::int64_t BoundedToolOutput::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::string boundedToolText(std::string_view s, std::int64_t limit) {
  BoundedToolOutput out(limit);
  out.write(s);
  return out.text(true);
}

Error boundedToolError(const Error& err) {
  return Error::wrapping(boundedToolText(err.text(), kErrorBudget), err);
}

bool knownBinaryMediaType(std::string_view contentType) {
  std::string mt = mediaTypeOf(contentType);
  for (std::string_view prefix : {"video/", "audio/", "image/", "font/"}) {
    if (mt.starts_with(prefix)) return true;
  }
  static constexpr std::array<std::string_view, 11> kTypes = {"application/pdf",
                                                              "application/zip",
                                                              "application/gzip",
                                                              "application/wasm",
                                                              "application/x-tar",
                                                              "application/x-gzip",
                                                              "application/vnd.rar",
                                                              "application/x-msdownload",
                                                              "application/x-7z-compressed",
                                                              "application/x-rar-compressed",
                                                              "application/vnd.ms-fontobject"};
  return std::find(kTypes.begin(), kTypes.end(), mt) != kTypes.end();
}

bool encodedMediaPrefix(std::string_view bytes) {
  std::string_view s = trimSpace(bytes.substr(0, kEncodedPrefixScan));
  if (s.size() > 4 && s.starts_with("data:")) {
    if (size_t at = s.find(";base64,"); at != std::string_view::npos) s = s.substr(at + 8);
  }
  std::string compact;
  compact.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  if (compact.size() < kMinEncodedPrefix) return false;
  compact.resize(compact.size() / 4 * 4);
  auto decoded = base64Decode(compact, Base64::kStd);
  return decoded && knownBinaryMediaType(detectContentType(*decoded));
}

std::string_view trimUTF8End(std::string_view bytes) {
  size_t i = bytes.size();
  while (i > 0 && isContinuation(static_cast<unsigned char>(bytes[i - 1]))) --i;
  if (i == 0) return bytes;
  --i;
  return incompleteUTF8(bytes.substr(i)) ? bytes.substr(0, i) : bytes;
}

bool encodedValueByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-';
}

std::string collapseLongEncodedValues(std::string_view s) {
  std::string out;
  size_t copied = 0;  // bytes of s already in out
  bool replaced = false;
  for (size_t i = 0; i < s.size();) {
    if (!encodedValueByte(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && encodedValueByte(s[i])) ++i;
    if (i - start <= kEncodedRunLimit) continue;
    if (!replaced) out.reserve(s.size());
    replaced = true;
    out.append(s.substr(copied, start - copied));
    out += fmt::format("[Encoded value omitted: {} bytes; use a file or extractor]", i - start);
    copied = i;
  }
  if (!replaced) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace kelto
