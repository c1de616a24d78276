// Search helpers of catalog entries and the local web_search tool left out for their models.
#include "models/search_helpers.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "models/model_catalog.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SearchHelperKindsTest, KindsThatMentionSearch) {
  struct Case {
    json entry;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {json::parse(
           R"({"plimbo_helpers":{"models":[{"kind":"Web_Search"},{"kind":"vision"},{"kind":"tavily_search"}]}})"),
       {"Web_Search", "tavily_search"}},
      {json::parse(R"({"plimbo_helpers":{"models":[{"kind":5},{"id":"x"},"search"]}})"), {}},
      {json::parse(R"({"plimbo_helpers":["search"]})"), {}},
      {json::parse(R"({"id":"m"})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(searchHelperKinds(c.entry), c.want) << c.entry.dump();
}

class DropLocalSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.provider = "openai_compat";
    c.openaiCompatURL = "http://127.0.0.1:9/v1";
    publishConfig(c);
    resetCatalogCache();
    CatalogEntries entries;
    entries["searcher"] =
        json::parse(R"({"id":"searcher","plimbo_helpers":{"models":[{"kind":"web_search"}]}})");
    entries["seer"] = json::parse(R"({"id":"seer","plimbo_helpers":{"models":[{"kind":"vision"}]}})");
    ASSERT_TRUE(rememberCatalog({c.openaiCompatURL, "", false}, entries));
  }
  void TearDown() override {
    resetCatalogCache();
    publishConfig(saved_);
  }

  static std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  }

  Config saved_;
  testing::LogCapture log_;
};

TEST_F(DropLocalSearchTest, OnlyForCompatibleModelsThatSearchThemselves) {
  const std::vector<ToolDefinition> tools = {{"shell"}, {"web_search"}, {"web_fetch"}, {"web_search"}};
  const std::string notice =
      "[web_search] searcher: plimbo searches the web for this model (helper) — the local web_search tool is "
      "not "
      "offered to it";

  EXPECT_THAT(names(dropLocalSearchForHelperModel("searcher", true, tools)),
              ElementsAre("shell", "web_fetch"));
  EXPECT_THAT(names(dropLocalSearchForHelperModel("searcher", true, tools)),
              ElementsAre("shell", "web_fetch"));
  EXPECT_EQ(log_.containing(notice).size(), 1u);

  struct Case {
    const char* model;
    bool compatible;
  };
  for (const Case& c : {Case{"searcher", false}, Case{"seer", true}, Case{"missing", true}, Case{"", true}}) {
    EXPECT_EQ(names(dropLocalSearchForHelperModel(c.model, c.compatible, tools)), names(tools)) << c.model;
  }
  EXPECT_THAT(log_.containing("seer:"), IsEmpty());
}

}  // namespace
}  // namespace kelto
