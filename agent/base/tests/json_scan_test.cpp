// Member values cut out of JSON text exactly as written.
#include "base/json_scan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(RawJSONMembers, ValuesAreCutAsWritten) {
  const std::string text =
      " { \"s\" : { \"b\" : [1, {\"}\":\"]\"}] ,\"a\":1e3 } , \"n\":-0.50,\"t\":true,\"q\":\"x\\\"}\","
      "\"e\":[ ],\"k\\u0041\":null } ";
  auto members = rawJSONMembers(text);
  ASSERT_TRUE(members) << members.error().text();
  std::vector<std::string> got;
  for (const RawJSONMember& m : *members) got.push_back(m.name + "=" + std::string(m.value));
  EXPECT_EQ(got, (std::vector<std::string>{R"(s={ "b" : [1, {"}":"]"}] ,"a":1e3 })", "n=-0.50", "t=true",
                                           R"(q="x\"}")", "e=[ ]", "kA=null"}));
  for (std::string_view bad : {"[1]", "{\"a\":1} {}", "{\"a\":", ""}) EXPECT_FALSE(rawJSONMembers(bad)) << bad;
}

}  // namespace
}  // namespace kelto
