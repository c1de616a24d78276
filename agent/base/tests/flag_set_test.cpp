// Flag parsing with Go's flag package rules and texts.
#include "base/flag_set.hpp"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Checks a flag set bound to plain variables: what parsing stores, which arguments it leaves over,
// and what it writes when it stops with an error. makeSet() builds a new set for each case,
// because stored values and the record of given flags would otherwise carry over to the next. One
// table holds accepted argument lists, the other rejected ones with their exact message, which the
// usage text follows.
struct Parsed {
  std::string host = "localhost";
  std::string name;
  bool offline = false;
  std::unique_ptr<FlagSet> set;
};

Parsed makeSet() {
  Parsed p;
  p.set = std::make_unique<FlagSet>("database status");
  p.set->stringFlag("host", &p.host, "PostgreSQL host");
  p.set->stringFlag("name", &p.name, "database");
  // The line break reaches the usage text, where the second line gets the same indent as the
  // first.
  p.set->boolFlag("offline", &p.offline, "confirm\nstopped");
  return p;
}

TEST(FlagSetTest, ParsesGoForms) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    bool offline;
    std::vector<std::string> rest;
    std::vector<std::string> given;
  };
  // One dash or two mean the same, and only the first = parts name from value, so --host=a=b
  // stores a=b.
  const std::vector<Case> cases = {
      {{"-host", "h", "x"}, "h", false, {"x"}, {"host"}},
      {{"--host=a=b"}, "a=b", false, {}, {"host"}},
      {{"-host="}, "", false, {}, {"host"}},
      {{"-host", "-offline"}, "-offline", false, {}, {"host"}},           // a value may look like a flag
      {{"--offline", "true"}, "localhost", true, {"true"}, {"offline"}},  // booleans take no next arg
      {{"-offline=false"}, "localhost", false, {}, {"offline"}},
      {{"-offline=T", "--host", "h"}, "h", true, {}, {"host", "offline"}},
      {{"x", "-host", "h"}, "localhost", false, {"x", "-host", "h"}, {}},  // stops at a non-flag
      {{"-", "-host", "h"}, "localhost", false, {"-", "-host", "h"}, {}},
      {{"--", "-host", "h"}, "localhost", false, {"-host", "h"}, {}},  // "--" is taken
      {{}, "localhost", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = makeSet();
    std::string output;
    ASSERT_TRUE(p.set->parse(c.args, output));
    EXPECT_EQ(output, "");
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.offline, c.offline);
    EXPECT_EQ(p.set->args(), c.rest);
    for (std::string_view f : {"host", "name", "offline"}) {
      // A flag counts as given when it was on the command line, even if its value did not change:
      // -offline=false keeps the default and is still listed.
      EXPECT_EQ(p.set->given(f), std::ranges::find(c.given, f) != c.given.end()) << f;
    }
  }
}

TEST(FlagSetTest, ErrorsWriteTheMessageThenTheUsage) {
  // A default is printed for host alone; the empty name and the false offline show none. String
  // flags carry their type after the name, the boolean does not.
  const std::string usage =
      "Usage of database status:\n"
      "  -host string\n    \tPostgreSQL host (default \"localhost\")\n"
      "  -name string\n    \tdatabase\n"
      "  -offline\n    \tconfirm\n    \tstopped\n";
  EXPECT_EQ(makeSet().set->usage(), usage);

  // An unknown flag is named with one dash even if two were typed, as with --nope=1, while a
  // syntax error repeats the argument as it came.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--host=h", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"--offline=maybe"}, "invalid boolean value \"maybe\" for -offline: parse error"},
      {{"---host"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    Parsed p = makeSet();
    std::string output;
    Status st = p.set->parse(args, output);
    ASSERT_FALSE(st) << message;
    EXPECT_EQ(st.error().text(), message);
    EXPECT_EQ(output, message + "\n" + usage);
  }
  // A help request prints the usage alone.
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    Parsed p = makeSet();
    std::string output;
    Status st = p.set->parse({"-offline", help, "-host", "h"}, output);
    ASSERT_FALSE(st) << help;
    // Asking for help ends parsing with an error too, and callers tell it from a real mistake by
    // its identity.
    EXPECT_TRUE(errorIs(st.error(), errFlagHelp()));
    EXPECT_EQ(output, usage);
    // -host comes after the help flag, so its untouched default shows that parsing stopped there.
    EXPECT_EQ(p.host, "localhost");
  }
}

}  // namespace
}  // namespace kelto
