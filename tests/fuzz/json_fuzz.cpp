// Fuzz target: the JSON reader's entry points over outside text. One scanner decides for all of
// them, what they accept re-encodes (both encoders) to an equal value, and the field readers
// take any decoded value.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using kelto::KeyMatch;

// nlohmann's ==, with a stack of its own: that one recurses once per level, and the reader takes
// 10000 levels.
template <class J>
bool same(const J& a, const J& b) {
  std::vector<std::pair<const J*, const J*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) todo.push_back({&(*x)[i], &(*y)[i]});
    } else if (x->is_object() && y->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), k = y->begin(); i != x->end(); ++i, ++k) {
        if (i.key() != k.key()) return false;
        todo.push_back({&i.value(), &k.value()});
      }
    } else if (x->is_structured() || y->is_structured() || !(*x == *y)) {
      return false;
    }
  }
  return true;
}

void readFields(const json& j) {
  std::vector<std::string> keys = {"a", "A"};
  if (j.is_object() && !j.empty()) keys.push_back(j.begin().key());
  for (const std::string& key : keys) {
    for (KeyMatch match : {KeyMatch::kExact, KeyMatch::kFoldCase}) {
      std::string s;
      bool b = false;
      int64_t i64 = 0;
      int i = 0;
      double d = 0;
      std::vector<std::string> list;
      std::map<std::string, std::string> map;
      auto st = kelto::readField(j, key, s, match);
      if (st && j.is_object() && j.contains(key) && j[key].is_string()) KELTO_CHECK(s == j[key].get<std::string>());
      (void)kelto::readField(j, key, b, match);  // no promise beyond not failing badly
      auto wide = kelto::readField(j, key, i64, match);
      auto narrow = kelto::readField(j, key, i, match);
      // A value that fits an int fits an int64.
      if (narrow) KELTO_CHECK(wide.has_value());
      (void)kelto::readField(j, key, d, match);
      (void)kelto::readField(j, key, list, match);
      (void)kelto::readField(j, key, map, match);
    }
  }
  (void)kelto::rejectUnknownKeys(j, {"a"});
  (void)kelto::jsonKind(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const kelto::Status valid = kelto::checkValidJSON(text);
  auto parsed = kelto::parseJSON(text);
  auto ordered = kelto::parseOrderedJSON(text);
  KELTO_CHECK(parsed.has_value() == ordered.has_value());
  if (!valid) {
    KELTO_CHECK(!parsed.has_value());
    KELTO_CHECK(parsed.error().text() == valid.error().text());
  }

  if (parsed) {
    auto again = kelto::parseJSON(kelto::dumpJSON(*parsed));
    KELTO_CHECK(again && same(*again, *parsed));
    auto fromGo = kelto::parseJSON(kelto::marshalGoCompact(*parsed));
    KELTO_CHECK(fromGo && same(*fromGo, *parsed));
    readFields(*parsed);

    // Key order survives, so a peer's payload re-encodes to the same bytes.
    const std::string goBytes = kelto::marshalGoCompact(*ordered);
    auto reordered = kelto::parseOrderedJSON(goBytes);
    KELTO_CHECK(reordered && same(*reordered, *ordered));
    KELTO_CHECK(kelto::marshalGoCompact(*reordered) == goBytes);
    // Indented text grows with the square of the depth (as Go's does): small inputs only.
    if (size <= 1024) {
      auto indented = kelto::marshalGoIndent(*ordered);
      KELTO_CHECK(indented.has_value());
      auto fromIndent = kelto::parseOrderedJSON(*indented);
      KELTO_CHECK(fromIndent && same(*fromIndent, *ordered));
    }
  }

  auto first = kelto::parseFirstJSONValue(text);
  if (first) {
    KELTO_CHECK(first->size <= text.size());
    auto alone = kelto::parseJSON(text.substr(0, first->size));
    KELTO_CHECK(alone && same(*alone, first->value));
  }
  // A text that is one value is read whole by the streaming reader too.
  if (parsed) KELTO_CHECK(first && same(first->value, *parsed) && kelto::trimSpace(text.substr(first->size)).empty());
  return 0;
}
