// The canonical writer and the order-keeping reader of the process wire format.
#include "processes/wire/wire_json.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/go_json_string.hpp"
#include "base/text.hpp"

namespace kelto::processwire {
namespace {

constexpr size_t kMaxDepth = 1000;

// Builds a WireValue from nlohmann's SAX events; `open` holds the containers being filled.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(WireValue& root) : root_(root) {}

  bool null() { return place(WireValue{}); }
  bool boolean(bool v) {
    WireValue w;
    w.kind = WireValue::Kind::kBool;
    w.boolean = v;
    return place(std::move(w));
  }
  bool number_integer(json::number_integer_t v) {
    WireValue w;
    w.kind = WireValue::Kind::kInteger;
    w.integer = v;
    return place(std::move(w));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    WireValue w;
    w.kind = WireValue::Kind::kUnsigned;
    w.unsignedInteger = v;
    return place(std::move(w));
  }
  bool number_float(json::number_float_t, const json::string_t& s) {
    WireValue w;
    w.kind = WireValue::Kind::kFloat;
    w.text = s;
    return place(std::move(w));
  }
  bool string(json::string_t& s) {
    WireValue w;
    w.kind = WireValue::Kind::kString;
    w.text = std::move(s);
    return place(std::move(w));
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return open(WireValue::Kind::kObject); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(WireValue::Kind::kArray); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = fmt::format("invalid JSON at byte {}", position > 0 ? position - 1 : 0);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  WireValue* put(WireValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    WireValue* parent = open_.back();
    if (parent->kind == WireValue::Kind::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return &parent->members.back().second;
  }
  bool place(WireValue v) { return put(std::move(v)) != nullptr; }
  bool open(WireValue::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error_ = "JSON nested too deeply";
      return false;
    }
    WireValue v;
    v.kind = kind;
    open_.push_back(put(std::move(v)));
    return true;
  }

  WireValue& root_;
  std::vector<WireValue*> open_;
  std::string key_;
  std::string error_;
};

void appendCompact(std::string& out, const WireValue& v) {
  switch (v.kind) {
    case WireValue::Kind::kNull: out += "null"; return;
    case WireValue::Kind::kBool: out += v.boolean ? "true" : "false"; return;
    case WireValue::Kind::kInteger: out += std::to_string(v.integer); return;
    case WireValue::Kind::kUnsigned: out += std::to_string(v.unsignedInteger); return;
    case WireValue::Kind::kFloat: out += v.text; return;
    case WireValue::Kind::kString: appendGoJSONString(out, v.text); return;
    case WireValue::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        appendCompact(out, v.items[i]);
      }
      out += ']';
      return;
    case WireValue::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        appendGoJSONString(out, v.members[i].first);
        out += ':';
        appendCompact(out, v.members[i].second);
      }
      out += '}';
      return;
  }
}

std::string_view kindName(const WireValue& v) {
  switch (v.kind) {
    case WireValue::Kind::kNull: return "null";
    case WireValue::Kind::kBool: return "bool";
    case WireValue::Kind::kInteger:
    case WireValue::Kind::kUnsigned:
    case WireValue::Kind::kFloat: return "number";
    case WireValue::Kind::kString: return "string";
    case WireValue::Kind::kArray: return "array";
    case WireValue::Kind::kObject: return "object";
  }
  return "value";
}

std::string valueText(const WireValue& v) {
  if (v.kind == WireValue::Kind::kInteger) return std::to_string(v.integer);
  if (v.kind == WireValue::Kind::kUnsigned) return std::to_string(v.unsignedInteger);
  if (v.kind == WireValue::Kind::kFloat) return v.text;
  return std::string(kindName(v));
}

Error mismatch(const WireValue& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", valueText(v), quote(key), type));
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

Status readBytesWith(const WireValue& obj, std::string_view key, std::optional<std::string>& out,
                     Result<std::string> (*decode)(std::string_view)) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  if (v->kind != WireValue::Kind::kString) return fail(mismatch(*v, key, "[]uint8"));
  auto decoded = decode(v->text);
  if (!decoded) return fail(Error::wrap(fmt::format("field {}", quote(key)), decoded.error()));
  out = std::move(*decoded);
  return {};
}

}  // namespace

