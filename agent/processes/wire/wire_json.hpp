// The JSON of the process wire format: the canonical writer that signatures cover, and a reader
// that keeps document order, matches names without case and lets a repeated name's last value win.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelto::processwire {

// Padded standard base64, as every byte field and the pairing secret are written.
[[nodiscard]] std::string wireBase64(std::string_view bytes);
// Strict: the same alphabet, padding required, no other characters, unused bits zero.
[[nodiscard]] Result<std::string> wireUnbase64(std::string_view text);
// The same two for public bytes (ciphertext, signatures) by table, several times faster; keys and
// secrets keep the constant-time pair above.
void appendPublicBase64(std::string& out, std::string_view bytes);
[[nodiscard]] Result<std::string> publicUnbase64(std::string_view text);

// Writes one object in the canonical form: members in the order they are added, no white space,
// texts escaped as Go's encoder does (\u003c \u003e \u0026 \u2028 \u2029, U+FFFD for bad UTF-8),
// byte fields in padded standard base64 and null when absent.
class CanonicalWriter {
 public:
  void beginObject();
  void endObject();
  void beginObject(std::string_view key);  // a member whose value is an object
  void beginArray(std::string_view key);
  void endArray();

  void text(std::string_view key, std::string_view value);
  void textOmitEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) text(key, value);
  }
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void bytes(std::string_view key, const std::optional<std::string>& value);
  void bytesOmitEmpty(std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) bytes(key, value);
  }
  // The same for bytes that are no secret, by the table encoder.
  void publicBytes(std::string_view key, const std::optional<std::string>& value);
  void publicBytesOmitEmpty(std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) publicBytes(key, value);
  }
  // A value that is already canonical JSON text.
  void raw(std::string_view key, std::string_view json);
  void textListOmitEmpty(std::string_view key, const std::vector<std::string>& values);
  // Keys in ascending byte order; null when absent.
  void textMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& values);

  // An element of the open array.
  void elementRaw(std::string_view json);

  [[nodiscard]] std::string take() { return std::move(out_); }
  [[nodiscard]] const std::string& str() const { return out_; }

 private:
  void comma();
  void name(std::string_view key);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

// One decoded JSON value, members in document order. Numbers keep their text.
struct WireValue {
  enum class Kind : std::uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  // Declared here and defaulted where the type is complete: a member vector of pairs holding the
  // type itself otherwise makes clang test the pair's constructors before the type is complete.
  WireValue();
  WireValue(const WireValue&);
  WireValue(WireValue&&) noexcept;
  WireValue& operator=(const WireValue&);
  WireValue& operator=(WireValue&&) noexcept;
  ~WireValue();

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  std::string text;  // a string's value, or a number's text
  std::vector<WireValue> items;
  std::vector<std::pair<std::string, WireValue>> members;

  bool isNull() const { return kind == Kind::kNull; }
  // The last member whose name equals `name` without regard to ASCII case; null when none.
  const WireValue* member(std::string_view name) const;
};

// Exactly one JSON value; invalid UTF-8 inside texts reads as U+FFFD. Nesting deeper than 1000
// levels is refused.
[[nodiscard]] Result<WireValue> parseWire(std::string_view json);
// The value's canonical compact text (object members in document order).
[[nodiscard]] std::string compactWire(const WireValue& v);
// The canonical compact form of a JSON text, or its parse error.
[[nodiscard]] Result<std::string> compactWireText(std::string_view json);

// Typed reads of one member with Go's rules for a struct field: absent or null leaves `out`
// as it is; the wrong kind, or a number that is no integer in range, is an error naming the key.
[[nodiscard]] Status readText(const WireValue& obj, std::string_view key, std::string& out);
[[nodiscard]] Status readInteger(const WireValue& obj, std::string_view key, std::int64_t& out);
[[nodiscard]] Status readBool(const WireValue& obj, std::string_view key, bool& out);
// Standard padded base64; null stays absent (nullopt).
[[nodiscard]] Status readBytes(const WireValue& obj, std::string_view key, std::optional<std::string>& out);
// The same for bytes that are no secret, by the table decoder.
[[nodiscard]] Status readPublicBytes(const WireValue& obj, std::string_view key,
                                     std::optional<std::string>& out);
[[nodiscard]] Status readTextList(const WireValue& obj, std::string_view key, std::vector<std::string>& out);
[[nodiscard]] Status readTextMap(const WireValue& obj, std::string_view key,
                                 std::optional<std::map<std::string, std::string>>& out);
// An error unless v is an object or null; `type` names the record in the text.
[[nodiscard]] Status expectObject(const WireValue& v, std::string_view type);

}  // namespace kelto::processwire
