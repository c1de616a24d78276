// JSON helpers over nlohmann::json: dumps that never throw, parsing with Go's rules and error
// texts, typed field readers for lenient decoding, and Go's byte-exact compact encoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

// Compact text. Invalid UTF-8 in strings is written as U+FFFD instead of throwing. Numbers use
// nlohmann's format; marshalGoCompact is the byte-exact Go form.
[[nodiscard]] std::string dumpJSON(const nlohmann::json& j);
[[nodiscard]] std::string dumpJSON(const nlohmann::ordered_json& j);
// Appends the text dumpJSON writes for the string s, without making a JSON value of it.
void appendJSONString(std::string& out, std::string_view s);
// As dumpJSON, indented by `indent` spaces per level.
[[nodiscard]] std::string dumpJSONIndent(const nlohmann::json& j, int indent = 2);
[[nodiscard]] std::string dumpJSONIndent(const nlohmann::ordered_json& j, int indent = 2);

// Checks that text is exactly one JSON value (surrounding white space allowed), with the error
// texts of Go's encoding/json: "unexpected end of JSON input", "invalid character 'x' after
// top-level value". Nesting deeper than 10000 is refused, as in Go.
[[nodiscard]] Status checkValidJSON(std::string_view text);

// Parses exactly one JSON value, as Go's json.Unmarshal into an interface does: errors as in
// checkValidJSON, invalid UTF-8 bytes and unpaired surrogate escapes in strings become U+FFFD,
// and a number too large for a double is an error. Duplicate keys: the last one wins.
[[nodiscard]] Result<nlohmann::json> parseJSON(std::string_view text);
// As parseJSON, keeping the object keys in their input order.
[[nodiscard]] Result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text);

// The first JSON value of text and the bytes it took (leading white space included), as one
// call of Go's json.Decoder.Decode reads it: what follows the value is ignored, even when it is
// no JSON. Values are read as parseJSON reads them, with the same nesting limit. Text that ends
// before a value starts fails with "EOF", one that ends inside a value with "unexpected EOF".
struct FirstJSONValue {
  nlohmann::json value;
  size_t size = 0;
};
[[nodiscard]] Result<FirstJSONValue> parseFirstJSONValue(std::string_view text);

// Go's name for the kind of a JSON value in decode errors: "string", "number", "bool", "array",
// "object", "null".
[[nodiscard]] std::string_view jsonKind(const nlohmann::json& j);

// How a field reader finds its key. Go matches struct fields case-insensitively when no key
// matches exactly; kFoldCase does so with ASCII case folding.
enum class KeyMatch { kExact, kFoldCase };

// Lenient typed readers, with Go's json.Unmarshal semantics for one struct field: a missing key
// or a null object leaves `out` unchanged; a JSON null leaves scalars unchanged and empties
// slices and maps; a value of the wrong kind, or a number that is not an integer in range where
// one is due (1.5, 1e30), is an error naming the key and the expected type. Arrays replace the
// vector; objects merge into the map.
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, std::string& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, bool& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, int64_t& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, int& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, double& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out,
                               KeyMatch match = KeyMatch::kExact);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key,
                               std::map<std::string, std::string>& out, KeyMatch match = KeyMatch::kExact);

// Strict decoding: the first key of obj not in `known` is an error (Go's DisallowUnknownFields:
// "json: unknown field \"x\""). A non-object passes; the readers report it.
[[nodiscard]] Status rejectUnknownKeys(const nlohmann::json& obj,
                                       std::initializer_list<std::string_view> known);

// Go's json.Marshal bytes, which peers re-encode to verify signatures: no spaces; "<", ">",
// "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029; \b \f \n \r \t
// written short (Go 1.22 and later), other control characters as \u00XX; each invalid UTF-8
// byte as \ufffd; integers as integers, doubles as Go writes a float64. Objects of a json come
// out with sorted keys (Go's maps); those of an ordered_json keep their order (Go's structs),
// so a payload parsed with parseOrderedJSON re-encodes to the bytes a Go peer sent.
// Non-finite doubles, which Go refuses to encode, are written null.
[[nodiscard]] std::string marshalGoCompact(const nlohmann::json& j);
[[nodiscard]] std::string marshalGoCompact(const nlohmann::ordered_json& j);
// Go's MarshalIndent(v, "", indent spaces): keys in the document's order, `"key": value`, empty
// objects and arrays as {} and []. Non-finite doubles are refused ("json: unsupported value: NaN").
[[nodiscard]] Result<std::string> marshalGoIndent(const nlohmann::ordered_json& j, int indent = 2);

}  // namespace kelto
