// JSON helpers: Go's syntax errors, repairs on parse, field readers, and Go's compact encoding.
#include "base/json.hpp"

#include <pthread.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JSONDump, NeverThrowsOnInvalidUTF8) {
  json j = {{"k", std::string("a\xff"
                              "b")},
            {"n", 1}};
  EXPECT_EQ(dumpJSON(j), "{\"k\":\"a\uFFFDb\",\"n\":1}");
  ordered_json o;
  o["z"] = std::string("\xe2\x82");
  o["a"] = json::array({1, 2});
  EXPECT_EQ(dumpJSON(o), "{\"z\":\"\uFFFD\",\"a\":[1,2]}");
  EXPECT_EQ(dumpJSONIndent(json{{"a", json::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
}

// dumpJSON writes compact text itself: every byte must be what nlohmann's dump writes.
std::string nlohmannDump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(JSONDump, WritesWhatNlohmannWrites) {
  // Every string of one and of two bytes: control characters, escapes, lone and paired UTF-8
  // bytes, overlong and truncated sequences.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s += static_cast<char>(b);
      const json j = s;
      ASSERT_EQ(dumpJSON(j), nlohmannDump(j)) << "bytes " << a << " " << b;
    }
  }
  // Three and four byte sequences around every boundary of the lead and the second byte, cut short
  // and followed by ASCII or by another lead byte.
  const int leads[] = {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  const int seconds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE2};
  for (int lead : leads) {
    for (int second : seconds) {
      for (const char* tail : {"", "\x80", "\x80\x80", "\xbf\xbfz", "\x80\xe2\x82\xac", "a\"", "\x80\x01"}) {
        std::string s = "x";
        s += static_cast<char>(lead);
        s += static_cast<char>(second);
        s += tail;
        const json j = s;
        ASSERT_EQ(dumpJSON(j), nlohmannDump(j))
            << "lead " << lead << " second " << second << " tail " << tail;
      }
    }
  }
  // Random strings biased to the bytes that matter, as values and as keys.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string_view pool =
      "a\"\\/\n\t\x01\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80\xc0\xff";
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    for (std::uint32_t len = next() % 24; len > 0; --len) s += pool[next() % pool.size()];
    const json j = {{s, s}, {"k", json::array({s, 1})}};
    ASSERT_EQ(dumpJSON(j), nlohmannDump(j)) << ::testing::PrintToString(s);
  }
  // Plain runs of every length with one byte that needs a look at each place: the writer skips
  // plain runs eight bytes at a time.
  for (const char* odd : {"\"", "\\", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\x80"}) {
    for (std::size_t len = 0; len < 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, odd);
        const json j = s;
        ASSERT_EQ(dumpJSON(j), nlohmannDump(j)) << ::testing::PrintToString(s);
      }
    }
  }
  // Every kind of value, nested and empty, in both key orders.
  json doc = {
      {"null", nullptr},
      {"t", true},
      {"f", false},
      {"ints",
       {0, -1, 42, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"floats", {0.0, -0.0, 1.5, 1e300, 3.14159, -2.5e-8, 1e21, std::nan(""), HUGE_VAL}},
      {"empty", {{"o", json::object()}, {"a", json::array()}, {"s", ""}}},
      {"bin", json::binary({1, 2, 3}, 7)},
      {"nested", {{"b", {{"c", {1, {{"d", "e"}}}}}}, {"a", json::array({json::array(), json::object()})}}}};
  EXPECT_EQ(dumpJSON(doc), nlohmannDump(doc));
  ordered_json od;
  od["z"] = doc["nested"];
  od["a"] = "\xe2\x82";
  od["m"] = ordered_json::object({{"y", 1}, {"b", 2}});
  EXPECT_EQ(dumpJSON(od), od.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  EXPECT_EQ(dumpJSON(json()), "null");
}

// The deepest value the reader takes, written on a thread with a small stack: 10000 levels of
// recursion do not fit there, whatever a frame costs in this build.
TEST(JSONDump, DeepestReadableValueOnASmallStack) {
  std::string arrays(10000, '[');
  arrays += std::string(10000, ']');
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 5000; ++i) mixed += "]}";
  for (const auto& text : {arrays, mixed}) {
    auto j = parseJSON(text);
    ASSERT_TRUE(j.has_value()) << j.error().text();
    struct Job {
      const json* value;
      std::string out;
    } job{&*j, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* jb = static_cast<Job*>(arg);
                    jb->out = dumpJSON(*jb->value);
                    return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.out, text);
  }
}

TEST(JSONParse, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto got = parseJSON(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
    EXPECT_FALSE(checkValidJSON(c.in).has_value()) << c.in;
  }
}

