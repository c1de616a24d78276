// Input history over a real database: live rows and checkpoint records merged newest first,
// paging under a stable anchor, and the refusals.
#include "webui/input_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"
#include "webui/compaction_history.hpp"
#include "webui/tests/history_db_fixture.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

class InputHistoryTest : public testing::HistoryDBTest {
 protected:
  std::pair<int, json> get(const std::string& query, const std::string& method = "GET") {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest(method, "/ui/api/input-history");
    r.rawQuery = query;
    uiHandleInputHistory(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << query;
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  void checkpoint(const std::string& session) {
    const Context ctx = Context::background();
    auto tx = agentDB()->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(saveCompactionHistoryTx(ctx, *tx, session, 0, 0));
    ASSERT_TRUE(tx->commit());
  }
  static std::vector<std::string> texts(const json& out) {
    std::vector<std::string> t;
    for (const auto& e : out["entries"]) t.push_back(e["text"]);
    return t;
  }
  static std::vector<std::string> range(int from, int downTo) {
    std::vector<std::string> t;
    for (int i = from; i >= downTo; --i) t.push_back("m" + std::to_string(i));
    return t;
  }
};

// Forty messages, the first twenty compacted away, an image-only one and rows that never count.
TEST_F(InputHistoryTest, CompactedMessagesComeBackInOrderWithTheLiveOnes) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 40; ++i) {
    ids.push_back(row("s", "user", "m" + std::to_string(i)));
    if (i == 20) row("s", "user", "", "", "/img/only.png");  // an image alone: never counted
    row("s", "assistant", "reply " + std::to_string(i));
  }
  row("s", "user", "from a card", "question_answer");
  row("other", "user", "another conversation");
  checkpoint("s");
  exec("DELETE FROM conversations WHERE session_key='s' AND id<=?", dbArgs(ids[19] + 1));

  auto [status, out] = get("session=%20s%20");
  ASSERT_EQ(status, 200) << out.dump();
  EXPECT_EQ(out["session"], "s");
  EXPECT_EQ(out["total"], 40);
  EXPECT_EQ(out["offset"], 0);
  EXPECT_EQ(out["before"], ids[39]);
  EXPECT_EQ(texts(out), range(40, 11));
  EXPECT_EQ(out["entries"][0]["id"], ids[39]);

  // A message sent meanwhile does not shift the next page.
  row("s", "user", "m41");
  auto [status2, older] = get("session=s&offset=30&before=" + std::to_string(ids[39]));
  ASSERT_EQ(status2, 200);
  EXPECT_EQ(older["total"], 40);
  EXPECT_EQ(older["before"], ids[39]);
  EXPECT_EQ(texts(older), range(10, 1));

  auto [status3, beyond] = get("session=s&offset=500");
  EXPECT_EQ(status3, 200);
  EXPECT_EQ(beyond["total"], 41);
  EXPECT_EQ(beyond["entries"], json::array());
}

TEST_F(InputHistoryTest, TheLiveRowDecidesAnIdBothHold) {
  const auto edited = row("s", "user", "before the edit");
  const auto imaged =
      row("s", "user", R"([{"type":"text","text":"look"},{"type":"image","source":{}}])", "", "/img/a.png");
  checkpoint("s");
  exec("UPDATE conversations SET content='after the edit' WHERE id=?", dbArgs(edited));
  checkpoint("s");  // a second snapshot holding both again

  auto [status, out] = get("session=s");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(out["total"], 2);
  EXPECT_EQ(out["entries"], (json::array({{{"id", imaged}, {"text", "look"}, {"image", true}},
                                          {{"id", edited}, {"text", "after the edit"}}})));

  // A blank live row hides the snapshot's text of its id.
  exec("UPDATE conversations SET content='' WHERE id=?", dbArgs(edited));
  EXPECT_EQ(get("session=s").second["total"], 1);
}

TEST_F(InputHistoryTest, Refusals) {
  for (const std::string& query : std::vector<std::string>{
           "", "session=%20", "session=s&offset=-1", "session=s&offset=x", "session=s&before=-3",
           "session=s&before=1.5", "session=" + std::string(513, 'k')}) {
    auto [status, out] = get(query);
    EXPECT_EQ(status, 400) << query;
    EXPECT_EQ(out, (json{{"error", "session and valid history position are required"}})) << query;
  }
  auto [status, out] = get("session=s", "POST");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(out, (json{{"error", "GET required"}}));
  EXPECT_EQ(get("session=" + std::string(512, 'k')).first, 200);
}

}  // namespace
}  // namespace kelto