void appendPublicBase64(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

Result<std::string> publicUnbase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last) pad = in[i + 3] == '=' ? (in[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      const std::int8_t s = kSextets[in[i + k]];
      if (s < 0) return fail("illegal base64 data");
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    v <<= 6 * pad;
    // Bits a padded quad leaves unused must be zero, as the constant-time decoder demands.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return fail("illegal base64 data");
    *o++ = static_cast<char>(v >> 16);
    if (pad < 2) *o++ = static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(v & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string wireBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> wireUnbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

void CanonicalWriter::comma() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void CanonicalWriter::name(std::string_view key) {
  comma();
  appendGoJSONString(out_, key);
  out_ += ':';
}

void CanonicalWriter::beginObject() {
  comma();
  out_ += '{';
  first_.push_back(true);
}

void CanonicalWriter::beginObject(std::string_view key) {
  name(key);
  out_ += '{';
  first_.push_back(true);
}

void CanonicalWriter::endObject() {
  out_ += '}';
  first_.pop_back();
}

void CanonicalWriter::beginArray(std::string_view key) {
  name(key);
  out_ += '[';
  first_.push_back(true);
}

void CanonicalWriter::endArray() {
  out_ += ']';
  first_.pop_back();
}

void CanonicalWriter::text(std::string_view key, std::string_view value) {
  name(key);
  appendGoJSONString(out_, value);
}

void CanonicalWriter::integer(std::string_view key, std::int64_t value) {
  name(key);
  out_ += std::to_string(value);
}

void CanonicalWriter::boolean(std::string_view key, bool value) {
  name(key);
  out_ += value ? "true" : "false";
}

void CanonicalWriter::bytes(std::string_view key, const std::optional<std::string>& value) {
  name(key);
  if (!value) {
    out_ += "null";
    return;
  }
  out_ += '"';
  out_ += wireBase64(*value);
  out_ += '"';
}

void CanonicalWriter::publicBytes(std::string_view key, const std::optional<std::string>& value) {
  name(key);
  if (!value) {
    out_ += "null";
    return;
  }
  out_ += '"';
  appendPublicBase64(out_, *value);
  out_ += '"';
}

void CanonicalWriter::raw(std::string_view key, std::string_view json) {
  name(key);
  out_ += json;
}

void CanonicalWriter::textListOmitEmpty(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  name(key);
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    appendGoJSONString(out_, values[i]);
  }
  out_ += ']';
}

void CanonicalWriter::textMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& values) {
  name(key);
  if (!values) {
    out_ += "null";
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : *values) {  // std::map orders by bytes
    if (!first) out_ += ',';
    first = false;
    appendGoJSONString(out_, k);
    out_ += ':';
    appendGoJSONString(out_, v);
  }
  out_ += '}';
}

void CanonicalWriter::elementRaw(std::string_view json) {
  comma();
  out_ += json;
}

const WireValue* WireValue::member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (equalFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
}

Result<WireValue> parseWire(std::string_view json) {
  std::string repaired;
  if (!validUTF8(json)) {
    repaired = toValidUTF8(json);
    json = repaired;
  }
  WireValue root;
  TreeBuilder builder(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::string compactWire(const WireValue& v) {
  std::string out;
  appendCompact(out, v);
  return out;
}

Result<std::string> compactWireText(std::string_view json) { return compactWire(TRY(parseWire(json))); }

Status readText(const WireValue& obj, std::string_view key, std::string& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind != WireValue::Kind::kString) return fail(mismatch(*v, key, "string"));
  out = v->text;
  return {};
}

Status readInteger(const WireValue& obj, std::string_view key, std::int64_t& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind == WireValue::Kind::kInteger) {
    out = v->integer;
    return {};
  }
  if (v->kind == WireValue::Kind::kUnsigned &&
      v->unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->unsignedInteger);
    return {};
  }
  return fail(mismatch(*v, key, "int64"));
}

Status readBool(const WireValue& obj, std::string_view key, bool& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind != WireValue::Kind::kBool) return fail(mismatch(*v, key, "bool"));
  out = v->boolean;
  return {};
}

Status readBytes(const WireValue& obj, std::string_view key, std::optional<std::string>& out) {
  return readBytesWith(obj, key, out, wireUnbase64);
}

Status readPublicBytes(const WireValue& obj, std::string_view key, std::optional<std::string>& out) {
  return readBytesWith(obj, key, out, publicUnbase64);
}

Status readTextList(const WireValue& obj, std::string_view key, std::vector<std::string>& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.clear();
    return {};
  }
  if (v->kind != WireValue::Kind::kArray) return fail(mismatch(*v, key, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->items.size());
  for (const WireValue& item : v->items) {
    if (item.isNull()) {
      list.emplace_back();
      continue;
    }
    if (item.kind != WireValue::Kind::kString) return fail(mismatch(item, key, "string"));
    list.push_back(item.text);
  }
  out = std::move(list);
  return {};
}

Status readTextMap(const WireValue& obj, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  if (v->kind != WireValue::Kind::kObject) return fail(mismatch(*v, key, "map[string]string"));
  std::map<std::string, std::string> map = out.value_or(std::map<std::string, std::string>{});
  for (const auto& [k, item] : v->members) {
    if (item.isNull()) {
      map[k];
      continue;
    }
    if (item.kind != WireValue::Kind::kString) return fail(mismatch(item, key, "string"));
    map[k] = item.text;
  }
  out = std::move(map);
  return {};
}

Status expectObject(const WireValue& v, std::string_view type) {
  if (v.kind == WireValue::Kind::kObject || v.isNull()) return {};
  return failf("json: cannot unmarshal {} into a value of type {}", kindName(v), type);
}

}  // namespace kelto::processwire