TEST(JSONParse, NestingLimit) {
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(checkValidJSON(ok).has_value());
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto got = parseJSON(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "invalid character '[' exceeded max nesting depth");
}

TEST(JSONParse, ReadsValuesAsGoDoes) {
  auto j = parseJSON(" {\"b\":[1,-2,3.5,true,null],\"a\":\"x\",\"a\":\"last\"} \n");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ((*j)["a"], "last");
  EXPECT_EQ((*j)["b"][1].get<int64_t>(), -2);

  // Invalid bytes and unpaired surrogate escapes become U+FFFD, one per byte or escape; a
  // proper pair decodes; an escaped backslash before "ud800" is no escape at all.
  auto s = parseJSON(
      "\"a\xff\xfe"
      "b\\ud800x\\udc00\\ud83d\\ude00\\ud83d\\ud83d\\ude00\\\\ud800\"");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->get<std::string>(),
            "a\uFFFD\uFFFD"
            "b\uFFFDx\uFFFD\U0001F600\uFFFD\U0001F600\\ud800");

  auto big = parseJSON("[1e400]");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");

  auto o = parseOrderedJSON("{\"z\":1,\"a\":2}");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dumpJSON(*o), "{\"z\":1,\"a\":2}");

  // Go keeps the sign of -0 (a float64) and encodes it back as sent; an integer field reads 0.
  auto zero = parseOrderedJSON(R"({"n":-0,"s":"a-0","f":-0.0,"e":-0e1,"l":[-0]})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(marshalGoCompact(*zero), R"({"n":-0,"s":"a-0","f":-0,"e":-0,"l":[-0]})");
  int n = 7;
  ASSERT_TRUE(readField(*parseJSON(R"({"n":-0})"), "n", n));
  EXPECT_EQ(n, 0);
}

TEST(JSONParse, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string in;
    std::string value;  // compact form; empty when the read fails
    size_t size;        // bytes taken, or for failures unused
    std::string err;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}", "{\"a\":1}", 7, ""},
      {"  {\"a\":1} trailing {", "{\"a\":1}", 9, ""},
      {"[1,2]]", "[1,2]", 5, ""},
      {"\"s\"x", "\"s\"", 3, ""},
      {"12 34", "12", 2, ""},
      {"12x", "12", 2, ""},
      {"7", "7", 1, ""},
      {"truex", "true", 4, ""},
      {"null\xff", "null", 4, ""},
      {"\"caf\xe9\"", "\"caf\uFFFD\"", 6, ""},
      {"", "", 0, "EOF"},
      {" \n ", "", 0, "EOF"},
      {"{\"a\":", "", 0, "unexpected EOF"},
      {"tru", "", 0, "unexpected EOF"},
      {"{\"a\" 1}", "", 0, "invalid character '1' after object key"},
      {"]", "", 0, "invalid character ']' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'), "", 0,
       "invalid character '[' exceeded max nesting depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto got = parseFirstJSONValue(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(dumpJSON(got->value), c.value);
      EXPECT_EQ(got->size, c.size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

class JsonReadField : public ::testing::Test {
 protected:
  json obj = json::parse(R"({
    "name": "kelto", "port": 8080, "big": 1e30, "frac": 1.5, "whole": 1.0,
    "huge": 9223372036854775808, "wide": 3000000000, "neg": -4, "on": true,
    "ratio": 0.25, "null": null, "tags": ["a", null, "c"], "bad_tags": ["a", 2],
    "env": {"A": "1", "B": null}, "Mixed": "case"
  })");
};

TEST_F(JsonReadField, ReadsMatchingTypes) {
  std::string s;
  int port = 0;
  int64_t neg = 0, wide = 0;
  bool on = false;
  double ratio = 0, fromInt = 0;
  std::vector<std::string> tags{"old"};
  std::map<std::string, std::string> env{{"KEEP", "k"}, {"A", "old"}};
  ASSERT_TRUE(readField(obj, "name", s));
  ASSERT_TRUE(readField(obj, "port", port));
  ASSERT_TRUE(readField(obj, "neg", neg));
  ASSERT_TRUE(readField(obj, "wide", wide));
  ASSERT_TRUE(readField(obj, "on", on));
  ASSERT_TRUE(readField(obj, "ratio", ratio));
  ASSERT_TRUE(readField(obj, "port", fromInt));
  ASSERT_TRUE(readField(obj, "tags", tags));
  ASSERT_TRUE(readField(obj, "env", env));
  EXPECT_EQ(s, "kelto");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(neg, -4);
  EXPECT_EQ(wide, 3000000000);
  EXPECT_TRUE(on);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(fromInt, 8080.0);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  // Objects merge into the map, as Go's decoder does.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}, {"KEEP", "k"}}));
}

TEST_F(JsonReadField, MissingAndNullFollowGo) {
  std::string s = "keep";
  int n = 7;
  std::vector<std::string> v{"x"};
  std::map<std::string, std::string> m{{"k", "v"}};
  ASSERT_TRUE(readField(obj, "absent", s));
  ASSERT_TRUE(readField(obj, "null", s));
  ASSERT_TRUE(readField(obj, "null", n));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  // Null empties slices and maps.
  ASSERT_TRUE(readField(obj, "null", v));
  ASSERT_TRUE(readField(obj, "null", m));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(m.empty());
  ASSERT_TRUE(readField(json(), "name", s));  // a null object is an empty one

  ASSERT_TRUE(readField(obj, "mixed", s));
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(readField(obj, "mixed", s, KeyMatch::kFoldCase));
  EXPECT_EQ(s, "case");
}

TEST_F(JsonReadField, MismatchesAndRangeErrors) {
  std::string s;
  int i = 0;
  int64_t i64 = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> v;
  std::map<std::string, std::string> m;
  struct Case {
    Status st;
    std::string_view err;
  };
  const Case cases[] = {
      {readField(obj, "port", s), "json: cannot unmarshal number into field \"port\" of type string"},
      {readField(obj, "name", i), "json: cannot unmarshal string into field \"name\" of type int"},
      {readField(obj, "big", i64), "json: cannot unmarshal number 1e+30 into field \"big\" of type int64"},
      {readField(obj, "frac", i), "json: cannot unmarshal number 1.5 into field \"frac\" of type int"},
      {readField(obj, "whole", i64), "json: cannot unmarshal number 1 into field \"whole\" of type int64"},
      {readField(obj, "huge", i64),
       "json: cannot unmarshal number 9223372036854775808 into field \"huge\" of type int64"},
      {readField(obj, "wide", i), "json: cannot unmarshal number 3000000000 into field \"wide\" of type int"},
      {readField(obj, "on", d), "json: cannot unmarshal bool into field \"on\" of type float64"},
      {readField(obj, "port", b), "json: cannot unmarshal number into field \"port\" of type bool"},
      {readField(obj, "name", v), "json: cannot unmarshal string into field \"name\" of type []string"},
      {readField(obj, "bad_tags", v),
       "json: cannot unmarshal number into field \"bad_tags[1]\" of type string"},
      {readField(obj, "tags", m),
       "json: cannot unmarshal array into field \"tags\" of type map[string]string"},
      {readField(json::array(), "x", s), "json: cannot unmarshal array into an object with field \"x\""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.err;
    EXPECT_EQ(c.st.error().text(), c.err);
  }
  EXPECT_EQ(i, 0);  // a failed read leaves the target alone
  EXPECT_TRUE(v.empty());
}

TEST(JSONStrict, RejectsUnknownKeys) {
  json j = {{"a", 1}, {"b", 2}};
  EXPECT_TRUE(rejectUnknownKeys(j, {"a", "b", "c"}));
  auto st = rejectUnknownKeys(j, {"a"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "json: unknown field \"b\"");
}

TEST(JSONMarshalGo, EscapesAndNumbersLikeGo) {
  struct Case {
    json in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t\\/", R"("\b\f\n\r\t\\/")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\u00e9\U0001F600\u0085", "\"\u00e9\U0001F600\u0085\""},
      {std::string("a\xff\xe2\x82"
                   "b"),
       R"("a\ufffd\ufffd\ufffdb")"},
      {1, "1"},
      {-9223372036854775807LL - 1, "-9223372036854775808"},
      {18446744073709551615ULL, "18446744073709551615"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-0.000001, "-0.000001"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {json::array({nullptr, true, false, json::array(), json::object()}), "[null,true,false,[],{}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(marshalGoCompact(c.in), c.want) << c.want;
}

TEST(JSONMarshalGo, KeyOrder) {
  // Maps sort their keys by bytes; upper case and "_" come before lower case, é last.
  json j = {{"b", 1}, {"a", {{"z", 1}, {"_", 2}}}, {"B", 3}, {"\u00e9", 4}, {"<k>", 5}};
  EXPECT_EQ(marshalGoCompact(j), R"({"\u003ck\u003e":5,"B":3,"a":{"_":2,"z":1},"b":1,"é":4})");
  // An ordered document keeps its order, so a struct a Go peer sent re-encodes byte for byte.
  const std::string wire = R"({"type":"hello","id":7,"body":{"z":"\u003c","a":[1.5,2]}})";
  auto parsed = parseOrderedJSON(wire);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(marshalGoCompact(*parsed), wire);
}

}  // namespace
}  // namespace kelto
